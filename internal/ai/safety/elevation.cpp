/*
 * Works out where the program run by a shell, interpreter, editor or similar command comes from,
 * and whether code text may start other programs. ProgramKind turns a command name into a kind,
 * SourceOf picks the argument reader for that kind, and the ProgramSource it fills lists code and
 * files with the index of the argument each came from. CodeStartsPrograms then judges one piece of
 * code by the same kind. EchoOutput and PrintfOutput go the other way and rebuild the text those
 * commands would print. The argument lists begin after the command name, and calls share nothing
 * but constant tables and patterns.
 */
#include "internal/ai/safety/elevation.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/ai/safety/option_tables.h"
#include "internal/ai/safety/options.h"
#include "internal/ai/safety/text.h"

namespace safety::elevation {

namespace {

using text::OneOf;

// "name" followed by nothing, or by a version ("python3.12", "lua5.4").
bool versioned(std::string_view name, std::string_view base) {
  // The rest after the base may hold only digits and dots, so "perl5.36" is perl while "perldoc"
  // is not.
  if (!name.starts_with(base)) return false;
  const std::string_view rest = name.substr(base.size());
  return rest.empty() || std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// A lone "-" is no option here; it stays an operand, which IsStdinPath later recognises.
bool isOption(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// A long option split at its first '=': "--file=x" is "--file" with the
// attached value "x".
struct LongOption {
  // Both are views into the argument, so they are valid only as long as its text is.
  std::string_view key, value;
  bool attached = false;
};
LongOption splitLong(std::string_view a) {
  LongOption o;
  o.key = a.substr(0, a.find('='));
  // Without '=' the key is the whole argument. "--file=" has a shorter key, so it counts as
  // attached with an empty value, which differs from having no value.
  o.attached = o.key.size() < a.size();
  if (o.attached) o.value = a.substr(o.key.size() + 1);
  return o;
}

// The value of the option at args[i]: the text attached to it when there is
// one, else the next argument (i moves on to it); nothing at the end.
std::optional<ProgramSource::Code> optionValue(const std::vector<std::string_view>& args, std::size_t& i,
                                               std::string_view attachedValue, bool attached) {
  // Attached text is reported under the index of the option itself, and i stays where it is.
  if (attached) return ProgramSource::Code{i, attachedValue};
  // i is left unchanged here, so the caller's loop simply runs off the end.
  if (i + 1 >= args.size()) return std::nullopt;
  ++i;
  return ProgramSource::Code{i, args[i]};
}

// Adds the option's code, or notes that it has none.
void addCode(ProgramSource& s, const std::vector<std::string_view>& args, std::size_t& i, std::string_view attachedValue,
             bool attached) {
  if (auto c = optionValue(args, i, attachedValue, attached)) {
    s.code.push_back(*c);
  } else {
    s.missingCode = true;
  }
}

// Reads interpreters of the usual shape: short options that may be
// clustered, some taking code (the rest of the cluster or the next
// argument), some taking another value, long options with or without "=",
// then an optional program file operand. Without code and without a file
// (or with "-" as the file) the program comes from standard input.
struct InterpreterOptions {
  std::string_view codeLetters;    // -c, -e, ...
  std::string_view valueLetters;   // options whose value is not code
  std::string_view moduleLetters;  // run a named module: no file, no standard input
  std::initializer_list<std::string_view> codeLongs;
  std::initializer_list<std::string_view> valueLongs;
  // The value of such an option is the program file itself, so it replaces the file operand.
  std::initializer_list<std::string_view> fileLongs;
  bool stdinWithoutFile = true;
  std::string_view preludeLetters = {};  // code run before the program (perl -M)
};

// Modules that run the arguments after them as code (python -m timeit).
bool codeModule(std::string_view name) { return OneOf(name, {"timeit", "cProfile", "profile", "trace", "pdb", "code"}); }

// Walks the options up to the first operand. In a cluster, letters found in none of the sets are
// plain flags: for python "-ic" followed by "x", 'i' is passed over, 'c' takes code, nothing is
// left in the cluster, and so "x" is the code.
ProgramSource readInterpreter(const InterpreterOptions& o, const std::vector<std::string_view>& args) {
  ProgramSource s;
  // The program flag is kept apart from s.code because prelude code does not replace the program:
  // perl "-MFoo x.pl" yields the code "Foo" and still the file "x.pl".
  bool module = false, program = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!isOption(a)) break;
    if (a.starts_with("--")) {
      const auto [key, value, attached] = splitLong(a);
      if (OneOf(key, o.codeLongs)) {
        program = true;
        addCode(s, args, i, value, attached);
      } else if (OneOf(key, o.fileLongs)) {
        if (auto f = optionValue(args, i, value, attached)) s.files.push_back(*f);
      } else if (OneOf(key, o.valueLongs) && !attached) {
        // The separate value must be stepped over, or it would be taken for the program file:
        // "--require x app.js" would report "x".
        ++i;
      }
      continue;
    }
    // A cluster of short options.
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      const bool code = o.codeLetters.find(c) != std::string_view::npos;
      const bool value = o.valueLetters.find(c) != std::string_view::npos;
      const bool mod = o.moduleLetters.find(c) != std::string_view::npos;
      const bool pre = o.preludeLetters.find(c) != std::string_view::npos;
      if (!code && !value && !mod && !pre) continue;
      const std::string_view rest = a.substr(k + 1);
      if (mod) {
        // The module's own arguments follow; some of them run as code.
        module = true;
        // This call moves i onto a separate module name, so i + 1 below is the module's first own
        // argument in both spellings, "-mtimeit" and "-m timeit".
        const auto name = optionValue(args, i, rest, !rest.empty());
        if (name && codeModule(name->text)) {
          // Every later argument is listed, options included, since the module decides which of
          // them it runs.
          for (std::size_t j = i + 1; j < args.size(); ++j) s.code.push_back({j, args[j]});
        }
      } else if (code || pre) {
        program = program || code;
        addCode(s, args, i, rest, !rest.empty());
      } else if (rest.empty()) {
        ++i;  // the value is the next argument
      }
      // A letter that takes a value ends the cluster, because the rest is that value: in python's
      // "-Wc" the 'c' belongs to -W and does not announce code.
      break;
    }
    // A module run has no program file and does not read its program from standard input, so the
    // operand rules below must not apply.
    if (module) return s;
  }
  // Once code is given, the remaining operands are data for it and no program file.
  if (program) return s;
  if (!s.files.empty()) return s;
  // i now stands on the first operand, or past the end when there is none.
  if (i < args.size() && !IsStdinPath(args[i])) {
    s.files.push_back({i, args[i]});
  } else if (i < args.size() || o.stdinWithoutFile) {
    s.fromStdin = true;
  }
  return s;
}

// For shells -c is a flag without a value of its own: the code is the first operand after all
// options. "-c -e ls" therefore gives "ls", where readInterpreter would take "-e".
ProgramSource readShell(const std::vector<std::string_view>& args) {
  ProgramSource s;
  bool c = false, stdinFlag = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-" || a == "+") {
      stdinFlag = true;
      ++i;
      break;
    }
    // The empty test must come first, as it protects a[0]; an empty argument is an operand and
    // ends the options.
    if (a.empty() || (a[0] != '-' && a[0] != '+')) break;
    if (OneOf(a, {"-o", "+o", "-O", "+O", "--rcfile", "--init-file"})) {
      // The value is skipped so that it does not end the options early: in "-o pipefail -c ls" the
      // word "pipefail" would otherwise pass for the first operand and -c would go unseen.
      ++i;
      continue;
    }
    // Long options have to leave before the letter search below, or the 'c' in "--norc" would
    // count as -c.
    if (a.starts_with("--") || a[0] == '+') continue;
    if (a.find('c', 1) != std::string_view::npos) c = true;
    if (a.find('s', 1) != std::string_view::npos) stdinFlag = true;
  }
  // -c outranks standard input, so "-sc" is read as code.
  if (c) {
    if (i < args.size()) {
      s.code.push_back({i, args[i]});
    } else {
      s.missingCode = true;
    }
    return s;
  }
  // The bounds test must stay ahead of args[i].
  if (stdinFlag || i >= args.size() || IsStdinPath(args[i])) {
    s.fromStdin = true;
  } else {
    s.files.push_back({i, args[i]});
  }
  return s;
}

// awk: POSIX options, gawk's long options (also written -W name, as gawk
// and mawk accept them) and mawk's -W options. Options end at the first
// operand, which is the program unless -f, -E or -e gave one.
class awkReader {
 public:
  // The argument vector is held by reference, so it must outlive the reader.
  explicit awkReader(const std::vector<std::string_view>& args) : args_(args), r_(options::Awk(), args) {}

  // Takes options until the first operand, then settles whether that operand is the program. The
  // result is moved out of s_, so this may be called only once per object.
  ProgramSource read() {
    std::optional<std::size_t> firstOperand;
    while (auto it = r_.Next()) {
      if (it->kind == options::Item::operand) {
        firstOperand = it->arg;
        break;
      }
      if (it->kind == options::Item::unknown) {
        // Only the index of the last unknown option is kept, and reading goes on after it.
        s_.unknownOption = it->arg;
      } else if (it->id == 'W') {
        if (it->value) wOptions(*it->value, it->arg);
      } else {
        apply(it->id, it->value, it->arg);
      }
    }
    if (!program_ && firstOperand) s_.code.push_back({*firstOperand, args_[*firstOperand]});
    return std::move(s_);
  }

 private:
  // What one option gives: program files (-f, -E, -i), program text (-e),
  // an extension (-l, which runs native code).
  void apply(char id, const std::optional<options::Value>& v, std::size_t at) {
    if (id == 'f' || id == 'i' || id == 'E') {
      // -i names a library, not the program, so the first operand still counts as code after it.
      program_ = program_ || id != 'i';
      // When the option has no value, the option's own argument is recorded, so the list still
      // shows that a file was asked for.
      s_.files.push_back(v ? ProgramSource::Code{v->arg, v->text} : ProgramSource::Code{at, args_[at]});
    } else if (id == 'e') {
      program_ = true;
      if (v) s_.code.push_back({v->arg, v->text});
    } else if (id == 'l') {
      // The literal "@load" is what awkRunsPattern looks for, so CodeStartsPrograms answers true
      // for this entry.
      s_.code.push_back({v ? v->arg : at, "@load"});
    }
    // --exec ends the options: what follows is the program's.
    if (id == 'E') r_.EndOptions();
  }

  // -W name[=value][,name...]: long options by another spelling; for mawk
  // "-W exec file" takes the next argument.
  void wOptions(const options::Value& v, std::size_t at) {
    // Cuts the list at commas and feeds each name to apply(), so both spellings of an option have
    // the same effect: "a=1,b" is handled as "a" with the value "1", then "b" alone.
    std::string_view items = v.text;
    while (!items.empty()) {
      const std::size_t comma = items.find(',');
      const std::string_view item = items.substr(0, comma);
      // The npos case needs its own branch: npos + 1 wraps to 0, which would give the whole list
      // again and loop forever.
      items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
      const auto [key, value, attached] = splitLong(item);
      const options::Long* l = options::MatchLong(key, options::Awk().longs);
      if (l == nullptr) {
        s_.unknownOption = at;
      } else if (attached) {
        apply(l->id, options::Value{v.arg, value}, v.arg);
      } else if (l->arg == options::Arg::required) {
        apply(l->id, r_.TakeArgument(), v.arg);
      } else {
        apply(l->id, std::nullopt, v.arg);
      }
    }
  }

  const std::vector<std::string_view>& args_;
  options::Reader r_;
  ProgramSource s_;
  // Set once -f, -E or -e has supplied the program; from then on the first operand is input for
  // awk, not code.
  bool program_ = false;
};

ProgramSource readAwk(const std::vector<std::string_view>& args) { return awkReader(args).read(); }

// GNU sed: options anywhere among the operands (getopt_long permutes them)
// until "--"; every -e and -f is program text; without them the first
// operand is.
ProgramSource readSed(const std::vector<std::string_view>& args) {
  ProgramSource s;
  bool scripted = false;
  std::optional<std::size_t> firstOperand;
  options::Reader r(options::Sed(), args);
  while (auto it = r.Next()) {
    if (it->kind == options::Item::operand) {
      // The loop goes on after an operand, because a later -e changes its meaning: for "p -e d"
      // the code is "d", and "p" is only an input file.
      if (!firstOperand) firstOperand = it->arg;
    } else if (it->kind == options::Item::unknown) {
      s.unknownOption = it->arg;
    } else if (it->id == 'e') {
      scripted = true;
      if (it->value) s.code.push_back({it->value->arg, it->value->text});
    } else if (it->id == 'f') {
      scripted = true;
      s.files.push_back(it->value ? ProgramSource::Code{it->value->arg, it->value->text}
                                  : ProgramSource::Code{it->arg, args[it->arg]});
    }
  }
  // This can be decided only after all options are read.
  if (!scripted && firstOperand) s.code.push_back({*firstOperand, args[*firstOperand]});
  return s;
}

ProgramSource readScript(const std::vector<std::string_view>& args) {
  ProgramSource s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") break;
    if (!isOption(a)) continue;
    if (a.starts_with("--command")) {
      // "--command" has 9 characters, so a '=' can only stand at index 9 and the value starts at
      // 10.
      const bool attached = a.size() > 9 && a[9] == '=';
      addCode(s, args, i, attached ? a.substr(10) : "", attached);
      continue;
    }
    // Other long options are dropped before the search for 'c', which would otherwise hit the one
    // in "--echo".
    if (a.starts_with("--")) continue;
    const std::size_t c = a.find('c', 1);
    if (c == std::string_view::npos) continue;
    // "-cls" carries the code "ls" in the same argument, while "-qc" leaves nothing after the 'c'
    // and takes the next argument.
    addCode(s, args, i, a.substr(c + 1), c + 1 < a.size());
  }
  // Without a command script runs the user's shell, which reads standard input.
  if (s.code.empty() && !s.missingCode) s.fromStdin = true;
  return s;
}

// Only notes that some argument gives commands; it does not extract their text. Long names are
// compared up to '=', "+cmd" counts but a lone "+" does not, and an empty clusterLetters turns the
// single-dash letter test off.
ProgramSource readCommands(const std::vector<std::string_view>& args,
                           std::initializer_list<std::string_view> commandOptions, std::string_view clusterLetters) {
  ProgramSource s;
  for (std::string_view a : args) {
    if (a == "--") break;
    const std::string_view key = a.substr(0, a.find('='));
    if (OneOf(key, commandOptions) || (a.size() > 1 && a[0] == '+')) {
      s.commands = true;
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
               a.find_first_of(clusterLetters, 1) != std::string_view::npos) {
      s.commands = true;
    }
  }
  return s;
}

// Tokens of code that starts programs or runs text built at run time, per
// language (compared in lower case).
const std::vector<std::string_view>& tokensOf(Program kind) {
  using List = std::vector<std::string_view>;
  // CodeStartsPrograms searches for these as plain substrings of lower-cased code, so a new token
  // must be in lower case, and a short one hits longer words too: "open" is found in "popen". The
  // lists are static, so the returned reference stays valid.
  switch (kind) {
    case Program::python: {
      // The bracket in "vars(" and its neighbours limits the match to calls, so a variable named
      // "vars" alone does not hit.
      static const List l{"system", "exec", "popen", "spawn", "fork", "subprocess", "pty", "__import__", "importlib", "getattr",
              "compile", "eval", "ctypes", "cffi", "commands", "breakpoint", "__dict__", "vars(", "globals(", "locals(",
              "builtins", "operator", "symlink", "os.link"};
      return l;
    }
    case Program::perl: {
      static const List l{"system", "exec", "`", "qx", "open", "pipe", "fork", "eval", "syscall", "readpipe", "require", "do ", "symlink"};
      return l;
    }
    case Program::ruby: {
      static const List l{"system", "exec", "`", "%x", "spawn", "popen", "fork", "open", "eval", "syscall", "send", "method",
              "pty", "process", "require", "load", "symlink"};
      return l;
    }
    case Program::node: {
      // "process[" and "global[" match members reached by a computed name, where the text of the
      // name need not appear in the code.
      static const List l{"child_process", "exec", "spawn", "fork", "eval", "function", "require", "import", "process.binding",
              "worker", "module", "constructor", "globalthis", "reflect", "process[", "global[", "symlink"};
      return l;
    }
    case Program::php: {
      // PHP can call a function through a variable that holds its name, so "$" makes any code with
      // a variable match.
      static const List l{"system", "exec", "passthru", "shell", "popen", "proc_open", "pcntl", "`", "eval", "assert",
              "call_user_func", "create_function", "include", "require", "ffi", "mail", "$", "symlink"};
      return l;
    }
    case Program::lua: {
      static const List l{"execute", "popen", "load", "dofile", "require", "package", "ffi", "debug"};
      return l;
    }
    case Program::tcl: {
      static const List l{"exec", "open", "spawn", "eval", "source", "uplevel", "subst", "interp", "load", "package", "$"};
      return l;
    }
    case Program::r: {
      static const List l{"system", "shell", "pipe", "eval", "parse", "source", "do.call", "get(", "match.fun", "dyn.load",
              "rcpp", "processx", "library", "require"};
      return l;
    }
    default: {
      static const List none;
      return none;
    }
  }
}

// system(), a pipe to or from a command, a loaded extension.
const RE2& awkRunsPattern() {
  // The last part accepts only a single '|': in "a || b" each bar has another beside it and fails,
  // while "print | x" and gawk's "|&" match.
  static const RE2 re(R"(\bsystem\s*\(|@load\b|(?:^|[^|])\|(?:[^|]|$))");
  return re;
}

bool awkRuns(std::string_view code) {
  // String literals are emptied in a copy first, so that a bar inside one does not count: print
  // "a|b" gives false. Regular expressions stay, so /a|b/ gives true.
  std::string p(code);
  RE2::GlobalReplace(&p, AwkStringPattern(), "\"\"");
  return RE2::PartialMatch(p, awkRunsPattern());
}

// Skips a part closed by `delim`, with backslash escapes; returns the
// position after it (or the end).
std::size_t skipDelimited(std::string_view s, std::size_t p, char delim) {
  while (p < s.size() && s[p] != delim) p += s[p] == '\\' ? 2 : 1;
  // An unclosed part yields s.size() + 1, one past the end. Callers must therefore test positions
  // with < or >=, never with == s.size().
  return std::min(p + 1, s.size() + 1);
}

// GNU sed runs a program for the e command and the e flag of s.
bool sedRuns(std::string_view s) {
  // Steps through the script one command at a time: separators, addresses, the command letter,
  // then its arguments. In "1,3s/a/b/e" the address ends at 's', two skips pass "a/" and "b/", and
  // the flag 'e' gives true; in "s/e/x/" the 'e' lies between delimiters and is never looked at.
  std::size_t p = 0;
  const auto ws = [&](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (p < s.size()) {
    const char c0 = s[p];
    if (ws(c0) || c0 == ';' || c0 == '\n' || c0 == '{' || c0 == '}' || c0 == '!') {
      ++p;
      continue;
    }
    // Addresses: numbers, $, /re/, \cREc, with , ~ + between them.
    while (p < s.size()) {
      const char c = s[p];
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+' || ws(c)) {
        ++p;
      } else if (c == '/') {
        p = skipDelimited(s, p + 1, '/');
      } else if (c == '\\' && p + 1 < s.size()) {
        // The character after the backslash is the delimiter, so the expression starts two
        // positions on.
        p = skipDelimited(s, p + 2, s[p + 1]);
      } else {
        break;
      }
    }
    while (p < s.size() && (ws(s[p]) || s[p] == '!')) ++p;
    if (p >= s.size()) break;
    const char cmd = s[p++];
    if (cmd == 'e') return true;
    if (cmd == 's' || cmd == 'y') {
      if (p >= s.size()) break;
      const char d = s[p];
      // sed allows neither character as a delimiter, so the parts cannot be told apart, and the
      // answer is true without reading further.
      if (d == '\\' || d == '\n') return true;
      p = skipDelimited(s, p + 1, d);
      // The middle delimiter was consumed by the first skip, so the second starts directly in the
      // replacement.
      p = skipDelimited(s, p, d);
      if (cmd == 's') {
        while (p < s.size() && s[p] != ';' && s[p] != '\n' && s[p] != '}') {
          if (s[p] == 'e') return true;
          // Without this stop, the 'e' in "s/a/b/w next" would be taken for a flag.
          if (s[p] == 'w') break;  // the rest of the line is a file name
          ++p;
        }
      }
      while (p < s.size() && s[p] != ';' && s[p] != '\n' && s[p] != '}') ++p;
      continue;
    }
    // These take the rest of the line as text or a file name, so an 'e' or ';' in it is no
    // command; labels below also end at ';'. Other letters consume only themselves, so in "/x/Ie"
    // the 'I' passes as a command and 'e' is seen next.
    if (std::string_view("aicrRwW").find(cmd) != std::string_view::npos) {
      while (p < s.size() && s[p] != '\n') ++p;
    } else if (std::string_view(":btT").find(cmd) != std::string_view::npos) {
      while (p < s.size() && s[p] != ';' && s[p] != '\n') ++p;
    }
  }
  return false;
}

}  // namespace

EnvironmentCode CodeEnvironmentName(std::string_view name) {
  // The value of each of these is itself a command that some program will run.
  if (OneOf(name, {"PAGER", "GIT_PAGER", "MANPAGER", "SYSTEMD_PAGER", "EDITOR", "VISUAL", "GIT_EDITOR", "GIT_SSH_COMMAND",
                "PROMPT_COMMAND", "SUDO_ASKPASS", "SSH_ASKPASS", "GIT_ASKPASS", "BROWSER", "LESSOPEN", "LESSCLOSE"})) {
    return EnvironmentCode::command;
  }
  // These change what a shell, interpreter, dynamic linker or Git loads or how it is set up,
  // rather than naming one command. The prefixes cover families with an open-ended suffix, such as
  // GIT_CONFIG_KEY_0.
  if (OneOf(name, {"BASH_ENV", "ENV", "PS4", "SHELLOPTS", "BASHOPTS", "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH",
                "GCONV_PATH", "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME", "PERL5OPT", "PERL5LIB", "PERLLIB", "RUBYOPT",
                "RUBYLIB", "NODE_OPTIONS", "NODE_PATH", "LUA_INIT", "ZDOTDIR", "GIT_EXEC_PATH", "GIT_CONFIG_GLOBAL",
                "GIT_CONFIG_PARAMETERS"}) ||
      name.starts_with("BASH_FUNC_") || name.starts_with("LUA_INIT_") || name.starts_with("GIT_CONFIG_KEY_") ||
      name.starts_with("GIT_CONFIG_VALUE_")) {
    return EnvironmentCode::code;
  }
  return EnvironmentCode::none;
}

const RE2& AwkStringPattern() {
  // A backslash takes the following character with it, even a newline, so an escaped quote does
  // not end the string: "a\"b" is one match.
  static const RE2 re(R"("(?:[^"\\]|\\(?s:.))*")");
  return re;
}

// Lets the readers report "bash /dev/stdin" as a program from standard input instead of as a file.
bool IsStdinPath(std::string_view path) {
  return OneOf(path, {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"});
}

// Expects a bare name in lower case: the tables hold "r" and "rscript" for R and Rscript, and a
// name with a directory matches nothing.
Program ProgramKind(std::string_view n) {
  if (OneOf(n, {"sh", "ash", "ksh", "zsh", "bash", "dash", "fish", "csh", "tcsh", "mksh", "yash", "posh", "rbash",
             "ksh93", "oksh", "loksh", "pdksh", "lksh"})) {
    return Program::shell;
  }
  if (versioned(n, "python") || versioned(n, "pypy")) return Program::python;
  if (versioned(n, "perl")) return Program::perl;
  if (versioned(n, "ruby") || n == "irb") return Program::ruby;
  if (OneOf(n, {"node", "nodejs", "deno", "bun", "qjs"})) return Program::node;
  if (versioned(n, "php") || n == "php-cli") return Program::php;
  // "luajit" needs its own test, since "jit" after "lua" is not a version.
  if (versioned(n, "lua") || versioned(n, "luajit")) return Program::lua;
  if (OneOf(n, {"awk", "gawk", "mawk", "nawk", "original-awk"})) return Program::awk;
  if (versioned(n, "tclsh") || versioned(n, "wish") || n == "expect") return Program::tcl;
  if (OneOf(n, {"r", "rscript"})) return Program::r;
  if (OneOf(n, {"sed", "gsed"})) return Program::sed;
  if (OneOf(n, {"vim", "vi", "nvim", "ex", "view", "vimdiff", "gvim", "evim", "rvim", "rview", "vim.basic", "vim.tiny",
             "vim.nox", "emacs", "emacs-nox"})) {
    return Program::editor;
  }
  if (OneOf(n, {"gdb", "gdb-multiarch", "lldb"})) return Program::debugger;
  if (n == "script") return Program::script;
  // Commands that start another command given to them; SourceOf has no reader for this kind and
  // returns an empty source.
  if (OneOf(n, {"watch",         "flock",       "ssh",           "sshpass",        "at",          "batch",
             "ionice",        "chrt",        "taskset",       "unshare",        "nsenter",     "chroot",
             "setpriv",       "systemd-run", "strace",        "ltrace",         "valgrind",    "parallel",
             "sg",            "firejail",    "bwrap",         "fakeroot",       "fakechroot",  "proxychains",
             "proxychains4",  "torsocks",    "torify",        "xvfb-run",       "dbus-run-session", "dbus-launch",
             "capsh",         "systemd-nspawn", "machinectl", "cgexec",         "numactl",     "setarch",
             "linux32",       "linux64",     "prlimit",       "catchsegv",      "daemonize",   "start-stop-daemon",
             "tmux",          "screen",      "dtach",         "perf",           "trickle",     "unbuffer",
             "rlwrap",        "faketime",    "ip",            "run-parts",      "chpst",       "runuser"})) {
    return Program::runner;
  }
  if (OneOf(n, {"ln", "link", "hash"})) return Program::linker;
  return Program::none;
}

// The braces fill InterpreterOptions by position: code, value and module letters, then code, value
// and file long options. Their initializer lists live only for the call, so a reader must not keep
// them.
ProgramSource SourceOf(Program kind, const std::vector<std::string_view>& args) {
  switch (kind) {
    case Program::shell: return readShell(args);
    case Program::python: return readInterpreter({"c", "WX", "m", {}, {}, {}}, args);
    case Program::perl: return readInterpreter({"eE", "Ix", "", {}, {}, {}, true, "Mm"}, args);
    case Program::ruby: return readInterpreter({"e", "IrCEx", "", {}, {"--encoding"}, {}}, args);
    case Program::node:
      return readInterpreter({"ep", "r", "", {"--eval", "--print"}, {"--require", "--import", "--loader"}, {}},
                             args);
    case Program::php: return readInterpreter({"rBRE", "dcz", "", {}, {}, {"--file"}}, args);
    case Program::lua: return readInterpreter({"e", "l", "", {}, {}, {}}, args);
    case Program::awk: return readAwk(args);
    case Program::tcl: return readInterpreter({"c", "", "", {}, {}, {}}, args);
    case Program::r: return readInterpreter({"e", "", "", {}, {}, {"--file"}}, args);
    case Program::sed: return readSed(args);
    case Program::script: return readScript(args);
    case Program::editor:
      // The last argument makes any single-dash word with 'e', 's' or 'E' count, which catches
      // clusters such as "-es".
      return readCommands(args, {"-c", "--cmd", "-S", "-s", "-u", "-U", "--eval", "-l", "--load", "-f", "--funcall",
                                 "--script", "-batch", "--batch", "-x"},
                          "esE");
    case Program::debugger:
      return readCommands(args, {"-ex", "-iex", "-x", "-ix", "--eval-command", "--command", "--init-command",
                                 "--init-eval-command", "-o", "-O", "-s", "-S", "--one-line", "--source",
                                 "--one-line-before-file", "--source-before-file", "-batch", "--batch"},
                          "");
    default: return {};
  }
}

// awk and sed are read by their syntax; the other kinds are only searched for tokens, so a word
// inside a string or comment counts too: python's print("file system") gives true. Kinds without a
// token list, shell among them, always give false, which says nothing about their code.
bool CodeStartsPrograms(Program kind, std::string_view code) {
  if (kind == Program::awk) return awkRuns(code);
  if (kind == Program::sed) return sedRuns(code);
  const std::string lower = text::AsciiLower(code);
  for (std::string_view t : tokensOf(kind)) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}


namespace {

// Backslash escapes as echo -e, dash's echo and printf decode them.
std::string decodeEscapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    const char* simple = "abefnrtv";
    // Runs parallel to the letters above: 'n' has index 4 there and '\n' has index 4 here. A new
    // escape needs an entry in both, and the count 8 below adjusted.
    static constexpr char values[] = {'\a', '\b', '\x1b', '\f', '\n', '\r', '\t', '\v'};
    if (const char* p = std::char_traits<char>::find(simple, 8, n)) {
      out += values[p - simple];
    } else if (n == 'x') {
      int v = 0, k = 0;
      // Takes at most two digits: "\x41" gives 4 * 16 + 1 = 65, the letter A. With none, the two
      // characters "\x" are kept.
      for (; k < 2 && i + 1 < s.size() && text::HexDigit(s[i + 1]) >= 0; ++k) v = v * 16 + text::HexDigit(s[++i]);
      out += k == 0 ? std::string("\\x") : std::string(1, char(v));
    } else if (n >= '0' && n <= '7') {
      int v = n - '0', k = 1;
      // k counts digits towards a limit of three. The leading 0 is not counted, so "\0101" and
      // "\101" both come to 65.
      if (n == '0') k = 0;  // \0NNN
      for (; k < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) v = v * 8 + (s[++i] - '0');
      // Three octal digits can exceed a byte: "\777" is 511 and is cut to 255.
      out += char(v & 0xff);
    } else {
      out += n;
    }
  }
  return out;
}

// The text as given and, when it differs, decoded too: whichever the remote
// shell's echo prints is inside.
std::string bothForms(const std::string& raw) {
  const std::string decoded = decodeEscapes(raw);
  return decoded == raw ? raw : raw + "\n" + decoded;
}

}  // namespace

// Gives text to search, not the exact output: -n, -e and -E are skipped without effect, and a
// newline always follows. An argument with any other letter, such as "-nx", is printed text and
// ends the options. No arguments give just a newline.
std::optional<std::string> EchoOutput(const std::vector<std::string_view>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' &&
         args[i].find_first_not_of("neE", 1) == std::string_view::npos) {
    ++i;
  }
  std::string raw;
  for (std::size_t k = i; k < args.size(); ++k) {
    if (k > i) raw += ' ';
    raw += args[k];
  }
  return bothForms(raw) + "\n";
}

std::optional<std::string> PrintfOutput(const std::vector<std::string_view>& args) {
  std::size_t i = 0;
  if (i < args.size() && args[i] == "--") ++i;
  if (i < args.size() && args[i] == "-v") return std::nullopt;  // into a variable
  if (i >= args.size()) return std::string();
  const std::string_view format = args[i++];
  std::string out;
  // printf reuses its format while arguments remain: "%s," with "a" and "b" gives "a,b,".
  do {
    bool consumed = false;
    for (std::size_t p = 0; p < format.size(); ++p) {
      if (format[p] != '%') {
        out += format[p];
        continue;
      }
      if (p + 1 < format.size() && format[p + 1] == '%') {
        out += '%';
        ++p;
        continue;
      }
      // Flags, width and precision, then the conversion letter.
      std::size_t q = p + 1;
      while (q < format.size() && std::string_view("-+ #0123456789.*").find(format[q]) != std::string_view::npos) ++q;
      // A conversion cut off by the end of the format adds nothing; this leaves only the inner
      // loop.
      if (q >= format.size()) break;
      // A conversion without an argument left prints as empty text.
      const std::string_view arg = i < args.size() ? args[i] : std::string_view();
      if (i < args.size()) {
        ++i;
        consumed = true;
      }
      // Every conversion but %b inserts the argument unchanged, without width or number
      // formatting: "%5d" with "7" adds "7".
      out += format[q] == 'b' ? decodeEscapes(arg) : std::string(arg);
      p = q;
    }
    // A format that used no argument would never move i, so "hi" with a spare argument would
    // repeat forever.
    if (!consumed) break;
  } while (i < args.size());
  std::string raw;
  for (std::string_view a : args) {
    raw += a;
    raw += ' ';
  }
  // The arguments themselves follow the expansion, so text that the simplified formatting changes
  // can still be found. Escapes in the format are decoded only here, in the second form of out.
  return bothForms(out) + "\n" + bothForms(raw);
}

}  // namespace safety::elevation
