// Static risk rating of shell command lines proposed by the assistant: a
// POSIX-style shell scanner feeding a command gate that applies destructive,
// SQL and read-only rules. Nothing is ever run, resolved or read.
#pragma once

#include <optional>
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

// Why a command line (with `stdinText` on its standard input) may run a
// program as another user, or nothing. Refused: an elevation program (sudo,
// doas, su, pkexec, run0, sudoedit, or a path ending in one) where a command
// name stands, after quote and escape removal, behind wrappers (env, xargs,
// timeout, nohup, command, ...), in pipelines, groups, substitutions, eval,
// trap and alias texts, find -exec, and in shell code handed to a shell
// (sh -c, script -c, env -S, watch, ssh, a pipe, here-document or
// here-string into a shell); a command name or interpreter code that only
// exists at run time (variables, substitutions, globs, eval or source of
// generated text, xargs -I, code piped in from another program); code in
// another language (python -c, perl -e, awk, sed, ...) that can start a
// program; editor and debugger commands; running a file this line wrote;
// a link to an elevation program. A word that is only an argument (grep sudo
// /var/log/auth.log) is not refused. Static: what a file prepared earlier
// holds, or what a program does on its own, is not seen.
std::optional<std::string> ElevationReason(std::string_view command, std::string_view stdinText);
// ElevationReason with nothing on standard input.
bool UsesElevation(std::string_view command);

// The SQL detector: "sql-destructive-ddl" for a dropped database, table or
// schema or a truncated table, "sql-unbounded-delete" for a top-level DELETE
// FROM without WHERE, else empty.
std::string_view sqlRisk(std::string_view text);

}  // namespace safety
