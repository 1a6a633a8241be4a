// The single persistence writer and the two newest-wins save queues.
#include <algorithm>

#include "internal/ui/workspace/controller.h"
#include "internal/vault/masking.h"

namespace workspace {

// Sets the flag under the writer's mutex, so a kick can't fall between the writer's test of the
// flag and its sleep and get lost.
void Controller::kickWriter() {
  {
    std::lock_guard lock(writerMu_);
    writerKicked_ = true;
  }
  writerCv_.notify_all();
}

void Controller::SavePrefsAsync() {
  if (Closed()) return;
  // Put replaces a record the writer has not taken yet: the newest wins.
  if (prefsWrites_.Put(Prefs)) kickWriter();
}

void Controller::SaveWorkspaceSnapshotAsync() {
  if (SkipWorkspaceSnapshots || Closed()) return;
  // With no tabs and no snapshot taken so far, the stored one is left alone. Once one has been
  // taken, an empty tab list is saved too.
  if (Sessions.empty() && !snapshotTouched) return;
  snapshotTouched = true;
  storage::WorkspaceSnapshot snap;
  snap.ActiveTabIdx = ActiveTabIdx;
  snap.ShowWing = ShowWing;
  snap.SftpRightSide = SftpRightSide;
  snap.StageMode = StageMode;
  snap.Tabs.emplace();
  for (const auto& tab : Sessions) {
    storage::SnapshotTab t;
    t.IsLocal = tab->IsLocal;
    t.ConnectionID = tab->ConnCfg.ID;
    t.LocalCWD = tab->LocalCWD;
    t.RemoteCWD = tab->RemoteCWD;
    // A non-zero restorePanes wins; otherwise the leaves are counted, with a minimum of 1. Three
    // leaves give 3, and a missing RootPane gives max(1, 0) = 1.
    t.PaneCount =
        tab->restorePanes != 0 ? tab->restorePanes : std::max(1, tab->RootPane ? tab->RootPane->LeafCount() : 0);
    snap.Tabs->push_back(std::move(t));
  }
  if (snapshotWrites_.Put(std::move(snap))) kickWriter();
}

void Controller::loadWorkbenchLayout(const core::Context& ctx) {
  workbenchLayout layout{ShowWing, SftpRightSide};
  auto text = Store->GetPreferenceText(ctx, storage::PrefWorkbenchLayout);
  if (!text) return;  // unreadable: keep the defaults, no fallback
  if (text->has_value()) {
    // Stored text settles the matter: if it doesn't decode, the current flags stay and the
    // snapshot isn't consulted.
    if (layout.UnmarshalJSON(**text)) {
      ShowWing = layout.ShowWing;
      SftpRightSide = layout.SftpRightSide;
    }
    return;
  }
  // Older versions kept the flags only in the snapshot.
  auto snap = Store->LoadWorkspaceSnapshot(ctx);
  if (snap && snap->has_value() && (*snap)->Tabs && !(*snap)->Tabs->empty()) {
    ShowWing = (*snap)->ShowWing;
    SftpRightSide = (*snap)->SftpRightSide;
  }
}

// Runs until both queues are closed and empty, then writes shutdownLayout, closes the store and
// signals prefsDone_. shutdownLayout must be set before the queues close, and a kick must follow
// the closing, since the wait looks only at writerKicked_.
void Controller::writePreferences() {
  const core::Context bg;
  bool prefsOpen = true, snapOpen = true;
  auto report = [this](const char* prefix, const core::Error& err) {
    if (Closed()) return;
    std::string text = prefix + vault::SanitizeLogText(err.Message());
    std::weak_ptr<Controller> weak = weak_from_this();
    PostUI([weak, text] {
      if (auto s = weak.lock(); s && !s->Closed()) s->PushToast(ToastKind::Error, text);
    });
  };
  while (prefsOpen || snapOpen) {
    {
      std::unique_lock lock(writerMu_);
      writerCv_.wait(lock, [&] { return writerKicked_; });
      // Cleared before draining, so a kick that arrives during the drain causes another pass.
      writerKicked_ = false;
    }
    // Each pass drains both slots; a closed queue still delivers its last value.
    for (;;) {
      bool any = false;
      if (prefsOpen) {
        // Closed is read before the take. Read after an empty take, it could hide a value put just
        // before the closing, and that value would be lost.
        bool closed = prefsWrites_.Closed();
        if (auto p = prefsWrites_.TryTake()) {
          any = true;
          if (writeObserver) writeObserver(storage::PrefUI);
          if (auto st = Store->SetPreference(bg, storage::PrefUI, p->ToJSON()); !st) {
            report("保存设置失败：", st.error());
          }
        } else if (closed) {
          prefsOpen = false;
        }
      }
      if (snapOpen) {
        bool closed = snapshotWrites_.Closed();
        if (auto s = snapshotWrites_.TryTake()) {
          any = true;
          if (writeObserver) writeObserver("snapshot");
          if (auto st = Store->SaveWorkspaceSnapshot(bg, *s); !st) report("保存会话快照失败：", st.error());
        } else if (closed) {
          snapOpen = false;
        }
      }
      if (!any) break;
    }
  }
  (void)Store->SetPreference(bg, storage::PrefWorkbenchLayout, shutdownLayout.ToJSON());
  (void)Store->Close();
  {
    // Set after the store is closed, so a waiter that sees prefsDone_ knows this writer is
    // finished with it.
    std::lock_guard lock(prefsDoneMu_);
    prefsDone_ = true;
  }
  prefsDoneCv_.notify_all();
}

}  // namespace workspace
