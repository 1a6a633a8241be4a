// The sync settings page: the callbacks of the Controller, the derived
// flags, the frame (header, backend pills, sections in order), the status
// line and the detach button, and the widgets its sections share.
#include "internal/ui/sync/settings_sync.h"

#include <algorithm>

#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/sync/settings_sync_parts.h"

namespace workspace {

using theme::Palette;

// Builds the record from small lambdas around a plain pointer to the Controller, so no handler may
// be called after the Controller is gone. Strings arrive by const reference and are passed
// straight on; the sections wipe secret arguments right after a handler returns, so work that
// finishes later needs its own copy.
SyncSettingsCallbacks syncSettingsCallbacks(Controller& c) {
  SyncSettingsCallbacks cb;
  cb.PrivacyMask = c.PrivacyMask;
  Controller* self = &c;
  cb.OnSetBackend = [self](const std::string& b) { SetSyncBackend(*self, b); };
  cb.OnBrowserLogin = [self] { StartDodiRuvazBrowserLogin(*self); };
  cb.OnDirectLogin = [self](const std::string& server, const std::string& email, const std::string& password) {
    DirectDodiRuvazLoginAsync(*self, server, email, password);
  };
  cb.OnDirectRegister = [self](const std::string& server, const std::string& email, const std::string& password,
                               const std::string& name) {
    DirectDodiRuvazRegisterAsync(*self, server, email, password, name);
  };
  cb.OnLogout = [self] { DodiRuvazLogoutAsync(*self); };
  cb.OnOpenWebConsole = [self] { OpenDodiRuvazWebConsole(*self); };
  cb.OnSetupPassphrase = [self](const std::string& pass) { SetupSyncPassphraseAsync(*self, pass); };
  cb.OnUnlockPassphrase = [self](const std::string& pass) { UnlockSyncPassphraseAsync(*self, pass); };
  cb.OnUnlockRecovery = [self](const std::string& key) { UnlockSyncRecoveryAsync(*self, key); };
  cb.OnDismissRecoveryKey = [self] { DismissGeneratedRecoveryKey(*self); };
  cb.OnSaveS3 = [self](const std::string& endpoint, const std::string& region, const std::string& bucket,
                       const std::string& prefix, const std::string& access, const std::string& secret,
                       bool pathStyle) {
    SaveS3SyncConfigAsync(*self, endpoint, region, bucket, prefix, access, secret, pathStyle);
  };
  cb.OnSaveWebDAV = [self](const std::string& url, const std::string& user, const std::string& pass) {
    SaveWebDAVSyncConfigAsync(*self, url, user, pass);
  };
  cb.OnSyncNow = [self] { SyncNowAsync(*self); };
  cb.OnCreateSnapshot = [self] { CreateSyncSnapshotAsync(*self); };
  cb.OnRestoreSnapshot = [self](const std::string& id) { requestRestoreSyncSnapshot(*self, id); };
  cb.OnRevokeDevice = [self](const std::string& id) { RevokeSyncDeviceAsync(*self, id); };
  cb.OnOpenConflicts = [self] { OpenSyncConflictsModal(*self); };
  cb.OnSetAutoSync = [self](bool on) { SetSyncAutoSync(*self, on); };
  cb.OnDetach = [self] { requestDetachSync(*self); };
  cb.OnCopyRecoveryKey = [self] { return CopyRecoveryKey(*self); };
  cb.DefaultServerURL = syncSide(c).defaultServer;
  return cb;
}

// Derives the page's flags from the state alone. Backend "s3" with a stored secret, an initialized
// and unlocked envelope and no job gives pill 2, configured and ready; while a sync runs, the same
// state is busy and not ready.
syncPageFlags syncDerivedFlags(const SyncPageState& s) {
  syncPageFlags fl;
  static const char* words[] = {"off", "dodiruvaz", "s3", "webdav"};
  // An unknown or empty word matches nothing and leaves the defaults, "off" and pill 0. The index
  // doubles as the pill's position, so this order must agree with the word list and the labels in
  // RenderSyncSettingsPage.
  for (int i = 0; i < 4; i++) {
    if (s.Backend == words[i]) {
      fl.backend = words[i];
      fl.pill = i;
      break;
    }
  }
  fl.busy = s.BusyAuth || s.BusyUnlock || s.Syncing;
  fl.keyPending = !s.GeneratedRecoveryKey.empty();
  fl.configured = (fl.backend == "dodiruvaz" && s.SignedIn) || (fl.backend == "s3" && s.S3HasSecret) ||
                  (fl.backend == "webdav" && !s.WebDAVURL.empty());
  fl.ready = fl.configured && s.EnvelopeInitialized && s.SyncUnlocked && !fl.busy;
  return fl;
}

// Works on the raw status first and calls syncDisplayText last, so that secrets are matched before
// the display form can change them.
std::string syncFeedbackText(const SyncPageState& s, bool mask) {
  if (s.StatusText.empty()) return {};
  std::string text = s.StatusText;
  for (const std::string* secret : {&s.PasswordInput, &s.PassphraseInput, &s.PassphraseConfirm, &s.RecoveryInput,
                                    &s.S3SecretInput, &s.WebDAVPassInput, &s.GeneratedRecoveryKey}) {
    // An empty secret has to be skipped: find would match it at the same position each time and
    // the loop below would not end.
    if (secret->empty()) continue;
    std::string out;
    std::size_t from = 0;
    // Copies the stretch before a hit, writes the marker and goes on behind the hit. For the
    // secret "abc" in "key abc bad" the hit is at 4, out becomes "key [REDACTED]", from becomes 7,
    // and the tail " bad" follows after the loop.
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, from)) {
      out.append(text, from, at - from);
      out += "[REDACTED]";
      from = at + secret->size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return syncDisplayText(text, mask);
}

// Decides which ordinary fields get the password display under the privacy mask. The secret fields
// are not listed because they set the password flag themselves, mask or not.
bool syncInputMasked(std::string_view key, const SyncPageState& s, bool mask) {
  if (!mask) return false;
  for (const char* k :
       {"sync-server-url", "sync-web-url", "sync-auth-email", "sync-display-name", "sync-s3-endpoint", "sync-s3-bucket",
        "sync-s3-prefix", "sync-s3-access-key", "sync-webdav-url", "sync-webdav-user"})
    if (key == k) return true;
  if (key == "sync-s3-region") return syncDisplayText(s.S3Region, mask) != s.S3Region;
  return false;
}

// ---- shared widgets ----

syncQuietDisabled::syncQuietDisabled(bool on) : on_(on) {
  if (!on_) return;
  // ImGui applies DisabledAlpha when the outermost disabled scope begins, so the value has to be
  // pushed before BeginDisabled. Nested scopes, such as the one in renderSyncField, then add no
  // dimming either.
  ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
  ImGui::BeginDisabled();
}
syncQuietDisabled::~syncQuietDisabled() {
  if (!on_) return;
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
}

// Sends the content to channel 1 and leaves channel 0 free for the box, which merges beneath it.
// ImGui does not support nested splits on one draw list, so End has to run before another backdrop
// starts.
syncBackdrop::syncBackdrop(Frame& f) : dl_(f.DL()) {
  dl_->ChannelsSplit(2);
  dl_->ChannelsSetCurrent(1);
}
void syncBackdrop::End(ImVec2 a, ImVec2 b, theme::Color fill, theme::Color border, float radius) {
  if (!dl_) return;
  dl_->ChannelsSetCurrent(0);
  dl_->AddRectFilled(a, b, Col(fill), radius);
  if (border.A > 0) dl_->AddRect(a, b, Col(border), radius);
  dl_->ChannelsMerge();
  // Marks the split as merged, so that a second End returns at once and the destructor does not
  // merge again.
  dl_ = nullptr;
}
syncBackdrop::~syncBackdrop() {
  // Still set only when End was not called; the list has to be merged all the same, and no box is
  // drawn.
  if (dl_) dl_->ChannelsMerge();
}

float syncHeading(Frame& f, std::string_view text, const Palette& p, ImVec2 pos) {
  f.Text(pos, text, 13, p.TextPrimary, false, 600);
  return f.Measure(text, 13).y;
}

ImVec2 syncPillSize(Frame& f, std::string_view text, float maxWidth) {
  // Padding is 6 at each side and 2 above and below: text of 50 by 14 gives 62 by 18. With a
  // maxWidth of 40 the pill is 40 wide and syncPill clips the text to 28.
  ImVec2 t = f.Measure(text, 11.5f);
  return ImVec2(std::min(maxWidth, t.x + 12), t.y + 4);
}

ImVec2 syncPill(Frame& f, std::string_view text, theme::Color fg, theme::Color bg, ImVec2 pos, float maxWidth) {
  ImVec2 sz = syncPillSize(f, text, maxWidth);
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + sz.x, pos.y + sz.y), Col(bg), 5);
  f.TextClipped(ImVec2(pos.x + 6, pos.y + 2), text, 11.5f, fg, std::max(0.0f, sz.x - 12));
  return sz;
}

float syncLines(Frame& f, std::string_view text, float size, theme::Color c, ImVec2 pos, float width, bool mono,
                int weight) {
  float y = pos.y;
  for (const auto& line : wrapLines(f, text, size, width, mono)) {
    f.Text(ImVec2(pos.x, y), line, size, c, mono, weight);
    // An empty line is measured as a space to keep its height, and lines advance by at least 1.2
    // times the size, 14.4 for size 12.
    y += std::max(f.Measure(line.empty() ? " " : line, size, mono).y, size * 1.2f);
  }
  return y - pos.y;
}

float syncSwitch(Frame& f, std::string_view key, std::string_view label, bool on, bool disabled,
                 const std::function<void()>& onClick, const Palette& p, ImVec2 pos, float width) {
  if (disabled) ImGui::BeginDisabled();
  float h = renderPrefSwitchCompact(f, key, label, on, onClick, p, pos, width);
  if (disabled) ImGui::EndDisabled();
  if (auto* rec = f.Recorded(key); rec && disabled) rec->Disabled = true;
  return h;
}

void syncFlow::Place(float w, float h, const std::function<void(ImVec2)>& draw) {
  // Wraps when the item would pass the right edge, except for the first in a row, which stays even
  // if it is too wide. With width 100 and gap 6, an item of 60 leaves x at 66; one of 50 would end
  // at 116 and goes to the next row.
  if (x > x0 && x + w > x0 + width) {
    x = x0;
    y += lineH + gap;
    lineH = 0;
  }
  draw(ImVec2(x, y));
  x += w + gap;
  lineH = std::max(lineH, h);
}

float renderSyncField(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                      std::string* value, bool monospace, const Palette& p, syncFieldOptions o, ImVec2 pos,
                      float width) {
  f.Text(pos, label, 11.5f, p.TextSecondary, false, 500);
  float labelH = f.Measure(label, 11.5f).y;
  std::string hint(placeholder);
  if (o.saved) {
    const float lx = pos.x + f.Measure(label, 11.5f).x + 6;
    ImVec2 ps = syncPill(f, "已安全保存在保险箱", p.Live, p.LiveSoft, ImVec2(lx, pos.y - 2), pos.x + width - lx);
    labelH = std::max(labelH, ps.y - 2);
    hint = "留空保留已保存凭据";
  }
  const float h = controlSize(f, 36);
  ImVec2 a(pos.x, pos.y + labelH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  if (o.disabled) ImGui::BeginDisabled();
  renderBareInput(f, key, hint, value, monospace, monospace ? 12.0f : 13.0f, a.x + 11, (a.y + b.y) / 2, width - 22, p,
                  o.password ? ImGuiInputTextFlags_Password : 0);
  if (o.disabled) ImGui::EndDisabled();
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = std::string(key);
    rec.Min = a;
    rec.Max = b;
    // The field's own disabled scope is already closed here, so its flag is tested as well as the
    // stack, which still counts scopes opened by the caller.
    rec.Disabled = o.disabled || GImGui->DisabledStackSize > 0;
    // The typed value is not recorded, whichever kind of field it is.
    rec.Text = o.password ? "hidden" : "";
    f.Registry->Elements.push_back(std::move(rec));
  }
  return labelH + 5 + h;
}

float renderSyncPair(Frame& f, const syncDrawAt& first, const syncDrawAt& second, ImVec2 pos, float width) {
  if (compactWorkspace(f)) {
    float h = first(pos, width);
    h += 8;
    h += second(ImVec2(pos.x, pos.y + h), width);
    return h;
  }
  const float w = (width - 10) / 2;
  float h1 = first(pos, w);
  float h2 = second(ImVec2(pos.x + w + 10, pos.y), w);
  return std::max(h1, h2);
}

float syncButtonWidth(Frame& f, std::string_view label, bool spinner) { return assetActionWidth(f, label, spinner); }

// ---- the frame ----

namespace {

float renderHeader(Frame& f, const Palette& p, ImVec2 pos, float width) {
  const char* title = "云端同步";
  const char* pill = "端到端加密 · 全部免费";
  ImVec2 ts = f.Measure(title, 16);
  ImVec2 ps = syncPillSize(f, pill, width);
  // Room for the pill, a gap of 6 and the help button of 26, which move together. With a title of
  // 64 and a pill of 150, rest is 182 and one row needs 252; at width 240 the group drops to a
  // second row.
  const float rest = ps.x + 6 + 26;
  float rowH = std::max({ts.y, ps.y, 26.0f});
  f.Text(ImVec2(pos.x, pos.y + (rowH - ts.y) / 2), title, 16, p.TextPrimary, false, 600);
  float x = pos.x + width - rest, y = pos.y;
  if (ts.x + 6 + rest > width) {  // wraps below the title
    x = pos.x;
    y = pos.y + rowH + 6;
  }
  syncPill(f, pill, p.Live, p.LiveSoft, ImVec2(x, y + (rowH - ps.y) / 2), width);
  bool& help = f.Local("settings-sync/help");
  renderHelpPopoverBtn(f, "sync-help", ImVec2(x + ps.x + 6, y + (rowH - 26) / 2), &help, "端到端加密",
                       {"同步的主机、密钥和凭据先在本机加密，服务端只接收密文。",
                        "同步口令独立于登录密码。换设备时可用同步口令或恢复密钥解锁。"},
                       p);
  return y - pos.y + rowH;
}

}  // namespace

float renderSyncFeedback(Frame& f, const SyncPageState& s, bool mask, const Palette& p, ImVec2 pos, float width) {
  const std::string text = syncFeedbackText(s, mask);
  if (text.empty()) return 0;
  if (s.StatusIsError) return renderShownError(f, p, "sync-status-error", text, pos, width, 12, p.Vermilion, 1.3f);
  return syncLines(f, text, 12, p.Live, pos, width);
}

float renderSyncDetach(Frame& f, const SyncPageState& s, bool busy, const Palette& p, const SyncSettingsCallbacks& cb,
                       ImVec2 pos) {
  if (!s.Associated || !cb.OnDetach) return 0;
  auto r = taskAction(f, "sync-detach", "解除同步关联…", false, false, false, busy, p, pos);
  if (r.clicked) cb.OnDetach();
  return r.max.y - r.min.y;
}

float RenderSyncSettingsPage(Frame& f, SyncPageState* sp, const Palette& p, const SyncSettingsCallbacks& cb, ImVec2 pos,
                             float width) {
  if (!sp) return 0;
  SyncPageState& s = *sp;
  const syncPageFlags fl = syncDerivedFlags(s);
  ImGui::PushID("settings-sync");
  float y = pos.y;
  constexpr float gap = 12;
  // A section that returns 0, such as an absent status line or detach button, takes no room and
  // leaves no gap.
  auto next = [&](float h) {
    if (h > 0) y += h + gap;
  };
  next(renderHeader(f, p, ImVec2(pos.x, y), width));

  static const char* words[] = {"off", "dodiruvaz", "s3", "webdav"};
  const bool pillsOff = fl.keyPending || fl.busy || !cb.OnSetBackend;
  int picked = -1;
  ImVec2 ps;
  {
    if (pillsOff) ImGui::BeginDisabled();
    // The click is only noted here and acted on after the disabled scope is closed, so
    // OnSetBackend runs outside it.
    ps = renderSegmentedPills(
        f, "sync-backend", {"关闭", "DodiRuvaz 云同步", "S3 / R2 / OSS", "WebDAV"}, fl.pill, [&](int i) { picked = i; },
        p, ImVec2(pos.x, y), width);
    if (pillsOff) ImGui::EndDisabled();
    for (int i = 0; i < 4 && pillsOff; i++)
      if (auto* rec = f.Recorded("sync-backend-" + std::to_string(i))) rec->Disabled = true;
  }
  next(ps.y);
  if (picked >= 0 && !pillsOff && picked != fl.pill) cb.OnSetBackend(words[picked]);

  // While a key waits, its card stands in place of all the later sections. No gap is added after
  // it, so the plain height is returned, and this early return needs its own PopID.
  if (fl.keyPending) {
    y += renderSyncRecoveryKey(f, s, cb.OnDismissRecoveryKey, cb.OnCopyRecoveryKey, p, ImVec2(pos.x, y), width);
    ImGui::PopID();
    return y - pos.y;
  }
  if (fl.backend == "dodiruvaz")
    next(renderSyncCloudAccount(f, s, p, cb, ImVec2(pos.x, y), width));
  else if (fl.backend == "s3")
    next(renderSyncS3(f, s, fl.busy, p, cb, ImVec2(pos.x, y), width));
  else if (fl.backend == "webdav")
    next(renderSyncWebDAV(f, s, fl.busy, p, cb, ImVec2(pos.x, y), width));
  next(renderSyncFeedback(f, s, cb.PrivacyMask, p, ImVec2(pos.x, y), width));
  if (s.needsDetach || fl.backend == "off") next(renderSyncDetach(f, s, fl.busy, p, cb, ImVec2(pos.x, y)));
  if (fl.backend != "off") {
    next(renderSyncEncryption(f, s, fl.busy, fl.configured, p, cb, ImVec2(pos.x, y), width));
    next(renderSyncActivity(f, s, fl.backend, fl.busy, fl.ready, p, cb, ImVec2(pos.x, y), width));
    if (fl.backend == "dodiruvaz") {
      if (s.SignedIn) {
        next(renderSyncCloudDevices(f, s, fl.busy, p, cb, ImVec2(pos.x, y), width));
        next(renderSyncSnapshots(f, s, fl.ready, p, cb, ImVec2(pos.x, y), width));
      }
    } else if (s.EnvelopeInitialized) {
      next(renderSyncSnapshots(f, s, fl.ready, p, cb, ImVec2(pos.x, y), width));
    }
  }
  ImGui::PopID();
  // Takes back the gap after the last section: a header of 26 and pills of 30 move y by 80 and
  // give 68.
  return std::max(0.0f, y - gap - pos.y);
}

}  // namespace workspace
