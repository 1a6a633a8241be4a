#include "internal/ui/session/localshell.h"

#include <sys/stat.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>

#include "internal/core/id.h"
#include "internal/core/snippets.h"
#include "internal/platform/localpty.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/session/panes.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

bool isDirectory(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

core::Status prepareLocalPanes(SessionTab& tab, const std::string& dir, int count, widgets::TerminalOptions opts) {
  tab.LocalCWD = dir;
  tab.RemoteCWD = dir;
  opts.StartDir = dir;
  count = std::clamp(count, 1, kMaxPanes);
  for (int i = 0; i < count; i++) {
    auto term = widgets::Terminal::Create(opts);
    if (!term) return core::Fail(term.error());
    auto leaf = NewLeafPane(core::NewID("pane"), *term, nullptr);
    if (!tab.RootPane) {
      tab.ActivePaneID = leaf->ID;
      tab.Term = *term;
      tab.RootPane = std::move(leaf);
    } else {
      addRestoredPane(tab.RootPane.get(), std::move(leaf));
    }
  }
  return core::Ok();
}

SessionTabPtr newLocalSessionTab(const core::Context& parent) {
  auto tab = std::make_shared<SessionTab>();
  tab->ID = core::NewID("local");
  tab->Title = "本机终端";
  tab->IsLocal = true;
  tab->State = SessionState::Connected;
  tab->RTTText = "local";
  tab->InBroadcast = false;
  auto [stop, cancel] = core::WithCancel(parent);
  tab->StopBg = stop;
  tab->StopBgCancel = cancel;
  return tab;
}

SessionTabPtr OpenLocalShellTab(Controller& c, const std::string& dirArg) {
  if (c.Closed()) return nullptr;
  std::string dir = dirArg.empty() ? c.Prefs.LocalDefaultDir : dirArg;
  auto tab = newLocalSessionTab(c.ClosedSignal());
  // A directory that no longer exists gives way to the home directory.
  std::string start = isDirectory(dir) ? dir : platform::HomeDirectory();
  // forkpty returns at once; the shell starts on its own in the child.
  auto st = prepareLocalPanes(*tab, start, 1, buildTerminalOptions(c, tab, nullptr, ""));
  if (!st) {
    closeTreeResources(tab->RootPane.get());
    tab->StopBgCancel();
    c.PushToast(ToastKind::Error, "启动本机终端失败：" + vault::SanitizeLogText(st.error().Message()));
    return nullptr;
  }
  c.applyTerminalAppearance({tab->Term});
  c.Sessions.push_back(tab);
  c.SwitchActiveTab(int(c.Sessions.size()));
  c.StageMode = 1;
  c.SaveWorkspaceSnapshotAsync();
  return tab;
}

widgets::TerminalOptions buildTerminalOptions(Controller& c, const SessionTabPtr& tab,
                                              std::shared_ptr<ssh::PTYConn> conn, const std::string& startDir) {
  widgets::TerminalOptions o;
  o.Conn = std::move(conn);
  o.StartDir = startDir;
  o.Font = c.terminalFont();
  o.Themes = c.buildTerminalThemes();
  o.Cursor = widgets::CursorShape::Bar;
  o.CursorBlink = false;
  o.AskClipboardRead = true;
  o.TransparentBackground = true;
  o.PadX = 18;
  o.PadY = 14;
  o.MinContrast = c.Prefs.TermMinContrast;
  o.Cols = 110;
  o.Rows = 32;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  std::weak_ptr<SessionTab> wtab = tab;
  o.Hooks.Zoom = [weak](int steps, bool reset) {
    auto c = weak.lock();
    return c ? c->zoomTerminalFont(steps, reset) : false;
  };
  o.Hooks.ClipboardRead = [wtab](widgets::ClipboardRequestPtr req) {
    if (req->List) {
      req->Allow();
      return;
    }
    if (auto t = wtab.lock()) {
      t->ClipboardReq = std::move(req);
    } else {
      req->Deny();
    }
  };
  o.Hooks.Search = [weak](const std::string& text, int total, int selected, bool searching) {
    if (auto c = weak.lock()) c->TermFindStatus = TermFindStatusT{text, total, selected, searching};
  };
  o.Hooks.OpenLink = [weak, wtab](const std::string& link) {
    auto c = weak.lock();
    auto t = wtab.lock();
    return c && t ? handleTerminalOpenLink(*c, t, link) : false;
  };
  o.Hooks.Drop = [wtab](const std::vector<std::string>& paths) {
    auto t = wtab.lock();
    if (!t || t->IsLocal || paths.empty()) return false;
    // Uploads need the tab's file service; without one the drop is swallowed.
    return true;
  };
  o.Hooks.Paste = [weak, wtab](const std::vector<widgets::ClipboardItem>& items) {
    auto c = weak.lock();
    auto t = wtab.lock();
    return c && t ? handleTerminalPaste(*c, t, items) : false;
  };
  // The window's own shortcuts stay with the window.
  o.IsShortcut = [](int sc, bool ctrl, bool shift, bool alt) {
    if (!ctrl || alt) return false;
    if (!shift) {
      for (int k : {SDL_SCANCODE_T, SDL_SCANCODE_N, SDL_SCANCODE_COMMA, SDL_SCANCODE_K, SDL_SCANCODE_J, SDL_SCANCODE_B,
                    SDL_SCANCODE_F, SDL_SCANCODE_I, SDL_SCANCODE_S}) {
        if (sc == k) return true;
      }
      return false;
    }
    for (int k :
         {SDL_SCANCODE_D, SDL_SCANCODE_E, SDL_SCANCODE_RETURN, SDL_SCANCODE_Z, SDL_SCANCODE_A, SDL_SCANCODE_N}) {
      if (sc == k) return true;
    }
    return false;
  };
  // Wake the main loop when output arrives; one wake-up in flight at a time.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  o.OnOutput = [weak, pending] {
    if (pending->exchange(true)) return;
    auto c = weak.lock();
    if (!c || c->Closed()) return;
    c->PostUI([pending] { pending->store(false); });
  };
  return o;
}

bool handleTerminalPaste(Controller& c, const SessionTabPtr& tab, const std::vector<widgets::ClipboardItem>& items) {
  if (c.Vault) c.Vault->TouchActivity();
  if (!tab) return false;
  auto term = tab->PrimaryTerminal();
  if (!term) return false;
  if (!c.Prefs.ConfirmMultilinePaste) return false;
  for (const auto& it : items) {
    if (it.Mime != "text/plain" || it.Data.find('\n') == std::string::npos) continue;
    std::string trimmed = it.Data;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
    int lines = 1 + int(std::count(trimmed.begin(), trimmed.end(), '\n'));
    c.PendingPaste = PendingPasteDialog{tab, term, it.Data, std::max(1, lines), core::IsDangerousCommand(it.Data)};
    return true;
  }
  return false;
}

bool handleTerminalOpenLink(Controller& /*c*/, const SessionTabPtr& tab, const std::string& link) {
  if (!tab || link.empty()) return false;
  std::string lower = link;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:")) return false;
  // Files open in the tab's editor once it exists; until then the widget
  // does nothing with them (web links above go to the browser).
  if (tab->IsLocal) {
    std::string path = link;
    auto colon = path.find(':');
    if (colon != std::string::npos) path = path.substr(0, colon);
    if (!path.empty() && path[0] != '/') path = tab->LocalCWD + "/" + path;
    (void)isRegularFile(path);
  }
  return false;
}

}  // namespace workspace
