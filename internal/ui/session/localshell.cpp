/*
 * Starts local shell tabs and builds the terminal options and hooks, which serve remote tabs as
 * well. A local tab is made in two steps: its shell is started while the tab is outside the
 * session list, then the tab is installed or dropped, so the start can run directly, ahead of time
 * or on a worker. The hooks take what the terminal hands over: drops, pastes and links. Clipboard
 * reads and SFTP calls run in background tasks that hold the Controller weakly and post back to
 * the UI thread, where Closed() is checked again before state is touched.
 */
#include "internal/ui/session/localshell.h"

#include <sys/stat.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <ctime>
#include <optional>

#include "internal/core/id.h"
#include "internal/core/snippets.h"
#include "internal/core/strings.h"
#include "internal/platform/clipboard.h"
#include "internal/platform/localpty.h"
#include "internal/ui/kit/pastetext.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/widgets/terminal/screen.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/shortcuts.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/panes.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// Follows symbolic links, as stat does; an empty path or a failing stat counts as no directory.
bool isDirectory(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Starts the shells and hangs them in the tab's pane tree: the first becomes the root, the active
// pane and tab.Term, the others are added below it. A count of 0 still gives one pane. On failure
// the panes already started stay in the tree, so the caller has to release them, as
// dropLocalShellTab does.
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
      // The ID is copied out before leaf is moved into the tree and left empty.
      tab.ActivePaneID = leaf->ID;
      tab.Term = *term;
      tab.RootPane = std::move(leaf);
    } else {
      addRestoredPane(tab.RootPane.get(), std::move(leaf));
    }
  }
  return core::Ok();
}

// The stop signal is a child of `parent`: it ends with the parent, while StopBgCancel ends this
// tab's work alone. There is nothing to dial, so the tab counts as connected from the start,
// before it has a pane.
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

namespace {

// Puts a local tab whose panes are ready into the session list and shows it.
void installLocalShellTab(Controller& c, const SessionTabPtr& tab) {
  c.applyTerminalAppearance({tab->Term});
  c.Sessions.push_back(tab);
  // Tab positions count from 1, so the size after push_back is the position of the new tab.
  c.SwitchActiveTab(int(c.Sessions.size()));
  c.StageMode = 1;
  if (c.Hooks.startSessionMetrics) c.Hooks.startSessionMetrics(tab, nullptr);
  c.SaveWorkspaceSnapshotAsync();
}

// The counterpart of installLocalShellTab for a started tab that will not be shown: it closes the
// resources of the pane tree, then ends the background work tied to the tab.
void dropLocalShellTab(const SessionTabPtr& tab) {
  closeTreeResources(tab->RootPane.get());
  tab->StopBgCancel();
}

// A local tab whose shell runs in `dir`, not yet in the session list.
core::Result<SessionTabPtr> startLocalShellTab(Controller& c, const std::string& dir) {
  auto tab = newLocalSessionTab(c.ClosedSignal());
  // A directory that no longer exists gives way to the home directory.
  const std::string start = isDirectory(dir) ? dir : platform::HomeDirectory();
  // Starting returns as soon as the shell program runs.
  auto st = prepareLocalPanes(*tab, start, 1, buildTerminalOptions(c, tab, nullptr, ""));
  if (!st) {
    dropLocalShellTab(tab);
    return core::Fail(st.error());
  }
  return tab;
}

}  // namespace

// Starts the shell on the calling thread and returns the installed tab. An empty `dirArg` means
// the preferred directory; a failed start gives null and an error toast.
SessionTabPtr OpenLocalShellTab(Controller& c, const std::string& dirArg) {
  if (c.Closed()) return nullptr;
  auto tab = startLocalShellTab(c, dirArg.empty() ? c.Prefs.LocalDefaultDir : dirArg);
  if (!tab) {
    c.PushToast(ToastKind::Error, "启动本机终端失败：" + vault::SanitizeLogText(tab.error().Message()));
    return nullptr;
  }
  installLocalShellTab(c, *tab);
  return *tab;
}

// Starts the shell without listing the tab. The caller owns the result and has to pass it to
// InstallStartedLocalShell or DropStartedLocalShell, or the shell keeps running with no tab to
// show it. A failed start gives null without a toast.
SessionTabPtr StartLocalShellAhead(Controller& c) {
  if (c.Closed()) return nullptr;
  auto tab = startLocalShellTab(c, c.Prefs.LocalDefaultDir);
  return tab ? *tab : nullptr;
}

void InstallStartedLocalShell(Controller& c, const SessionTabPtr& tab) {
  // The Controller may have closed since the start; the shell is then released instead of listed.
  if (c.Closed()) return dropLocalShellTab(tab);
  installLocalShellTab(c, tab);
}

void DropStartedLocalShell(const SessionTabPtr& tab) { dropLocalShellTab(tab); }

// Does the work of OpenLocalShellTab with the shell started on a worker. `done` gets the tab, or
// null on failure. When the Controller closed during the start, `done` runs on the worker, so it
// must not count on the UI thread in the null case.
void OpenLocalShellTabAsync(Controller& c, const std::string& dirArg, std::function<void(SessionTabPtr)> done) {
  auto finish = [done = std::move(done)](SessionTabPtr tab) {
    if (done) done(std::move(tab));
  };
  if (c.Closed()) return finish(nullptr);
  const std::string dir = dirArg.empty() ? c.Prefs.LocalDefaultDir : dirArg;
  auto tab = newLocalSessionTab(c.ClosedSignal());
  // Built before the task starts, because it reads fonts, themes and preferences from the
  // Controller, which belongs to the UI thread.
  auto opts = buildTerminalOptions(c, tab, nullptr, "");
  const std::string toast = c.PushToast(ToastKind::Loading, "正在启动本机终端…");
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, tab, dir, opts = std::move(opts), toast, finish](const core::Context&) mutable {
    // A directory that no longer exists gives way to the home directory.
    const std::string start = isDirectory(dir) ? dir : platform::HomeDirectory();
    core::Status st = prepareLocalPanes(*tab, start, 1, std::move(opts));
    auto c = weak.lock();
    if (!c || c->Closed()) {
      dropLocalShellTab(tab);
      return finish(nullptr);
    }
    // The Status is carried to the UI thread even on failure, as the toast is finished there.
    c->PostUI([weak, tab, st, toast, finish] {
      auto c = weak.lock();
      if (!c || c->Closed()) {
        // The Controller can close between the post and this call, and the shell that was started
        // still has to be released.
        dropLocalShellTab(tab);
        return finish(nullptr);
      }
      if (!st) {
        dropLocalShellTab(tab);
        c->FinishToast(toast, ToastKind::Error, "启动本机终端失败：" + vault::SanitizeLogText(st.error().Message()));
        return finish(nullptr);
      }
      c->DismissToast(toast);
      installLocalShellTab(*c, tab);
      finish(tab);
    });
  });
}

// With a null `conn` the terminal runs a local shell; prepareLocalPanes then sets StartDir itself,
// so `startDir` may be empty. The hooks hold the tab and the Controller weakly: the tab owns its
// terminals and the terminals own these hooks, so a strong pointer to the tab would keep both
// alive for good.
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
      // The request waits in the tab until it is answered there. With the tab gone it is denied at
      // once, so that it does not stay open.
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
  o.Hooks.Drop = [weak, wtab](const std::vector<std::string>& paths) {
    auto c = weak.lock();
    auto t = wtab.lock();
    return c && t ? handleTerminalDrop(*c, t, paths) : false;
  };
  o.Hooks.Paste = [weak, wtab](const std::vector<widgets::ClipboardItem>& items) {
    auto c = weak.lock();
    auto t = wtab.lock();
    return c && t ? handleTerminalPaste(*c, t, items) : false;
  };
  o.Hooks.ReadClipboard = [weak, wtab](std::function<void(std::vector<widgets::ClipboardItem>)> done) {
    auto c = weak.lock();
    auto t = wtab.lock();
    if (c && t) readClipboardForPaste(*c, t, std::move(done));
  };
  // A window shortcut's key stays with the window where its action applies
  // and the user did not give the key to the terminal.
  o.IsShortcut = [weak](int sc, bool ctrl, bool shift, bool alt) {
    auto c = weak.lock();
    return c && WindowKeepsTerminalKey(*c, sc, ctrl, shift, alt);
  };
  // Wake the main loop when output arrives; one wake-up in flight at a time.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  o.OnOutput = [weak, pending] {
    // exchange returns the old value, so the first output sets the flag and posts, and later
    // output returns here until the UI thread has cleared it. Fifty chunks that arrive before the
    // main loop runs cause one post.
    if (pending->exchange(true)) return;
    auto c = weak.lock();
    if (!c || c->Closed()) return;
    c->PostUI([pending] { pending->store(false); });
  };
  return o;
}

namespace {

// A decimal integer with an optional sign, nothing else.
std::optional<long long> decimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if (s.size() == 1) return std::nullopt;
  }
  long long v = 0;
  // from_chars accepts a leading minus but no plus, so a plus is stepped over here: "+7" gives 7
  // and "-3" gives -3.
  const char* first = s.data() + (!s.empty() && s.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  // Parsing has to use up the whole text: "7x" leaves a rest and gives none, as does a number too
  // large for long long.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Puts back the colons that the split removed: of the parts "a", "b" and "12", the first two
// become "a:b".
std::string joinParts(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i++) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

// Trailing slashes are dropped first, so "/srv/www/" gives "www" and not an empty name. A path
// without a slash is returned whole.
std::string baseName(const std::string& path) {
  if (path == "/") return "/";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Local paths of a "text/uri-list" (file URIs, percent-decoded) or of a
// plain list of absolute paths, one a line.
std::vector<std::string> pathsOf(const widgets::ClipboardItem& item) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= item.Data.size()) {
    std::size_t nl = item.Data.find('\n', pos);
    std::string line =
        core::TrimmedCopy(std::string_view(item.Data).substr(pos, nl == std::string::npos ? nl : nl - pos));
    // After the last line pos goes one past the size, which ends the loop; a last line without a
    // newline is still read.
    pos = nl == std::string::npos ? item.Data.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("file://")) {
      std::string_view rest = std::string_view(line).substr(7);
      auto slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      std::string path;
      for (std::size_t i = slash; i < rest.size(); i++) {
        // A percent sign is decoded only with two hex digits behind it, so "/my%20file" becomes
        // "/my file" and "/100%" stays as it is. The digit checks also keep stoi from throwing.
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
          path += char(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          path += rest[i];
        }
      }
      out.push_back(path);
    } else if (line[0] == '/') {
      out.push_back(line);
    }
  }
  return out;
}

std::string screenshotName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "clipboard-%Y%m%d-%H%M%S.png", &tm);
  return buf;
}

// Hands out a shared pointer, so a worker that captures it keeps the service object alive even if
// the tab lets go of it. Null when the tab has no dial state or no service.
std::shared_ptr<sftp::Service> sftpOf(SessionTab& tab) { return tab.Dial ? tab.Dial->SFTPSvc : nullptr; }

// Uploads the picture in the background and then types its remote path into `term`. The terminal
// is fixed at the time of the paste, so the path reaches the same one however long the upload
// takes.
void uploadScreenshot(Controller& c, const SessionTabPtr& tab, const std::shared_ptr<widgets::Terminal>& term,
                      std::string png) {
  const std::string name = screenshotName();
  const std::string dir = tab->RemoteCWD.empty() ? "/tmp" : tab->RemoteCWD;
  const std::string toastID = c.PushToast(ToastKind::Loading, "正在上传截图 " + name);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // The service and the keep-awake guard are taken here, on the UI thread.
  auto svc = sftpOf(*tab);
  std::function<void()> release = c.KeepAwake ? c.KeepAwake->Acquire() : nullptr;
  c.Tasks.Go([weak, tab, term, svc, release, png = std::move(png), name, dir, toastID](const core::Context& ctx) {
    // Starts out as a failure, so a tab without a service ends in the same error toast as a failed
    // upload.
    core::Result<sftp::FallbackUpload> up = core::Fail(std::string("SFTP 会话不可用"));
    if (svc) up = svc->UploadBytesWithTmpFallback(ctx, png, dir, name);
    // Released before the early return below, or a Controller that closed meanwhile would leave
    // the guard held.
    if (release) release();
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostUI([weak, tab, term, up = std::move(up), name, toastID] {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      if (!up) {
        c->FinishToast(toastID, ToastKind::Error, "截图上传失败: " + vault::SanitizeLogText(up.error().Message()));
        return;
      }
      // Uses the path the upload reports, since the fallback may have stored the file outside
      // `dir`. The quoting keeps spaces and shell characters in it literal.
      if (term) term->PasteText(sftp::ShellQuotePOSIX(up->Path));
      if (up->UsedTmp) {
        c->FinishToast(toastID, ToastKind::Success, "已降级上传截图至 " + up->Path);
      } else {
        c->FinishToast(toastID, ToastKind::Success, "已上传截图 " + name);
        // Navigating to the current directory reads it again, so the new file shows. After the
        // fallback this is left out.
        if (c->Hooks.navigateRemoteDir) c->Hooks.navigateRemoteDir(tab, tab->RemoteCWD);
      }
    });
  });
}

}  // namespace

FileRef splitFileLineCol(std::string_view text) {
  const std::string t = core::TrimmedCopy(text);
  std::vector<std::string> parts;
  for (std::size_t pos = 0;;) {
    std::size_t colon = t.find(':', pos);
    parts.push_back(t.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  FileRef r;
  const std::size_t n = parts.size();
  if (n > 2 && decimal(parts[n - 1]) && decimal(parts[n - 2])) {
    r.Path = joinParts(parts, n - 2);
    r.Line = int(std::clamp<long long>(*decimal(parts[n - 2]), 1, INT32_MAX));
    r.Col = int(std::clamp<long long>(*decimal(parts[n - 1]), 1, INT32_MAX));
    return r;
  }
  if (n > 1 && decimal(parts[n - 1])) {
    std::string path = joinParts(parts, n - 1);
    if (path.size() > 1) {
      r.Path = path;
      r.Line = int(std::clamp<long long>(*decimal(parts[n - 1]), 1, INT32_MAX));
      return r;
    }
  }
  r.Path = t;
  return r;
}

void uploadDroppedOrPastedPaths(Controller& c, const SessionTabPtr& tab, const std::shared_ptr<widgets::Terminal>& term,
                                const std::vector<std::string>& paths, bool pastePaths) {
  if (!tab || tab->IsLocal || !sftpOf(*tab) || paths.empty()) return;
  // The target is fixed now, so moving to another directory while the paths are checked does not
  // redirect the upload.
  const std::string dir = tab->RemoteCWD.empty() ? "/tmp" : tab->RemoteCWD;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // stat can block on a slow disk or network mount, so the paths are checked on a worker and the
  // uploads are started back on the UI thread.
  c.Tasks.Go([weak, tab, term, paths, pastePaths, dir](const core::Context&) {
    // Paths that no longer exist are skipped without a word.
    std::vector<std::pair<std::string, bool>> kept;
    for (const auto& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) kept.emplace_back(p, S_ISDIR(st.st_mode));
    }
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostTabUI(tab, [weak, tab, term, kept = std::move(kept), pastePaths, dir] {
      auto c = weak.lock();
      // Index 0 means the tab is no longer in the session list, so nothing is uploaded for a tab
      // closed meanwhile.
      if (!c || c->Closed() || sessionTabIndex(*c, tab.get()) == 0 || !c->Hooks.uploadToTab) return;
      for (const auto& [path, folder] : kept) {
        std::string p = path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        // For a folder the target includes its own name, for a file it is the directory to put it
        // in. Folder "docs" dropped at "/srv" goes to "/srv/docs"; at "/" the directory is blanked
        // first, which gives "/docs" and not "//docs".
        const std::string target = folder ? (dir == "/" ? "" : dir) + "/" + baseName(p) : dir;
        c->Hooks.uploadToTab(tab, p, folder, target, [term, pastePaths](const std::string& remotePath) {
          // The space after each path keeps several uploaded paths apart on the command line.
          if (pastePaths && term) term->PasteText(sftp::ShellQuotePOSIX(remotePath) + " ");
        });
      }
    });
  });
}

bool handleTerminalDrop(Controller& c, const SessionTabPtr& tab, const std::vector<std::string>& paths) {
  if (!tab || tab->IsLocal || paths.empty()) return false;
  uploadDroppedOrPastedPaths(c, tab, tab->PrimaryTerminal(), paths, true);
  return true;
}

std::string clipboardTooLargeText() {
  // The shift turns bytes into whole megabytes: 1048576 >> 20 is 1.
  return "剪贴板内容过大（超过 " + std::to_string(platform::kMaxClipboardText >> 20) + " MB），未粘贴";
}

// Reads the clipboard on a worker and calls `done` on the UI thread with at least one item. With
// an empty clipboard, one that is too large or one that does not answer, `done` is not called.
void readClipboardForPaste(Controller& c, const SessionTabPtr& tab,
                           std::function<void(std::vector<widgets::ClipboardItem>)> done) {
  // File lists and pictures are uploaded by remote tabs only.
  const bool extras = tab && !tab->IsLocal;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, tab, extras, done = std::move(done)](const core::Context&) mutable {
    // The owner is another program: it may answer slowly, or in pieces.
    platform::ClipboardContents got = platform::ReadClipboard(extras);
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostTabUI(tab, [weak, got = std::move(got), done = std::move(done)]() mutable {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      std::vector<widgets::ClipboardItem> items;
      switch (got.Outcome) {
        case platform::ClipboardStatus::TooLarge:
          c->PushToast(ToastKind::Error, clipboardTooLargeText());
          return;
        case platform::ClipboardStatus::NoAnswer:
          c->PushToast(ToastKind::Error, "剪贴板没有响应，未粘贴");
          return;
        case platform::ClipboardStatus::OwnedHere:
        case platform::ClipboardStatus::NoDisplay:
          // This window's own copy (or no X server to ask): the toolkit has it
          // without waiting on anyone.
          if (char* text = SDL_GetClipboardText()) {
            // The text is copied into the item before SDL_free releases SDL's buffer; an empty
            // string adds no item.
            if (*text) items.push_back({"text/plain", text});
            SDL_free(text);
          }
          break;
        case platform::ClipboardStatus::Empty:
        case platform::ClipboardStatus::Ok:
          if (!got.Text.empty()) items.push_back({"text/plain", std::move(got.Text)});
          for (auto& extra : got.Extras) items.push_back({extra.Mime, std::move(extra.Data)});
          break;
      }
      if (!items.empty()) done(std::move(items));
    });
  });
}

// Returns true when the paste was taken over, by an upload or by the multi-line question, and
// false when the terminal should insert the text itself. Uploads need a remote tab with an SFTP
// service; other tabs go straight to the text check.
bool handleTerminalPaste(Controller& c, const SessionTabPtr& tab, const std::vector<widgets::ClipboardItem>& items) {
  if (c.Vault) c.Vault->TouchActivity();
  if (!tab) return false;
  auto term = tab->PrimaryTerminal();
  if (!term) return false;
  if (!tab->IsLocal && sftpOf(*tab)) {
    // File lists are tried before pictures, so a copied image file that is offered as both is
    // uploaded as a file under its own name. A list without a usable path falls through to the
    // later checks.
    for (const auto& it : items) {
      if (it.Mime != "text/uri-list") continue;
      auto paths = pathsOf(it);
      if (paths.empty()) continue;
      uploadDroppedOrPastedPaths(c, tab, term, paths, true);
      return true;
    }
    for (const auto& it : items) {
      if (it.Mime != "image/png" || it.Data.empty()) continue;
      uploadScreenshot(c, tab, term, it.Data);
      return true;
    }
  }
  if (!c.Prefs.ConfirmMultilinePaste) return false;
  for (const auto& it : items) {
    // A shell runs a line at a lone CR as it does at LF; the question also
    // shows the lines that other line breaks start, and counts them alike.
    if (it.Mime != "text/plain" || !PasteHasLineBreak(it.Data)) continue;
    // Keeps the terminal and the text with the question, so the answer needs no second clipboard
    // read and applies to the text that was shown.
    c.PendingPaste =
        PendingPasteDialog{tab, term, it.Data, PasteLineCount(it.Data), core::IsDangerousCommand(it.Data)};
    return true;
  }
  return false;
}

// Opens a link that names a file, with an optional line and column, in the editor. Web and mail
// links return false, as do local paths that are no regular file. The scheme is compared in a
// lower-case copy because paths need their own case.
bool handleTerminalOpenLink(Controller& c, const SessionTabPtr& tab, const std::string& link) {
  if (!tab || link.empty()) return false;
  std::string lower = link;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:")) return false;
  FileRef ref = splitFileLineCol(link);
  if (ref.Path.empty()) return false;
  if (tab->IsLocal) {
    std::string path = ref.Path;
    // path[0] exists, as an empty path was turned away above. Relative paths count from the tab's
    // LocalCWD.
    if (path[0] != '/') path = tab->LocalCWD + "/" + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !c.Hooks.openFileInEditorAt) return false;
    c.Hooks.openFileInEditorAt(tab, false, path, ref.Line, ref.Col, std::int64_t(st.st_size));
    return true;
  }
  auto svc = sftpOf(*tab);
  if (!svc) return false;
  std::string path = ref.Path;
  const bool home = path.starts_with("~/");
  if (!home && path[0] != '/') {
    const std::string base = tab->RemoteCWD.empty() ? "/" : tab->RemoteCWD;
    // Adds a slash only when the base lacks one: "x.log" becomes "/srv/x.log" under "/srv" and
    // "/x.log" under "/".
    path = (base.ends_with('/') ? base : base + "/") + path;
  }
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, tab, svc, path, home, ref](const core::Context& ctx) mutable {
    // "~/" is the SFTP working directory (asked here rather than on the UI
    // thread: it is a round trip to the server).
    if (home) {
      // substr(2) cuts the "~/": with "/home/me" as working directory, "~/x.log" becomes
      // "/home/me/x.log". If the directory cannot be read, the path goes to the stat unchanged.
      if (auto wd = svc->Getwd(ctx); wd && !wd->empty()) path = (wd->ends_with('/') ? *wd : *wd + "/") + path.substr(2);
    }
    auto st = svc->StatRemote(ctx, path);
    if (!st || st->IsDir()) return;
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    const std::int64_t size = st->Size();
    self->PostTabUI(tab, [weak, tab, path, ref, size] {
      auto c = weak.lock();
      if (c && !c->Closed() && c->Hooks.openFileInEditorAt)
        c->Hooks.openFileInEditorAt(tab, true, path, ref.Line, ref.Col, size);
    });
  });
  // True is returned before the server has answered, as the click cannot wait for a round trip. A
  // path that turns out to be missing or a directory then opens nothing.
  return true;
}

}  // namespace workspace
