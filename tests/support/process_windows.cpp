// The Windows child processes of the tests: CreateProcessW with pipes (arguments and
// environment as UTF-16), a time limit enforced with TerminateProcess, and a named event as
// the starting gun.
#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/process.h"

namespace bm::testing {
namespace {

// Two passes: the call with no buffer returns the length in UTF-16 units, the second fills the
// string; with MB_ERR_INVALID_CHARS bad UTF-8 gives 0 and throws, and the empty string returns
// early because a zero length would also count as failure.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::runtime_error("not UTF-8: " + text);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument quoted so that the C runtime's splitting (CommandLineToArgvW) gives it back
// unchanged: backslashes double only before a quote, whether a literal or the closing one.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // Arguments are joined with single spaces.
  if (!line.empty()) line += L' ';
  // Text without whitespace or quotes goes in bare; an empty argument still gets quotes, or it
  // would vanish.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are counted and written only once the next character shows whether they need
  // doubling.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, each backslash doubles and one more escapes the quote: one backslash then a
    // quote becomes three backslashes then the quote; before any other character they stay as they
    // are.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& arg : args) appendQuoted(line, widen(arg));
  return line;
}

// A handle closed at the end of the scope.
class Handle {
 public:
  // Owns one HANDLE; both nullptr and INVALID_HANDLE_VALUE count as empty and are never closed.
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  // Closes any current handle and returns the slot for an API to fill, e.g. *h.put() =
  // CreateFileW(...).
  HANDLE* put() {
    reset();
    return &handle_;
  }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A pipe whose child end can be inherited and whose parent end cannot.
void makePipe(Handle& parentEnd, Handle& childEnd, bool childWrites) {
  // Both ends are created inheritable; the parent's end is then made non-inheritable so the child
  // never holds it, since a child holding the stdin pipe's writing end would never see end-of-file
  // there.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  *parentEnd.put() = childWrites ? read : write;
  *childEnd.put() = childWrites ? write : read;
  ::SetHandleInformation(parentEnd.get(), HANDLE_FLAG_INHERIT, 0);
}

// An inheritable copy of one of this process's standard handles (nullptr when it has none).
HANDLE inheritableStd(DWORD which) {
  // No standard handle or a failed duplication both give nullptr, and the child then starts with
  // no standard error.
  HANDLE original = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (original == nullptr || original == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Stops when ReadFile fails or returns 0 bytes; on a pipe it fails with a broken pipe once every
// writing end is closed, which serves as end-of-file.
void readAll(HANDLE from, std::string& into) {
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0)
    into.append(buffer, got);
}

// An unset variable reads as an empty string, so the child always has a PATH entry, possibly
// empty.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "NAME=value\0" for each, then the final "\0".
std::wstring environmentBlock(std::map<std::string, std::string> env) {
  // SystemRoot and WINEDEBUG are copied from this process only when set here and not given by the
  // caller.
  if (!env.contains("PATH")) env["PATH"] = environmentValue("PATH");
  for (const char* name : {"SystemRoot", "WINEDEBUG"}) {
    if (const char* value = std::getenv(name); value != nullptr && !env.contains(name)) {
      env[name] = value;
    }
  }
  // Each entry is NAME=value and a null, and one more null ends the block; std::map keeps the
  // names sorted.
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += widen(name + "=" + value);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// STARTF_USESTDHANDLES gives the child in, out and err exactly, nullptr included; bInheritHandles
// TRUE passes every inheritable handle, which is why parent ends are made non-inheritable. A
// failed start returns an all-zero PROCESS_INFORMATION, so hProcess is nullptr.
PROCESS_INFORMATION start(const std::vector<std::string>& args, wchar_t* environment, HANDLE in,
                          HANDLE out, HANDLE err) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  // With an application name given, CreateProcessW does not search PATH, so args[0] must be a path
  // to the executable.
  std::wstring program = widen(args[0]);
  // CreateProcessW may write into the command line, so it gets the string's mutable buffer.
  std::wstring line = commandLine(args);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment, nullptr,
                        &startup, &process)) {
    return {};
  }
  return process;
}

// After TerminateProcess this is the code given to it, so a kill reads as kKilledStatus, 137, here
// too.
int exitStatus(HANDLE process) {
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

// The event of a StartingGun; its name is the path's text with the separators replaced.
std::wstring eventName(const std::filesystem::path& path) {
  std::wstring name = path.wstring();
  for (wchar_t& c : name) {
    if (c == L'\\' || c == L'/' || c == L':') c = L'_';
  }
  return L"Local\\bm-test-gun-" + name;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  // Each Handle closes at scope end, so every way out, an exception included, releases the pipes.
  Handle inParent, inChild, outParent, outChild, errParent, errChild;
  makePipe(inParent, inChild, false);
  makePipe(errParent, errChild, true);
  // No stdoutElsewhere: stdout is captured through a pipe; a path: that existing file is opened
  // for writing (OPEN_EXISTING creates nothing); an empty string: a pipe whose reading end is
  // gone, so the child's writes fail.
  if (!options.stdoutElsewhere) {
    makePipe(outParent, outChild, true);
  } else if (!options.stdoutElsewhere->empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    *outChild.put() = ::CreateFileW(widen(*options.stdoutElsewhere).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    Handle deadEnd;
    makePipe(deadEnd, outChild, true);  // its reading end closes at the end of this scope
  }

  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring environment = environmentBlock(options.env);
  PROCESS_INFORMATION info =
      start(all, environment.data(), inChild.get(), outChild.get(), errChild.get());
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // The child's ends are closed right after the start, success or not; while the parent holds them
  // the readers would never see end-of-file.
  inChild.reset();
  outChild.reset();
  errChild.reset();
  if (process.get() == nullptr) throw std::runtime_error("CreateProcessW failed: " + program);
  if (options.started) options.started(static_cast<int>(info.dwProcessId));

  ProcessResult result;
  std::thread outReader;
  if (outParent.get() != nullptr) {
    // Each stream is drained on its own thread, so the child never stalls on a full pipe while
    // input is written or the parent waits; result is read only after both threads are joined.
    outReader = std::thread([&] { readAll(outParent.get(), result.out); });
  }
  std::thread errReader([&] { readAll(errParent.get(), result.err); });
  // The whole input is written before the wait; resetting inParent then gives the child
  // end-of-file on stdin.
  if (!options.input.empty()) {
    DWORD written = 0;
    ::WriteFile(inParent.get(), options.input.data(), static_cast<DWORD>(options.input.size()),
                &written, nullptr);
  }
  inParent.reset();

  // The limit in milliseconds is the wait timeout, e.g. 90000 for the default; on timeout the
  // child is terminated with kKilledStatus and waited for, so its pipes break and the readers
  // finish.
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(options.limit.count())) ==
      WAIT_TIMEOUT) {
    result.timedOut = true;
    ::TerminateProcess(process.get(), kKilledStatus);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  // outReader exists only when stdout is captured.
  if (outReader.joinable()) outReader.join();
  errReader.join();
  result.status = exitStatus(process.get());
  return result;
}

struct ChildProcess::Impl {
  // process is nullptr until a start succeeds and again after wait(); out is the reading end of
  // the child's stdout.
  Handle process;
  Handle out;
};

// Stdout goes to a pipe read by wait(), stderr to an inheritable copy of this process's own, stdin
// to nothing; a nullptr environment makes the child inherit this process's.
ChildProcess::ChildProcess(std::vector<std::string> args) : impl_(std::make_unique<Impl>()) {
  Handle outChild;
  makePipe(impl_->out, outChild, true);
  Handle err(inheritableStd(STD_ERROR_HANDLE));
  PROCESS_INFORMATION info = start(args, nullptr, nullptr, outChild.get(), err.get());
  *impl_->process.put() = info.hProcess;
  // The thread handle is not needed; it, err and outChild (the parent's copy of the writing end)
  // close at the end of the constructor.
  Handle thread(info.hThread);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

// A moved-from object has no impl_ and does nothing; a running child is terminated and waited for.
ChildProcess::~ChildProcess() {
  if (impl_ && started()) {
    kill();
    wait();
  }
}

bool ChildProcess::started() const { return impl_->process.get() != nullptr; }

void ChildProcess::kill() const { ::TerminateProcess(impl_->process.get(), kKilledStatus); }

// Drains stdout before waiting, since a child blocked on a full pipe would not exit; resetting the
// handle makes started() false, so later calls return status_ at once.
int ChildProcess::wait() {
  if (!started()) return status_;
  readAll(impl_->out.get(), output_);
  ::WaitForSingleObject(impl_->process.get(), INFINITE);
  status_ = exitStatus(impl_->process.get());
  impl_->process.reset();
  return status_;
}

// Manual reset and initially unsignalled: once set it stays set, so waiters before and after the
// shot all pass; if CreateEventW fails, handle_ becomes 0.
StartingGun::StartingGun(std::filesystem::path path) : path_(std::move(path)) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, eventName(path_).c_str());
  handle_ = reinterpret_cast<std::intptr_t>(event);
}

StartingGun::~StartingGun() {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Sets the event; every thread in waitForGo wakes, and later waiters pass straight through.
void StartingGun::fire() { ::SetEvent(reinterpret_cast<HANDLE>(handle_)); }

// If no event of that name exists yet, OpenEventW gives nullptr and this returns without waiting.
void waitForGo(const std::filesystem::path& path) {
  Handle event(::OpenEventW(SYNCHRONIZE, FALSE, eventName(path).c_str()));
  if (event.get() != nullptr) ::WaitForSingleObject(event.get(), INFINITE);
}

}  // namespace bm::testing
