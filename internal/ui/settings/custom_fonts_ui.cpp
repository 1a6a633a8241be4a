// The interface font choice and the three custom font slots of the
// appearance page: picking a file, importing it in a task (the font manager
// checks, stores and registers it), clearing a slot, and the terminal switch
// of the monospace slot. A slot is busy from the pick to the import's end.
#include <algorithm>

#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/settings/settings.h"
#include "internal/ui/workspace/deskstate.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Returns a reference into `cfg`, so callers read and write the preference through it. Any slot
// other than "sans" and "serif" lands on the monospace path, so the slot name has to be checked
// before this is used to write.
std::string& slotPath(CustomFontsConfig& cfg, const std::string& slot) {
  return slot == "sans" ? cfg.SansPath : slot == "serif" ? cfg.SerifPath : cfg.MonoPath;
}
// Follows the same slot mapping as slotPath, so a slot's path and alias stay paired.
std::string& slotAlias(theme::ResolvedCustomFonts& r, const std::string& slot) {
  return slot == "sans" ? r.SansAlias : slot == "serif" ? r.SerifAlias : r.MonoAlias;
}
// The interface font choice a slot stands for ("" for the monospace slot).
std::string slotChoice(const std::string& slot) {
  return slot == "sans" ? "custom-sans" : slot == "serif" ? "custom-serif" : "";
}

}  // namespace

// Keeps the text before the first full-width colon, so "导入失败：原因" becomes "导入失败"; text without one
// is returned whole.
std::string customFontErrorSummary(std::string_view text) {
  auto at = text.find("：");
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

// Claims the slot, and returns false without changing it when the slot is unknown, already busy,
// or there is no desk or font manager. A true result must be followed by finishCustomFontJob, or
// the slot stays busy. ImportCustomFontAsync relies on this check when it reads the font manager
// from the desk.
bool beginCustomFontJob(Controller& c, const std::string& slot) {
  if (theme::SlotLabel(slot).empty() || !c.Desk || !c.Desk->CustomFonts || c.Closed()) return false;
  auto& busy = settingsState(c).customFontBusy;
  if (busy[slot]) return false;
  busy[slot] = true;
  return true;
}

void finishCustomFontJob(Controller& c, const std::string& slot, const std::function<void()>& then) {
  if (c.Closed()) return;
  // The slot is released before `then` runs, because the picker's continuation starts an import
  // that claims the same slot again. With the order reversed that import would be refused.
  settingsState(c).customFontBusy.erase(slot);
  if (then) then();
}

void PickCustomFont(Controller& c, const std::string& slot) {
  // The claim comes last in the condition, so a missing or destroyed window can't leave the slot
  // marked busy.
  if (!c.Win || c.Win->Destroyed() || !beginCustomFontJob(c, slot)) return;
  // The callback holds a weak pointer, so a chooser that answers late doesn't keep the controller
  // alive or touch a dead one.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto done = [weak, slot](FileChooserResult chosen) {
    auto self = weak.lock();
    if (!self) return;
    finishCustomFontJob(*self, slot, [&] {
      if (!chosen) {
        self->PushToast(ToastKind::Error, "打开字体选择器失败");
        return;
      }
      // An empty selection is not an error: the slot is free again and no toast appears. Otherwise
      // only the first file is imported.
      if (!chosen->empty()) ImportCustomFontAsync(*self, slot, chosen->front());
    });
  };
  if (!c.Hooks.chooseFiles) {
    // Goes through the same callback as a real answer, so the claim made above is released and the
    // user sees the error toast.
    done(core::Fail("此系统没有可用的文件选择器"));
    return;
  }
  FileChooserRequest req;
  req.Title = "导入" + theme::SlotLabel(slot);
  req.Filters = {{"字体文件", {"ttf", "otf"}}};
  c.Hooks.chooseFiles(req, done);
}

void ImportCustomFontAsync(Controller& c, const std::string& slot, const std::string& path) {
  if (path.empty() || !beginCustomFontJob(c, slot)) return;
  const std::string label = theme::SlotLabel(slot);
  const std::string toast = c.PushToast(ToastKind::Loading, "正在导入" + label + "…");
  theme::CustomFontManager* mgr = c.Desk->CustomFonts.get();
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // Only the import runs in the task. Preferences, resolved fonts and toasts are changed in the
  // posted callback, on the UI thread, which looks the controller up again because it may be gone
  // by then.
  c.Tasks.Go([weak, mgr, slot, path, label, toast](const core::Context&) {
    auto r = mgr->ImportSlot(slot, path);
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostUI([weak, slot, label, toast, r = std::move(r)] {
      auto s = weak.lock();
      if (!s) return;
      finishCustomFontJob(*s, slot, [&] {
        // A failed import returns before any preference is written, so the slot keeps its former
        // path, alias and font choice.
        if (!r) {
          s->FinishToast(toast, ToastKind::Error,
                         "导入" + label + "失败：" + customFontErrorSummary(r.error().Message()));
          return;
        }
        // The result pairs the path to save in the preferences with the alias of the registered
        // face. Both are stored, and an old load error dropped, before the preferences are
        // applied.
        slotPath(s->Prefs.CustomFonts, slot) = r->first;
        auto& resolved = s->Desk->resolvedCustomFonts;
        slotAlias(resolved, slot) = r->second;
        resolved.Errors.erase(slot);
        // Importing a sans or serif face also selects it as the interface font; the monospace slot
        // has no such choice and leaves Prefs.Font alone.
        if (const std::string choice = slotChoice(slot); !choice.empty()) s->Prefs.Font = choice;
        s->ApplyTerminalPreferences();
        s->FinishToast(toast, ToastKind::Success, "已导入" + label);
      });
    });
  });
}

void ClearCustomFont(Controller& c, const std::string& slot) {
  if (theme::SlotLabel(slot).empty() || !c.Desk) return;
  // Refused while a job runs, since a finishing import would write the path back after the
  // clearing.
  if (settingsState(c).customFontBusy[slot]) return;
  slotPath(c.Prefs.CustomFonts, slot).clear();
  auto& resolved = c.Desk->resolvedCustomFonts;
  slotAlias(resolved, slot).clear();
  resolved.Errors.erase(slot);
  // Falls back only when the cleared face is the one in use: with "custom-serif" selected,
  // clearing the sans slot leaves the choice as it is.
  if (const std::string choice = slotChoice(slot); !choice.empty() && c.Prefs.Font == choice) c.Prefs.Font = "harmony";
  c.ApplyTerminalPreferences();
}

// A custom face is offered once its slot has a path, even if loading it failed.
std::vector<std::pair<std::string, std::string>> uiFontChoices(const Controller& c) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"HarmonyOS Sans", "harmony"}, {"系统", "system"}, {"代码等宽", "code"}};
  if (!c.Prefs.CustomFonts.SansPath.empty()) out.emplace_back("自定义无衬线", "custom-sans");
  if (!c.Prefs.CustomFonts.SerifPath.empty()) out.emplace_back("自定义衬线", "custom-serif");
  return out;
}

float renderUIFontChoice(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width) {
  const auto choices = uiFontChoices(c);
  std::vector<std::string> labels;
  // Stays on the first entry, HarmonyOS Sans, when the saved choice is not in the list.
  int sel = 0;
  for (std::size_t i = 0; i < choices.size(); i++) {
    labels.push_back(choices[i].first);
    if (choices[i].second == c.Prefs.Font) sel = int(i);
  }
  return settingChoiceRow(f, "界面与编辑器字体",
                          settingChoice(
                              f, "pref-ui-font", labels, sel,
                              [&c, choices](int i) {
                                // The callback owns a copy of `choices`, so the index still refers
                                // to the list the pills were made from after this function has
                                // returned.
                                const std::string& id = choices[std::size_t(i)].second;
                                if (id == c.Prefs.Font) return;
                                c.Prefs.Font = id;
                                c.ApplyTerminalPreferences();
                              },
                              p),
                          p, pos, width);
}

namespace {

float renderCustomFontSlot(Controller& c, Frame& f, const std::string& slot, const Palette& p, ImVec2 pos,
                           float width) {
  const std::string key = "pref-custom-font-" + slot;
  const std::string label = theme::SlotLabel(slot);
  const bool busy = settingsState(c).customFontBusy[slot];
  const std::string path = slotPath(c.Prefs.CustomFonts, slot);
  const auto& errors = c.Desk->resolvedCustomFonts.Errors;
  auto err = errors.find(slot);
  std::string pill = "未导入", tip;
  Color fg = p.TextMuted, bg = p.SubSheet;
  // A load error outranks the path: a slot that has a saved file but failed to load shows the
  // failure, with the shortened reason as its tooltip. `tip` is a copy, so clearing the slot
  // further down can erase the error entry.
  if (err != errors.end() && !err->second.empty()) {
    pill = "加载失败";
    fg = p.Vermilion;
    bg = p.VermilionSoft;
    tip = customFontErrorSummary(err->second);
  } else if (!path.empty()) {
    pill = "已导入";
    fg = p.Live;
    bg = p.LiveSoft;
  }
  const float h = controlSize(f, 34), mid = pos.y + h / 2;
  const float x0 = pos.x + kSettingsRowInset;
  f.Text(ImVec2(x0, textTop(f, mid, 12.5f)), label, 12.5f, p.TextPrimary);
  // The label column is at least 76 wide, so the pills line up under short labels; a label
  // measuring 90 pushes its pill to 98 from the inset.
  const float px = x0 + std::max(76.0f, f.Measure(label, 12.5f).x) + 8;
  const ImVec2 ps = f.Measure(pill, 11.5f);
  ImVec2 pa(px, mid - ps.y / 2 - 3), pb(px + ps.x + 14, mid + ps.y / 2 + 3);
  f.DL()->AddRectFilled(pa, pb, Col(bg), 6);
  f.Text(ImVec2(pa.x + 7, pa.y + 3), pill, 11.5f, fg);
  // Carries the tooltip; its click result is ignored.
  f.Button(key + "-status", pa, pb, tip);
  if (auto* rec = f.Recorded(key + "-status")) rec->Text = pill;
  // Buttons at the row's end.
  const float bh = controlSize(f, 30);
  float bx = pos.x + width - kSettingsRowInset;
  const float clearW = path.empty() ? 0 : assetActionWidth(f, "清除", false);
  const float importW = assetActionWidth(f, "导入", false);
  // Places the buttons from the right edge. With both 50 wide, import starts 106 before the edge
  // and clear 56 after that; without a path, import alone touches the edge.
  bx -= clearW + (clearW > 0 ? 6 : 0) + importW;
  if (assetAction(f, key + "-import", "导入", false, false, busy, p, ImVec2(bx, mid - bh / 2)).clicked && !busy)
    PickCustomFont(c, slot);
  if (!path.empty()) {
    if (assetAction(f, key + "-clear", "清除", false, false, busy, p, ImVec2(bx + importW + 6, mid - bh / 2)).clicked &&
        !busy)
      ClearCustomFont(c, slot);
  }
  return std::max(h, bh);
}

}  // namespace

float renderCustomFontSettings(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width) {
  // The slot rows read the desk without checking it, so nothing is drawn and no height is taken
  // without one.
  if (!c.Desk) return 0;
  SettingsState& s = settingsState(c);
  float y = pos.y + 6;
  f.DL()->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y), Col(p.BorderSubtle));
  y += 6;
  const float hh = 26;
  f.Text(ImVec2(pos.x, textTop(f, y + hh / 2, 14)), "本机自定义字体", 14, p.TextPrimary, false, 600);
  renderHelpPopoverBtn(f, "pref-custom-fonts-help", ImVec2(pos.x + width - 26, y), &s.fontsHelp, "字体导入",
                       {"仅从本机导入 .ttf / .otf，副本保存在个人数据目录。", "缺少中文字形时自动使用 HarmonyOS Sans。",
                        "终端保留 Nerd 图标。"},
                       p);
  y += hh + 4;
  for (const char* slot : {"sans", "serif", "mono"})
    y += renderCustomFontSlot(c, f, slot, p, ImVec2(pos.x, y), width) + 4;
  // Depends on the alias and not the path, so a monospace file that has no resolved face doesn't
  // offer the terminal switch.
  if (!c.Desk->resolvedCustomFonts.MonoAlias.empty()) {
    y += renderPrefSwitchCompact(
             f, "pref-custom-mono-terminal", "终端同步使用自定义等宽", c.Prefs.CustomFonts.UseMonoInTerm,
             [&c] {
               c.Prefs.CustomFonts.UseMonoInTerm = !c.Prefs.CustomFonts.UseMonoInTerm;
               c.ApplyTerminalPreferences();
             },
             p, ImVec2(pos.x, y), width) +
         4;
  }
  // The two fours cancel out, so the height includes the gap after the last row. With three rows
  // of 34 and no switch it is 42 + 3 × 38 = 156.
  return y - 4 - pos.y + 4;
}

}  // namespace workspace
