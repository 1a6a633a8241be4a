// The cloud account: server addresses, the browser sign-in with PKCE and its
// callback through the "velmora" URL scheme, e-mail sign-in and registration,
// the shared sign-in job that stores the session's tokens in the vault, the
// sign-out and the web console.
#include "internal/core/strings.h"
#include "internal/storage/store.h"
#include "internal/sync/crypto.h"
#include "internal/sync/http.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/sync/deeplink.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

constexpr auto kBrowserLoginTTL = std::chrono::minutes(10);

// The unreserved characters of a URL. The parameter is unsigned because std::isalnum is undefined
// for negative values, which bytes of non-ASCII text can be where char is signed.
bool keepUnreserved(unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~'; }

// Keeps a value inside its own query parameter: an ampersand in a device name would otherwise
// start a new one.
std::string queryEscape(std::string_view v) { return velsync::PercentEncode(v, keepUnreserved); }

// Wipes before clearing, as clear() alone may leave the characters in the string's buffer.
void clearTextInput(std::string& s) {
  core::Wipe(s);
  s.clear();
}

// Tries both deletions even if the first fails, and reports the first error. Empty ids are
// skipped, so a half-stored pair can be passed too. The background context lets the clean-up run
// after the job's own context has been cancelled.
core::Status deleteSyncTokens(Controller& c, const velsync::DodiRuvazConfig& d) {
  std::optional<core::Error> first;
  if (!d.AccessTokenSecretID.empty())
    if (auto st = c.Store->DeleteSecret(core::Context::Background(), d.AccessTokenSecretID,
                                        core::SecretKind::SyncAccessToken);
        !st)
      first = st.error();
  if (!d.RefreshTokenSecretID.empty())
    if (auto st = c.Store->DeleteSecret(core::Context::Background(), d.RefreshTokenSecretID,
                                        core::SecretKind::SyncRefreshToken);
        !st && !first)
      first = st.error();
  if (first) return core::Fail(*first);
  return core::Ok();
}

using signInFn = std::function<core::Result<velsync::AuthSession>(const core::Context&, velsync::DodiRuvazProvider&)>;

// Shared by the browser, e-mail and registration paths, which differ in `signIn` only. The order
// matters: sign in, compare the account, store both tokens, save the settings, and only then drop
// the old tokens. A failure before the settings are saved leaves the old settings and their tokens
// in place.
void runDodiRuvazAuth(Controller& c, const std::string& server, const std::string& web, const std::string& loading,
                      signInFn signIn) {
  auto& s = syncSide(c);
  // Copied on the UI thread, because the work below runs in a task and must not read SyncSide.
  const auto old = s.syncCfg;
  const bool bound = s.syncBinding == velsync::BackendDodiRuvaz;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  runSyncJob(c, syncJobKind::Auth, loading, "已登录 DodiRuvaz", true,
             [weak, old, bound, server, web, signIn = std::move(signIn)](
                 const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
               auto self = weak.lock();
               if (!self) return {};
               auto provider = velsync::DodiRuvazProvider::New(server, nullptr);
               if (!provider) return {nullptr, {provider.error()}};
               auto& p = **provider;
               auto session = signIn(ctx, p);
               if (!session) {
                 // At this point the error comes from the sign-in just tried, not from an earlier
                 // session, so it gets a text of its own.
                 if (session.error().Is(velsync::ErrAuthExpired()))
                   return {nullptr, {core::Error("sync: 登录校验失败，请重新登录")}};
                 return {nullptr, {session.error()}};
               }
               // A bound set-up stays with its account: if the stored user is "u1" and "u2" signs
               // in, the new session is ended and the target error returned. An empty stored user
               // id accepts whichever account signs in.
               if (bound && !old.DodiRuvaz.UserID.empty() && session->User.ID != old.DodiRuvaz.UserID) {
                 (void)p.Logout(ctx);
                 return {nullptr, {velsync::ErrTargetChanged()}};
               }
               velsync::DodiRuvazConfig cloud;
               cloud.Endpoint = server;
               cloud.WebURL = web;
               cloud.UserID = session->User.ID;
               cloud.UserEmail = session->User.Email;
               cloud.DeviceID = session->DeviceID;
               auto access =
                   putSyncSecret(*self, ctx, "", core::SecretKind::SyncAccessToken, session->AccessToken.Reveal());
               if (!access) {
                 // The session exists on the service but could not be kept: end it.
                 (void)p.Logout(ctx);
                 return {nullptr, {access.error()}};
               }
               // The settings hold the ids of the vault entries, not the tokens themselves.
               cloud.AccessTokenSecretID = *access;
               // Collects a failure of either remaining step, so that one block below can undo
               // everything.
               std::optional<core::Error> failed;
               auto refresh =
                   putSyncSecret(*self, ctx, "", core::SecretKind::SyncRefreshToken, session->RefreshToken.Reveal());
               if (refresh)
                 cloud.RefreshTokenSecretID = *refresh;
               else
                 failed = refresh.error();
               // Starts from the old settings, which keeps the other choices such as the sync
               // interval; the backend and the cloud part are replaced.
               auto cfg = old;
               cfg.Backend = std::string(velsync::BackendDodiRuvaz);
               cfg.DodiRuvaz = cloud;
               // Written only when both tokens are stored, so the saved settings can't name a
               // refresh token that was not kept.
               if (!failed)
                 if (auto st = self->Store->SetPreference(ctx, storage::PrefSyncConfig, velsync::EncodeJSON(cfg)); !st)
                   failed = st.error();
               // Undoes the sign-in on both sides: the stored tokens are deleted and the session
               // on the service is ended. If the refresh token is what failed, its id is still
               // empty and gets skipped.
               if (failed) {
                 (void)deleteSyncTokens(*self, cloud);
                 (void)p.Logout(ctx);
                 return {nullptr, {*failed}};
               }
               // From here the saved settings name the new tokens. The refresh callback is bound
               // to those, and the old entries can go; a failure to delete them does not undo the
               // sign-in.
               p.SetRefreshCallback(bindSyncRefresh(*self, cloud));
               (void)deleteSyncTokens(*self, old.DodiRuvaz);
               std::shared_ptr<velsync::RemoteProvider> remote = *provider;
               auto engine = newSyncEngine(*self, cfg, remote);
               // Inspection errors travel along with the apply function instead of replacing it,
               // since the session is already stored by now.
               syncErrors errs;
               auto report = inspectSync(*self, ctx, *engine, remote, cfg, errs);
               return {[weak, cfg, engine, remote, report = std::move(report)] {
                         auto self = weak.lock();
                         if (!self) return;
                         applySyncConfig(*self, cfg);
                         installSyncRemote(*self, engine, remote);
                         applySyncReport(*self, report);
                         // The typed e-mail and name are emptied on success only, so a failed
                         // attempt can be repeated without typing them again.
                         auto& p = syncSide(*self).SyncSettings;
                         p.EmailInput.clear();
                         p.DisplayNameInput.clear();
                       },
                       std::move(errs)};
             });
}

// Serves both the sign-in and the web console; the console passes an empty `state`, which leaves
// the pending sign-in alone. The opener runs in a task, and its outcome is handled on the UI
// thread.
void openSyncBrowser(Controller& c, const std::string& url, const std::string& state) {
  auto& s = syncSide(c);
  const std::string toastID = c.PushToast(ToastKind::Loading, "正在打开浏览器…");
  auto opener = s.openBrowser;
  const core::Context syncCtx = deskState(c).syncContext;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, opener, url, state, toastID, syncCtx](const core::Context&) {
    core::Status opened = opener ? opener(url) : core::Status(core::Fail("no browser"));
    if (syncCtx.Done()) return;
    auto self = weak.lock();
    if (!self) return;
    self->PostUI([weak, opened, state, toastID] {
      auto self = weak.lock();
      if (!self) return;
      auto& s = syncSide(*self);
      // The pending sign-in has changed since the browser was asked to open: a newer one replaced
      // it, or its callback was already taken. The outcome no longer matters, so the toast goes
      // without a message.
      if (!state.empty() && state != s.pendingPKCE.state) {
        self->DismissToast(toastID);
      } else if (!opened) {
        // No page opened, so no callback is expected; with the state emptied, takeBrowserCallback
        // ignores one that still arrives.
        if (!state.empty()) s.pendingPKCE.wipe();
        syncFailure(*self, toastID, core::Error("sync: 打开浏览器失败"));
      } else if (!state.empty()) {
        self->FinishToast(toastID, ToastKind::Info, "请在浏览器完成授权");
      } else {
        self->DismissToast(toastID);
      }
    });
  });
}

}  // namespace

// Gives one spelling per server, so that addresses can be compared as text: "host/api/v1/" loses
// its slash and then the API path, leaving "host". Blank input, or input of slashes alone, gives
// the default server.
std::string normalizeSyncServer(const SyncSide& s, std::string_view server) {
  std::string out = trimTrailing(core::TrimmedCopy(server), '/');
  if (out.empty()) out = s.defaultServer;
  constexpr std::string_view api = "/api/v1";
  if (out.size() >= api.size() && std::string_view(out).ends_with(api)) out.resize(out.size() - api.size());
  return out;
}

// An empty web address falls back to the normalized server address. A typed one keeps its path, as
// no API suffix is removed from it.
std::string syncWebURL(const SyncSide& s, std::string_view server, std::string_view web) {
  std::string out = trimTrailing(core::TrimmedCopy(web), '/');
  if (out.empty()) return normalizeSyncServer(s, server);
  return out;
}

// The gate before each cloud sign-in. `server` must already be normalized, because it is compared
// as text with the normalized stored endpoint. A running job, an existing sign-in or a recovery
// key on display refuses without a message; the other refusals show an error.
bool checkCloudLogin(Controller& c, const std::string& server, const std::string& web) {
  auto& s = syncSide(c);
  if (!syncCanStart(c) || s.SyncSettings.SignedIn || !s.SyncSettings.GeneratedRecoveryKey.empty()) return false;
  if (!c.Vault || c.Vault->IsLocked()) {
    syncFailure(c, "", vault::ErrVaultLocked());
    return false;
  }
  if (!validSyncBaseURL(server) || !validSyncBaseURL(syncWebURL(s, server, web))) {
    syncFailure(c, "", core::Error("sync: 请输入有效的服务器和网页地址"));
    return false;
  }
  // A sign-in may take a free set-up or return to the cloud server it is bound to. Any other
  // binding, a second cloud server included, is refused.
  const bool free = s.syncBinding.empty() || s.syncBinding == velsync::BackendOff;
  if (!free && !(s.syncBinding == velsync::BackendDodiRuvaz &&
                 normalizeSyncServer(s, s.syncCfg.DodiRuvaz.Endpoint) == server)) {
    syncFailure(c, "", velsync::ErrTargetChanged());
    return false;
  }
  return true;
}

// Browser sign-in, first half: a job generates the PKCE values, its apply function stores them as
// pending and opens the page. The second half starts when the callback URL reaches
// takeBrowserCallback.
void StartDodiRuvazBrowserLogin(Controller& c) {
  auto& s = syncSide(c);
  const auto server = normalizeSyncServer(s, s.SyncSettings.ServerURL);
  const auto web = core::TrimmedCopy(s.SyncSettings.WebURL);
  const auto device = s.SyncSettings.DeviceName;
  if (!checkCloudLogin(c, server, web)) return;
  // A new attempt replaces the earlier one, along with a callback still held for it.
  s.pendingPKCE.wipe();
  s.heldCallback.reset();
  const auto webURL = syncWebURL(s, server, web);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // The texts are empty because openSyncBrowser shows toasts of its own.
  runSyncJob(c, syncJobKind::Auth, "", "", true,
             [weak, server, web, device, webURL](const core::Context&) -> std::pair<syncApply, syncErrors> {
               auto pkce = velsync::GeneratePKCE();
               if (!pkce) return {nullptr, {pkce.error()}};
               // Only the challenge and the state go into the URL. The verifier stays in memory
               // and is first used when the returned code is exchanged.
               std::string url = webURL + "/auth/desktop?code_challenge=" + queryEscape(pkce->Challenge) +
                                 "&device_name=" + queryEscape(device) + "&os=" +
                                 queryEscape(velsync::kCloudOSName) + "&state=" + queryEscape(pkce->State);
               return {[weak, server, web, device, url, pkce = std::move(*pkce)]() mutable {
                         auto self = weak.lock();
                         // The vault may have been locked while the job ran; without it the tokens
                         // could not be stored, so no browser is opened.
                         if (!self || !self->Vault || self->Vault->IsLocked()) return;
                         auto& s = syncSide(*self);
                         s.pendingPKCE.verifier = std::move(pkce.Verifier);
                         s.pendingPKCE.state = pkce.State;
                         s.pendingPKCE.serverURL = server;
                         s.pendingPKCE.webURL = web;
                         s.pendingPKCE.deviceName = device;
                         // The ten minutes count from here, not from the click. A callback exactly
                         // at the limit is still accepted, as the test there is a strict "later
                         // than".
                         s.pendingPKCE.expires = s.now() + kBrowserLoginTTL;
                         openSyncBrowser(*self, url, pkce.State);
                       },
                       {}};
             });
}

void takeBrowserCallback(Controller& c, std::string state, std::string code) {
  auto& s = syncSide(c);
  auto& pk = s.pendingPKCE;
  // Without a pending sign-in the callback is dropped silently, for example when the same link is
  // opened a second time.
  if (pk.state.empty()) return;
  if (!syncCanStart(c)) {
    // Held until the running job ends; a newer callback replaces it.
    if (deskState(c).syncContext.Done()) return;
    s.heldCallback = std::make_pair(std::move(state), std::move(code));
    return;
  }
  // Tested for held callbacks as well, since time spent waiting for another job counts towards the
  // limit.
  if (s.now() > pk.expires) {
    pk.wipe();
    syncFailure(c, "", core::Error("sync: 浏览器授权已过期，请重新登录"));
    return;
  }
  // A wrong state leaves the pending sign-in in place, so the right page can still finish it. The
  // comparison takes the same time wherever the two values differ.
  if (!velsync::constantTimeEqual(state, pk.state)) {
    syncFailure(c, "", core::Error("sync: 浏览器授权状态不匹配，请返回原授权页面"));
    return;
  }
  // Asked again because the vault, the binding or the sign-in may have changed while the user was
  // in the browser.
  if (!checkCloudLogin(c, pk.serverURL, pk.webURL)) return;
  // `pk` refers to the stored value, so it is copied before the wipe. Wiping before the job starts
  // means that one attempt can be redeemed only once.
  auto pending = pk;
  pk.wipe();
  if (c.Win) c.Win->Show();
  c.SettingsOpen = true;
  c.SettingsPage = SettingsPageKey::Sync;
  // Shared, because signInFn is copyable: its copies then point to one verifier instead of each
  // holding the text.
  auto verifier = std::make_shared<std::string>(std::move(pending.verifier));
  runDodiRuvazAuth(c, pending.serverURL, pending.webURL, "正在完成浏览器授权…",
                   [code, verifier, device = pending.deviceName](const core::Context& ctx,
                                                                 velsync::DodiRuvazProvider& p) {
                     return p.ExchangeDesktopCode(ctx, code, *verifier, device, velsync::kCloudOSName);
                   });
}

// The URL is parsed on the calling thread, and one that does not parse as a callback is dropped.
// Controller state is touched on the UI thread only, after checking that the controller still
// exists and is not closed.
void HandleDeepLinkURL(Controller& c, std::string_view url) {
  auto link = ParseAuthCallbackURL(url);
  if (!link) return;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.PostUI([weak, state = std::move(link->State), code = std::move(link->Code)]() mutable {
    if (auto self = weak.lock(); self && !self->Closed()) takeBrowserCallback(*self, std::move(state), std::move(code));
  });
}

namespace {

void directDodiRuvazAuth(Controller& c, const std::string& server, std::string email, std::string password,
                         std::string displayName, bool registration) {
  auto& s = syncSide(c);
  // Emptied before the checks, so a refused attempt clears the field as well. The new secretEdit
  // value changes the input's element key, which makes the page create it afresh.
  clearTextInput(s.SyncSettings.PasswordInput);
  s.SyncSettings.secretEdit++;
  // The copy is made before the plain parameter is wiped, and the job's function shares ownership
  // of it until it is done.
  auto secret = std::make_shared<core::SecretBytes>(password);
  core::Wipe(password);
  const auto srv = normalizeSyncServer(s, server);
  const auto web = core::TrimmedCopy(s.SyncSettings.WebURL);
  if (!checkCloudLogin(c, srv, web)) return;
  // Done only once the checks have passed: a refused e-mail sign-in leaves a pending browser
  // sign-in usable.
  s.pendingPKCE.wipe();
  s.heldCallback.reset();
  const auto device = s.SyncSettings.DeviceName;
  runDodiRuvazAuth(c, srv, web, registration ? "正在注册 DodiRuvaz…" : "正在登录 DodiRuvaz…",
                   [=](const core::Context& ctx, velsync::DodiRuvazProvider& p) {
                     if (registration)
                       return p.Register(ctx, email, secret->view(), displayName, device, velsync::kCloudOSName);
                     return p.Login(ctx, email, secret->view(), device, velsync::kCloudOSName);
                   });
}

}  // namespace

void DirectDodiRuvazLoginAsync(Controller& c, std::string server, std::string email, std::string password) {
  directDodiRuvazAuth(c, server, std::move(email), std::move(password), "", false);
}

void DirectDodiRuvazRegisterAsync(Controller& c, std::string server, std::string email, std::string password,
                                  std::string displayName) {
  directDodiRuvazAuth(c, server, std::move(email), std::move(password), std::move(displayName), true);
}

// Signs out but keeps the endpoint, web address and user id in the settings. The set-up thus stays
// bound to its account, and runDodiRuvazAuth can refuse a different one at the next sign-in.
void DodiRuvazLogoutAsync(Controller& c) {
  auto& s = syncSide(c);
  auto cloud = velsync::CloudOf(s.syncRemote);
  if (!cloud || !s.SyncSettings.GeneratedRecoveryKey.empty()) return;
  const auto old = s.syncCfg.DodiRuvaz;
  auto cfg = s.syncCfg;
  cfg.DodiRuvaz.UserEmail.clear();
  cfg.DodiRuvaz.DeviceID.clear();
  cfg.DodiRuvaz.AccessTokenSecretID.clear();
  cfg.DodiRuvaz.RefreshTokenSecretID.clear();
  std::weak_ptr<Controller> weak = c.weak_from_this();
  runSyncJob(c, syncJobKind::Auth, "正在退出 DodiRuvaz…", "已退出 DodiRuvaz", true,
             [weak, cloud, cfg, old](const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
               auto self = weak.lock();
               if (!self) return {};
               // An expired session counts as signed out, since there is nothing left to end. Any
               // other error stops here with the settings and tokens unchanged, so the sign-out
               // can be tried again.
               if (auto st = cloud->Logout(ctx); !st && !st.error().Is(velsync::ErrAuthExpired()))
                 return {nullptr, {st.error()}};
               std::weak_ptr<Controller> w = self;
               // saveSyncTarget takes one old secret id, which is the access token's. The refresh
               // token is therefore deleted by a follow-up, which does nothing when there was no
               // such token.
               return saveSyncTarget(*self, ctx, old.AccessTokenSecretID, core::SecretKind::SyncAccessToken, cfg,
                                     {[w, old]() -> core::Status {
                                       auto self = w.lock();
                                       if (!self || old.RefreshTokenSecretID.empty()) return core::Ok();
                                       return self->Store->DeleteSecret(core::Context::Background(),
                                                                        old.RefreshTokenSecretID,
                                                                        core::SecretKind::SyncRefreshToken);
                                     }});
             });
}

void OpenDodiRuvazWebConsole(Controller& c) {
  auto& s = syncSide(c);
  // Uses the saved settings, not the text typed on the page. With no web address saved this is the
  // server's address, and with no endpoint either, the default server's.
  const auto web = syncWebURL(s, normalizeSyncServer(s, s.syncCfg.DodiRuvaz.Endpoint), s.syncCfg.DodiRuvaz.WebURL);
  if (!validSyncBaseURL(web)) {
    syncFailure(c, "", core::Error("sync: 请输入有效的网页地址"));
    return;
  }
  openSyncBrowser(c, web + "/console", "");
}

}  // namespace workspace
