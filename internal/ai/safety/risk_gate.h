// The command gate behind the risk rating and the elevation check: the rule
// ids and their reasons, the word and option helpers the rules share, and the
// gate that reads every command the shell scanner finds. The gate's parts:
// reading one command and the entry points (risk.cpp), wrappers and
// assignments (risk_wrappers.cpp), the elevation rules (risk_elevation.cpp),
// the destructive rules (risk_destructive.cpp), the read-only allow-list
// (risk_readonly.cpp), the SQL detector (risk_sql.cpp) and the word helpers
// (risk_words.cpp).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/ai/safety/elevation.h"
#include "internal/ai/safety/options.h"
#include "internal/ai/safety/risk.h"
#include "internal/ai/safety/shell.h"
#include "internal/ai/safety/text.h"

namespace safety::gate {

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
inline constexpr std::string_view kEmptyCommand = "empty-command";
inline constexpr std::string_view kReadOnlyAllowlist = "read-only-allowlist";
inline constexpr std::string_view kNestedShellDepth = "nested-shell-depth";
inline constexpr std::string_view kShellSyntax = "shell-syntax";
inline constexpr std::string_view kForkBomb = "fork-bomb";
inline constexpr std::string_view kShellRedirection = "shell-redirection";
inline constexpr std::string_view kProtectedWrite = "protected-write";
inline constexpr std::string_view kShellControl = "shell-control";
inline constexpr std::string_view kEnvironmentAssignment = "environment-assignment";
inline constexpr std::string_view kEnvironmentAccess = "environment-access";
inline constexpr std::string_view kCommandWrapper = "command-wrapper";
inline constexpr std::string_view kNoReadOnlyCommand = "no-read-only-command";
inline constexpr std::string_view kDownloadToInterpreter = "download-to-interpreter";
inline constexpr std::string_view kDynamicShellScript = "dynamic-shell-script";
inline constexpr std::string_view kEval = "eval";
inline constexpr std::string_view kCoreDangerousCommand = "core-dangerous-command";
inline constexpr std::string_view kNeedsConfirmation = "needs-confirmation";
inline constexpr std::string_view kDiskOperation = "disk-operation";
inline constexpr std::string_view kHostPower = "host-power";
inline constexpr std::string_view kRawDiskCopy = "raw-disk-copy";
inline constexpr std::string_view kRecursiveForceRemove = "recursive-force-remove";
inline constexpr std::string_view kCriticalRootRemove = "critical-root-remove";
inline constexpr std::string_view kFirewallFlush = "firewall-flush";
inline constexpr std::string_view kFirewallDisable = "firewall-disable";
inline constexpr std::string_view kWorldWritableTree = "world-writable-tree";
inline constexpr std::string_view kRecursiveOwnerChange = "recursive-owner-change";
inline constexpr std::string_view kKillall = "killall";
inline constexpr std::string_view kForcedProcessKill = "forced-process-kill";
inline constexpr std::string_view kRemoteAccessService = "remote-access-service";
inline constexpr std::string_view kSQLDestructiveDDL = "sql-destructive-ddl";
inline constexpr std::string_view kSQLUnboundedDelete = "sql-unbounded-delete";

inline constexpr std::string_view kReasonReadOnly = "仅识别到只读诊断操作";
inline constexpr std::string_view kReasonSQL = "SQL 会删除对象或清空整表数据";

// Reasons of the elevation check; the MCP server shows them.
inline constexpr std::string_view kReasonElevationWord = "命令位置出现提权程序 ";
inline constexpr std::string_view kReasonRuntimeName = "命令名在运行时才确定（变量、命令替换、通配符或花括号展开）";
inline constexpr std::string_view kReasonRuntimeEval = "eval 的文本在运行时才确定";
inline constexpr std::string_view kReasonRuntimeCode = "交给解释器的代码在运行时才确定";
inline constexpr std::string_view kReasonCodeRuns = " 的代码会启动其他程序，无法核对是否提权";
inline constexpr std::string_view kReasonCommandsRun = " 的命令可以启动其他程序，无法核对是否提权";
inline constexpr std::string_view kReasonStdinProgram = "送入解释器的程序在运行时才确定";
inline constexpr std::string_view kReasonWrittenFile = "运行了本命令行刚写入的文件 ";
inline constexpr std::string_view kReasonLink = "为提权程序另起名字（链接或命令表）";
inline constexpr std::string_view kReasonCodeVariable = "设置了会让 shell 或加载器运行代码的环境变量 ";
inline constexpr std::string_view kReasonUnknownOption = " 的选项无法识别或有歧义，无法核对是否提权：";
inline constexpr std::string_view kReasonTooDeep = "命令嵌套过深，无法核对是否提权";

// The table reason of a rule id, or empty.
std::string_view defaultReason(std::string_view id);

using Args = std::vector<std::string_view>;

Args wordTexts(Words words);
std::string join(const Args& args, std::string_view sep);
// The command name of a word: last path element, lower-cased.
std::string executable(const shellWord& w);
// Whether an option among `letters` or `longs` is given before "--":
// riskyOption also takes abbreviations of the long options.
bool riskyOption(const Args& args, std::string_view letters, std::initializer_list<std::string_view> longs = {});
bool optionPresent(const Args& args, std::string_view letters, std::initializer_list<std::string_view> longs = {});

using ValueOptions = std::vector<std::string_view>;

// The words after the leading options; options that take a value drop the
// word after them too. For ip, whose options are words of their own
// ("-netns", "-batch") that getopt's rules do not describe.
Words afterOptions(Words w, const ValueOptions& valueOpts);
bool subcommandIn(const Args& operands, std::initializer_list<std::string_view> list);
// The operands of a command as the program's table reads its options.
Args operandsOf(const opt::Table& table, const Args& args);
// The script word of a shell's -c option.
const shellWord* shellScriptArg(Words args);
bool protectedWrite(std::string_view path);
bool criticalRoot(std::string_view path);
const RE2& assignmentPattern();
// Programs that run a command as another (usually the super) user.
bool isElevationWrapper(std::string_view name);
bool isShell(std::string_view name);
bool isPython(std::string_view name);

// The read-only allow-list: whether the command only reads.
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

}  // namespace safety::gate
