// Runs a program as a child process with a given environment and captures what it writes.
#pragma once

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
};

struct ProcessOptions {
  // The child's whole environment (nothing is inherited). PATH is added from the parent
  // when not given.
  std::map<std::string, std::string> env;
  std::string input;  // written to standard input, which is then closed
  // Standard output goes here instead of being captured: a file opened for writing (such as
  // "/dev/full"), or, when empty, a pipe whose reading end is already closed.
  std::optional<std::string> stdoutElsewhere;
  // Called with the child's process id as soon as it has started, on the calling thread; a
  // test may hand the id to a thread that signals the child when some event has happened.
  std::function<void(int pid)> started;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace bm::testing
