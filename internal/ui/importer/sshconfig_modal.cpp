// The import list of the user's own ~/.ssh/config: one ticked row per
// concrete host, each with the identity file it would import; the import
// reads and stores the keys off the UI thread and saves the hosts.

#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "internal/platform/folders.h"
#include "internal/ui/importer/imports.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/vault.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

using theme::Palette;

namespace {

// The first of a row's warnings without the path and alias it begins with
// (the row already names both), as the window says it.
std::string rowWarning(const importer::SSHConfigHost& h) {
  // A row without warnings gives an empty string, which also keeps front() from being called on an
  // empty list.
  if (h.Warnings.empty()) return {};
  std::string w = h.Warnings.front();
  // For the alias web, a warning such as "config: web: text" is cut at ": web: " and leaves
  // "text". A warning without that pattern is kept whole.
  const std::string prefix = ": " + h.Alias + ": ";
  if (std::size_t at = w.find(prefix); at != std::string::npos) w = w.substr(at + prefix.size());
  w = importMessageText(w);
  // Only the first warning has room in the row, so the others are counted: three warnings end in "
  // (+2)".
  if (h.Warnings.size() > 1) w += " (+" + std::to_string(h.Warnings.size() - 1) + ")";
  return w;
}

}  // namespace

std::string sshConfigEndpoint(const importer::SSHConfigHost& h) {
  return h.User + "@" + displayNetworkEndpoint(h.HostName, h.Port, false);
}

// Opens the dialog at once and reads the file in a background task; the rows arrive later through
// PostTo. During an import it only reopens the dialog, because the rows are then lent to the
// import task and a new list would collide with the one it gives back.
void ScanLocalSSHConfig(Controller& c) {
  auto& st = importsState(c);
  if (st.sshConfigBusy) {
    st.ImportModalOpen = true;
    return;
  }
  // Ends an earlier read first, so that its late result cannot land in the list prepared here.
  CancelSSHConfigScan(c);
  std::string home = platform::UserHomeDir();
  // Without a home directory the path is relative and resolves against the working directory.
  st.ImportSourcePath = home.empty() ? std::string(".ssh/config") : home + "/.ssh/config";
  if (!st.ImportList.empty()) {
    // The list read before is let go of off the UI thread.
    auto old = std::make_shared<std::vector<ImportCandidate>>(std::move(st.ImportList));
    // A moved-from vector may hold anything valid, so the clear is what guarantees an empty list.
    st.ImportList.clear();
    c.Tasks.Go([old](const core::Context&) { old->clear(); });
  }
  st.ImportModalOpen = true;
  st.sshConfigScanning = true;
  // The id lets the UI thread recognise this read when the result arrives, while ctx and cancel
  // let the task notice that it is no longer wanted.
  auto read = st.sshConfigRead.Begin();
  // A weak pointer, so that a long read does not keep the Controller alive.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // The path and the environment are captured here on the UI thread, so the task never touches the
  // dialog state itself.
  const bool started = c.Tasks.Go(
      [weak, path = st.ImportSourcePath, env = importer::SSHConfigEnv::Current(), read](const core::Context& task) {
        // The program closing ends the read as well.
        auto closing = task.OnDone(read.cancel);
        auto hosts = importer::ParseSSHConfigFile(path, env, read.ctx);
        // A cancelled read posts nothing: CancelSSHConfigScan has already cleared the scanning
        // flag on the UI thread.
        if (read.ctx.Done()) return;
        auto rows = std::make_shared<std::vector<ImportCandidate>>();
        // When the parse yields no result, rows stays empty and is still posted, so the spinner
        // ends and the dialog shows its empty box.
        if (hosts) {
          rows->reserve(hosts->size());
          for (auto& h : *hosts) rows->push_back(ImportCandidate{std::move(h), true});
        }
        PostTo(weak, [id = read.id, rows](Controller& c) {
          auto& st = importsState(c);
          // Both checks come before any write, so a stale result can neither stop the spinner of a
          // newer read nor replace its rows.
          if (!st.sshConfigRead.Take(id) || !st.sshConfigScanning) return;  // cancelled or replaced
          st.sshConfigScanning = false;
          st.ImportList = std::move(*rows);
        });
      });
  // With no task running, nothing else would clear the scanning flag and the spinner would turn
  // forever.
  if (!started) CancelSSHConfigScan(c);
}

// Stops the current read and clears the scanning flag; the rows in ImportList are left as they
// are. It is also called before a new read and after a failed start, so it has to cope with
// nothing being read.
void CancelSSHConfigScan(Controller& c) {
  auto& st = importsState(c);
  st.sshConfigRead.Cancel();
  st.sshConfigScanning = false;
}

// The work passes through three stages: the UI thread checks the vault and lends out the rows, the
// task stores keys and hosts, and a posted callback returns the rows and reports the counts.
// sshConfigBusy spans all three and blocks a second run.
void runSSHConfigImport(Controller& c) {
  auto& st = importsState(c);
  if (st.sshConfigBusy) return;
  // The vault matters only if a ticked row names an identity file, so hosts without one can be
  // imported while it is locked. The check precedes the move below, so a refusal leaves the list
  // and its ticks intact.
  const bool wantsKeys = std::any_of(st.ImportList.begin(), st.ImportList.end(),
                                     [](const auto& row) { return row.Selected && !row.Host.IdentityFile.empty(); });
  if (wantsKeys && (!c.Vault || c.Vault->IsLocked())) {
    c.PushToast(ToastKind::Error, "保险箱已锁定：请先解锁保险箱，再导入带私钥的主机");
    return;
  }
  st.sshConfigBusy = true;
  // The rows go to the task whole (it reads the ticked ones; nothing changes
  // them while it runs) and come back when it ends: the UI thread copies
  // nothing that grows with the file.
  auto rows = std::make_shared<std::vector<ImportCandidate>>(std::move(st.ImportList));
  st.ImportList.clear();
  // The state and the task now share one vector. Both may read it only because the row toggle is
  // ignored while busy; a write from the dialog during that time would be a data race.
  st.importingList = rows;
  // Runs on the UI thread, either from the posted callback or directly when the task could not
  // start. The pointer comparison returns the rows only if importingList is still the list this
  // run lent out.
  auto finish = [rows](Controller& c) {
    auto& st = importsState(c);
    st.sshConfigBusy = false;
    if (st.importingList == rows) {
      st.ImportList = std::move(*rows);
      st.importingList.reset();
    }
  };
  std::weak_ptr<Controller> weak = c.weak_from_this();
  const bool started =
      c.Tasks.Go([weak, rows, finish, keys = c.SSHKeys, folder = c.ActiveFolderID](const core::Context&) {
        // The strong reference keeps Store and Vault reachable until the task ends. If the
        // Controller is already gone, there is nowhere to save or report to.
        auto self = weak.lock();
        if (!self) return;
        std::size_t total = 0;
        auto byFingerprint = keyFingerprintMap(keys);
        int needPass = 0;
        std::vector<core::Connection> batch;
        std::string lastProtectedName;
        // Held by shared pointer so that copying the posted callback copies a pointer and not the
        // key bytes.
        auto lastProtected = std::make_shared<core::SecretBytes>();
        // The task's own context is left unnamed and the store gets this one, so the save is not
        // tied to the task being cancelled.
        const auto bg = core::Context::Background();
        for (const auto& row : *rows) {
          if (!row.Selected) continue;
          const importer::SSHConfigHost& h = row.Host;
          // Counts ticked rows, including those whose key import fails, as the total that
          // countImported works from.
          ++total;
          std::string keyID;
          if (!h.IdentityFile.empty()) {
            // Resolved as the multi-source import resolves it, so that both
            // import paths read the same key file.
            const std::string path = importer::ResolveImportIdentity(h.IdentityFile, h.SourceFile);
            auto got = importIdentityFile(*self->Store, self->Vault.get(), path, h.Alias, byFingerprint);
            keyID = got.keyID;
            // Each protected key overwrites the one before: with three of them needPass is 3, but
            // only the third key's name and bytes reach the key dialog.
            if (got.needsPassphrase) {
              needPass++;
              lastProtectedName = h.Alias + "-key";
              *lastProtected = std::move(got.protectedBytes);
            }
          }
          core::Connection conn;
          conn.FolderID = folder;
          conn.GroupName = "SSH Config";
          conn.KeepAliveSec = 15;
          conn.Name = h.Alias;
          conn.Host = h.HostName;
          conn.Port = h.Port;
          conn.Username = h.User;
          // An empty keyID, from a host without an identity file or a key that was not stored,
          // selects the agent, so no host is saved as key-based without a key.
          conn.AuthType = std::string(keyID.empty() ? core::AuthAgent : core::AuthKey);
          conn.KeyID = keyID;
          conn.JumpChain = h.ProxyJump;
          batch.push_back(std::move(conn));
        }
        importRunCounts n;
        // All hosts are saved in one call after the loop, and the counts for the message are drawn
        // from its result.
        countImported(self->Store->UpsertImportedConnections(bg, std::move(batch)), total, n);
        const int created = n.created, updated = n.updated, failed = n.failed;
        PostTo(weak, [created, updated, failed, needPass, lastProtectedName, lastProtected, finish](Controller& c) {
          auto& st = importsState(c);
          // Comes first so that the rows are back and the busy flag is down before the catalog
          // reloads and the dialog closes.
          finish(c);
          c.ReloadCatalog();
          st.ImportModalOpen = false;
          // Large enough for the texts below: the failure message has 15 three-byte characters and
          // 3 spaces, 48 bytes, and three counts of at most 11 characters bring it to 81.
          char text[160];
          if (failed > 0) {
            std::snprintf(text, sizeof text, "导入完成：新增 %d，更新 %d，保存失败 %d", created, updated, failed);
            c.PushToast(ToastKind::Error, text);
          } else {
            std::snprintf(text, sizeof text, "导入完成：新增 %d，更新 %d", created, updated);
            c.PushToast(ToastKind::Success, text);
          }
          if (needPass > 0) {
            // The last protected key opens in the key dialog; the hosts use the
            // agent meanwhile.
            if (needPass > 1) {
              std::snprintf(text, sizeof text, "%d 项私钥需要口令，已跳过；最后一项已在密钥对话框中打开", needPass);
              c.PushToast(ToastKind::Info, text);
            }
            // The bytes are moved out of the shared holder, so it no longer serves as a second
            // owner of the key.
            if (c.Hooks.openKeyImport) c.Hooks.openKeyImport(lastProtectedName, "", std::move(*lastProtected));
          }
        });
      });
  // The task never ran, so the rows and the busy flag are restored here.
  if (!started) finish(c);
}

// Draws one frame of the dialog from the shared state. The content callback may close it, toggle a
// row or start the import; the check after the shell then cancels a read whose dialog was closed.
void renderSSHConfigImportModal(Controller& c, Frame& f, const Palette& p) {
  auto& st = importsState(c);
  if (!st.ImportModalOpen) return;
  const bool busy = st.sshConfigBusy;
  bool keepOpen = true;
  // While busy the shell writes its close request into a throwaway flag, so a running import
  // cannot be hidden.
  bool* open = busy ? &keepOpen : &st.ImportModalOpen;
  renderModalShell(
      f, open, 520, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        ImDrawList* dl = f.DL();
        bool closed = false;
        const float headerH =
            renderDialogTitleRow(f, "ws-imp-x", "关闭 SSH 配置导入", "导入 ~/.ssh/config", busy, p, o, width, &closed);
        if (closed) st.ImportModalOpen = false;
        // y is the running layout position: each block adds its own height, and the sum is
        // reported to ImGui at the end.
        float y = o.y + headerH + 14;
        const float bx = o.x + 20, bw = width - 40;
        f.TextClipped(ImVec2(bx, y), st.ImportSourcePath, 11, p.TextMuted, bw, true);
        y += f.Measure("~", 11, true).y + 10;
        if (st.sshConfigScanning) {
          // Reading in the background; closing the dialog cancels it.
          const float boxH = 18 * 2 + f.Measure("正在读取配置…", 12).y;
          dl->AddRectFilled(ImVec2(bx, y), ImVec2(bx + bw, y + boxH), Col(p.SubSheet), 8);
          // Spinner, gap and text are measured together so that the group as a whole is centred.
          const float tw = f.Measure("正在读取配置…", 12).x + 11.5f + 8;
          const float tx = bx + (bw - tw) / 2, mid = y + boxH / 2;
          f.Spinner(ImVec2(tx + 11.5f / 2, mid), 11.5f, p.TextMuted);
          f.Text(ImVec2(tx + 11.5f + 8, textTop(f, mid, 12)), "正在读取配置…", 12, p.TextMuted);
          y += boxH;
        } else if (!st.ShownImportList().empty()) {
          // Rows grow with their key and warning lines; only the visible
          // ones are drawn, so a list of many thousands stays cheap.
          std::vector<float> tops;
          auto& list = st.ShownImportList();
          // One entry more than there are rows, so tops[i + 1] - tops[i] gives the height of any
          // row, the last included. A plain row followed by one with key and warning lines gives
          // 0, 42, 112.
          tops.reserve(list.size() + 1);
          float content = 0;
          for (const auto& row : list) {
            tops.push_back(content);
            // These heights must match the line steps used when drawing below, or the text would
            // run out of its row.
            content +=
                38.0f + (row.Host.IdentityFile.empty() ? 0.0f : 14.0f) + (row.Host.Warnings.empty() ? 0.0f : 14.0f) + 4;
          }
          tops.push_back(content);
          const float listH = std::min(260.0f, content);
          ImGui::SetCursorScreenPos(ImVec2(bx, y));
          if (ImGui::BeginChild("ws-imp-list", ImVec2(bw, listH), false,
                                ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground)) {
            const ImVec2 lo = ImGui::GetCursorScreenPos();
            const float rw = bw - (ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize + 4 : 0);
            const float scroll = ImGui::GetScrollY();
            // Finds the first row starting below the scroll position and steps back to the one
            // crossing the top edge. With tops 0, 42, 112 and a scroll of 50 the search gives 2,
            // so drawing starts at row 1.
            std::size_t first = std::size_t(std::upper_bound(tops.begin(), tops.end(), scroll) - tops.begin());
            first = first > 0 ? first - 1 : 0;
            for (std::size_t i = first; i < list.size() && tops[i] < scroll + listH; ++i) {
              auto& row = list[i];
              const float ry = lo.y + tops[i];
              char key[32];
              // Keyed by index, so two rows with the same alias stay separate buttons.
              std::snprintf(key, sizeof key, "ws-imp-%zu", i);
              ImVec2 a(lo.x, ry), b(lo.x + rw, ry + tops[i + 1] - tops[i] - 4);
              auto hit = f.Button(key, a, b, row.Host.Alias, !busy);
              const float s = applyPressMicro(f, key, hit.pressed);
              const ImVec2 mid((a.x + b.x) / 2, (a.y + b.y) / 2);
              // Only the background shrinks under a press; the hit area and the text keep their
              // places.
              const float hw = (b.x - a.x) / 2 * s, hh = (b.y - a.y) / 2 * s;
              f.DL()->AddRectFilled(ImVec2(mid.x - hw, mid.y - hh), ImVec2(mid.x + hw, mid.y + hh),
                                    Col(hit.hovered ? p.Hover : p.SubSheet), 8);
              const float line1 = a.y + 19;
              renderCheckSquare(f, ImVec2(a.x + 12, line1 - 7), row.Selected, p, p.Live);
              const float ax = a.x + 12 + 14 + 10;
              f.TextClipped(ImVec2(ax, textTop(f, line1, 12)), row.Host.Alias, 12, p.TextPrimary, 150, true, 600);
              const float ex = ax + 150 + 10;
              f.TextClipped(ImVec2(ex, textTop(f, line1, 11.5f)), sshConfigEndpoint(row.Host), 11.5f, p.TextSecondary,
                            std::max(10.0f, b.x - 12 - ex), true);
              float nextLine = a.y + 38;
              if (!row.Host.IdentityFile.empty()) {
                const std::string keyLine = "私钥 " + row.Host.IdentityFile;
                textMiddleCut(f, ImVec2(ax, textTop(f, nextLine, 11)), keyLine, 11, p.TextMuted, b.x - 12 - ax, true);
                nextLine += 14;
              }
              if (!row.Host.Warnings.empty()) {
                // What the import cannot carry over for this host.
                textMiddleCut(f, ImVec2(ax, textTop(f, nextLine, 11)), "提示 " + rowWarning(row.Host), 11, p.Vermilion,
                              b.x - 12 - ax);
              }
              if (hit.clicked && !busy) row.Selected = !row.Selected;
            }
            // Rows outside the view were not submitted, so the cursor is moved to the full height
            // and an empty item placed there; without it the scroll range would be too short.
            ImGui::SetCursorScreenPos(ImVec2(lo.x, lo.y + content));
            ImGui::Dummy(ImVec2(1, 0));
          }
          // ImGui requires this call even when BeginChild returned false.
          ImGui::EndChild();
          y += listH;
        } else {
          const float boxH = 18 * 2 + f.Measure("未发现可导入主机", 12).y;
          dl->AddRectFilled(ImVec2(bx, y), ImVec2(bx + bw, y + boxH), Col(p.SubSheet), 8);
          const float tw = f.Measure("未发现可导入主机", 12).x;
          f.Text(ImVec2(bx + (bw - tw) / 2, y + 18), "未发现可导入主机", 12, p.TextMuted);
          y += boxH;
        }
        y += 14;
        // Footer.
        const float footerH = std::max(50.0f, controlSize(f, 31) + 18);
        dl->AddLine(ImVec2(o.x, y), ImVec2(o.x + width, y), Col(p.BorderSubtle));
        const float bh = controlSize(f, 31);
        const float by = y + (footerH - bh) / 2;
        float right = o.x + width - 20;
        // The buttons are laid out from the right edge leftwards; without this one the close
        // button takes its place.
        if (!st.ShownImportList().empty() && !st.sshConfigScanning) {
          const float lw = f.Measure("导入所选", 12).x;
          const float sw = busy ? 11.5f + 6 : 0;
          const float w = 32 + sw + lw;
          ImVec2 a(right - w, by), b(right, by + bh);
          auto hit = f.Button("ws-imp-ok", a, b, "导入所选", !busy);
          dl->AddRectFilled(a, b, ColA(p.InvertBg, busy ? kBusyOpacity : 1), 7);
          float tx = a.x + 16;
          if (busy) {
            f.Spinner(ImVec2(tx + 11.5f / 2, (a.y + b.y) / 2), 11.5f, p.InvertFg);
            if (auto* rec = f.Recorded("ws-imp-ok")) rec->Spinner = true;
            tx += sw;
          }
          f.Text(ImVec2(tx, textTop(f, (a.y + b.y) / 2, 12)), "导入所选", 12, p.InvertFg, false, 600);
          // The rows are already drawn at this point, which matters because the import moves
          // ImportList away. The local busy keeps its old value until the next frame.
          if (hit.clicked && !busy) runSSHConfigImport(c);
          right = a.x - 10;
        }
        {
          const float lw = f.Measure("关闭", 12).x;
          const float w = 26 + lw;
          ImVec2 a(right - w, by), b(right, by + bh);
          auto hit = f.Button("ws-imp-c", a, b, "关闭", !busy);
          if (hit.hovered) dl->AddRectFilled(a, b, Col(p.Hover), 7);
          f.Text(ImVec2(a.x + 13, textTop(f, (a.y + b.y) / 2, 12)), "关闭", 12, p.TextSecondary);
          if (hit.clicked && !busy) st.ImportModalOpen = false;
        }
        y += footerH;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      "导入 ~/.ssh/config", kListDialogTallest);
  // Closed while it reads (the close buttons or Escape): the read stops.
  if (!st.ImportModalOpen && st.sshConfigScanning) CancelSSHConfigScan(c);
}

}  // namespace workspace
