// The Windows process side: UTF-16 command line and environment turned into UTF-8, output
// that reaches a pipe byte for byte, and console control events that only cancel.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/os/process.h"
#include "lib/os/windows/text_windows.h"
#include "tests/support/matchers.h"

namespace bm::os {
namespace {

using bm::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(CommandLine, IsSplitAsTheRuntimeDoesAndComesOutAsUtf8) {
  struct Case {
    const wchar_t* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {L"bm.exe", {}},
      {L"bm.exe whoami --json", {"whoami", "--json"}},
      {L"\"C:\\Program Files\\bm.exe\" search --name \"Jörg Müller\"",
       {"search", "--name", "Jörg Müller"}},
      {L"bm lookup \u5317\u4eac \U0001F600", {"lookup", "北京", "😀"}},
      {L"bm \"a \\\"quoted\\\" word\" \"\" x", {"a \"quoted\" word", "", "x"}},
      {L"bm C:\\dir\\ \\\\server\\share", {"C:\\dir\\", "\\\\server\\share"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(windows::splitCommandLine(c.line), ElementsAreArray(c.args))
        << windows::narrow(c.line);
  }
}

TEST(Environment, IsReadAsUtf16AndLooksUpNamesInAnyCase) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"BM_TEST_VALUE", L"Gr\u00fc\u00dfe \u20ac \U0001F600"));
  EnvLookup env = processEnvironment();
  ::SetEnvironmentVariableW(L"BM_TEST_VALUE", nullptr);
  EXPECT_EQ(env("BM_TEST_VALUE"), "Grüße € 😀");
  EXPECT_EQ(env("bm_test_value"), "Grüße € 😀");
  EXPECT_EQ(env("BM_TEST_NOT_SET"), "");

  const wchar_t block[] = L"=C:=C:\\dir\0PATH=C:\\x\0EMPTY=\0A=b=c\0";
  EXPECT_THAT(windows::parseEnvironmentBlock(block),
              ElementsAre(std::pair<std::string, std::string>{"PATH", "C:\\x"},
                          std::pair<std::string, std::string>{"EMPTY", ""},
                          std::pair<std::string, std::string>{"A", "b=c"}));
}

TEST(Text, WideningRefusesWhatWouldNameSomethingElse) {
  EXPECT_EQ(*windows::widen("C:\\Jörg"), L"C:\\J\u00f6rg");
  EXPECT_FALSE(windows::widen(std::string("a\0b", 3)));
  EXPECT_FALSE(windows::widen("\xc3"));          // cut short
  EXPECT_FALSE(windows::widen("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_EQ(windows::narrow(L"\u00e9\U0001F600"), "é😀");
}

// Runs stream_helper with `commandLine` and BM_TEST_TEXT = `value`; returns its standard
// output exactly as it arrived through the pipe.
std::string runHelper(const std::wstring& arguments, const wchar_t* value) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return "<no pipe>";
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  auto program = windows::widen(BM_HELPER_stream_helper);
  std::wstring line = L"\"" + *program + L"\" " + arguments;
  ::SetEnvironmentVariableW(L"BM_TEST_TEXT", value);
  PROCESS_INFORMATION process{};
  BOOL started = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
  ::SetEnvironmentVariableW(L"BM_TEST_TEXT", nullptr);
  ::CloseHandle(writeEnd);
  std::string out;
  if (started) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      out.append(buffer, got);
    }
    ::WaitForSingleObject(process.hProcess, 10'000);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  } else {
    out = "<not started>";
  }
  ::CloseHandle(readEnd);
  return out;
}

TEST(EntryPoint, ReadsUtf16ArgumentsAndEnvironmentAndWritesUtf8BytesToAPipe) {
  EXPECT_EQ(runHelper(L"lookup \"J\u00f6rg M\u00fcller\" \u5317\u4eac", L"\u20ac \U0001F600"),
            "lookup\nJörg Müller\n北京\n€ 😀\n")
      << "UTF-8 with bare line feeds, as on Linux";
}

TEST(InterruptWatch, ACtrlCCancelsTheContextAndNothingElse) {
  Context ctx = Context::background().withCancel();
  auto watch = watchInterrupts(ctx);
  ASSERT_THAT(watch, IsOk());
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    GTEST_SKIP() << "no console to send Ctrl+C through";
  }
  for (int i = 0; i < 200 && !ctx.done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ctx.done());
  // A second request changes nothing and the process goes on.
  ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SUCCEED();
}

}  // namespace
}  // namespace bm::os
