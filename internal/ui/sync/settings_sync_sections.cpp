// The sections of the sync settings page: the cloud account and the storage
// forms, the end-to-end key with the recovery-key card, the status, the
// devices and the snapshots.
#include <algorithm>

#include "internal/core/strings.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/sync/settings_sync_parts.h"

namespace workspace {

using theme::Palette;

namespace {

// A button of the page placed by a flow; returns whether it was clicked.
bool flowButton(Frame& f, syncFlow& row, std::string_view key, std::string_view label, bool primary, bool danger,
                bool busy, bool unavailable, const Palette& p) {
  // Room for the spinner is asked for only when the button is busy and either primary or danger.
  // The width must be known before Place, which decides on the wrap from it.
  const float w = syncButtonWidth(f, label, busy && (primary || danger));
  bool clicked = false;
  row.Place(w, controlSize(f, 30),
            [&](ImVec2 at) { clicked = taskAction(f, key, label, primary, danger, busy, unavailable, p, at).clicked; });
  return clicked;
}

float buttonHeight(Frame& f) { return controlSize(f, 30); }

// The small toggle that shows or hides a part of a form.
bool disclosure(Frame& f, std::string_view key, std::string_view label, bool open, const Palette& p, ImVec2 pos,
                float* width) {
  const float h = controlSize(f, 26);
  // Left padding, icon, gap, text and right padding. The icon's centre at 14 (8 + 12 / 2) and the
  // text at 25 (8 + 12 + 5) follow from these numbers, and renderSyncCloudAccount repeats the sum
  // to reserve the place.
  const float w = 8 + 12 + 5 + f.Measure(label, 12).x + 8;
  if (width) *width = w;
  ImVec2 b(pos.x + w, pos.y + h);
  auto hit = f.Button(key, pos, b, {});
  if (hit.hovered || hit.pressed) f.DL()->AddRectFilled(pos, b, Col(p.Hover), 7);
  const float mid = pos.y + h / 2;
  f.Icon(open ? theme::IconChevronDown : theme::IconChevronRight, ImVec2(pos.x + 14, mid), 12, p.TextSecondary);
  f.Text(ImVec2(pos.x + 25, textTop(f, mid, 12)), label, 12, p.TextSecondary, false, 500);
  if (auto* rec = f.Recorded(key)) rec->Text = open ? "expanded" : "collapsed";
  // Returns the state the caller should keep, flipped on a click; what was drawn above shows the
  // old one until the next frame.
  return hit.clicked ? !open : open;
}

}  // namespace

float renderSyncURLError(Frame& f, bool valid, const Palette& p, ImVec2 pos, float width) {
  if (valid) return 0;
  return syncLines(f, "请输入 HTTP(S) 地址和路径", 12, p.Vermilion, pos, width);
}

// ---- cloud account ----

float renderSyncCloudAccount(Frame& f, SyncPageState& s, const Palette& p, const SyncSettingsCallbacks& cb, ImVec2 pos,
                             float width) {
  ImGui::PushID("sync-cloud-account");
  // A reference into the frame's local store, so the open form is remembered between frames
  // without a field in SyncPageState.
  bool& direct = f.Local("sync-cloud-account/direct-auth");
  float y = pos.y;
  y += syncHeading(f, "DodiRuvaz 账号", p, ImVec2(pos.x, y)) + 8;
  const bool mask = cb.PrivacyMask;
  if (s.SignedIn) {
    // Closes the form on sign-in, so that it starts closed after a later sign-out.
    direct = false;
    std::string account = "已登录";
    if (!s.UserEmail.empty()) account = mask ? syncMaskedAccount(s.UserEmail) : syncDisplayText(s.UserEmail, false);
    syncFlow row(ImVec2(pos.x, y), width, 6);
    const ImVec2 ps = syncPillSize(f, account, width);
    const float bh = buttonHeight(f);
    row.Place(ps.x, bh, [&](ImVec2 at) {
      syncPill(f, account, p.Live, p.LiveSoft, ImVec2(at.x, at.y + (bh - ps.y) / 2), width);
    });
    if (flowButton(f, row, "sync-console", "打开网页控制台", false, false, false, s.BusyAuth || !cb.OnOpenWebConsole,
                   p))
      cb.OnOpenWebConsole();
    // Only an account job shows as busy here; a running sync or unlock makes the button
    // unavailable instead.
    if (flowButton(f, row, "sync-logout", "退出登录", false, true, s.BusyAuth,
                   !cb.OnLogout || s.Syncing || s.BusyUnlock, p))
      cb.OnLogout();
    y += row.Height(y);
    ImGui::PopID();
    return y - pos.y;
  }
  // The same three jobs that make up the page's busy flag, which is not among the parameters and
  // so is worked out again.
  const bool busy = s.BusyAuth || s.BusyUnlock || s.Syncing;
  {
    // Ends with this block, so the buttons below lie outside it and get their own unavailable
    // flags.
    syncQuietDisabled off(busy);
    y += renderSyncField(f, "sync-server-url", "服务器地址", syncDisplayText(cb.DefaultServerURL, mask), &s.ServerURL,
                         true, p, {syncInputMasked("sync-server-url", s, mask), false, busy}, ImVec2(pos.x, y), width) +
         7;
    y += renderSyncField(f, "sync-web-url", "网页地址", "与服务器同址", &s.WebURL, true, p,
                         {syncInputMasked("sync-web-url", s, mask), false, busy}, ImVec2(pos.x, y), width) +
         8;
  }
  std::string server = core::TrimmedCopy(s.ServerURL);
  // From here on `server` is the address in force, typed or default. Both pass the same check, so
  // a bad default also shows the error and holds back the sign-in.
  if (server.empty()) server = cb.DefaultServerURL;
  const bool serverValid = validSyncBaseURL(server);
  const std::string web = core::TrimmedCopy(s.WebURL);
  const bool webValid = web.empty() || validSyncBaseURL(web);
  if (float h = renderSyncURLError(f, serverValid && webValid, p, ImVec2(pos.x, y), width); h > 0) y += h + 8;
  const bool canSubmit = serverValid && webValid && !busy;
  if (!s.BrowserLoginUnavailable) {
    syncFlow row(ImVec2(pos.x, y), width, 6);
    if (flowButton(f, row, "sync-browser-login", "浏览器一键登录", true, false, s.BusyAuth,
                   !canSubmit || !cb.OnBrowserLogin, p)) {
      // OnBrowserLogin takes no arguments, so the trimmed or default address is written into the
      // state first, and the field shows it from then on.
      s.ServerURL = server;
      cb.OnBrowserLogin();
    }
    // The same sum as in disclosure, needed here because Place decides on the wrap before anything
    // is drawn. Change both together.
    const float dw = 8 + 12 + 5 + f.Measure("邮箱登录 / 注册", 12).x + 8;
    const float bh = buttonHeight(f), dh = controlSize(f, 26);
    row.Place(dw, bh, [&](ImVec2 at) {
      direct = disclosure(f, "sync-direct-disclosure", "邮箱登录 / 注册", direct, p, ImVec2(at.x, at.y + (bh - dh) / 2),
                          nullptr);
    });
    y += row.Height(y) + 8;
  }
  // Without the browser sign-in this form is the only way in, so it is shown without its toggle,
  // whatever `direct` says.
  if (direct || s.BrowserLoginUnavailable)
    y += renderSyncDirectAuth(f, s, server, canSubmit, p, cb, ImVec2(pos.x, y), width) + 8;
  ImGui::PopID();
  // Every path to this point ends with a step of 8, so one is taken off.
  return y - 8 - pos.y;
}

float renderSyncDirectAuth(Frame& f, SyncPageState& s, const std::string& server, bool canSubmit, const Palette& p,
                           const SyncSettingsCallbacks& cb, ImVec2 pos, float width) {
  ImGui::PushID("sync-direct-auth");
  syncBackdrop bg(f);
  syncQuietDisabled off(s.BusyAuth);
  const float x = pos.x + 12, w = width - 24;
  float y = pos.y + 10;
  const bool mask = cb.PrivacyMask;
  int picked = -1;
  ImVec2 ps = renderSegmentedPills(
      f, "sync-auth-mode", {"登录", "注册"}, s.AuthModeIdx > 0 ? 1 : 0, [&](int i) { picked = i; }, p, ImVec2(x, y), w);
  // Login and registration share PasswordInput. Changing the mode wipes the typed password and
  // counts secretEdit up, so a password typed for one is not sent with the other.
  if (picked >= 0 && !s.BusyAuth && picked != s.AuthModeIdx) {
    s.AuthModeIdx = picked;
    core::Wipe(s.PasswordInput);
    s.PasswordInput.clear();
    s.secretEdit++;
  }
  y += ps.y + 8;
  // Asked for after the mode switch, so the key is made from the state as the switch left it.
  const std::string passKey = s.secretKey("account-password");
  y += renderSyncPair(
           f,
           [&](ImVec2 at, float cw) {
             return renderSyncField(f, "sync-auth-email", "邮箱", "", &s.EmailInput, false, p,
                                    {syncInputMasked("sync-auth-email", s, mask), false, s.BusyAuth}, at, cw);
           },
           [&](ImVec2 at, float cw) {
             return renderSyncField(f, passKey, "登录密码", "", &s.PasswordInput, false, p, {true, false, s.BusyAuth},
                                    at, cw);
           },
           ImVec2(x, y), w) +
       8;
  const std::string email = core::TrimmedCopy(s.EmailInput);
  // canSubmit brings the address checks and the busy state from the caller. The email is judged
  // after trimming but the password as typed, so a password of blanks counts as filled in.
  const bool canSend = canSubmit && !email.empty() && !s.PasswordInput.empty();
  syncFlow row(ImVec2(x, y), w, 6);
  if (s.AuthModeIdx == 1) {
    y += renderSyncField(f, "sync-display-name", "显示名称", "", &s.DisplayNameInput, false, p,
                         {syncInputMasked("sync-display-name", s, mask), false, s.BusyAuth}, ImVec2(x, y), w) +
         8;
    // The name field has moved y down, and the flow keeps its own copy of the position, so it has
    // to be started afresh.
    row = syncFlow(ImVec2(x, y), w, 6);
    if (flowButton(f, row, "sync-register", "注册账号", false, false, false, !canSend || !cb.OnDirectRegister, p)) {
      // The order matters: ImGui's own input state goes first, then the password is taken from the
      // page state, handed over and wiped. The handler sees a reference to this short-lived string
      // and must copy what it needs for later.
      wipeImGuiInputState();
      std::string password = s.takeSecret(s.PasswordInput);
      cb.OnDirectRegister(server, email, password, core::TrimmedCopy(s.DisplayNameInput));
      core::Wipe(password);
    }
  } else {
    if (flowButton(f, row, "sync-direct-login", "使用邮箱登录", false, false, false, !canSend || !cb.OnDirectLogin,
                   p)) {
      wipeImGuiInputState();
      std::string password = s.takeSecret(s.PasswordInput);
      cb.OnDirectLogin(server, email, password);
      core::Wipe(password);
    }
  }
  y += row.Height(y) + 10;
  bg.End(pos, ImVec2(pos.x + width, y), p.SubSheet, theme::Color{}, 8);
  ImGui::PopID();
  return y - pos.y;
}

// ---- storage forms ----

float renderSyncS3(Frame& f, SyncPageState& s, bool busy, const Palette& p, const SyncSettingsCallbacks& cb, ImVec2 pos,
                   float width) {
  ImGui::PushID("sync-s3");
  const bool mask = cb.PrivacyMask;
  float y = pos.y;
  y += syncHeading(f, "S3 兼容存储", p, ImVec2(pos.x, y)) + 8;
  auto opts = [&](const char* key) { return syncFieldOptions{syncInputMasked(key, s, mask), false, busy}; };
  {
    syncQuietDisabled off(busy);
    y += renderSyncField(f, "sync-s3-endpoint", "S3 端点", "", &s.S3Endpoint, true, p, opts("sync-s3-endpoint"),
                         ImVec2(pos.x, y), width) +
         8;
  }
  const std::string endpoint = core::TrimmedCopy(s.S3Endpoint);
  // An empty endpoint is accepted. The trimmed text is both what is checked here and what is saved
  // below.
  const bool endpointValid = endpoint.empty() || validSyncBaseURL(endpoint);
  if (float h = renderSyncURLError(f, endpointValid, p, ImVec2(pos.x, y), width); h > 0) y += h + 8;
  // The widget key of the secret field, not the secret itself.
  const std::string secretKey = s.secretKey("s3-secret");
  {
    syncQuietDisabled off(busy);
    y += renderSyncPair(
             f,
             [&](ImVec2 at, float w) {
               return renderSyncField(f, "sync-s3-region", "区域", "", &s.S3Region, true, p, opts("sync-s3-region"), at,
                                      w);
             },
             [&](ImVec2 at, float w) {
               return renderSyncField(f, "sync-s3-bucket", "存储桶", "", &s.S3Bucket, true, p, opts("sync-s3-bucket"),
                                      at, w);
             },
             ImVec2(pos.x, y), width) +
         8;
    y += renderSyncField(f, "sync-s3-prefix", "对象前缀（可选）", "", &s.S3Prefix, true, p, opts("sync-s3-prefix"),
                         ImVec2(pos.x, y), width) +
         8;
    y += renderSyncPair(
             f,
             [&](ImVec2 at, float w) {
               return renderSyncField(f, "sync-s3-access-key", "Access Key ID", "", &s.S3AccessKey, true, p,
                                      opts("sync-s3-access-key"), at, w);
             },
             [&](ImVec2 at, float w) {
               return renderSyncField(f, secretKey, "Secret Access Key", "", &s.S3SecretInput, false, p,
                                      {true, s.S3HasSecret, busy}, at, w);
             },
             ImVec2(pos.x, y), width) +
         8;
  }
  // Outside the quiet scope, so it is disabled through syncSwitch's own flag. The click changes
  // the page state directly, and the value reaches the handler only when the form is saved.
  y += syncSwitch(
           f, "sync-s3-path-style", "路径式寻址", s.S3PathStyle, busy, [&] { s.S3PathStyle = !s.S3PathStyle; }, p,
           ImVec2(pos.x, y), width) +
       8;
  // Besides a valid endpoint only the bucket is required. A blank secret does not block saving, in
  // line with the field's hint that blank keeps the stored one; the handler then receives an empty
  // string.
  const bool canSave = endpointValid && !core::TrimmedCopy(s.S3Bucket).empty() && cb.OnSaveS3 && !busy;
  auto r = taskAction(f, "sync-save-s3", "保存 S3 配置", true, false, false, !canSave, p, ImVec2(pos.x, y));
  if (r.clicked && canSave) {
    wipeImGuiInputState();
    std::string secret = s.takeSecret(s.S3SecretInput);
    cb.OnSaveS3(endpoint, core::TrimmedCopy(s.S3Region), core::TrimmedCopy(s.S3Bucket), core::TrimmedCopy(s.S3Prefix),
                core::TrimmedCopy(s.S3AccessKey), secret, s.S3PathStyle);
    core::Wipe(secret);
  }
  y += r.max.y - r.min.y;
  ImGui::PopID();
  return y - pos.y;
}

float renderSyncWebDAV(Frame& f, SyncPageState& s, bool busy, const Palette& p, const SyncSettingsCallbacks& cb,
                       ImVec2 pos, float width) {
  ImGui::PushID("sync-webdav");
  const bool mask = cb.PrivacyMask;
  float y = pos.y;
  y += syncHeading(f, "WebDAV 存储", p, ImVec2(pos.x, y)) + 8;
  // Lives to the end of the function and so covers the save button too, unlike the blocks in the
  // S3 form.
  syncQuietDisabled off(busy);
  y += renderSyncField(f, "sync-webdav-url", "WebDAV 地址", "", &s.WebDAVURL, true, p,
                       {syncInputMasked("sync-webdav-url", s, mask), false, busy}, ImVec2(pos.x, y), width) +
       8;
  const std::string url = core::TrimmedCopy(s.WebDAVURL);
  const bool valid = validSyncBaseURL(url);
  // An empty address is not reported as an error, so a new form opens without a complaint; saving
  // still depends on validSyncBaseURL.
  if (float h = renderSyncURLError(f, valid || url.empty(), p, ImVec2(pos.x, y), width); h > 0) y += h + 8;
  const std::string passKey = s.secretKey("webdav-password");
  y += renderSyncPair(
           f,
           [&](ImVec2 at, float w) {
             return renderSyncField(f, "sync-webdav-user", "用户名", "", &s.WebDAVUser, false, p,
                                    {syncInputMasked("sync-webdav-user", s, mask), false, busy}, at, w);
           },
           [&](ImVec2 at, float w) {
             return renderSyncField(f, passKey, "WebDAV 密码", "", &s.WebDAVPassInput, false, p,
                                    {true, s.WebDAVHasPass, busy}, at, w);
           },
           ImVec2(pos.x, y), width) +
       8;
  const bool canSave = valid && cb.OnSaveWebDAV && !busy;
  auto r = taskAction(f, "sync-save-webdav", "保存 WebDAV 配置", true, false, false, !canSave, p, ImVec2(pos.x, y));
  if (r.clicked && canSave) {
    wipeImGuiInputState();
    std::string pass = s.takeSecret(s.WebDAVPassInput);
    cb.OnSaveWebDAV(url, core::TrimmedCopy(s.WebDAVUser), pass);
    core::Wipe(pass);
  }
  y += r.max.y - r.min.y;
  ImGui::PopID();
  return y - pos.y;
}

// ---- the end-to-end key ----

float renderSyncRecoveryKey(Frame& f, SyncPageState& s, const std::function<void()>& dismiss,
                            const std::function<bool()>& copy, const Palette& p, ImVec2 pos, float width) {
  ImGui::PushID("sync-recovery-confirm");
  syncBackdrop bg(f);
  const float x = pos.x + 14, w = width - 28;
  float y = pos.y + 14;
  {
    const float hh = std::max(15.0f, f.Measure("保存恢复密钥", 13).y);
    f.Icon(theme::IconKey, ImVec2(x + 7.5f, y + hh / 2), 15, p.Live);
    syncHeading(f, "保存恢复密钥", p, ImVec2(x + 15 + 7, y + (hh - f.Measure("保存恢复密钥", 13).y) / 2));
    y += hh + 9;
  }
  y += syncLines(f, "恢复密钥只显示一次，请离线保存。", 12, p.TextSecondary, ImVec2(x, y), w) + 9;
  {
    // Wrapped at w - 24 for a padding of 12 on both sides. This comes before any drawing because
    // the box is sized from the heights of the lines.
    auto lines = wrapLines(f, s.GeneratedRecoveryKey, 13, w - 24, true);
    // The key's pieces are drawn every frame; none may stay behind in freed
    // memory.
    struct wipeLines {
      std::vector<std::string>& v;
      // wipeGuard is declared after lines and so destroyed before it: the strings are wiped while
      // they still exist.
      ~wipeLines() {
        for (auto& l : v) core::Wipe(l);
      }
    } wipeGuard{lines};
    float th = 0;
    // Must measure the same way as the drawing loop below, or the text would not fit the box. The
    // 20 added are 10 above and 10 below.
    for (const auto& l : lines) th += f.Measure(l.empty() ? " " : l, 13, true).y;
    ImVec2 a(x, y), b(x + w, y + th + 20);
    f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 7);
    float ly = y + 10;
    for (const auto& l : lines) {
      f.Text(ImVec2(x + 12, ly), l, 13, p.TextPrimary, true);
      ly += f.Measure(l.empty() ? " " : l, 13, true).y;
    }
    y = b.y + 9;
  }
  {
    auto r = assetAction(f, "sync-copy-recovery", "复制恢复密钥", false, false, false, p, ImVec2(x, y));
    // A missing copy handler counts as a failure. The note is kept in the page state, so it stays
    // visible in later frames until the card is finished.
    if (r.clicked) s.recoveryCopyNote = copy && copy() ? "已复制" : "复制失败，请重试";
    if (!s.recoveryCopyNote.empty()) {
      const float mid = (r.min.y + r.max.y) / 2;
      f.Text(ImVec2(r.max.x + 8, textTop(f, mid, 12)), s.recoveryCopyNote, 12, p.TextSecondary);
    }
    y = r.max.y + 9;
  }
  {
    const float doneW = syncButtonWidth(f, "完成", false);
    const float ackH = controlSize(f, 32);
    float ackW = std::max(0.0f, w - doneW - 6);
    // Check square, gap, text and padding. With w = 280 and a button of 60, ackW is 214; a text of
    // 190 needs 224, so the row wraps. The acknowledgement then takes 280, and control heights of
    // 32 and 30 make rowH 32 + 6 + 30 = 68.
    const float textW = 14 + 8 + f.Measure("我已离线保存恢复密钥", 12).x + 12;
    float doneX = x + ackW + 6, doneY = y + (ackH - buttonHeight(f)) / 2;
    float rowH = ackH;
    if (ackW < textW) {  // wraps: the acknowledgement takes the full width
      ackW = w;
      doneX = x;
      doneY = y + ackH + 6;
      rowH = ackH + 6 + buttonHeight(f);
    }
    ImVec2 a(x, y), b(x + ackW, y + ackH);
    auto hit = f.Button("sync-recovery-ack", a, b, {});
    if (auto* rec = f.Recorded("sync-recovery-ack")) rec->Text = s.RecoverySavedAck ? "checked" : "unchecked";
    const float sc = applyPressMicro(f, "sync-recovery-ack", hit.pressed);
    if (hit.hovered)
      f.DL()->AddRectFilled(scaledAround(ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), a, sc),
                            scaledAround(ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), b, sc), Col(p.Hover), 7);
    if (hit.focused) f.DL()->AddRect(a, b, Col(p.Accent), 7, 0, 1.5f);
    const float mid = y + ackH / 2;
    renderCheckSquare(f, ImVec2(x + 6, mid - 7), s.RecoverySavedAck, p, p.Live);
    f.TextClipped(ImVec2(x + 6 + 14 + 8, textTop(f, mid, 12)), "我已离线保存恢复密钥", 12, p.TextPrimary,
                  std::max(0.0f, ackW - 34));
    // Flipped after the square was drawn, so the tick appears one frame later, while the button
    // below already sees the new value.
    if (hit.clicked) s.RecoverySavedAck = !s.RecoverySavedAck;
    auto done =
        taskAction(f, "sync-recovery-done", "完成", true, false, false, !s.RecoverySavedAck, p, ImVec2(doneX, doneY));
    // The one place in this card that removes the key. Wipe comes before clear, because clear
    // alone leaves the bytes in the buffer. With the key empty, syncDerivedFlags no longer sets
    // keyPending and the normal sections return on the next frame.
    if (done.clicked && s.RecoverySavedAck) {
      core::Wipe(s.GeneratedRecoveryKey);
      s.GeneratedRecoveryKey.clear();
      s.RecoverySavedAck = false;
      s.recoveryCopyNote.clear();
      if (dismiss) dismiss();
    }
    y += rowH + 14;
  }
  bg.End(pos, ImVec2(pos.x + width, y), p.LiveSoft, p.Live, 8);
  ImGui::PopID();
  return y - pos.y;
}

namespace {

float renderSyncSetup(Frame& f, SyncPageState& s, bool disabled, const Palette& p, const SyncSettingsCallbacks& cb,
                      ImVec2 pos, float width) {
  float y = pos.y;
  const std::string k1 = s.secretKey("setup-passphrase"), k2 = s.secretKey("confirm-passphrase");
  y +=
      renderSyncPair(
          f,
          [&](ImVec2 at, float w) {
            return renderSyncField(f, k1, "同步口令", "", &s.PassphraseInput, false, p, {true, false, disabled}, at, w);
          },
          [&](ImVec2 at, float w) {
            return renderSyncField(f, k2, "确认同步口令", "", &s.PassphraseConfirm, false, p, {true, false, disabled},
                                   at, w);
          },
          pos, width) +
      8;
  const bool match = s.PassphraseInput == s.PassphraseConfirm;
  // The mismatch is reported only once the second field has text. Until then the button stays off
  // anyway, since an empty confirmation cannot match a non-empty passphrase.
  if (!s.PassphraseConfirm.empty() && !match)
    y += syncLines(f, "两次输入的同步口令不一致", 12, p.Vermilion, ImVec2(pos.x, y), width) + 8;
  const bool can = !s.PassphraseInput.empty() && match && cb.OnSetupPassphrase;
  auto r = taskAction(f, "sync-setup", "初始化端到端加密同步", true, false, s.BusyUnlock, !can || disabled, p,
                      ImVec2(pos.x, y));
  if (r.clicked && can && !disabled) {
    wipeImGuiInputState();
    // takeSecret is given PassphraseInput alone, so the confirmation is wiped separately, and
    // before the handler runs.
    core::Wipe(s.PassphraseConfirm);
    s.PassphraseConfirm.clear();
    // Clears an old tick, so that the card for a new recovery key starts unticked.
    s.RecoverySavedAck = false;
    std::string pass = s.takeSecret(s.PassphraseInput);
    cb.OnSetupPassphrase(pass);
    core::Wipe(pass);
  }
  y += r.max.y - r.min.y;
  return y - pos.y;
}

float renderSyncUnlock(Frame& f, SyncPageState& s, bool disabled, const Palette& p, const SyncSettingsCallbacks& cb,
                       ImVec2 pos, float width) {
  float y = pos.y;
  y += syncSwitch(
           f, "sync-recovery-mode", "使用恢复密钥解锁", s.UseRecoveryMode, s.BusyUnlock || disabled,
           [&] {
             // Changing the way of unlocking empties both inputs, the one being left and the one
             // coming up, and counts secretEdit up, so no half-typed secret is carried over.
             s.UseRecoveryMode = !s.UseRecoveryMode;
             wipeImGuiInputState();
             core::Wipe(s.PassphraseInput);
             s.PassphraseInput.clear();
             core::Wipe(s.RecoveryInput);
             s.RecoveryInput.clear();
             s.secretEdit++;
           },
           p, ImVec2(pos.x, y), width) +
       8;
  if (s.UseRecoveryMode) {
    y += renderSyncField(f, s.secretKey("recovery-input"), "恢复密钥", "", &s.RecoveryInput, false, p,
                         {true, false, disabled}, ImVec2(pos.x, y), width) +
         8;
    // The recovery key is judged and sent without surrounding blanks, which easily come along with
    // pasted text; the passphrase below is used exactly as typed.
    const bool can = !core::TrimmedCopy(s.RecoveryInput).empty() && cb.OnUnlockRecovery;
    auto r = taskAction(f, "sync-unlock-recovery", "解锁同步", true, false, s.BusyUnlock, !can || disabled, p,
                        ImVec2(pos.x, y));
    if (r.clicked && can && !disabled) {
      wipeImGuiInputState();
      std::string key = s.takeSecret(s.RecoveryInput);
      // Two copies exist here for a moment. The untrimmed one is wiped as soon as the trimmed one
      // is made, the trimmed one after the handler.
      std::string t = core::TrimmedCopy(key);
      core::Wipe(key);
      cb.OnUnlockRecovery(t);
      core::Wipe(t);
    }
    y += r.max.y - r.min.y;
  } else {
    y += renderSyncField(f, s.secretKey("unlock-passphrase"), "同步口令", "", &s.PassphraseInput, false, p,
                         {true, false, disabled}, ImVec2(pos.x, y), width) +
         8;
    const bool can = !s.PassphraseInput.empty() && cb.OnUnlockPassphrase;
    auto r = taskAction(f, "sync-unlock-passphrase", "解锁同步", true, false, s.BusyUnlock, !can || disabled, p,
                        ImVec2(pos.x, y));
    if (r.clicked && can && !disabled) {
      wipeImGuiInputState();
      std::string pass = s.takeSecret(s.PassphraseInput);
      cb.OnUnlockPassphrase(pass);
      core::Wipe(pass);
    }
    y += r.max.y - r.min.y;
  }
  return y - pos.y;
}

}  // namespace

float renderSyncEncryption(Frame& f, SyncPageState& s, bool busy, bool configured, const Palette& p,
                           const SyncSettingsCallbacks& cb, ImVec2 pos, float width) {
  ImGui::PushID("sync-encryption");
  syncBackdrop bg(f);
  const float x = pos.x + 12, w = width - 24;
  float y = pos.y + 10;
  y += syncHeading(f, "零知识同步密钥（E2EE）", p, ImVec2(x, y)) + 8;
  // The pill needs both flags. An envelope that is still locked gives the unlock form; without an
  // envelope the setup form is shown, whatever SyncUnlocked says.
  if (s.EnvelopeInitialized && s.SyncUnlocked) {
    y += syncPill(f, "已解锁 · AES-256-GCM 端到端加密生效", p.Live, p.LiveSoft, ImVec2(x, y), w).y;
  } else {
    // With a backend that is not configured the form stays visible but unusable, so no passphrase
    // is set before there is a place to sync to.
    const bool disabled = busy || !configured;
    syncQuietDisabled off(disabled);
    if (s.EnvelopeInitialized)
      y += renderSyncUnlock(f, s, disabled, p, cb, ImVec2(x, y), w);
    else
      y += renderSyncSetup(f, s, disabled, p, cb, ImVec2(x, y), w);
  }
  y += 10;
  bg.End(pos, ImVec2(pos.x + width, y), p.SubSheet, p.BorderSubtle, 8);
  ImGui::PopID();
  return y - pos.y;
}

// ---- status ----

std::string syncActivitySummary(const SyncPageState& s, bool mask) {
  // Collects the parts that apply and joins them afterwards, so no separator is left over. With 3
  // pending changes, revision 12 and no last sync the result is "已排队 3 项 · 云端版本 12"; a revision of
  // 0 is left out.
  std::vector<std::string> parts;
  if (s.PendingChanges > 0) parts.push_back("已排队 " + std::to_string(s.PendingChanges) + " 项");
  if (s.ServerRev >= 1) parts.push_back("云端版本 " + std::to_string(s.ServerRev));
  if (!s.LastSyncText.empty()) parts.push_back("上次同步 " + syncDisplayText(s.LastSyncText, mask));
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " · ") + part;
  return out;
}

float renderSyncActivity(Frame& f, SyncPageState& s, const SyncBackendChoice& backend, bool busy, bool ready,
                         const Palette& p, const SyncSettingsCallbacks& cb, ImVec2 pos, float width) {
  ImGui::PushID("sync-activity");
  f.DL()->AddLine(ImVec2(pos.x, pos.y + 0.5f), ImVec2(pos.x + width, pos.y + 0.5f), Col(p.BorderSubtle));
  float y = pos.y + 10;
  y += syncHeading(f, "同步状态", p, ImVec2(pos.x, y)) + 8;
  if (auto summary = syncActivitySummary(s, cb.PrivacyMask); !summary.empty())
    y += syncLines(f, summary, 12, p.TextSecondary, ImVec2(pos.x, y), width) + 8;
  if (s.ConflictCount > 0) {
    const std::string text = "发现 " + std::to_string(s.ConflictCount) + " 项同步冲突";
    const float bw = syncButtonWidth(f, "查看并裁决", false), bh = buttonHeight(f);
    // What remains for the text: 8 of padding at both ends, the icon's 14, a gap of 7 on each side
    // of the text and the button are taken off. At width 400 with a button of 90 that is 266.
    const float textW = std::max(0.0f, width - 16 - 14 - 7 - 7 - bw);
    const float th = f.Measure(text, 12).y;
    const float rowH = std::max(bh, th) + 12;
    ImVec2 a(pos.x, y), b(pos.x + width, y + rowH);
    f.DL()->AddRectFilled(a, b, Col(p.VermilionSoft), 8);
    const float mid = y + rowH / 2;
    f.Icon(theme::IconWarning, ImVec2(pos.x + 8 + 7, mid), 14, p.Vermilion);
    f.TextClipped(ImVec2(pos.x + 8 + 14 + 7, textTop(f, mid, 12)), text, 12, p.TextPrimary, textW, false, 500);
    auto r = taskAction(f, "sync-open-conflicts", "查看并裁决", false, false, false, !cb.OnOpenConflicts, p,
                        ImVec2(b.x - 8 - bw, mid - bh / 2));
    if (r.clicked && cb.OnOpenConflicts) cb.OnOpenConflicts();
    y += rowH + 8;
  }
  {
    syncFlow row(ImVec2(pos.x, y), width, 6);
    // ready excludes a busy page, so during a sync the button is marked both busy and unavailable,
    // under its other label.
    if (flowButton(f, row, "sync-now", s.Syncing ? "正在同步…" : "立即同步", true, false, s.Syncing,
                   !ready || !cb.OnSyncNow, p))
      cb.OnSyncNow();
    if (flowButton(f, row, "sync-create-snapshot", "创建快照", false, false, false, !ready || !cb.OnCreateSnapshot, p))
      cb.OnCreateSnapshot();
    y += row.Height(y) + 8;
  }
  const bool autoOff = busy || !cb.OnSetAutoSync;
  bool flip = false;
  // The click only sets flip. The handler is called afterwards with the wanted value, and AutoSync
  // is not changed here, so the switch follows once the state has been updated.
  y += syncSwitch(
      f, "sync-auto", backend == "dodiruvaz" ? "自动实时同步" : "自动同步", s.AutoSync, autoOff, [&] { flip = true; },
      p, ImVec2(pos.x, y), width);
  if (flip && !autoOff) cb.OnSetAutoSync(!s.AutoSync);
  // The interval line belongs to the storage backends; the cloud backend's label speaks of
  // real-time syncing instead. An interval below 1 shows no line.
  if ((backend == "s3" || backend == "webdav") && s.AutoSync && s.SyncIntervalSec >= 1) {
    y += 8;
    y += syncLines(f, "每 " + std::to_string(s.SyncIntervalSec) + " 秒同步一次", 11.5f, p.TextSecondary,
                   ImVec2(pos.x + kSettingsRowInset, y), width - kSettingsRowInset);
  }
  ImGui::PopID();
  return y - pos.y;
}

// ---- devices and snapshots ----

float renderSyncInventoryRow(Frame& f, std::string_view key, std::string_view title,
                             const std::vector<std::string>& details, bool masked, const Palette& p,
                             const std::function<float(float right, float mid)>& trailing, float trailingWidth,
                             ImVec2 pos, float width) {
  // Both ends are given because a string_view need not end in a null. The pushed ID keeps the
  // buttons of different rows apart although they share a key such as "restore".
  ImGui::PushID(key.data(), key.data() + key.size());
  const std::string shownTitle = syncDisplayText(title, masked);
  std::string detail;
  for (const auto& d : details) {
    if (d.empty()) continue;
    // Masked piece by piece before joining; an empty detail leaves no separator behind.
    detail += (detail.empty() ? "" : " · ") + syncDisplayText(d, masked);
  }
  const float th = f.Measure(shownTitle.empty() ? " " : shownTitle, 12.5f).y;
  const float dh = detail.empty() ? 0 : 3 + f.Measure(detail, 11.5f, true).y;
  // The taller of the text block and the button sets the row, plus 12. With text of 15 + 3 + 14
  // and a button of 30 the row is 44, and the text starts 6 below pos.y.
  const float rowH = std::max(th + dh, buttonHeight(f)) + 12;
  // The text is clipped against trailingWidth, so the caller must know it before `trailing` draws;
  // the width that `trailing` returns is not used here.
  const float colW = std::max(0.0f, width - 2 * kSettingsRowInset - 8 - trailingWidth);
  const float top = pos.y + (rowH - th - dh) / 2;
  f.TextClipped(ImVec2(pos.x + kSettingsRowInset, top), shownTitle, 12.5f, p.TextPrimary, colW, false, 500);
  if (!detail.empty())
    f.TextClipped(ImVec2(pos.x + kSettingsRowInset, top + th + 3), detail, 11.5f, p.TextSecondary, colW, true);
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = std::string(key);
    rec.Min = pos;
    rec.Max = ImVec2(pos.x + width, pos.y + rowH);
    // Records the texts as shown, so a masked row is masked in the record too.
    rec.Text = shownTitle + "\n" + detail;
    f.Registry->Elements.push_back(std::move(rec));
  }
  if (trailing) trailing(pos.x + width - kSettingsRowInset, pos.y + rowH / 2);
  f.DL()->AddLine(ImVec2(pos.x, pos.y + rowH - 0.5f), ImVec2(pos.x + width, pos.y + rowH - 0.5f), Col(p.BorderSubtle));
  ImGui::PopID();
  return rowH;
}

float renderSyncCloudDevices(Frame& f, SyncPageState& s, bool busy, const Palette& p, const SyncSettingsCallbacks& cb,
                             ImVec2 pos, float width) {
  ImGui::PushID("sync-cloud-devices");
  float y = pos.y;
  y += syncHeading(f, "授权设备", p, ImVec2(pos.x, y)) + 4;
  if (s.Devices.empty()) y += syncLines(f, "暂无设备记录", 12, p.TextMuted, ImVec2(pos.x, y), width) + 4;
  // The click is only remembered. The handler runs after the loop, because it may change s.Devices
  // while d still refers into it.
  std::string revoke;
  for (std::size_t i = 0; i < s.Devices.size(); i++) {
    const auto& d = s.Devices[i];
    std::string title = d.Name;
    if (title.empty() && d.Current) title = s.DeviceName;
    if (title.empty()) title = "未命名设备";
    // The index in front keeps the keys distinct even for empty or repeated IDs: "0:" and "1:".
    const std::string key = std::to_string(i) + ":" + d.ID;
    float tw = d.Current ? syncPillSize(f, "当前设备", width).x : syncButtonWidth(f, "撤销授权", false);
    y += renderSyncInventoryRow(
             f, key, title, {d.OS, d.LastSeen}, cb.PrivacyMask, p,
             [&](float right, float mid) {
               // The device in use gets a pill in place of the button, so it cannot be revoked
               // from this list.
               if (d.Current) {
                 ImVec2 ps = syncPillSize(f, "当前设备", width);
                 syncPill(f, "当前设备", p.Live, p.LiveSoft, ImVec2(right - ps.x, mid - ps.y / 2), width);
                 return ps.x;
               }
               const float bh = buttonHeight(f);
               auto r = taskAction(f, "revoke", "撤销授权", false, true, false,
                                   busy || d.ID.empty() || !cb.OnRevokeDevice, p, ImVec2(right - tw, mid - bh / 2));
               if (r.clicked && !busy && !d.ID.empty() && cb.OnRevokeDevice) revoke = d.ID;
               return tw;
             },
             tw, ImVec2(pos.x, y), width) +
         4;
  }
  if (!revoke.empty()) cb.OnRevokeDevice(revoke);
  ImGui::PopID();
  // The heading, the empty notice and each row end with a step of 4, so the last one comes off.
  return y - 4 - pos.y;
}

float renderSyncSnapshots(Frame& f, SyncPageState& s, bool ready, const Palette& p, const SyncSettingsCallbacks& cb,
                          ImVec2 pos, float width) {
  ImGui::PushID("sync-cloud-snapshots");
  float y = pos.y;
  y += syncHeading(f, "近 30 天快照", p, ImVec2(pos.x, y)) + 4;
  if (s.Snapshots.empty()) y += syncLines(f, "暂无快照", 12, p.TextMuted, ImVec2(pos.x, y), width) + 4;
  std::string restore;
  const float tw = syncButtonWidth(f, "恢复", false);
  for (std::size_t i = 0; i < s.Snapshots.size(); i++) {
    const auto& sn = s.Snapshots[i];
    std::vector<std::string> details = {sn.CreatedAt, std::to_string(sn.EntityCount) + " 项", sn.SizeText};
    if (sn.ServerRev > 0) details.push_back("版本 " + std::to_string(sn.ServerRev));
    const std::string key = std::to_string(i) + ":" + sn.ID;
    y += renderSyncInventoryRow(
             f, key, sn.Label.empty() ? "未命名快照" : sn.Label, details, cb.PrivacyMask, p,
             [&](float right, float mid) {
               const float bh = buttonHeight(f);
               // Restoring needs the page's ready flag, so the backend must be configured, the key
               // unlocked and no job running.
               const bool off = !ready || sn.ID.empty() || !cb.OnRestoreSnapshot;
               auto r = taskAction(f, "restore", "恢复", false, false, false, off, p, ImVec2(right - tw, mid - bh / 2));
               if (r.clicked && !off) restore = sn.ID;
               return tw;
             },
             tw, ImVec2(pos.x, y), width) +
         4;
  }
  // Called after the loop for the same reason as with the devices: sn refers into s.Snapshots.
  if (!restore.empty()) cb.OnRestoreSnapshot(restore);
  ImGui::PopID();
  return y - 4 - pos.y;
}

}  // namespace workspace
