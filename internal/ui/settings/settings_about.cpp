// The about page: logo, name, version and tagline, the update card and the
// shortcut list. The check runs in a task with a deadline; its outcome lives
// in the settings state, so it outlives the dialog.
#include <algorithm>

#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/settings/settings.h"

namespace workspace {

using theme::Palette;

// Returning the same static object from each call gives callers a stable error to test with
// core::Is. mapUpdateOutcome relies on that to tell a build without updates from a check that
// failed.
const core::Error& ErrUpdatesNotEnabled() {
  static const core::Error err("updater: updates are not enabled in this build");
  return err;
}

core::Result<std::optional<UpdateInfo>> builtinUpdateCheck(const core::Context&) {
  return core::Fail(ErrUpdatesNotEnabled());
}

// Turns a finished check into the phase and text of the card. Two tests are needed because the
// result wraps an optional: !r means the check failed, while !*r means it succeeded and found
// nothing newer. A Version of 1.4.0 gives phase 4 and "发现新版本 1.4.0".
updateCheckResult mapUpdateOutcome(const core::Result<std::optional<UpdateInfo>>& r) {
  if (!r) {
    if (core::Is(r.error(), ErrUpdatesNotEnabled())) return {2, "此版本未启用在线更新"};
    if (core::Is(r.error(), core::ErrDeadlineExceeded())) return {5, "连接更新服务超时，请重试"};
    return {5, "检查失败，请稍后重试"};
  }
  if (!*r) return {3, "已是最新版本"};
  return {4, "发现新版本 " + (*r)->Version};
}

void checkForUpdates(Controller& c, UpdateCheck check) {
  SettingsState& s = settingsState(c);
  // A request made during a running check is dropped, so two outcomes cannot compete for the card.
  if (s.settingsUpdate.phase == 1) return;
  s.settingsUpdate = {1, "正在检查更新…"};
  // A weak pointer keeps a slow check from holding the controller alive. It is locked again after
  // the check and once more in the posted call, because the controller may close between those
  // steps.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  const auto deadline = s.updateDeadline;
  const bool started = c.Tasks.Go([weak, check = std::move(check), deadline](const core::Context& task) {
    auto [ctx, cancel] = core::WithTimeout(task, deadline);
    // An empty check is reported as updates not enabled, which ends in phase 2, instead of being
    // called.
    core::Result<std::optional<UpdateInfo>> r =
        check ? check(ctx) : core::Result<std::optional<UpdateInfo>>(core::Fail(ErrUpdatesNotEnabled()));
    cancel();
    updateCheckResult out = mapUpdateOutcome(r);
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    // The task works on copies and leaves the write to the settings state to this posted call, so
    // the state the page draws from is not changed from the task.
    self->PostUI([weak, out = std::move(out)] {
      if (auto s = weak.lock(); s && !s->Closed()) settingsState(*s).settingsUpdate = out;
    });
  });
  // If the task did not start, phase 1 would stay and the guard at the top would refuse later
  // checks, so the state is reset.
  if (!started) s.settingsUpdate = {};
}

namespace {

float renderSettingsUpdate(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width) {
  SettingsState& s = settingsState(c);
  const bool small = compactWorkspace(f);
  const auto& u = s.settingsUpdate;
  const theme::Color msgColour = u.phase == 3 || u.phase == 4 ? p.Live : u.phase == 5 ? p.Vermilion : p.TextSecondary;
  const bool open = u.phase == 4;
  const char* label = open ? "查看更新" : "检查更新";
  const float btnW = assetActionWidth(f, label, !open && u.phase == 1), btnH = controlSize(f, 34);
  const float padV = 13, padH = small ? 14 : 16;
  // In the wide layout the text gives up the button and a gap of 12: width 500 with a button of
  // 100 leaves 500 - 32 - 12 - 100 = 356. In the compact one the button goes below the text.
  const float textW = small ? width - 2 * padH : width - 2 * padH - 12 - btnW;
  std::vector<std::string> lines;
  if (!u.message.empty()) lines = wrapLines(f, u.message, 12, textW);
  float textH = f.Measure("软件更新", 13).y;
  for (const auto& l : lines) textH += 4 + f.Measure(l, 12).y;
  // The height is settled before drawing since the background goes down first. With textH 36 and
  // btnH 34 it is 26 + 36 = 62, or 26 + 36 + 10 + 34 = 106 in the compact layout.
  const float h = small ? padV * 2 + textH + 10 + btnH : padV * 2 + std::max(textH, btnH);
  ImDrawList* dl = f.DL();
  dl->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.SubSheet), 10);
  float ty = small ? pos.y + padV : pos.y + (h - textH) / 2;
  f.Text(ImVec2(pos.x + padH, ty), "软件更新", 13, p.TextPrimary, false, 600);
  ty += f.Measure("软件更新", 13).y;
  for (const auto& l : lines) {
    ty += 4;
    f.Text(ImVec2(pos.x + padH, ty), l, 12, msgColour);
    ty += f.Measure(l, 12).y;
  }
  ImVec2 bp = small ? ImVec2(pos.x + padH, pos.y + padV + textH + 10)
                    : ImVec2(pos.x + width - padH - btnW, pos.y + (h - btnH) / 2);
  // The card's button is 34 high: the asset button is drawn at that height.
  if (open) {
    if (assetAction(f, "pref-open-upd", label, true, false, false, p, bp).clicked && s.openUpdater) s.openUpdater();
  } else {
    // While a check runs the button is busy: dimmed, a spinner, no clicks.
    if (assetAction(f, "pref-chk-upd", label, true, false, u.phase == 1, p, bp).clicked) checkForUpdates(c, s.updater);
  }
  return h;
}

}  // namespace

float renderSettingsAbout(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width) {
  SettingsState& s = settingsState(c);
  float y = pos.y;
  // Logo, name, version, tagline.
  const float logo = 52;
  if (f.Assets && f.Assets->Logo) f.DL()->AddImage(f.Assets->Logo, pos, ImVec2(pos.x + logo, pos.y + logo));
  const float tx = pos.x + logo + 14;
  const float nameH = f.Measure("Velmora", 22).y, tagH = f.Measure("SSH 与 SFTP 远程工作台", 12).y;
  // Centres name and tagline on the logo: heights 26 and 15 with the gap of 3 make 44, so the text
  // starts (52 - 44) / 2 = 4 below the top.
  float cy = pos.y + (logo - (nameH + 3 + tagH)) / 2;
  f.Text(ImVec2(tx, cy), "Velmora", 22, p.TextPrimary, false, 600);
  if (!s.AppVersion.empty()) {
    const float nx = tx + f.Measure("Velmora", 22).x + 8;
    ImVec2 vs = f.Measure(s.AppVersion, 11, true);
    // The badge is the version text plus 3 above and below, centred on the name. For a text 13
    // high and a name 26 high it runs from cy + 3.5 to cy + 22.5.
    ImVec2 a(nx, cy + (nameH - vs.y - 6) / 2), b(nx + vs.x + 14, cy + (nameH + vs.y + 6) / 2);
    f.DL()->AddRectFilled(a, b, Col(p.AccentSoft), 6);
    f.Text(ImVec2(a.x + 7, a.y + 3), s.AppVersion, 11, p.TextPrimary, true);
  }
  f.Text(ImVec2(tx, cy + nameH + 3), "SSH 与 SFTP 远程工作台", 12, p.TextSecondary);
  y += logo + 20;
  y += renderSettingsUpdate(c, f, p, ImVec2(pos.x, y), width) + 20;
  // Shortcuts.
  f.Text(ImVec2(pos.x, y), "快捷键", 13, p.TextPrimary, false, 600);
  y += f.Measure("快捷键", 13).y + 2 + 8;
  static const std::pair<const char*, const char*> shortcuts[] = {
      {"全局搜索", "Ctrl+K"},           {"新建主机", "Ctrl+N"},
      {"本机终端", "Ctrl+T"},           {"水平 / 垂直分屏", "Ctrl+Shift+D / E"},
      {"弹出当前会话", "Ctrl+Shift+N"},
  };
  const float listW = std::min(440.0f, width);
  for (const auto& [label, keys] : shortcuts) {
    renderQuietKeyVal(f, ImVec2(pos.x, y), listW, label, keys, p);
    y += 22 + 8;
  }
  // The loop adds a gap of 8 after the last row too, so it is taken off the height returned.
  return y - 8 - pos.y;
}

}  // namespace workspace
