// The palette's dialog: the search bar, the kind pills and the list of the
// first twelve matching rows, with the keys of the search input.
#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/kit/primitives.h"
#include "internal/ui/kit/textfold.h"
#include "internal/ui/palette/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

using theme::Palette;

namespace {

const char* const kPillPrefixes[] = {"", "@", ":", ">"};

// The palette's height with a full list (search bar, pills, 320 px of rows):
// its top stays there whatever the number of results.
constexpr float kPaletteTallest = 46 + 46 + 320;

int selectedPill(std::string_view query) {
  std::string_view q = trimWS(query);
  for (int i = 1; i < 4; ++i)
    if (q.starts_with(kPillPrefixes[i])) return i;
  return 0;
}

// How far row `i` has entered: it slides up 6 px while fading in over 165 ms,
// after 12 ms per row before it (at most 8).
float rowEntrance(Frame& f, const std::string& key, int i) {
  const float delay = 12.0f * float(std::min(i, 8));
  const float span = 165 + delay;
  float v = f.Animate(key, 1.0f, int(span), theme::Easing::Linear, 0.0f);
  float t = std::clamp((v * span - delay) / 165.0f, 0.0f, 1.0f);
  return theme::Ease(theme::Easing::EaseOut, t);
}

// 1. The search bar: the input with its keys (Enter runs the cursor's row,
// Up and Down move the cursor) and the close button. Returns the bar's
// height; `inputID` is the input's id.
float renderSearchBar(Controller& c, Frame& f, const Palette& p, PaletteState& st, const std::vector<cmdItem>& items,
                      ImVec2 o, float width, ImGuiID& inputID, bool& closeClicked) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float y = o.y;
  const float h = 46, inset = 16, gap = 10;
  const float mid = y + h / 2;
  f.Icon(theme::IconSearch, ImVec2(o.x + inset + 7.25f, mid), 14.5f, p.TextSecondary);
  const float closeSide = controlSize(f, 28);
  const float closeX = o.x + width - inset - closeSide;
  const float inX = o.x + inset + 14.5f + gap;
  bool& wasActive = f.Local("ws-cp-in/active", false);
  if (!wasActive || ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  // Esc closes the palette with the query as typed (the input itself
  // would put back the text it had when it took the focus).
  const bool esc = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  const std::string typed = st.Query;
  renderBareInput(f, "ws-cp-in", "搜索主机 (@)、转发 (:)、或指令 (>)...", &st.Query, false, 13, inX, mid,
                  std::max(40.0f, closeX - gap - inX), p);
  if (esc) st.Query = typed;
  const bool active = ImGui::IsItemActive();
  inputID = ImGui::GetItemID();
  // Focused from code the input selects its text; typing after a pill's
  // prefix must extend it, so the caret goes to the end instead.
  if (active && !wasActive) {
    if (ImGuiInputTextState* ts = ImGui::GetInputTextState(inputID)) {
      ts->Stb.cursor = ts->CurLenW;
      ts->ClearSelection();
    }
  }
  // Up and Down move the cursor; keyboard navigation must not take them.
  if (active) GImGui->ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Up) | (1 << ImGuiDir_Down);
  // Enter ends the edit within the input's own frame: the keys belong
  // to the input while it was active before this frame or is now.
  const bool owned = active || wasActive;
  wasActive = active;
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = "ws-cp-in";
    rec.Min = ImGui::GetItemRectMin();
    rec.Max = ImGui::GetItemRectMax();
    rec.Focused = active;
    rec.Text = st.Query;
    f.Registry->Elements.push_back(std::move(rec));
  }
  if (closeButton(f, "command-close", "关闭搜索", 28, p, ImVec2(closeX, mid - closeSide / 2)).clicked) {
    closeClicked = true;
  }
  if (owned) {
    auto pressed = [](ImGuiKey k, bool repeat) { return keyPressedOrRepeated(ImGui::GetKeyIndex(k), repeat); };
    if (pressed(ImGuiKey_Enter, false) || pressed(ImGuiKey_KeyPadEnter, false)) {
      paletteKey(c, items, PaletteKey::Enter);
    } else if (pressed(ImGuiKey_UpArrow, true)) {
      paletteKey(c, items, PaletteKey::Up);
    } else if (pressed(ImGuiKey_DownArrow, true)) {
      paletteKey(c, items, PaletteKey::Down);
    }
  }
  dl->AddLine(ImVec2(o.x, y + h - 0.5f), ImVec2(o.x + width, y + h - 0.5f), Col(p.BorderSubtle));
  return h;
}

// 2. The kind pills, each putting its prefix in the query. Returns their
// row's height.
float renderKindPills(Controller& c, Frame& f, const Palette& p, PaletteState& st, ImGuiID inputID, ImVec2 o, float y,
                      float width) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float padY = 8, padX = 14;
  const std::vector<std::string> labels = {"全部", "@ 主机", ": 转发", "> 指令"};
  // Measure first (the pills draw over the row's background).
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  ImVec2 size = renderSegmentedPills(
      f, "ws-cp-seg", labels, selectedPill(st.Query),
      [&](int i) {
        st.Query = kPillPrefixes[i];
        c.CmdPaletteCursor = 0;
        // The input shows the new text once it is no longer being edited.
        if (inputID != 0 && ImGui::GetActiveID() == inputID) ImGui::ClearActiveID();
      },
      p, ImVec2(o.x + padX, y + padY), width - 2 * padX);
  split.SetCurrentChannel(dl, 0);
  const float h = size.y + 2 * padY;
  dl->AddRectFilled(ImVec2(o.x, y), ImVec2(o.x + width, y + h), Col(p.Island));
  dl->AddLine(ImVec2(o.x, y + h - 0.5f), ImVec2(o.x + width, y + h - 0.5f), Col(p.BorderSubtle));
  split.Merge(dl);
  return h;
}

// One result row's texts between `a` and `b`, faded in by `e`: its kind,
// title and subtitle, and its hint on the right.
void drawResultRow(Frame& f, const Palette& p, const cmdItem& it, ImVec2 a, ImVec2 b, float e, ImDrawList* ldl) {
  const float mid = (a.y + b.y) / 2;
  float x = a.x + 11;
  f.TextClipped(ImVec2(x, textTop(f, mid, 10.5f)), it.kind, 10.5f,
                theme::WithAlpha(p.TextMuted, std::uint8_t(p.TextMuted.A * e)), 32, false, 500, ldl);
  x += 32 + 10;
  const bool live = it.hint == "运行中";
  const float hintW = it.hint.empty() ? 0 : f.Measure(it.hint, 11, true).x;
  const float hintX = b.x - 11 - hintW;
  const float colW = std::max(10.0f, hintX - (it.hint.empty() ? 0 : 10) - x);
  const theme::Color primary = theme::WithAlpha(p.TextPrimary, std::uint8_t(p.TextPrimary.A * e));
  const theme::Color muted = theme::WithAlpha(p.TextMuted, std::uint8_t(p.TextMuted.A * e));
  if (it.subtitle.empty()) {
    f.TextClipped(ImVec2(x, textTop(f, mid, 12.5f)), it.title, 12.5f, primary, colW, false, 500, ldl);
  } else {
    const float th = 12.5f * f.Zoom, sh = 10.5f * f.Zoom, total = th + 1 + sh + 2;
    const float top = mid - total / 2 - 1;
    f.TextClipped(ImVec2(x, top), it.title, 12.5f, primary, colW, false, 500, ldl);
    f.TextClipped(ImVec2(x, top + th + 3), it.subtitle, 10.5f, muted, colW, true, 400, ldl);
  }
  if (!it.hint.empty()) {
    const theme::Color hc = live ? p.Live : p.TextMuted;
    f.Text(ImVec2(hintX, textTop(f, mid, 11)), it.hint, 11, theme::WithAlpha(hc, std::uint8_t(hc.A * e)), true, 400,
           ldl);
  }
}

// 3. The results: the first twelve rows; the cursor's row stays in view
// when the keys move it. `clicked` is the row clicked, if any.
void renderResults(Controller& c, Frame& f, const Palette& p, PaletteState& st, const std::vector<cmdItem>& items,
                   ImVec2 o, float y, float width, int& clicked) {
  const int drawn = int(std::min<std::size_t>(items.size(), kPaletteDrawnRows));
  const float inset = 6, gap = 2, rowH = 38;
  const float content = drawn > 0 ? 2 * inset + float(drawn) * rowH + float(drawn - 1) * gap : 2 * inset;
  const float listH = std::min(320.0f, content);
  ImGui::SetCursorScreenPos(ImVec2(o.x, y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("ws-cp-list", ImVec2(width, listH), false, ImGuiWindowFlags_NoSavedSettings)) {
    ImDrawList* ldl = ImGui::GetWindowDrawList();
    const ImVec2 lo = ImGui::GetCursorScreenPos();
    const float rw = width - 2 * inset - (ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0);
    // Keep the cursor's row in view when the keys move it.
    int& lastCursor = st.drawnCursor;
    for (int i = 0; i < drawn; ++i) {
      const auto& it = items[std::size_t(i)];
      const std::string key = "ws-cp-r-" + std::to_string(i);
      const float e = rowEntrance(f, "ws-cp-enter/" + it.kind + it.title, i);
      ImVec2 a(lo.x + inset, lo.y + inset + float(i) * (rowH + gap) + 6 * (1 - e)), b(a.x + rw, a.y + rowH);
      auto hit = f.Button(key, a, b, {});
      const bool cur = i == c.CmdPaletteCursor;
      if (cur && lastCursor != c.CmdPaletteCursor) ImGui::SetScrollHereY(0.5f);
      if (cur)
        ldl->AddRectFilled(a, b, ColA(p.RowSelect, e), 8);
      else if (hit.hovered)
        ldl->AddRectFilled(a, b, ColA(p.Hover, e), 8);
      drawResultRow(f, p, it, a, b, e, ldl);
      if (hit.clicked) clicked = i;
    }
    lastCursor = c.CmdPaletteCursor;
    ImGui::SetCursorScreenPos(lo);
    ImGui::Dummy(ImVec2(1, content));
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

}  // namespace

void renderCommandPaletteModal(Controller& c, Frame& f, const Palette& p) {
  auto& st = paletteState(c);
  std::vector<cmdItem> items = buildPaletteList(c);
  clampPaletteCursor(c, items.size());
  int clicked = -1;
  bool closeClicked = false;
  ImGuiID inputID = 0;
  renderModalShell(
      f, &c.CmdPaletteOpen, 540, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        float y = o.y;
        y += renderSearchBar(c, f, p, st, items, o, width, inputID, closeClicked);
        if (!c.CmdPaletteOpen) return;  // a row ran from Enter
        y += renderKindPills(c, f, p, st, inputID, o, y, width);
        renderResults(c, f, p, st, items, o, y, width, clicked);
      },
      "command-palette-modal", kPaletteTallest);
  if (closeClicked) {
    closeCommandPalette(c);
  } else if (clicked >= 0) {
    choosePaletteRow(c, items, clicked);
  }
}

void InstallCommandPalette(Controller& c, PaletteCommands commands) {
  paletteState(c).Commands = std::move(commands);
  c.Hooks.commandPalette = [&c](Frame& f, const Palette& p) { renderCommandPaletteModal(c, f, p); };
  c.Hooks.modalSlots[ModalSlot::CommandPalette] = c.Hooks.commandPalette;
}

}  // namespace workspace
