// The snippet drawer's views: the modal frame with its closing rules, the
// library (header, search, category pills, snippet cards), the editor and the
// run view (parameters, preview, targets, confirmation box, execute).
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "internal/core/snippets.h"
#include "internal/ui/kit/astral_fields.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/kit/textfold.h"
#include "internal/ui/theme/glyphs.h"
#include "internal/ui/snippets/snippets.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Whitespace alone counts as empty here; the editor's template check and the run view's execute
// button both rely on that.
bool blank(std::string_view s) { return trimWS(s).empty(); }

void record(Frame& f, std::string_view key, ImVec2 a, ImVec2 b, std::string_view text, bool disabled = false) {
  // Without a registry nothing is noted and drawing goes on unchanged, so callers need no test of
  // their own.
  if (!f.Registry) return;
  ElementRecord r;
  r.Key = std::string(key);
  r.Min = a;
  r.Max = b;
  r.Text = std::string(text);
  r.Disabled = disabled;
  f.Registry->Elements.push_back(std::move(r));
}

// Wrapped text from `pos`, `width` wide; returns the height used.
float paragraph(Frame& f, std::string_view text, float size, Color c, ImVec2 pos, float width, bool mono = false,
                int weight = 400) {
  float y = pos.y;
  for (const auto& line : wrapLines(f, text, size, width, mono)) {
    f.Text(ImVec2(pos.x, y), line, size, c, mono, weight);
    // An empty line is measured as a space so that it still takes up a line's height. Each line
    // adds 2 of spacing, and the return value takes the last one off again.
    y += std::max(f.Measure(line.empty() ? " " : line, size, mono).y, size * f.Zoom) + 2;
  }
  return y - pos.y - 2;
}

// A scrolling dialog body at `pos`: shows up to the body's maximum height of
// what `body` draws (its height measured in the frame before).
template <typename Fn>
float dialogBody(Frame& f, const std::string& key, float reserved, ImVec2 pos, float width, bool disabled, Fn&& body) {
  // Heights are kept per key for the life of the program, since a body's height is known only
  // after it has been drawn. With a maximum of 500, the first frame uses 500; if the body then
  // reports 320 the next frame is 320 high, and if it reports 900 the height stays 500 and the
  // body scrolls. Each body therefore needs its own key.
  static std::unordered_map<std::string, float> contentHeights;
  const float maxH = dialogBodyMaxHeight(f, reserved);
  // References into an unordered_map survive later insertions, so this one is still valid when the
  // measured height is written after `body` has run.
  float& content = contentHeights[key];
  const float h = std::min(content > 0 ? content : maxH, maxH);
  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // When ImGui reports the child as clipped the body is skipped and the stored height stays as it
  // was; EndChild below must be called in either case.
  if (ImGui::BeginChild(key.c_str(), ImVec2(width, h), false, ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::BeginDisabled(disabled);
    const ImVec2 o = ImGui::GetCursorScreenPos();
    // Once the content overflows, the body gets its width without the scrollbar, so nothing is
    // drawn beneath the bar.
    const float used = body(o, width - (ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0));
    // The body draws at absolute positions, which tells ImGui little about its extent. Going back
    // to the origin and placing a dummy of the used height gives the child its scroll range.
    ImGui::SetCursorScreenPos(o);
    ImGui::Dummy(ImVec2(1, std::max(1.0f, used)));
    content = used;
    ImGui::EndDisabled();
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return h;
}

// Badges from `pos` wrapping within `width`; returns the height used.
struct badge {
  std::string label;
  Color bg, fg;
  bool mono = false;
};
// Only a badge that is not the first of its row may wrap, so one wider than `width` still gets
// placed. With a width of 200, a gap of 4 and badges of 90, 80 and 60, the first two end at 174;
// the third would start at 178 and end at 238, so it opens a second row.
float badgeRow(Frame& f, const std::vector<badge>& badges, ImVec2 pos, float width, float gap) {
  float x = pos.x, y = pos.y, rowH = 0;
  for (const auto& b : badges) {
    const ImVec2 ts = f.Measure(b.label, 11, b.mono);
    // This width is only the estimate for the wrap test; the advance uses the size that
    // renderTaskBadge returns. The card's height calculation in renderSnippetRow repeats the cap
    // of 144 and the extra 12, so change them together.
    const float w = std::min(144.0f, ts.x + 12);
    if (x > pos.x && x + w > pos.x + width) {
      x = pos.x;
      y += rowH + gap;
      rowH = 0;
    }
    const ImVec2 s = renderTaskBadge(f, b.label, b.bg, b.fg, ImVec2(x, y), 11, b.mono);
    x += s.x + gap;
    rowH = std::max(rowH, s.y);
  }
  return badges.empty() ? 0 : y + rowH - pos.y;
}

// ---- library ----

float renderSnippetSearch(Frame& f, std::string* query, const Palette& p, ImVec2 pos, float width) {
  // Typing edits `query` in place. The library draws this field before it filters, so a keystroke
  // already affects the list of the same frame.
  const float h = controlSize(f, 34);
  const ImVec2 a = pos, b(pos.x + width, pos.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  const float mid = (a.y + b.y) / 2;
  f.Icon(theme::IconSearch, ImVec2(a.x + 10 + 6.5f, mid), 13, p.TextMuted);
  const float x = a.x + 10 + 13 + 7;
  renderBareInput(f, "snippets-search", "搜索片段", query, false, 12.5f, x, mid, std::max(20.0f, b.x - 10 - x), p);
  record(f, "snippets-search", a, b, *query);
  return h;
}

void renderSnippetCategories(Frame& f, SnippetDrawerState& st, float stripH, const SnippetPanelCallbacks& cb,
                             ImVec2 pos, float width) {
  const Palette& p = cb.Palette;
  // The pills come from the full list, not from the search result, so they stay put while the user
  // types.
  const auto cats = snippetCategories(cb.Snippets);
  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 5);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("snippets-categories", ImVec2(width, stripH), false,
                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_HorizontalScrollbar)) {
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const float h = controlSize(f, 26);
    float x = o.x + 16;
    const float y = o.y + 5;
    for (const auto& cat : cats) {
      const std::string label = cat.empty() ? std::string("全部") : cat;
      // A long category is cut at 168, the same limit that TextClipped gets below; the pill adds
      // 20 around the text.
      const float textW = std::min(168.0f, f.Measure(label, 11.5f).x);
      const float w = std::max(controlSize(f, 0), textW + 20);
      const std::string key = "category:" + cat;
      const ImVec2 a(x, y), b(x + w, y + h);
      auto hit = f.Button(key, a, b, {});
      const bool sel = cat == st.ActiveCategory;
      // The button has just made its record, so the text is replaced afterwards to show which
      // filter is active.
      if (auto* r = f.Recorded(key)) r->Text = sel ? label + " (selected)" : label;
      const float s = applyPressMicro(f, key, hit.pressed);
      const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
      const ImVec2 sa = scaledAround(c, a, s), sb = scaledAround(c, b, s);
      if (sel)
        f.DL()->AddRectFilled(sa, sb, Col(p.AccentSoft), 7);
      else if (hit.hovered)
        f.DL()->AddRectFilled(sa, sb, Col(p.Hover), 7);
      f.TextClipped(ImVec2(c.x - textW / 2, textTop(f, c.y, 11.5f)), label, 11.5f, sel ? p.Accent : p.TextSecondary,
                    168, false, sel ? 600 : 400);
      if (hit.clicked) st.ActiveCategory = cat;
      x += w + 5;
    }
    ImGui::SetCursorScreenPos(o);
    // `x` already stands 5 past the last pill, so adding 11 leaves a right margin of 16, equal to
    // the left one. A single pill of 60 gives 16 + 60 + 5 + 11 = 92. Without the dummy the strip
    // could not scroll to its last pill.
    ImGui::Dummy(ImVec2(x - o.x + 11, h + 5));
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

// One card's content; returns the card's height.
float renderSnippetRow(Frame& f, SnippetDrawerState& st, bool small, const SnippetPanelCallbacks& cb,
                       const core::Snippet& s, ImVec2 pos, float width) {
  const Palette& p = cb.Palette;
  const float padY = 10, padX = 12, gap = 7;
  const float btnH = controlSize(f, 30), btnGap = 5;
  const float runW = assetActionWidth(f, "运行", false), editW = assetActionWidth(f, "编辑", false),
              delW = assetActionWidth(f, "删除", false);
  const float buttonsW = runW + editW + delW + 2 * btnGap;
  const float inner = width - 2 * padX;
  // In the wide layout the text gets what the three buttons leave over, but at least 60; in the
  // small layout the buttons move below and the text takes the full inner width.
  const float textW = small ? inner : std::max(60.0f, inner - buttonsW - 10);

  // The text block, measured first so that the card can be drawn under it.
  std::vector<badge> badges;
  const std::string cat(trimWS(s.Category));
  badges.push_back({cat.empty() ? std::string("未分类") : cat, p.Dock, p.TextSecondary});
  if (s.RequireConfirm) badges.push_back({"需确认", p.VermilionSoft, p.Vermilion});
  if (s.AutoEnter) badges.push_back({"自动回车", p.LiveSoft, p.Live});
  if (const auto n = core::ExtractSnippetVars(s.Template).size(); n > 0)
    badges.push_back({std::to_string(n) + " 个参数", p.AccentSoft, p.Accent});
  std::vector<std::string> lines = wrapLines(f, s.Template, 12, textW, true);
  // A card shows at most two template lines. Wrapped lines A, B and C become A and "B C …", and
  // TextClipped later cuts the second one at the text width.
  if (lines.size() > 2) {
    std::string rest;
    for (std::size_t i = 1; i < lines.size(); ++i) rest += (i > 1 ? " " : "") + lines[i];
    lines.resize(1);
    lines.push_back(rest + " …");
  }
  // Heights come from a fixed sample, so they do not vary with the characters of a title or
  // template.
  const float titleH = f.Measure("Ag", 13).y, lineH = f.Measure("Ag", 12, true).y + 2;
  // Badge heights are known only once drawn; measure them with the same rule.
  float badgesH = 0;
  {
    // A dry run of badgeRow with its gap of 4, assuming a badge is its text height plus 4. If the
    // two drift apart, the template lines overlap the badges or leave a hole, because the card's
    // background is drawn from this result before the badges are.
    float x = 0, rowH = 0, y = 0;
    for (const auto& b : badges) {
      const ImVec2 ts = f.Measure(b.label, 11, b.mono);
      const float w = std::min(144.0f, ts.x + 12);
      if (x > 0 && x + w > textW) {
        x = 0;
        y += rowH + 4;
        rowH = 0;
      }
      x += w + 4;
      rowH = std::max(rowH, ts.y + 4);
    }
    badgesH = y + rowH;
  }
  // An empty template still counts as one line, which keeps such a card from shrinking.
  const float textH = titleH + 6 + badgesH + 6 + lineH * float(std::max<std::size_t>(1, lines.size()));
  // Stacked in the small layout, side by side otherwise. With a text of 70 and buttons of 30, the
  // small content is 70 + 7 + 30 = 107 and the wide one 70; the padding then adds 20 to either.
  const float contentH = small ? textH + gap + btnH : std::max(textH, btnH);
  const float cardH = contentH + 2 * padY;

  const ImVec2 a = pos, b(pos.x + width, pos.y + cardH);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  const float tx = a.x + padX;
  float ty = small ? a.y + padY : (a.y + b.y) / 2 - textH / 2;
  f.TextClipped(ImVec2(tx, ty), s.Title, 13, p.TextPrimary, textW, false, 600);
  ty += titleH + 6;
  badgeRow(f, badges, ImVec2(tx, ty), textW, 4);
  ty += badgesH + 6;
  for (const auto& line : lines) {
    f.TextClipped(ImVec2(tx, ty), line, 12, p.TextSecondary, textW, true);
    ty += lineH;
  }

  // The buttons: on the right, or under the text in the small layout.
  ImVec2 at = small ? ImVec2(tx, a.y + padY + textH + gap) : ImVec2(b.x - padX - buttonsW, (a.y + b.y) / 2 - btnH / 2);
  // The keys "run", "edit" and "delete" are the same on every card. The caller's PushID of snippet
  // ID and occurrence is what keeps their ImGui IDs apart, so this function must be called inside
  // that scope.
  if (taskAction(f, "run", "运行", true, false, false, st.Busy || !cb.OnExecute, p, at).clicked)
    st.PrepareRun(s, cb.Targets);
  at.x += runW + btnGap;
  if (taskAction(f, "edit", "编辑", false, false, false, st.Busy || !cb.OnSave, p, at).clicked) st.OpenEditEditor(s);
  at.x += editW + btnGap;
  // A snippet without an ID cannot be deleted, because the ID is all that OnDelete receives.
  if (taskAction(f, "delete", "删除", false, true, false, st.Busy || !cb.OnDelete || s.ID.empty(), p, at).clicked)
    cb.OnDelete(s.ID);
  return cardH;
}

void renderSnippetLibrary(Frame& f, SnippetDrawerState& st, const SnippetPanelCallbacks& cb, ImVec2 o, float width,
                          float* height) {
  const Palette& p = cb.Palette;
  const bool small = compactWorkspace(f);
  float y = o.y;
  // 1. Header.
  const float headerH = controlSize(f, 36) + 16;
  {
    const float mid = y + headerH / 2;
    const float closeSide = controlSize(f, 28);
    // The header is laid out from the right: each control takes its width and a gap of 8 off
    // `right`, and the title gets the rest, at least 10. In a width of 780 with a close box of 28
    // and a button of 96, `right` goes from 764 to 728, 624 and, after the search field, 356,
    // leaving 340 for the title.
    float right = o.x + width - 16;
    ImGui::BeginDisabled(st.Busy);
    if (closeButton(f, "snippets-close", "关闭命令片段", 28, p, ImVec2(right - closeSide, mid - closeSide / 2))
            .clicked &&
        !st.Busy)
      st.Open = false;
    ImGui::EndDisabled();
    if (auto* r = f.Recorded("snippets-close")) r->Disabled = st.Busy;
    right -= closeSide + 8;
    const float newW = assetActionWidth(f, "+ 新建片段", false);
    right -= newW;
    if (taskAction(f, "snippets-new", "+ 新建片段", true, false, false, st.Busy || !cb.OnSave, p,
                   ImVec2(right, mid - controlSize(f, 30) / 2))
            .clicked)
      st.OpenNewEditor();
    right -= 8;
    if (!small) {
      right -= 260;
      renderSnippetSearch(f, &st.Query, p, ImVec2(right, mid - controlSize(f, 34) / 2), 260);
      right -= 8;
    }
    f.TextClipped(ImVec2(o.x + 16, textTop(f, mid, 14.5f)), "命令片段", 14.5f, p.TextPrimary,
                  std::max(10.0f, right - o.x - 16), false, 600);
    f.DL()->AddLine(ImVec2(o.x, y + headerH - 0.5f), ImVec2(o.x + width, y + headerH - 0.5f), Col(p.BorderSubtle));
    y += headerH;
  }
  // 2. The search row of the small layout.
  float searchRowH = 0;
  // `searchRowH` stays 0 in the wide layout, where the field sits in the header; the height
  // reserved for the list below adds it in both cases.
  if (small) {
    searchRowH = controlSize(f, 34) + 12;
    renderSnippetSearch(f, &st.Query, p, ImVec2(o.x + 16, y + 10), width - 32);
    y += searchRowH;
  }
  // 3. Category pills.
  const float stripH = controlSize(f, 26) + 16;
  renderSnippetCategories(f, st, stripH, cb, ImVec2(o.x, y), width);
  y += stripH;
  // 4. The list.
  const std::vector<core::Snippet> rows = st.FilterSnippets(cb.Snippets);
  y += dialogBody(
      f, "snippets-library-list", headerH + searchRowH + stripH, ImVec2(o.x, y), width, false,
      [&](ImVec2 bo, float bw) {
        float yy = bo.y + 8;
        const float x = bo.x + 16, w = bw - 32;
        // Every block ends with a gap of 7, which the return value takes off again for the last
        // one.
        auto next = [&](float h) { yy += h + 7; };
        if (st.Busy) {
          const float h = 16, mid = yy + h / 2;
          f.Spinner(ImVec2(x + 6, mid), 12, p.Live);
          record(f, "snippets-library-busy", ImVec2(x, yy), ImVec2(x + 12, yy + h), {});
          f.Text(ImVec2(x + 12 + 6, textTop(f, mid, 12)), "正在更新片段…", 12, p.TextSecondary);
          next(h);
        }
        // `FormError` is shared with the editor, so a delete that failed from this view is
        // reported here.
        if (!st.FormError.empty()) {
          const float h = paragraph(f, st.FormError, 12, p.Vermilion, ImVec2(x, yy), w);
          record(f, "snippets-error", ImVec2(x, yy), ImVec2(x + w, yy + h), st.FormError);
          next(h);
        }
        if (!rows.empty()) {
          // Counts how often an ID has come up, so that entries sharing one, empty IDs included,
          // still get separate widgets and animations: two entries "a" become a/1 and a/2.
          std::map<std::string, int> seen;
          for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& s = rows[i];
            const int occurrence = ++seen[s.ID];
            ImGui::PushID(s.ID.c_str());
            ImGui::PushID(occurrence);
            // Cards slide in by their place in the list.
            const float e = f.Animate("snippet-card/" + s.ID + "/" + std::to_string(occurrence), 1.0f,
                                      int(160 + 14 * std::min<std::size_t>(i, 8)), theme::Easing::EaseOut, 0.0f);
            // An `e` of 0 puts the card 6 lower and an `e` of 1 puts it in place. The length
            // passed to the animation grows down the list, from 160 for the first card to 188 for
            // the third and 272 from the ninth on. Only the position moves; the returned height
            // does not depend on `e`.
            const float h = renderSnippetRow(f, st, compactWorkspace(f), cb, s, ImVec2(x, yy + 6 * (1 - e)), w);
            ImGui::PopID();
            ImGui::PopID();
            next(h);
            if (st.EditorOpen || st.RunModalOpen) break;  // a row changed the view
          }
        } else {
          // Tells an empty store from a filter that matches nothing; the test is on the full list,
          // not on `rows`.
          const char* text = cb.Snippets.empty() ? "还没有命令片段" : "没有匹配的片段";
          f.Text(ImVec2(x, yy + 14), text, 12, p.TextSecondary);
          record(f, "snippets-empty", ImVec2(x, yy + 14), ImVec2(x + w, yy + 30), text);
          next(14 + f.Measure(text, 12).y + 14);
        }
        // The top margin is 8 and the bottom one 14. Two cards of 90 bring `yy` to 8 + 97 + 97 =
        // 202, and 202 - 7 + 14 gives 209.
        return yy - 7 - bo.y + 14;
      });
  *height = y - o.y;
}

// ---- editor ----

// A multi-line input over a box the caller sizes.
void templateArea(Frame& f, std::string* value, const Palette& p, ImVec2 pos, float width, float height) {
  const ImVec2 a = pos, b(pos.x + width, pos.y + height);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  ImFont* font = f.MonoFont();
  theme::GlyphWants::Shared().WantMissing(font, *value);
  const float px = 12 * f.Zoom;
  ImGui::PushFont(font);
  // Brings the font to 12 times the zoom whatever size it was loaded at: at a zoom of 1.5 the
  // target is 18, so a font of 24 is scaled by 0.75. The scale belongs to the window and not to
  // the font stack, so it is set back to 1 by hand below.
  ImGui::SetWindowFontScale(px / font->FontSize);
  // The input sits 1 inside the hand-drawn box and is 2 smaller each way, so the border stays
  // visible. Its own frame colours are transparent for the same reason.
  ImGui::SetCursorScreenPos(ImVec2(a.x + 1, a.y + 1));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Col(p.TextPrimary)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  // Together with the inset of 1 this starts the text at (10, 8) in the box, exactly where the
  // placeholder is drawn. Change both or the text jumps on the first keystroke.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(9, 7));
  // The ID is computed from the same label, in the same ID scope, as the input inside; the two
  // strings have to stay identical.
  EditKeepingAstral(ImGui::GetID("##snippet-template"), value, [&](std::string* v) {
    return ImGui::InputTextMultiline("##snippet-template", v, ImVec2(width - 2, height - 2));
  });
  // Refers to the last item submitted, so it has to be read before anything else is drawn.
  const bool active = ImGui::IsItemActive();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
  if (value->empty() && !active)
    f.Text(ImVec2(a.x + 10, a.y + 8), "journalctl -n {{lines=100}}", 12, p.TextMuted, true);
  record(f, "snippet-template", a, b, *value);
}

void saveSnippetEditorImpl(SnippetDrawerState& st, const SnippetPanelCallbacks& cb) {
  core::Snippet s = st.editBase;
  // The ID comes from the editor state, not from the base, and is empty for a new snippet.
  s.ID = st.EditingID;
  s.Category = std::string(trimWS(st.FormCategory));
  s.Title = std::string(trimWS(st.FormTitle));
  // Category and title are trimmed, but the template is kept exactly as typed; its whitespace
  // matters only for the blank test below.
  s.Template = st.FormTemplate;
  if (s.Title.empty()) {
    st.FormError = "请填写标题";
    return;
  }
  if (blank(s.Template)) {
    st.FormError = "请填写命令模板";
    return;
  }
  // Cleared before OnSave runs, so an error that the callback sets is not wiped. The editor is not
  // closed here: this function leaves `EditorOpen` alone.
  st.FormError.clear();
  s.RequireConfirm = st.FormRequireConfirm;
  s.AutoEnter = st.FormAutoEnter;
  if (cb.OnSave) cb.OnSave(s);
}

void renderSnippetEditor(Frame& f, SnippetDrawerState& st, const SnippetPanelCallbacks& cb, ImVec2 o, float width,
                         float* height) {
  const Palette& p = cb.Palette;
  float y = o.y;
  y += renderAssetDialogHeader(
      f, "snippet-editor-close", st.EditingID.empty() ? "新建片段" : "编辑片段", st.Busy, [&] { st.Open = false; }, p,
      o, width);
  const float footerH = taskFooterHeight(f);
  y += dialogBody(
      f, "snippet-editor-body", controlSize(f, 30) + 16 + 48, ImVec2(o.x, y), width, st.Busy, [&](ImVec2 bo, float bw) {
        // The ID scope includes the edited snippet, so ImGui's cursor and undo state from one
        // snippet's fields does not carry over to another's.
        ImGui::PushID(("snippet-form:" + st.EditingID).c_str());
        const float x = bo.x + 16, w = bw - 32, gap = 12;
        float yy = bo.y + 14;
        yy += renderFormInputRow(f, "snippet-category", "分类", "", &st.FormCategory, false, p, ImVec2(x, yy), w) + gap;
        yy += renderFormInputRow(f, "snippet-title", "标题", "", &st.FormTitle, false, p, ImVec2(x, yy), w) + gap;
        f.Text(ImVec2(x, yy), "命令模板", 11.5f, p.TextSecondary, false, 500);
        yy += f.Measure("命令模板", 11.5f).y + 5;
        templateArea(f, &st.FormTemplate, p, ImVec2(x, yy), w, 112);
        yy += 112 + gap;
        // Read after the template field has been drawn, so a placeholder typed in this frame gets
        // its badge right away. The badge shows the name only: a variable named lines with the
        // default 100 appears as {{lines}}.
        const auto vars = core::ExtractSnippetVars(st.FormTemplate);
        if (!vars.empty()) {
          std::vector<badge> badges;
          for (const auto& v : vars) badges.push_back({"{{" + v.Name + "}}", p.AccentSoft, p.Accent, true});
          yy += badgeRow(f, badges, ImVec2(x, yy), w, 5) + gap;
        }
        yy += renderPrefSwitchCompact(
                  f, "snippet-confirm", "执行前确认", st.FormRequireConfirm,
                  [&] { st.FormRequireConfirm = !st.FormRequireConfirm; }, p, ImVec2(x, yy), w) +
              gap;
        yy += renderPrefSwitchCompact(
                  f, "snippet-auto-enter", "发送后自动回车", st.FormAutoEnter,
                  [&] { st.FormAutoEnter = !st.FormAutoEnter; }, p, ImVec2(x, yy), w) +
              gap;
        if (!st.FormError.empty()) {
          const float h = paragraph(f, st.FormError, 12, p.Vermilion, ImVec2(x, yy), w);
          record(f, "snippet-form-error", ImVec2(x, yy), ImVec2(x + w, yy + h), st.FormError);
          yy += h + gap;
        }
        ImGui::PopID();
        // Takes off the last gap of 12 and adds a bottom margin of 14.
        return yy - gap - bo.y + 14;
      });
  renderTaskFooter(
      f,
      [&](ImVec2 a, ImVec2 b) {
        EndRow row{b.x, 8};
        const float bh = controlSize(f, 30), by = (a.y + b.y) / 2 - bh / 2;
        // Passed to both the button and its width calculation, so the space set aside fits the
        // button in its busy form too.
        const bool saveBusy = st.Busy;
        if (taskAction(f, "snippet-save", "保存", true, false, saveBusy, !cb.OnSave, p,
                       ImVec2(row.place(assetActionWidth(f, "保存", saveBusy)), by))
                .clicked)
          saveSnippetEditorImpl(st, cb);
        if (taskAction(f, "snippet-edit-back", "取消", false, false, false, st.Busy, p,
                       ImVec2(row.place(assetActionWidth(f, "取消", false)), by))
                .clicked) {
          st.EditorOpen = false;
          // The library shows the same `FormError`, so a leftover validation message would
          // otherwise turn up there after cancelling.
          st.FormError.clear();
        }
      },
      p, ImVec2(o.x, y), width);
  y += footerH;
  *height = y - o.y;
}

// ---- run view ----

float renderSnippetParamField(Frame& f, SnippetDrawerState& st, const std::string& name, const std::string& def,
                              const Palette& p, ImVec2 pos, float width) {
  f.Text(pos, name, 11.5f, p.TextSecondary, true);
  const float capH = f.Measure(name.empty() ? " " : name, 11.5f, true).y;
  const float h = controlSize(f, 36);
  const ImVec2 a(pos.x, pos.y + capH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  // A parameter with no stored value shows its default. An entry is written only when the input
  // reports an edit, so merely showing the field changes nothing, and a value the user has emptied
  // stays empty instead of falling back.
  auto it = st.ParamValues.find(name);
  std::string value = it != st.ParamValues.end() ? it->second : def;
  const std::string key = "arg:" + name;
  if (renderBareInput(f, key, def, &value, true, 12, a.x + 11, (a.y + b.y) / 2, width - 22, p) && st.RunModalOpen) {
    st.ParamValues[name] = value;
    // The acknowledgement was given for the previous command text, so any edit withdraws it.
    st.DangerAck = false;
  }
  record(f, key, a, b, value);
  return capH + 5 + h;
}

float renderSnippetTargets(Frame& f, SnippetDrawerState& st, const SnippetPanelCallbacks& cb, ImVec2 pos, float width) {
  const Palette& p = cb.Palette;
  float y = pos.y;
  f.Text(ImVec2(pos.x, y), "目标会话", 12, p.TextPrimary, false, 600);
  y += f.Measure("目标会话", 12).y + 6;
  if (cb.Targets.empty()) {
    f.Text(ImVec2(pos.x, y), "暂无可选会话", 12, p.TextSecondary);
    record(f, "snippet-targets-empty", ImVec2(pos.x, y), ImVec2(pos.x + width, y + 16), "暂无可选会话");
    return y + f.Measure("暂无可选会话", 12).y - pos.y;
  }
  // Quick choices.
  {
    // The first connected target marked as active, or null, which makes the "仅当前会话" button
    // unavailable.
    const SnippetTargetSession* active = nullptr;
    bool anyConnected = false;
    for (const auto& t : cb.Targets) {
      if (t.ID.empty() || !t.Connected) continue;
      anyConnected = true;
      if (t.IsActive && !active) active = &t;
    }
    const float bh = controlSize(f, 30);
    const float w1 = assetActionWidth(f, "仅当前会话", false), w2 = assetActionWidth(f, "全部已连会话", false);
    float x = pos.x;
    if (taskAction(f, "snippet-target-active", "仅当前会话", false, false, false, active == nullptr, p, ImVec2(x, y))
            .clicked &&
        active) {
      // Replaces the whole choice and does not add to it; the "全部已连会话" button below does the same.
      st.TargetSessionIDs = {{active->ID, true}};
      st.DangerAck = false;
    }
    x += w1 + 6;
    float y2 = y;
    // The second button drops to its own row when both do not fit: with widths of 110 and 120 in a
    // space of 200, 110 + 6 + 120 = 236 is too wide.
    if (x + w2 > pos.x + width) {
      x = pos.x;
      y2 += bh + 6;
    }
    if (taskAction(f, "snippet-target-all", "全部已连会话", false, false, false, !anyConnected, p, ImVec2(x, y2))
            .clicked) {
      std::map<std::string, bool> all;
      for (const auto& t : cb.Targets)
        if (!t.ID.empty() && t.Connected) all[t.ID] = true;
      st.TargetSessionIDs = std::move(all);
      st.DangerAck = false;
    }
    y = y2 + bh + 6;
  }
  // One row per target.
  for (const auto& t : cb.Targets) {
    auto it = st.TargetSessionIDs.find(t.ID);
    // A stored choice counts only while the session is connected, so the check mark agrees with
    // what SelectedTargetIDs will return.
    const bool selected = t.Connected && it != st.TargetSessionIDs.end() && it->second;
    const bool usable = t.Connected && !t.ID.empty();
    const float h = controlSize(f, 40);
    const ImVec2 a(pos.x, y), b(pos.x + width, y + h);
    const std::string key = "target:" + t.ID;
    auto hit = f.Button(key, a, b, {}, usable);
    if (auto* r = f.Recorded(key)) r->Text = selected ? "checked" : "unchecked";
    const float s = applyPressMicro(f, key, hit.pressed);
    const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
    const Color bg = selected ? p.RowSelect : hit.hovered ? p.Hover : p.SubSheet;
    f.DL()->AddRectFilled(scaledAround(c, a, s), scaledAround(c, b, s), Col(bg), 7);
    float x = a.x + 10;
    renderCheckSquare(f, ImVec2(x, c.y - 7), selected, p, p.Live);
    x += 14 + 8;
    const char* badgeText = t.Connected ? "已连接" : "未连接";
    const float badgeW = std::min(144.0f, f.Measure(badgeText, 11).x + 12);
    // The badge's width is worked out first so that the texts stop before it. In a row of 300 with
    // a badge of 50, the texts start at 32 and end at 300 - 10 - 50 - 8 = 232, which leaves 200.
    const float colW = std::max(10.0f, b.x - 10 - badgeW - 8 - x);
    const float titleH = f.Measure("Ag", 12).y;
    // Without an endpoint this is 0 and the title alone is centred in the row.
    const float epH = t.Endpoint.empty() ? 0 : f.Measure("Ag", 11, true).y + 2;
    const float top = c.y - (titleH + epH) / 2;
    f.TextClipped(ImVec2(x, top), t.Title, 12, t.Connected ? p.TextPrimary : p.TextSecondary, colW, false, 500);
    if (!t.Endpoint.empty()) {
      const ImVec2 ea(x, top + titleH + 2);
      const std::string shown = ellipsizeMiddle(f, t.Endpoint, 11, colW, true);
      f.Text(ea, shown, 11, p.TextSecondary, true);
      // The tip carries the full endpoint and is offered only when the middle was cut out.
      if (shown != t.Endpoint) f.HoverTip(ea, ImVec2(x + colW, ea.y + f.Measure(shown, 11, true).y), t.Endpoint);
    }
    const float bhh = f.Measure(badgeText, 11).y + 4;
    renderTaskBadge(f, badgeText, t.Connected ? p.LiveSoft : p.Dock, t.Connected ? p.Live : p.TextMuted,
                    ImVec2(b.x - 10 - badgeW, c.y - bhh / 2));
    if (hit.clicked && usable && !st.Busy) {
      // Deselecting removes the entry and does not store false. Either way the set of receivers
      // changes, so the acknowledgement has to be given again.
      if (selected)
        st.TargetSessionIDs.erase(t.ID);
      else
        st.TargetSessionIDs[t.ID] = true;
      st.DangerAck = false;
    }
    y += h + 6;
  }
  return y - 6 - pos.y;
}

float renderSnippetDangerAck(Frame& f, SnippetDrawerState& st, bool dangerous, const Palette& p, ImVec2 pos,
                             float width) {
  const ImVec2 a(pos.x + 16, pos.y), b(pos.x + width - 16, pos.y + 48);
  auto hit = f.Button("snippet-danger-ack", a, b, {}, !st.Busy);
  if (auto* r = f.Recorded("snippet-danger-ack")) r->Text = st.DangerAck ? "checked" : "unchecked";
  const float s = applyPressMicro(f, "snippet-danger-ack", hit.pressed);
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  const ImVec2 sa = scaledAround(c, a, s), sb = scaledAround(c, b, s);
  f.DL()->AddRectFilled(sa, sb, Col(p.VermilionSoft), 8);
  f.DL()->AddRect(sa, sb, Col(p.Vermilion), 8, 0, hit.focused ? 2.0f : 1.0f);
  float x = a.x + 10;
  renderCheckSquare(f, ImVec2(x, c.y - 7), st.DangerAck, p, p.Vermilion);
  x += 14 + 8;
  // A dangerous command takes precedence in the heading; the other text is for snippets that
  // merely ask for confirmation.
  const char* title = dangerous ? "高危命令" : "执行前确认";
  const float th = f.Measure(title, 11.5f).y, lh = f.Measure("我已核对命令和目标会话", 12).y;
  const float top = c.y - (th + 2 + lh) / 2;
  f.Text(ImVec2(x, top), title, 11.5f, p.Vermilion, false, 600);
  f.TextClipped(ImVec2(x, top + th + 2), "我已核对命令和目标会话", 12, p.TextPrimary, b.x - 10 - x);
  if (hit.clicked && !st.Busy) st.DangerAck = !st.DangerAck;
  // The sum of 56 is what renderSnippetRun sets aside for this box; keep the two equal or the
  // dialog's height is off.
  return 48 + 8;
}

void renderSnippetRun(Frame& f, SnippetDrawerState& st, const SnippetPanelCallbacks& cb, ImVec2 o, float width,
                      float* height) {
  const Palette& p = cb.Palette;
  // Must come before anything reads the choice or the acknowledgement, so that a session lost
  // since the last frame is neither counted nor sent to.
  keepLiveRunTargets(st, cb.Targets);
  // A copy, because leaveRun may be called from the footer while the title, template and AutoEnter
  // are still in use. The caller has checked that a snippet is set.
  const core::Snippet snippet = *st.RunningSnippet;
  float y = o.y;
  y += renderAssetDialogHeader(
      f, "snippet-run-close", "运行 · " + snippet.Title, st.Busy, [&] { st.Open = false; }, p, o, width);
  // Settled before the body is drawn, since the confirmation box takes its height from the space
  // the body may use.
  const bool needsAck = st.NeedsDangerConfirmation();
  const float reserved = controlSize(f, 30) + 16 + 48 + (needsAck ? 56 : 0);
  // The snippet ID is part of the key, so each snippet keeps its own measured height.
  y += dialogBody(f, "snippet-run-body:" + snippet.ID, reserved, ImVec2(o.x, y), width, st.Busy,
                  [&](ImVec2 bo, float bw) {
                    const float x = bo.x + 16, w = bw - 32, gap = 12;
                    float yy = bo.y + 14;
                    for (const auto& v : core::ExtractSnippetVars(snippet.Template))
                      yy += renderSnippetParamField(f, st, v.Name, v.Default, p, ImVec2(x, yy), w) + gap;
                    // The preview, updated on every keystroke.
                    f.Text(ImVec2(x, yy), "命令预览", 12, p.TextPrimary, false, 600);
                    yy += f.Measure("命令预览", 12).y + 6;
                    // Rendered after the parameter fields, which have already stored this frame's
                    // edits.
                    const std::string cmd = st.RenderedCommand();
                    const auto lines = wrapLines(f, cmd, 12, w - 20, true);
                    const float lineH = f.Measure("Ag", 12, true).y + 2;
                    // `lineH` includes 2 of spacing, and the last line's is taken off; the 18 is a
                    // padding of 9 above and below. Three lines of 16 give 48 + 16 = 64, while a
                    // single one gives 32 and is raised to 36.
                    const float boxH = std::max(36.0f, lineH * float(lines.size()) + 18 - 2);
                    const ImVec2 pa(x, yy), pb(x + w, yy + boxH);
                    f.DL()->AddRectFilled(pa, pb, Col(p.SubSheet), 8);
                    f.DL()->AddRect(pa, pb, Col(p.BorderSubtle), 8);
                    float ly = yy + 9;
                    for (const auto& line : lines) {
                      f.Text(ImVec2(x + 10, ly), line, 12, p.TextPrimary, true);
                      ly += lineH;
                    }
                    record(f, "snippet-preview", pa, pb, cmd);
                    yy += boxH + gap;
                    yy += renderSnippetTargets(f, st, cb, ImVec2(x, yy), w);
                    return yy - bo.y + 14;
                  });
  if (needsAck) {
    y += renderSnippetDangerAck(f, st, core::IsDangerousCommand(st.RenderedCommand()), p, ImVec2(o.x, y), width);
  }
  // Taken after the body, so a target clicked in this frame is already in the count and in what
  // gets sent.
  const auto selected = st.SelectedTargetIDs(cb.Targets);
  renderTaskFooter(
      f,
      [&](ImVec2 a, ImVec2 b) {
        const float bh = controlSize(f, 30), by = (a.y + b.y) / 2 - bh / 2;
        const std::string count = "已选 " + std::to_string(selected.size()) + " 个会话";
        f.Text(ImVec2(a.x, textTop(f, (a.y + b.y) / 2, 12)), count, 12, p.TextSecondary);
        record(f, "snippet-run-count", a, ImVec2(a.x + f.Measure(count, 12).x, b.y), count);
        EndRow row{b.x, 8};
        // The label follows AutoEnter: with it a carriage return submits the command, without it
        // the text is only typed into the terminal.
        const char* label = snippet.AutoEnter ? "执行" : "填入终端";
        const std::string cmd = st.RenderedCommand();
        // Sending needs at least one live target, a command that is not blank, a callback and,
        // where required, the acknowledgement.
        const bool unavailable = selected.empty() || blank(cmd) || (needsAck && !st.DangerAck) || !cb.OnExecute;
        if (taskAction(f, "snippet-execute", label, true, false, st.Busy, unavailable, p,
                       ImVec2(row.place(assetActionWidth(f, label, st.Busy)), by))
                .clicked &&
            !unavailable && !st.Busy) {
          const bool autoEnter = snippet.AutoEnter;
          // The view is left before the callback runs, so leaving cannot undo state that OnExecute
          // sets. The command, the flag and the target list are locals by now and are not
          // affected.
          st.leaveRun();
          cb.OnExecute(cmd, autoEnter, selected);
        }
        if (taskAction(f, "snippet-run-back", "取消", false, false, false, st.Busy, p,
                       ImVec2(row.place(assetActionWidth(f, "取消", false)), by))
                .clicked)
          st.leaveRun();
      },
      p, ImVec2(o.x, y), width);
  y += taskFooterHeight(f);
  *height = y - o.y;
}

}  // namespace

void keepLiveRunTargets(SnippetDrawerState& st, const std::vector<SnippetTargetSession>& targets) {
  for (auto it = st.TargetSessionIDs.begin(); it != st.TargetSessionIDs.end();) {
    bool live = false;
    for (const auto& t : targets) live = live || (!t.ID.empty() && t.ID == it->first && t.Connected);
    // Only chosen entries are dropped; one stored as false stays and leaves the acknowledgement
    // alone. With a and b chosen and b disconnected, b is erased and the confirmation must be
    // given again, while a stays chosen. A target with an empty ID never counts as live.
    if (it->second && !live) {
      it = st.TargetSessionIDs.erase(it);
      st.DangerAck = false;
    } else {
      ++it;
    }
  }
}

void saveSnippetEditor(SnippetDrawerState& st, const SnippetPanelCallbacks& cb) { saveSnippetEditorImpl(st, cb); }

void RenderSnippetsModal(Frame& f, SnippetDrawerState* st, const SnippetPanelCallbacks& cb) {
  if (!st || !st->Open) return;
  // While a store change runs nothing closes the drawer, Esc included.
  bool keep = true;
  // While busy, the shell gets a throwaway flag: whatever it writes there is lost, and the drawer
  // stays open.
  bool* open = st->Busy ? &keep : &st->Open;
  renderModalShell(
      f, open, 780, cb.Palette,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        float h = 0;
        // The editor comes before the run view when both flags are set, and a run view without a
        // snippet falls back to the library, which protects the dereference in renderSnippetRun.
        if (st->EditorOpen)
          renderSnippetEditor(f, *st, cb, o, width, &h);
        else if (st->RunModalOpen && st->RunningSnippet)
          renderSnippetRun(f, *st, cb, o, width, &h);
        else
          renderSnippetLibrary(f, *st, cb, o, width, &h);
        // The views draw at absolute positions and report their height through `h`; the dummy
        // turns that into a size the modal window can fit.
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, h));
      },
      "命令片段");
  // Closing through the shell and through the views' close buttons both end here. The next frame
  // returns at the top, so dismiss and OnClose run once per closing.
  if (!st->Open) {
    st->dismiss();
    if (cb.OnClose) cb.OnClose();
  }
}

}  // namespace workspace
