// What the elevation check knows about programs that run code handed to them:
// where an interpreter takes its program from (an option, a file, standard
// input), and whether code in a language other than the shell can start
// other programs. Pure functions over argument texts; the command gate in
// risk.cpp applies them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace safety::elevation {

enum class Program {
  none,
  shell,     // sh, bash, ... and the shells the rating does not follow (csh, mksh, ...)
  python,    // python, python3, python3.12
  perl,
  ruby,
  node,      // node, nodejs, deno, bun
  php,
  lua,       // lua, luajit, lua5.4
  awk,       // awk, gawk, mawk, nawk
  tcl,       // tclsh, wish, expect
  r,         // R, Rscript
  sed,
  editor,    // vim and its relatives: ex commands run programs
  debugger,  // gdb, lldb: their commands run programs
  script,    // script(1): runs a command, or a shell reading standard input
  runner,    // programs whose arguments are a command to run (watch, ssh, nsenter, ...)
  linker,    // ln, link, hash: give a program another name
};

// The kind of a command name (as executable() gives it: last path element,
// lower case).
Program ProgramKind(std::string_view name);

// Where a program takes the code it runs from, read from its arguments.
struct ProgramSource {
  // Code given in arguments: the argument index and the code text (a part
  // of that argument for a cluster such as -cCODE).
  struct Code {
    std::size_t arg;
    std::string_view text;
  };
  std::vector<Code> code;
  // The program files (awk takes several), in order: the argument and the
  // file name in it (a part of it for "--file=NAME" or "-fNAME").
  std::vector<Code> files;
  // An option the reader does not know, or an abbreviation that fits
  // several (the program's own option parser would refuse it, or it does
  // something the reader cannot tell): its argument index.
  std::optional<std::size_t> unknownOption;
  // The program is read from standard input.
  bool fromStdin = false;
  // An option that takes code had none after it (the code comes from
  // elsewhere, e.g. xargs appends it).
  bool missingCode = false;
  // Editor or debugger commands were given (options or standard input).
  bool commands = false;
};

ProgramSource SourceOf(Program kind, const std::vector<std::string_view>& args);

// True when code for `kind` (not the shell) can start another program, or
// run text built at run time, so that what it runs cannot be read from the
// text: system calls and process functions, backquotes, eval and the like,
// dynamic imports; for awk a pipe or system(); for sed the e command or flag.
bool CodeStartsPrograms(Program kind, std::string_view code);

// Environment variables whose value programs run: a command line (PAGER,
// EDITOR, GIT_SSH_COMMAND, ...), or code or a file of code that a shell, an
// interpreter or the program loader runs (BASH_ENV, ENV, PS4, LD_PRELOAD,
// PYTHONSTARTUP, PERL5OPT, NODE_OPTIONS, ...).
enum class EnvironmentCode { none, command, code };
EnvironmentCode CodeEnvironmentName(std::string_view name);

// A double-quoted awk string, escapes included (the rating's awk rules and
// this check blank strings out before looking at the program).
const re2::RE2& AwkStringPattern();

// Names of standard input as a file: "-", /dev/stdin, /dev/fd/0, /proc/self/fd/0.
bool IsStdinPath(std::string_view path);

}  // namespace safety::elevation

namespace safety::elevation {

// What echo and printf print for these arguments (the command name not
// included), escapes decoded; nothing when the output cannot be known
// without running them. Used to read what is piped into an interpreter.
std::optional<std::string> EchoOutput(const std::vector<std::string_view>& args);
std::optional<std::string> PrintfOutput(const std::vector<std::string_view>& args);

}  // namespace safety::elevation
