// The option tables of the programs whose options the risk rating and the
// elevation check both read. A table lists every option that takes a value
// (so that the command or program after them is found where the program
// finds it) and the options the checks look at; an option missing from a
// table reads as unknown. Long options without a letter of their own carry
// the tags below.
#pragma once

#include "internal/ai/safety/options.h"

namespace safety::options {

// Tags of long options without a short letter.
inline constexpr char kTagDebug = '\x01';
inline constexpr char kTagSandbox = '\x02';
inline constexpr char kTagPosix = '\x03';
inline constexpr char kTagHelp = '\x04';
inline constexpr char kTagVersion = '\x05';
inline constexpr char kTagFollow = '\x06';
inline constexpr char kTagConfigEnv = '\x09';
inline constexpr char kTagWorkTree = '\x0a';
inline constexpr char kTagLiteralPathspecs = '\x0b';
inline constexpr char kTagGitDir = '\x0c';
inline constexpr char kTagCommand = '\x0d';      // an option whose value is a shell command line
inline constexpr char kTagCheckpointAction = '\x0e';
inline constexpr char kTagOther = '\x0f';        // an option the checks only step over

const Table& Sed();
const Table& Awk();
const Table& Env();
const Table& Sudo();
const Table& Doas();
const Table& Xargs();
const Table& Timeout();
const Table& Nice();
const Table& Stdbuf();
const Table& Time();
const Table& Exec();
const Table& NoOptions();  // nohup, busybox, ...: every option unknown
const Table& Setsid();
const Table& Git();  // the options before git's subcommand
const Table& Tar();
const Table& Make();
const Table& Split();
const Table& Cp();
const Table& Ssh();
const Table& Scp();
const Table& Sftp();
const Table& Systemctl();
const Table& Uniq();
const Table& Docker();
const Table& Kubectl();

// The table of a command wrapper (nohup, exec, time, nice, stdbuf,
// timeout, xargs, setsid, busybox, toybox), or nullptr.
const Table* Wrapper(std::string_view name);

}  // namespace safety::options
