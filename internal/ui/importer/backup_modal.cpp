// The encrypted backup dialog: a mode, a passphrase and one button that runs
// the file chooser, the bundle and the file I/O, reporting back through
// PostUI. The typed passphrase is wiped after every attempt and whenever the
// dialog closes.

#include <imgui.h>

#include <cstdio>
#include <filesystem>

#include "internal/backup/bundle.h"
#include "internal/backup/file.h"
#include "internal/platform/folders.h"
#include "internal/ui/importer/imports.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

using theme::Palette;

namespace {

// The raised backupGen becomes part of the passphrase field's key, so the next frame draws a new
// field that has no tie to the old text.
void wipeBackupPassphrase(Controller& c) {
  auto& st = importsState(c);
  if (!c.BackupModal.Passphrase.empty()) core::Wipe(c.BackupModal.Passphrase);
  st.backupGen++;
  wipeImGuiInputState();
}

// Clearing Busy makes the dialog usable again while it stays open with the message. The passphrase
// was wiped when the attempt began, so a retry needs it typed again.
void finishWithError(Controller& c, const std::string& msg) {
  c.BackupModal.Busy = false;
  c.BackupModal.IsErr = true;
  c.BackupModal.StatusMsg = vault::SanitizeLogText(msg);
}

std::string todaysBackupName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return backupDefaultFileName(local);
}

// The passphrase field: a caption and a hidden input.
float renderPassphraseInput(Frame& f, const std::string& key, std::string* value, bool busy, const Palette& p,
                            ImVec2 pos, float width) {
  f.Text(pos, "备份加密口令", 11.5f, p.TextSecondary);
  const float capH = f.Measure("备份加密口令", 11.5f).y;
  const float h = controlSize(f, 36);
  ImVec2 a(pos.x, pos.y + capH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  // The field is locked while a task runs, as the attempt already works on its own copy of the
  // passphrase.
  ImGui::BeginDisabled(busy);
  renderBareInput(f, key, "至少 4 位", value, false, 13.0f, a.x + 11, (a.y + b.y) / 2, width - 22, p,
                  ImGuiInputTextFlags_Password);
  ImGui::EndDisabled();
  return capH + 5 + h;
}

// Asks for the file first, then reads and imports it on a task, then reports through PostTo. Each
// way out has to clear Busy, or the dialog could neither be closed nor used again.
void startRestore(Controller& c, std::shared_ptr<core::SecretBytes> pass) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  if (!c.Hooks.chooseFiles) {
    c.BackupModal.Busy = false;
    return;
  }
  FileChooserRequest req;
  req.Title = "选择 .vlb 备份文件";
  c.Hooks.chooseFiles(req, [weak, pass](FileChooserResult res) {
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    // A cancelled chooser is not an error: the dialog stays open without a message.
    if (!res || res->empty()) {
      self->BackupModal.Busy = false;
      return;
    }
    std::string path = res->front();
    self->Tasks.Go([weak, pass, path](const core::Context&) {
      // This strong reference lives until the task ends, keeping the controller alive while
      // ImportBundle uses its Store and Vault.
      auto self = weak.lock();
      if (!self) return;
      // Called on the task, so it touches no dialog state itself: it clears the passphrase and
      // posts a copy of the message to the UI.
      auto fail = [&](const std::string& msg) {
        pass->Reset();
        PostTo(weak, [msg](Controller& c) { finishWithError(c, msg); });
      };
      // Declared outside the try block so the result can still be examined after it; the import
      // overwrites this starting value.
      core::Result<backup::ImportStats> stats = core::Fail("");
      try {
        auto bytes = backup::ReadBackupFile(path);
        if (!bytes) return fail(bytes.error().Message());
        stats = backup::ImportBundle(core::Context::Background(), *self->Store, self->Vault.get(), *bytes,
                                     pass->view());
      } catch (const std::exception& e) {
        // Out of memory and the like: the dialog says so and stays usable.
        return fail(std::string("恢复备份失败：") + e.what());
      }
      pass->Reset();
      if (!stats) return fail(stats.error().Message());
      PostTo(weak, [s = *stats](Controller& c) {
        c.BackupModal.Busy = false;
        // The import wrote to the store, so the catalog is reloaded for the restored entries to
        // show up.
        c.ReloadCatalog();
        c.BackupModal.Open = false;
        wipeBackupPassphrase(c);
        char text[160];
        // The skipped part is named only when there is one: 3 hosts, 2 keys and 1 skipped
        // credential use the long text, 0 skipped the short one.
        if (s.SkippedSecrets > 0) {
          std::snprintf(text, sizeof text, "已恢复 %lld 台主机、%lld 把密钥（跳过 %lld 项本机专用凭据）",
                        static_cast<long long>(s.Connections), static_cast<long long>(s.SSHKeys),
                        static_cast<long long>(s.SkippedSecrets));
        } else {
          std::snprintf(text, sizeof text, "已恢复 %lld 台主机、%lld 把密钥", static_cast<long long>(s.Connections),
                        static_cast<long long>(s.SSHKeys));
        }
        c.PushToast(ToastKind::Success, text);
      });
    });
  });
}

// Works in the opposite order to startRestore: the bundle is built first and the chooser comes
// after. The passphrase is thus cleared before the save dialog opens, and a failed export never
// asks for a file name.
void startExport(Controller& c, std::shared_ptr<core::SecretBytes> pass) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, pass](const core::Context&) {
    auto self = weak.lock();
    if (!self) return;
    auto file = backup::ExportBundle(core::Context::Background(), *self->Store, self->Vault.get(), pass->view());
    pass->Reset();
    if (!file) {
      PostTo(weak, [msg = file.error().Message()](Controller& c) { finishWithError(c, msg); });
      return;
    }
    // Shared, so the callbacks and the writing task pass on a pointer instead of copying the whole
    // bundle.
    auto bytes = std::make_shared<core::Bytes>(std::move(*file));
    PostTo(weak, [weak, bytes](Controller& c) {
      if (!c.Hooks.chooseFiles) {
        c.BackupModal.Busy = false;
        return;
      }
      // The save dialog proposes the day's default name in the downloads
      // folder; a file chosen there that exists was agreed to be replaced.
      FileChooserRequest req;
      req.Title = "保存加密备份";
      req.Save = true;
      req.SaveName = todaysBackupName();
      std::string downloads = platform::UserDownloadsDir();
      std::error_code ec;
      // The error_code overload reports a failed lookup as false instead of throwing; StartDir
      // then keeps its default.
      if (!downloads.empty() && std::filesystem::is_directory(downloads, ec)) req.StartDir = downloads;
      c.Hooks.chooseFiles(req, [weak, bytes](FileChooserResult res) {
        auto self = weak.lock();
        if (!self || self->Closed()) return;
        if (!res || res->empty() || res->front().empty()) {
          self->BackupModal.Busy = false;  // the exported bytes are dropped
          return;
        }
        // Writing goes back to a background task, since the chooser's callback changes dialog
        // state directly and should not wait on the disk.
        self->Tasks.Go([weak, bytes, path = res->front()](const core::Context&) {
          core::Status written = backup::WriteBackupFile(path, *bytes);
          PostTo(weak, [written, path](Controller& c) {
            // The dialog stays open with the error, but the bundle is dropped, so another try runs
            // the export from the start.
            if (!written) {
              finishWithError(c, written.error().Message());
              return;
            }
            c.BackupModal.Busy = false;
            c.BackupModal.Open = false;
            wipeBackupPassphrase(c);
            c.PushToast(ToastKind::Success, "已导出备份：" + std::filesystem::path(path).filename().string());
          });
        });
      });
    });
  });
}

}  // namespace

// tm counts years from 1900 and months from 0: tm_year 124, tm_mon 2 and tm_mday 5 give 20240305.
// The remainders bound the digits so that the name fits the buffer.
std::string backupDefaultFileName(const std::tm& local) {
  char name[64];
  std::snprintf(name, sizeof name, "velmora-backup-%04d%02d%02d.vlb", (local.tm_year + 1900) % 10000,
                (local.tm_mon + 1) % 100, local.tm_mday % 100);
  return name;
}

void OpenBackupModal(Controller& c, bool restore) {
  // A running attempt keeps its state and mode, so the dialog is just shown again and the restore
  // argument is ignored.
  if (c.BackupModal.Busy) {
    c.BackupModal.Open = true;
    return;
  }
  // Must come before the state is replaced: assigning a fresh state would drop the old passphrase
  // string without wiping it.
  wipeBackupPassphrase(c);
  c.BackupModal = BackupModalState{};
  c.BackupModal.Open = true;
  c.BackupModal.IsImport = restore;
}

void runBackupAction(Controller& c) {
  auto& m = c.BackupModal;
  if (m.Busy) return;
  // Set before either path starts, so a second click returns above. startRestore and startExport
  // take over the duty to clear it.
  m.Busy = true;
  m.StatusMsg.clear();
  m.IsErr = false;
  // The copy has to be taken before the wipe on the next line, which empties the field it reads
  // from.
  auto pass = std::make_shared<core::SecretBytes>(std::string_view(m.Passphrase));
  wipeBackupPassphrase(c);
  if (m.IsImport) {
    startRestore(c, std::move(pass));
  } else {
    startExport(c, std::move(pass));
  }
}

void renderBackupModal(Controller& c, Frame& f, const Palette& p) {
  auto& st = importsState(c);
  auto& m = c.BackupModal;
  if (!m.Open) {
    // Catches a dialog closed by other code between frames; backupWasOpen limits the wipe to the
    // first frame after closing.
    if (st.backupWasOpen) wipeBackupPassphrase(c);
    st.backupWasOpen = false;
    return;
  }
  st.backupWasOpen = true;
  const bool busy = m.Busy;
  bool keepOpen = true;
  // While busy the shell gets a throwaway flag, so closing it from there cannot clear m.Open under
  // a running task.
  bool* open = busy ? &keepOpen : &m.Open;
  // Goes into the input's key, for example "vlb-pw#3" becoming "vlb-pw#4" after a wipe.
  const std::string gen = "#" + std::to_string(st.backupGen);
  renderModalShell(
      f, open, 440, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        ImDrawList* dl = f.DL();
        // Header.
        bool closed = false;
        const float headerH =
            renderDialogTitleRow(f, "vlb-x", "关闭加密备份", "加密备份 (.vlb)", busy, p, o, width, &closed);
        if (closed) m.Open = false;
        float y = o.y + headerH + 12;
        // Mode pills.
        ImVec2 ps = renderSegmentedPills(
            f, "vlb-mode", {"导出备份", "恢复备份"}, m.IsImport ? 1 : 0,
            [&](int i) {
              if (busy) return;
              // Switching modes drops the last attempt's message but keeps the typed passphrase.
              m.IsImport = i == 1;
              m.StatusMsg.clear();
              m.IsErr = false;
            },
            p, ImVec2(o.x + 20, y), width - 40);
        y += ps.y + 4 + 14;
        // Body: as tall in both modes, so that switching moves nothing.
        const float bx = o.x + 20, bw = width - 40;
        const float bodyTop = y;
        y += renderPassphraseInput(f, "vlb-pw" + gen, &m.Passphrase, busy, p, ImVec2(bx, y), bw);
        if (!m.StatusMsg.empty()) {
          y += 11;
          y += renderShownError(f, p, "vlb-status", m.StatusMsg, ImVec2(bx, y), bw, 11.5f, p.Vermilion);
        }
        y += 14;
        // The max keeps the body at least as tall as what was just drawn, so the footer cannot
        // cover the status text.
        y = bodyTop + std::max(y - bodyTop, tabbedBodyHeight(f, "backup-dialog", y - bodyTop, 0, y - o.y));
        // Footer.
        const float footerH = std::max(50.0f, controlSize(f, 31) + 18);
        dl->AddLine(ImVec2(o.x, y), ImVec2(o.x + width, y), Col(p.BorderSubtle));
        const std::string label = m.IsImport ? "选择文件恢复..." : "导出...";
        if (invertedFooterAction(f, "vlb-go", label, busy, p, o.x + width - 20, y + footerH / 2)) runBackupAction(c);
        y += footerH;
        // The parts above are placed by absolute position, so the cursor returns to the origin and
        // one Dummy claims the full area for ImGui's layout.
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      "加密备份 (.vlb)");
  // The dialog was closed during this frame. Wiping now and clearing the flag spares the next
  // frame a second wipe.
  if (!m.Open) {
    wipeBackupPassphrase(c);
    st.backupWasOpen = false;
  }
}

}  // namespace workspace
