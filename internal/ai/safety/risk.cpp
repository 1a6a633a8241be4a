#include "internal/ai/safety/risk.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/ai/safety/elevation.h"
#include "internal/ai/safety/option_tables.h"
#include "internal/ai/safety/options.h"
#include "internal/ai/safety/shell.h"
#include "internal/ai/safety/text.h"
#include "internal/core/snippets.h"

namespace safety {
namespace {

namespace elev = ::safety::elevation;
using text::AsciiLower;
using text::AsciiUpper;
using shell::commandFlow;
using shell::feed;
using shell::kMaxDepth;
using shell::shellWord;
using shell::Words;
namespace opt = ::safety::options;

// Rule ids and their table reasons.
constexpr std::string_view kEmptyCommand = "empty-command";
constexpr std::string_view kReadOnlyAllowlist = "read-only-allowlist";
constexpr std::string_view kNestedShellDepth = "nested-shell-depth";
constexpr std::string_view kShellSyntax = "shell-syntax";
constexpr std::string_view kForkBomb = "fork-bomb";
constexpr std::string_view kShellRedirection = "shell-redirection";
constexpr std::string_view kProtectedWrite = "protected-write";
constexpr std::string_view kShellControl = "shell-control";
constexpr std::string_view kEnvironmentAssignment = "environment-assignment";
constexpr std::string_view kEnvironmentAccess = "environment-access";
constexpr std::string_view kCommandWrapper = "command-wrapper";
constexpr std::string_view kNoReadOnlyCommand = "no-read-only-command";
constexpr std::string_view kDownloadToInterpreter = "download-to-interpreter";
constexpr std::string_view kDynamicShellScript = "dynamic-shell-script";
constexpr std::string_view kEval = "eval";
constexpr std::string_view kCoreDangerousCommand = "core-dangerous-command";
constexpr std::string_view kNeedsConfirmation = "needs-confirmation";
constexpr std::string_view kDiskOperation = "disk-operation";
constexpr std::string_view kHostPower = "host-power";
constexpr std::string_view kRawDiskCopy = "raw-disk-copy";
constexpr std::string_view kRecursiveForceRemove = "recursive-force-remove";
constexpr std::string_view kCriticalRootRemove = "critical-root-remove";
constexpr std::string_view kFirewallFlush = "firewall-flush";
constexpr std::string_view kFirewallDisable = "firewall-disable";
constexpr std::string_view kWorldWritableTree = "world-writable-tree";
constexpr std::string_view kRecursiveOwnerChange = "recursive-owner-change";
constexpr std::string_view kKillall = "killall";
constexpr std::string_view kForcedProcessKill = "forced-process-kill";
constexpr std::string_view kRemoteAccessService = "remote-access-service";
constexpr std::string_view kSQLDestructiveDDL = "sql-destructive-ddl";
constexpr std::string_view kSQLUnboundedDelete = "sql-unbounded-delete";

constexpr std::string_view kReasonReadOnly = "仅识别到只读诊断操作";
constexpr std::string_view kReasonSQL = "SQL 会删除对象或清空整表数据";

// Reasons of the elevation check; the MCP server shows them.
constexpr std::string_view kReasonElevationWord = "命令位置出现提权程序 ";
constexpr std::string_view kReasonRuntimeName = "命令名在运行时才确定（变量、命令替换、通配符或花括号展开）";
constexpr std::string_view kReasonRuntimeEval = "eval 的文本在运行时才确定";
constexpr std::string_view kReasonRuntimeCode = "交给解释器的代码在运行时才确定";
constexpr std::string_view kReasonCodeRuns = " 的代码会启动其他程序，无法核对是否提权";
constexpr std::string_view kReasonCommandsRun = " 的命令可以启动其他程序，无法核对是否提权";
constexpr std::string_view kReasonStdinProgram = "送入解释器的程序在运行时才确定";
constexpr std::string_view kReasonWrittenFile = "运行了本命令行刚写入的文件 ";
constexpr std::string_view kReasonLink = "为提权程序另起名字（链接或命令表）";
constexpr std::string_view kReasonCodeVariable = "设置了会让 shell 或加载器运行代码的环境变量 ";
constexpr std::string_view kReasonUnknownOption = " 的选项无法识别或有歧义，无法核对是否提权：";
constexpr std::string_view kReasonTooDeep = "命令嵌套过深，无法核对是否提权";

std::string_view defaultReason(std::string_view id) {
  static const std::unordered_map<std::string_view, std::string_view> reasons = {
      {kEmptyCommand, "未识别到可执行的诊断命令"},
      {kReadOnlyAllowlist, kReasonReadOnly},
      {kNestedShellDepth, "嵌套命令过深，需人工核对"},
      {kForkBomb, "递归创建进程可能耗尽系统资源"},
      {kShellRedirection, "命令使用了 shell 重定向"},
      {kShellControl, "命令包含 shell 控制结构"},
      {kEnvironmentAssignment, "命令设置了环境变量"},
      {kEnvironmentAccess, "环境变量可能包含凭据"},
      {kCommandWrapper, "该命令会通过包装程序启动其他命令"},
      {kNoReadOnlyCommand, "该操作需要确认"},
      {kDownloadToInterpreter, "下载内容会直接交由解释器执行"},
      {kDynamicShellScript, "解释器将执行展开后生成的命令"},
      {kEval, "eval 会将参数重新解释为命令"},
      {kCoreDangerousCommand, "命中现有命令片段的高危规则"},
      {kNeedsConfirmation, "该命令需要确认后执行"},
      {kDiskOperation, "命令可能破坏磁盘、分区或文件内容"},
      {kRawDiskCopy, "dd 可覆盖设备或文件内容"},
      {kRecursiveForceRemove, "命令会递归强制删除文件"},
      {kCriticalRootRemove, "命令以关键系统路径为删除目标"},
      {kFirewallDisable, "命令会停用或重置防火墙"},
      {kWorldWritableTree, "命令会开放关键路径或整棵目录的权限"},
      {kRecursiveOwnerChange, "命令会递归更改文件归属"},
      {kKillall, "命令会按进程名批量终止进程"},
      {kForcedProcessKill, "命令会强制终止系统进程或一组进程"},
      {kRemoteAccessService, "命令可能中断 SSH 或主机网络"},
      {kSQLDestructiveDDL, kReasonSQL},
      {kSQLUnboundedDelete, kReasonSQL},
  };
  auto it = reasons.find(id);
  return it == reasons.end() ? std::string_view{} : it->second;
}

using Args = std::vector<std::string_view>;

Args wordTexts(Words words) {
  Args out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

std::string join(const Args& args, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += sep;
    out += args[i];
  }
  return out;
}

// The command name of a word: last path element, lower-cased.
std::string executable(const shellWord& w) {
  std::string_view t = w.text;
  if (t.empty()) return ".";
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return "/";
  const std::size_t slash = t.rfind('/');
  if (slash != std::string_view::npos) t = t.substr(slash + 1);
  return AsciiLower(t);
}

bool matchOption(const Args& args, std::string_view letters, bool abbreviations,
                 std::initializer_list<std::string_view> longs) {
  for (std::string_view a : args) {
    if (a == "--") return false;
    if (a.starts_with("--")) {
      const std::string_view key = a.substr(0, a.find('='));
      for (std::string_view l : longs) {
        if (key == l || (abbreviations && l.starts_with(key))) return true;
      }
      continue;
    }
    if (a.starts_with("-")) {
      for (char b : a.substr(1)) {
        if (letters.find(b) != std::string_view::npos) return true;
      }
    }
  }
  return false;
}

bool riskyOption(const Args& args, std::string_view letters, std::initializer_list<std::string_view> longs = {}) {
  return matchOption(args, letters, true, longs);
}

bool optionPresent(const Args& args, std::string_view letters, std::initializer_list<std::string_view> longs = {}) {
  return matchOption(args, letters, false, longs);
}

using ValueOptions = std::vector<std::string_view>;

bool hasOption(const ValueOptions& opts, std::string_view o) {
  return std::find(opts.begin(), opts.end(), o) != opts.end();
}

// The words after the leading options; options that take a value drop the
// word after them too. For ip, whose options are words of their own
// ("-netns", "-batch") that getopt's rules do not describe.
Words afterOptions(Words w, const ValueOptions& valueOpts) {
  while (!w.empty()) {
    const std::string_view t = w[0].text;
    if (t == "--") return w.subspan(1);
    if (t.empty() || t[0] != '-' || t == "-") break;
    w = w.subspan(1);
    bool takes = hasOption(valueOpts, t);
    if (!takes && !t.starts_with("--") && t.size() > 2) {
      for (std::size_t k = 1; k < t.size(); ++k) {
        const char opt[2] = {'-', t[k]};
        if (hasOption(valueOpts, std::string_view(opt, 2))) {
          takes = k == t.size() - 1;
          break;
        }
      }
    }
    if (takes && !w.empty()) w = w.subspan(1);
  }
  return w;
}

bool subcommandIn(const Args& operands, std::initializer_list<std::string_view> list) {
  return !operands.empty() && text::OneOf(operands[0], list);
}

// The operands of a command as the program's table reads its options.
Args operandsOf(const opt::Table& table, const Args& args) {
  Args out;
  opt::Reader r(table, args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) out.push_back(args[it->arg]);
  }
  return out;
}

// The script word of a shell's -c option.
const shellWord* shellScriptArg(Words args) {
  bool sawC = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const shellWord& w = args[i];
    const std::string_view t = w.text;
    if (t == "--") {
      ++i;
      break;
    }
    if (w.dynamic || t == "-" || t == "+" || t.empty() || (t[0] != '-' && t[0] != '+')) break;
    if (text::OneOf(t, {"-O", "-o", "+O", "+o", "--rcfile", "--init-file"})) {
      i += 2;
      continue;
    }
    if (t[0] == '-' && !t.starts_with("--")) {
      if (t.find('c', 1) != std::string_view::npos) sawC = true;
    }
    ++i;
  }
  if (sawC && i < args.size()) return &args[i];
  return nullptr;
}

bool protectedWrite(std::string_view path) {
  const std::string c = text::CleanPath(path);
  if (text::OneOf(c, {"/boot", "/etc/passwd", "/etc/shadow", "/etc/sudoers"})) return true;
  for (std::string_view p : {"/dev/sd", "/dev/nvme", "/boot/", "/etc/sudoers.d/"}) {
    if (c.starts_with(p)) return true;
  }
  return false;
}

bool criticalRoot(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return true;
  const std::string cleaned = text::CleanPath(path);
  std::string_view cut = cleaned;
  if (cut.ends_with("/**")) cut.remove_suffix(3);
  if (cut.ends_with("/*")) cut.remove_suffix(2);
  if (text::OneOf(cut, {"", "/", "~", "/etc", "/usr", "/var", "/home", "$HOME", "${HOME}"})) return true;
  return protectedWrite(cleaned);
}

const RE2& assignmentPattern() {
  static const RE2 re("^[a-zA-Z_][a-zA-Z0-9_]*=");
  return re;
}


// Programs that run a command as another (usually the super) user.
bool isElevationWrapper(std::string_view name) {
  return text::OneOf(name, {"sudo", "doas", "su", "pkexec", "run0", "sudoedit"});
}

bool isShell(std::string_view name) { return text::OneOf(name, {"sh", "ash", "ksh", "zsh", "bash", "dash", "fish"}); }

bool isPython(std::string_view name) {
  if (!name.starts_with("python")) return false;
  const std::string_view rest = name.substr(6);
  return rest.empty() || (rest[0] >= '0' && rest[0] <= '9');
}

bool readOnly(std::string_view name, Words argWords, const Args& args);

// Reads a command's words: applies the rating's rules and, when asked, the
// elevation check, to every command the scanner finds.
class commandGate final : public shell::scanHandler {
 public:
  RiskAssessment risk;
  bool sawCommand = false;
  // An elevation wrapper stood where a command name stands.
  bool elevation = false;

  // The elevation check (ElevationReason; checkElevation) reads further than
  // the rating: code handed to interpreters, what is piped into them, names
  // built at run time.
  std::string elevationReason;
  feed outerStdin;                        // what the whole line reads
  std::vector<std::string> writtenFiles;  // redirection and tee targets so far
  void elevate(std::string reason) {
    elevation = true;
    if (elevationReason.empty()) elevationReason = std::move(reason);
  }
  bool written(std::string_view path) const {
    const std::string clean = text::CleanPath(path);
    return std::find(writtenFiles.begin(), writtenFiles.end(), clean) != writtenFiles.end();
  }

  commandGate() { risk.Level = std::string(kRiskL0); }

  void mark(std::string_view id) {
    if (std::find(risk.MatchedRules.begin(), risk.MatchedRules.end(), id) == risk.MatchedRules.end()) {
      risk.MatchedRules.emplace_back(id);
    }
  }
  void raise(std::string_view level, std::string_view id, std::string_view reason) {
    if (level > std::string_view(risk.Level)) {
      risk.Level = std::string(level);
      risk.Reason = std::string(reason);
    }
    mark(id);
  }
  void confirm(std::string_view id, std::string_view reason = {}) {
    raise(kRiskL1, id, reason.empty() ? defaultReason(id) : reason);
  }
  void high(std::string_view id, std::string_view reason = {}) {
    raise(kRiskL2, id, reason.empty() ? defaultReason(id) : reason);
  }
  void markSQL(std::string_view id) { high(id, kReasonSQL); }

  // What the scanner reports.
  commandFlow command(Words words, bool inDownload, std::string_view inSQL, int depth,
                      const feed& stdinFeed) override {
    return segment(words, inDownload, inSQL, depth, stdinFeed);
  }
  commandFlow inspect(std::string_view script, int depth) override {
    shell::shellScanner s(*this, script);
    return s.scan(depth, 0, {});
  }
  void syntaxError(std::string_view reason) override { confirm(kShellSyntax, reason); }
  void tooDeep() override { high(kNestedShellDepth); }
  void forkBomb() override { high(kForkBomb); }
  void redirection() override { confirm(kShellRedirection); }
  void redirectionTarget(std::string_view op, const shellWord& target) override {
    const bool output = op.find('>') != std::string_view::npos;
    if (output && protectedWrite(target.text)) high(kProtectedWrite, "重定向会写入磁盘设备或关键系统路径");
    if (checkElevation && output && op != ">&") {
      writtenFiles.push_back(target.dynamic ? std::string("*") : text::CleanPath(target.text));
    }
  }

  // A program read from standard input: what its commands read in turn is
  // the rest of that input, taken as empty (so a program that starts shells
  // reading the same input is read once, not once per shell).
  void inspectProgram(const feed& program, int depth) {
    // The line's own input is read once: whoever reads it later gets nothing.
    const std::string text = program.text;
    if (program.outer) outerStdin = {feed::literal, {}};
    shell::shellScanner s(*this, text);
    commandFlow consumed;
    consumed.in = {feed::literal, {}};
    s.scan(depth, 0, consumed);
  }

  commandFlow segment(Words words, bool inDownload, std::string_view inSQL, int depth, const feed& stdinFeed = {});

 private:
  Words unwrap(Words words);
  Words unwrapOptions(std::string_view name, Words w, std::span<const std::string_view> args, bool& xargsSeen,
                      bool& wrapperAfterXargs);
  void envOptions(Words options, std::span<const std::string_view> args);
  void assignment(const shellWord& w);
  void elevationRules(const std::string& name, Words all, const feed& input, int depth);
  void commandOptions(const std::string& name, Words argWords, const feed& input, int depth);
  void gitOptions(Words argWords, int depth);
  void tarOptions(Words argWords, int depth);
  void sshOptions(const std::string& name, Words argWords, int depth);
  void makeOptions(Words argWords, const feed& input, int depth);
  void stdinProgram(const feed& f, int depth);
  void commandText(const shellWord& w, std::string_view text, int depth);
  feed commandOutput(const std::string& name, Words argWords, const feed& input);
  void programText(elev::Program kind, const std::string& name, Words argWords, const feed& stdinFeed, int depth);
  void destructive(std::string_view name, Words argWords, const Args& args, std::string_view inSQL, int depth);

  int depth_ = 0;  // of the command being evaluated
};

// The command a line runs, with assignments, control words and wrappers
// (env, sudo, doas, command, nohup, nice, timeout, xargs, ...) stepped over.
Words commandGate::unwrap(Words w) {
  const shellWord* base = w.data();
  // The texts of all the words, once: every step reads its own part, so a
  // long run of wrappers stays linear.
  const Args texts = wordTexts(w);
  auto textsOf = [&](Words part) {
    return std::span<const std::string_view>(texts).subspan(static_cast<std::size_t>(part.data() - base), part.size());
  };
  bool xargsSeen = false, wrapperAfterXargs = false;
  std::vector<char> vOption;  // built on first use: a -v/-V lookup from each position on
  while (!w.empty() && !w[0].dynamic) {
    if (RE2::PartialMatch(re2::StringPiece(w[0].text.data(), w[0].text.size()), assignmentPattern())) {
      confirm(kEnvironmentAssignment);
      if (checkElevation) assignment(w[0]);
      w = w.subspan(1);
      continue;
    }
    const std::string name = executable(w[0]);
    if (text::OneOf(name, {"!", "{", "}", "do", "if", "then", "elif", "else", "until", "while"})) {
      confirm(kShellControl);
      w = w.subspan(1);
      continue;
    }
    if (checkElevation && text::OneOf(name, {"coproc", "builtin", "noglob", "nocorrect"})) {
      w = w.subspan(1);
      continue;
    }
    if (name == "command") {
      // "command -v" and "-V" only tell what a name is. The lookup covers
      // every suffix at once, so that a long run of "command command ..."
      // stays linear.
      if (vOption.empty()) {
        const std::size_t total = static_cast<std::size_t>(w.data() - base) + w.size();
        vOption.assign(total + 1, 0);
        for (std::size_t i = total; i-- > 0;) {
          const std::string_view t = base[i].text;
          if (t == "--") {
            vOption[i] = 0;
          } else if (t.starts_with("-") && !t.starts_with("--") && t.find_first_of("vV", 1) != std::string_view::npos) {
            vOption[i] = 1;
          } else {
            vOption[i] = vOption[i + 1];
          }
        }
      }
      const std::size_t next = static_cast<std::size_t>(w.data() - base) + 1;
      if (vOption[next]) return w;
      const Words rest = w.subspan(1);
      w = rest.subspan(opt::FirstOperand(opt::NoOptions(), textsOf(rest)));
      continue;
    }
    if (name == "env" || name == "sudo" || name == "doas" || opt::Wrapper(name) != nullptr) {
      w = unwrapOptions(name, w, textsOf(w.subspan(1)), xargsSeen, wrapperAfterXargs);
      continue;
    }
    return w;
  }
  // "xargs env", "xargs nice": the wrapper's command is what xargs reads.
  if (checkElevation && wrapperAfterXargs && w.empty()) elevate(std::string(kReasonRuntimeName));
  return w;
}

// The words after a wrapper's options, where the command it runs starts.
Words commandGate::unwrapOptions(std::string_view name, Words w, std::span<const std::string_view> args,
                                 bool& xargsSeen, bool& wrapperAfterXargs) {
  const Words options = w.subspan(1);
  if (name == "env") {
    wrapperAfterXargs = wrapperAfterXargs || xargsSeen;
    confirm(kEnvironmentAccess);
    if (checkElevation) envOptions(options, args);
    Words rest = options.subspan(opt::FirstOperand(opt::Env(), args));
    // A lone "-" after the options means -i.
    if (!rest.empty() && rest[0].text == "-") rest = rest.subspan(1);
    return rest;
  }
  if (name == "sudo" || name == "doas") {
    elevate(std::string(kReasonElevationWord) + std::string(name));
    return options.subspan(opt::FirstOperand(name == "sudo" ? opt::Sudo() : opt::Doas(), args));
  }
  confirm(kCommandWrapper);
  if (name == "xargs") {
    xargsSeen = true;
  } else if (xargsSeen) {
    wrapperAfterXargs = true;
  }
  // The text xargs -I, -i or --replace puts its input in place of ("{}"
  // by default).
  std::string replace;
  std::size_t first = args.size();
  opt::Reader r(*opt::Wrapper(name), args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) {
      first = it->arg;
      break;
    }
    if (name != "xargs" || it->kind != opt::Item::option) continue;
    if (it->id == 'I' && it->value) replace = it->value->text;
    if (it->id == 'i') replace = it->value ? std::string(it->value->text) : std::string("{}");
  }
  Words rest = options.subspan(first);
  if (name == "timeout" && !rest.empty()) rest = rest.subspan(1);  // the duration
  // xargs -I puts what it reads into the command line.
  if (checkElevation && !replace.empty() && !rest.empty() && rest[0].text.find(replace) != std::string::npos) {
    elevate(std::string(kReasonRuntimeName));
  }
  return rest;
}

// NAME=value: a variable whose value is a command line is read as one; one
// that makes a shell, an interpreter or the loader run code is refused.
void commandGate::assignment(const shellWord& w) {
  const std::size_t eq = w.text.find('=');
  const std::string_view name = std::string_view(w.text).substr(0, eq);
  switch (elev::CodeEnvironmentName(name)) {
    case elev::EnvironmentCode::command:
      if (w.dynamic) {
        elevate(std::string(kReasonRuntimeCode));
      } else {
        inspect(std::string_view(w.text).substr(eq + 1), depth_ + 1);
      }
      break;
    case elev::EnvironmentCode::code: elevate(std::string(kReasonCodeVariable) + std::string(name)); break;
    case elev::EnvironmentCode::none: break;
  }
}

// env -S (--split-string) gives a command line as one string.
void commandGate::envOptions(Words options, std::span<const std::string_view> args) {
  opt::Reader r(opt::Env(), args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) return;
    if (it->kind != opt::Item::option || it->id != 'S' || !it->value) continue;
    if (options[it->value->arg].dynamic) {
      elevate(std::string(kReasonRuntimeName));
    } else {
      inspect(it->value->text, depth_ + 1);
    }
  }
}

void commandGate::elevationRules(const std::string& name, Words all, const feed& input, int depth) {
  using elev::Program;
  const shellWord& first = all[0];
  const Words argWords = all.subspan(1);
  if (first.dynamic) {
    if (arithmetic == 0) elevate(std::string(kReasonRuntimeName));
    return;
  }
  if (first.text.find('/') != std::string::npos && written(first.text)) {
    elevate(std::string(kReasonWrittenFile) + first.text);
  }
  auto operand = [&]() -> const shellWord* {
    for (const auto& a : argWords) {
      if (a.text != "--") return &a;
    }
    return nullptr;
  };
  if (name == "." || name == "source") {
    // Without a file name the text comes from a redirection (source <(...)).
    const shellWord* f = operand();
    if (f != nullptr && f->procSub) {
      if (f->output.in.kind == feed::literal) {
        inspectProgram(f->output.in, depth + 1);
      } else {
        elevate(std::string(kReasonStdinProgram));
      }
    } else if (f != nullptr && f->dynamic) {
      elevate(std::string(kReasonRuntimeCode));
    } else if (f == nullptr || elev::IsStdinPath(f->text) || f->text.starts_with("/dev/fd/") ||
               f->text.starts_with("/proc/")) {
      if (input.kind == feed::literal) {
        inspectProgram(input, depth + 1);
      } else if (input.kind != feed::file || written(input.text)) {
        elevate(std::string(kReasonStdinProgram));
      }
    } else if (written(f->text)) {
      elevate(std::string(kReasonWrittenFile) + f->text);
    }
    return;
  }
  if (text::OneOf(name, {"export", "declare", "typeset", "readonly", "local", "env"})) {
    for (const auto& a : argWords) {
      if (a.text.find('=') != std::string::npos) assignment(a);
    }
  }
  if (name == "trap" || name == "alias") {
    for (const auto& a : argWords) {
      if (a.text == "--" || (a.text.starts_with("-") && a.text.size() > 1)) continue;
      if (a.dynamic) {
        elevate(std::string(kReasonRuntimeCode));
      } else if (name == "alias") {
        const std::size_t eq = a.text.find('=');
        if (eq != std::string::npos) inspect(std::string_view(a.text).substr(eq + 1), depth + 1);
      } else {
        inspect(a.text, depth + 1);  // the action
        return;
      }
    }
    return;
  }
  commandOptions(name, argWords, input, depth);
  const Program kind = elev::ProgramKind(name);
  if (kind == Program::runner || kind == Program::linker) {
    for (const auto& a : argWords) {
      if (a.dynamic) {
        elevate(std::string(kReasonRuntimeName));
      } else if (isElevationWrapper(executable(a))) {
        elevate(kind == Program::linker ? std::string(kReasonLink) : std::string(kReasonElevationWord) + executable(a));
      } else if (kind == Program::runner && a.text.find_first_of(" \t\n;|&") != std::string::npos) {
        inspect(a.text, depth + 1);  // a command line given as one word (watch, ssh, flock -c)
      }
    }
    return;
  }
  if (kind != Program::none) programText(kind, name, argWords, input, depth);
}

// Shell command text a program runs (given in an option or a setting).
void commandGate::commandText(const shellWord& w, std::string_view text, int depth) {
  if (w.dynamic) {
    elevate(std::string(kReasonRuntimeCode));
  } else {
    inspect(text, depth + 1);
  }
}

namespace {

// Settings whose value git runs as a shell command.
bool gitCommandSetting(std::string_view key) {
  if (text::OneOf(key, {"core.pager", "core.editor", "core.sshcommand", "core.fsmonitor", "core.askpass",
                        "sequence.editor", "diff.external", "gpg.program", "gpg.ssh.program", "gpg.x509.program",
                        "credential.helper", "uploadpack.packobjectshook", "ssh.variant", "remote.origin.uploadpack",
                        "remote.origin.receivepack"})) {
    return true;
  }
  auto part = [&](std::string_view prefix, std::initializer_list<std::string_view> suffixes) {
    if (!key.starts_with(prefix)) return false;
    for (std::string_view sfx : suffixes) {
      if (key.ends_with(sfx)) return true;
    }
    return false;
  };
  return key.starts_with("pager.") || part("filter.", {".clean", ".smudge", ".process"}) ||
         part("diff.", {".textconv", ".command"}) || part("merge.", {".driver"}) ||
         part("difftool.", {".cmd"}) || part("mergetool.", {".cmd"}) || part("credential.", {".helper"}) ||
         part("remote.", {".uploadpack", ".receivepack", ".vcs"});
}

// Calls f(item) for each option of `words` as the program's table reads
// them, until f returns false.
template <typename F>
void forEachOption(const opt::Table& table, Words words, F&& f) {
  const Args args = wordTexts(words);
  opt::Reader r(table, args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::option && !f(*it)) return;
  }
}

}  // namespace

// git -c NAME=VALUE: settings whose value git runs.
void commandGate::gitOptions(Words argWords, int depth) {
  forEachOption(opt::Git(), argWords, [&](const opt::Item& it) {
    if (it.id == opt::kTagConfigEnv) {
      elevate(std::string(kReasonRuntimeCode));  // the value comes from the environment
      return true;
    }
    if (it.id != 'c') return true;
    if (!it.value) return false;
    const std::string_view setting = it.value->text;
    const std::size_t eq = setting.find('=');
    const std::string key = AsciiLower(setting.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : setting.substr(eq + 1);
    const shellWord& w = argWords[it.value->arg];
    if (key.starts_with("alias.") && value.starts_with("!")) {
      commandText(w, value.substr(1), depth);
    } else if (gitCommandSetting(key)) {
      commandText(w, value, depth);
    }
    return true;
  });
}

// tar --checkpoint-action=exec=, --to-command, --use-compress-program (-I),
// --info-script (-F), --rsh-command, --rmt-command.
void commandGate::tarOptions(Words argWords, int depth) {
  forEachOption(opt::Tar(), argWords, [&](const opt::Item& it) {
    if (!it.value) return true;
    const shellWord& w = argWords[it.value->arg];
    const std::string_view v = it.value->text;
    if (it.id == opt::kTagCheckpointAction) {
      if (v.starts_with("exec=")) commandText(w, v.substr(5), depth);
    } else if (it.id == opt::kTagCommand || it.id == 'I' || it.id == 'F') {
      commandText(w, v, depth);
    }
    return true;
  });
}

// ssh -o ProxyCommand=..., LocalCommand, KnownHostsCommand.
void commandGate::sshOptions(const std::string& name, Words argWords, int depth) {
  const opt::Table& table = name == "scp" ? opt::Scp() : name == "sftp" ? opt::Sftp() : opt::Ssh();
  forEachOption(table, argWords, [&](const opt::Item& it) {
    if (it.id != 'o') return true;
    if (!it.value) return false;
    const std::string_view v = it.value->text;
    const std::size_t sep = v.find_first_of("= \t");
    const std::string key = AsciiLower(v.substr(0, sep));
    if (sep != std::string_view::npos && text::OneOf(key, {"proxycommand", "localcommand", "knownhostscommand"})) {
      std::string_view value = v.substr(sep + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '=')) {
        value.remove_prefix(1);
      }
      commandText(argWords[it.value->arg], value, depth);
    }
    return true;
  });
}

// make --eval (-E), and makefiles (-f) whose recipes are shell command
// lines: read from standard input or written by this line.
void commandGate::makeOptions(Words argWords, const feed& input, int depth) {
  forEachOption(opt::Make(), argWords, [&](const opt::Item& it) {
    if (!it.value) return true;
    const shellWord& w = argWords[it.value->arg];
    const std::string_view v = it.value->text;
    if (it.id == 'E') {
      commandText(w, v, depth);
    } else if (it.id != 'f') {
      return true;
    } else if (w.dynamic) {
      elevate(std::string(kReasonRuntimeCode));
    } else if (w.procSub) {
      stdinProgram(w.output.in, depth);
    } else if (elev::IsStdinPath(v)) {
      stdinProgram(input, depth);
    } else if (written(v)) {
      elevate(std::string(kReasonWrittenFile) + std::string(v));
    }
    return true;
  });
}

// Shell code read from standard input (or what a process substitution gives).
void commandGate::stdinProgram(const feed& f, int depth) {
  if (f.kind == feed::literal) {
    inspect(f.text, depth + 1);
  } else if (f.kind == feed::runtime || (f.kind == feed::file && written(f.text))) {
    elevate(std::string(kReasonStdinProgram));
  }
}

// Programs that run a command line given in their options (git -c, tar
// --checkpoint-action, split --filter, ssh -o ProxyCommand, make), ed's
// shell escapes, links to an elevation program made by cp, and FIFOs the
// line makes (writing into one and running it runs what was written).
void commandGate::commandOptions(const std::string& name, Words argWords, const feed& input, int depth) {
  if (name == "git") return gitOptions(argWords, depth);
  if (text::OneOf(name, {"tar", "gtar", "bsdtar"})) return tarOptions(argWords, depth);
  if (text::OneOf(name, {"ssh", "scp", "sftp", "slogin", "autossh"})) return sshOptions(name, argWords, depth);
  if (name == "make" || name == "gmake") return makeOptions(argWords, input, depth);
  if (name == "split" || name == "csplit") {
    forEachOption(opt::Split(), argWords, [&](const opt::Item& it) {
      if (it.id == opt::kTagCommand && it.value) commandText(argWords[it.value->arg], it.value->text, depth);
      return true;
    });
    return;
  }
  if (name == "ed") {
    // "!command", "r !command", "w !command", "e !command".
    if ((input.kind == feed::literal && input.text.find('!') != std::string::npos) || input.kind == feed::runtime ||
        (input.kind == feed::file && written(input.text))) {
      elevate(name + std::string(kReasonCommandsRun));
    }
    return;
  }
  if (name == "cp") {
    bool link = false;
    forEachOption(opt::Cp(), argWords, [&](const opt::Item& it) {
      link = link || it.id == 'l' || it.id == 's';
      return !link;
    });
    if (!link) return;
    for (const auto& a : argWords) {
      if (a.dynamic) {
        elevate(std::string(kReasonRuntimeName));
      } else if (isElevationWrapper(executable(a))) {
        elevate(std::string(kReasonLink));
      }
    }
    return;
  }
  if (name == "mkfifo" || name == "mknod") {
    for (const auto& a : argWords) {
      if (!a.text.starts_with("-")) writtenFiles.push_back(a.dynamic ? std::string("*") : text::CleanPath(a.text));
    }
  }
}

// The code an interpreter, editor or debugger is handed: shell code is read
// like the line itself; other languages are refused when they can start
// programs; code known only at run time is refused.
void commandGate::programText(elev::Program kind, const std::string& name, Words argWords, const feed& input,
                              int depth) {
  using elev::Program;
  const elev::ProgramSource src = elev::SourceOf(kind, wordTexts(argWords));
  const bool shellCode = kind == Program::shell || kind == Program::script;
  if (kind == Program::editor || kind == Program::debugger) {
    if (src.commands || input.kind == feed::runtime || input.kind == feed::file ||
        (input.kind == feed::literal && !input.text.empty())) {
      elevate(name + std::string(kReasonCommandsRun));
    }
    return;
  }
  if (src.missingCode) elevate(std::string(kReasonRuntimeCode));
  auto checkCode = [&](std::string_view code) {
    if (!shellCode) {
      if (elev::CodeStartsPrograms(kind, code)) elevate(name + std::string(kReasonCodeRuns));
    } else {
      inspect(code, depth + 1);
    }
  };
  for (const auto& c : src.code) {
    if (argWords[c.arg].dynamic) {
      elevate(std::string(kReasonRuntimeCode));
    } else if (!(kind == Program::shell && isShell(name))) {  // the rating already reads sh -c scripts
      checkCode(c.text);
    }
  }
  // Program text read from standard input, or from a process substitution
  // named as the program file.
  auto checkFeed = [&](const feed& f) {
    switch (f.kind) {
      case feed::literal:
        if (shellCode) {
          inspectProgram(f, depth + 1);
        } else {
          checkCode(f.text);
        }
        break;
      case feed::file:
        if (written(f.text)) elevate(std::string(kReasonWrittenFile) + f.text);
        break;
      default: elevate(std::string(kReasonStdinProgram)); break;
    }
  };
  if (src.unknownOption) elevate(name + std::string(kReasonUnknownOption) + argWords[*src.unknownOption].text);
  bool fromStdin = src.fromStdin;
  for (const auto& file : src.files) {
    const shellWord& f = argWords[file.arg];
    if (f.procSub) {
      checkFeed(f.output.in);
    } else if (f.dynamic) {
      elevate(std::string(kReasonRuntimeCode));
    } else if (elev::IsStdinPath(file.text)) {
      fromStdin = true;
    } else if (written(file.text)) {
      elevate(std::string(kReasonWrittenFile) + std::string(file.text));
    }
  }
  if (!fromStdin) return;
  checkFeed(input);
}

// What a command prints, as far as the text tells: echo and printf of fixed
// words, cat and tee passing their input on; anything else only at run time.
feed commandGate::commandOutput(const std::string& name, Words argWords, const feed& input) {
  const bool fixed = std::none_of(argWords.begin(), argWords.end(), [](const shellWord& a) { return a.dynamic; });
  if (name == "echo" || name == "printf") {
    if (!fixed) return {feed::runtime, {}};
    auto text = name == "echo" ? elev::EchoOutput(wordTexts(argWords)) : elev::PrintfOutput(wordTexts(argWords));
    if (!text) return {feed::runtime, {}};
    return {feed::literal, std::move(*text)};
  }
  if (name == "tee") {
    for (const auto& a : argWords) {
      if (!a.text.starts_with("-")) writtenFiles.push_back(a.dynamic ? std::string("*") : text::CleanPath(a.text));
    }
    return input;
  }
  if (name == "cat" && std::all_of(argWords.begin(), argWords.end(), [](const shellWord& a) {
        return a.text == "-" || (a.text.starts_with("-") && a.text.size() > 1);
      })) {
    return input;
  }
  return {feed::runtime, {}};
}

commandFlow commandGate::segment(Words words, bool inDownload, std::string_view inSQL, int depth,
                                 const feed& stdinFeed) {
  commandFlow out;
  if (words.empty()) return out;
  if (depth >= kMaxDepth) {
    high(kNestedShellDepth);
    return out;
  }
  sawCommand = true;
  depth_ = depth;
  const Words rest = unwrap(words);
  if (rest.empty()) {
    confirm(kNoReadOnlyCommand);
    return out;
  }
  const std::string name = executable(rest[0]);
  const Words argWords = rest.subspan(1);
  const Args args = wordTexts(argWords);
  if (isElevationWrapper(name)) elevate(std::string(kReasonElevationWord) + name);
  if (checkElevation) {
    const feed input = stdinFeed.kind == feed::none ? outerStdin : stdinFeed;
    elevationRules(name, rest, input, depth);
    out.out = commandOutput(name, argWords, input);
  }

  if (name == "curl" || name == "wget") out.download = true;
  if (name == "echo" || name == "printf") out.sql = sqlRisk(join(args, " "));

  if (isShell(name) || isPython(name)) {
    if (inDownload) high(kDownloadToInterpreter);
    for (const auto& a : argWords) {
      if (a.output.download) high(kDownloadToInterpreter);
    }
  }
  if (isShell(name)) {
    if (const shellWord* script = shellScriptArg(argWords)) {
      if (script->dynamic) {
        high(kDynamicShellScript);
      } else {
        const commandFlow nested = inspect(script->text, depth + 1);
        if (out.sql.empty()) out.sql = nested.sql;
        if (nested.download) out.download = true;
      }
    }
  }
  if (name == "eval") {
    high(kEval);
    if (checkElevation && std::any_of(argWords.begin(), argWords.end(), [](const shellWord& a) { return a.dynamic; })) {
      elevate(std::string(kReasonRuntimeEval));
    }
    inspect(join(args, " "), depth + 1);
  }
  if (core::IsDangerousCommand(name)) high(kCoreDangerousCommand);

  destructive(name, argWords, args, inSQL, depth);

  const shellWord& first = rest[0];
  bool trusted = !first.dynamic;
  if (trusted && first.text.find('/') != std::string::npos) {
    trusted = text::OneOf(text::DirPath(first.text), {"/bin", "/sbin", "/usr/bin", "/usr/sbin"});
  }
  if (!(trusted && readOnly(name, argWords, args))) confirm(kNeedsConfirmation);
  return out;
}

void commandGate::destructive(std::string_view name, Words argWords, const Args& args, std::string_view inSQL,
                              int depth) {
  if (name.starts_with("mkfs") || text::OneOf(name, {"wipefs", "fdisk", "parted", "sfdisk", "shred"})) {
    high(kDiskOperation);
  } else if (text::OneOf(name, {"shutdown", "reboot", "poweroff", "halt"})) {
    high(kHostPower, "命令会中断远程主机运行");
  }

  if (name == "dd") {
    for (std::string_view a : args) {
      if (AsciiLower(a).starts_with("if=") || (a.starts_with("of=") && protectedWrite(a.substr(3)))) {
        high(kRawDiskCopy);
      }
    }
  } else if (name == "rm") {
    if (riskyOption(args, "rR", {"--recursive"}) && riskyOption(args, "f", {"--force"})) {
      high(kRecursiveForceRemove);
    }
    for (std::string_view a : args) {
      if (!a.empty() && criticalRoot(a)) high(kCriticalRootRemove);
    }
  } else if (name == "nft") {
    if (std::find(args.begin(), args.end(), "flush") != args.end()) high(kFirewallFlush, "命令会清空防火墙规则");
  } else if (name == "tee") {
    for (std::string_view a : args) {
      if (protectedWrite(a)) high(kProtectedWrite, "tee 会写入磁盘设备或关键系统路径");
    }
  } else if (name == "ufw") {
    for (std::string_view a : args) {
      if (a == "disable" || a == "reset") high(kFirewallDisable);
    }
  } else if (name == "iptables" || name == "ip6tables") {
    if (riskyOption(args, "FX", {"--flush", "--delete-chain"})) {
      high(kFirewallFlush, "命令会清空防火墙规则或删除规则链");
    }
  } else if (name == "chmod") {
    std::size_t mode = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "777" || args[i] == "0777") {
        mode = i;
        break;
      }
    }
    if (mode < args.size()) {
      bool fire = riskyOption(args, "R", {"--recursive"});
      for (std::size_t i = mode + 1; !fire && i < args.size(); ++i) fire = args[i] == "/";
      if (fire) high(kWorldWritableTree);
    }
  } else if (name == "chown") {
    if (riskyOption(args, "R", {"--recursive"})) high(kRecursiveOwnerChange);
  } else if (name == "killall") {
    high(kKillall);
  } else if (name == "kill" || name == "pkill") {
    // Index of the last argument that is exactly "1" (process 1).
    std::ptrdiff_t lastOne = -1;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "1") lastOne = static_cast<std::ptrdiff_t>(i);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view a = args[i];
      std::string sig;
      if ((a == "-s" || a == "--signal") && i + 1 < args.size()) {
        sig = AsciiUpper(args[i + 1]);
      } else {
        sig = AsciiUpper(a);
        if (sig.starts_with("-")) sig.erase(0, 1);
        if (sig.starts_with("-SIGNAL=")) sig.erase(0, 8);
      }
      if ((sig == "9" || sig == "KILL" || sig == "SIGKILL") && a.starts_with("-") &&
          (name == "pkill" || lastOne > static_cast<std::ptrdiff_t>(i))) {
        high(kForcedProcessKill);
        break;
      }
    }
  } else if (name == "init" || name == "telinit") {
    if (!args.empty() && (args[0] == "0" || args[0] == "6")) high(kHostPower, "命令会关闭或重启远程主机");
  } else if (name == "systemctl") {
    const Args rest = operandsOf(opt::Systemctl(), args);
    if (rest.size() >= 2 && text::OneOf(rest[0], {"stop", "disable", "mask"})) {
      for (std::string_view u : std::span(rest).subspan(1)) {
        std::string unit = AsciiLower(u);
        unit = unit.substr(0, unit.find('.'));
        unit = unit.substr(0, unit.find('@'));
        if (text::OneOf(unit, {"ssh", "sshd", "networking", "networkmanager"})) {
          high(kRemoteAccessService);
          break;
        }
      }
    }
  } else if (name == "find") {
    std::size_t i = 0;
    while (i + 1 < argWords.size()) {
      if (text::OneOf(argWords[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) {
        std::size_t j = i + 1;
        while (j < argWords.size() && argWords[j].text != ";" && argWords[j].text != "+") ++j;
        segment(argWords.subspan(i + 1, j - i - 1), false, {}, depth + 1);
        i = j + 1;
        continue;
      }
      ++i;
    }
  } else if (text::OneOf(name, {"drop", "delete", "truncate", "with"})) {
    std::string statement(name);
    statement += ' ';
    for (std::size_t i = 0; i < argWords.size(); ++i) {
      if (i > 0) statement += ' ';
      statement += argWords[i].raw;
    }
    const std::string_view id = sqlRisk(statement);
    if (!id.empty()) markSQL(id);
  } else if (text::OneOf(name, {"mysql", "mariadb", "psql", "sqlite3", "sqlcmd"})) {
    if (!inSQL.empty()) markSQL(inSQL);
    for (std::string_view a : args) {
      std::string_view statement = a;
      for (std::string_view p : {"--command=", "--execute=", "-c", "-e", "-Q"}) {
        if (a.starts_with(p)) {
          statement = a.substr(p.size());
          if (statement.starts_with("=")) statement.remove_prefix(1);
          break;
        }
      }
      const std::string_view id = sqlRisk(statement);
      if (!id.empty()) markSQL(id);
    }
  }
}

// Read-only allow-list.

bool readOnlyDate(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const std::size_t eq = a.find('=');
    const std::string_view key = a.substr(0, eq);
    if (text::OneOf(key, {"-d", "-f", "-r", "--date", "--file", "--reference"})) {
      if (eq == std::string_view::npos) ++i;
      continue;
    }
    if (text::OneOf(key, {"-I", "-R", "-u", "--utc", "--iso-8601", "--rfc-3339", "--rfc-email", "--universal"})) continue;
    if (!a.starts_with("+")) return false;
  }
  return true;
}

const RE2& awkUnsafePattern() {
  static const RE2 re(R"(\bsystem\s*\(|@(?:include|load)\b|\b(?:print|printf)\b[^;}\n]*(?:>|\|[^|])|\|\s*getline\b)");
  return re;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = s.find(from, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out += to;
    i = j + from.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

bool awkProgramSafe(std::string_view program) {
  std::string scratch;
  std::string p(text::MatchView(program, scratch));
  replaceAll(p, "\\\r\n", "");
  replaceAll(p, "\\\n", "");
  RE2::GlobalReplace(&p, elev::AwkStringPattern(), "\"\"");
  return !RE2::PartialMatch(p, awkUnsafePattern());
}

// Whether an option is written out in a word of its own: a short option
// alone or with its value attached ("-F:"), a long option's full name with
// or without "=value". The allow-list accepts no cluster and no
// abbreviation: a form it did not check is left for confirmation.
bool spelledOut(const opt::Item& it, const Args& args) {
  const std::string_view word = args[it.arg];
  if (!it.longName.empty()) {
    const std::string_view rest = word.substr(2);
    return rest.starts_with(it.longName) && (rest.size() == it.longName.size() || rest[it.longName.size()] == '=');
  }
  return word.size() == 2 || (it.value && it.value->arg == it.arg && word.size() == 2 + it.value->text.size());
}

// awk with safe program texts and no option beyond field separators,
// assignments, program texts and harmless modes.
bool readOnlyAwk(const Args& args) {
  opt::Reader r(opt::Awk(), args);
  while (auto it = r.Next()) {
    const std::string_view word = args[it->arg];
    if (it->kind == opt::Item::operand) {
      // The program and the input files alike are examined as program text.
      if (word == "--") continue;
      if (word.starts_with("-") && word != "-") return false;
      if (!awkProgramSafe(word)) return false;
      continue;
    }
    if (it->kind == opt::Item::unknown || !spelledOut(*it, args)) return false;
    switch (it->id) {
      case 'F':  // field separator
      case 'v': break;  // assignment
      case 'P':  // posix
      case 'c':  // traditional
      case 'S':  // sandbox
      case 'L':  // lint
      case 'V':  // version
      case 'h':
        if (it->longName.empty() || it->value) return false;
        break;
      case 'e':
        if (!it->value || !awkProgramSafe(it->value->text)) return false;
        break;
      default: return false;  // program files, extensions, profiles, ...
    }
  }
  return true;
}

const RE2& sedPrintPattern() {
  static const std::string addr = R"((?:[0-9]+|\$|/(?:[^/\\]|\\.)*/))";
  static const RE2 re(R"(^[ \t]*(?:)" + addr + R"((?:[ \t]*,[ \t]*)" + addr + R"()?)?[ \t]*!?[ \t]*p[ \t]*$)");
  return re;
}

const RE2& sedSubstitutePattern() {
  static const RE2 re(R"(^[ \t]*s/(?:[^/\\]|\\.)*/(?:[^/\\]|\\.)*/[0-9gipImM]*[ \t]*$)");
  return re;
}

bool sedScriptSafe(std::string_view script) {
  std::string scratch;
  const std::string_view v = text::MatchView(script, scratch);
  const re2::StringPiece sp(v.data(), v.size());
  return RE2::PartialMatch(sp, sedPrintPattern()) || RE2::PartialMatch(sp, sedSubstitutePattern());
}

// sed -n with print and substitute scripts only: the scripts of -e, or
// without them the first operand.
bool readOnlySed(const Args& args) {
  bool quiet = false, scripted = false;
  std::vector<std::string_view> scripts;
  std::optional<std::string_view> firstOperand;
  opt::Reader r(opt::Sed(), args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) {
      const std::string_view word = args[it->arg];
      if (word == "--") continue;
      if (word.starts_with("-")) return false;
      if (!firstOperand) firstOperand = word;
      continue;
    }
    if (it->kind == opt::Item::unknown || it->missing || !spelledOut(*it, args)) return false;
    switch (it->id) {
      case 'n': quiet = true; break;
      case 'e':
        scripted = true;
        scripts.push_back(it->value->text);
        break;
      case 'E':
      case 'r':
      case 'u':
      case opt::kTagPosix: break;
      case 's':
        if (!it->longName.empty()) return false;
        break;
      default: return false;  // -i writes, -f reads a script file, the rest is not checked
    }
  }
  if (!quiet) return false;
  if (!scripted && firstOperand) scripts.push_back(*firstOperand);
  return std::all_of(scripts.begin(), scripts.end(), sedScriptSafe);
}

bool readOnlyGit(Words words) {
  const Args args = wordTexts(words);
  std::optional<std::size_t> sub;
  opt::Reader r(opt::Git(), args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) {
      sub = it->arg;
      break;
    }
    // -C and --git-dir name a repository whose configuration can run
    // programs (core.fsmonitor, core.pager, ...), -p runs the pager: only
    // these options keep the command read-only.
    if (it->kind != opt::Item::option || it->missing || !spelledOut(*it, args)) return false;
    if (it->id != 'P' && it->id != opt::kTagWorkTree && it->id != opt::kTagLiteralPathspecs) return false;
    // git takes no value joined to its own options with "=".
    if (it->value && it->value->arg == it->arg) return false;
  }
  if (!sub) return false;
  const std::string_view subcommand = args[*sub];
  const Args rest(args.begin() + static_cast<std::ptrdiff_t>(*sub) + 1, args.end());
  if (text::OneOf(subcommand, {"log", "diff", "show", "status"})) {
    return !riskyOption(rest, "", {"--output", "--ext-diff", "--textconv"});
  }
  if (subcommand == "branch") {
    if (riskyOption(rest, "dDmMcCf",
                    {"--delete", "--move", "--copy", "--force", "--set-upstream-to", "--unset-upstream",
                     "--edit-description", "--create-reflog", "--track"})) {
      return false;
    }
    if (rest.empty()) return true;
    if (optionPresent(rest, "ar",
                      {"--list", "--all", "--remotes", "--show-current", "--contains", "--no-contains", "--merged",
                       "--no-merged", "--points-at"})) {
      return true;
    }
    return rest.size() == 1 && (rest[0] == "-v" || rest[0] == "-vv");
  }
  return false;
}

bool readOnly(std::string_view name, Words argWords, const Args& args) {
  if (text::OneOf(name, {"w",      "ps",     "tr",      "du",      "ll",       "ls",      "la",     "wc",     "df",
                "id",     "pwd",    "who",     "dig",     "dir",      "cat",     "cut",    "stat",   "tail",
                "last",   "lsof",   "grep",    "head",    "host",     "free",    "file",   "lscpu",  "lsmem",
                "lsblk",  "uname",  "pgrep",   "which",   "egrep",    "fgrep",   "uptime", "vmstat", "whoami",
                "iostat", "mpstat", "netstat", "whereis", "nslookup", "readlink"})) {
    return true;
  }
  if (name == "env" || name == "printenv") return false;
  for (const auto& w : argWords) {
    if (w.dynamic) return false;
  }
  if (name == "ip") {
    const Words rest = afterOptions(argWords, {"-n", "-netns"});
    const std::size_t consumed = argWords.size() - rest.size();
    for (std::size_t i = 0; i < consumed; ++i) {
      if (text::OneOf(argWords[i].text, {"-b", "-ba", "-bat", "-batc", "-batch", "--batch"})) return false;
    }
    if (rest.empty() || !text::OneOf(rest[0].text, {"addr", "address", "link", "route"})) return false;
    return rest.size() == 1 || text::OneOf(rest[1].text, {"show", "list", "ls"}) ||
           (rest[0].text == "route" && rest[1].text == "get");
  }
  if (name == "rg") return !riskyOption(args, "", {"--pre", "--pre-glob"});
  if (name == "ss") return !riskyOption(args, "K", {"--kill"});
  if (name == "sed") return readOnlySed(args);
  if (name == "top") return optionPresent(args, "b") && optionPresent(args, "n");
  if (text::OneOf(name, {"awk", "nawk", "gawk", "mawk"})) return readOnlyAwk(args);
  if (name == "git") return readOnlyGit(argWords);
  if (name == "sort") return !riskyOption(args, "o", {"--output", "--compress-program"});
  if (name == "uniq") {
    return operandsOf(opt::Uniq(), args).size() < 2;
  }
  if (name == "ping") return optionPresent(args, "c") && !optionPresent(args, "f");
  if (name == "date") return readOnlyDate(args);
  if (name == "find") {
    for (std::string_view a : args) {
      if (text::OneOf(a, {"-ok", "-okdir", "-exec", "-execdir", "-delete", "-fls", "-fprint", "-fprint0", "-fprintf"})) {
        return false;
      }
    }
    return true;
  }
  if (name == "caddy") return !argWords.empty() && argWords[0].text == "validate";
  if (name == "dmesg") {
    return !riskyOption(args, "cCDEn", {"--clear", "--read-clear", "--console-off", "--console-on", "--console-level"});
  }
  if (name == "nginx") {
    // -c names a configuration file and -g adds directives (load_module,
    // include): either can make the test load code.
    return std::find(args.begin(), args.end(), "-t") != args.end() && !optionPresent(args, "scg");
  }
  if (name == "docker" || name == "podman") {
    const Args rest = operandsOf(opt::Docker(), args);
    if (subcommandIn(rest, {"ps", "images", "logs", "stats", "inspect"})) return true;
    return name == "docker" && subcommandIn(rest, {"info", "version"});
  }
  if (name == "kubectl") {
    // A kubeconfig can name credential plugins that kubectl runs.
    if (riskyOption(args, "", {"--kubeconfig"})) return false;
    const Args rest = operandsOf(opt::Kubectl(), args);
    return subcommandIn(rest, {"get", "describe", "logs"});
  }
  if (name == "hostname") {
    for (std::string_view a : args) {
      if (!text::OneOf(a, {"-s", "-f", "-d", "-i", "-I", "-a", "-y", "-A", "--short", "--fqdn", "--domain", "--ip-address",
                  "--all-ip-addresses"})) {
        return false;
      }
    }
    return true;
  }
  if (name == "ifconfig") return args.size() <= 1 || (args.size() == 2 && args[0] == "-a");
  if (name == "systemctl") {
    return subcommandIn(operandsOf(opt::Systemctl(), args), {"status", "is-active", "is-enabled", "list-units"});
  }
  if (name == "journalctl") {
    return !riskyOption(args, "",
                        {"--vacuum-size", "--vacuum-time", "--vacuum-files", "--rotate", "--flush", "--relinquish-var",
                         "--smart-relinquish-var", "--sync", "--setup-keys", "--cursor-file"});
  }
  return false;
}

const RE2& sqlTokenPattern() {
  static const RE2 re(
      R"(/\*(?s:.*?)(?:\*/|\z)|(?:--|#)[^\n]*|'(?:''|\\(?s:.)|[^'\\])*(?:'|\z)|"(?:""|\\(?s:.)|[^"\\])*(?:"|\z)|`[^`]*`|[\p{L}\p{N}_$]+|[();])");
  return re;
}

}  // namespace

std::string_view sqlRisk(std::string_view statement) {
  std::string scratch;
  const std::string_view v = text::MatchView(statement, scratch);
  int depth = 0;
  std::string prev;
  bool deleteFrom = false, whereSeen = false;
  std::string_view found;
  bool done = false;
  text::ForEachMatch(sqlTokenPattern(), v, [&](const re2::StringPiece*, std::size_t start, std::size_t end) {
    const std::string_view tok = statement.substr(start, end - start);
    if (tok == "(") {
      ++depth;
      return true;
    }
    if (tok == ")") {
      if (depth > 0) --depth;
      return true;
    }
    if (tok == ";") {
      if (depth > 0) return true;
      if (deleteFrom && !whereSeen) {
        found = kSQLUnboundedDelete;
        done = true;
        return false;
      }
      deleteFrom = whereSeen = false;
      prev.clear();
      return true;
    }
    if (depth > 0) return true;
    if (std::strchr("'\"`#-/", tok[0]) != nullptr) return true;
    std::string w = AsciiLower(tok);
    if (prev == "drop" && text::OneOf(w, {"database", "table", "schema"})) {
      found = kSQLDestructiveDDL;
      done = true;
      return false;
    }
    if (prev == "truncate" && w == "table") {
      found = kSQLDestructiveDDL;
      done = true;
      return false;
    }
    if (prev == "delete" && w == "from") {
      deleteFrom = true;
      whereSeen = false;
    } else if (deleteFrom && w == "where") {
      whereSeen = true;
    }
    prev = std::move(w);
    return true;
  });
  if (done) return found;
  if (deleteFrom && !whereSeen) return kSQLUnboundedDelete;
  return {};
}

std::optional<std::string> ElevationReason(std::string_view command, std::string_view stdinText) {
  commandGate gate;
  gate.checkElevation = true;
  gate.outerStdin = {feed::literal, std::string(stdinText), true};
  shell::shellScanner scanner(gate, command);
  commandFlow top;
  top.in = gate.outerStdin;
  scanner.scan(0, 0, top);
  if (gate.elevation) return gate.elevationReason;
  const auto& rules = gate.risk.MatchedRules;
  if (std::find(rules.begin(), rules.end(), kNestedShellDepth) != rules.end()) return std::string(kReasonTooDeep);
  return std::nullopt;
}

bool UsesElevation(std::string_view command) { return ElevationReason(command, {}).has_value(); }

RiskAssessment ClassifyCommand(std::string_view command) {
  commandGate gate;
  shell::shellScanner scanner(gate, command);
  scanner.scan(0, 0, {});
  if (!gate.sawCommand && gate.risk.Level == kRiskL0) gate.confirm(kEmptyCommand);
  RiskAssessment r = gate.risk;
  if (r.Level == kRiskL0) {
    r.Label = "只读诊断";
    r.Reason = std::string(kReasonReadOnly);
    r.MatchedRules = {std::string(kReadOnlyAllowlist)};
  } else if (r.Level == kRiskL1) {
    r.Label = "变更操作";
  } else {
    r.Label = "高危命令";
    r.RequireDoubleConfirm = true;
  }
  return r;
}

}  // namespace safety
