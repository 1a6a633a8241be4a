/*
 * Word-level tests over a parsed command line, plus the default reason text for a rule id. Command
 * words come in as shellWord spans. Option scans, join and operand checks work on an Args of their
 * texts, while the wrapper and shell script helpers keep the spans so that each word's dynamic
 * flag stays at hand. Path and program tests compare plain text, and program names are matched in
 * lower case, so a name has to pass through executable first. Apart from tables built once,
 * nothing here keeps state between calls.
 */
#include "internal/ai/safety/risk_gate.h"

#include <unordered_map>

namespace safety::gate {

std::string_view defaultReason(std::string_view id) {
  // Built on the first call and shared afterwards. Keys compare by content, not address, so an id
  // from any source finds its entry; an unknown id gives an empty view.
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

// The result holds views, not copies, so the text behind the words must outlive it.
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
  // The fallbacks "." for an empty word and "/" for a word of slashes keep the result non-empty.
  // "/usr/bin/Sudo/" loses its last slash, then its directories, and gives "sudo".
  if (t.empty()) return ".";
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return "/";
  const std::size_t slash = t.rfind('/');
  if (slash != std::string_view::npos) t = t.substr(slash + 1);
  return AsciiLower(t);
}

namespace {

// Operands are skipped rather than ending the scan, so in "dir -rf" the options after the operand
// still count. Only "--" stops it.
bool matchOption(const Args& args, std::string_view letters, bool abbreviations,
                 std::initializer_list<std::string_view> longs) {
  for (std::string_view a : args) {
    if (a == "--") return false;
    if (a.starts_with("--")) {
      const std::string_view key = a.substr(0, a.find('='));
      for (std::string_view l : longs) {
        // With abbreviations on, "--rec" matches "--recursive" because the typed key is a prefix
        // of the long name. The "--" test has to come first, since "--" is a prefix of every long
        // option.
        if (key == l || (abbreviations && l.starts_with(key))) return true;
      }
      continue;
    }
    if (a.starts_with("-")) {
      // Short options may be bundled: "-rf" matches when letters holds either r or f. A lone "-"
      // has no letters and matches nothing.
      for (char b : a.substr(1)) {
        if (letters.find(b) != std::string_view::npos) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Accepts shortened long options, even ambiguous ones, so "--forc" cannot slip past a check for
// "--force".
bool riskyOption(const Args& args, std::string_view letters, std::initializer_list<std::string_view> longs) {
  return matchOption(args, letters, true, longs);
}

// Needs the long name in full: "--dry" does not count as "--dry-run".
bool optionPresent(const Args& args, std::string_view letters, std::initializer_list<std::string_view> longs) {
  return matchOption(args, letters, false, longs);
}

namespace {

bool hasOption(const ValueOptions& opts, std::string_view o) {
  return std::find(opts.begin(), opts.end(), o) != opts.end();
}

}  // namespace

// The words after the leading options; options that take a value drop the
// word after them too. For ip, whose options are words of their own
// ("-netns", "-batch") that getopt's rules do not describe.
Words afterOptions(Words w, const ValueOptions& valueOpts) {
  while (!w.empty()) {
    const std::string_view t = w[0].text;
    if (t == "--") return w.subspan(1);
    if (t.empty() || t[0] != '-' || t == "-") break;
    w = w.subspan(1);
    // The whole word is looked up before it is read as a bundle, so a listed "-netns" is one
    // option and not n, e, t, n, s.
    bool takes = hasOption(valueOpts, t);
    if (!takes && !t.starts_with("--") && t.size() > 2) {
      for (std::size_t k = 1; k < t.size(); ++k) {
        const char opt[2] = {'-', t[k]};
        if (hasOption(valueOpts, std::string_view(opt, 2))) {
          // The first value-taking letter ends the bundle. With "-n" listed, "-xn" takes the next
          // word, while in "-nfoo" the value is already attached.
          takes = k == t.size() - 1;
          break;
        }
      }
    }
    // The value may be missing at the end of the line, so an empty span must not be cut further.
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
    // A dynamic word cannot be read as an option, so it ends the options and becomes the script if
    // -c was seen.
    if (w.dynamic || t == "-" || t == "+" || t.empty() || (t[0] != '-' && t[0] != '+')) break;
    if (text::OneOf(t, {"-O", "-o", "+O", "+o", "--rcfile", "--init-file"})) {
      // These options take the next word as their value. The step may pass the end, hence the
      // bounds check before the return.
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

// "/dev/sd" has no closing slash, so it covers names such as "/dev/sda1"; "/boot/" has one, so
// "/boot2" stays outside.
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
  // An empty path and a path of slashes alone both count as the root.
  if (trimmed.empty()) return true;
  const std::string cleaned = text::CleanPath(path);
  std::string_view cut = cleaned;
  if (cut.ends_with("/**")) cut.remove_suffix(3);
  if (cut.ends_with("/*")) cut.remove_suffix(2);
  if (text::OneOf(cut, {"", "/", "~", "/etc", "/usr", "/var", "/home", "$HOME", "${HOME}"})) return true;
  return protectedWrite(cleaned);
}

// Anchored at the start, so a partial match is enough: "A=1" matches, "1A=x" and "a-b=x" do not.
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
  // Looks only at the first character after the name: "python3.11" passes, "python-config" does
  // not.
  return rest.empty() || (rest[0] >= '0' && rest[0] <= '9');
}

}  // namespace safety::gate
