// Text fields that keep characters above U+FFFF.
//
// The toolkit's text fields edit 16-bit characters: a character above
// U+FFFF (an emoji, CJK Extension B) that reaches one becomes U+FFFD, and the
// field writes that back over the stored text as soon as anything else in it
// is edited. A guarded field is handed its text with each such character
// replaced by a stand-in, one of the 32 noncharacters U+FDD0-U+FDEF (kept for
// a program's internal use, never in exchanged text, and let through by the
// fields, which drop the private-use area), and gives the edited text back
// with the stand-ins replaced by their characters again. Each field has its
// own table of stand-ins for as long as it is drawn; typed and pasted text
// for the field that holds the keyboard goes through its table too, so
// nothing is lost on the way in either. The field shows a stand-in as a
// missing glyph.
//
// A text that already holds a noncharacter of that block, or more than 32
// different characters above U+FFFF, is edited unguarded.
//
// UI thread only.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace workspace {

// Whether `text` holds a character above U+FFFF (a four-byte sequence).
bool HasAstral(std::string_view text);

// One field's stand-ins: the n-th character above U+FFFF met gets U+FDD0 + n.
class AstralStandIns {
 public:
  static constexpr char32_t kFirst = 0xFDD0, kEnd = 0xFDF0;
  // `text` with every character above U+FFFF replaced by its stand-in; false
  // (and `out` untouched) when the text holds a stand-in's character itself
  // or the table would overflow.
  bool Encode(std::string_view text, std::string* out);
  // `text` with every stand-in this table gave replaced by its character.
  std::string Decode(std::string_view text) const;
  // Whether `text` holds a character of the stand-ins' block.
  static bool HoldsStandIns(std::string_view text);

 private:
  std::vector<char32_t> chars_;
};

namespace detail {
// The table of field `id` in the current toolkit context.
AstralStandIns& FieldStandIns(ImGuiID id);
// Called right after the field's toolkit call: remembers the field as
// guarded while it holds the keyboard.
void NoteGuardedField(ImGuiID id);
}  // namespace detail

// Edits `*value` with `edit` (a toolkit text field on a std::string whose
// id is `id`) as a guarded field. Returns what `edit` returned; `*value`
// changes only when the field changed it.
template <class Edit>
bool EditKeepingAstral(ImGuiID id, std::string* value, Edit&& edit) {
  AstralStandIns& table = detail::FieldStandIns(id);
  std::string shown;
  if (!table.Encode(*value, &shown)) return edit(value);
  const bool changed = edit(&shown);
  detail::NoteGuardedField(id);
  if (changed) *value = table.Decode(shown);
  return changed;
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
