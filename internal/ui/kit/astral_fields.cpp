#include "internal/ui/kit/astral_fields.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "internal/core/strings.h"

namespace workspace {

namespace {

bool isStandIn(char32_t cp) { return cp >= AstralStandIns::kFirst && cp < AstralStandIns::kEnd; }
bool isPrivate(char32_t cp) { return cp >= AstralStandIns::kPrivateFirst && cp < AstralStandIns::kPrivateEnd; }

// U+FDD0-U+FDEF encode as EF B7 90 .. EF B7 AF.
bool mayHoldStandIns(std::string_view text) { return text.find("\xEF\xB7") != std::string_view::npos; }
// Private-use characters and the noncharacters all begin with EE or EF.
bool mayHoldThreeByteStandIns(std::string_view text) { return text.find_first_of("\xEE\xEF") != std::string_view::npos; }

// The guarded fields of one toolkit context (each window has its own): their
// tables, the frame each was last drawn in, and the one that held the
// keyboard.
struct Fields {
  struct Entry {
    AstralStandIns table;
    int frame = -1;
  };
  std::unordered_map<ImGuiID, Entry> byID;
  ImGuiID active = 0;
  int activeFrame = -1;
};
std::unordered_map<ImGuiContext*, Fields>& allFields() {
  static std::unordered_map<ImGuiContext*, Fields> m;
  return m;
}

// The active guarded field's table, or null.
AstralStandIns* activeTable() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return nullptr;
  auto it = allFields().find(g);
  if (it == allFields().end()) return nullptr;
  Fields& f = it->second;
  if (f.active == 0 || g->ActiveId != f.active || ImGui::GetFrameCount() - f.activeFrame > 1) return nullptr;
  auto e = f.byID.find(f.active);
  return e == f.byID.end() ? nullptr : &e->second.table;
}

}  // namespace

bool HasAstral(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xF0 && b <= 0xF4) return true;
  }
  return false;
}

bool AstralStandIns::HoldsStandIns(std::string_view text) {
  if (!mayHoldStandIns(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    if (isStandIn(core::DecodeUTF8At(text, i, &len))) return true;
    i += len;
  }
  return false;
}

char32_t AstralStandIns::standInFor(char32_t cp) {
  if (auto it = standIn_.find(cp); it != standIn_.end()) return it->second;
  char32_t s = 0;
  if (standIn_.size() < kEnd - kFirst) {
    s = char32_t(kFirst + standIn_.size());
  } else {
    while (nextPrivate_ < kPrivateEnd && privateMet_.contains(nextPrivate_)) nextPrivate_++;
    if (nextPrivate_ == kPrivateEnd) return 0;
    s = nextPrivate_++;
  }
  standIn_.emplace(cp, s);
  chars_.emplace(s, cp);
  return s;
}

bool AstralStandIns::Encode(std::string_view text, std::string* out) {
  if (!HasAstral(text) && !mayHoldThreeByteStandIns(text)) {
    out->assign(text);
    return true;
  }
  if (HoldsStandIns(text)) return false;
  // Work on a copy so that a text refused changes nothing.
  AstralStandIns t = *this;
  // Private-use characters of the text: none may be one this table gave, and
  // none is given from now on.
  if (mayHoldThreeByteStandIns(text)) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len;
      const char32_t cp = core::DecodeUTF8At(text, i, &len);
      if (isPrivate(cp)) {
        if (chars_.contains(cp)) return false;
        t.privateMet_.insert(cp);
      }
      i += len;
    }
  }
  std::string s;
  if (!HasAstral(text)) {
    s.assign(text);
  } else {
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len;
      const char32_t cp = core::DecodeUTF8At(text, i, &len);
      if (len == 4) {
        const char32_t stand = t.standInFor(cp);
        if (stand == 0) return false;
        core::AppendUTF8(s, stand);
      } else {
        s.append(text.substr(i, len));
      }
      i += len;
    }
  }
  *this = std::move(t);
  *out = std::move(s);
  return true;
}

std::string AstralStandIns::Decode(std::string_view text) const {
  if (chars_.empty() || !mayHoldThreeByteStandIns(text)) return std::string(text);
  std::string s;
  s.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t cp = core::DecodeUTF8At(text, i, &len);
    auto it = len == 3 ? chars_.find(cp) : chars_.end();
    if (it != chars_.end()) {
      core::AppendUTF8(s, it->second);
    } else {
      s.append(text.substr(i, len));
    }
    i += len;
  }
  return s;
}

namespace detail {

AstralStandIns& FieldStandIns(ImGuiID id) {
  Fields& f = allFields()[ImGui::GetCurrentContext()];
  const int now = ImGui::GetFrameCount();
  // Tables of fields no longer drawn are let go (a field drawn again starts
  // afresh: only the one holding the keyboard needs its table to last).
  if (f.byID.size() > 64) {
    std::erase_if(f.byID, [&](const auto& e) { return now - e.second.frame > 2 && e.first != f.active; });
  }
  Fields::Entry& e = f.byID[id];
  e.frame = now;
  return e.table;
}

bool RetryFresh(ImGuiID id, AstralStandIns& table, std::string_view value, std::string* shown) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  // The field holding the keyboard still shows the stand-ins it was given.
  if (g == nullptr || g->ActiveId == id) return false;
  AstralStandIns fresh;
  if (!fresh.Encode(value, shown)) return false;
  table = std::move(fresh);
  return true;
}

void NoteGuardedField(ImGuiID id) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr || g->ActiveId != id) return;
  Fields& f = allFields()[g];
  f.active = id;
  f.activeFrame = ImGui::GetFrameCount();
}

}  // namespace detail

bool GuardedHintInput(const char* id, const char* hint, std::string* value, ImGuiInputTextFlags flags,
                      ImGuiInputTextCallback callback, void* user) {
  bool result = false;
  EditKeepingAstral(ImGui::GetID(id), value, [&](std::string* v) {
    const std::string was = *v;
    v->resize(std::max<std::size_t>(v->size() + 256, 512), '\0');
    result = ImGui::InputTextWithHint(id, hint, v->data(), v->size(), flags, callback, user);
    v->resize(std::strlen(v->c_str()));
    return *v != was;
  });
  return result;
}

bool GuardedFieldActive() { return activeTable() != nullptr; }

void EncodeTypedText(char* buf) {
  if (!HasAstral(buf)) return;
  const std::string enc = EncodeForActiveField(buf);
  std::memcpy(buf, enc.data(), enc.size());  // never longer than the text
  buf[enc.size()] = 0;
}

std::string EncodeForActiveField(std::string_view text) {
  AstralStandIns* t = HasAstral(text) ? activeTable() : nullptr;
  std::string enc;
  if (t == nullptr || !t->Encode(text, &enc)) return std::string(text);
  return enc;
}

std::string DecodeForActiveField(std::string_view text) {
  AstralStandIns* t = activeTable();
  return t == nullptr ? std::string(text) : t->Decode(text);
}

}  // namespace workspace
