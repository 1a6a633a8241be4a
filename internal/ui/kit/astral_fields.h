// Text fields that keep characters above U+FFFF.
//
// The toolkit's text fields edit 16-bit characters: a character above
// U+FFFF (an emoji, CJK Extension B) that reaches one becomes U+FFFD, and the
// field writes that back over the stored text as soon as anything else in it
// is edited. A guarded field is handed its text with each such character
// replaced by a stand-in and gives the edited text back with the stand-ins
// replaced by their characters again. The first 32 different characters get
// the noncharacters U+FDD0-U+FDEF (kept for a program's internal use, never in
// exchanged text); the next ones get code points of the private-use area
// U+E000-U+F8FF that the text does not hold. Each field has its own table of
// stand-ins for as long as it is drawn; typed and pasted text for the field
// that holds the keyboard goes through its table too, so nothing is lost on
// the way in either. The fields drop typed characters of the private-use
// area, so a character typed once the 32 noncharacters are taken is not
// taken (what the field holds stays intact). The field shows a stand-in as a
// missing glyph (or whatever the face draws for that private-use point).
//
// A text that already holds a noncharacter of that block, or a private-use
// character the field's table gave away, and that holds a character above
// U+FFFF is shown read-only: the field never writes back over it.
//
// UI thread only.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace workspace {

// Whether `text` holds a character above U+FFFF (a four-byte sequence).
bool HasAstral(std::string_view text);

// One field's stand-ins: the n-th character above U+FFFF met gets U+FDD0 + n
// for the first 32, then the next private-use code point the text lacks.
class AstralStandIns {
 public:
  static constexpr char32_t kFirst = 0xFDD0, kEnd = 0xFDF0;
  static constexpr char32_t kPrivateFirst = 0xE000, kPrivateEnd = 0xF900;
  // `text` with every character above U+FFFF replaced by its stand-in; false
  // (and `out` untouched) when the text holds a stand-in's character itself
  // (a noncharacter of the block, or a private-use character this table
  // gave away) or the table would overflow.
  bool Encode(std::string_view text, std::string* out);
  // `text` with every stand-in this table gave replaced by its character.
  std::string Decode(std::string_view text) const;
  // Whether `text` holds a character of the noncharacters' block.
  static bool HoldsStandIns(std::string_view text);

 private:
  // The stand-in of `cp`, given now when it has none; 0 when none is left.
  char32_t standInFor(char32_t cp);

  std::unordered_map<char32_t, char32_t> standIn_;  // character -> stand-in
  std::unordered_map<char32_t, char32_t> chars_;    // stand-in -> character
  // Private-use characters met in the field's texts: never given.
  std::unordered_set<char32_t> privateMet_;
  char32_t nextPrivate_ = kPrivateFirst;
};

namespace detail {
// The table of field `id` in the current toolkit context.
AstralStandIns& FieldStandIns(ImGuiID id);
// Called right after the field's toolkit call: remembers the field as
// guarded while it holds the keyboard.
void NoteGuardedField(ImGuiID id);
// When field `id` holds no keyboard, starts its table afresh and encodes
// `value` again into `shown`; false when that fails too.
bool RetryFresh(ImGuiID id, AstralStandIns& table, std::string_view value, std::string* shown);
}  // namespace detail

// Edits `*value` with `edit` (a toolkit text field on a std::string whose
// id is `id`) as a guarded field. Returns what `edit` returned; `*value`
// follows every change the field makes to its text (also under
// ImGuiInputTextFlags_EnterReturnsTrue, where the call returns true only on
// Enter). A text above U+FFFF that cannot be guarded is shown but never
// written back.
template <class Edit>
bool EditKeepingAstral(ImGuiID id, std::string* value, Edit&& edit) {
  AstralStandIns& table = detail::FieldStandIns(id);
  std::string shown;
  if (!table.Encode(*value, &shown) && !detail::RetryFresh(id, table, *value, &shown)) {
    if (!HasAstral(*value)) return edit(value);
    // Shown dimmed and never written back: what the user wrote stays.
    std::string copy = *value;
    ImGui::BeginDisabled();
    edit(&copy);
    ImGui::EndDisabled();
    return false;
  }
  const std::string before = shown;
  const bool result = edit(&shown);
  detail::NoteGuardedField(id);
  if (shown != before) *value = table.Decode(shown);
  return result;
}

// A guarded one-line field with a hint on `*value`, edited in a buffer of
// the text's size plus room to type (the toolkit writes into a fixed
// buffer). Returns what the toolkit call returned (with
// ImGuiInputTextFlags_EnterReturnsTrue: whether Enter ended the edit).
bool GuardedHintInput(const char* id, const char* hint, std::string* value, ImGuiInputTextFlags flags = 0,
                      ImGuiInputTextCallback callback = nullptr, void* user = nullptr);

// The field that holds the keyboard was guarded in this frame or the one
// before: typed and pasted text for it is encoded with its table.
bool GuardedFieldActive();
// Typed text for the active field, encoded in place when it is guarded
// (never longer: a four-byte character becomes a three-byte stand-in).
// `buf` is NUL-terminated.
void EncodeTypedText(char* buf);
// Clipboard text for the active guarded field: pasted text encoded, copied
// text decoded. Unchanged when no guarded field holds the keyboard.
std::string EncodeForActiveField(std::string_view text);
std::string DecodeForActiveField(std::string_view text);

}  // namespace workspace
