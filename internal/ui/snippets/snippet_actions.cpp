// The snippet drawer's state: opening and moving it between windows, the
// editor and run view transitions, the library filter, the targets, the
// background save and delete, and sending a rendered command to terminals.
#include <algorithm>
#include <set>

#include "internal/core/snippets.h"
#include "internal/storage/store.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/textfold.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/snippets/snippets.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

bool blank(std::string_view s) { return trimWS(s).empty(); }

// The tab's own window is alive (the tab is not drawn by the main window).
bool hasLiveWindow(const SessionTabPtr& tab) { return tab && tab->DetachedWin && !tab->DetachedWin->Destroyed(); }

}  // namespace

// ---- drawer state ----

void SnippetDrawerState::leaveRun() {
  // The acknowledgement, the values and the targets belong to one run. Clearing them together
  // keeps a confirmation given for one command from counting for the next.
  RunModalOpen = false;
  DangerAck = false;
  RunningSnippet.reset();
  ParamValues.clear();
  TargetSessionIDs.clear();
}

// Busy is left alone, since only the result of the running task clears it; toggleSnippetsModal
// checks it before coming here.
void SnippetDrawerState::dismiss() {
  Open = false;
  EditorOpen = false;
  FormError.clear();
  leaveRun();
}

void SnippetDrawerState::OpenEditEditor(const core::Snippet& s) {
  leaveRun();
  Open = true;
  EditorOpen = true;
  editBase = s;
  EditingID = s.ID;
  FormCategory = s.Category;
  FormTitle = s.Title;
  FormTemplate = s.Template;
  FormRequireConfirm = s.RequireConfirm;
  FormAutoEnter = s.AutoEnter;
  FormError.clear();
}

// Takes the edit path with a default snippet, so editBase and every form field are overwritten and
// nothing of an earlier edit carries over.
void SnippetDrawerState::OpenNewEditor() {
  core::Snippet s;
  s.Category = ActiveCategory;
  OpenEditEditor(s);
}

void SnippetDrawerState::selectRunTargets(const std::vector<SnippetTargetSession>& targets) {
  std::map<std::string, bool> broadcast;
  for (const auto& t : targets)
    if (t.Connected && t.InBroadcast && !t.ID.empty()) broadcast[t.ID] = true;
  TargetSessionIDs.clear();
  // With A and B connected in the broadcast and C active, A and B are chosen and C is not. With A
  // as the only connected member, the choice falls to C, although C is no member.
  if (broadcast.size() > 1) {
    TargetSessionIDs = std::move(broadcast);
    return;
  }
  // When the active session is not connected the choice stays empty, and the user has to pick a
  // target.
  for (const auto& t : targets) {
    if (!t.ID.empty() && t.Connected && t.IsActive) {
      TargetSessionIDs[t.ID] = true;
      break;
    }
  }
}

void SnippetDrawerState::PrepareRun(const core::Snippet& s, const std::vector<SnippetTargetSession>& targets) {
  // A copy, so a library list that is replaced during the run view does not change the command
  // being prepared.
  RunningSnippet = s;
  Open = true;
  RunModalOpen = true;
  EditorOpen = false;
  ParamValues.clear();
  for (const auto& v : core::ExtractSnippetVars(s.Template)) ParamValues[v.Name] = v.Default;
  selectRunTargets(targets);
  DangerAck = false;
}

std::string SnippetDrawerState::RenderedCommand() const {
  if (!RunningSnippet) return {};
  return core::RenderSnippet(RunningSnippet->Template, ParamValues);
}

bool SnippetDrawerState::NeedsDangerConfirmation() const {
  if (!RunningSnippet) return false;
  if (RunningSnippet->RequireConfirm) return true;
  // Judges the rendered text and not the template, so a value typed into a placeholder can turn a
  // harmless snippet into one that needs confirmation.
  return core::IsDangerousCommand(RenderedCommand());
}

std::vector<core::Snippet> SnippetDrawerState::FilterSnippets(const std::vector<core::Snippet>& all) const {
  // A query of blanks trims to nothing and filters nothing. Otherwise one match in the title, the
  // category or the template is enough, whatever the case: " GIT " finds "git log".
  const std::string q = lower(trimWS(Query));
  std::vector<core::Snippet> out;
  for (const auto& s : all) {
    // Both filters must pass. The snippet's category is trimmed first because the names offered by
    // snippetCategories are trimmed too.
    if (!ActiveCategory.empty() && trimWS(s.Category) != ActiveCategory) continue;
    if (!q.empty() && lower(s.Title).find(q) == std::string::npos && lower(s.Category).find(q) == std::string::npos &&
        lower(s.Template).find(q) == std::string::npos)
      continue;
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> SnippetDrawerState::SelectedTargetIDs(const std::vector<SnippetTargetSession>& targets) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Walks the current targets and not the stored choice, so an id whose session has gone drops out
  // by itself and the result follows the tab order.
  for (const auto& t : targets) {
    if (!t.Connected || t.ID.empty()) continue;
    auto it = TargetSessionIDs.find(t.ID);
    if (it == TargetSessionIDs.end() || !it->second) continue;
    if (seen.insert(t.ID).second) out.push_back(t.ID);
  }
  return out;
}

std::vector<std::string> snippetCategories(const std::vector<core::Snippet>& all) {
  std::set<std::string> cats;
  for (const auto& s : all) {
    // " git" and "git" fall together into one entry, and a blank category adds none.
    std::string_view c = trimWS(s.Category);
    if (!c.empty()) cats.emplace(c);
  }
  std::vector<std::string> out{""};
  out.insert(out.end(), cats.begin(), cats.end());
  return out;
}

// ---- the Controller's side ----

SnippetsState& snippetsState(Controller& c) {
  // One drawer per Controller, forgotten once its Controller is gone (UI
  // thread only).
  static std::map<std::weak_ptr<Controller>, std::shared_ptr<SnippetsState>, std::owner_less<>> states;
  // Owner-based ordering still works for expired keys, so they can be swept out here. The
  // Controller must already be held by a shared_ptr: an empty weak_ptr counts as expired, and its
  // state would be lost at the next call.
  std::erase_if(states, [](const auto& e) { return e.first.expired(); });
  auto& st = states[c.weak_from_this()];
  if (!st) st = std::make_shared<SnippetsState>();
  return *st;
}

// An owner whose window has been destroyed reads as none, so an open drawer turns up in the main
// window instead of being shown nowhere.
SessionTabPtr snippetsWindowOwner(Controller& c) {
  auto& st = snippetsState(c);
  return hasLiveWindow(st.owner) ? st.owner : nullptr;
}

void openSnippetsFor(Controller& c, const SessionTabPtr& tab) {
  auto& st = snippetsState(c);
  auto& d = st.Drawer;
  if (d.Busy) return;
  if (d.Open && tab != st.owner) {
    // The window showing the drawer now drops it at its next frame.
    if (hasLiveWindow(st.owner))
      st.owner->DetachedWin->Invalidate();
    else if (c.Win)
      c.Win->Invalidate();
  }
  st.owner = tab;
  c.ShowTransfers = false;
  c.CmdPaletteOpen = false;
  // Also runs when an open drawer merely moves to another window.
  if (st.onOpen) st.onOpen();
  d.Open = true;
}

void toggleSnippetsModal(Controller& c, const SessionTabPtr& tab) {
  auto& st = snippetsState(c);
  // Compares with the effective owner and not with st.owner: once the owner's window is gone the
  // main window shows the drawer, and the shortcut there must close it.
  if (st.Drawer.Open && tab == snippetsWindowOwner(c)) {
    if (st.Drawer.Busy) return;
    st.Drawer.dismiss();
    st.owner = nullptr;
    return;
  }
  openSnippetsFor(c, tab);
}

// Both the Connected flag in snippetTargets and the sending in ExecuteSnippetOnSessions rest on
// this test, so the list and the execution apply the same rule.
std::shared_ptr<widgets::Terminal> snippetTerminal(SessionTab& tab) {
  if (tab.State != SessionState::Connected) return nullptr;
  auto term = tab.PrimaryTerminal();
  if (!term || term->Closed()) return nullptr;
  return term;
}

std::vector<SnippetTargetSession> snippetTargets(Controller& c, const SessionTabPtr& reference) {
  std::vector<SnippetTargetSession> out;
  out.reserve(c.Sessions.size());
  for (const auto& tab : c.Sessions) {
    SnippetTargetSession t;
    t.ID = tab->ID;
    t.Title = displaySessionName(tab->ConnCfg, tab->Title, c.PrivacyMask);
    t.Endpoint = tab->IsLocal
                     ? std::string("local")
                     : maskEndpoint(tab->ConnCfg.Username, tab->ConnCfg.Host, tab->ConnCfg.Port, c.PrivacyMask);
    t.Connected = snippetTerminal(*tab) != nullptr;
    t.InBroadcast = c.BroadcastMode && tab->InBroadcast;
    // Without a reference tab no target is marked active, and selectRunTargets then has only the
    // broadcast members to go by.
    t.IsActive = reference && tab == reference;
    out.push_back(std::move(t));
  }
  return out;
}

void ExecuteSnippetOnSessions(Controller& c, const std::string& text, bool autoEnter,
                              const std::vector<std::string>& ids) {
  // Besides refusing an empty command, this guarantees that payload.back() below has a character
  // to read.
  if (blank(text)) return;
  std::string payload = text;
  // "ls" becomes "ls\r", while "ls\n" is sent as it is.
  if (autoEnter && payload.back() != '\r' && payload.back() != '\n') payload.push_back('\r');
  // As a set, repeated ids send the command only once. Each terminal is looked up again while
  // sending, since a session may have dropped after the choice was made.
  const std::set<std::string> wanted = [&] {
    std::set<std::string> s;
    for (const auto& id : ids)
      if (!id.empty()) s.insert(id);
    return s;
  }();
  int sent = 0;
  for (const auto& tab : c.Sessions) {
    if (!wanted.contains(tab->ID)) continue;
    if (auto term = snippetTerminal(*tab)) {
      // Typed input, not a paste: the text reaches the shell as keystrokes.
      term->QueueInput(payload);
      ++sent;
    }
  }
  // The outcome is posted to the drawer's window and may run later, so it holds the Controller
  // weakly and gives up when that is gone or closed.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.PostTabUI(snippetsState(c).owner, [weak, text, sent] {
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    Controller& c = *self;
    // A command that reached no terminal is not entered in the history.
    if (sent == 0) {
      c.PushToast(ToastKind::Error, "没有已连接的目标会话");
      return;
    }
    if (c.Vault) c.Vault->TouchActivity();
    // Every execution is recorded, also a repeat of the newest entry.
    auto& h = connectState(c).History;
    // Records the text as given, without the carriage return added for sending.
    h.entries.push_back(text);
    if (h.entries.size() > kMaxCommandHistory)
      h.entries.erase(h.entries.begin(), h.entries.begin() + std::ptrdiff_t(h.entries.size() - kMaxCommandHistory));
    // Dropping old entries shifts the indices, so both browsing positions start over.
    h.cursor = -1;
    c.CommandHistIdx = -1;
    c.PushToast(ToastKind::Success, "已发送至 " + std::to_string(sent) + " 个会话");
  });
}

// Runs in three steps: Busy is set here, the task makes the change and reads the list again, and a
// posted function clears Busy and updates the drawer. The drawer and the list are touched only in
// the first and last step, on the UI thread.
void changeSnippetsAsync(Controller& c, const std::string& label, snippetChange change) {
  auto& st = snippetsState(c);
  auto& d = st.Drawer;
  if (d.Busy) return;
  d.Busy = true;
  d.FormError.clear();
  // Taken now so that the result goes to the window that started the change; openSnippetsFor
  // refuses to move the drawer while Busy is set.
  const SessionTabPtr owner = st.owner;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  storage::Store* store = c.Store.get();
  c.Tasks.Go([weak, owner, label, store, change = std::move(change)](const core::Context&) {
    // The change and the read use this context and not the task's own, so cancelling the task's
    // context does not reach the store through them.
    const core::Context bg = core::Context::Background();
    auto applied = change(bg);
    // Two levels of failure: an empty optional means the change failed and no read was tried,
    // while an error inside it means the change is stored but the read failed.
    std::optional<core::Result<std::vector<core::Snippet>>> list;
    if (applied) list = store->ListSnippets(bg);
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostTabUI(owner, [weak, label, applied = std::move(applied), list = std::move(list)]() mutable {
      auto self = weak.lock();
      if (!self || self->Closed()) return;
      Controller& c = *self;
      auto& d = snippetsState(c).Drawer;
      d.Busy = false;
      // Under the privacy mask the detail is dropped altogether, as an error text could reveal
      // what the mask hides.
      auto reason = [&](const core::Error& e) {
        return c.PrivacyMask ? std::string() : "：" + vault::SanitizeLogText(e.Message());
      };
      // The editor is not closed here, so the form keeps its input for another try.
      if (!applied) {
        d.FormError = label + "失败" + reason(applied.error());
        c.PushToast(ToastKind::Error, d.FormError);
        return;
      }
      // The change is stored: the editor closes even when the list cannot
      // be read again, so that a second save cannot store it twice.
      d.EditorOpen = false;
      if (list && *list) {
        c.Snippets = std::move(**list);
        c.PushToast(ToastKind::Success, label + "成功");
        return;
      }
      // With no fresh list, the change is replayed on the shown one. The toast still reports
      // success, because the store has accepted the change.
      if (*applied) (*applied)(c.Snippets);
      d.FormError = "刷新片段列表失败" + (list ? reason(list->error()) : std::string());
      c.PushToast(ToastKind::Success, label + "成功，但" + d.FormError);
    });
  });
}

void SaveSnippetAsync(Controller& c, const core::Snippet& s) {
  storage::Store* store = c.Store.get();
  changeSnippetsAsync(
      c, "保存片段",
      [store, s](const core::Context& ctx) -> core::Result<std::function<void(std::vector<core::Snippet>&)>> {
        auto saved = store->SaveSnippet(ctx, s);
        if (!saved) return std::unexpected(saved.error());
        // Carries the snippet as the store returned it, not the one handed in, so the patched list
        // matches what was stored. A known id is replaced in place and a new one is appended.
        return [stored = *saved](std::vector<core::Snippet>& list) {
          for (auto& e : list) {
            if (e.ID == stored.ID) {
              e = stored;
              return;
            }
          }
          list.push_back(stored);
        };
      });
}

void DeleteSnippetAsync(Controller& c, const std::string& id) {
  storage::Store* store = c.Store.get();
  changeSnippetsAsync(
      c, "删除片段",
      [store, id](const core::Context& ctx) -> core::Result<std::function<void(std::vector<core::Snippet>&)>> {
        if (auto s = store->DeleteSnippet(ctx, id); !s) return std::unexpected(s.error());
        return [id](std::vector<core::Snippet>& list) {
          std::erase_if(list, [&](const core::Snippet& e) { return e.ID == id; });
        };
      });
}

void renderSnippetsDialog(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p) {
  // A request of the palette or a command capsule drawn in this window.
  if (c.SnippetDrawerOpen) {
    // Cleared before the attempt, so a request is used up once even if openSnippetsFor turns it
    // down while a save or delete runs.
    c.SnippetDrawerOpen = false;
    openSnippetsFor(c, tab);
  }
  auto& st = snippetsState(c);
  // Each window that draws its dialogs comes through here with its own tab, and this test lets
  // only the owning one draw.
  if (!st.Drawer.Open || tab != snippetsWindowOwner(c)) return;
  // A session's own window takes that session as the active target; the main window takes the
  // currently active one.
  const SessionTabPtr reference = tab ? tab : c.ActiveSession();
  SnippetPanelCallbacks cb;
  cb.Palette = p;
  cb.Snippets = c.Snippets;
  cb.Targets = snippetTargets(c, reference);
  cb.OnSave = [&c](const core::Snippet& s) { SaveSnippetAsync(c, s); };
  cb.OnDelete = [&c](const std::string& id) { DeleteSnippetAsync(c, id); };
  cb.OnExecute = [&c](const std::string& text, bool autoEnter, const std::vector<std::string>& ids) {
    ExecuteSnippetOnSessions(c, text, autoEnter, ids);
  };
  // Only gives up the window; this callback does not itself change Drawer.Open.
  cb.OnClose = [&c] { snippetsState(c).owner = nullptr; };
  RenderSnippetsModal(f, &st.Drawer, cb);
}

void InstallSnippets(Controller& c, std::function<void()> onOpen) {
  snippetsState(c).onOpen = std::move(onOpen);
  // The captured reference stays valid because the hook is stored in the Controller it refers to.
  c.Hooks.snippetsDialog = [&c](Frame& f, const theme::Palette& p, const SessionTabPtr& tab) {
    renderSnippetsDialog(c, f, tab, p);
  };
}

}  // namespace workspace
