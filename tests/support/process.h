// Runs a program as a child process with a given environment and captures what it writes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bm::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
  bool timedOut = false;  // the child outlived ProcessOptions::limit and was killed
};

struct ProcessOptions {
  // The child's whole environment (nothing is inherited). PATH is added from the parent
  // when not given, and so are the settings of the test run itself (sanitizer options;
  // on Windows SystemRoot, which Winsock needs, and Wine's WINEDEBUG).
  std::map<std::string, std::string> env;
  std::string input;  // written to standard input, which is then closed
  // Standard output goes here instead of being captured: a file opened for writing (such as
  // "/dev/full"), or, when empty, a pipe whose reading end is already closed.
  std::optional<std::string> stdoutElsewhere;
  // Called with the child's process id as soon as it has started, on the calling thread; a
  // test may hand the id to a thread that signals the child when some event has happened.
  std::function<void(int pid)> started;
  // A child still running after this long is killed (status kKilledStatus of
  // child_process.h), so that a hang fails its test instead of the whole run.
  std::chrono::milliseconds limit = std::chrono::seconds(90);
};

// Arguments and environment are UTF-8 (on Windows they reach the child as UTF-16).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace bm::testing
