// A CommandSession over a local program: the command is passed as the last
// argument (for example after "sh -c", or to the OpenSSH client as the remote
// command), standard output and standard error are collected together, and
// Close kills the program. Used to run the probe without an SSH library
// connection (tests, a plain local shell).
#pragma once

#include <string>
#include <vector>

#include "internal/monitor/probe.h"

namespace monitor {

class ProcessSession : public CommandSession {
 public:
  // `argv` is the program and its leading arguments; the command follows.
  explicit ProcessSession(std::vector<std::string> argv);
  ~ProcessSession() override;

  core::Result<std::string> Run(const std::string& command) override;
  void Close() override;

 private:
  struct State;
  std::vector<std::string> argv_;
  State* st_;
};

// A SessionOpener that starts a ProcessSession per collection.
SessionOpener ProcessOpener(std::vector<std::string> argv);

}  // namespace monitor
