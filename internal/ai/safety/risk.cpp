#include "internal/ai/safety/risk.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/ai/safety/elevation.h"
#include "internal/ai/safety/text.h"
#include "internal/core/snippets.h"

namespace safety {
namespace {

namespace elev = ::safety::elevation;
using text::AsciiLower;
using text::AsciiUpper;

constexpr int kMaxDepth = 32;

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

constexpr std::string_view kSyntaxUnclosedGroup = "命令包含未闭合的子 shell";
constexpr std::string_view kSyntaxStrayBrace = "命令包含未配对的花括号";
constexpr std::string_view kSyntaxStrayParen = "命令包含未配对的括号";
constexpr std::string_view kSyntaxUnclosedQuote = "命令包含未闭合的引号";
constexpr std::string_view kSyntaxDanglingEscape = "命令包含未完成的转义";
constexpr std::string_view kSyntaxUnclosedBackquote = "命令包含未闭合的反引号";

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

bool in(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isBoundary(char c) { return c != '\0' && std::strchr(" \t\r\n;|&()<>", c) != nullptr; }

// What a command's output may carry to the next command.
// Text as the elevation check sees it: unknown until a command says,
// literal text, text known only at run time, or a file's contents.
struct feed {
  enum kind_t { none, literal, runtime, file } kind = none;
  std::string text;  // the literal text, or the file's name
  bool outer = false;  // the line's own standard input

  // Output of one command followed by another's.
  void append(const feed& o) {
    if (o.kind == none) return;
    if (kind == none) {
      *this = o;
    } else if (kind == literal && o.kind == literal) {
      text += o.text;
    } else {
      kind = runtime;
      text.clear();
    }
  }
};

struct commandFlow {
  bool download = false;
  std::string_view sql;  // a SQL rule id or empty
  // For the elevation check: what the commands print, and, for a
  // redirection, what it feeds to standard input.
  feed out;
  feed in;

  void merge(const commandFlow& o) {
    download = download || o.download;
    if (sql.empty()) sql = o.sql;
    out.append(o.out);
  }
};

struct shellWord {
  std::string text;
  std::string raw;
  bool dynamic = false;
  commandFlow output;
  // For the elevation check: a process substitution standing as an
  // argument (a /dev/fd path to the program); output.in is what reading it
  // gives.
  bool procSub = false;
};

using Words = std::span<const shellWord>;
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
    if (startsWith(a, "--")) {
      const std::string_view key = a.substr(0, a.find('='));
      for (std::string_view l : longs) {
        if (key == l || (abbreviations && startsWith(l, key))) return true;
      }
      continue;
    }
    if (startsWith(a, "-")) {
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
// word after them too.
Words afterOptions(Words w, const ValueOptions& valueOpts) {
  while (!w.empty()) {
    const std::string_view t = w[0].text;
    if (t == "--") return w.subspan(1);
    if (t.empty() || t[0] != '-' || t == "-") break;
    w = w.subspan(1);
    bool takes = hasOption(valueOpts, t);
    if (!takes && !startsWith(t, "--") && t.size() > 2) {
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

bool subcommandIn(Words words, std::initializer_list<std::string_view> list) {
  return !words.empty() && in(words[0].text, list);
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
    if (in(t, {"-O", "-o", "+O", "+o", "--rcfile", "--init-file"})) {
      i += 2;
      continue;
    }
    if (t[0] == '-' && !startsWith(t, "--")) {
      if (t.find('c', 1) != std::string_view::npos) sawC = true;
    }
    ++i;
  }
  if (sawC && i < args.size()) return &args[i];
  return nullptr;
}

bool protectedWrite(std::string_view path) {
  const std::string c = text::CleanPath(path);
  if (in(c, {"/boot", "/etc/passwd", "/etc/shadow", "/etc/sudoers"})) return true;
  for (std::string_view p : {"/dev/sd", "/dev/nvme", "/boot/", "/etc/sudoers.d/"}) {
    if (startsWith(c, p)) return true;
  }
  return false;
}

bool criticalRoot(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return true;
  const std::string cleaned = text::CleanPath(path);
  std::string_view cut = cleaned;
  if (endsWith(cut, "/**")) cut.remove_suffix(3);
  if (endsWith(cut, "/*")) cut.remove_suffix(2);
  if (in(cut, {"", "/", "~", "/etc", "/usr", "/var", "/home", "$HOME", "${HOME}"})) return true;
  return protectedWrite(cleaned);
}

const RE2& forkBombPattern() {
  static const RE2 re(
      R"(^(?:(?:function)[ \t]+)?([a-zA-Z_][a-zA-Z_0-9]*|:)\s*\(\s*\)\s*\{\s*([a-zA-Z_][a-zA-Z_0-9]*|:)\s*\|\s*([a-zA-Z_][a-zA-Z_0-9]*|:)\s*&\s*;?\s*\}\s*;?\s*([a-zA-Z_][a-zA-Z_0-9]*|:))");
  return re;
}

const RE2& assignmentPattern() {
  static const RE2 re("^[a-zA-Z_][a-zA-Z0-9_]*=");
  return re;
}

bool isForkBomb(std::string_view s) {
  re2::StringPiece a, b, c, d;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), forkBombPattern(), &a, &b, &c, &d)) return false;
  return a == b && b == c && c == d;
}

// Programs that run a command as another (usually the super) user.
bool isElevationWrapper(std::string_view name) {
  return in(name, {"sudo", "doas", "su", "pkexec", "run0", "sudoedit"});
}

bool isShell(std::string_view name) { return in(name, {"sh", "ash", "ksh", "zsh", "bash", "dash", "fish"}); }

bool isPython(std::string_view name) {
  if (!startsWith(name, "python")) return false;
  const std::string_view rest = name.substr(6);
  return rest.empty() || (rest[0] >= '0' && rest[0] <= '9');
}

struct WrapperTable {
  std::unordered_map<std::string_view, ValueOptions> options;
};

const WrapperTable& wrappers() {
  static const WrapperTable table{{
      {"nohup", {}},
      {"setsid", {}},
      {"busybox", {}},
      {"toybox", {}},
      {"exec", {"-a"}},
      {"time", {"-f", "-o", "--format", "--output"}},
      {"nice", {"-n", "--adjustment"}},
      {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}},
      {"timeout", {"-k", "-s", "--signal", "--kill-after"}},
      {"xargs",
       {"-a", "-n", "-s", "-I", "-L", "-P", "-d", "-E", "--max-args", "--max-chars", "--max-lines", "--max-procs",
        "--replace", "--delimiter", "--arg-file"}},
  }};
  return table;
}

const ValueOptions& envValueOptions() {
  static const ValueOptions o{"-u", "-C", "-S", "--unset", "--chdir", "--split-string"};
  return o;
}

const ValueOptions& sudoValueOptions() {
  static const ValueOptions o{
      "-u",     "-g",      "-h",     "-p",       "-C",           "-R",       "-D",      "-T",
      "--user", "--group", "--host", "--prompt", "--close-from", "--chroot", "--chdir", "--command-timeout"};
  return o;
}

const ValueOptions& systemctlValueOptions() {
  static const ValueOptions o{"-H",         "-M",     "-t",      "--host", "--machine", "--type", "--state",
                              "--property", "--root", "--lines", "-n",     "--signal",  "-s",     "--job-mode"};
  return o;
}

class commandGate;

bool readOnly(std::string_view name, Words argWords, const Args& args);

class shellScanner {
 public:
  shellScanner(commandGate& gate, std::string_view text) : gate_(gate), text_(text) {}
  commandFlow scan(int depth, char closing, commandFlow input);

 private:
  shellWord word(int depth);
  void ansiQuoted(std::string& out);
  commandFlow backticks(int depth);
  commandFlow redirect(int depth);
  feed hereDocument(const shellWord& delimiter, bool stripTabs) const;
  void skipHereDocuments(int depth);

  bool at(std::size_t i, char c) const { return i < text_.size() && text_[i] == c; }

  commandGate& gate_;
  std::string_view text_;
  std::size_t pos_ = 0;
  // Here-documents whose bodies start after the current line (elevation
  // check only): delimiter and whether leading tabs are stripped.
  std::vector<std::pair<shellWord, bool>> pendingDocs_;
};

class commandGate {
 public:
  RiskAssessment risk;
  bool sawCommand = false;
  // An elevation wrapper stood where a command name stands.
  bool elevation = false;

  // The elevation check (ElevationReason) reads further than the rating:
  // code handed to interpreters, what is piped into them, names built at
  // run time. Off while rating.
  bool checkElevation = false;
  int arithmetic = 0;  // inside $((...))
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
  void elevationRules(const std::string& name, Words all, const feed& input, int depth);
  void commandOptions(const std::string& name, Words argWords, const feed& input, int depth);
  void commandText(const shellWord& w, std::string_view text, int depth);
  feed commandOutput(const std::string& name, Words argWords, const feed& input);
  void programText(elev::Program kind, const std::string& name, Words argWords, const feed& stdinFeed, int depth);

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

  commandFlow inspect(std::string_view script, int depth) {
    shellScanner s(*this, script);
    return s.scan(depth, 0, {});
  }
  // A program read from standard input: what its commands read in turn is
  // the rest of that input, taken as empty (so a program that starts shells
  // reading the same input is read once, not once per shell).
  void inspectProgram(const feed& program, int depth) {
    // The line's own input is read once: whoever reads it later gets nothing.
    const std::string text = program.text;
    if (program.outer) outerStdin = {feed::literal, {}};
    shellScanner s(*this, text);
    commandFlow consumed;
    consumed.in = {feed::literal, {}};
    s.scan(depth, 0, consumed);
  }

  commandFlow segment(Words words, bool inDownload, std::string_view inSQL, int depth, const feed& stdinFeed = {});
  Words unwrap(Words words);
  void splitStringOption(Words options);
  void assignment(const shellWord& w);
  std::string xargsReplace(Words options) const;
  int depth_ = 0;  // of the command being evaluated
  void destructive(std::string_view name, Words argWords, const Args& args, std::string_view inSQL, int depth);
};

commandFlow shellScanner::scan(int depth, char closing, commandFlow input) {
  if (depth >= kMaxDepth) {
    gate_.high(kNestedShellDepth);
    pos_ = text_.size();
    return {};
  }
  std::vector<shellWord> words;
  commandFlow pipeFlow, innerFlow, redirFlow, result;
  bool afterPipe = false;
  // The command reads the previous one's output; a redirection's input.
  bool pipedIn = false;
  feed redirIn;
  auto stdinFeed = [&]() {
    if (redirIn.kind != feed::none) return redirIn;
    if (!pipedIn) return input.in;
    return pipeFlow.out.kind == feed::none ? feed{feed::literal, {}} : pipeFlow.out;
  };

  auto endCommand = [&](bool piped) {
    commandFlow in = input;
    in.merge(pipeFlow);
    in.merge(redirFlow);
    commandFlow out;
    if (!words.empty()) out = gate_.segment(words, in.download, in.sql, depth, stdinFeed());
    commandFlow cmdOut = innerFlow;
    cmdOut.merge(out);
    result.merge(cmdOut);
    if (piped) {
      pipeFlow.merge(cmdOut);
    } else {
      pipeFlow = {};
    }
    innerFlow = {};
    redirFlow = {};
    redirIn = {};
    words.clear();
    afterPipe = piped;
    pipedIn = piped;
  };
  auto groupInput = [&]() {
    commandFlow f;
    f.download = input.download || pipeFlow.download;
    f.sql = !input.sql.empty() ? input.sql : pipeFlow.sql;
    f.in = stdinFeed();
    return f;
  };

  while (true) {
    if (pos_ >= text_.size()) {
      endCommand(false);
      if (closing != 0) gate_.confirm(kShellSyntax, kSyntaxUnclosedGroup);
      return result;
    }
    const char c = text_[pos_];
    if ((c == '{' || c == '}') && words.empty() && (pos_ + 1 == text_.size() || isBoundary(text_[pos_ + 1]))) {
      ++pos_;
      if (c == '{') {
        afterPipe = false;
        innerFlow.merge(scan(depth + 1, '}', groupInput()));
      } else {
        endCommand(false);
        if (closing == '}') return result;
        gate_.confirm(kShellSyntax, kSyntaxStrayBrace);
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r': ++pos_; continue;
      case '\n':
        ++pos_;
        if (!afterPipe) endCommand(false);
        if (!pendingDocs_.empty()) skipHereDocuments(depth);
        continue;
      case ';':
        endCommand(false);
        ++pos_;
        continue;
      case '#':
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      case '&':
        if (at(pos_ + 1, '>')) break;  // "&>" redirection, below
        endCommand(false);
        ++pos_;
        if (at(pos_, '&')) ++pos_;
        continue;
      case '(':
        if (!words.empty()) endCommand(false);
        ++pos_;
        afterPipe = false;
        innerFlow.merge(scan(depth + 1, ')', groupInput()));
        continue;
      case ')':
        endCommand(false);
        ++pos_;
        if (closing == ')') return result;
        gate_.confirm(kShellSyntax, kSyntaxStrayParen);
        continue;
      case '|': {
        ++pos_;
        bool piped = true;
        if (at(pos_, '|')) {
          ++pos_;
          piped = false;
        } else if (at(pos_, '&')) {
          ++pos_;
        }
        endCommand(piped);
        continue;
      }
      default: break;
    }
    if (gate_.checkElevation && (c == '<' || c == '>') && at(pos_ + 1, '(')) {
      // A process substitution is an argument, a /dev/fd path: reading it
      // gives the inner commands' output; what is written to it is their
      // input, known only at run time.
      afterPipe = false;
      gate_.confirm(kShellRedirection);
      pos_ += 2;
      commandFlow inner;
      if (c == '>') inner.in.kind = feed::runtime;
      shellWord w;
      w.output = scan(depth + 1, ')', inner);
      w.output.in = c == '<' ? w.output.out : feed{feed::runtime, {}};
      w.text = w.raw = "/dev/fd/63";
      w.procSub = true;
      words.push_back(std::move(w));
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      afterPipe = false;
      commandFlow r = redirect(depth);
      if (r.in.kind != feed::none) redirIn = r.in;
      redirFlow.merge(r);
      continue;
    }
    // Any other byte starts a word.
    if (words.empty() && isForkBomb(text_.substr(pos_))) gate_.high(kForkBomb);
    const std::size_t before = pos_;
    shellWord w = word(depth);
    if (pos_ == before) ++pos_;  // cannot happen for a non-boundary byte; keeps the scan moving
    if (w.raw == "\\\n" || w.raw == "\\\r\n") continue;
    afterPipe = false;
    const bool fdNumber = (at(pos_, '<') || at(pos_, '>')) && !w.raw.empty() &&
                          std::all_of(w.raw.begin(), w.raw.end(), [](char d) { return d >= '0' && d <= '9'; });
    if (!fdNumber) words.push_back(std::move(w));
  }
}

shellWord shellScanner::word(int depth) {
  shellWord w;
  const std::size_t start = pos_;
  bool inSingle = false, inDouble = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (inSingle) {
      if (c == '\'') {
        inSingle = false;
      } else {
        w.text += c;
      }
      ++pos_;
      continue;
    }
    if (!inDouble && isBoundary(c)) break;
    if (c == '"') {
      inDouble = !inDouble;
      ++pos_;
      continue;
    }
    if (c == '\'' && !inDouble) {
      inSingle = true;
      ++pos_;
      continue;
    }
    if (c == '$') {
      if (at(pos_ + 1, '(')) {
        w.dynamic = true;
        pos_ += 2;
        // $((...)) is arithmetic: the words in it are no command names for
        // the elevation check, though substitutions inside it run commands.
        const int arithmetic = gate_.arithmetic;
        gate_.arithmetic = at(pos_, '(') ? arithmetic + 1 : 0;
        w.output.merge(scan(depth + 1, ')', {}));
        gate_.arithmetic = arithmetic;
        w.text += "$()";
        continue;
      }
      if (!inDouble && at(pos_ + 1, '\'')) {
        pos_ += 2;
        ansiQuoted(w.text);
        continue;
      }
      w.dynamic = true;
      w.text += '$';
      ++pos_;
      continue;
    }
    if (c == '\\') {
      if (at(pos_ + 1, '\n')) {
        pos_ += 2;
        continue;
      }
      if (at(pos_ + 1, '\r') && at(pos_ + 2, '\n')) {
        pos_ += 3;
        continue;
      }
      if (pos_ + 1 < text_.size()) {
        const char n = text_[pos_ + 1];
        if (!inDouble || n == '$' || n == '`' || n == '"' || n == '\\') {
          w.text += n;
          pos_ += 2;
          continue;
        }
      }
      w.text += '\\';
      ++pos_;
      if (pos_ == text_.size()) gate_.confirm(kShellSyntax, kSyntaxDanglingEscape);
      continue;
    }
    if (c == '`') {
      w.dynamic = true;
      ++pos_;
      w.output.merge(backticks(depth + 1));
      w.text += "``";
      continue;
    }
    w.text += c;
    if (!inDouble && (c == '*' || c == '?' || c == '[' || c == '{')) w.dynamic = true;
    ++pos_;
  }
  if (inSingle || inDouble) gate_.confirm(kShellSyntax, kSyntaxUnclosedQuote);
  w.raw = std::string(text_.substr(start, pos_ - start));
  return w;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void shellScanner::ansiQuoted(std::string& out) {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '\'') {
      ++pos_;
      return;
    }
    if (c == '\\' && pos_ + 1 < text_.size()) {
      const char n = text_[pos_ + 1];
      const char* simple = std::strchr("abfnrtv", n);
      if (n != '\0' && simple != nullptr) {
        static constexpr char controls[] = {'\a', '\b', '\f', '\n', '\r', '\t', '\v'};
        out += controls[simple - "abfnrtv"];
        pos_ += 2;
        continue;
      }
      if (n == '\\' || n == '\'') {
        out += n;
        pos_ += 2;
        continue;
      }
      auto hexRun = [&](std::size_t from, std::size_t count, std::uint32_t& v) {
        if (from + count > text_.size()) return false;
        v = 0;
        for (std::size_t k = 0; k < count; ++k) {
          const int h = hexValue(text_[from + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
      };
      std::uint32_t v = 0;
      if (n == 'x' && hexRun(pos_ + 2, 2, v)) {
        out += static_cast<char>(v);
        pos_ += 4;
        continue;
      }
      if (n >= '0' && n <= '7' && pos_ + 3 < text_.size() && text_[pos_ + 2] >= '0' && text_[pos_ + 2] <= '7' &&
          text_[pos_ + 3] >= '0' && text_[pos_ + 3] <= '7') {
        v = static_cast<std::uint32_t>((n - '0') * 64 + (text_[pos_ + 2] - '0') * 8 + (text_[pos_ + 3] - '0'));
        if (v <= 255) {
          out += static_cast<char>(v);
          pos_ += 4;
          continue;
        }
      }
      if ((n == 'u' && hexRun(pos_ + 2, 4, v)) || (n == 'U' && hexRun(pos_ + 2, 8, v))) {
        if (v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          text::AppendRune(out, v);
          pos_ += n == 'u' ? 6 : 10;
          continue;
        }
      }
      // No valid escape: the backslash is kept as a plain byte.
      out += '\\';
      ++pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const text::Rune r = text::DecodeRune(text_.substr(pos_));
      if (r.valid) {
        out.append(text_.substr(pos_, r.size));
      } else {
        text::AppendRune(out, 0xFFFD);
      }
      pos_ += r.size;
      continue;
    }
    out += c;
    ++pos_;
  }
  gate_.confirm(kShellSyntax, kSyntaxUnclosedQuote);
}

commandFlow shellScanner::backticks(int depth) {
  std::string collected;
  bool closed = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '`') {
      ++pos_;
      closed = true;
      break;
    }
    if (c == '\\' && pos_ + 1 < text_.size() &&
        (text_[pos_ + 1] == '\\' || text_[pos_ + 1] == '$' || text_[pos_ + 1] == '`')) {
      collected += text_[pos_ + 1];
      pos_ += 2;
      continue;
    }
    collected += c;
    ++pos_;
  }
  if (!closed) gate_.confirm(kShellSyntax, kSyntaxUnclosedBackquote);
  shellScanner inner(gate_, collected);
  return inner.scan(depth, 0, {});
}

commandFlow shellScanner::redirect(int depth) {
  static constexpr std::string_view ops[] = {"&>>", "&>", ">>", ">|", ">&", "<>", "<<-", "<<<", "<<", "<&"};
  std::string_view op = text_.substr(pos_, 1);
  for (std::string_view o : ops) {
    if (startsWith(text_.substr(pos_), o)) {
      op = o;
      break;
    }
  }
  pos_ += op.size();
  gate_.confirm(kShellRedirection);
  while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  const bool input = op.find('<') != std::string_view::npos;
  if (at(pos_, '(')) {
    ++pos_;
    commandFlow f = scan(depth + 1, ')', {});
    if (input) f.in.kind = feed::runtime;
    return f;
  }
  if (pos_ < text_.size() && !isBoundary(text_[pos_])) {
    shellWord target = word(depth);
    if (op.find('>') != std::string_view::npos && protectedWrite(target.text)) {
      gate_.high(kProtectedWrite, "重定向会写入磁盘设备或关键系统路径");
    }
    commandFlow f = target.output;
    if (gate_.checkElevation) {
      if (op.find('>') != std::string_view::npos && op != ">&") {
        gate_.writtenFiles.push_back(target.dynamic ? std::string("*") : text::CleanPath(target.text));
      }
      if (op == "<<<") {
        f.in = target.dynamic ? feed{feed::runtime, {}} : feed{feed::literal, target.text + "\n"};
      } else if (op == "<<" || op == "<<-") {
        f.in = hereDocument(target, op == "<<-");
        pendingDocs_.emplace_back(target, op == "<<-");
      } else if (op == "<") {
        f.in = target.dynamic ? feed{feed::runtime, {}}
                              : (target.text == "/dev/null" ? feed{feed::literal, {}} : feed{feed::file, target.text});
      } else if (input) {
        f.in.kind = feed::runtime;
      }
    }
    return f;
  }
  return {};
}

// The body of a here-document that starts after the current line: literal
// when its delimiter was quoted or it holds no expansion. The body is still
// scanned as commands where the scan reaches it.
feed shellScanner::hereDocument(const shellWord& delimiter, bool stripTabs) const {
  std::size_t p = text_.find('\n', pos_);
  if (p == std::string_view::npos) return {feed::literal, {}};
  ++p;
  std::string body;
  while (p <= text_.size()) {
    std::size_t e = text_.find('\n', p);
    if (e == std::string_view::npos) e = text_.size();
    std::string_view line = text_.substr(p, e - p);
    if (stripTabs) {
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    }
    if (line == delimiter.text || e == text_.size()) {
      if (line != delimiter.text) body += line;
      break;
    }
    body += line;
    body += '\n';
    p = e + 1;
  }
  const bool quoted = delimiter.raw.find_first_of("'\"\\") != std::string::npos;
  if (!quoted && body.find_first_of("$`") != std::string::npos) return {feed::runtime, {}};
  return {feed::literal, std::move(body)};
}

// The bodies of the pending here-documents (elevation check): their lines
// are text for the command that reads them, not commands; only the
// substitutions of a body whose delimiter was not quoted run, and they are
// read as inside double quotes.
void shellScanner::skipHereDocuments(int depth) {
  for (const auto& [delimiter, stripTabs] : pendingDocs_) {
    std::string body;
    while (pos_ < text_.size()) {
      std::size_t e = text_.find('\n', pos_);
      if (e == std::string_view::npos) e = text_.size();
      std::string_view line = text_.substr(pos_, e - pos_);
      pos_ = std::min(e + 1, text_.size());
      if (stripTabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      if (line == delimiter.text) break;
      body += line;
      body += '\n';
    }
    if (delimiter.raw.find_first_of("'\"\\") != std::string::npos) continue;
    if (body.find_first_of("$`") == std::string::npos) continue;
    std::string quoted = ": \"";
    for (char ch : body) {
      if (ch == '"') quoted += '\\';
      quoted += ch;
    }
    quoted += '"';
    gate_.inspect(quoted, depth + 1);
  }
  pendingDocs_.clear();
}

Words commandGate::unwrap(Words w) {
  const shellWord* base = w.data();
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
    if (in(name, {"!", "{", "}", "do", "if", "then", "elif", "else", "until", "while"})) {
      confirm(kShellControl);
      w = w.subspan(1);
      continue;
    }
    if (name == "env") {
      wrapperAfterXargs = wrapperAfterXargs || xargsSeen;
      confirm(kEnvironmentAccess);
      if (checkElevation) splitStringOption(w.subspan(1));
      w = afterOptions(w.subspan(1), envValueOptions());
      continue;
    }
    if (name == "sudo" || name == "doas") {
      elevate(std::string(kReasonElevationWord) + name);
      w = afterOptions(w.subspan(1), sudoValueOptions());
      continue;
    }
    if (checkElevation && in(name, {"coproc", "builtin", "noglob", "nocorrect"})) {
      w = w.subspan(1);
      continue;
    }
    if (name == "command") {
      // optionPresent(rest, "vV") for every suffix at once, so that a long
      // run of "command command ..." stays linear.
      if (vOption.empty()) {
        const std::size_t total = static_cast<std::size_t>(w.data() - base) + w.size();
        vOption.assign(total + 1, 0);
        for (std::size_t i = total; i-- > 0;) {
          const std::string_view t = base[i].text;
          if (t == "--") {
            vOption[i] = 0;
          } else if (startsWith(t, "-") && !startsWith(t, "--") && t.find_first_of("vV", 1) != std::string_view::npos) {
            vOption[i] = 1;
          } else {
            vOption[i] = vOption[i + 1];
          }
        }
      }
      const std::size_t next = static_cast<std::size_t>(w.data() - base) + 1;
      if (vOption[next]) return w;
      w = afterOptions(w.subspan(1), {});
      continue;
    }
    const auto& table = wrappers().options;
    auto it = table.find(name);
    if (it != table.end()) {
      confirm(kCommandWrapper);
      if (name == "xargs") {
        xargsSeen = true;
      } else if (xargsSeen) {
        wrapperAfterXargs = true;
      }
      const std::string replace = checkElevation && name == "xargs" ? xargsReplace(w.subspan(1)) : std::string();
      w = afterOptions(w.subspan(1), it->second);
      if (name == "timeout" && !w.empty()) w = w.subspan(1);
      // xargs -I puts what it reads into the command line.
      if (!replace.empty() && !w.empty() && w[0].text.find(replace) != std::string::npos) {
        elevate(std::string(kReasonRuntimeName));
      }
      continue;
    }
    return w;
  }
  // "xargs env", "xargs nice": the wrapper's command is what xargs reads.
  if (checkElevation && wrapperAfterXargs && w.empty()) elevate(std::string(kReasonRuntimeName));
  return w;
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
void commandGate::splitStringOption(Words options) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string_view t = options[i].text;
    if (t == "--" || !startsWith(t, "-")) return;
    std::optional<std::size_t> at;
    std::string_view value;
    if (t == "-S" || t == "--split-string") {
      if (i + 1 >= options.size()) return;
      at = ++i;
      value = options[*at].text;
    } else if (startsWith(t, "--split-string=")) {
      at = i;
      value = t.substr(15);
    } else if (!startsWith(t, "--") && t.find('S') != std::string_view::npos) {
      at = i;
      value = t.substr(t.find('S') + 1);
      if (value.empty() && i + 1 < options.size()) {
        at = ++i;
        value = options[*at].text;
      }
    }
    if (!at) continue;
    if (options[*at].dynamic) {
      elevate(std::string(kReasonRuntimeName));
    } else {
      inspect(value, depth_ + 1);
    }
  }
}

// The text xargs -I, -i or --replace puts its input in place of ("{}" by
// default), or empty without those options.
std::string commandGate::xargsReplace(Words options) const {
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string_view t = options[i].text;
    if (t == "--" || !startsWith(t, "-")) break;
    if (t == "-I" && i + 1 < options.size()) return options[i + 1].text;
    if (startsWith(t, "-I") && t.size() > 2) return std::string(t.substr(2));
    if (t == "-i" || t == "--replace") return "{}";
    if (startsWith(t, "-i")) return std::string(t.substr(2));
    if (startsWith(t, "--replace=")) return std::string(t.substr(10));
  }
  return {};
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
    } else if (f == nullptr || elev::IsStdinPath(f->text) || startsWith(f->text, "/dev/fd/") ||
               startsWith(f->text, "/proc/")) {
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
  if (in(name, {"export", "declare", "typeset", "readonly", "local", "env"})) {
    for (const auto& a : argWords) {
      if (a.text.find('=') != std::string::npos) assignment(a);
    }
  }
  if (name == "trap" || name == "alias") {
    for (const auto& a : argWords) {
      if (a.text == "--" || (startsWith(a.text, "-") && a.text.size() > 1)) continue;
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

// A long option given as "--key" or an abbreviation of it at least `min`
// bytes long, as getopt_long takes it (the programs' other options that
// share the prefix are not listed; reading one of them as this one only
// reads more text).
bool longOption(std::string_view key, std::string_view full, std::size_t min) {
  return key.size() >= min && key.size() <= full.size() && full.substr(0, key.size()) == key;
}

// Settings whose value git runs as a shell command.
bool gitCommandSetting(std::string_view key) {
  if (in(key, {"core.pager", "core.editor", "core.sshcommand", "core.fsmonitor", "core.askpass", "sequence.editor",
               "diff.external", "gpg.program", "gpg.ssh.program", "gpg.x509.program", "credential.helper",
               "uploadpack.packobjectshook", "ssh.variant", "remote.origin.uploadpack", "remote.origin.receivepack"})) {
    return true;
  }
  auto part = [&](std::string_view prefix, std::initializer_list<std::string_view> suffixes) {
    if (!startsWith(key, prefix)) return false;
    for (std::string_view sfx : suffixes) {
      if (endsWith(key, sfx)) return true;
    }
    return false;
  };
  return startsWith(key, "pager.") || part("filter.", {".clean", ".smudge", ".process"}) ||
         part("diff.", {".textconv", ".command"}) || part("merge.", {".driver"}) ||
         part("difftool.", {".cmd"}) || part("mergetool.", {".cmd"}) || part("credential.", {".helper"}) ||
         part("remote.", {".uploadpack", ".receivepack", ".vcs"});
}

}  // namespace

// Programs that run a command line given in their options (git -c, tar
// --checkpoint-action, split --filter, ssh -o ProxyCommand, make), ed's
// shell escapes, links to an elevation program made by cp, and FIFOs the
// line makes (writing into one and running it runs what was written).
void commandGate::commandOptions(const std::string& name, Words argWords, const feed& input, int depth) {
  // The value of the option at argWords[i]: attached after "=" (or after
  // `skip` bytes of a short option), else the next word.
  auto valueOf = [&](std::size_t& i, std::size_t attachedAt) -> std::pair<const shellWord*, std::string_view> {
    const std::string_view t = argWords[i].text;
    if (attachedAt < t.size()) return {&argWords[i], t.substr(attachedAt)};
    if (i + 1 >= argWords.size()) return {nullptr, {}};
    ++i;
    return {&argWords[i], argWords[i].text};
  };
  auto longValue = [&](std::size_t& i) {
    const std::string_view t = argWords[i].text;
    const std::size_t eq = t.find('=');
    return valueOf(i, eq == std::string_view::npos ? t.size() : eq + 1);
  };
  auto stdinProgram = [&](const feed& f) {
    if (f.kind == feed::literal) {
      inspect(f.text, depth + 1);
    } else if (f.kind == feed::runtime || (f.kind == feed::file && written(f.text))) {
      elevate(std::string(kReasonStdinProgram));
    }
  };
  if (name == "git") {
    for (std::size_t i = 0; i < argWords.size(); ++i) {
      const std::string_view a = argWords[i].text;
      if (a == "--" || !startsWith(a, "-")) break;  // the subcommand
      if (a == "-C") {
        ++i;
        continue;
      }
      if (startsWith(a, "--config-env")) {
        elevate(std::string(kReasonRuntimeCode));  // the value comes from the environment
        continue;
      }
      if (!startsWith(a, "-c")) continue;
      auto [w, setting] = valueOf(i, 2);
      if (w == nullptr) break;
      const std::size_t eq = setting.find('=');
      const std::string key = AsciiLower(setting.substr(0, eq));
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : setting.substr(eq + 1);
      if (startsWith(key, "alias.") && startsWith(value, "!")) {
        commandText(*w, value.substr(1), depth);
      } else if (gitCommandSetting(key)) {
        commandText(*w, value, depth);
      }
    }
    return;
  }
  if (name == "tar" || name == "gtar" || name == "bsdtar") {
    for (std::size_t i = 0; i < argWords.size(); ++i) {
      const std::string_view a = argWords[i].text;
      if (a == "--") break;
      const std::string_view key = a.substr(0, a.find('='));
      if (longOption(key, "--checkpoint-action", 13)) {
        auto [w, v] = longValue(i);
        if (w != nullptr && startsWith(v, "exec=")) commandText(*w, v.substr(5), depth);
      } else if (longOption(key, "--to-command", 5) || longOption(key, "--use-compress-program", 5) ||
                 longOption(key, "--info-script", 6) || longOption(key, "--new-volume-script", 7) ||
                 longOption(key, "--rsh-command", 5)) {
        auto [w, v] = longValue(i);
        if (w != nullptr) commandText(*w, v, depth);
      } else if (startsWith(a, "-I") || startsWith(a, "-F")) {
        auto [w, v] = valueOf(i, 2);
        if (w != nullptr) commandText(*w, v, depth);
      }
    }
    return;
  }
  if (name == "split" || name == "csplit") {
    for (std::size_t i = 0; i < argWords.size(); ++i) {
      const std::string_view a = argWords[i].text;
      if (a == "--") break;
      if (longOption(a.substr(0, a.find('=')), "--filter", 4)) {
        auto [w, v] = longValue(i);
        if (w != nullptr) commandText(*w, v, depth);
      }
    }
    return;
  }
  if (in(name, {"ssh", "scp", "sftp", "slogin", "autossh"})) {
    for (std::size_t i = 0; i < argWords.size(); ++i) {
      const std::string_view a = argWords[i].text;
      if (a == "--") break;
      if (!startsWith(a, "-o")) continue;
      auto [w, v] = valueOf(i, 2);
      if (w == nullptr) break;
      const std::size_t sep = v.find_first_of("= \t");
      const std::string key = AsciiLower(v.substr(0, sep));
      if (sep != std::string_view::npos && in(key, {"proxycommand", "localcommand", "knownhostscommand"})) {
        std::string_view value = v.substr(sep + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '=')) {
          value.remove_prefix(1);
        }
        commandText(*w, value, depth);
      }
    }
    return;
  }
  if (name == "make" || name == "gmake") {
    for (std::size_t i = 0; i < argWords.size(); ++i) {
      const std::string_view a = argWords[i].text;
      if (a == "--") break;
      const std::string_view key = a.substr(0, a.find('='));
      std::pair<const shellWord*, std::string_view> file{nullptr, {}};
      if (longOption(key, "--file", 4) || longOption(key, "--makefile", 4)) {
        file = longValue(i);
      } else if (longOption(key, "--eval", 4)) {
        auto [w, v] = longValue(i);
        if (w != nullptr) commandText(*w, v, depth);
      } else if (startsWith(a, "-f") && !startsWith(a, "--")) {
        file = valueOf(i, 2);
      } else if (startsWith(a, "-E") && !startsWith(a, "--")) {
        auto [w, v] = valueOf(i, 2);
        if (w != nullptr) commandText(*w, v, depth);
      }
      // A makefile's recipes are shell command lines.
      if (file.first == nullptr) continue;
      if (file.first->dynamic) {
        elevate(std::string(kReasonRuntimeCode));
      } else if (file.first->procSub) {
        stdinProgram(file.first->output.in);
      } else if (elev::IsStdinPath(file.second)) {
        stdinProgram(input);
      } else if (written(file.second)) {
        elevate(std::string(kReasonWrittenFile) + std::string(file.second));
      }
    }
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
    const bool link = std::any_of(argWords.begin(), argWords.end(), [](const shellWord& w) {
      const std::string_view t = w.text;
      if (startsWith(t, "--")) {
        const std::string_view key = t.substr(0, t.find('='));
        return longOption(key, "--symbolic-link", 4) || longOption(key, "--link", 4);
      }
      return t.size() > 1 && t[0] == '-' && t.find_first_of("sl", 1) != std::string_view::npos;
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
      if (!startsWith(a.text, "-")) writtenFiles.push_back(a.dynamic ? std::string("*") : text::CleanPath(a.text));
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
      if (!startsWith(a.text, "-")) writtenFiles.push_back(a.dynamic ? std::string("*") : text::CleanPath(a.text));
    }
    return input;
  }
  if (name == "cat" && std::all_of(argWords.begin(), argWords.end(), [](const shellWord& a) {
        return a.text == "-" || (startsWith(a.text, "-") && a.text.size() > 1);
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
    trusted = in(text::DirPath(first.text), {"/bin", "/sbin", "/usr/bin", "/usr/sbin"});
  }
  if (!(trusted && readOnly(name, argWords, args))) confirm(kNeedsConfirmation);
  return out;
}

void commandGate::destructive(std::string_view name, Words argWords, const Args& args, std::string_view inSQL,
                              int depth) {
  if (startsWith(name, "mkfs") || in(name, {"wipefs", "fdisk", "parted", "sfdisk", "shred"})) {
    high(kDiskOperation);
  } else if (in(name, {"shutdown", "reboot", "poweroff", "halt"})) {
    high(kHostPower, "命令会中断远程主机运行");
  }

  if (name == "dd") {
    for (std::string_view a : args) {
      if (startsWith(AsciiLower(a), "if=") || (startsWith(a, "of=") && protectedWrite(a.substr(3)))) {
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
        if (startsWith(sig, "-")) sig.erase(0, 1);
        if (startsWith(sig, "-SIGNAL=")) sig.erase(0, 8);
      }
      if ((sig == "9" || sig == "KILL" || sig == "SIGKILL") && startsWith(a, "-") &&
          (name == "pkill" || lastOne > static_cast<std::ptrdiff_t>(i))) {
        high(kForcedProcessKill);
        break;
      }
    }
  } else if (name == "init" || name == "telinit") {
    if (!args.empty() && (args[0] == "0" || args[0] == "6")) high(kHostPower, "命令会关闭或重启远程主机");
  } else if (name == "systemctl") {
    const Words rest = afterOptions(argWords, systemctlValueOptions());
    if (rest.size() >= 2 && in(rest[0].text, {"stop", "disable", "mask"})) {
      for (const auto& w : rest.subspan(1)) {
        std::string unit = AsciiLower(w.text);
        unit = unit.substr(0, unit.find('.'));
        unit = unit.substr(0, unit.find('@'));
        if (in(unit, {"ssh", "sshd", "networking", "networkmanager"})) {
          high(kRemoteAccessService);
          break;
        }
      }
    }
  } else if (name == "find") {
    std::size_t i = 0;
    while (i + 1 < argWords.size()) {
      if (in(argWords[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) {
        std::size_t j = i + 1;
        while (j < argWords.size() && argWords[j].text != ";" && argWords[j].text != "+") ++j;
        segment(argWords.subspan(i + 1, j - i - 1), false, {}, depth + 1);
        i = j + 1;
        continue;
      }
      ++i;
    }
  } else if (in(name, {"drop", "delete", "truncate", "with"})) {
    std::string statement(name);
    statement += ' ';
    for (std::size_t i = 0; i < argWords.size(); ++i) {
      if (i > 0) statement += ' ';
      statement += argWords[i].raw;
    }
    const std::string_view id = sqlRisk(statement);
    if (!id.empty()) markSQL(id);
  } else if (in(name, {"mysql", "mariadb", "psql", "sqlite3", "sqlcmd"})) {
    if (!inSQL.empty()) markSQL(inSQL);
    for (std::string_view a : args) {
      std::string_view statement = a;
      for (std::string_view p : {"--command=", "--execute=", "-c", "-e", "-Q"}) {
        if (startsWith(a, p)) {
          statement = a.substr(p.size());
          if (startsWith(statement, "=")) statement.remove_prefix(1);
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
    if (in(key, {"-d", "-f", "-r", "--date", "--file", "--reference"})) {
      if (eq == std::string_view::npos) ++i;
      continue;
    }
    if (in(key, {"-I", "-R", "-u", "--utc", "--iso-8601", "--rfc-3339", "--rfc-email", "--universal"})) continue;
    if (!startsWith(a, "+")) return false;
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

bool readOnlyAwk(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (in(a, {"-F", "-v", "--field-separator", "--assign"})) {
      ++i;
      continue;
    }
    if (startsWith(a, "-F") || startsWith(a, "-v") || startsWith(a, "--field-separator=") ||
        startsWith(a, "--assign=")) {
      continue;
    }
    if (a == "-e" || a == "--source") {
      if (i + 1 >= args.size()) return false;
      if (!awkProgramSafe(args[++i])) return false;
      continue;
    }
    if (startsWith(a, "-e")) {
      if (!awkProgramSafe(a.substr(2))) return false;
      continue;
    }
    if (startsWith(a, "--source=")) {
      if (!awkProgramSafe(a.substr(9))) return false;
      continue;
    }
    if (in(a, {"--", "--posix", "--traditional", "--sandbox", "--lint", "--version", "--help"})) continue;
    if (startsWith(a, "-") && a != "-") return false;
    if (!awkProgramSafe(a)) return false;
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

bool readOnlySed(const Args& args) {
  if (!optionPresent(args, "n", {"--quiet", "--silent"})) return false;
  if (riskyOption(args, "if", {"--in-place", "--file"})) return false;
  std::vector<std::string_view> scripts;
  bool sawScript = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (in(a, {"-n", "-E", "-r", "-u", "-s", "--quiet", "--silent", "--regexp-extended", "--posix", "--unbuffered",
               "--"})) {
      continue;
    }
    if (a == "-e" || a == "--expression") {
      if (i + 1 >= args.size()) return false;
      scripts.push_back(args[++i]);
      sawScript = true;
      continue;
    }
    if (startsWith(a, "--expression=")) {
      scripts.push_back(a.substr(13));
      sawScript = true;
      continue;
    }
    if (startsWith(a, "-e")) {
      scripts.push_back(a.substr(2));
      sawScript = true;
      continue;
    }
    if (startsWith(a, "-")) return false;
    if (!sawScript) {
      scripts.push_back(a);
      sawScript = true;
    }
  }
  return std::all_of(scripts.begin(), scripts.end(), sedScriptSafe);
}

bool readOnlyGit(Words words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view t = words[i].text;
    // -C and --git-dir name a repository whose configuration can run
    // programs (core.fsmonitor, core.pager, ...): they end the global
    // options, so the command is not read-only.
    if (t == "--work-tree") {
      if (i + 1 >= words.size()) return false;
      i += 2;
      continue;
    }
    if (in(t, {"-P", "--no-pager", "--literal-pathspecs"})) {
      ++i;
      continue;
    }
    break;
  }
  if (i >= words.size()) return false;
  const std::string_view sub = words[i].text;
  const Args rest = wordTexts(words.subspan(i + 1));
  if (in(sub, {"log", "diff", "show", "status"})) {
    return !riskyOption(rest, "", {"--output", "--ext-diff", "--textconv"});
  }
  if (sub == "branch") {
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
  if (in(name, {"w",      "ps",     "tr",      "du",      "ll",       "ls",      "la",     "wc",     "df",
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
      if (in(argWords[i].text, {"-b", "-ba", "-bat", "-batc", "-batch", "--batch"})) return false;
    }
    if (rest.empty() || !in(rest[0].text, {"addr", "address", "link", "route"})) return false;
    return rest.size() == 1 || in(rest[1].text, {"show", "list", "ls"}) ||
           (rest[0].text == "route" && rest[1].text == "get");
  }
  if (name == "rg") return !riskyOption(args, "", {"--pre", "--pre-glob"});
  if (name == "ss") return !riskyOption(args, "K", {"--kill"});
  if (name == "sed") return readOnlySed(args);
  if (name == "top") return optionPresent(args, "b") && optionPresent(args, "n");
  if (in(name, {"awk", "nawk", "gawk", "mawk"})) return readOnlyAwk(args);
  if (name == "git") return readOnlyGit(argWords);
  if (name == "sort") return !riskyOption(args, "o", {"--output", "--compress-program"});
  if (name == "uniq") {
    return afterOptions(argWords, {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"}).size() < 2;
  }
  if (name == "ping") return optionPresent(args, "c") && !optionPresent(args, "f");
  if (name == "date") return readOnlyDate(args);
  if (name == "find") {
    for (std::string_view a : args) {
      if (in(a, {"-ok", "-okdir", "-exec", "-execdir", "-delete", "-fls", "-fprint", "-fprint0", "-fprintf"})) {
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
    const Words rest = afterOptions(argWords, {"-H", "-c", "--host", "--context", "--config", "--connection", "--url"});
    if (subcommandIn(rest, {"ps", "images", "logs", "stats", "inspect"})) return true;
    return name == "docker" && subcommandIn(rest, {"info", "version"});
  }
  if (name == "kubectl") {
    // A kubeconfig can name credential plugins that kubectl runs.
    if (riskyOption(args, "", {"--kubeconfig"})) return false;
    const Words rest = afterOptions(argWords, {"-n", "--namespace", "--context", "--kubeconfig", "--as", "--as-group",
                                               "--server", "--request-timeout"});
    return subcommandIn(rest, {"get", "describe", "logs"});
  }
  if (name == "hostname") {
    for (std::string_view a : args) {
      if (!in(a, {"-s", "-f", "-d", "-i", "-I", "-a", "-y", "-A", "--short", "--fqdn", "--domain", "--ip-address",
                  "--all-ip-addresses"})) {
        return false;
      }
    }
    return true;
  }
  if (name == "ifconfig") return args.size() <= 1 || (args.size() == 2 && args[0] == "-a");
  if (name == "systemctl") {
    return subcommandIn(afterOptions(argWords, systemctlValueOptions()),
                        {"status", "is-active", "is-enabled", "list-units"});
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
    if (prev == "drop" && in(w, {"database", "table", "schema"})) {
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
  shellScanner scanner(gate, command);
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
  shellScanner scanner(gate, command);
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
