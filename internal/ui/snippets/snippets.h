// The snippet drawer: a dialog that keeps parameterised command snippets and
// sends them to the terminals of open sessions. Three views (library,
// editor, run view) over one drawer state; the drawer is shown by exactly one
// window, the main window or a session's own window, and moves with Ctrl+J.
//
// Everything here runs on the UI thread; a save or delete runs in a
// background task whose result is posted back.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

class Controller;

// One candidate target of the run view, rebuilt every frame.
struct SnippetTargetSession {
  std::string ID;            // the session tab's id
  std::string Title;         // the tab's display name (masked under the privacy mask)
  std::string Endpoint;      // "local", or user@host[:port] (masked)
  bool Connected = false;    // the tab has a live terminal
  bool InBroadcast = false;  // broadcast mode is on and the tab is a member
  bool IsActive = false;     // the reference tab of the drawing window
};

// What the views are handed every frame. A missing callback makes the
// matching buttons unavailable.
struct SnippetPanelCallbacks {
  theme::Palette Palette;
  std::vector<core::Snippet> Snippets;  // the full list, unfiltered
  std::vector<SnippetTargetSession> Targets;
  std::function<void(const core::Snippet&)> OnSave;
  std::function<void(const std::string& id)> OnDelete;
  std::function<void(const std::string& text, bool autoEnter, const std::vector<std::string>& ids)> OnExecute;
  std::function<void()> OnClose;
};

struct SnippetDrawerState {
  bool Open = false;
  std::string Query;           // the library's search text
  std::string ActiveCategory;  // empty: every category
  bool EditorOpen = false;
  std::string EditingID;  // empty for a new snippet
  std::string FormCategory, FormTitle, FormTemplate;
  bool FormRequireConfirm = false, FormAutoEnter = false;
  // Validation errors and the last failed save or delete (library and editor).
  std::string FormError;
  bool Busy = false;  // a save or delete runs in the background
  bool RunModalOpen = false;
  std::optional<core::Snippet> RunningSnippet;
  std::map<std::string, std::string> ParamValues;
  std::map<std::string, bool> TargetSessionIDs;  // chosen when true
  bool DangerAck = false;
  // The snippet the editor was opened with: a save starts from it, so the
  // fields the form does not show are carried over.
  core::Snippet editBase;

  // Closes the drawer: every view left, the error cleared. The query, the
  // category and the form stay for the next opening.
  void dismiss();
  // Leaves the run view (back to the library).
  void leaveRun();
  void OpenEditEditor(const core::Snippet& s);
  // A new snippet in the current category filter.
  void OpenNewEditor();
  // Opens the run view with the placeholders' defaults and the first targets.
  void PrepareRun(const core::Snippet& s, const std::vector<SnippetTargetSession>& targets);
  // Broadcast members when two or more are connected, else the active session.
  void selectRunTargets(const std::vector<SnippetTargetSession>& targets);
  // The template with the current values; empty without a running snippet.
  std::string RenderedCommand() const;
  // The snippet asks for it, or the rendered text is dangerous.
  bool NeedsDangerConfirmation() const;
  // The snippets of `all` that pass the category filter and the search.
  std::vector<core::Snippet> FilterSnippets(const std::vector<core::Snippet>& all) const;
  // The chosen targets that are still connected, in list order, each once.
  std::vector<std::string> SelectedTargetIDs(const std::vector<SnippetTargetSession>& targets) const;
};

// The drawer's feature state on the Controller.
struct SnippetsState {
  SnippetDrawerState Drawer;
  // The tab whose own window is to show the drawer; none: the main window.
  SessionTabPtr owner;
  // Run when the drawer opens (help popovers of the hub pages close).
  std::function<void()> onOpen;
};

SnippetsState& snippetsState(Controller& c);

// ---- opening, closing and moving between windows ----
// Opens the drawer in the window of `tab` (none: the main window); moves an
// open drawer there. Ignored while a save or delete runs.
void openSnippetsFor(Controller& c, const SessionTabPtr& tab);
inline void OpenSnippetsModal(Controller& c) { openSnippetsFor(c, nullptr); }
// Ctrl+J of a window: closes the drawer when that window shows it, else
// opens (or moves) it there.
void toggleSnippetsModal(Controller& c, const SessionTabPtr& tab);
// The tab whose live window shows the drawer; none: the main window.
SessionTabPtr snippetsWindowOwner(Controller& c);
// Draws the drawer when the window of `tab` (none: the main window) owns it.
void renderSnippetsDialog(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p);

// ---- targets and execution ----
// One entry per session tab, in tab order; `reference` is the active one.
std::vector<SnippetTargetSession> snippetTargets(Controller& c, const SessionTabPtr& reference);
// The tab's terminal while the tab is connected and the terminal lives.
std::shared_ptr<widgets::Terminal> snippetTerminal(SessionTab& tab);
// Sends `text` as typed input to the live terminals of the sessions `ids`
// (a carriage return appended when `autoEnter` and the text does not end in
// one or a line feed), then records it in the command history.
void ExecuteSnippetOnSessions(Controller& c, const std::string& text, bool autoEnter,
                              const std::vector<std::string>& ids);

// ---- saving and deleting ----
// A store change of the drawer. On success it returns what the change did to
// a snippet list, applied to the shown list when it cannot be read again.
using snippetChange =
    std::function<core::Result<std::function<void(std::vector<core::Snippet>&)>>(const core::Context&)>;
// Runs one change in the background and reads the list again; `label` names
// it in the messages ("保存片段", "删除片段"). Ignored while one runs.
void changeSnippetsAsync(Controller& c, const std::string& label, snippetChange change);
void SaveSnippetAsync(Controller& c, const core::Snippet& s);
void DeleteSnippetAsync(Controller& c, const std::string& id);

// ---- views ----
// Draws the drawer from `st` (nothing unless it is open).
void RenderSnippetsModal(Frame& f, SnippetDrawerState* st, const SnippetPanelCallbacks& cb);
// Run-view upkeep of every frame: a chosen session that is gone or no longer
// connected leaves the choice and withdraws the acknowledgement.
void keepLiveRunTargets(SnippetDrawerState& st, const std::vector<SnippetTargetSession>& targets);
// The editor's save: checks the title, then the template, then hands the
// snippet to OnSave.
void saveSnippetEditor(SnippetDrawerState& st, const SnippetPanelCallbacks& cb);
// The category pills: "" (全部) first, then the distinct trimmed categories
// in byte order.
std::vector<std::string> snippetCategories(const std::vector<core::Snippet>& all);

// Fills the Controller's hooks with the drawer; `onOpen` runs whenever it
// opens. `Controller::SnippetDrawerOpen` asks the next window that draws its
// dialogs (the one whose palette or capsule set it) to open the drawer.
void InstallSnippets(Controller& c, std::function<void()> onOpen = {});

}  // namespace workspace
