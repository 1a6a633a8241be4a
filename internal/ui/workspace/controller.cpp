#include "internal/ui/workspace/controller.h"

#include "internal/platform/tray.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/window_appearance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/core/id.h"
#include "internal/core/timer.h"
#include "internal/platform/folders.h"
#include "internal/ssh/pty.h"
#include "internal/ui/theme/fonts.h"
#include "internal/vault/masking.h"
#include "internal/vault/startup.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// Creates `dir` and its missing parents with mode 0700.
core::Status mkdirAll(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.string().empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return core::Fail("mkdir " + cur.string() + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return core::Fail("mkdir " + dir + ": not a directory");
  return core::Ok();
}

std::string defaultLocalDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd.string();
  return platform::UserHomeDir();
}

}  // namespace

void RegisterFonts() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& reg = theme::FontRegistry::Shared();
    // The CJK sans face stands in for the HarmonyOS families on this system.
    for (const char* path :
         {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}) {
      if (std::filesystem::exists(path)) {
        for (const char* alias :
             {"HarmonyOS Sans", "HarmonyOS Sans SC", "HarmonyOS Sans TC", "system-ui", "sans-serif"}) {
          reg.Register(alias, path);
        }
        break;
      }
    }
    for (const char* path : {"/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"}) {
      if (std::filesystem::exists(path)) {
        reg.Register("JetBrains Mono", path);
        reg.Register("JetBrainsMono Nerd Font Mono", path);
        reg.Register("monospace", path);
        break;
      }
    }
  });
}

Controller::Controller() {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  closedCtx_ = ctx;
  closeSignal_ = cancel;
}

Controller::~Controller() {
  Close();
  if (writer_.joinable()) writer_.join();
  if (watchdog_.joinable()) watchdog_.join();
}

core::Result<std::shared_ptr<Controller>> NewController(const core::Context& ctx, const std::string& dataDir) {
  RegisterFonts();
  if (auto st = mkdirAll(dataDir); !st) return core::Fail(st.error());
  auto store = storage::Store::Open(ctx, (std::filesystem::path(dataDir) / "velmora.db").string());
  if (!store) return core::Fail(store.error());

  std::shared_ptr<Controller> c(new Controller());
  c->DataDir = dataDir;
  c->Store = std::move(*store);
  const std::string localDir = defaultLocalDir();
  c->Vault = vault::New();
  c->KeepAwake = sftp::KeepAwakeGuard::New();
  c->Desk = std::make_shared<DeskState>();
  c->Desk->Wallpapers =
      std::make_unique<theme::WallpaperManager>((std::filesystem::path(dataDir) / "wallpapers").string());
  c->Desk->CustomFonts =
      std::make_unique<theme::CustomFontManager>((std::filesystem::path(dataDir) / "fonts").string());
  c->AuditLog = std::make_unique<audit::Logger>((std::filesystem::path(dataDir) / "mcp-audit.jsonl").string());
  c->Prefs = DefaultPreferences(localDir);

  if (auto text = c->Store->GetPreferenceText(ctx, storage::PrefUI); text && text->has_value()) {
    (void)c->Prefs.UnmarshalJSON(**text);  // an unreadable record leaves the defaults
  }
  if (c->Prefs.CustomFonts.HasAny()) {
    const auto& cf = c->Prefs.CustomFonts;
    c->Desk->resolvedCustomFonts = c->Desk->CustomFonts->EnsureAll(cf.SansPath, cf.SerifPath, cf.MonoPath);
  }
  c->loadWorkbenchLayout(ctx);
  c->Prefs.NormalizeAtStart();
  c->PrivacyMask = c->Prefs.PrivacyMask;
  c->loadTerminalThemes();

  // The vault comes up the way the command line brings it up: a first start
  // stores its Meta only if no other process stored one first.
  auto started = vault::StartFromStore(ctx, *c->Store, *c->Vault, dataDir);
  if (!started) {
    (void)c->Store->Close();
    return core::Fail(started.error());
  }
  c->VaultCfg = started->meta;
  if (started->unlock_error) c->VaultErrorMsg = vault::SanitizeLogText(started->unlock_error->Message());

  std::tie(c->Desk->aiContext, c->Desk->cancelAI) = core::WithCancel(core::Context::Background());
  std::tie(c->Desk->syncContext, c->Desk->syncCancel) = core::WithCancel(core::Context::Background());
  LoadSyncState(*c, ctx);

  // The first page of hosts now; the rest when the caller asks for it
  // (start-up: once the first frame is on the screen).
  {
    auto cat = c->readWorkspaceCatalog(ctx, nullptr, Controller::kFirstHostPage);
    const bool partial = cat.connections.size() >= Controller::kFirstHostPage;
    c->applyWorkspaceCatalog(std::move(cat));
    if (partial) c->catalogComplete_ = false;
  }
  c->watchdog_ = std::thread([raw = c.get()] { raw->runVaultIdleWatchdog(); });
  c->writer_ = std::thread([raw = c.get()] { raw->writePreferences(); });
  return c;
}

void Controller::PostUI(std::function<void()> fn) {
  // Win is read on the UI thread only, when the closure runs.
  std::weak_ptr<Controller> weak = weak_from_this();
  UI.Post([fn = std::move(fn), weak] {
    fn();
    if (auto self = weak.lock(); self && self->Win) self->Win->Invalidate();
  });
}

void Controller::AttachToLoop(UILoop& main) {
  UI.BindToThisThread();
  std::weak_ptr<Controller> weak = weak_from_this();
  auto drain = [&main, weak] {
    main.Post([weak] {
      if (auto self = weak.lock()) self->UI.Drain();
    });
  };
  UI.SetWake(drain);
  drain();  // what was posted before the window existed
}

void Controller::PostTabUI(const SessionTabPtr& tab, std::function<void()> fn) {
  PostUI([tab, fn = std::move(fn)] {
    fn();
    if (tab && tab->DetachedWin && !tab->DetachedWin->Destroyed()) tab->DetachedWin->Invalidate();
  });
}

void Controller::PostUIWhenChanged(const SessionTabPtr& tab, std::function<bool()> fn) {
  std::weak_ptr<Controller> weak = weak_from_this();
  UI.Post([fn = std::move(fn), weak, tab] {
    if (!fn()) return;
    if (auto self = weak.lock(); self && self->Win) self->Win->Invalidate();
    if (tab && tab->DetachedWin && !tab->DetachedWin->Destroyed()) tab->DetachedWin->Invalidate();
  });
}

// ---- Toasts ----

std::string Controller::PushToast(ToastKind kind, const std::string& text) {
  ToastNotice t{core::NewID("tst"), kind, text};
  Toasts.insert(Toasts.begin(), t);
  if (Toasts.size() > kMaxToasts) Toasts.resize(kMaxToasts);
  if (kind != ToastKind::Loading) scheduleToastDismiss(t.ID, kToastLife);
  return t.ID;
}

void Controller::FinishToast(const std::string& id, ToastKind kind, const std::string& text) {
  for (auto& t : Toasts) {
    if (t.ID == id) {
      t.Kind = kind;
      t.Text = text;
      scheduleToastDismiss(id, kToastLife);
      return;
    }
  }
  PushToast(kind, text);
}

void Controller::DismissToast(const std::string& id) {
  std::erase_if(Toasts, [&](const ToastNotice& t) { return t.ID == id; });
}

void Controller::scheduleToastDismiss(const std::string& id, std::chrono::milliseconds delay) {
  std::weak_ptr<Controller> weak = weak_from_this();
  core::TimerQueue::Shared().After(delay, [weak, id] {
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostUI([weak, id] {
      auto s = weak.lock();
      if (!s) return;
      // A toast whose details the user opened stays until it is closed.
      for (const auto& t : s->Toasts)
        if (t.ID == id && t.Pinned) return;
      s->DismissToast(id);
    });
  });
}

// ---- Navigation ----

void Controller::OpenSettings() {
  if (SettingsOpen) return;
  SettingsQuery.clear();
  ShowTransfers = false;
  SettingsOpen = true;
  mcpPageVisible = false;
  AIInlineOpen = false;
}

void Controller::SwitchHubSection(int section) {
  if (section == 3) {
    OpenSettings();
    return;
  }
  if (section == HubSection) return;
  PageSlideDir = section > HubSection ? 1 : -1;
  HubSection = section;
}

SessionTabPtr Controller::ActiveSession() const {
  if (ActiveTabIdx < 1 || ActiveTabIdx > int(Sessions.size())) return nullptr;
  return Sessions[ActiveTabIdx - 1];
}

void Controller::SwitchActiveTab(int index) {
  if (index == ActiveTabIdx) return;
  TabSlideDir = index > ActiveTabIdx ? 1 : -1;
  // Each tab keeps its own stage view.
  if (auto left = ActiveSession()) left->StageMode = StageMode;
  ActiveTabIdx = index;
  auto s = ActiveSession();
  if (s) StageMode = s->StageMode;
  bool inMain = s && !(s->DetachedWin && !s->DetachedWin->Destroyed());
  if (!inMain) FocusMode = false;
}

void Controller::toggleFocusMode() {
  auto s = ActiveSession();
  if (!s || (s->DetachedWin && !s->DetachedWin->Destroyed())) return;
  FocusMode = !FocusMode;
}

// ---- Appearance ----

theme::Palette Controller::workspacePalette(bool dark) const {
  return theme::WorkspacePalette(dark, Prefs.ColorScheme).WithCustomAccent(Prefs.AccentColor);
}

std::string Controller::uiFontFamily() const {
  return Desk ? Desk->resolvedCustomFonts.UIFamily(Prefs.Font) : std::string(theme::Family(Prefs.Font));
}

void Controller::SetSystemAppearance(bool dark, bool reduce) {
  // Only a change that shows matters: the dark flag while following the
  // system, or the reduce-transparency flag.
  bool matters = (dark != systemDark && Prefs.FollowSystemTheme) || reduce != reduceTransparency;
  systemDark = dark;
  reduceTransparency = reduce;
  if (matters) updateWindowAppearance(*this);
}

DeskState& deskState(Controller& c) {
  if (!c.Desk) c.Desk = std::make_shared<DeskState>();
  return *c.Desk;
}

// ---- Vault idle watchdog ----

void Controller::runVaultIdleWatchdog() {
  while (!closedCtx_.WaitFor(std::chrono::seconds(5))) {
    std::int64_t limit = 0;
    if (!UI.RunOnUI([&] { limit = VaultCfg.LockTimeoutSec; })) return;
    if (limit <= 0 || !Vault) continue;
    if (!Vault->CheckIdleTimeout(std::chrono::seconds(limit))) continue;
    std::weak_ptr<Controller> weak = weak_from_this();
    PostUI([weak] {
      auto s = weak.lock();
      if (!s || s->Closed()) return;
      s->PushToast(ToastKind::Info, "保险箱因闲置已自动锁定");
      if (s->Hooks.vaultLocked) s->Hooks.vaultLocked();
    });
  }
}

// ---- Close ----

void Controller::Close() {
  {
    std::lock_guard lock(closeMu_);
    if (closeStarted_) return;
    closeStarted_ = true;
  }
  if (!writer_.joinable()) {
    // Never fully started (construction failed half-way): just raise the signal.
    closeSignal_();
    return;
  }
  // 1. The last snapshot and the layout.
  SaveWorkspaceSnapshotAsync();
  shutdownLayout = workbenchLayout{ShowWing, SftpRightSide};
  // 2-3. AI and sync work stop (their late results are dropped by PostUI).
  if (Desk) {
    if (Desk->cancelAI) Desk->cancelAI();
    if (Desk->syncCancel) Desk->syncCancel();
  }
  // 4. From here on nothing is posted or queued.
  closeSignal_();
  UI.Stop();
  // 5. The keep-awake guard lets the system sleep again.
  if (KeepAwake) KeepAwake->Close();
  // 6-7. The tray icon and the pop-out windows go.
  Tray.reset();
  auto detached = std::move(DetachedMap);
  DetachedMap.clear();
  for (auto& [id, w] : detached)
    if (w && !w->Destroyed()) w->Destroy();
  // 8-10. Session resources.
  for (auto& tab : Sessions) {
    if (tab->CancelDial) tab->CancelDial();
    if (tab->StopBgCancel) tab->StopBgCancel();
    closeTreeResources(tab->RootPane.get());
    if (tab->Term) tab->Term->Close();
    if (tab->PTY) (void)tab->PTY->Close();
    tab->OpenPTY = nullptr;
  }
  // Chains dialled for forward rules close and every rule stops.
  if (Hooks.closing) Hooks.closing();
  // Background tasks end (their context is cancelled) and are joined.
  Tasks.Close();
  // 11. Close the queues; the writer stores what still waits in them.
  prefsWrites_.Close();
  snapshotWrites_.Close();
  kickWriter();
  // 12. Wait for the writer to close the database.
  std::unique_lock lock(prefsDoneMu_);
  prefsDoneCv_.wait(lock, [&] { return prefsDone_; });
}

}  // namespace workspace
