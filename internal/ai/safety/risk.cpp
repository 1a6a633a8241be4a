#include "internal/ai/safety/risk.h"

#include <optional>

#include "internal/ai/safety/risk_gate.h"
#include "internal/core/snippets.h"

namespace safety {

namespace gate {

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

}  // namespace gate

using gate::commandGate;
using gate::kEmptyCommand;
using gate::kNestedShellDepth;
using gate::kReadOnlyAllowlist;
using gate::kReasonReadOnly;
using gate::kReasonTooDeep;
using shell::commandFlow;
using shell::feed;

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
