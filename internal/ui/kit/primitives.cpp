/*
 * Draws the shared widgets of the interface with Dear ImGui: buttons, pills, switches, inputs,
 * menus, toasts, error texts and modal dialogs. Many of them take their hits from Frame::Button
 * and keep animations in the frame under the caller's key, so a key must stay the same from frame
 * to frame and belong to one widget. Dialogs share two thread-local records: `layer` counts the
 * shells left begun between beginModalLayer and endModalLayer, and `dialogKeys` carries focus and
 * Enter from renderModalShell to the buttons its body draws. The rest is layout arithmetic,
 * wrapping and shortening of text, shortcut keys and the wiping of ImGui's input buffers.
 */
#include "internal/ui/kit/primitives.h"
#include "internal/ui/kit/astral_fields.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "internal/core/secret.h"
#include "internal/ui/kit/linebreak.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/theme/glyphs.h"

namespace workspace {

using theme::Color;
using theme::Palette;

// ---- responsive ----

bool compactWorkspace(const Frame& f) { return !f.InFrame || f.Width <= kSmallWidth; }
// Outside a frame the width is not consulted and the layout counts as narrow. Inside one the limit
// itself is not narrow, whereas compactWorkspace includes its own limit.
bool narrowWorkspace(const Frame& f) { return !f.InFrame || f.Width < kNarrowWidth; }
// In the compact layout 44 is a floor, not a fixed size: 22 becomes 44 and 50 stays 50.
float controlSize(const Frame& f, float size) { return compactWorkspace(f) ? std::max(size, 44.0f) : size; }

bool rightCaptionBand(const TitleBarMeasures& tb) {
  return tb.RightInset > 0 && tb.CaptionHeight > 0 && tb.CaptionBottom == tb.CaptionHeight;
}

float workspaceTopBarHeight(const TitleBarMeasures& tb, float minHeight) {
  // With such a band the bar takes exactly its height, even when that is less than `minHeight`;
  // otherwise the larger of the two counts.
  if (rightCaptionBand(tb)) return tb.CaptionHeight;
  return std::max(tb.CaptionHeight, minHeight);
}

// ---- kit ----

float applyPressMicro(Frame& f, std::string_view key, bool pressed) {
  // The suffix keeps this animation apart from others stored under the same widget key, such as
  // "/bar" or "/sw-pos".
  std::string k = std::string(key) + "/press-scale";
  float v = f.Animate(k, pressed ? 0.975f : 1.0f, 130, theme::Easing::EaseOut);
  // A value of 0.5 or less is taken as no scaling, so a zero from the animation cannot shrink the
  // widget to a point.
  return (v != 1 && v > 0.5f) ? v : 1.0f;
}

// Must be paired with endFullWindow in the same frame: the window and the pushed padding both stay
// open until then. ImGui wants End after every Begin, whatever Begin returned, so its result is
// not looked at.
void beginFullWindow(Frame& f, const char* id) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(f.Width, f.Height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNavFocus);
}

void endFullWindow() {
  ImGui::End();
  ImGui::PopStyleVar();
}

// Gives the top of a text line centred on `mid`, set one unit higher. With mid 50, size 12 and
// zoom 1 that is 50 - 6 - 1 = 43.
float textTop(const Frame& f, float mid, float size) { return mid - size * f.Zoom / 2 - 1; }

// Moves `p` along the line to `c`: with c at 10, p at 20 and s 0.975 the result is 19.75. Applied
// to both corners of a box it shrinks the box around its middle.
ImVec2 scaledAround(ImVec2 c, ImVec2 p, float s) { return ImVec2(c.x + (p.x - c.x) * s, c.y + (p.y - c.y) * s); }

void pressBox(Frame& f, std::string_view key, const Frame::Hit& hit, ImVec2 a, ImVec2 b, float radius, Color bg,
              Color border) {
  // Only the drawing shrinks. The hit was tested on the full box, so a press near the edge does
  // not fall off the button as it gets smaller.
  float s = applyPressMicro(f, key, hit.pressed);
  ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  ImVec2 sa = scaledAround(c, a, s), sb = scaledAround(c, b, s);
  if (bg.A > 0) f.DL()->AddRectFilled(sa, sb, Col(bg), radius);
  if (border.A > 0) f.DL()->AddRect(sa, sb, Col(border), radius);
}

namespace {

void box(ImDrawList* dl, ImVec2 a, ImVec2 b, float radius, Color bg, Color border, float borderW = 1) {
  if (bg.A) dl->AddRectFilled(a, b, Col(bg), radius);
  if (border.A && borderW > 0) dl->AddRect(a, b, Col(border), radius, 0, borderW);
}

}  // namespace

// The icon grows with the button only within bounds: 22 gives 12.54, raised to 13; 25 gives 14.25;
// 40 gives 22.8, cut to 16.
float closeButtonIconSize(float size) { return std::clamp(0.57f * size, 13.0f, 16.0f); }

ButtonResult closeButton(Frame& f, std::string_view key, std::string_view label, float size, const Palette& p,
                         ImVec2 pos) {
  // The box is enlarged for the compact layout, but the icon is still sized from the requested
  // `size`. A button of 22 there has a box of 44 around an icon of 13.
  float side = controlSize(f, size);
  ButtonResult r;
  r.min = pos;
  r.max = ImVec2(pos.x + side, pos.y + side);
  auto hit = f.Button(key, r.min, r.max, label);
  r.clicked = hit.clicked;
  r.hovered = hit.hovered;
  r.pressed = hit.pressed;
  Color fg = p.TextSecondary, bg = p.SubSheet, border = p.BorderSubtle;
  if (hit.pressed) {
    fg = p.TextPrimary;
    bg = p.VermilionSoft;
    border = p.Vermilion;
  } else if (hit.hovered) {
    fg = p.TextPrimary;
    bg = p.Dock;
    border = p.BorderStrong;
  }
  float s = applyPressMicro(f, key, hit.pressed);
  ImVec2 c((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
  ImDrawList* dl = f.DL();
  box(dl, scaledAround(c, r.min, s), scaledAround(c, r.max, s), 6, bg, border);
  f.Icon(theme::IconClose, c, closeButtonIconSize(size) * s, fg);
  // The ring uses the unscaled corners, so it keeps still while the box inside it shrinks under a
  // press.
  if (hit.focused) dl->AddRect(r.min, r.max, Col(p.Accent), 6, 0, 1.5f);
  return r;
}

ButtonResult compactIconButton(Frame& f, std::string_view key, std::string_view label, const theme::Icon& icon,
                               bool active, const Palette& p, ImVec2 a, ImVec2 b) {
  ButtonResult r;
  r.min = a;
  r.max = b;
  auto hit = f.Button(key, r.min, r.max, label);
  r.clicked = hit.clicked;
  r.hovered = hit.hovered;
  r.pressed = hit.pressed;
  Color bg{}, ic = p.TextSecondary;
  // Pressed and active share one look and win over hover. Keyboard focus has no ring here, so it
  // borrows the hover colours.
  if (hit.pressed || active) {
    bg = p.AccentSoft;
    ic = p.Accent;
  } else if (hit.hovered || hit.focused) {
    bg = p.Hover;
    ic = p.TextPrimary;
  }
  float s = applyPressMicro(f, key, hit.pressed);
  ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  box(f.DL(), scaledAround(c, r.min, s), scaledAround(c, r.max, s), 8, bg, Color{});
  f.Icon(icon, c, 18 * s, ic);
  return r;
}

ButtonResult compactIconButton(Frame& f, std::string_view key, std::string_view label, const theme::Icon& icon,
                               bool active, const Palette& p, ImVec2 pos) {
  return compactIconButton(f, key, label, icon, active, p, pos, ImVec2(pos.x + 44, pos.y + 44));
}

float renderDizarTrayNavRow(Frame& f, std::string_view key, const theme::Icon* icon, std::string_view label,
                            std::string_view meta, bool active, const Palette& p, const std::function<void()>& onClick,
                            ImVec2 pos, float width) {
  float h = controlSize(f, 31);
  ImVec2 a = pos, b(pos.x + width, pos.y + h);
  auto hit = f.Button(key, a, b, {});
  Color bg{};
  if (hit.pressed)
    bg = p.RowSelect;
  else if (active)
    bg = p.TrayActive;
  else if (hit.hovered)
    bg = p.Hover;
  float s = applyPressMicro(f, key, hit.pressed);
  ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  ImDrawList* dl = f.DL();
  box(dl, scaledAround(c, a, s), scaledAround(c, b, s), 8, bg, Color{});
  float x = a.x, mid = (a.y + b.y) / 2;
  // The bar fades in and out with `active` rather than switching, so for a moment two rows can
  // both show one when the selection moves.
  float barAlpha = f.Animate(std::string(key) + "/bar", active ? 1.0f : 0.0f, 130);
  if (barAlpha > 0.01f) dl->AddRectFilled(ImVec2(x, mid - 7), ImVec2(x + 2.5f, mid + 7), ColA(p.Accent, barAlpha), 2);
  x += 2.5f + 5.5f;
  Color fg = active ? p.TextPrimary : p.TextSecondary;
  if (icon != nullptr) {
    f.Icon(*icon, ImVec2(x + 6.5f, mid), 13, fg);
    x += 13 + 7;
  }
  float metaW = meta.empty() ? 0 : f.Measure(meta, 10.5f, true).x;
  // What is left for the label between the icon and the right edge or the meta text. For a row 200
  // wide starting at 0 with an icon, x is 28 and the label gets 200 - 8 - 28 = 164; a meta text 30
  // wide takes 36 more and leaves 128.
  float labelMax = b.x - 8 - x - (metaW > 0 ? metaW + 6 : 0);
  f.TextClipped(ImVec2(x, mid - 12.5f * f.Zoom / 2 - 1), label, 12.5f, fg, labelMax, false, active ? 500 : 400);
  if (!meta.empty()) f.Text(ImVec2(b.x - 8 - metaW, mid - 10.5f * f.Zoom / 2 - 1), meta, 10.5f, p.TextMuted, true);
  // The callback runs after the row is drawn, so whatever it changes cannot alter the row halfway
  // through.
  if (hit.clicked && onClick) onClick();
  return h;
}

ImVec2 renderSegmentedPills(Frame& f, std::string_view key, const std::vector<std::string>& labels, int selected,
                            const std::function<void(int)>& onSelect, const Palette& p, ImVec2 pos, float maxWidth) {
  const bool small = compactWorkspace(f);
  // Asking for size 0 gives no minimum width in the wide layout and 44 in the compact one.
  const float h = controlSize(f, 25), minW = controlSize(f, 0);
  std::vector<ImVec2> sizes;
  for (const auto& l : labels) sizes.emplace_back(std::max(minW, f.Measure(l, 11.5f).x + 22), h);
  // Lay out (wrapping in the small layout).
  std::vector<ImVec2> at;
  float x = 2, y = 2, rowW = 0;
  for (auto sz : sizes) {
    // Pills wrap only in the compact layout. The test x > 2 keeps the first pill of a row where it
    // is, so one wider than `maxWidth` does not leave an empty row above it.
    if (small && x > 2 && x + sz.x + 2 > maxWidth) {
      x = 2;
      y += h + 2;
    }
    at.emplace_back(x, y);
    x += sz.x + 2;
    rowW = std::max(rowW, x);
  }
  // rowW already holds the gap after the last pill: two pills of 50 move x from 2 to 54 to 106,
  // and 106 is the full width. The compact layout takes all of `maxWidth` instead.
  ImVec2 total(small ? maxWidth : rowW, y + h + 2);
  box(f.DL(), pos, ImVec2(pos.x + total.x, pos.y + total.y), 8, p.SubSheet, p.BorderSubtle);
  for (std::size_t i = 0; i < labels.size(); i++) {
    std::string k = std::string(key) + "-" + std::to_string(i);
    ImVec2 a(pos.x + at[i].x, pos.y + at[i].y), b(a.x + sizes[i].x, a.y + h);
    auto hit = f.Button(k, a, b, {});
    bool sel = int(i) == selected;
    Color bg{};
    if (hit.pressed)
      bg = p.TrayActive;
    else if (sel)
      bg = p.AccentSoft;
    else if (hit.hovered)
      bg = p.Hover;
    box(f.DL(), a, b, 6, bg, Color{});
    ImVec2 ts = f.Measure(labels[i], 11.5f);
    f.Text(ImVec2((a.x + b.x - ts.x) / 2, (a.y + b.y - ts.y) / 2), labels[i], 11.5f, sel ? p.Accent : p.TextSecondary,
           false, sel ? 600 : 400);
    // `onSelect` must be set, as it is called without a test. It also runs for the pill that is
    // already selected.
    if (hit.clicked) onSelect(int(i));
  }
  return total;
}

// The margin is the sum of both sides, as the panel is centred: in a compact window 400 wide the
// panel gets at most 388, which leaves 6 on each side.
ModalGeometry modalGeometry(const Frame& f, float requestedWidth) {
  ModalGeometry g;
  g.margin = compactWorkspace(f) ? 12 : 24;
  g.width = std::min(requestedWidth, f.Width - g.margin);
  g.maxHeight = std::min(740.0f, f.Height - g.margin);
  return g;
}

float dialogBodyMaxHeight(const Frame& f, float reserved) {
  // `reserved` is what the dialog's other parts take. In a window 600 high with 120 reserved the
  // body may be min(740, 576) - 120 - 2 = 454; 32 is the floor when hardly anything is left.
  return std::max(32.0f, std::min(740.0f, f.Height - 24) - reserved - 2);
}

float tabbedBodyHeight(const Frame& f, std::string_view key, float contentH, float tallest, float reserved) {
  // The tallest page seen per dialog, at the zoom it was seen at. UI thread.
  static std::unordered_map<std::string, std::pair<float, float>> seen;
  // A new key starts as {0, 0}, so its first call falls into the zoom branch below and records the
  // current zoom.
  auto& [h, zoom] = seen[std::string(key)];
  if (zoom != f.Zoom) {
    // Heights measured at another zoom say nothing about this one, so the record starts again.
    h = 0;
    zoom = f.Zoom;
  }
  // The recorded height only grows at a given zoom, so changing tabs does not make the dialog
  // jump: after a page of 300, a page of 200 still gets 300, unless the window allows less.
  h = std::max(h, contentH);
  return std::min(std::max(h, tallest), dialogBodyMaxHeight(f, reserved));
}

namespace {

// The dialogs of the running modal layer: how many shells are still begun
// (each later one nests inside, so it lies above and blocks the earlier), and
// the popups that are modal shells. UI thread only; one window's frame at a time.
struct modalLayerState {
  bool active = false;
  int begun = 0;
  // Ids are added once and stay after their dialog has closed. endModalLayer uses the list to tell
  // these dialogs from other popups, which it must not close.
  std::vector<ImGuiID> shells;
};
thread_local modalLayerState layer;

// The keyboard answers of the dialogs: for each shell, the footer button that
// holds the focus (-1: its default one), and for the shell whose body is
// being drawn, its buttons so far.
struct dialogKeysState {
  // Holds an entry only once the focus has been moved by key; renderModalShell erases it when the
  // dialog appears again.
  std::unordered_map<ImGuiID, int> focus;
  struct Body {
    ImGuiID id = 0;
    bool answers = false;  // on top and not appearing: Enter and Tab count
    int buttons = 0, defaultIdx = -1, focused = -1;
    // An Enter press nobody has answered yet; the first focused button to see it clears it.
    bool enter = false;
  };
  std::vector<Body> bodies;  // nested shells draw their bodies inside each other
};
thread_local dialogKeysState dialogKeys;

// Without key repeat, so a held Enter or Tab acts once.
bool keyPressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

ImGuiID shellId(const bool* open, std::string_view title) {
  // The title is the identity: a dialog whose title changes while it is open becomes a different
  // popup, and two with the same title are one.
  if (!title.empty()) return ImHashStr(title.data(), title.size(), ImHashStr("velmora-modal"));
  // Without a title the address of the caller's flag is hashed, not its value. The flag must
  // therefore stay at the same address for as long as the dialog is open.
  return ImHashData(&open, sizeof open, ImHashStr("velmora-modal"));
}

// A soft drop shadow under the current window: layered rounded rectangles
// (a linear ramp standing in for the blur) drawn only outside the window's
// rectangle and moved to the front of its draw list, so they lie above the
// dimmed backdrop and below the panel.
void dropShadowBehindWindow(const Palette& p, float rounding) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w == nullptr || w->Size.x < 2 || w->Size.y < 2) return;
  ImDrawList* dl = w->DrawList;
  const ImVec2 a = w->Pos, b(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 vMin(vp->Pos.x - 1, vp->Pos.y - 1), vMax(vp->Pos.x + vp->Size.x + 1, vp->Pos.y + vp->Size.y + 1);
  const float offsetY = p.Dark ? 24 : 16, blur = p.Dark ? 60 : 44, alpha = p.Dark ? 0.58f : 0.16f;
  const int rgb[3] = {p.Dark ? 0 : 24, p.Dark ? 0 : 24, p.Dark ? 0 : 27};
  constexpr int kLayers = 12;
  // Each layer's own opacity, so that all of them together give `alpha`.
  const float each = 1 - std::pow(1 - alpha, 1.0f / kLayers);
  // Stacked layers multiply what they let through, so twelve of them leave (1 - each)^12 = 1 -
  // alpha. For alpha 0.58 `each` is about 0.07, which makes 18 of 255; for 0.16 it is about 0.014,
  // which makes 4.
  const ImU32 col = IM_COL32(rgb[0], rgb[1], rgb[2], int(std::lround(each * 255)));
  // Above, below, left and right of the panel. The four areas do not overlap, since a place
  // covered twice would come out darker.
  const ImRect outside[4] = {{vMin, ImVec2(vMax.x, a.y)},
                             {ImVec2(vMin.x, b.y), vMax},
                             {ImVec2(vMin.x, a.y), ImVec2(a.x, b.y)},
                             {ImVec2(b.x, a.y), ImVec2(vMax.x, b.y)}};
  // The index of the command added next; everything drawn for the shadow is found again through
  // it.
  const int first = dl->CmdBuffer.Size;
  dl->AddDrawCmd();
  for (const ImRect& r : outside) {
    if (r.GetWidth() <= 0 || r.GetHeight() <= 0) continue;
    dl->PushClipRect(r.Min, r.Max, false);
    for (int i = 0; i < kLayers; i++) {
      // From half the blur inside the shadow's edge to half of it outside.
      const float grow = blur * ((i + 0.5f) / kLayers - 0.5f);
      // With a blur of 60 `grow` runs from -27.5 to 27.5, so the layers end at different distances
      // and the edge fades. The corner radius follows it and stops at 0, as 14 - 27.5 would be
      // negative.
      dl->AddRectFilled(ImVec2(a.x - grow, a.y + offsetY - grow), ImVec2(b.x + grow, b.y + offsetY + grow), col,
                        std::max(0.0f, rounding + grow));
    }
    dl->PopClipRect();
  }
  dl->AddDrawCmd();
  // Everything from `first` up to the fresh last command goes to the front.
  ImVector<ImDrawCmd>& cmds = dl->CmdBuffer;
  // Swaps the window's own commands with the shadow's and leaves the last one in place: A B S1 S2
  // L becomes S1 S2 A B L. Each command carries its own offset into the index buffer, so the new
  // order still draws the right triangles.
  std::rotate(cmds.Data, cmds.Data + first, cmds.Data + cmds.Size - 1);
  // The fresh command must not stay empty: an empty one that matches the
  // command before it is merged into it, whose indices no longer end where
  // the buffer does. One invisible pixel keeps it apart.
  dl->AddRectFilled(a, ImVec2(a.x + 1, a.y + 1), IM_COL32(0, 0, 0, 1));
}

}  // namespace

// From here until endModalLayer, renderModalShell leaves open dialogs begun so that the next one
// nests inside. The two calls must be paired within a frame.
void beginModalLayer() {
  layer.active = true;
  layer.begun = 0;
}

void endModalLayer() {
  // The popup depth below this layer's dialogs. It has to be read before the loop, because each
  // EndPopup takes one entry off that stack.
  const int base = ImGui::GetCurrentContext() ? GImGui->BeginPopupStack.Size - layer.begun : 0;
  for (; layer.begun > 0; layer.begun--) ImGui::EndPopup();
  layer.active = false;
  // A dialog that was not drawn this frame (its question withdrawn) leaves
  // no modal behind that would block the window.
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return;
  auto& open = g->OpenPopupStack;
  int depth = base;
  while (depth < open.Size && open[depth].Window && open[depth].Window->Active) depth++;
  // The loop before this passed the popups drawn this frame, so what is left was not drawn. With
  // an active dialog at level 0 and a withdrawn one at level 1, depth is 1 and level 1 is closed.
  // Closing a level also closes those above it, so the first match is enough.
  for (int i = depth; i < open.Size; i++) {
    if (std::find(layer.shells.begin(), layer.shells.end(), open[i].PopupId) != layer.shells.end()) {
      ImGui::ClosePopupToLevel(i, false);
      break;
    }
  }
}

void renderModalShell(Frame& f, bool* open, float requestedWidth, const Palette& p,
                      const std::function<void(float width)>& body, std::string_view title, float placeAsTall) {
  const ImGuiID id = shellId(open, title);
  // Registered before the test of `*open`, so endModalLayer knows the id from the first frame on.
  if (std::find(layer.shells.begin(), layer.shells.end(), id) == layer.shells.end()) layer.shells.push_back(id);
  if (!*open) {
    // The size of the begin stack is the level this dialog would take if it were begun now, so it
    // is closed together with whatever is open above it, while its parents remain.
    if (ImGui::IsPopupOpen(id, ImGuiPopupFlags_None)) ImGui::ClosePopupToLevel(GImGui->BeginPopupStack.Size, true);
    return;
  }
  f.HoldKeyboard();
  // Must be read before OpenPopupEx, after which the popup counts as open. The keyboard handling
  // below needs it as well.
  const bool appearing = !ImGui::IsPopupOpen(id, ImGuiPopupFlags_None);
  if (appearing) {
    ImGui::OpenPopupEx(id);
    // Forgets where the focus was the last time, so the dialog opens with its default button
    // focused.
    dialogKeys.focus.erase(id);
  }
  if (f.Registry) f.Registry->Dialogs.emplace_back(title);
  ModalGeometry g = modalGeometry(f, requestedWidth);
  ImVec4 dim =
      p.Dark ? ImVec4(8 / 255.f, 8 / 255.f, 10 / 255.f, 0.64f) : ImVec4(24 / 255.f, 24 / 255.f, 27 / 255.f, 0.32f);
  float fade = f.Animate("modal-fade", 1.0f, 180);
  dim.w *= fade;
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, dim);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImGui::ColorConvertU32ToFloat4(Col(p.Island)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(Col(p.BorderStrong)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  if (placeAsTall > 0) {
    // The top stays where a panel of that height would start centred.
    const float top = std::max(g.margin / 2, (f.Height - std::min(placeAsTall, g.maxHeight)) / 2);
    // Pinned by its top edge, so a body that changes height grows downwards only. In a window 800
    // high, `placeAsTall` 400 puts the top at 200, whatever the real height is.
    ImGui::SetNextWindowPos(ImVec2(f.Width / 2, top), ImGuiCond_Always, ImVec2(0.5f, 0));
  } else {
    ImGui::SetNextWindowPos(ImVec2(f.Width / 2, f.Height / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  }
  // Equal least and greatest widths fix the width, while the height follows the content up to
  // maxHeight.
  ImGui::SetNextWindowSizeConstraints(ImVec2(g.width, 0), ImVec2(g.width, g.maxHeight));
  const bool began = ImGui::BeginPopupEx(id, ImGuiWindowFlags_Modal | ImGuiWindowFlags_NoDecoration |
                                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  // The counts must match the pushes above. Popping comes before the early return, so the stacks
  // balance on both paths, and before `body`, so its own windows do not inherit this style.
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor(3);
  // ImGui allows EndPopup only after a begin that returned true, so nothing is ended here.
  if (!began) return;
  dropShadowBehindWindow(p, 14);
  // Only the dialog on top answers Esc and a click on the dimmed backdrop
  // (the backdrop is where no window is hovered: the modal hides the rest).
  const bool top = ImGui::GetCurrentWindow() == ImGui::GetTopMostPopupModal();
  if (top) {
    if (keyPressed(ImGuiKey_Escape)) *open = false;
    if (ImGui::IsMouseClicked(0) && GImGui->HoveredWindow == nullptr) *open = false;
  }
  // Enter answers the focused footer button, Tab and the arrows move the
  // focus; not in the frame the dialog appears (the key that opened it), nor
  // while a text field of the dialog takes the keys.
  dialogKeysState::Body keys;
  keys.id = id;
  // `*open` is read after Esc and the backdrop click have had their say, so a dialog closing in
  // this frame does not also take an Enter.
  keys.answers = top && !appearing && *open && !ImGui::GetIO().WantTextInput;
  if (auto it = dialogKeys.focus.find(id); it != dialogKeys.focus.end()) keys.focused = it->second;
  keys.enter = keys.answers && (keyPressed(ImGuiKey_Enter) || keyPressed(ImGuiKey_KeyPadEnter));
  // The buttons reach this record through dialogButtonKeys while `body` runs. A shell nested in
  // the body pushes and pops its own, so afterwards the last entry is this one again. It is copied
  // back by value because the vector may have moved its elements.
  dialogKeys.bodies.push_back(keys);
  body(g.width);
  keys = dialogKeys.bodies.back();
  dialogKeys.bodies.pop_back();
  if (keys.answers && keys.buttons > 0) {
    const bool back = ImGui::GetIO().KeyShift;
    int step = 0;
    if (keyPressed(ImGuiKey_Tab)) step = back ? -1 : 1;
    if (keyPressed(ImGuiKey_RightArrow)) step = 1;
    if (keyPressed(ImGuiKey_LeftArrow)) step = -1;
    if (step != 0) {
      // An index beyond the buttons drawn this frame, after one of them has gone, falls back to
      // the default button, or to the first when there is no default.
      const int cur = keys.focused >= 0 && keys.focused < keys.buttons ? keys.focused : std::max(0, keys.defaultIdx);
      // The second modulo handles a step back from the first button: with two buttons (0 - 1) % 2
      // is -1, and adding 2 gives 1. The buttons are already drawn by now, so the focus shows in
      // the next frame.
      dialogKeys.focus[id] = ((cur + step) % keys.buttons + keys.buttons) % keys.buttons;
    }
  }
  // Esc, the backdrop or the body may have cleared the flag. CloseCurrentPopup acts on the popup
  // being drawn, so it has to come before EndPopup.
  if (!*open) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  } else if (layer.active) {
    layer.begun++;  // the next dialog of the layer nests above this one
  } else {
    ImGui::EndPopup();
  }
}

// Call it exactly once per footer button, in the order they are drawn: the running count is the
// button's only identity, and Tab moves along it. Outside a dialog body it reports neither focus
// nor Enter.
DialogButtonKeys dialogButtonKeys(bool isDefault) {
  DialogButtonKeys k;
  if (dialogKeys.bodies.empty()) return k;
  auto& b = dialogKeys.bodies.back();
  const int idx = b.buttons++;
  if (isDefault) b.defaultIdx = idx;
  // Until a key has moved the focus, `focused` is -1 and the default button counts as focused.
  k.focused = b.focused >= 0 ? b.focused == idx : isDefault;
  k.activated = k.focused && b.enter;
  if (k.activated) b.enter = false;  // one answer per Enter
  return k;
}

void renderFocusRing(Frame& f, const Palette& p, std::string_view key, bool focused, ImVec2 a, ImVec2 b) {
  if (auto* rec = f.Recorded(key)) rec->Focused = focused;
  if (focused) f.DL()->AddRect(ImVec2(a.x - 2, a.y - 2), ImVec2(b.x + 2, b.y + 2), Col(p.Accent), 9, 0, 1.5f);
}

// Takes the result of a button already drawn and adds the keyboard to it. A disabled button still
// takes its place in the count and uses up an Enter that falls on it, but it shows no ring and
// gets no click from the key.
ButtonResult dialogKeyed(Frame& f, const Palette& p, std::string_view key, ButtonResult r, bool isDefault, bool enabled) {
  const DialogButtonKeys keys = dialogButtonKeys(isDefault);
  renderFocusRing(f, p, key, enabled && keys.focused, r.min, r.max);
  if (enabled && keys.activated) r.clicked = true;
  return r;
}

bool renderBareInput(Frame& f, std::string_view key, std::string_view placeholder, std::string* value, bool monospace,
                     float size, float x, float midY, float width, const Palette& p, int flags) {
  // The input edits any text: the face with every character, never the small one.
  ImFont* font = monospace ? f.MonoFont() : f.UIFont();
  const float px = size * f.Zoom * (monospace || f.Assets == nullptr ? 1 : f.Assets->UIEm);
  // Characters the face has not loaded yet (CJK in a monospace field) are
  // asked for like those of drawn text.
  if (!(flags & ImGuiInputTextFlags_Password)) theme::GlyphWants::Shared().WantMissing(font, *value);
  ImGui::PushFont(font);
  // ImGui scales relative to the font's own size, so a face of 16 needs 0.8125 to come out at 13.
  // The scale belongs to the window and is set back to 1 at the end, or later text would keep it.
  ImGui::SetWindowFontScale(px / font->FontSize);
  // The 2 is the vertical frame padding pushed below; with half the text height it puts the middle
  // of the field on `midY`.
  ImGui::SetCursorScreenPos(ImVec2(x, midY - ImGui::GetFontSize() / 2 - 2));
  // The field's own background is made transparent in all three states, since the caller draws the
  // box around it.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Col(p.TextPrimary)));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(Col(p.TextMuted)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 2));
  ImGui::SetNextItemWidth(width);
  std::string id = "##" + std::string(key);
  // Read before the edit and checked together with the value after it, so the hint is gone in the
  // very frame the first character arrives.
  const bool showHint = value->empty() && !placeholder.empty();
  // A secret is never copied for the stand-ins (and holds none of its own).
  auto edit = [&](std::string* v) { return ImGui::InputText(id.c_str(), v, flags); };
  bool changed =
      (flags & ImGuiInputTextFlags_Password) ? edit(value) : EditKeepingAstral(ImGui::GetID(id.c_str()), value, edit);
  if (f.Registry) {
    // Where the field is, for a click into it (a secret's text is not kept).
    ElementRecord rec;
    rec.Key = std::string(key);
    // These calls describe the last item submitted, so no other item may come between the input
    // field and this block.
    rec.Min = ImGui::GetItemRectMin();
    rec.Max = ImGui::GetItemRectMax();
    rec.Disabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
    rec.Focused = ImGui::IsItemActive();
    if (!(flags & ImGuiInputTextFlags_Password)) rec.Text = *value;
    f.Registry->Elements.push_back(std::move(rec));
  }
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
  // The placeholder is drawn as text, in the face that holds its characters
  // (a monospace field's Chinese hint comes from the interface face).
  if (showHint && value->empty()) {
    f.TextClipped(ImVec2(x, textTop(f, midY, size)), placeholder, size, p.TextMuted, width, monospace);
  }
  return changed;
}

float renderFormInputRow(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                         std::string* value, bool monospace, const Palette& p, ImVec2 pos, float width) {
  f.Text(pos, label, 11.5f, p.TextSecondary, false, 500);
  float capH = f.Measure(label, 11.5f).y;
  const float h = controlSize(f, 36);
  ImVec2 a(pos.x, pos.y + capH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  renderBareInput(f, key, placeholder, value, monospace, monospace ? 12.0f : 13.0f, a.x + 11, (a.y + b.y) / 2,
                  width - 22, p);
  // The height used, for the caller to place the next row: a caption 14 high in the wide layout
  // gives 14 + 5 + 36 = 55. Edits are seen through `value`, as the result of renderBareInput is
  // not passed on.
  return capH + 5 + h;
}

bool renderContextMenuItem(Frame& f, const theme::Icon* icon, std::string_view label, bool danger, const Palette& p,
                           std::string_view hint, const std::function<void()>& onClick, float width) {
  const float h = controlSize(f, 30);
  ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + width, a.y + h);
  // The id is made from the label, so two items of one menu need different labels; with the same
  // one they would share a single id.
  std::string id = std::string(label) + "##menu-item";
  bool chosen = ImGui::InvisibleButton(id.c_str(), ImVec2(width, h));
  // An item reached by keyboard is lit like a hovered one, but only while ImGui shows its
  // navigation highlight. Otherwise the item focused last would stay lit under a moving mouse.
  bool hovered = ImGui::IsItemHovered() || (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hovered) dl->AddRectFilled(a, b, Col(danger ? p.VermilionSoft : p.Hover), 6);
  float x = a.x + 10, mid = (a.y + b.y) / 2;
  if (icon != nullptr) {
    f.Icon(*icon, ImVec2(x + 6.5f, mid), 13, danger ? p.Vermilion : p.TextSecondary, 0, dl);
    x += 13 + 8;
  }
  float hintW = hint.empty() ? 0 : f.Measure(hint, 10.5f, true).x;
  f.TextClipped(ImVec2(x, mid - 12 * f.Zoom / 2 - 1), label, 12, danger ? p.Vermilion : p.TextPrimary,
                b.x - 10 - x - (hintW > 0 ? hintW + 8 : 0), false, 400, dl);
  if (!hint.empty())
    f.Text(ImVec2(b.x - 10 - hintW, mid - 10.5f * f.Zoom / 2 - 1), hint, 10.5f, p.TextMuted, true, 400, dl);
  // The popup is closed from inside its own drawing, where it is the current one, and a missing
  // callback still closes it.
  if (chosen) {
    if (onClick) onClick();
    ImGui::CloseCurrentPopup();
  }
  return chosen;
}

// Exactly 28 is not enough, matching the text in renderPullRefreshBar, which changes to the
// release prompt above 28.
bool pullReleaseRefreshes(float dy, bool refreshing) { return dy > 28 && !refreshing; }
// A pull of 28 turns the icon by 98 degrees; from about 51.4 on it stays at 180.
float pullIndicatorAngle(float dy) { return std::min(3.5f * dy, 180.0f); }

float renderPullRefreshBar(Frame& f, std::string_view key, bool refreshing, ImVec2* drag,
                           const std::function<void()>& onRefresh, const Palette& p, ImVec2 pos, float width) {
  std::string k = std::string(key) + "-pull";
  auto hit = f.Button(k, pos, ImVec2(pos.x + width, pos.y + 6), {});
  if (hit.pressed && ImGui::IsMouseDragging(0, 0)) {
    *drag = ImGui::GetMouseDragDelta(0, 0);
    // Pulling upwards counts as no pull.
    if (drag->y < 0) drag->y = 0;
  }
  float y = drag->y;
  // The caller keeps `drag` between frames, and a value left there while the bar is no longer
  // pressed marks the release. Testing x as well clears a drag that went only sideways. The value
  // is reset before `onRefresh`, so one pull refreshes once.
  if (!hit.pressed && (drag->x != 0 || drag->y != 0)) {
    // The drag ended this frame.
    bool refresh = pullReleaseRefreshes(y, refreshing);
    *drag = ImVec2(0, 0);
    if (refresh && onRefresh) onRefresh();
    y = 0;
  }
  // The 6 is the grip strip, always present; with the status box the result is 36.
  float used = 6;
  if (refreshing || y > 8) {
    ImVec2 a(pos.x, pos.y + 6), b(pos.x + width, pos.y + 36);
    f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
    const char* text = refreshing ? "正在刷新列表..." : (y > 28 ? "松开立即刷新" : "继续下拉刷新");
    float tw = f.Measure(text, 11.5f).x;
    float cx = (a.x + b.x - tw - 20) / 2, mid = (a.y + b.y) / 2;
    if (refreshing) {
      f.Spinner(ImVec2(cx + 6, mid), 12.5f, p.Live);
    } else {
      f.Icon(theme::IconRefresh, ImVec2(cx + 6, mid), 12, p.TextSecondary, pullIndicatorAngle(y));
    }
    f.Text(ImVec2(cx + 20, mid - 11.5f * f.Zoom / 2 - 1), text, 11.5f, refreshing ? p.Live : p.TextSecondary);
    used += 30;
  }
  return used;
}

void renderCheckSquare(Frame& f, ImVec2 pos, bool checked, const Palette& p, Color fill) {
  ImVec2 b(pos.x + 14, pos.y + 14);
  if (checked) {
    f.DL()->AddRectFilled(pos, b, Col(fill), 4);
    f.Icon(theme::IconCheck, ImVec2(pos.x + 7, pos.y + 7), 10, theme::RGB(0xFFFFFF));
  } else {
    f.DL()->AddRect(pos, b, Col(p.BorderStrong), 4, 0, 1.2f);
  }
}

void renderQuietKeyVal(Frame& f, ImVec2 pos, float width, std::string_view key, std::string_view value,
                       const Palette& p) {
  f.Text(pos, key, 12, p.TextSecondary);
  float vw = f.Measure(value, 11, true).x;
  f.Text(ImVec2(pos.x + width - vw, pos.y + 1), value, 11, p.TextMuted, true);
}

void renderThinTrack(Frame& f, std::string_view key, ImVec2 pos, float width, float fraction, float height, Color track,
                     Color fill) {
  // A fraction of 0 / 0 is NaN, which clamp would pass through, so it is taken as empty first. The
  // animation runs in percent, from 0 to 100.
  float target = std::clamp(std::isnan(fraction) ? 0.0f : fraction, 0.0f, 1.0f) * 100;
  float pct = f.Animate(std::string(key) + "/track-pct", target, 190);
  ImVec2 b(pos.x + width, pos.y + height);
  f.DL()->AddRectFilled(pos, b, Col(track), 99);
  // Below 0.2 percent nothing is drawn, as the rounded fill would show as a speck at the left end.
  if (pct > 0.2f) {
    float w = width * std::clamp(pct, 0.0f, 100.0f) / 100;
    f.DL()->AddRectFilled(pos, ImVec2(pos.x + w, b.y), Col(fill), 99);
  }
}

// For a switch of 38 by 21 with inset 2 the knob is 17 by 17 and has 38 - 4 - 17 = 17 to travel.
// At t = 1 it runs from 19 to 36, two short of the edge. A full press widens it to 19.72 and
// shortens the travel by the same amount, so it stays inside the track.
SwitchKnob switchKnob(float x, float y, float w, float h, float inset, float t, float press) {
  SwitchKnob k;
  k.h = h - 2 * inset;
  k.w = k.h * (1 + 0.16f * std::clamp(press, 0.0f, 1.0f));
  k.travel = std::max(0.0f, w - 2 * inset - k.w);
  k.x = x + inset + std::clamp(t, 0.0f, 1.0f) * k.travel;
  k.y = y + inset;
  return k;
}

float toolkitDisabledAlpha() {
  // Shapes added to a draw list with their own colours do not get ImGui's dimming of disabled
  // items, so callers multiply it in themselves. Without a context there is nothing to read and
  // the answer is 1.
  if (ImGui::GetCurrentContext() == nullptr || (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0) return 1;
  return ImGui::GetStyle().DisabledAlpha;
}

void renderStyledSwitch(Frame& f, std::string_view key, ImVec2 pos, bool on, bool hovered, bool pressed, float w,
                        float h, float inset, const Palette& p, float opacity) {
  opacity = std::clamp(opacity * toolkitDisabledAlpha(), 0.0f, 1.0f);
  // Adding 0.5 rounds to the nearest step: alpha 71 at opacity 0.6 is 42.6 and becomes 43.
  auto dim = [opacity](Color c) { return theme::WithAlpha(c, std::uint8_t(c.A * opacity + 0.5f)); };
  float t0 = f.Animate(std::string(key) + "/sw-pos", on ? 1.0f : 0.0f, 130);
  float p0 = f.Animate(std::string(key) + "/sw-press", pressed ? 1.0f : 0.0f, 130);
  float t = std::clamp(t0, 0.0f, 1.0f);
  Color onTrack = p.Accent;
  if (p.Dark) onTrack = theme::Mix(p.Accent, p.Chassis, 0.28f);
  if (hovered) onTrack = theme::Mix(onTrack, p.Accent, 0.25f);
  Color offTrack, offBorder, onBorder, offKnob;
  if (p.Dark) {
    offTrack = hovered ? theme::RGB(0x353540) : theme::RGB(0x2A2A33);
    offBorder = theme::RGBA(0xFFFFFF, 28);
    onBorder = theme::RGBA(0xFFFFFF, 51);
    offKnob = hovered ? theme::RGB(0xF4F4F6) : theme::RGB(0xE4E4EA);
  } else {
    offTrack = hovered ? theme::RGB(0xC5C2B8) : theme::RGB(0xD4D2CA);
    offBorder = theme::RGBA(0x18181B, 26);
    onBorder = theme::RGBA(0xFFFFFF, 56);
    offKnob = theme::RGB(0xFFFFFF);
  }
  ImVec2 b(pos.x + w, pos.y + h);
  ImDrawList* dl = f.DL();
  dl->AddRectFilled(pos, b, Col(dim(theme::Mix(offTrack, onTrack, t))), h / 2);
  dl->AddRect(pos, b, Col(dim(theme::Mix(offBorder, onBorder, t))), h / 2, 0, 1);
  SwitchKnob k = switchKnob(pos.x, pos.y, w, h, inset, t, p0);
  // The knob's shadow lies 1.2 lower and is drawn first, so only its lower rim shows under the
  // knob.
  dl->AddRectFilled(ImVec2(k.x, k.y + 1.2f), ImVec2(k.x + k.w, k.y + k.h + 1.2f), Col(dim(theme::RGBA(0, 71))),
                    k.h / 2);
  dl->AddRectFilled(ImVec2(k.x, k.y), ImVec2(k.x + k.w, k.y + k.h),
                    Col(dim(theme::Mix(offKnob, theme::RGB(0xFFFFFF), t))), k.h / 2);
}

void renderToggleSwitch(Frame& f, std::string_view key, ImVec2 pos, bool on, bool hovered, bool pressed,
                        const Palette& p, float opacity) {
  renderStyledSwitch(f, key, pos, on, hovered, pressed, 38, 21, 2, p, opacity);
}

void renderMicroPillSwitch(Frame& f, std::string_view key, ImVec2 pos, bool on, const Palette& p) {
  renderStyledSwitch(f, key, pos, on, false, false, 28, 16, 2, p);
}

void renderHelpPopoverBtn(Frame& f, std::string_view key, ImVec2 pos, bool* open, std::string_view title,
                          const std::vector<std::string>& lines, const Palette& p) {
  ImVec2 b(pos.x + 26, pos.y + 26);
  auto hit = f.Button(key, pos, b, "查看说明");
  if (*open || hit.hovered) f.DL()->AddRectFilled(pos, b, Col(p.Hover), 7);
  f.Icon(theme::IconHelp, ImVec2(pos.x + 13, pos.y + 13), 13.5f, p.TextMuted);
  if (hit.clicked) *open = !*open;
  if (!*open) return;
  f.HoldKeyboard();
  const float w = 310;
  // The 24 is the padding above and below. Each line is measured without the "· " it is drawn
  // with, and none is wrapped, so a line has to fit the fixed width of 310.
  float h = 24 + f.Measure(title, 12).y;
  for (const auto& l : lines) h += 6 + f.Measure(l, 11.5f).y;
  ImVec2 a(b.x - w, b.y + 6), z(b.x, b.y + 6 + h);
  // The foreground list lies above all windows and has no window's clipping, so the panel may hang
  // over the edge of the one that holds the button.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  dl->AddRectFilled(ImVec2(a.x, a.y + (p.Dark ? 14 : 10)), ImVec2(z.x, z.y + (p.Dark ? 14 : 10)),
                    p.Dark ? IM_COL32(0, 0, 0, 60) : IM_COL32(24, 24, 27, 20), 11);
  dl->AddRectFilled(a, z, Col(p.Dock), 11);
  dl->AddRect(a, z, Col(p.BorderStrong), 11);
  float y = a.y + 12;
  f.Text(ImVec2(a.x + 14, y), title, 12, p.TextPrimary, false, 600, dl);
  y += f.Measure(title, 12).y + 6;
  for (const auto& l : lines) {
    f.Text(ImVec2(a.x + 14, y), "· " + l, 11.5f, p.TextSecondary, false, 400, dl);
    y += f.Measure(l, 11.5f).y + 6;
  }
  // The button itself is left out because its click has already toggled the flag; without that,
  // the click that opens the panel would close it in the same frame.
  if (ImGui::IsMouseClicked(0) && !hit.hovered && !ImGui::IsMouseHoveringRect(a, z, false)) *open = false;
}

void renderTopologyArrow(Frame& f, ImVec2 pos, float width, Color c) {
  ImDrawList* dl = f.DL();
  float mid = pos.y + 5, right = pos.x + width;
  dl->AddLine(ImVec2(pos.x, mid), ImVec2(right - 2, mid), Col(c), 1.2f);
  ImVec2 head[3] = {ImVec2(right - 4.5f, mid - 2.6f), ImVec2(right - 1, mid), ImVec2(right - 4.5f, mid + 2.6f)};
  dl->AddPolyline(head, 3, Col(c), 0, 1.2f);
}

// A null icon tells the overlay to draw a spinner. Info leaves the switch and shares the final
// return.
ToastStyle toastStyle(ToastKind kind, const Palette& p) {
  switch (kind) {
    case ToastKind::Error: return {p.Vermilion, p.Vermilion, &theme::IconWarning};
    case ToastKind::Success: return {p.Live, p.Live, &theme::IconCheck};
    case ToastKind::Loading: return {p.BorderStrong, p.Live, nullptr};
    case ToastKind::Info: break;
  }
  return {p.BorderStrong, p.TextSecondary, &theme::IconZap};
}

void renderToastOverlay(Frame& f, std::vector<ToastNotice>& toasts,
                        const std::function<void(const std::string&)>& onDismiss, const Palette& p) {
  if (toasts.empty()) return;
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const float right = f.Width - 20;
  float y = 54;
  const float closeSide = controlSize(f, 22);
  const float h = std::max(34.0f, closeSide);
  std::string dismissed;
  // At most four are shown, from the front of the list; later ones come into view as earlier ones
  // go.
  for (std::size_t i = 0; i < toasts.size() && i < 4; i++) {
    ToastNotice& t = toasts[i];
    ToastStyle st = toastStyle(t.Kind, p);
    // The sentence the window says, wrapped to the window rather than
    // running off its left edge; the raw text behind "详情".
    const ShownError shown = ExplainError(t.Text);
    // Everything in the box beside the text: padding, icon, gaps and close button. In the wide
    // layout that is 75, so at zoom 1 in a window 1000 wide the text may take 460 - 75 = 385.
    const float chrome = 12 + 13 + 8 + 8 + closeSide + 12;
    const float maxText = std::max(80.0f, std::min(f.Width - 40, 460.0f * f.Zoom) - chrome);
    const auto lines = wrapLines(f, shown.Sentence, 12, maxText);
    std::vector<std::string> detail;
    if (t.Pinned && !shown.Detail.empty()) detail = wrapLines(f, shown.Detail, 11, maxText, true);
    const char* link = shown.Detail.empty() ? nullptr : t.Pinned ? "收起详情" : "详情";
    float textW = 0;
    for (const auto& line : lines) textW = std::max(textW, f.Measure(line, 12).x);
    for (const auto& line : detail) textW = std::max(textW, f.Measure(line, 11, true).x);
    if (link != nullptr) textW = std::max(textW, f.Measure(link, 12).x);
    const float lineH = 12 * f.Zoom + 5;
    const std::size_t rows = lines.size() + detail.size() + (link != nullptr ? 1 : 0);
    float w = chrome + textW;
    float appear = f.Animate("toast-" + t.ID, 1.0f, 170);
    // At zoom 1 a row is 17 high. One row needs 33 and gets the minimum of 34, two rows get 50.
    const float boxH = std::max(h, rows * lineH + 16);
    // Below any primary button of the page it would cover.
    for (bool moved = true; moved;) {
      moved = false;
      // Moving below one area can push the box onto another, so all are tested again until none
      // overlaps. Each move goes past the area's lower edge, which then cannot match again, so the
      // loop ends.
      for (const ImVec4& r : f.ToastKeepClear()) {
        if (r.x < right && r.z > right - w && r.y < y + boxH && r.w > y) {
          y = r.w + 8;
          moved = true;
        }
      }
    }
    // The box starts 6 higher and settles down while it fades in.
    ImVec2 a(right - w, y - 6 * (1 - appear)), b(right, a.y + boxH);
    float shadowY = p.Dark ? 8 : 6;
    dl->AddRectFilled(ImVec2(a.x, a.y + shadowY), ImVec2(b.x, b.y + shadowY),
                      p.Dark ? IM_COL32(0, 0, 0, int(40 * appear)) : IM_COL32(24, 24, 27, int(14 * appear)), 9);
    dl->AddRectFilled(a, b, ColA(p.Dock, appear), 9);
    dl->AddRect(a, b, ColA(st.border, appear), 9);
    float mid = (a.y + b.y) / 2, x = a.x + 12;
    const float iconY = rows > 1 ? a.y + 8 + lineH / 2 : mid;
    if (st.icon != nullptr) {
      f.Icon(*st.icon, ImVec2(x + 6.5f, iconY), st.icon == &theme::IconZap ? 12.5f : 13, st.mark, 0, dl);
    } else {
      f.Spinner(ImVec2(x + 6.5f, iconY), 12.5f, st.mark, dl);
    }
    x += 13 + 8;
    float ty = mid - rows * lineH / 2 + 2;
    for (const auto& line : lines) {
      f.Text(ImVec2(x, ty), line, 12, p.TextPrimary, false, 500, dl);
      ty += lineH;
    }
    for (const auto& line : detail) {
      f.Text(ImVec2(x, ty), line, 11, p.TextSecondary, true, 400, dl);
      ty += lineH;
    }
    if (link != nullptr) {
      const ImVec2 ls = f.Measure(link, 12);
      const ImVec2 la(x, ty), lb(x + ls.x, ty + ls.y);
      // No ImGui item stands behind a toast, so the mouse is tested against the rectangle, without
      // clipping to the window being drawn.
      const bool over = ImGui::IsMouseHoveringRect(ImVec2(la.x - 2, la.y - 2), ImVec2(lb.x + 2, lb.y + 2), false);
      f.Text(la, link, 12, p.Accent, false, 500, dl);
      if (over) dl->AddLine(ImVec2(la.x, lb.y), lb, Col(p.Accent));
      // The detail lines were wrapped before this point, so the box changes size in the next
      // frame.
      if (over && ImGui::IsMouseClicked(0)) t.Pinned = !t.Pinned;
    }
    const float closeY = rows > 1 ? iconY : mid;
    ImVec2 ca(b.x - 12 - closeSide, closeY - closeSide / 2), cb(ca.x + closeSide, ca.y + closeSide);
    bool hov = ImGui::IsMouseHoveringRect(ca, cb, false);
    dl->AddRectFilled(ca, cb, Col(hov ? p.Dock : p.SubSheet), 6);
    dl->AddRect(ca, cb, Col(hov ? p.BorderStrong : p.BorderSubtle), 6);
    f.Icon(theme::IconClose, ImVec2((ca.x + cb.x) / 2, closeY), closeButtonIconSize(22),
           hov ? p.TextPrimary : p.TextSecondary, 0, dl);
    // Only the id is remembered here, because `onDismiss` may change the list this loop is walking
    // through.
    if (hov && ImGui::IsMouseClicked(0)) dismissed = t.ID;
    y += boxH + 6;
  }
  // After the loop: dismissing changes the list.
  if (!dismissed.empty() && onDismiss) onDismiss(dismissed);
}

// A text button; returns whether it was clicked.
bool textButton(Frame& f, std::string_view key, std::string_view label, ImVec2 pos, float padX, theme::Color fill,
                theme::Color text, bool filled, bool enabled, int weight) {
  ImVec2 ts = f.Measure(label, 12);
  ImVec2 a = pos, b(pos.x + ts.x + 2 * padX, pos.y + 32);
  auto hit = f.Button(key, a, b, {});  // labelled: no tooltip
  if (filled) f.DL()->AddRectFilled(a, b, Col(fill), 7);
  f.Text(ImVec2(a.x + padX, a.y + (32 - ts.y) / 2), label, 12, text, false, weight);
  // A disabled button is still drawn and hit-tested; only its click is withheld.
  return enabled && hit.clicked;
}

// Text size and padding must agree with textButton, as dialogTextButton places its focus ring by
// this width.
float buttonWidth(Frame& f, std::string_view label, float padX) { return f.Measure(label, 12).x + 2 * padX; }

bool dialogTextButton(Frame& f, const Palette& p, std::string_view key, std::string_view label, ImVec2 pos, float padX,
                      theme::Color fill, theme::Color text, bool filled, bool enabled, int weight, bool isDefault) {
  ButtonResult r;
  r.clicked = textButton(f, key, label, pos, padX, fill, text, filled, enabled, weight);
  r.min = pos;
  r.max = ImVec2(pos.x + buttonWidth(f, label, padX), pos.y + 32);
  return dialogKeyed(f, p, key, r, isDefault, enabled).clicked;
}

std::vector<bool> fitColumns(float rowWidth, float primaryMin, float gap, const std::vector<ListColumn>& columns) {
  std::vector<bool> shown(columns.size(), true);
  float used = 0;
  // One gap per column, the one that sets it off from what stands before it.
  for (const auto& col : columns) used += col.width + gap;
  std::vector<std::size_t> order(columns.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  // The lowest `drop` value goes first; among equal values the stable sort lets the column further
  // left go first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return columns[x].drop < columns[y].drop; });
  for (std::size_t i : order) {
    // With columns of 60, 70 and 45, a gap of 6 and 200 for the name, `used` starts at 193. A row
    // of 380 leaves 187, so the column of 70 goes; then 263 are left and the rest stay. When even
    // no columns leave too little room, all are dropped.
    if (rowWidth - used >= primaryMin) break;
    shown[i] = false;
    used -= columns[i].width + gap;
  }
  return shown;
}

float renderShownError(Frame& f, const Palette& p, std::string_view key, std::string_view raw, ImVec2 pos, float width,
                       float size, Color color, float lineStep, bool draw) {
  return renderShownError(f, p, key, ExplainError(raw), pos, width, size, color, lineStep, draw);
}

float renderShownError(Frame& f, const Palette& p, std::string_view key, const ShownError& e, ImVec2 pos, float width,
                       float size, Color color, float lineStep, bool draw) {
  if (e.Sentence.empty()) return 0;
  const float lh = f.Measure("详", size).y;
  // Lines are never closer than the text height plus 2, however small `lineStep` is.
  const float step = std::max(lh + 2, lh * lineStep);
  const auto lines = wrapLines(f, e.Sentence, size, width);
  float y = pos.y;
  for (const auto& line : lines) {
    if (draw) f.Text(ImVec2(pos.x, y), line, size, color);
    y += step;
  }
  // The gap below the last line is taken off: with a text height of 16 and a step of 20, two lines
  // use 40 - 4 = 36. With `draw` false the same sums are done without drawing, so a caller can
  // measure first.
  if (e.Detail.empty()) return y - pos.y - (step - lh);
  // The disclosure: after the sentence's last line when it fits there,
  // else on a line of its own.
  std::string openKey = std::string(key) + "/detail";
  // The open state lives in the frame under this key, so two errors shown with the same key would
  // open together.
  bool& open = f.Local(openKey);
  const char* label = open ? "收起详情" : "详情";
  const ImVec2 ls = f.Measure(label, size);
  const float lastW = lines.empty() ? 0 : f.Measure(lines.back(), size).x;
  ImVec2 la;
  if (!lines.empty() && lastW + 8 + ls.x <= width) {
    // y already stands below the last line, so one step back is that line's top. At a width of
    // 300, a last line of 250 and a label of 24 need 282 and share the row.
    la = ImVec2(pos.x + lastW + 8, y - step);
  } else {
    la = ImVec2(pos.x, y);
    y += step;
  }
  if (draw) {
    const ImVec2 lb(la.x + ls.x, la.y + ls.y);
    auto hit = f.Button(openKey, ImVec2(la.x - 2, la.y - 2), ImVec2(lb.x + 2, lb.y + 2), {});
    f.Text(la, label, size, p.Accent, false, 500);
    if (hit.hovered) f.DL()->AddLine(ImVec2(la.x, lb.y), lb, Col(p.Accent));
    // Toggled before the test below, so the detail opens or closes in this frame, while the label
    // already drawn changes in the next.
    if (hit.clicked) open = !open;
  }
  if (open) {
    y += 2;
    for (const auto& line : wrapLines(f, e.Detail, size - 0.5f, width, true)) {
      if (draw) f.Text(ImVec2(pos.x, y), line, size - 0.5f, p.TextSecondary, true);
      y += step;
    }
  }
  return y - pos.y - (step - lh);
}

std::vector<std::string> wrapLines(const Frame& f, std::string_view text, float size, float width, bool mono) {
  // The measure uses the same size and face as the drawing must; text drawn larger than it was
  // measured would run past `width`.
  return BreakLines(text, width, [&](std::string_view s) { return f.Measure(s, size, mono).x; });
}

float textMiddleCut(Frame& f, ImVec2 pos, std::string_view text, float size, theme::Color color, float width,
                    bool mono, int weight) {
  const std::string shown = ellipsizeMiddle(f, text, size, width, mono);
  f.Text(pos, shown, size, color, mono, weight);
  const ImVec2 drawn = f.Measure(shown, size, mono);
  // The full text is offered as a tip only when something was cut, over the area the shortened
  // text covers.
  if (shown != text) f.HoverTip(pos, ImVec2(pos.x + drawn.x, pos.y + drawn.y), text);
  return drawn.x;
}

std::string ellipsizeMiddle(const Frame& f, std::string_view text, float size, float width, bool mono) {
  if (f.Measure(text, size, mono).x <= width) return std::string(text);
  // Character starts, so that no cut falls inside a character nor parts one
  // from its variation selector.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); i++)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && theme::SelectorAt(text, i) == 0) starts.push_back(i);
  // The end of the text is added as a last start, so a tail of 0 characters begins there and comes
  // out empty.
  starts.push_back(text.size());
  const std::size_t n = starts.size() - 1;
  // The least result: when not even one character fits beside it the ellipsis stands alone, even
  // if it is wider than `width`.
  std::string best = "…";
  // Keep k characters, the head taking the larger half.
  for (std::size_t k = 1; k < n; k++) {
    // For k = 5 the head gets 3 and the tail 2, so "abcdefgh" becomes "abc…gh". The first k that
    // is too wide ends the search and the one before it is kept.
    std::size_t head = (k + 1) / 2, tail = k - head;
    std::string s = std::string(text.substr(0, starts[head])) + "…" + std::string(text.substr(starts[n - tail]));
    if (f.Measure(s, size, mono).x > width) break;
    best = std::move(s);
  }
  return best;
}

void wipeImGuiInputState() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return;
  auto& st = g->InputTextState;
  // The field is deactivated first, so ImGui does not go on editing with buffers that are about to
  // be emptied. An active item that is not this input keeps its state.
  if (g->ActiveId != 0 && g->ActiveId == st.ID) ImGui::ClearActiveID();
  // TextW counts characters of type ImWchar, so its size is turned into bytes; the other two
  // buffers count bytes already.
  core::Wipe(st.TextW.Data, std::size_t(st.TextW.Size) * sizeof(ImWchar));
  core::Wipe(st.TextA.Data, std::size_t(st.TextA.Size));
  core::Wipe(st.InitialTextA.Data, std::size_t(st.InitialTextA.Size));
  core::Wipe(&st.Stb, sizeof st.Stb);  // the undo memory keeps typed characters
  // Releasing the memory does not overwrite it, so this has to come after the wipes. The lengths
  // are then set to 0 to agree with the empty buffers.
  st.ClearFreeMemory();
  st.CurLenA = st.CurLenW = 0;
}

namespace {
// Frames are drawn on the UI thread only, one window at a time.
std::bitset<kScancodes> g_repeatedKeys;
}  // namespace

bool keyPressedOrRepeated(int index, bool repeat) {
  // Keeps a bad index away from both ImGui's key table and the bitset, whose test() throws when
  // out of range.
  if (index < 0 || index >= kScancodes) return false;
  // ImGui is asked for the first press only; repeats come solely from the set given to
  // setKeysRepeatedThisFrame.
  return ImGui::IsKeyPressed(index, false) || (repeat && g_repeatedKeys.test(std::size_t(index)));
}

// Replaces the whole set, so it has to be called for each frame before the shortcuts are tested,
// with an empty set when nothing repeats. A set left standing would make its keys fire again.
void setKeysRepeatedThisFrame(const std::bitset<kScancodes>& keys) { g_repeatedKeys = keys; }

bool ctrlKey(int scancode, bool repeat) {
  ImGuiIO& io = ImGui::GetIO();
  // The modifiers must match exactly: with Shift held as well, only ctrlShiftKey answers, so one
  // press cannot trigger both.
  return io.KeyCtrl && !io.KeyShift && !io.KeyAlt && keyPressedOrRepeated(scancode, repeat);
}
bool ctrlShiftKey(int scancode, bool repeat) {
  ImGuiIO& io = ImGui::GetIO();
  return io.KeyCtrl && io.KeyShift && !io.KeyAlt && keyPressedOrRepeated(scancode, repeat);
}

ImVec2 slideOffset(Frame& f, const std::string& key, int dir, float* alpha) {
  float t = f.Animate("slide/" + key, 1.0f, 190, theme::Easing::EaseOut, 0.0f);
  *alpha = t;
  // With `dir` 1 the content starts 10 to the right and 4 down, is at (5, 2) when t is 0.5 and
  // ends at its place. `dir` 0 only moves it vertically. The caller draws with `alpha`, which is t
  // itself.
  float dx = dir < 0 ? -10.0f : (dir > 0 ? 10.0f : 0.0f);
  return ImVec2(dx * (1 - t), 4 * (1 - t));
}

}  // namespace workspace
