/*
 * Keeps the command history and turns key presses into edits of the input text. capsuleKey only
 * reports a line to send; recording it through rememberCommand is left to the caller, and that
 * ends any browsing.
 */
#include "internal/ui/session/capsule.h"

#include "internal/core/strings.h"

namespace workspace {

void rememberCommand(CommandHistoryState& h, std::string_view cmd) {
  if (h.entries.empty() || h.entries.back() != cmd) {
    h.entries.emplace_back(cmd);
    if (h.entries.size() > kMaxCommandHistory) {
      h.entries.erase(h.entries.begin(), h.entries.begin() + std::ptrdiff_t(h.entries.size() - kMaxCommandHistory));
    }
  }
  h.cursor = -1;
}

CapsuleKeyResult capsuleKey(CommandHistoryState& h, std::string& input, CapsuleKey key, bool modifiers) {
  CapsuleKeyResult r;
  const int n = int(h.entries.size());
  switch (key) {
    case CapsuleKey::Enter: {
      if (modifiers) return r;
      r.consumed = true;
      std::string t = core::TrimmedCopy(input);
      if (t.empty()) return r;
      r.send = true;
      r.sendText = std::move(t);
      input.clear();
      return r;
    }
    case CapsuleKey::Up: {
      if (n == 0) return r;
      // Browsing starts at the newest entry, also when the cursor is out of range; at 0 it stays
      // on the oldest.
      if (h.cursor < 0 || h.cursor >= n)
        h.cursor = n - 1;
      else if (h.cursor > 0)
        --h.cursor;
      input = h.entries[std::size_t(h.cursor)];
      r.consumed = true;
      return r;
    }
    case CapsuleKey::Down: {
      if (n == 0 || h.cursor < 0) return r;
      if (h.cursor + 1 < n) {
        ++h.cursor;
        input = h.entries[std::size_t(h.cursor)];
      } else {
        // Going below the newest entry ends browsing with an empty input; text typed beforehand
        // isn't restored.
        h.cursor = -1;
        input.clear();
      }
      r.consumed = true;
      return r;
    }
    case CapsuleKey::Other: return r;
  }
  return r;
}

}  // namespace workspace
