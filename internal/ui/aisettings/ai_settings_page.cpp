// The settings dialog's page "AI 助手": service presets, the saved profiles,
// the profile editor with its test, model fetch and key, and the two safety
// switches. The page keeps nothing of its own: it edits the draft fields of
// AISettingsState and hands everything that stores or probes to the handlers.
#include <algorithm>
#include <cstdio>

#include <imgui.h>

#include "internal/ui/aisettings/ai_settings.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"

namespace workspace {

using provider::ProviderProfile;
using theme::Color;
using theme::Palette;

namespace {

// Vertical space added after the presets, the profile list and the editor. The safety section,
// drawn last, gets none, so the page height ends at its last switch.
constexpr float kSectionGap = 14;

// Segmented pills that wrap to the width; disabled pills do nothing.
ImVec2 choicePills(Frame& f, std::string_view key, const std::vector<std::string>& labels, int selected, bool disabled,
                   const std::function<void(int)>& onSelect, const Palette& p, ImVec2 pos, float maxWidth) {
  const float h = controlSize(f, 25);
  std::vector<float> widths;
  for (const auto& l : labels) widths.push_back(f.Measure(l, 11.5f).x + 22);
  // Positions are worked out before anything is drawn, because the background box lies beneath the
  // pills and needs the final size first.
  std::vector<ImVec2> at;
  float x = 2, y = 2, rowW = 0;
  for (float w : widths) {
    // The x > 2 test keeps a pill wider than maxWidth on its own row instead of leaving an empty
    // row above it. With maxWidth 200 and widths 80, 70 and 60, the first two sit at x 2 and 84;
    // the third would end at 156 + 60 + 2 = 218, so it wraps to x 2 on the next row.
    if (x > 2 && x + w + 2 > maxWidth) {
      x = 2;
      y += h + 2;
    }
    at.emplace_back(x, y);
    x += w + 2;
    rowW = std::max(rowW, x);
  }
  // rowW already holds the 2 px after the widest row's last pill. In the example above the box is
  // 156 wide and 2h + 6 high.
  const ImVec2 total(std::min(maxWidth, rowW), y + h + 2);
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + total.x, pos.y + total.y), Col(p.SubSheet), 8);
  f.DL()->AddRect(pos, ImVec2(pos.x + total.x, pos.y + total.y), Col(p.BorderSubtle), 8);
  for (std::size_t i = 0; i < labels.size(); i++) {
    const std::string k = std::string(key) + "-" + std::to_string(i);
    const ImVec2 a(pos.x + at[i].x, pos.y + at[i].y), b(a.x + widths[i], a.y + h);
    auto hit = f.Button(k, a, b, {}, !disabled);
    const bool sel = int(i) == selected;
    // The button is created with an empty label, so the recorded element gets its text here, with
    // the selection spelled out. Recorded can return null, hence the test.
    if (auto* rec = f.Recorded(k)) rec->Text = sel ? labels[i] + " (selected)" : labels[i];
    Color bg{};
    if (hit.pressed)
      bg = p.TrayActive;
    else if (sel)
      bg = p.AccentSoft;
    else if (hit.hovered)
      bg = p.Hover;
    // A pill that is neither pressed, selected nor hovered keeps the default colour; with alpha
    // zero it is not filled and the box shows through.
    if (bg.A) f.DL()->AddRectFilled(a, b, Col(bg), 6);
    const ImVec2 ts = f.Measure(labels[i], 11.5f);
    const Color fg = sel ? p.Accent : p.TextSecondary;
    f.Text(ImVec2((a.x + b.x - ts.x) / 2, (a.y + b.y - ts.y) / 2), labels[i], 11.5f,
           disabled ? theme::WithAlpha(fg, std::uint8_t(fg.A * 0.6f)) : fg, false, sel ? 600 : 400);
    // Runs in the middle of the drawing loop. The selected index was passed by value, so the
    // highlight moves only when the caller passes a new one on a later frame.
    if (hit.clicked && onSelect) onSelect(int(i));
  }
  return total;
}

// Returns the text height only; callers add their own 5 px before the input.
float caption(Frame& f, std::string_view text, const Palette& p, ImVec2 pos) {
  f.Text(pos, text, 11.5f, p.TextSecondary, false, 500);
  return f.Measure(text, 11.5f).y;
}

// Returns the 1 px line plus 12 px of space, so the caller can add the result straight to its y.
float rule(Frame& f, const Palette& p, ImVec2 pos, float width) {
  f.DL()->AddLine(pos, ImVec2(pos.x + width, pos.y), Col(p.BorderSubtle), 1);
  return 1 + 12;
}

// The base URL must belong to the same profile or draft as the text, since both go into the
// display form together.
std::string display(const AISettingsCallbacks& cb, std::string_view text, std::string_view baseURL) {
  return aiSettingsDisplay(text, baseURL, cb.PrivacyMask);
}

// A labelled text field (label above the input).
float renderAISettingsField(Frame& f, std::string_view key, std::string_view label, std::string* text, bool mono,
                            bool masked, bool disabled, const Palette& p, ImVec2 pos, float width) {
  const float lh = caption(f, label, p, pos);
  auto r = aiMCPSettingsInput(f, key, label, "", text, mono, p, masked, ImVec2(pos.x, pos.y + lh + 5), width, disabled);
  return lh + 5 + (r.max.y - r.min.y);
}

// Draws one pill per preset and returns the height including the heading. Labels are pushed in
// preset order, one for each, because choose uses the clicked pill's index to look up the preset.
float renderAISettingsPresets(Frame& f, AISettingsState& s, bool busy, const Palette& p, const AISettingsCallbacks& cb,
                              ImVec2 pos, float width) {
  float y = pos.y + aiMCPSettingsHeading(f, "服务商预设", p, pos) + 7;
  const auto presets = provider::DefaultProviderPresets();
  std::vector<std::string> labels;
  // Stays -1 when the profile being edited has an ID that matches no preset; then no pill is
  // highlighted.
  int selected = -1;
  for (std::size_t i = 0; i < presets.size(); i++) {
    const auto& pr = presets[i];
    if (pr.ID == "custom")
      labels.push_back("自定义");
    else if (pr.ID == "gemini")
      labels.push_back("Gemini");
    else if (pr.ID == "ollama")
      labels.push_back("Ollama");
    else
      labels.push_back(pr.Name);
    if (pr.ID == s.SelectedEditID) selected = int(i);
  }
  // The pills are off only when both handlers are missing. With just one set they stay active, and
  // choose does nothing for a preset that needs the other.
  const bool off = busy || (!cb.OnSelectProfile && !cb.OnEditProfile);
  auto choose = [&](int i) {
    if (busy) return;
    const auto& pr = presets[std::size_t(i)];
    // A preset counts as saved when a stored profile has the same ID. That profile is then
    // selected by ID; otherwise the preset itself is handed over as the starting values for an
    // edit.
    const bool saved = std::any_of(s.Profiles.begin(), s.Profiles.end(), [&](const auto& x) { return x.ID == pr.ID; });
    if (saved && cb.OnSelectProfile)
      cb.OnSelectProfile(pr.ID);
    else if (!saved && cb.OnEditProfile)
      cb.OnEditProfile(pr);
  };
  ImVec2 sz = choicePills(f, "ai-preset", labels, selected, off, choose, p, ImVec2(pos.x, y), width);
  return y + sz.y - pos.y;
}

// Draws one saved profile as a clickable row with two text lines, and beside it the set-default
// action when the profile is not the default. Returns the row height without the gap below.
float renderAISettingsProfile(Frame& f, AISettingsState& s, bool busy, const Palette& p, const ProviderProfile& prof,
                              const AISettingsCallbacks& cb, ImVec2 pos, float width) {
  // Widget keys come from the profile ID rather than the row index, so a row keeps its identity
  // when the list is reordered or shortened.
  const std::string key = "ai-profile-" + prof.ID;
  const bool isDefault = prof.ID == s.ActiveProfileID;
  const std::string name = display(cb, prof.Name, prof.BaseURL);
  const std::string model = display(cb, prof.Model, prof.BaseURL);
  // "设为默认" at the row's end (only for a profile that is not the default).
  float actionW = 0;
  const char* setLabel = "设为默认";
  if (!isDefault) actionW = aiActionWidth(f, setLabel, nullptr, kAIActionPlain);
  const float pillH = f.Measure("Ag", 11.5f).y + 6;
  // High enough for two pill lines, the 3 px between them and 6 px padding above and below. With a
  // text height of 14 a pill is 20, so the row needs 12 + 40 + 3 = 55 and exceeds a control height
  // of 40.
  const float h = std::max(controlSize(f, 40), 2 * 6 + 2 * pillH + 3);
  // The row button stops 6 px before the action, so a click on the action does not also select the
  // profile. The lower bound keeps its width positive on a very narrow page.
  const float btnW = std::max(1.0f, width - (actionW > 0 ? actionW + 6 : 0));
  const ImVec2 a = pos, b(pos.x + btnW, pos.y + h);
  const bool selected = prof.ID == s.SelectedEditID;
  const std::string editKey = key + "-edit";
  auto hit = f.Button(editKey, a, b, {}, !busy && bool(cb.OnSelectProfile));
  if (auto* rec = f.Recorded(editKey)) rec->Text = "编辑配置 " + name + (selected ? " (selected)" : "");
  const Color bg = hit.pressed || selected ? p.RowSelect : hit.hovered ? p.Hover : p.SubSheet;
  pressBox(f, editKey, hit, a, b, 8, bg);
  // The handler runs before the rest of the row is drawn, and the code below still reads prof. It
  // must therefore not refer into s.Profiles, which the handler may replace; the page passes an
  // element of its own copy.
  if (hit.clicked && cb.OnSelectProfile) cb.OnSelectProfile(prof.ID);
  // The default dot.
  const float dotX = a.x + 12, mid = (a.y + b.y) / 2;
  f.DL()->AddCircleFilled(ImVec2(dotX, mid), 3, Col(isDefault ? p.Live : p.BorderStrong));
  if (isDefault) f.HoverTip(ImVec2(dotX - 5, mid - 5), ImVec2(dotX + 5, mid + 5), "默认配置");
  const float tx = dotX + 3 + 10, tw = std::max(0.0f, b.x - 10 - tx);
  float ly = a.y + (h - (2 * pillH + 3)) / 2;
  // First line: the name, and the stored-key pill.
  float pillW = 0;
  if (!prof.APIKeySecretID.empty()) pillW = f.Measure("密钥已保存", 11.5f).x + 16;
  // Room for the key pill is reserved first, then the pill is placed right after the drawn part of
  // the name. With tw 200 and a pill of 80, nameW is 114: a name 60 wide puts the pill at tx + 66,
  // while one 150 wide is clipped and puts it at tx + 120, ending exactly at tx + 200.
  const float nameW = std::max(0.0f, tw - (pillW > 0 ? pillW + 6 : 0));
  const float nameDrawnW = std::min(nameW, f.Measure(name, 12.5f).x);
  f.TextClipped(ImVec2(tx, ly + (pillH - f.Measure(name, 12.5f).y) / 2), name, 12.5f, p.TextPrimary, nameW, false, 500);
  if (pillW > 0) aiMCPSettingsPill(f, "密钥已保存", p.Live, p.LiveSoft, ImVec2(tx + nameDrawnW + 6, ly), pillW);
  ly += pillH + 3;
  // Second line: the kind's pill and the model.
  const std::string kind = aiProviderKindLabel(prof.Kind);
  ImVec2 kp = aiMCPSettingsPill(f, kind, p.TextSecondary, p.Hover, ImVec2(tx, ly), tw);
  // The model starts after the width the kind pill actually took and gets what is left of the
  // line, never less than zero.
  f.TextClipped(ImVec2(tx + kp.x + 6, ly + (pillH - f.Measure(model, 11.5f, true).y) / 2), model, 11.5f,
                p.TextSecondary, std::max(0.0f, tw - kp.x - 6), true);
  if (!isDefault) {
    auto r = aiAction(f, key + "-default", setLabel, nullptr, kAIActionPlain, busy || !cb.OnSetActive, p,
                      ImVec2(b.x + 6, mid - controlSize(f, 30) / 2));
    if (r.clicked && cb.OnSetActive) cb.OnSetActive(prof.ID);
  }
  return h;
}

// Draws the model input with the fetch button at its right, then a chip for each discovered model.
// Returns the height of all of it, which grows once models have been found.
float renderAISettingsModel(Frame& f, AISettingsState& s, bool mask, bool disabled, const AISettingsCallbacks& cb,
                            const Palette& p, ImVec2 pos, float width) {
  float y = pos.y + caption(f, "Model", p, pos) + 5;
  const char* fetchLabel = s.BusyModels ? "正在拉取…" : "拉取模型";
  const float fetchW = assetActionWidth(f, fetchLabel, s.BusyModels);
  // The input is masked whenever the display form differs from the draft, so it does not show text
  // that the display form would hide.
  const bool maskedModel = aiSettingsDisplay(s.DraftModel, s.DraftBaseURL, mask) != s.DraftModel;
  auto in = aiMCPSettingsInput(f, "ai-model", "Model", "", &s.DraftModel, true, p, maskedModel, ImVec2(pos.x, y),
                               std::max(1.0f, width - fetchW - 6), disabled);
  const float rowH = in.max.y - in.min.y;
  const float bh = controlSize(f, 30);
  // The off flag covers only a missing handler. A running save or test is left to the
  // BeginDisabled block that renderAISettingsEditor has open around this call.
  auto r = taskAction(f, "ai-fetch-models", fetchLabel, false, false, s.BusyModels, !cb.OnFetchModels, p,
                      ImVec2(pos.x + width - fetchW, y + (rowH - bh) / 2));
  if (r.clicked && cb.OnFetchModels) submitAISettingsDraft(s, false, cb.OnFetchModels);
  y += rowH;
  if (!s.DiscoveredModels.empty()) {
    y += 5;
    const float chipH = controlSize(f, 25);
    // Lay the chips out first to know the height.
    std::vector<std::string> shown;
    // shown, widths and at run parallel to s.DiscoveredModels; the drawing loop uses one index for
    // all four.
    std::vector<float> widths;
    for (const auto& m : s.DiscoveredModels) {
      shown.push_back(aiSettingsDisplay(m, s.DraftBaseURL, mask));
      // Chips are at most width - 12 wide, the same limit as the wrapping test and the Dummy
      // below. Longer names are clipped when drawn.
      widths.push_back(std::min(width - 12, f.Measure(shown.back(), 11.5f, true).x + 22));
    }
    std::vector<ImVec2> at;
    float x = 0, cy = 0;
    for (float w : widths) {
      // As with the pills, the first chip of a row never wraps, so no row stays empty.
      if (x > 0 && x + w > width - 12) {
        x = 0;
        cy += chipH + 4;
      }
      at.emplace_back(x, cy);
      x += w + 4;
    }
    const float contentH = cy + chipH;
    // Three rows and the two 4 px gaps between them. With chips 25 high the limit is 83; four rows
    // need 4 * 25 + 3 * 4 = 112, so they scroll.
    const float areaH = std::min(contentH, 3 * chipH + 8);
    // BeginChild opens at ImGui's cursor, while this page works with explicit coordinates, so the
    // cursor has to be moved here first.
    ImGui::SetCursorScreenPos(ImVec2(pos.x, y));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // Scrolls only when the chips need more than three rows.
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoBackground |
        (contentH > areaH ? 0 : ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::BeginChild("ai-model-choices", ImVec2(width, areaH), false, flags);
    // Inside the child this position already includes the scroll offset, so chips placed relative
    // to it move with the scrolling.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    for (std::size_t i = 0; i < shown.size(); i++) {
      const std::string k = "ai-model-chip-" + std::to_string(i);
      const ImVec2 a(origin.x + at[i].x, origin.y + at[i].y), b(a.x + widths[i], a.y + chipH);
      auto hit = f.Button(k, a, b, shown[i], !disabled);
      const bool sel = s.DiscoveredModels[i] == s.DraftModel;
      if (auto* rec = f.Recorded(k)) rec->Text = sel ? shown[i] + " (selected)" : shown[i];
      const Color bg = sel ? p.AccentSoft : hit.hovered ? p.Hover : p.SubSheet;
      pressBox(f, k, hit, a, b, 6, bg);
      const float th = f.Measure(shown[i], 11.5f, true).y;
      f.TextClipped(ImVec2(a.x + 9, (a.y + b.y - th) / 2), shown[i], 11.5f, sel ? p.Accent : p.TextPrimary,
                    widths[i] - 14, true);
      if (hit.clicked) s.DraftModel = s.DiscoveredModels[i];  // the name itself, not its display form
    }
    // The chips are placed by explicit coordinates, so this item tells the child how high its
    // content is and gives it the right scroll range.
    ImGui::Dummy(ImVec2(width - 12, contentH));
    // ImGui requires EndChild whatever BeginChild returned, and the two style pushes made before
    // the child are popped after it.
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    y += areaH;
  }
  return y - pos.y;
}

// Draws the key field. A stored key is never put into the input: DraftHasKey only switches the
// pill, the placeholder and the clear button, and the input holds just what was newly typed.
float renderAISettingsKey(Frame& f, AISettingsState& s, bool disabled, const AISettingsCallbacks& cb, const Palette& p,
                          ImVec2 pos, float width) {
  const float lh = caption(f, "API Key", p, pos);
  if (s.DraftHasKey) {
    const float lw = f.Measure("API Key", 11.5f).x;
    const float ph = f.Measure("Ag", 11.5f).y + 6;
    // The pill is higher than the caption and is centred on it: with a text height of 14 it is 20
    // high and starts 3 px above the caption.
    aiMCPSettingsPill(f, "已安全保存在保险箱", p.Live, p.LiveSoft, ImVec2(pos.x + lw + 8, pos.y + (lh - ph) / 2),
                      std::max(0.0f, width - lw - 8));
  }
  float y = pos.y + lh + 5;
  char key[48];
  // The edit counter is part of the widget key. When it changes, ImGui sees a new input, and text
  // it still held for the old one is not written back into the draft. The buffer fits the longest
  // case: 11 characters, 20 digits and the terminator.
  std::snprintf(key, sizeof key, "ai-api-key-%llu", static_cast<unsigned long long>(s.apiKeyEdit));
  const char* clearLabel = "清除密钥";
  const float clearW = s.DraftHasKey ? assetActionWidth(f, clearLabel, false) : 0;
  auto in = aiMCPSettingsInput(
      f, key, "API Key", s.DraftHasKey ? "已安全保存在凭据保险箱（留空保持不变）" : "输入 API Key", &s.DraftAPIKeyInput,
      false, p, true, ImVec2(pos.x, y), std::max(1.0f, width - (clearW > 0 ? clearW + 6 : 0)), disabled);
  const float rowH = in.max.y - in.min.y;
  if (s.DraftHasKey) {
    const float bh = controlSize(f, 30);
    auto r = taskAction(f, "ai-clear-key", clearLabel, false, true, false, s.SelectedEditID.empty() || !cb.OnClearKey,
                        p, ImVec2(pos.x + width - clearW, y + (rowH - bh) / 2));
    if (r.clicked && cb.OnClearKey) {
      // The ID is copied before the draft is touched and the handler called, because the handler
      // may change s.SelectedEditID while still using its argument. The typed key is dropped
      // first, so it does not outlive the clearing.
      const std::string id = s.SelectedEditID;
      clearDraftAPIKey(s);
      cb.OnClearKey(id);
    }
  }
  return lh + 5 + rowH;
}

// Draws the draft fields, then the actions, then the status line, and returns their total height.
// Field edits go straight into s; a clicked action is only remembered and runs at the very end.
float renderAISettingsEditor(Frame& f, AISettingsState& s, bool busy, const Palette& p, const AISettingsCallbacks& cb,
                             ImVec2 pos, float width) {
  float y = pos.y + rule(f, p, pos, width);
  // Empty when the draft belongs to no stored profile. This decides the heading and whether the
  // set-default and delete actions exist at all.
  const auto saved = savedDraftProfile(s);
  y += aiMCPSettingsHeading(f, saved ? "编辑配置" : "新建配置", p, ImVec2(pos.x, y)) + 8;

  // The fields: disabled as a whole while busy, but not dimmed.
  ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
  // busy is a parameter fixed for the whole call, so this always pairs with the EndDisabled below,
  // even if a handler changes the flags in s meanwhile.
  if (busy) ImGui::BeginDisabled();
  const bool mask = cb.PrivacyMask;
  y += renderAISettingsField(f, "ai-name", "名称", &s.DraftName, false,
                             aiSettingsDisplay(s.DraftName, s.DraftBaseURL, mask) != s.DraftName, busy, p,
                             ImVec2(pos.x, y), width) +
       8;
  {
    const auto& kinds = aiProviderKinds();
    const auto it = std::find(kinds.begin(), kinds.end(), draftKind(s));
    // A draft kind that is not in the list gives -1, which highlights no pill.
    const int sel = it == kinds.end() ? -1 : int(it - kinds.begin());
    auto choose = [&](int i) {
      // Clicking the current kind again must not reach the clear below, or the fetched models
      // would be lost without any change.
      if (kinds[std::size_t(i)] == draftKind(s)) return;
      s.DraftKind = kinds[std::size_t(i)];
      s.DiscoveredModels.clear();  // the base URL stays as typed
    };
    const char* label = "协议类型";
    if (compactWorkspace(f)) {
      f.Text(ImVec2(pos.x, y), label, 12.5f, p.TextPrimary);
      y += f.Measure(label, 12.5f).y + 5;
      y += choicePills(f, "ai-protocol", aiProviderKindLabels(), sel, busy, choose, p, ImVec2(pos.x, y), width).y + 8;
    } else {
      // The pills at the row's end, the label on the left.
      float pillsW = 2;
      for (const auto& l : aiProviderKindLabels()) pillsW += f.Measure(l, 11.5f).x + 22 + 2;
      pillsW = std::min(pillsW, width * 0.7f);
      // Pill height plus 2 px above and below, which is what choicePills draws for a single row.
      const float ph = controlSize(f, 25) + 4, rowH = std::max(39.0f, ph);
      choicePills(f, "ai-protocol", aiProviderKindLabels(), sel, busy, choose, p,
                  ImVec2(pos.x + width - pillsW, y + (rowH - ph) / 2), pillsW);
      const float lh = f.Measure(label, 12.5f).y;
      f.Text(ImVec2(pos.x, y + (rowH - lh) / 2), label, 12.5f, p.TextPrimary);
      y += rowH + 8;
    }
  }
  // Unlike the name and the model, the base URL is masked whenever the privacy mask is on; with it
  // off, only when its display form differs from the draft.
  y += renderAISettingsField(f, "ai-base-url", "Base URL", &s.DraftBaseURL, true,
                             mask || aiDisplayText(s.DraftBaseURL, false) != s.DraftBaseURL, busy, p, ImVec2(pos.x, y),
                             width) +
       8;
  y += renderAISettingsModel(f, s, mask, busy, cb, p, ImVec2(pos.x, y), width) + 8;
  y += renderAISettingsKey(f, s, busy, cb, p, ImVec2(pos.x, y), width) + 8;
  {
    // Two equal columns with 8 px between them; y then advances by the higher of the two.
    const float half = (width - 8) / 2;
    const float h1 = renderFormInputRow(f, "ai-max-tokens", "最大输出 Token", "4096", &s.DraftMaxTokens, true, p,
                                        ImVec2(pos.x, y), half);
    const float h2 = renderFormInputRow(f, "ai-timeout", "超时秒数", "90", &s.DraftTimeoutSec, true, p,
                                        ImVec2(pos.x + half + 8, y), half);
    y += std::max(h1, h2) + 8;
  }
  if (busy) ImGui::EndDisabled();
  ImGui::PopStyleVar();

  // The actions, wrapping.
  struct act {
    std::string key, label;
    bool primary = false, danger = false, busyLook = false, off = false;
    std::function<void()> run;
  };
  std::vector<act> acts;
  // The lambdas capture s and cb by reference, which holds because the chosen one runs before this
  // function returns.
  acts.push_back({"ai-save", "保存配置", true, false, s.BusySave, busy || !cb.OnSave,
                  [&] { submitAISettingsDraft(s, true, cb.OnSave); }});
  acts.push_back({"ai-test", s.BusyTest ? "正在测试…" : "测试连接", false, false, s.BusyTest, busy || !cb.OnTest,
                  [&] { submitAISettingsDraft(s, false, cb.OnTest); }});
  if (saved) {
    // The ID is copied and captured by value, so the action does not depend on the saved profile
    // still being there when it runs.
    const std::string id = saved->ID;
    acts.push_back({"ai-set-default", "设为默认", false, false, false,
                    busy || id == s.ActiveProfileID || !cb.OnSetActive, [&cb, id] { cb.OnSetActive(id); }});
    acts.push_back({"ai-delete", "删除", false, true, false, busy || !cb.OnDelete, [&cb, id] { cb.OnDelete(id); }});
  }
  const float bh = controlSize(f, 30);
  float x = pos.x;
  std::function<void()> clicked;
  for (auto& a : acts) {
    const bool spinner = a.busyLook && (a.primary || a.danger);
    const float w = assetActionWidth(f, a.label, spinner);
    if (x > pos.x && x + w > pos.x + width) {
      x = pos.x;
      y += bh + 6;
    }
    auto r = taskAction(f, a.key, a.label, a.primary, a.danger, a.busyLook, a.off, p, ImVec2(x, y));
    // Copies the action instead of calling it, so the remaining buttons and the status line are
    // still drawn from unchanged state.
    if (r.clicked && !a.off) clicked = a.run;
    x += w + 6;
  }
  y += bh;
  // The status line: the typed key never shows.
  if (!s.StatusText.empty()) {
    std::string text = s.StatusText;
    const std::string& typed = s.DraftAPIKeyInput;
    // An empty key has to be skipped: find would match it at every position and the loop would
    // keep inserting the marker without end.
    if (!typed.empty()) {
      std::size_t at = 0;
      while ((at = text.find(typed, at)) != std::string::npos) {
        text.replace(at, typed.size(), vault::kRedacted);
        // Continues after the inserted marker. Searching it again would never finish if the typed
        // text occurred inside the marker itself.
        at += vault::kRedacted.size();
      }
    }
    // Comes after the key is replaced, since that search needs the exact typed characters and the
    // display form may alter the text.
    text = display(cb, text, s.DraftBaseURL);
    y += 8;
    const Color col = s.StatusIsError ? p.Vermilion : p.Live;
    const float top = y;
    if (s.StatusIsError) {
      // Said like every shown error: the sentence, the raw text behind "详情".
      y += renderShownError(f, p, "ai-status-error", text, ImVec2(pos.x, y), width, 12, col, 1.4f);
    } else {
      // Line height follows the zoom: 12 * 1.4 = 16.8 at zoom 1 and 33.6 at zoom 2.
      const float lh = 12 * f.Zoom * 1.4f;
      for (const auto& l : wrapLines(f, text, 12, width)) {
        f.Text(ImVec2(pos.x, y), l, 12, col);
        y += lh;
      }
    }
    // The registry is optional. It receives the redacted display text, not s.StatusText, so the
    // typed key does not reach the record either.
    if (f.Registry) {
      ElementRecord rec;
      rec.Key = "ai-status";
      rec.Min = ImVec2(pos.x, top);
      rec.Max = ImVec2(pos.x + width, y);
      rec.Text = text;
      f.Registry->Elements.push_back(std::move(rec));
    }
  }
  // Handlers run after the section is drawn (they may reload the editor).
  if (clicked) clicked();
  return y - pos.y;
}

// Draws the two preference switches and returns the height. Neither writes to s: a click only
// passes the opposite of the stored value to its handler.
float renderAISettingsSafety(Frame& f, AISettingsState& s, bool busy, const Palette& p, const AISettingsCallbacks& cb,
                             ImVec2 pos, float width) {
  float y = pos.y + rule(f, p, pos, width);
  y += aiMCPSettingsHeading(f, "安全偏好", p, ImVec2(pos.x, y)) + 4;
  auto r = aiMCPSettingsSwitch(f, "ai-auto-l0", "L0 只读命令单击执行", s.AutoRunReadOnly, busy || !cb.OnAutoRunReadOnly,
                               p, p.TextPrimary, ImVec2(pos.x, y), width);
  // The switches show the stored values: they change once the save has
  // succeeded.
  if (r.clicked && cb.OnAutoRunReadOnly) cb.OnAutoRunReadOnly(!s.AutoRunReadOnly);
  y += r.max.y - r.min.y + 4;
  r = aiMCPSettingsSwitch(f, "ai-attach-terminal", "AI 对话默认附带当前终端上下文", s.AttachTermByDef,
                          busy || !cb.OnAttachTermByDefault, p, p.TextPrimary, ImVec2(pos.x, y), width);
  if (r.clicked && cb.OnAttachTermByDefault) cb.OnAttachTermByDefault(!s.AttachTermByDef);
  y += r.max.y - r.min.y;
  return y - pos.y;
}

}  // namespace

// Draws the sections from top to bottom, each starting where the height returned by the previous
// one ends, and returns the total for the caller's layout. Handlers can run during this call, so s
// may change between two sections.
float RenderAISettingsPage(Frame& f, AISettingsState& s, const Palette& p, const AISettingsCallbacks& cb, ImVec2 pos,
                           float width) {
  // One running operation blocks the whole page: a model fetch also turns off presets, profile
  // rows, saving and the switches. Taken once, so all sections agree within a frame.
  const bool busy = s.BusyModels || s.BusyTest || s.BusySave;
  float y = pos.y;
  y += renderAISettingsPresets(f, s, busy, p, cb, ImVec2(pos.x, y), width) + kSectionGap;
  // With no saved profiles the heading and the new-profile button are both left out; the presets
  // above and the editor below remain.
  if (!s.Profiles.empty()) {
    const char* newLabel = "新建";
    float hh = aiMCPSettingsHeading(f, "已保存配置", p, ImVec2(pos.x, y));
    if (cb.OnNewProfile) {
      const float w = aiActionWidth(f, newLabel, nullptr, kAIActionPlain);
      const float bh = controlSize(f, 30);
      auto r = aiAction(f, "ai-new-profile", newLabel, nullptr, kAIActionPlain, busy, p,
                        ImVec2(pos.x + width - w, y + (hh - bh) / 2));
      if (r.clicked) cb.OnNewProfile();
      // The heading row grows to the button's height, so the first profile does not overlap the
      // button.
      hh = std::max(hh, bh);
    }
    y += hh + 5;
    // A copy: a handler may replace the list while the rows are drawn.
    const auto profiles = s.Profiles;
    for (std::size_t i = 0; i < profiles.size(); i++)
      y += renderAISettingsProfile(f, s, busy, p, profiles[i], cb, ImVec2(pos.x, y), width) + 5;
    // Each row has already added 5 px below itself. Taking the last one back leaves exactly 14
    // before the editor: 5 + (14 - 5).
    y += kSectionGap - 5;
  }
  y += renderAISettingsEditor(f, s, busy, p, cb, ImVec2(pos.x, y), width) + kSectionGap;
  y += renderAISettingsSafety(f, s, busy, p, cb, ImVec2(pos.x, y), width);
  return y - pos.y;
}

}  // namespace workspace
