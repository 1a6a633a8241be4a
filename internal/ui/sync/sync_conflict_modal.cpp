// The sync conflict dialog: every pending conflict with its local and cloud
// version and the three decisions; and the installation of the sync views
// into the settings dialog and the modal layer.
#include <algorithm>
#include <unordered_map>

#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/sync/settings_sync_parts.h"

namespace workspace {

using theme::Palette;

// Masking runs in two passes: the item's own user and host go to redactEndpointLabel first, then
// syncDisplayText handles the result. An unmasked label still takes the second pass, so both paths
// end in the same display form.
std::string syncConflictLabel(const SyncConflictViewItem& item, bool mask) {
  std::string label = item.EntityLabel;
  if (mask) label = redactEndpointLabel(label, item.labelUser, item.labelHost);
  return syncDisplayText(label, mask);
}

// A rev of 0 or less means no revision is shown, which is how the local version is drawn. A time
// "T" with rev 7 gives "T · 版本 7", an empty time gives "版本 7", and with neither the result is
// empty and callers drop the footer row.
std::string syncVersionFooter(std::string_view updatedAt, std::int64_t rev, bool mask) {
  std::string out = syncDisplayText(updatedAt, mask);
  if (rev > 0) {
    if (!out.empty()) out += " · ";
    out += "版本 " + std::to_string(rev);
  }
  return out;
}

namespace {

// The placeholder is chosen after the display pass, so a summary that comes out empty there gets
// it too.
std::string versionSummary(std::string_view summary, bool mask) {
  std::string shown = syncDisplayText(summary, mask);
  if (shown.empty()) shown = "暂无预览";
  return shown;
}

// Measures a version box without drawing it. The paddings, font sizes and wrap width must stay
// equal to those in renderSyncConflictVersion; otherwise a box could grow past the height its item
// reserves for it.
float syncConflictVersionHeight(Frame& f, std::string_view title, std::string_view summary, std::string_view updatedAt,
                                std::int64_t rev, const SyncConflictCallbacks& cb, float width) {
  const float w = std::max(0.0f, width - 20);
  float h = 8 + f.Measure(title, 12).y + 4;
  // A blank line is measured as a single space so that it still takes up a full row.
  for (const auto& l : wrapLines(f, versionSummary(summary, cb.PrivacyMask), 12, w, true))
    h += f.Measure(l.empty() ? " " : l, 12, true).y;
  const std::string footer = syncVersionFooter(updatedAt, rev, cb.PrivacyMask);
  if (!footer.empty()) h += 4 + f.Measure(footer, 11.5f, true).y;
  return h + 8;
}

// One version box; `height` > 0 stretches it (side by side, so the footers
// line up). Returns the natural height.
float renderSyncConflictVersion(Frame& f, std::string_view title, std::string_view summary, std::string_view updatedAt,
                                std::int64_t rev, const SyncConflictCallbacks& cb, ImVec2 pos, float width,
                                float height) {
  const Palette& p = cb.Palette;
  const float x = pos.x + 10, w = std::max(0.0f, width - 20);
  const std::string shown = versionSummary(summary, cb.PrivacyMask);
  const std::string footer = syncVersionFooter(updatedAt, rev, cb.PrivacyMask);
  float natural = 8 + f.Measure(title, 12).y + 4;
  const auto lines = wrapLines(f, shown, 12, w, true);
  for (const auto& l : lines) natural += f.Measure(l.empty() ? " " : l, 12, true).y;
  const float footerH = footer.empty() ? 0 : 4 + f.Measure(footer, 11.5f, true).y;
  natural += footerH + 8;
  // With a natural height of 80 and a requested 100 the box is drawn 100 high, yet 80 is returned.
  // Stacked callers pass 0 and advance by that result.
  const float h = std::max(natural, height);
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.SubSheet), 7);
  float y = pos.y + 8;
  f.Text(ImVec2(x, y), title, 12, p.TextPrimary, false, 600);
  y += f.Measure(title, 12).y + 4;
  for (const auto& l : lines) {
    f.Text(ImVec2(x, y), l, 12, p.TextPrimary, true);
    y += f.Measure(l.empty() ? " " : l, 12, true).y;
  }
  // The footer is placed from the bottom edge, not from y. footerH includes the 4 gap above the
  // text: with h 100 and footerH 18 the text starts at 78 and ends at 92, leaving the bottom
  // padding of 8.
  if (!footer.empty()) f.TextClipped(ImVec2(x, pos.y + h - 8 - footerH + 4), footer, 11.5f, p.TextSecondary, w, true);
  return natural;
}

float renderSyncConflictItem(Frame& f, std::string_view key, const std::string& busyID,
                             const SyncConflictViewItem& item, const SyncConflictCallbacks& cb, ImVec2 pos,
                             float width) {
  const Palette& p = cb.Palette;
  // The decision buttons use the same keys in each item, so this scope keeps them apart. The
  // two-pointer form is needed because a string_view need not end in a null byte.
  ImGui::PushID(key.data(), key.data() + key.size());
  const float x = pos.x + 10, w = width - 20;
  float y = pos.y + 10;
  {
    const std::string type = syncEntityLabel(item.EntityType);
    ImVec2 ps = syncPillSize(f, type, w);
    const std::string label = syncConflictLabel(item, cb.PrivacyMask);
    const float lh = f.Measure(label.empty() ? " " : label, 13).y;
    // The taller of pill and label sets the row, and both are centred in it: a pill of 20 and a
    // label of 16 give a row of 20, with the label moved down by 2.
    const float rowH = std::max(ps.y, lh);
    syncPill(f, type, p.Accent, p.AccentSoft, ImVec2(x, y + (rowH - ps.y) / 2), w);
    const float lx = x + ps.x + 7, lw = std::max(0.0f, x + w - lx);
    f.TextClipped(ImVec2(lx, y + (rowH - lh) / 2), label, 13, p.TextPrimary, lw, false, 600);
    if (f.Registry) {
      ElementRecord rec;
      rec.Key = std::string(key);
      rec.Min = pos;
      // The record ends with the header row; the version boxes and buttons below are outside it.
      rec.Max = ImVec2(pos.x + width, y + rowH);
      rec.Text = label;
      f.Registry->Elements.push_back(std::move(rec));
    }
    y += rowH + 8;
  }
  // In a compact workspace the boxes are stacked at full width, each at its natural height.
  if (compactWorkspace(f)) {
    y += renderSyncConflictVersion(f, "本地版本", item.LocalSummary, item.LocalUpdatedAt, 0, cb, ImVec2(x, y), w, 0);
    y += 8;
    y += renderSyncConflictVersion(f, "云端版本", item.RemoteSummary, item.RemoteUpdatedAt, item.RemoteRev, cb,
                                   ImVec2(x, y), w, 0);
  } else {
    const float half = (w - 10) / 2;
    // Both boxes are measured before either is drawn, because each needs the taller height. With w
    // 410, half is 200 and the second box starts at x + 210, ending flush with the right edge.
    const float h1 = syncConflictVersionHeight(f, "本地版本", item.LocalSummary, item.LocalUpdatedAt, 0, cb, half);
    const float h2 =
        syncConflictVersionHeight(f, "云端版本", item.RemoteSummary, item.RemoteUpdatedAt, item.RemoteRev, cb, half);
    const float h = std::max(h1, h2);
    renderSyncConflictVersion(f, "本地版本", item.LocalSummary, item.LocalUpdatedAt, 0, cb, ImVec2(x, y), half, h);
    renderSyncConflictVersion(f, "云端版本", item.RemoteSummary, item.RemoteUpdatedAt, item.RemoteRev, cb,
                              ImVec2(x + half + 10, y), half, h);
    y += h;
  }
  y += 8;
  syncFlow row(ImVec2(x, y), w, 6);
  // A running decision on one conflict disables the buttons of all of them, not just its own. An
  // item without an ID or a missing OnResolve has the same effect.
  const bool off = !busyID.empty() || item.ID.empty() || !cb.OnResolve;
  std::optional<velsync::ConflictResolution> choice;
  struct decision {
    const char* key;
    const char* label;
    velsync::ConflictResolution choice;
  };
  for (const decision& d : {decision{"keep_local", "保留本地", velsync::ConflictResolution::KeepLocal},
                            decision{"use_remote", "采用云端", velsync::ConflictResolution::UseRemote},
                            decision{"keep_both", "保留双方副本", velsync::ConflictResolution::KeepBoth}}) {
    const float bw = syncButtonWidth(f, d.label, false), bh = controlSize(f, 30);
    row.Place(bw, bh, [&](ImVec2 at) {
      // The click is only noted here; the off test is repeated so that a disabled button can't
      // choose, whatever taskAction reports.
      if (taskAction(f, d.key, d.label, false, false, false, off, p, at).clicked && !off) choice = d.choice;
    });
  }
  // The first test matters: without it an item with an empty ID would match an idle, empty busyID
  // and show a spinner.
  if (!busyID.empty() && busyID == item.ID) {
    // The width is the spinner's 12, a gap of 6 and the text, which is why the text is drawn at
    // at.x + 18.
    const float tw = 12 + 6 + f.Measure("正在裁决…", 12).x, bh = controlSize(f, 30);
    row.Place(tw, bh, [&](ImVec2 at) {
      const float mid = at.y + bh / 2;
      f.Spinner(ImVec2(at.x + 6, mid), 12, p.Accent);
      if (f.Registry) {
        ElementRecord rec;
        rec.Key = "resolving";
        rec.Min = ImVec2(at.x, mid - 6);
        rec.Max = ImVec2(at.x + 12, mid + 6);
        rec.Spinner = true;
        rec.Text = "正在裁决";
        f.Registry->Elements.push_back(std::move(rec));
      }
      f.Text(ImVec2(at.x + 18, textTop(f, mid, 12)), "正在裁决…", 12, p.TextSecondary);
    });
  }
  y += row.Height(y) + 10;
  f.DL()->AddRect(pos, ImVec2(pos.x + width, y), Col(p.BorderSubtle), 8);
  ImGui::PopID();
  // The callback runs last, after the ID stack is balanced and the border is drawn, so whatever it
  // changes can't disturb this item's drawing.
  if (choice) cb.OnResolve(item.ID, *choice);
  return y - pos.y;
}

}  // namespace

void RenderSyncConflictModal(Frame& f, SyncConflictModalState* s, const SyncConflictCallbacks& cb) {
  // A closed dialog returns here, so OnClose at the end runs once, in the frame where Open turns
  // false.
  if (!s || !s->Open) return;
  const Palette& p = cb.Palette;
  renderModalShell(
      f, &s->Open, 740, p,
      [&](float width) {
        ImGui::PushID("sync-conflict-modal");
        ImDrawList* dl = f.DL();
        const ImVec2 o = ImGui::GetCursorScreenPos();
        const float hh = 52, mid = o.y + hh / 2;
        f.Icon(theme::IconWarning, ImVec2(o.x + 16 + 7.5f, mid), 15, p.Vermilion);
        const float side = controlSize(f, 28);
        // The title gets what is left between icon and close button. With width 740 and side 28,
        // closeX lies 696 from the left, tx 39, and the title may use 649.
        const float closeX = o.x + width - 16 - side;
        const float tx = o.x + 16 + 15 + 8;
        f.TextClipped(ImVec2(tx, textTop(f, mid, 14.5f)), "同步冲突裁决", 14.5f, p.TextPrimary,
                      std::max(0.0f, closeX - 8 - tx), false, 600);
        if (closeButton(f, "sync-conflict-close", "关闭同步冲突裁决", 28, p, ImVec2(closeX, mid - side / 2)).clicked)
          s->Open = false;
        dl->AddLine(ImVec2(o.x, o.y + hh - 0.5f), ImVec2(o.x + width, o.y + hh - 0.5f), Col(p.BorderSubtle));
        const float bodyMax = dialogBodyMaxHeight(f, hh);
        ImGui::SetCursorScreenPos(ImVec2(o.x, o.y + hh));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4);
        // The body's height follows its content from the previous frame.
        static std::unordered_map<ImGuiID, float> lastHeight;
        const ImGuiID bodyID = ImGui::GetID("sync-conflict-body");
        // The first frame has no stored height and uses bodyMax. Later, with bodyMax 500, content
        // of 200 gives a body of 200, while content of 800 is held at 500 and scrolls.
        float want = lastHeight.count(bodyID) ? lastHeight[bodyID] : bodyMax;
        const float bodyH = std::clamp(want, 32.0f, bodyMax);
        ImGui::BeginChild("sync-conflict-body", ImVec2(width, bodyH), false, ImGuiWindowFlags_NoBackground);
        {
          const ImVec2 so = ImGui::GetCursorScreenPos();
          const float x = so.x + 14, w = width - 28;
          float y = so.y + 12;
          if (!s->ErrorMsg.empty())
            y += syncLines(f, syncDisplayText(s->ErrorMsg, cb.PrivacyMask), 12, p.Vermilion, ImVec2(x, y), w) + 10;
          if (s->Items.empty() && s->ErrorMsg.empty())
            y += syncLines(f, "没有待裁决的同步冲突", 12, p.TextSecondary, ImVec2(x, y), w) + 10;
          // A decision may change the list: iterate over a copy.
          const auto items = s->Items;
          // Copied as well, because a decision sets BusyID at once; the items of one frame are
          // thus all drawn against the same value.
          const std::string busyID = s->BusyID;
          for (std::size_t i = 0; i < items.size(); i++) {
            // The index keeps keys distinct even when IDs repeat or are empty, as in "0:abc" and
            // "1:abc".
            const std::string key = std::to_string(i) + ":" + items[i].ID;
            y += renderSyncConflictItem(f, key, busyID, items[i], cb, ImVec2(x, y), w) + 10;
          }
          y += 2;
          lastHeight[bodyID] = y - so.y;
          ImGui::SetCursorScreenPos(so);
          // Drawing into the draw list does not extend the window's content. This dummy claims the
          // full height from the start of the body, so the child knows how far it can scroll.
          ImGui::Dummy(ImVec2(1, std::max(1.0f, y - so.y)));
        }
        ImGui::EndChild();
        // Matches the three pushes above and must change with them.
        ImGui::PopStyleVar(3);
        ImGui::PopID();
      },
      "同步冲突裁决");
  if (!s->Open && cb.OnClose) cb.OnClose();
}

// Requires c.Sync to be set, since syncSide dereferences it, and c to be owned by a shared_ptr;
// otherwise the weak pointer is empty and the hooks do nothing.
void InstallSyncViews(Controller& c) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto& side = syncSide(c);
  // Both clipboard functions check for an ImGui context, as they may be called when none exists;
  // reading then gives an empty string.
  side.setClipboard = [](const std::string& text) {
    if (ImGui::GetCurrentContext()) ImGui::SetClipboardText(text.c_str());
  };
  side.getClipboard = [] {
    if (!ImGui::GetCurrentContext()) return std::string();
    const char* t = ImGui::GetClipboardText();
    return t ? std::string(t) : std::string();
  };
  // The hooks live inside the controller, so they hold it weakly; a shared_ptr here would keep it
  // alive forever.
  c.Hooks.settingsPages[SettingsPageKey::Sync] = [weak](Frame& f, const Palette& p, ImVec2 pos, float width,
                                                        bool) -> float {
    auto self = weak.lock();
    if (!self || !self->Sync) return 0;
    syncSide(*self).SyncSettings.BrowserLoginUnavailable = self->BrowserLoginUnavailable;
    return RenderSyncSettingsPage(f, &syncSide(*self).SyncSettings, p, syncSettingsCallbacks(*self), pos, width);
  };
  c.Hooks.modalSlots[ModalSlot::SyncConflicts] = [weak](Frame& f, const Palette& p) {
    auto self = weak.lock();
    if (!self || !self->Sync) return;
    Controller& c = *self;
    auto& s = syncSide(c);
    const auto& page = s.SyncSettings;
    SyncConflictCallbacks cb;
    cb.Palette = p;
    cb.PrivacyMask = c.PrivacyMask;
    // OnResolve is set only while sync is unlocked and idle. Left empty, it makes
    // renderSyncConflictItem draw the decisions disabled.
    if (page.SyncUnlocked && !page.BusyAuth && !page.BusyUnlock && !page.Syncing) {
      cb.OnResolve = [weak](const std::string& id, velsync::ConflictResolution choice) {
        if (auto self = weak.lock()) ResolveSyncConflictAsync(*self, id, choice);
      };
    }
    cb.OnClose = [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto& conflict = syncSide(*self).SyncConflict;
      // While a decision is still running its message is kept, so reopening the dialog shows the
      // same state.
      if (conflict.BusyID.empty()) conflict.ErrorMsg.clear();
    };
    RenderSyncConflictModal(f, &s.SyncConflict, cb);
  };
  // Draws nothing; the slot only serves to poll the queued flag and start the waiting sync.
  c.Hooks.modalSlots[ModalSlot::AutoSync] = [weak](Frame&, const Palette&) {
    auto self = weak.lock();
    if (self && self->Sync && syncSide(*self).syncAutoQueued) runQueuedAutoSync(*self);
  };
}

}  // namespace workspace
