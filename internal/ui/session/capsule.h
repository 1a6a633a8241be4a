// The command capsule's command history: what a sent command adds and how
// Up and Down walk through it. Plain state, kept on the Controller and
// touched on the UI thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace workspace {

inline constexpr std::size_t kMaxCommandHistory = 100;

struct CommandHistoryState {
  std::vector<std::string> entries;  // oldest first
  int cursor = -1;                   // -1 when not browsing
};

// Appends `cmd` unless it equals the newest entry, keeps the newest 100 and
// resets the cursor.
void rememberCommand(CommandHistoryState& h, std::string_view cmd);

enum class CapsuleKey { Enter, Up, Down, Other };

// The outcome of one key in the capsule's input.
struct CapsuleKeyResult {
  bool consumed = false;
  bool send = false;     // Enter: `sendText` is to be sent and the input emptied
  std::string sendText;  // the trimmed input
};

// Applies one key to the input and the history cursor. `modifiers` is true
// when Shift, Ctrl, Alt or Super is held (Enter with one is not consumed).
CapsuleKeyResult capsuleKey(CommandHistoryState& h, std::string& input, CapsuleKey key, bool modifiers);

// Trims surrounding white space.

}  // namespace workspace
