// The import and backup scenes: the backup dialog on each side, the import
// dialog with the demo batch (also with warnings and a failed import) and the
// ~/.ssh/config list, all filled in without touching the user's files.
#include <string>

#include "internal/ui/importer/imports.h"
#include "internal/ui/scenes/smoke.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/window_appearance.h"

namespace workspace {

namespace {

void prepareSSHConfigScene(Controller& c) {
  auto& st = importsState(c);
  st.ImportSourcePath = "/home/demo/.ssh/config";
  st.ImportList.clear();
  auto add = [&](const char* alias, const char* host, const char* user, std::int64_t port, const char* key,
                 bool selected) {
    importer::SSHConfigHost h;
    h.Alias = alias;
    h.HostName = host;
    h.User = user;
    h.Port = port;
    h.IdentityFile = key;
    h.SourceFile = st.ImportSourcePath;
    st.ImportList.push_back(ImportCandidate{h, selected});
  };
  add("gateway", "gw.example.test", "ops", 22, "/home/demo/.ssh/id_ed25519", true);
  add("deploy-01", "192.0.2.40", "deploy", 2222, "", true);
  add("backup-v6", "2001:db8::20", "backup", 22, "/home/demo/.ssh/backup_rsa", false);
  add("lab-proxy", "lab.example.test", "ops", 22, "", true);
  st.ImportList.back().Host.Warnings = {
      st.ImportSourcePath + ": lab-proxy: ProxyCommand nc -X 5 -x proxy.example.test:1080 lab.example.test 22 is not "
      "a jump through ssh; imported without it"};
  st.ImportModalOpen = true;
}

void prepareMultiImportScene(Controller& c, bool warnings) {
  OpenMultiImportModal(c);
  importer::ImportBatchResult batch;
  batch.FilesScanned = warnings ? 4 : 3;
  auto add = [&](const char* name, const char* source, const char* group, const char* host, std::int64_t port,
                 const char* user) {
    importer::ImportedSession s;
    s.Source = source;
    s.SourceFile = std::string("exports/ssh-sessions/") + source;
    s.Name = name;
    s.GroupName = group;
    s.Host = host;
    s.Port = port;
    s.Username = user;
    s.AuthType = "password";
    batch.Sessions.push_back(std::move(s));
  };
  add("网关巡检", "finalshell", "运维", "gw.example.test", 22, "ops");
  add("应用部署", "xshell", "应用服务", "192.0.2.40", 2222, "deploy");
  add("异地备份", "putty_reg", "存储", "2001:db8::20", 22, "backup");
  if (warnings) {
    // The importer's own sentences, as a scan of such a folder gives them.
    batch.Warnings = {
        "exports/ssh-sessions/finalshell_connect_config.json: session 4: skipped non-SSH session",
        "exports/ssh-sessions/应用部署.xsh: encrypted password skipped; re-enter it in Velmora Vault or unlock the "
        "Vault to use an existing credential",
        "exports/ssh-sessions/termius.json: session 2: inline private key skipped; import it into Velmora Vault "
        "separately",
        "exports/ssh-sessions/notes.txt: unrecognized session export format"};
  }
  auto& m = importsState(c).MultiImport;
  m.ApplyBatchResult("exports/ssh-sessions", batch);
  if (warnings) {
    m.warningsExpanded = true;
    m.Candidates[1].Selected = false;
    m.ErrorMsg = "新增 1 / 更新 0 / 失败 1";
  }
}

}  // namespace

bool isImportSmokeScene(std::string_view scene) {
  if (scene.ends_with("-light")) scene.remove_suffix(6);
  return scene == "multi-import" || scene == "multi-import-warnings" || scene == "ssh-config-import" ||
         scene == "backup-export" || scene == "backup-restore";
}

core::Status prepareImportSmokeScene(Controller& c, std::string_view scene) {
  if (scene.ends_with("-light")) {
    scene.remove_suffix(6);
    SetDarkMode(c, false, false);
  }
  if (scene.starts_with("backup-")) {
    const bool restore = scene == "backup-restore";
    OpenBackupModal(c, restore);
    c.BackupModal.Passphrase = "demo-pass";
    if (restore) {
      c.BackupModal.IsErr = true;
      c.BackupModal.StatusMsg = "backup: 备份解锁口令错误或备份文件已被篡改";
    }
  } else if (scene == "ssh-config-import") {
    prepareSSHConfigScene(c);
  } else {
    prepareMultiImportScene(c, scene == "multi-import-warnings");
  }
  return core::Ok();
}

}  // namespace workspace
