// Static risk rating of shell command lines proposed by the assistant: a
// POSIX-style shell scanner feeding a command gate that applies destructive,
// SQL and read-only rules. Nothing is ever run, resolved or read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace safety {

// "L0" (read-only diagnosis) < "L1" (change, must be confirmed) < "L2"
// (high risk, confirmed twice); levels compare as plain text.
using RiskLevel = std::string;

inline constexpr std::string_view kRiskL0 = "L0";
inline constexpr std::string_view kRiskL1 = "L1";
inline constexpr std::string_view kRiskL2 = "L2";

struct RiskAssessment {
  RiskLevel Level;
  std::string Label;
  std::string Reason;
  // Rule ids in order of first match, without repeats.
  std::vector<std::string> MatchedRules;
  bool RequireDoubleConfirm = false;

  bool operator==(const RiskAssessment&) const = default;
};

// Rates one command line exactly as given. Never fails; a pure function that
// may run on any thread.
RiskAssessment ClassifyCommand(std::string_view command);

// True when the scanner finds an elevation wrapper (sudo, doas, su, pkexec,
// run0, sudoedit) where a command name stands, after quote and escape
// removal, behind other wrappers, in pipelines, groups, substitutions, shell
// -c scripts, eval and find -exec; also true for text nested too deep to be
// read. A wrapper named only at run time (a variable) is not seen.
bool UsesElevation(std::string_view command);

// The SQL detector: "sql-destructive-ddl" for a dropped database, table or
// schema or a truncated table, "sql-unbounded-delete" for a top-level DELETE
// FROM without WHERE, else empty.
std::string_view sqlRisk(std::string_view text);

}  // namespace safety
