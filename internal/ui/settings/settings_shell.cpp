// The settings dialog's shell: the page table and search, opening, the page
// switch with the wiping of typed secrets, the frame (header, navigation,
// scrolling content) and the row widgets the pages share.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "internal/core/secret.h"
#include "internal/core/strings.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/settings/settings.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/window_appearance.h"

namespace workspace {

using theme::Color;
using theme::Palette;

// The rows are indexed by the numeric value of SettingsPageKey, and the navigation casts an index
// back to a key, so their order must match the enum. Title and keywords together form the text
// that the search looks through.
const SettingsPageInfo kSettingsPages[kSettingsPageCount] = {
    {"外观",
     "主题 配色 强调色 青玉 冰川 鸢尾 琥珀 字体 harmony jetbrains 跟随系统 缩放 zoom 深色 浅色 模糊 材质 mica acrylic "
     "液态玻璃 壁纸 背景图 透明 毛玻璃 自定义字体 无衬线 衬线 等宽 ttf otf",
     &theme::IconSun},
    {"终端", "ghostty catppuccin tokyo rose solarized 字号 大小", &theme::IconTerminal},
    {"常规", "会话 托盘 粘贴 安全 隐私 脱敏 地址 传输 休眠 keepawake 启动 恢复 标签", &theme::IconSliders},
    {"数据与备份", "数据文件 数据库 导出 导入 恢复 vlb", &theme::IconArchive},
    {"AI 助手", "副驾 行内 命令 模型 api key openai deepseek anthropic gemini ollama openrouter", &theme::IconSparkles},
    {"MCP 与审计", "stdio cli audit 日志 哈希链 权限 凭据 sudo sftp", &theme::IconShield},
    {"云端同步", "同步 云端 velmcloud 账号 s3 r2 webdav 加密 快照 冲突 e2ee", &theme::IconRefresh},
    {"关于", "版本 更新 Velmora 快捷键", &theme::IconInfo},
};

// There is no range check here; settingsPageMatches tests its key before calling this.
const SettingsPageInfo& settingsPageInfo(SettingsPageKey page) { return kSettingsPages[int(page)]; }

namespace {

std::string lowerTrimmed(std::string_view s) {
  std::string out = core::TrimmedCopy(s);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, and the bytes of Chinese UTF-8 text are negative where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return out;
}

// The draft is overwritten before it is cleared, since clear() resets the length but may leave the
// characters in the buffer. With an empty draft it returns early, so repeated calls do not advance
// apiKeyEdit.
void wipeAIKey(Controller& c) {
  if (!c.Desk) return;
  auto& ai = c.Desk->AISettings;
  if (ai.DraftAPIKeyInput.empty()) return;
  core::Wipe(ai.DraftAPIKeyInput);
  ai.DraftAPIKeyInput.clear();
  ai.apiKeyEdit++;
}

void wipeSyncSecrets(Controller& c) {
  if (c.Hooks.wipeSyncSecrets) c.Hooks.wipeSyncSecrets();
}

void box(ImDrawList* dl, ImVec2 a, ImVec2 b, float r, Color bg, Color border) {
  // A colour with zero alpha skips its part, so a caller can ask for a fill or a border alone.
  if (bg.A) dl->AddRectFilled(a, b, Col(bg), r);
  if (border.A) dl->AddRect(a, b, Col(border), r);
}

// The widths of segmented pills as the kit lays them out.
ImVec2 measurePills(Frame& f, const std::vector<std::string>& labels, float maxWidth) {
  const bool small = compactWorkspace(f);
  const float h = controlSize(f, 25), minW = controlSize(f, 0);
  float x = 2, y = 2, rowW = 0;
  for (const auto& l : labels) {
    float w = std::max(minW, f.Measure(l, 11.5f).x + 22);
    // Rows break in the compact layout alone, and x > 2 keeps a pill wider than maxWidth from
    // leaving an empty row before it. With pills 90 wide and 25 high and maxWidth 200, two reach x
    // = 186, the third starts a row at y = 29, and the result is 56 high.
    if (small && x > 2 && x + w + 2 > maxWidth) {
      x = 2;
      y += h + 2;
    }
    x += w + 2;
    rowW = std::max(rowW, x);
  }
  return ImVec2(small ? maxWidth : rowW, y + h + 2);
}

}  // namespace

// Creates the state on first use, so callers need no null test. The reference stays good as long
// as c.Settings is not replaced.
SettingsState& settingsState(Controller& c) {
  if (!c.Settings) c.Settings = std::make_shared<SettingsState>();
  return *c.Settings;
}

// With an empty query just the selected page matches; with any other query the selection plays no
// part. The query is trimmed and lowered first, so " ZOOM " finds the appearance page.
bool settingsPageMatches(SettingsPageKey page, std::string_view query, SettingsPageKey selected) {
  if (int(page) < 0 || int(page) >= kSettingsPageCount) return false;
  const std::string q = lowerTrimmed(query);
  if (q.empty()) return page == selected;
  const auto& info = settingsPageInfo(page);
  const std::string hay = lowerTrimmed(std::string(info.title) + " " + info.keywords);
  // The whole query is looked up as one substring, not word by word: "mica acrylic" matches the
  // appearance page, while "acrylic mica" does not.
  return hay.find(q) != std::string::npos;
}

// Returns the pages in table order. The query "恢复" gives both the general and the data page, which
// are then drawn one below the other.
std::vector<SettingsPageKey> settingsShownPages(const Controller& c) {
  std::vector<SettingsPageKey> out;
  for (int i = 0; i < kSettingsPageCount; i++)
    if (settingsPageMatches(SettingsPageKey(i), c.SettingsQuery, c.SettingsPage)) out.push_back(SettingsPageKey(i));
  return out;
}

float settingsBodyHeight(float winW, float winH, SettingsPageKey) {
  // One frame for every page: the dialog neither moves nor resizes as pages
  // change; a page longer than the frame scrolls under the pinned header.
  if (winW <= kSmallWidth) return std::min(680.0f, winH - 14);
  // The height follows the window once that is too low: 800 gives 700, while 600 gives 574.
  return std::min(700.0f, winH - 26);
}

SettingsInset settingsContentInset(float winW) {
  if (winW <= kSmallWidth) return {14, 14};
  return {24, 26};
}

void openSettingsPage(Controller& c, SettingsPageKey page) {
  // Opening comes first so that the requested page is the last one set.
  c.OpenSettings();
  selectSettingsPage(c, page);
}
void OpenAISettingsPage(Controller& c) { openSettingsPage(c, SettingsPageKey::AI); }
void OpenMCPSettingsPage(Controller& c) { openSettingsPage(c, SettingsPageKey::MCP); }

// Leaving a page wipes what was typed there, while choosing the same page again keeps the draft.
// The query must be cleared as well, because a non-empty query decides the shown pages and would
// hide the new selection.
void selectSettingsPage(Controller& c, SettingsPageKey page) {
  if (page != SettingsPageKey::AI) wipeAIKey(c);
  if (page != SettingsPageKey::Sync) wipeSyncSecrets(c);
  c.SettingsPage = page;
  c.SettingsQuery.clear();
}

void settingsClosed(Controller& c) {
  // Once this is false, the next frame that shows the MCP page counts as its coming into view
  // again.
  c.mcpPageVisible = false;
  wipeAIKey(c);
  wipeSyncSecrets(c);
}

// ---- rows ----

float settingChoiceRow(Frame& f, std::string_view label, const std::function<ImVec2(ImVec2 pos, float width)>& control,
                       const Palette& p, ImVec2 pos, float width) {
  // A control called with a NaN position only measures itself, so that it
  // can be placed at the row's end before it draws.
  if (compactWorkspace(f)) {
    f.Text(pos, label, 12.5f, p.TextPrimary);
    const float lh = f.Measure(label, 12.5f).y;
    // In the compact layout the control sits under the label and gets the full width, so one
    // drawing call is enough and no measuring is needed. A label 16 high and a control 29 high
    // give 16 + 5 + 29 + 7 = 57.
    ImVec2 sz = control(ImVec2(pos.x, pos.y + lh + 5), width);
    return lh + 5 + sz.y + 7;
  }
  // Default layout: the control at the right end of the row.
  ImVec2 sz = control(ImVec2(NAN, NAN), width * 0.7f);  // measure only
  const float h = std::max(39.0f, sz.y);
  // With a row 600 wide and a control of 200 by 29, h is 39 and the control starts 400 across and
  // 5 down. The label is then clipped to 600 - 200 - 8 = 392.
  ImVec2 at(pos.x + width - sz.x, pos.y + (h - sz.y) / 2);
  control(at, width * 0.7f);
  const float lh = f.Measure(label, 12.5f).y;
  f.TextClipped(ImVec2(pos.x, pos.y + (h - lh) / 2), label, 12.5f, p.TextPrimary, std::max(0.0f, width - sz.x - 8));
  return h;
}

std::function<ImVec2(ImVec2, float)> settingChoice(Frame& f, std::string_view key, std::vector<std::string> labels,
                                                   int selected, std::function<void(int)> onChoose, const Palette& p) {
  // The returned control owns its key, labels and callback but refers to f and p, so it must be
  // used while both still exist, as the rows here do within the frame. A NaN position leads to
  // measurePills, whose size has to agree with what renderSegmentedPills draws.
  return [&f, key = std::string(key), labels = std::move(labels), selected, onChoose = std::move(onChoose), &p](
             ImVec2 pos, float width) {
    if (std::isnan(pos.x)) return measurePills(f, labels, width);
    return renderSegmentedPills(f, key, labels, selected, onChoose, p, pos, width);
  };
}

float settingsActionWidth(Frame& f, std::string_view label, const theme::Icon* icon) {
  // Kept apart from the drawing so that callers can place a button before it exists. The 24 is the
  // padding of both sides: a label of 60 with an icon gives 24 + 19 + 60 = 103.
  return 24 + (icon ? 13 + 6 : 0) + f.Measure(label, 12).x;
}

bool settingsAction(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon, const Palette& p,
                    ImVec2 pos, ImVec2* size) {
  const float w = settingsActionWidth(f, label, icon), h = controlSize(f, 34);
  ImVec2 a = pos, b(pos.x + w, pos.y + h);
  // The hit area is registered before the box is drawn, because the background depends on whether
  // the button is pressed or hovered in this frame.
  auto hit = f.Button(key, a, b, {});
  Color bg = hit.pressed ? p.AccentSoft : hit.hovered ? p.Dock : p.SubSheet;
  pressBox(f, key, hit, a, b, 7, bg, p.BorderStrong);
  float x = a.x + 12;
  const float mid = (a.y + b.y) / 2;
  if (icon) {
    f.Icon(*icon, ImVec2(x + 6.5f, mid), 13, p.Accent);
    x += 13 + 6;
  }
  f.Text(ImVec2(x, textTop(f, mid, 12)), label, 12, p.TextPrimary);
  if (size) *size = ImVec2(w, h);
  return hit.clicked;
}

// ---- the page switch ----

namespace {

float renderPlaceholderPage(Frame& f, const Palette& p, ImVec2 pos) {
  f.Text(pos, "此页面尚未提供", 12.5f, p.TextSecondary);
  return f.Measure("此页面尚未提供", 12.5f).y;
}

// The scrolling content: the shown pages stacked, each with its title, all
// inside the one content inset.
void renderSettingsContent(Controller& c, Frame& f, const Palette& p, ImVec2 pos, ImVec2 size) {
  const SettingsInset inset = settingsContentInset(f.Width);
  const float insetV = inset.v, insetH = inset.h;
  char id[40];
  // ImGui keeps the scroll offset per child ID, so a number for each page lets it keep its own
  // position instead of taking over that of the page before.
  std::snprintf(id, sizeof id, "settings-content-%d", int(c.SettingsPage));
  ImGui::SetCursorScreenPos(pos);
  // The padding is zero because the content inset is added by hand below. The two style variables
  // and the colour pushed here must be popped in equal number after EndChild.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, kSettingsScrollbar);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // The value of the last frame is saved before the pages are drawn; comparing it with this frame
  // shows when the MCP page has just appeared.
  const bool wasMCP = c.mcpPageVisible;
  bool mcpShown = false;
  if (ImGui::BeginChild(id, size, false, ImGuiWindowFlags_NoSavedSettings)) {
    ImVec2 o = ImGui::GetCursorScreenPos();
    const float w = size.x - 2 * insetH;
    float y = o.y + insetV;
    bool any = false;
    // The list is a separate vector, so a page callback that changes the query or the selection
    // does not disturb this loop; the change shows at the next call.
    for (SettingsPageKey page : settingsShownPages(c)) {
      if (any) y += 21;
      any = true;
      // Search can stack several pages in one child, and the pushed page number keeps equal widget
      // IDs on different pages apart.
      ImGui::PushID(int(page));
      // The sync page draws its own heading.
      if (page != SettingsPageKey::Sync) {
        const char* title = settingsPageInfo(page).title;
        f.Text(ImVec2(o.x + insetH, y), title, 16, p.TextPrimary, false, 600);
        y += f.Measure(title, 16).y + 5 + 7;
      }
      const bool mcp = page == SettingsPageKey::MCP;
      // The last argument is true for the MCP page in the first frame it is shown and false while
      // it stays in view.
      y += renderSettingsPage(c, f, page, p, ImVec2(o.x + insetH, y), w, mcp && !wasMCP);
      ImGui::PopID();
      if (mcp) mcpShown = true;
    }
    if (!any) {
      f.Text(ImVec2(o.x + insetH, y), "未找到匹配的设置", 13, p.TextSecondary);
      y += f.Measure("未找到匹配的设置", 13).y;
    }
    ImGui::SetCursorScreenPos(o);
    // The pages are placed by explicit coordinates, so ImGui is told the extent with one dummy
    // item from the origin. Text that ends 900 below it with an inset of 24 gives 924, which sets
    // the scroll range.
    ImGui::Dummy(ImVec2(1, y + insetV - o.y));
    // GetScrollMaxY rests on the content size ImGui already knew when the frame began, so a page
    // that has just grown reaches its new end a frame later, if the flag is still set.
    if (c.Settings && c.Settings->scrollContentToEnd) ImGui::SetScrollY(ImGui::GetScrollMaxY());
  }
  // EndChild is called even when BeginChild returned false, as ImGui demands. In that case
  // mcpShown stays false and the MCP page counts as out of view.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  c.mcpPageVisible = mcpShown;
}

// What a shortcut does in the window, for the terminal page's key list.
const char* shortcutActionLabel(WindowShortcut s) {
  // A shortcut without a case here gets an empty text and would show an empty pair of brackets in
  // the key list, so one added to ShortcutsForTerminal needs a case too.
  switch (s) {
    case WindowShortcut::Palette: return "窗口的命令面板";
    case WindowShortcut::Snippets: return "窗口的命令片段";
    case WindowShortcut::AIInline: return "窗口的 AI 命令生成";
    case WindowShortcut::Tray: return "窗口的侧栏开关";
    case WindowShortcut::LocalShell: return "窗口的新建本机终端";
    case WindowShortcut::NewHost: return "窗口的新建主机";
    case WindowShortcut::Find: return "窗口的终端查找";
    default: return "";
  }
}

}  // namespace

// Draws one page from pos downwards and returns the height it took, which the caller uses to place
// the next page. cameIntoView is handed on to hooked pages and has no effect on the others.
float renderSettingsPage(Controller& c, Frame& f, SettingsPageKey page, const Palette& p, ImVec2 pos, float width,
                         bool cameIntoView) {
  float y = pos.y;
  // In next(render(..., y)) the argument is worked out first, so a row is drawn at the old y
  // before its height is added.
  auto next = [&](float h) { y += h; };
  switch (page) {
    case SettingsPageKey::Appearance: {
      next(renderThemeSettings(c, f, p, ImVec2(pos.x, y), width));
      next(renderUIFontChoice(c, f, p, ImVec2(pos.x, y), width));
      next(renderCustomFontSettings(c, f, p, ImVec2(pos.x, y), width));
      const auto& zooms = zoomChoices();
      // A stored zoom that is not among the choices leaves sel at -1, so no pill is marked.
      int sel = -1;
      for (std::size_t i = 0; i < zooms.size(); i++)
        if (c.Prefs.UIZoom == zooms[i]) sel = int(i);
      next(settingChoiceRow(f, "界面缩放",
                            settingChoice(
                                f, "pref-ui-zoom", {"90%", "100%", "110%", "125%"}, sel,
                                [&c](int i) { setUIZoom(c, zoomChoices()[std::size_t(i)]); }, p),
                            p, ImVec2(pos.x, y), width));
      next(renderBackdropSettings(c, f, p, ImVec2(pos.x, y), width));
      return y - pos.y;
    }
    case SettingsPageKey::Terminal: {
      // Turns a stored scheme name into its pill position: TokyoNight gives 2 in the dark list. An
      // unknown name gives -1 and leaves the pills unmarked.
      auto pick = [](const std::vector<std::string>& ids, const std::string& v) {
        auto it = std::find(ids.begin(), ids.end(), v);
        return it == ids.end() ? -1 : int(it - ids.begin());
      };
      next(settingChoiceRow(
          f, "深色时",
          settingChoice(
              f, "pref-scheme-dark", {"跟随界面", "Mocha", "Tokyo Night", "Rosé Pine"},
              pick(darkSchemeIDs(), c.Prefs.TermDarkScheme), [&c](int i) { setTerminalScheme(c, true, i); }, p),
          p, ImVec2(pos.x, y), width));
      next(settingChoiceRow(
          f, "浅色时",
          settingChoice(
              f, "pref-scheme-light", {"跟随界面", "Latte", "Solarized Light"},
              pick(lightSchemeIDs(), c.Prefs.TermLightScheme), [&c](int i) { setTerminalScheme(c, false, i); }, p),
          p, ImVec2(pos.x, y), width));
      // "终端和编辑器字号": −, the size, +, and the reset while not 12.5.
      const float size = c.Prefs.TermFontSize;
      auto control = [&](ImVec2 at, float) {
        const bool measure = std::isnan(at.x);
        const float h = controlSize(f, 30);
        // This sum must follow the drawing steps below, since the row places the control by it.
        // With − and + 30 wide each it is 30 + 6 + 42 + 6 + 30 = 114, and a reset button of 80
        // makes it 200.
        float w = assetActionWidth(f, "−", false) + 6 + 42 + 6 + assetActionWidth(f, "+", false);
        if (size != 12.5f) w += 6 + assetActionWidth(f, "恢复字号", false);
        if (measure) return ImVec2(w, h);
        float x = at.x;
        // Steps of one from 12.5 land exactly on 10.5 and 28.5, where the button is blocked. An
        // empty reason passed to assetActionUnless leaves it enabled.
        const bool canSmaller = size > 10.5f, canLarger = size < 28.5f;
        auto smaller = assetActionUnless(f, "pref-font-smaller", "−", false, false,
                                         canSmaller ? "" : "已是最小字号 10.5", p, ImVec2(x, at.y));
        if (smaller.clicked) c.SetTerminalFontSize(size - 1);
        x = smaller.max.x + 6;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", size);
        ImVec2 ts = f.Measure(buf, 12, true);
        // The number is centred in a fixed column of 42, so the + button does not shift when the
        // text changes width.
        f.Text(ImVec2(x + (42 - ts.x) / 2, textTop(f, at.y + h / 2, 12)), buf, 12, p.TextPrimary, true);
        x += 42 + 6;
        auto larger = assetActionUnless(f, "pref-font-larger", "+", false, false,
                                        canLarger ? "" : "已是最大字号 28.5", p, ImVec2(x, at.y));
        if (larger.clicked) c.SetTerminalFontSize(size + 1);
        x = larger.max.x + 6;
        if (size != 12.5f) {
          if (assetAction(f, "pref-font-reset", "恢复字号", false, false, false, p, ImVec2(x, at.y)).clicked)
            c.SetTerminalFontSize(12.5f);
        }
        return ImVec2(w, h);
      };
      next(settingChoiceRow(f, "终端和编辑器字号", control, p, ImVec2(pos.x, y), width));
      // Window shortcuts whose keys shells and full-screen programs use
      // (tmux's Ctrl+B, readline's Ctrl+K, Ctrl+I as Tab): each may go to
      // the focused terminal instead.
      next(8);
      f.Text(ImVec2(pos.x, y), "终端获得焦点时，以下按键发送给终端", 12, p.TextSecondary);
      next(f.Measure("终端获得焦点时", 12).y + 4);
      for (WindowShortcut s : ShortcutsForTerminal()) {
        std::string keys(ShortcutKeys(s));
        std::string id = "pref-term-key-" + keys;
        // The widget ID comes from the key text in lower case: Ctrl+K gives pref-term-key-ctrl+k.
        // Two shortcuts with the same key text would therefore share an ID.
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        std::string label = keys + "（" + shortcutActionLabel(s) + "）";
        next(renderPrefSwitchCompact(f, id, label, ShortcutKeyToTerminal(c.Prefs, s),
                                     [&c, s] { toggleShortcutKeyToTerminal(c, s); }, p, ImVec2(pos.x, y), width));
      }
      return y - pos.y;
    }
    case SettingsPageKey::General: {
      struct Row {
        const char* key;
        const char* label;
        bool on;
        std::function<void()> toggle;
      };
      // The rows are built anew at each call, so the switches show current values. The callbacks
      // capture the controller instead of the value drawn, and so flip what is stored at the
      // moment of the click.
      const Row rows[] = {
          {"pref-tray-keep", "活跃隧道运行时，关窗转入托盘", c.Prefs.MinimizeToTray, [&c] { toggleMinimizeToTray(c); }},
          {"pref-ml-paste", "粘贴多行命令前预览", c.Prefs.ConfirmMultilinePaste,
           [&c] { toggleConfirmMultilinePaste(c); }},
          {"pref-privacy", "隐藏界面中的主机地址和用户名", c.PrivacyMask, [&c] { SetPrivacyMask(c, !c.PrivacyMask); }},
          {"pref-keep-awake", "传输时阻止系统休眠 (KeepAwake)", c.Prefs.KeepAwakeOnTransfer,
           [&c] { setKeepAwakeFromSettings(c, !c.Prefs.KeepAwakeOnTransfer); }},
          {"pref-restore-tabs", "启动时恢复上次会话标签", c.Prefs.RestoreTabsOnLaunch, [&c] { toggleRestoreTabs(c); }},
      };
      for (const auto& r : rows)
        next(renderPrefSwitchCompact(f, r.key, r.label, r.on, r.toggle, p, ImVec2(pos.x, y), width));
      return y - pos.y;
    }
    case SettingsPageKey::Data: {
      f.Text(ImVec2(pos.x, y), "数据文件", 12, p.TextSecondary);
      next(f.Measure("数据文件", 12).y + 4);
      // Without a store the path is an empty string, which keeps the page usable.
      const std::string path = c.Store ? c.Store->Path() : std::string();
      for (const auto& line : wrapLines(f, path, 12, width, true)) {
        f.Text(ImVec2(pos.x, y), line, 12, p.TextPrimary, true);
        next(f.Measure(line, 12, true).y + 2);
      }
      next(8);
      ImVec2 sz;
      const float expW = settingsActionWidth(f, "导出备份 (.vlb)", &theme::IconArchive);
      // This button has to be drawn before the next one is placed, because it fills sz and a
      // wrapped row takes its offset from sz.y.
      if (settingsAction(f, "pref-vlb-exp", "导出备份 (.vlb)", &theme::IconArchive, p, ImVec2(pos.x, y), &sz))
        openBackupDialog(c, false);
      float x = pos.x + expW + 8;
      float rowY = y;
      // The second button moves down when it would cross the right edge. With widths 170 and 96 it
      // ends at 170 + 8 + 96 = 274: that fits a width of 300, while at 250 it starts a new row,
      // sz.y + 8 lower.
      if (x + settingsActionWidth(f, "恢复备份…", nullptr) > pos.x + width) {
        x = pos.x;
        rowY += sz.y + 8;
      }
      if (settingsAction(f, "pref-vlb-imp", "恢复备份…", nullptr, p, ImVec2(x, rowY), &sz)) openBackupDialog(c, true);
      // Covers both cases: rowY - y is zero on a shared row and the offset of the second row
      // otherwise.
      next(rowY - y + sz.y);
      return y - pos.y;
    }
    case SettingsPageKey::AI:
    case SettingsPageKey::MCP:
    case SettingsPageKey::Sync: {
      auto it = c.Hooks.settingsPages.find(page);
      // A page may be registered with an empty function, so finding the entry is not enough; such
      // a page falls back to the placeholder like one that was not registered.
      if (it != c.Hooks.settingsPages.end() && it->second) return it->second(f, p, pos, width, cameIntoView);
      return renderPlaceholderPage(f, p, pos);
    }
    case SettingsPageKey::About: return renderSettingsAbout(c, f, p, pos, width);
  }
  // Reached for a key outside the enum's cases; the page then takes up no height.
  return 0;
}

// ---- the dialog ----

void renderSettingsModal(Controller& c, Frame& f, const Palette& p) {
  renderModalShell(
      f, &c.SettingsOpen, 820, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        const bool small = compactWorkspace(f);
        const float bodyH = settingsBodyHeight(f.Width, f.Height, c.SettingsPage);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // Header.
        const float hh = 54, mid = o.y + hh / 2;
        float x = o.x + 16;
        f.Icon(theme::IconSliders, ImVec2(x + 7.5f, mid), 15, p.Accent);
        x += 15 + 8;
        const float closeSide = controlSize(f, 28);
        // The header is laid out from the right so that the title gets what is left. At width 820
        // with a close button of 28, closeX is 782, the search box starts at 570 and the title has
        // 570 - 8 - 39 = 523.
        const float closeX = o.x + width - 10 - closeSide;
        const float searchW = small ? std::min(204.0f, f.Width / 2) : 204;
        const float searchX = closeX - 8 - searchW;
        f.TextClipped(ImVec2(x, textTop(f, mid, 15)), "设置", 15, p.TextPrimary, std::max(0.0f, searchX - 8 - x), false,
                      600);
        const float sh = controlSize(f, 30);
        ImVec2 sa(searchX, mid - sh / 2), sb(searchX + searchW, mid + sh / 2);
        box(dl, sa, sb, 7, p.SubSheet, p.BorderSubtle);
        f.Icon(theme::IconSearch, ImVec2(sa.x + 8 + 6, mid), 12, p.TextSecondary);
        const float clearSide = c.SettingsQuery.empty() ? 0 : controlSize(f, 20);
        const float inX = sa.x + 8 + 12 + 4;
        // The clear button takes its room from the input: in a box of 204 the field is 176 wide,
        // or 152 when a clear button of 20 is present.
        const float inW = std::max(0.0f, sb.x - 4 - (clearSide > 0 ? clearSide + 4 : 0) - inX);
        renderBareInput(f, "settings-search", "搜索设置", &c.SettingsQuery, false, 12, inX, mid, inW, p);
        if (!c.SettingsQuery.empty()) {
          if (closeButton(f, "settings-clear", "清除设置搜索", 20, p, ImVec2(sb.x - 4 - clearSide, mid - clearSide / 2))
                  .clicked)
            c.SettingsQuery.clear();
        }
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();  // the close button takes the focus
        if (closeButton(f, "settings-close", "关闭设置", 28, p, ImVec2(closeX, mid - closeSide / 2)).clicked)
          c.SettingsOpen = false;
        dl->AddLine(ImVec2(o.x, o.y + hh - 0.5f), ImVec2(o.x + width, o.y + hh - 0.5f), Col(p.BorderSubtle));
        // Read after the input and the clear button, both of which can change the query, so the
        // navigation below matches this frame's text. While searching no entry is marked, as the
        // shown pages come from the query.
        const bool searching = !c.SettingsQuery.empty();
        // Navigation and content.
        const float top = o.y + hh, bottom = o.y + bodyH;
        if (small) {
          std::vector<std::string> titles;
          for (const auto& pg : kSettingsPages) titles.emplace_back(pg.title);
          // Passing -1 leaves the pills unmarked during a search. A click still goes through
          // selectSettingsPage, which ends the search by clearing the query.
          ImVec2 ps = renderSegmentedPills(
              f, "settings-compact-nav", titles, searching ? -1 : int(c.SettingsPage),
              [&c](int i) { selectSettingsPage(c, SettingsPageKey(i)); }, p, ImVec2(o.x + 10, top + 5), width - 20);
          const float navBottom = top + 5 + ps.y + 5;
          dl->AddLine(ImVec2(o.x, navBottom - 0.5f), ImVec2(o.x + width, navBottom - 0.5f), Col(p.BorderSubtle));
          // The height is kept at 1 or more because ImGui reads a zero or negative child size as
          // relative to the space left, not as an empty area.
          renderSettingsContent(c, f, p, ImVec2(o.x, navBottom), ImVec2(width, std::max(1.0f, bottom - navBottom)));
        } else {
          const float navW = 158;
          dl->AddRectFilled(ImVec2(o.x, top), ImVec2(o.x + navW, bottom), Col(p.SubSheet), 14,
                            ImDrawFlags_RoundCornersBottomLeft);
          dl->AddLine(ImVec2(o.x + navW - 0.5f, top), ImVec2(o.x + navW - 0.5f, bottom), Col(p.BorderSubtle));
          float y = top + 12;
          const float rowH = controlSize(f, 31);
          for (int i = 0; i < kSettingsPageCount; i++) {
            const SettingsPageKey page = SettingsPageKey(i);
            // The about page stands at the bottom.
            if (page == SettingsPageKey::About) y = std::max(y, bottom - 12 - rowH);
            char key[48];
            std::snprintf(key, sizeof key, "settings-nav-%d", i);
            y += renderDizarTrayNavRow(
                     f, key, kSettingsPages[i].icon, kSettingsPages[i].title, "", !searching && page == c.SettingsPage,
                     p, [&c, page] { selectSettingsPage(c, page); }, ImVec2(o.x + 9, y), navW - 18) +
                 3;
          }
          renderSettingsContent(c, f, p, ImVec2(o.x + navW, top), ImVec2(width - navW, std::max(1.0f, bottom - top)));
        }
        ImGui::SetCursorScreenPos(o);
        // After the drawing at explicit positions, one item of the full size from the origin tells
        // the surrounding window how much room the dialog takes.
        ImGui::Dummy(ImVec2(width, bodyH));
      },
      "设置");
  // Tested after the shell has returned, because the close button above and the shell, which holds
  // the flag's address, can both clear it. Typed secrets are thus wiped in the same call that
  // closes the dialog.
  if (!c.SettingsOpen) settingsClosed(c);
}

void InstallSettings(Controller& c) {
  // Creates the state at installation instead of waiting for the first drawing.
  settingsState(c);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // The hook is stored inside the controller itself, so capturing a shared pointer would make the
  // controller own itself and never be freed.
  c.Hooks.modalSlots[ModalSlot::Settings] = [weak](Frame& f, const Palette& p) {
    if (auto self = weak.lock()) renderSettingsModal(*self, f, p);
  };
}

}  // namespace workspace
