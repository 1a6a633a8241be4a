#include "internal/ui/kit/frame.h"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "internal/ui/kit/linebreak.h"
#include "internal/ui/theme/glyphs.h"

namespace workspace {

void Frame::Begin(float w, float h, double nowSec) {
  Width = w;
  Height = h;
  now_ = nowSec;
  InFrame = true;
  animating_ = false;
  redrawAt_ = INFINITY;
  keyboardHeld_ = false;
  keyboardTakers_.clear();
  toastKeepClear_.clear();
  lastTips_.swap(tips_);
  tips_.clear();
  tipShown_ = false;
}

bool Frame::KeyboardHeld() const {
  if (keyboardHeld_) return true;
  const ImGuiContext* g = ImGui::GetCurrentContext();
  return g != nullptr && g->OpenPopupStack.Size > 0;
}

void Frame::End() {
  // The frame's overlays are all declared: typed input goes to its taker
  // only when none of them holds the keyboard.
  const bool free = !KeyboardHeld();
  auto takers = std::move(keyboardTakers_);
  keyboardTakers_.clear();
  for (auto& take : takers) take(free);
  keyboardHeld_ = false;
  InFrame = false;
  // Forget tweens no element asked for in the last two seconds.
  for (auto it = tweens_.begin(); it != tweens_.end();) {
    if (now_ - it->second.lastUsed > 2.0) {
      it = tweens_.erase(it);
    } else {
      ++it;
    }
  }
}

ImDrawList* Frame::DL() const { return ImGui::GetWindowDrawList(); }
ImFont* Frame::UIFont() const { return Assets && Assets->UI ? Assets->UI : ImGui::GetFont(); }
ImFont* Frame::MonoFont() const { return Assets && Assets->Mono ? Assets->Mono : UIFont(); }

namespace {

// True when `font` has a glyph of its own for every character of `s` the
// atlas draws.
bool holdsEvery(ImFont* font, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const theme::TextPiece piece = theme::PieceAt(s, i);
    if (piece.kind == theme::TextPiece::Atlas &&
        (piece.bytes == 1 || font->FindGlyphNoFallback(static_cast<ImWchar>(piece.cp)) == nullptr)) {
      return false;
    }
    i += std::size_t(piece.bytes);
  }
  return true;
}

// The monospace face holds Latin and symbols only: a text with a character it
// lacks (Chinese names and paths, for one) is drawn in the UI face instead of
// showing "?" boxes. Characters the glyph cache draws need no face.
ImFont* faceFor(ImFont* mono, ImFont* ui, std::string_view s) {
  if (mono == ui || mono == nullptr) return ui;
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return mono;
  return holdsEvery(mono, s) ? mono : ui;
}

// A tooltip's lines: the kit's line breaking, kept here so the frame needs
// nothing above it.
std::vector<std::string> tipLines(const Frame& f, std::string_view text, float size, float width) {
  return BreakLines(text, width, [&](std::string_view s) { return f.Measure(s, size).x; });
}

// Draws (with `dl`) or only measures text holding characters the window's
// glyph cache draws (above U+FFFF, emoji pictures): the runs between them go
// to the atlas font as any text does, those characters to the cache, placed
// on the font's baseline with the cache's advance; variation selectors draw
// nothing. Returns the size as ImFont::CalcTextSizeA gives it for other
// text, so that measuring, wrapping and cutting agree with what is drawn.
ImVec2 cachedText(theme::AstralGlyphs& cache, ImFont* font, float px, float em, bool mono, std::string_view s,
                  ImDrawList* dl, ImVec2 pos, ImU32 col, bool bold) {
  const float baseline = cache.Baseline(font) * px / font->FontSize;
  const char* const begin = s.data();
  std::size_t i = 0, run = 0;
  float x = 0, y = 0, width = 0;
  auto flush = [&](std::size_t to) {
    if (to == run) return;
    if (dl != nullptr) {
      dl->AddText(font, px, ImVec2(pos.x + x, pos.y + y), col, begin + run, begin + to);
      if (bold) dl->AddText(font, px, ImVec2(pos.x + x + 0.45f, pos.y + y), col, begin + run, begin + to);
    }
    x += font->CalcTextSizeA(px, FLT_MAX, 0, begin + run, begin + to).x;
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n') {
      flush(i);
      width = std::max(width, x);
      x = 0;
      y += px;
      run = ++i;
      continue;
    }
    if (b < 0xC2) {
      ++i;
      continue;
    }
    const theme::TextPiece piece = theme::PieceAt(s, i);
    if (piece.kind == theme::TextPiece::Atlas) {
      i += std::size_t(piece.bytes);
      continue;
    }
    flush(i);
    i += std::size_t(piece.bytes);
    run = i;
    if (piece.kind == theme::TextPiece::Nothing) continue;
    const theme::AstralGlyph& g = cache.Find(piece.cp, em, mono, piece.style);
    const float k = em / g.Em, adv = g.Advance * k;
    if (dl != nullptr) {
      const ImVec2 pen(pos.x + x, pos.y + y + baseline);
      if (g.Texture == nullptr) {
        dl->AddRect(ImVec2(pen.x + adv * 0.12f, pen.y - em * 0.7f), ImVec2(pen.x + adv * 0.88f, pen.y), col);
      } else if (g.X1 > g.X0) {
        const ImVec2 qa(pen.x + g.X0 * k, pen.y + g.Y0 * k), qb(pen.x + g.X1 * k, pen.y + g.Y1 * k);
        const ImU32 tint = g.Colour ? (col | ~IM_COL32_A_MASK) : col;
        dl->AddImage(g.Texture, qa, qb, ImVec2(g.U0, g.V0), ImVec2(g.U1, g.V1), tint);
        if (bold && !g.Colour)
          dl->AddImage(g.Texture, ImVec2(qa.x + 0.45f, qa.y), ImVec2(qb.x + 0.45f, qb.y), ImVec2(g.U0, g.V0),
                       ImVec2(g.U1, g.V1), tint);
      }
    }
    x += adv;
  }
  flush(s.size());
  width = std::max(width, x);
  // A line feed at the very end adds no line (as CalcTextSizeA counts).
  return ImVec2(width, x == 0 && y > 0 ? y : y + px);
}

}  // namespace

Frame::Face Frame::FaceFor(std::string_view s, float size, bool mono) const {
  ImFont* ui = UIFont();
  ImFont* font = mono ? faceFor(MonoFont(), ui, s) : ui;
  const float px = size * Zoom;
  if (font != ui || Assets == nullptr) return {font, px};
  const float uiPx = px * Assets->UIEm;
  // Small text uses the small face when it holds every character, so it is
  // drawn near the size it was rasterised at.
  if (ImFont* small = Assets->UISmall; small != nullptr && uiPx < (small->FontSize + ui->FontSize) / 2 &&
                                        holdsEvery(small, s)) {
    return {small, uiPx};
  }
  return {ui, uiPx};
}

void Frame::Text(ImVec2 pos, std::string_view s, float size, theme::Color c, bool mono, int weight,
                 ImDrawList* dl) const {
  if (s.empty()) return;
  dl = dl ? dl : DL();
  auto [font, px] = FaceFor(s, size, mono);
  theme::GlyphWants::Shared().WantMissing(Assets != nullptr && font == Assets->UISmall ? UIFont() : font, s);
  // Monospace text the monospace face cannot draw yet (kana, Hangul, Chinese)
  // is drawn by the interface face this once, and asks the monospace face for
  // its characters, so that the line keeps its face once the atlas has them.
  if (mono && font != MonoFont() && MonoFont() != nullptr) theme::GlyphWants::Shared().WantMissing(MonoFont(), s);
  if (Assets != nullptr && Assets->Astral != nullptr && theme::MayDrawFromCache(s)) {
    cachedText(*Assets->Astral, font, px, size * Zoom, font == MonoFont() && font != UIFont(), s, dl, pos, Col(c),
               weight >= 600);
    return;
  }
  dl->AddText(font, px, pos, Col(c), s.data(), s.data() + s.size());
  if (weight >= 600) dl->AddText(font, px, ImVec2(pos.x + 0.45f, pos.y), Col(c), s.data(), s.data() + s.size());
}

ImVec2 Frame::Measure(std::string_view s, float size, bool mono) const {
  auto [font, px] = FaceFor(s, size, mono);
  if (font == nullptr || s.empty()) return ImVec2(0, px);
  if (Assets != nullptr && Assets->Astral != nullptr && theme::MayDrawFromCache(s)) {
    return cachedText(*Assets->Astral, font, px, size * Zoom, font == MonoFont() && font != UIFont(), s, nullptr,
                      ImVec2(0, 0), 0, false);
  }
  return font->CalcTextSizeA(px, FLT_MAX, 0, s.data(), s.data() + s.size());
}

void Frame::TextClipped(ImVec2 pos, std::string_view s, float size, theme::Color c, float maxWidth, bool mono,
                        int weight, ImDrawList* dl) {
  if (Measure(s, size, mono).x <= maxWidth) {
    Text(pos, s, size, c, mono, weight, dl);
    return;
  }
  const std::string_view ell = "…";
  float ellW = Measure(ell, size, mono).x;
  std::size_t end = s.size();
  while (end > 0) {
    // Step back one UTF-8 character (with its variation selector).
    do {
      end--;
    } while (end > 0 && ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 || theme::SelectorAt(s, end) != 0));
    if (Measure(s.substr(0, end), size, mono).x + ellW <= maxWidth) break;
  }
  std::string cut(s.substr(0, end));
  cut += ell;
  Text(pos, cut, size, c, mono, weight, dl);
  const ImVec2 drawn = Measure(cut, size, mono);
  HoverTip(pos, ImVec2(pos.x + drawn.x, pos.y + drawn.y), s);
}

void Frame::HoverTip(ImVec2 min, ImVec2 max, std::string_view text) {
  if (text.empty() || ImGui::GetCurrentContext() == nullptr) return;
  const ImVec4 area(min.x, min.y, max.x, max.y);
  if (!ImGui::IsMouseHoveringRect(min, max, false) ||
      !ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_ChildWindows)) {
    return;
  }
  auto same = [&](const restingTip& t) {
    return t.area.x == area.x && t.area.y == area.y && t.area.z == area.z && t.area.w == area.w;
  };
  auto was = std::find_if(lastTips_.begin(), lastTips_.end(), same);
  const double since = was != lastTips_.end() ? was->since : now_;
  tips_.push_back({area, since});
  if (tipShown_) return;
  if (now_ - since < 0.5) {
    // A resting pointer sends no input: ask for the frame that shows it.
    RedrawAt(since + 0.5);
    return;
  }
  tipShown_ = true;
  const float size = 12, pad = 8 * Zoom, margin = 6 * Zoom;
  const float maxW = std::max(40.0f, std::min(360 * Zoom, Width - 2 * margin) - 2 * pad);
  std::vector<std::string> lines;
  float w = 0;
  for (auto& line : tipLines(*this, text, size, maxW)) {
    w = std::max(w, Measure(line, size).x);
    lines.push_back(std::move(line));
  }
  const float lineH = size * Zoom * 1.45f;
  const float panelW = w + 2 * pad, panelH = lineH * float(lines.size()) + 2 * pad - (lineH - size * Zoom * 1.2f);
  float x = std::clamp(min.x, margin, std::max(margin, Width - margin - panelW));
  float y = max.y + 6 * Zoom;
  if (y + panelH > Height - margin) y = min.y - 6 * Zoom - panelH;
  if (TipsBeside && std::isfinite(TipsBesideLeft)) {
    x = std::min(min.x, TipsBesideLeft) - 6 * Zoom - panelW;
    if (x >= margin) {
      y = (min.y + max.y) / 2 - panelH / 2;
    } else {
      x = std::clamp(max.x - panelW, margin, std::max(margin, Width - margin - panelW));
    }
  } else if (TipsBeside) {
    x = min.x - 6 * Zoom - panelW;
    if (x < margin) x = std::min(max.x + 6 * Zoom, std::max(margin, Width - margin - panelW));
    y = (min.y + max.y) / 2 - panelH / 2;
  }
  y = std::clamp(y, margin, std::max(margin, Height - margin - panelH));
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const theme::Theme& t = theme;
  dl->AddRectFilled(ImVec2(x + 1, y + 3), ImVec2(x + panelW + 1, y + panelH + 3),
                    t.Dark ? IM_COL32(0, 0, 0, 70) : IM_COL32(24, 24, 27, 28), 8);
  dl->AddRectFilled(ImVec2(x, y), ImVec2(x + panelW, y + panelH), Col(theme::WithAlpha(t.Surface, 255)), 8);
  dl->AddRect(ImVec2(x, y), ImVec2(x + panelW, y + panelH), Col(t.Border), 8);
  float ly = y + pad;
  for (const auto& line : lines) {
    Text(ImVec2(x + pad, ly), line, size, t.Text, false, 400, dl);
    ly += lineH;
  }
}

void Frame::Icon(const theme::Icon& icon, ImVec2 center, float size, theme::Color c, float rotateDeg,
                 ImDrawList* dl) const {
  if (Assets == nullptr || Assets->IconTexture == nullptr) return;
  auto it = Assets->IconIndex.find(&icon);
  if (it == Assets->IconIndex.end()) return;
  dl = dl ? dl : DL();
  int col = it->second % Assets->IconColumns, row = it->second / Assets->IconColumns;
  float u0 = float(col * Assets->IconCell) / Assets->IconAtlasW,
        v0 = float(row * Assets->IconCell) / Assets->IconAtlasH;
  float u1 = u0 + float(Assets->IconCell) / Assets->IconAtlasW, v1 = v0 + float(Assets->IconCell) / Assets->IconAtlasH;
  float h = size * Zoom / 2;
  if (rotateDeg == 0) {
    dl->AddImage(Assets->IconTexture, ImVec2(center.x - h, center.y - h), ImVec2(center.x + h, center.y + h),
                 ImVec2(u0, v0), ImVec2(u1, v1), Col(c));
    return;
  }
  float a = rotateDeg * 3.14159265f / 180.0f, cs = std::cos(a), sn = std::sin(a);
  auto rot = [&](float x, float y) { return ImVec2(center.x + x * cs - y * sn, center.y + x * sn + y * cs); };
  dl->AddImageQuad(Assets->IconTexture, rot(-h, -h), rot(h, -h), rot(h, h), rot(-h, h), ImVec2(u0, v0), ImVec2(u1, v0),
                   ImVec2(u1, v1), ImVec2(u0, v1), Col(c));
}

void Frame::Spinner(ImVec2 center, float size, theme::Color c, ImDrawList* dl) {
  dl = dl ? dl : DL();
  float r = size * Zoom / 2 - 1;
  float start = float(now_ * 6.0);
  dl->PathArcTo(center, r, start, start + 4.2f, 20);
  dl->PathStroke(Col(c), 0, 1.6f);
  animating_ = true;
}

float Frame::Animate(std::string_view key, float target, int ms, theme::Easing curve, float initial) {
  Tween& t = tweens_[std::string(key)];
  t.lastUsed = now_;
  if (!t.init && !std::isnan(initial) && initial != target) {
    t.init = true;
    t.from = t.value = initial;
    t.to = target;
    t.start = now_;
    t.ms = ms;
    t.curve = curve;
    animating_ = true;
    return initial;
  }
  if (!t.init) {
    t.init = true;
    t.from = t.to = t.value = target;
    t.start = now_;
    t.ms = ms;
    t.curve = curve;
    return target;
  }
  if (target != t.to) {
    t.from = t.value;
    t.to = target;
    t.start = now_;
    t.ms = ms;
    t.curve = curve;
  }
  float p = t.ms <= 0 ? 1.0f : float((now_ - t.start) * 1000.0 / t.ms);
  if (p >= 1) {
    t.value = t.to;
  } else {
    t.value = t.from + (t.to - t.from) * theme::Ease(t.curve, p);
    animating_ = true;
  }
  return t.value;
}

bool& Frame::Local(std::string_view key, bool initial) {
  auto [it, inserted] = locals_.try_emplace(std::string(key), initial);
  return it->second;
}

Frame::Hit Frame::Button(std::string_view key, ImVec2 min, ImVec2 max, std::string_view tooltip, bool enabled) {
  Hit h;
  if (max.x - min.x < 1 || max.y - min.y < 1) return h;
  ImGui::SetCursorScreenPos(min);
  ImGui::PushID(key.data(), key.data() + key.size());
  if (!enabled) ImGui::BeginDisabled();
  h.clicked = ImGui::InvisibleButton("##hit", ImVec2(max.x - min.x, max.y - min.y));
  h.hovered = enabled && ImGui::IsItemHovered();
  h.pressed = enabled && ImGui::IsItemActive();
  h.focused = enabled && ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  if (Registry) {
    ElementRecord r;
    r.Key = std::string(key);
    r.Min = min;
    r.Max = max;
    r.Disabled = !enabled;
    r.Focused = ImGui::IsItemFocused();
    Registry->Elements.push_back(std::move(r));
  }
  if (!enabled) {
    ImGui::EndDisabled();
    h.clicked = false;
  }
  ImGui::PopID();
  // A hover waiting for its tooltip keeps the frames coming (no input may
  // arrive while the pointer rests).
  HoverTip(min, max, tooltip);
  return h;
}

ElementRecord* Frame::Recorded(std::string_view key) {
  if (!Registry) return nullptr;
  for (auto it = Registry->Elements.rbegin(); it != Registry->Elements.rend(); ++it)
    if (it->Key == key) return &*it;
  return nullptr;
}

}  // namespace workspace
