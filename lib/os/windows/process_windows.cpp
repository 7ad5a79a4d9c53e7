// Windows side of lib/os/process.h: console control events, the shell's URL opener, the
// command line and environment read as UTF-16, and the standard streams.
#include "text_windows.h"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/base/strings.h"
#include "lib/os/process.h"

namespace bm::os {
namespace {

// --- console control events ---------------------------------------------------------------

// The watch in force, as the handler sees it. The system runs the handler on a thread of its
// own, so everything it touches is behind the mutex.
struct WatchState {
  std::mutex mu;
  std::optional<Context> ctx;  // set while a watch lives
  bool cancelled = false;
  HANDLE ended = nullptr;  // signalled when the watch is destroyed
};

WatchState& watchState() {
  static WatchState* state = new WatchState;  // used by the handler until the very end
  return *state;
}

// Console close, log-off and shutdown end the process as soon as the handler returns, so
// for those the handler waits (within the time the system allows) for the run to finish
// through its normal reporting path and give the watch back.
constexpr DWORD kEndingWaitMs = 4000;

BOOL WINAPI onConsoleEvent(DWORD event) {
  bool ending = false;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: ending = true; break;
    default: return FALSE;
  }
  WatchState& state = watchState();
  HANDLE ended = nullptr;
  {
    std::lock_guard lock(state.mu);
    if (!state.ctx) return FALSE;  // no watch: the default handling
    if (!state.cancelled) {
      state.cancelled = true;
      state.ctx->cancel();
    }
    ended = state.ended;
  }
  if (ending && ended != nullptr) ::WaitForSingleObject(ended, kEndingWaitMs);
  return TRUE;
}

class WindowsInterruptWatch final : public InterruptWatch {
 public:
  ~WindowsInterruptWatch() override {
    WatchState& state = watchState();
    {
      std::lock_guard lock(state.mu);
      state.ctx.reset();
      state.cancelled = false;
      if (state.ended != nullptr) ::SetEvent(state.ended);
    }
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  }
};

// --- the standard streams -----------------------------------------------------------------

// A put area that `drain` writes out. A write that fails is a failure of the stream; what
// could not be written is dropped, as a failed stream's output is.
class OutputBuffer : public std::streambuf {
 public:
  explicit OutputBuffer(std::size_t size) : buffer_(size) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

  // Writes out the put area (or all of it but a tail, which it keeps with `restart`).
  virtual bool drain() = 0;

  std::size_t pending() const { return static_cast<std::size_t>(pptr() - pbase()); }
  std::size_t capacity() const { return buffer_.size(); }
  // Starts the put area again, keeping its last `kept` bytes at the front.
  void restart(std::size_t kept) {
    std::memmove(buffer_.data(), pptr() - kept, kept);
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    pbump(static_cast<int>(kept));
  }

 private:
  std::vector<char> buffer_;
};

// Writes UTF-8 to a console as UTF-16, which shows every character whatever the console's
// code page. A sequence cut in two by a flush waits for its remaining bytes.
class ConsoleBuffer final : public OutputBuffer {
 public:
  explicit ConsoleBuffer(HANDLE console) : OutputBuffer(4096), console_(console) {}

 private:
  // The length of `bytes` without an incomplete UTF-8 sequence at its end.
  static std::size_t completeLength(const char* bytes, std::size_t size) {
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
      auto c = static_cast<unsigned char>(bytes[size - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return need > back ? size - back : size;
    }
    return size;
  }

  bool drain() override {
    std::size_t size = pending();
    std::size_t ready = completeLength(pbase(), size);
    // A buffer full of something that never completes is written as it is.
    if (ready == 0 && size == capacity()) ready = size;
    bool ok = true;
    if (ready > 0) {
      // Invalid bytes become U+FFFD rather than being dropped unseen.
      std::wstring wide;
      int length = ::MultiByteToWideChar(CP_UTF8, 0, pbase(), static_cast<int>(ready), nullptr, 0);
      wide.resize(static_cast<std::size_t>(std::max(length, 0)));
      ::MultiByteToWideChar(CP_UTF8, 0, pbase(), static_cast<int>(ready), wide.data(), length);
      for (std::size_t done = 0; ok && done < wide.size();) {
        DWORD written = 0;
        ok = ::WriteConsoleW(console_, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                             &written, nullptr) &&
             written > 0;
        done += written;
      }
    }
    restart(size - ready);
    return ok;
  }

  HANDLE console_;
};

// Writes bytes to a pipe or a file with WriteFile, so that a failure keeps its reason: the C
// runtime reports a reader that has gone (ERROR_NO_DATA) as EINVAL, which would reach the
// user as "invalid argument". A failed write leaves errno saying what happened, as on POSIX.
class HandleBuffer final : public OutputBuffer {
 public:
  explicit HandleBuffer(HANDLE handle) : OutputBuffer(std::size_t{64} * 1024), handle_(handle) {}

 private:
  static int errnoOf(DWORD error) {
    switch (error) {
      case ERROR_NO_DATA:
      case ERROR_BROKEN_PIPE: return EPIPE;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL: return ENOSPC;
      default: return EIO;
    }
  }

  bool drain() override {
    const char* next = pbase();
    std::size_t left = pending();
    restart(0);
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteFile(handle_, next, static_cast<DWORD>(left), &written, nullptr)) {
        errno = errnoOf(::GetLastError());
        return false;
      }
      next += written;
      left -= written;
    }
    return true;
  }

  HANDLE handle_;
};

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// --- the browser --------------------------------------------------------------------------

// bm's own secret, which the browser has no use for.
constexpr const wchar_t* kWithheldVariable = L"BM_MCP_ACCESS_TOKEN";

}  // namespace

Result<std::unique_ptr<InterruptWatch>> watchInterrupts(const Context& ctx) {
  WatchState& state = watchState();
  {
    std::lock_guard lock(state.mu);
    if (state.ended == nullptr) state.ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state.ended == nullptr) {
      return fail("watching for interrupts: " + windows::errorText(::GetLastError()));
    }
    ::ResetEvent(state.ended);
    state.ctx = ctx;
    state.cancelled = false;
  }
  auto watch = std::make_unique<WindowsInterruptWatch>();
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return fail("watching for interrupts: " + windows::errorText(::GetLastError()));
  }
  return watch;
}

Result<void> openUrl(const std::string& url) {
  auto wide = windows::widen(url);
  if (!wide) return fail("URL holds a NUL character or is not UTF-8");
  // The shell starts the browser with this process's environment; the snapshot that bm reads
  // its variables from (processEnvironment) is unaffected.
  ::SetEnvironmentVariableW(kWithheldVariable, nullptr);
  // The shell may use COM for the handler; it gets a thread and an apartment of its own so
  // that the caller's thread is left as it was. The caller waits only until the opener has
  // been started.
  std::promise<std::string> started;
  std::future<std::string> outcome = started.get_future();
  try {
    std::thread([url = std::move(*wide), started = std::move(started)]() mutable {
      HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      auto result = reinterpret_cast<INT_PTR>(
          ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      // Values above 32 mean success; below, one of the shell's own error numbers (no
      // association, access denied, ...), which only partly match the system's codes.
      started.set_value(result > 32 ? std::string() : "shell error " + std::to_string(result));
      if (SUCCEEDED(com)) ::CoUninitialize();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("starting the browser: ") + e.what());
  }
  if (std::string error = outcome.get(); !error.empty()) {
    return fail("starting the browser: " + error);
  }
  return {};
}

void initProcess() {
  // No error dialog boxes: a console program that fails must fail as a status, never wait
  // for someone to click.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // A heap that is found corrupted ends the process instead of running on with tokens in it.
  ::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
}

void initStandardStreams() {
  // The bytes written are the bytes that arrive: no "\n" to "\r\n" translation.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Kept for the life of the process: the streams may be flushed at exit, after every other
  // object has gone.
  if (HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE); isConsole(out)) {
    std::cout.flush();
    std::cout.rdbuf(new ConsoleBuffer(out));
  } else if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    std::cout.flush();
    std::cout.rdbuf(new HandleBuffer(out));
  }
  if (HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE); isConsole(err)) {
    std::cerr.flush();
    std::cerr.rdbuf(new ConsoleBuffer(err));
  }
}

std::vector<std::string> processArguments(int /*argc*/, char** /*argv*/) {
  // argv holds the arguments in the ANSI code page, which loses what it cannot show.
  return windows::splitCommandLine(::GetCommandLineW());
}

EnvLookup processEnvironment() {
  wchar_t* block = ::GetEnvironmentStringsW();
  auto pairs = std::make_shared<std::vector<std::pair<std::string, std::string>>>(
      windows::parseEnvironmentBlock(block));
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return [pairs](std::string_view name) -> std::string {
    // Windows variable names ignore letter case.
    for (const auto& [key, value] : *pairs) {
      if (equalsIgnoreCase(key, name)) return value;
    }
    return {};
  };
}

}  // namespace bm::os
