// The assistant's fixed wording: built-in troubleshooting skills, the system
// prompt of the inline command generator and the parser of its replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/safety/risk.h"
#include "internal/core/error.h"

namespace safety {

struct OpsSkill {
  std::string ID;
  std::string Name;
  std::string Summary;
  std::string Category;
  std::string Prompt;
  bool DefaultAttachTerminal = false;

  bool operator==(const OpsSkill&) const = default;
};

// A fresh copy of the six built-in skills on every call.
std::vector<OpsSkill> BuiltinSkills();

// One explained token of a suggested command (JSON "token", "meaning").
struct CommandPart {
  std::string Token;
  std::string Meaning;

  bool operator==(const CommandPart&) const = default;
};

// JSON keys "command", "summary", "parts", "risk". Risk is always computed
// locally with ClassifyCommand, never read from a model.
struct InlineCommandSuggestion {
  std::string Command;
  std::string Summary;
  std::vector<CommandPart> Parts;
  RiskAssessment Risk;
};

// The system prompt of the inline generator; both values are sanitised and
// quoted so that they cannot leave their quotes.
std::string InlineCommandSystemPrompt(std::string_view osInfo, std::string_view workingDir);

// Reads a model reply: a bare JSON suggestion, else the first decodable JSON
// fence, else the first shell fence. Fails with "未找到有效的命令 JSON 或 shell
// 代码块" when none is usable.
core::Result<InlineCommandSuggestion> ParseInlineCommandResponse(std::string_view reply);

// A usable JSON suggestion in `text`, or nothing.
std::optional<InlineCommandSuggestion> decodeSuggestion(std::string_view text);

// `s` as a double-quoted literal: quote, backslash, control and non-printable
// characters escaped, invalid bytes as \x.., printable Unicode unchanged.
std::string quoteText(std::string_view s);

}  // namespace safety
