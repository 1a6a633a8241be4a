// The remote-file scenes: a demo server tab whose listings, transfers and
// editor session are filled in without a connection (screenshot mode takes
// no input, so nothing ever asks its file service).
#include <memory>

#include "internal/ui/files/files.h"
#include "internal/ui/scenes/smoke.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/window_appearance.h"

namespace workspace {

namespace {

// Builds one listing row. The size, permission and time texts are stored as given, so the caller
// must keep perm and octal in step, such as "-rw-r--r--" with 0644.
sftp::FileEntry demoEntry(const std::string& dir, const std::string& name, bool isDir, const char* size,
                          const char* perm, int octal, const char* mod) {
  sftp::FileEntry e;
  e.Name = name;
  // The root case avoids a double slash: "/" and "logs" give "/logs", while "/srv/app" and "logs"
  // give "/srv/app/logs".
  e.FullPath = dir == "/" ? "/" + name : dir + "/" + name;
  e.IsDir = isDir;
  e.IsCode = !isDir && (name.ends_with(".yaml") || name.ends_with(".py") || name.ends_with(".conf") ||
                        name.ends_with(".md") || name.ends_with(".json"));
  // 0100 is the owner's execute bit: 0755 has it and 0644 does not. Directories are left out
  // because their execute bit means they can be entered.
  e.IsExec = !isDir && (octal & 0100) != 0;
  e.SizeText = size;
  e.PermText = perm;
  e.Octal = octal;
  e.ModeKnown = true;
  e.ModText = mod;
  return e;
}

// Returns the rows in display order: the parent row, then directories, then files. Nothing sorts
// them here, so a new row belongs in its group.
std::vector<sftp::FileEntry> demoListing(const std::string& dir, bool remote) {
  sftp::FileEntry up;
  up.Name = "..";
  // Cuts at the last slash: "/srv/app" gives "/srv".
  up.FullPath = dir.substr(0, dir.rfind('/'));
  up.IsParent = true;
  up.IsDir = true;
  std::vector<sftp::FileEntry> rows{up};
  if (remote) {
    rows.push_back(demoEntry(dir, "config", true, "-", "drwxr-xr-x", 0755, "09:12"));
    rows.push_back(demoEntry(dir, "logs", true, "-", "drwxr-x---", 0750, "昨天"));
    rows.push_back(demoEntry(dir, "releases", true, "-", "drwxr-xr-x", 0755, "12-03"));
    rows.push_back(demoEntry(dir, "app.yaml", false, "2.4 KiB", "-rw-r--r--", 0644, "09:40"));
    rows.push_back(demoEntry(dir, "deploy.sh", false, "1.1 KiB", "-rwxr-xr-x", 0755, "12-05"));
    rows.push_back(demoEntry(dir, "nginx.conf", false, "3.8 KiB", "-rw-r--r--", 0644, "12-04"));
    rows.push_back(demoEntry(dir, "运维手册.md", false, "18 KiB", "-rw-r--r--", 0644, "11-28"));
    rows.push_back(demoEntry(dir, "backup-2026-12-01.tar.gz", false, "412 MiB", "-rw-------", 0600, "12-01"));
  } else {
    rows.push_back(demoEntry(dir, "dist", true, "-", "drwxr-xr-x", 0755, "08:55"));
    rows.push_back(demoEntry(dir, "scripts", true, "-", "drwxr-xr-x", 0755, "12-02"));
    rows.push_back(demoEntry(dir, "app.yaml", false, "2.3 KiB", "-rw-r--r--", 0644, "09:38"));
    rows.push_back(demoEntry(dir, "report.pdf", false, "1.6 MiB", "-rw-r--r--", 0644, "12-06"));
    rows.push_back(demoEntry(dir, "发布说明.txt", false, "4.2 KiB", "-rw-r--r--", 0644, "12-06"));
  }
  return rows;
}

// Uses one relative name for the title and both paths, so "dist/app-1.4.2.tar.gz" lands under
// /home/ops/project/ and /srv/app/ alike. The session id must stay equal to the tab id set in
// prepareFilesSmokeScene.
TransferItem demoTransfer(const char* id, TransferStatus status, TransferDirection dir, const char* local,
                          std::int64_t done, std::int64_t total, std::int64_t speed, const char* msg) {
  TransferItem t;
  t.ID = id;
  t.SessionID = "smoke-files";
  t.Name = local;
  t.Status = status;
  t.Direction = dir;
  t.HostName = "web-01.example.test";
  t.LocalPath = std::string("/home/ops/project/") + local;
  t.RemotePath = std::string("/srv/app/") + local;
  t.DoneBytes = done;
  t.TotalBytes = total;
  t.SpeedBps = speed;
  t.ErrorMsg = msg;
  return t;
}

}  // namespace

// Builds the server tab that the scenes share, then sets the stage by scene name. A name that
// matches no branch still gets the tab and returns Ok, with the stage mode left as it was.
core::Status prepareFilesSmokeScene(Controller& c, std::string_view scene) {
  auto tab = std::make_shared<SessionTab>();
  tab->ID = "smoke-files";
  tab->Title = "web-01";
  tab->ConnCfg.Name = "web-01";
  tab->ConnCfg.Host = "web-01.example.test";
  tab->ConnCfg.Port = 22;
  tab->ConnCfg.Username = "ops";
  tab->State = SessionState::Connected;
  tab->RemoteCWD = "/srv/app";
  tab->LocalCWD = "/home/ops/project";
  auto term = widgets::Terminal::NewDetached({});
  // The text is fed as raw terminal output, hence \r\n for each line end and the escape codes that
  // switch green on and off.
  term->Feed(
      "ops@web-01:/srv/app$ systemctl status app --no-pager\r\n"
      "\x1b[32m●\x1b[0m app.service - demo application\r\n"
      "     Active: \x1b[32mactive (running)\x1b[0m since Tue 2026-12-15 06:58:12 UTC\r\n"
      "ops@web-01:/srv/app$ ");
  tab->Term = term;
  auto& dial = tabDial(*tab);
  dial.SFTPSvc = std::make_shared<sftp::Service>(nullptr);
  dial.RemoteFiles = demoListing(tab->RemoteCWD, true);
  // One closed-menu flag per row, so the sizes must follow the listings: 9 remote rows and 6 local
  // ones, each count including the parent row.
  dial.RemoteMenus.assign(dial.RemoteFiles.size(), false);
  auto& files = tabFiles(*tab);
  files.LocalFiles = demoListing(tab->LocalCWD, false);
  files.LocalMenus.assign(files.LocalFiles.size(), false);
  // Must equal the FullPath that demoEntry builds for app.yaml, or no row matches the selection.
  files.remoteFilePane.selectedPath = "/srv/app/app.yaml";
  c.Sessions.push_back(tab);
  // Tab indexes start at 1 because 0 is the hub, so the size after the push is the index of the
  // new tab.
  c.SwitchActiveTab(int(c.Sessions.size()));
  // Tested apart from the branches below, so "files-light" turns light here and still gets the
  // bottom layout.
  if (scene.ends_with("-light")) SetDarkMode(c, false, false);

  if (scene == "files-right") {
    c.StageMode = 1;
    c.SftpRightSide = true;
  } else if (scene == "files-bottom" || scene == "files-light") {
    c.StageMode = 1;
    c.SftpRightSide = false;
    filesViewState(c).DualPane = true;
  } else if (scene.starts_with("files-editor")) {
    c.StageMode = 2;
    auto ed = std::make_shared<EditorSession>();
    const std::string latest =
        "server:\n  port: 8080\n  workers: 4\nlog:\n  level: info\n  path: /srv/app/logs\n# 由发布脚本维护\n";
    std::string mine =
        "server:\n  port: 8443\n  workers: 8\n  tls: true\nlog:\n  level: info\n  path: /srv/app/logs\n# "
        "由发布脚本维护\n";
    // The wrap scenes: the edit view with lines longer than the view.
    const bool wrap = scene.starts_with("files-editor-wrap");
    // Added before SetText below, so the long lines reach the edit buffer; latest stays short.
    if (wrap) {
      mine += "# rollout: canary 10% for 15 min, then 50% for 30 min, then all hosts; abort on p99 latency above "
              "800 ms or an error rate above 1% over any five-minute window\n"
              "allowed_origins: [\"https://console.example.test\", \"https://ops.example.test\", "
              "\"https://status.example.test\"]\n";
    }
    ed->FilePath = "/srv/app/app.yaml";
    ed->DisplayName = "app.yaml";
    ed->IsRemote = true;
    ed->Encoding = "UTF-8 · LF";
    ed->PermText = "0644";
    ed->OrigBuf = std::make_shared<TextBuffer>(latest);
    // A buffer of its own, not a second pointer to OrigBuf: SetText then changes only the edited
    // side and the two differ in port, workers and tls.
    ed->EditBuf = std::make_shared<TextBuffer>(latest);
    ed->EditBuf->SetText(mine);
    // The editor and the diff view refer to the same two buffers. Replacing OrigBuf or EditBuf
    // later without updating these four links would leave the views on the old text.
    ed->EdState.Buffer = ed->EditBuf;
    ed->EdState.DiffBase = ed->OrigBuf;
    ed->DiffState.Old = ed->OrigBuf;
    ed->DiffState.New = ed->EditBuf;
    // The plain editor scenes show a save conflict as a diff; the wrap scenes show the edit view
    // with no error.
    ed->ShowDiff = !wrap;
    ed->HasConflict = !wrap;
    ed->SaveError = !wrap;
    if (!wrap) {
      ed->reviewedContent = latest;
      ed->StatusMsg = "文件已被修改，请核对差异";
    }
    files.Editor = ed;
  } else if (scene.starts_with("files-transfers")) {
    c.StageMode = 1;
    // Held to the end of the branch, so the list is never seen half replaced by code that takes
    // the same lock.
    std::lock_guard l(c.Transfers->Mu);
    auto& items = c.Transfers->Items;
    items.clear();
    // 30 of 84 MiB at 6 MiB/s: about 36% done, with 9 seconds left.
    items.push_back(demoTransfer("smoke-x1", TransferStatus::Running, TransferDirection::Upload,
                                 "dist/app-1.4.2.tar.gz", 31'457'280, 88'080'384, 6'291'456, ""));
    // 3 of 12 MiB, matching the 3 of 12 files set below, so both measures say 25%.
    auto tree = demoTransfer("smoke-x2", TransferStatus::Paused, TransferDirection::Download, "logs", 3 * 1'048'576,
                             12 * 1'048'576, 0, "已暂停");
    // The directory fields are not parameters of demoTransfer and must be set before push_back
    // copies the item.
    tree.IsDir = true;
    tree.DoneFiles = 3;
    tree.TotalFiles = 12;
    items.push_back(tree);
    // 512 KiB of about 1.6 MiB, roughly 31%; the total agrees with the size of report.pdf in the
    // local listing.
    items.push_back(demoTransfer("smoke-x3", TransferStatus::Failed, TransferDirection::Upload, "report.pdf", 524'288,
                                 1'677'722, 0, "sftp: 连续 20 秒无字节进展，看门狗已熔断僵死通道"));
    // Done equals total, and 3,891 bytes is the 3.8 KiB listed for nginx.conf.
    items.push_back(
        demoTransfer("smoke-x4", TransferStatus::Done, TransferDirection::Download, "nginx.conf", 3'891, 3'891, 0, ""));
    c.ShowTransfers = true;
  }
  return core::Ok();
}

}  // namespace workspace
