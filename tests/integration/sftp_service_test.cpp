// The SFTP file service against a real sshd (internal-sftp): listings, the
// small operations, editor files, a server without posix-rename, and the
// /tmp fallback as an unprivileged account.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/core/id.h"
#include "tests/integration/sftp_support.h"

namespace sftp {
namespace {

using namespace sftptest;

class SftpService : public PeerServiceTest {};

TEST_F(SftpService, ListingsWithFilesLinksAndTenThousandEntries) {
  RemoteDir d;
  d.Write("b.txt", "bb");
  d.Write("A/x", "x");
  d.Write("a", "aaa", 0750);
  d.Write("SETUP.YAML", "k: v\n");
  fs::create_directory(d / "b.json");
  d.Own(d / "b.json");
  fs::create_directory_symlink(d / "A", d / "linkdir");
  d.Own(d / "linkdir");
  auto rows = svc_->ListRemoteDir(core::Context(), d.path() + "/");
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> names;
  for (auto& r : *rows) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"..", "A", "b.json", "a", "b.txt", "linkdir", "SETUP.YAML"}));
  const auto& parent = (*rows)[0];
  EXPECT_EQ(parent.FullPath, RemoteParent(d.path()));
  EXPECT_EQ(parent.PermText, "drwxr-xr-x");
  EXPECT_EQ(parent.ModText, "上级");
  const auto& dirJson = (*rows)[2];
  EXPECT_TRUE(dirJson.IsDir);
  EXPECT_FALSE(dirJson.IsCode);
  EXPECT_EQ(dirJson.SizeText, "—");
  EXPECT_EQ(dirJson.FullPath, d / "b.json");
  const auto& a = (*rows)[3];
  EXPECT_TRUE(a.IsExec);
  EXPECT_EQ(a.Octal, 0750);
  EXPECT_EQ(a.PermText, "-rwxr-x---");
  EXPECT_EQ(a.SizeText, "3 B");
  const auto& link = (*rows)[5];
  EXPECT_FALSE(link.IsDir);
  EXPECT_EQ(link.PermText[0], 'L');
  EXPECT_TRUE((*rows)[6].IsCode);

  auto root = svc_->ListRemoteDir(core::Context(), "/");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->front().IsParent);
  auto dot = svc_->ListRemoteDir(core::Context(), "");
  ASSERT_TRUE(dot);
  EXPECT_TRUE(dot->front().IsParent);
  EXPECT_EQ(dot->front().FullPath, ".");
  auto wd = svc_->Getwd(core::Context());
  ASSERT_TRUE(wd);
  EXPECT_EQ(*wd, "/home/velmora-t1");

  // 10,000 entries.
  fs::create_directory(d / "many");
  for (int i = 0; i < 10000; ++i) {
    std::ofstream(d / "many" + "/f" + std::to_string(i)).put('x');
  }
  auto many = svc_->ListRemoteDir(core::Context(), d / "many");
  ASSERT_TRUE(many) << many.error().Message();
  ASSERT_EQ(many->size(), 10001u);
  EXPECT_TRUE(std::is_sorted(many->begin() + 1, many->end(),
                             [](const FileEntry& x, const FileEntry& y) { return x.Name < y.Name; }));

  auto missing = svc_->ListRemoteDir(core::Context(), d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotExist()));
}

TEST_F(SftpService, SmallOperations) {
  RemoteDir d;
  ASSERT_TRUE(svc_->MkdirRemote(core::Context(), d / "new"));
  EXPECT_FALSE(svc_->MkdirRemote(core::Context(), d / "x/y"));  // parent missing
  ASSERT_TRUE(svc_->CreateEmptyRemoteFile(core::Context(), d / "empty"));
  EXPECT_FALSE(svc_->CreateEmptyRemoteFile(core::Context(), d / "empty"));
  ASSERT_TRUE(svc_->ChmodRemote(core::Context(), d / "empty", 0600));
  auto st = svc_->StatRemote(core::Context(), d / "empty");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->perm & 0777, 0600u);
  EXPECT_TRUE(st->IsRegular());
  auto none = svc_->StatRemote(core::Context(), d / "none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrNotExist()));

  // A plain rename never replaces an existing target, even where the
  // server offers posix-rename.
  d.Write("keep", "keep");
  ASSERT_TRUE(svc_->HasPosixRename());
  EXPECT_FALSE(svc_->RenameRemote(core::Context(), d / "empty", d / "keep"));
  EXPECT_EQ(Slurp(d / "keep"), "keep");
  ASSERT_TRUE(svc_->RenameRemote(core::Context(), d / "empty", d / "moved"));
  // replaceRemote does replace here.
  ASSERT_TRUE(svc_->replaceRemote(core::Context(), d / "moved", d / "keep"));
  EXPECT_EQ(Slurp(d / "keep"), "");

  // Removal of files and empty folders.
  ASSERT_TRUE(svc_->RemoveRemote(core::Context(), d / "keep"));
  ASSERT_TRUE(svc_->RemoveRemote(core::Context(), d / "new"));
  EXPECT_FALSE(fs::exists(d / "new"));

  // Permission errors.
  auto denied = svc_->MkdirRemote(core::Context(), "/root/velmora-nope");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(IsPermissionDeniedError(denied.error()));
  EXPECT_TRUE(core::Is(denied.error(), ErrPermission()));
}

TEST_F(SftpService, RecursiveRemovalLinksAndDepthLimit) {
  RemoteDir d;
  d.Write("target/keep.txt", "k");
  d.Write("tree/a/b/c.txt", "c");
  d.Write("tree/top.txt", "t");
  fs::create_directory_symlink(d / "target", d / "tree/a/link");
  d.Own(d / "tree/a/link");
  ASSERT_TRUE(svc_->RemoveRemoteRecursive(core::Context(), d / "tree"));
  EXPECT_FALSE(fs::exists(d / "tree"));
  EXPECT_TRUE(fs::exists(d / "target/keep.txt"));  // the link was removed, not followed

  // A link to a directory as the starting path removes the link only.
  fs::create_directory_symlink(d / "target", d / "l2");
  d.Own(d / "l2");
  ASSERT_TRUE(svc_->RemoveRemoteRecursive(core::Context(), d / "l2"));
  EXPECT_TRUE(fs::exists(d / "target/keep.txt"));

  // An entry 33 levels below fails after removing what came first.
  std::string p = d / "deep";
  d.Write("deep/aaa.txt", "first");
  for (int i = 1; i <= 33; ++i) p += "/d" + std::to_string(i);
  fs::create_directories(p);
  std::ofstream(p + "/f").put('x');
  ASSERT_EQ(testsupport::RunCommand("chown -R velmora-t1: " + d.path()), 0);
  auto r = svc_->RemoveRemoteRecursive(core::Context(), d / "deep");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sftp: 删除目录层级超过安全上限 (32 层)");
  EXPECT_FALSE(fs::exists(d / "deep/aaa.txt"));
  EXPECT_TRUE(fs::exists(p + "/f"));
}

TEST_F(SftpService, EditorLoadSaveConflictForceModeAndLinks) {
  RemoteDir d;
  d.Write("app.conf", "a=1\r\nb=2\n", 0644);
  auto snap = svc_->LoadRemoteTextFile(core::Context(), d / "app.conf");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->LineEnding, "CRLF");
  EXPECT_EQ(snap->Mode, 0644u);

  // A second writer changes the file, and its mode, in between.
  d.Write("app.conf", "a=9\n", 0600);
  TextConflictError conflict;
  auto c = svc_->SaveRemoteTextFile(core::Context(), *snap, "a=1\nb=3\n", false, &conflict);
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), ErrTextConflict()));
  EXPECT_EQ(c.error().Message(), "文件已被外部修改，请核对差异");
  EXPECT_EQ(conflict.LatestContent, "a=9\n");
  EXPECT_EQ(conflict.RemotePath, d / "app.conf");
  EXPECT_NE(conflict.LatestModTime, TimePoint{});
  EXPECT_EQ(Slurp(d / "app.conf"), "a=9\n");
  // With force the file is replaced and keeps the mode it has now.
  auto f = svc_->SaveRemoteTextFile(core::Context(), *snap, "a=1\nb=3\n", true);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(Slurp(d / "app.conf"), "a=1\r\nb=3\r\n");
  EXPECT_EQ(f->Content, "a=1\r\nb=3\r\n");
  EXPECT_EQ(f->Mode, 0600u);
  struct stat st {};
  ASSERT_EQ(stat((d / "app.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, UidOf(testsupport::kUser1));
  // The saved snapshot is the new base.
  auto again = svc_->SaveRemoteTextFile(core::Context(), *f, "a=2\n", false);
  ASSERT_TRUE(again) << again.error().Message();

  // A link: the real file is replaced, the link stays.
  d.Write("real/file.txt", "x\n");
  fs::create_symlink(d / "real/file.txt", d / "ln.txt");
  d.Own(d / "ln.txt");
  auto ls = svc_->LoadRemoteTextFile(core::Context(), d / "ln.txt");
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->RemotePath, d / "real/file.txt");
  ASSERT_TRUE(svc_->SaveRemoteTextFile(core::Context(), *ls, "y\n", false));
  EXPECT_TRUE(fs::is_symlink(d / "ln.txt"));
  EXPECT_EQ(Slurp(d / "real/file.txt"), "y\n");

  // Refusals.
  d.Write("bin", std::string("a\0b", 3));
  EXPECT_TRUE(core::Is(svc_->LoadRemoteTextFile(core::Context(), d / "bin").error(), ErrBinaryFile()));
  d.Write("ff", "\xff");
  EXPECT_TRUE(core::Is(svc_->LoadRemoteTextFile(core::Context(), d / "ff").error(), ErrBinaryFile()));
  d.Write("big", std::string(kTextFileLimit + 1, 'a'));
  EXPECT_TRUE(core::Is(svc_->LoadRemoteTextFile(core::Context(), d / "big").error(), ErrFileTooLarge()));
  d.Write("limit", std::string(kTextFileLimit, 'a'));
  auto lim = svc_->LoadRemoteTextFile(core::Context(), d / "limit");
  ASSERT_TRUE(lim) << lim.error().Message();
  EXPECT_EQ(lim->Content.size(), static_cast<std::size_t>(kTextFileLimit));
  EXPECT_TRUE(core::Is(svc_->LoadRemoteTextFile(core::Context(), d.path()).error(), ErrNotRegularFile()));
  EXPECT_TRUE(
      core::Is(svc_->SaveRemoteTextFile(core::Context(), *ls, std::string(kTextFileLimit + 1, 'b'), false).error(),
               ErrFileTooLarge()));
  d.Write("empty", "");
  auto e = svc_->LoadRemoteTextFile(core::Context(), d / "empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->LineEnding, "LF");

  // No temporary file survives a failed save.
  for (const auto& ent : fs::recursive_directory_iterator(d.path())) {
    EXPECT_EQ(ent.path().filename().string().rfind(".velmora-edit-", 0), std::string::npos) << ent.path();
  }
}

// A save killed midway leaves its temporary file beside the target. A later
// save removes those of ours that are older than a save may take, and after
// it listings do too; nothing else is touched: fresh ones (a save in
// progress), other modes, other owners, other names, folders.
TEST_F(SftpService, StaleEditorTemporariesAreRemovedAndNothingElse) {
  RemoteDir d;
  d.Write("app.conf", "a=1\n", 0644);
  auto temp = [](char c) { return ".velmora-edit-" + std::string(26, c); };
  auto make = [&](const std::string& name, int mode, std::chrono::minutes age, bool ours = true) {
    d.Write(name, "partial", mode);
    if (!ours) {
      ASSERT_EQ(::lchown((d / name).c_str(), 0, 0), 0);
    }
    fs::last_write_time(d / name, fs::file_time_type::clock::now() - age);
  };
  const auto old = kEditSaveTimeout + std::chrono::minutes(2);
  make(temp('A'), 0600, old);                               // ours, stale
  make(temp('B'), 0600, std::chrono::minutes(1));           // ours, a save in progress
  make(temp('C'), 0644, old);                               // another mode
  make(temp('D'), 0600, old, false);                        // another owner
  make(".velmora-edit-" + std::string(26, 'a'), 0600, old);  // not our alphabet
  make(".velmora-edit-ABC", 0600, old);                     // too short
  make("velmora-edit-" + std::string(26, 'E'), 0600, old);  // no dot
  fs::create_directory(d / temp('F'));
  d.Own(d / temp('F'));
  fs::last_write_time(d / temp('F'), fs::file_time_type::clock::now() - old);

  auto snap = svc_->LoadRemoteTextFile(core::Context(), d / "app.conf");
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_TRUE(svc_->SaveRemoteTextFile(core::Context(), *snap, "a=2\n", false));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {".velmora-edit-" + std::string(26, 'a'),
                                   ".velmora-edit-ABC",
                                   temp('B'),
                                   temp('C'),
                                   temp('D'),
                                   temp('F'),
                                   "app.conf",
                                   "velmora-edit-" + std::string(26, 'E')};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // A listing of the folder now removes a stale one too, and does not show it.
  make(temp('G'), 0600, old);
  auto rows = svc_->ListRemoteDir(core::Context(), d.path());
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_FALSE(fs::exists(d / temp('G')));
  EXPECT_TRUE(std::none_of(rows->begin(), rows->end(), [&](const FileEntry& e) { return e.Name == temp('G'); }));
  EXPECT_TRUE(fs::exists(d / temp('B')));
}

TEST_F(SftpService, TmpFallbackAsUnprivilegedAccount) {
  auto c2 = Dial(*peer_, testsupport::kUser2, testsupport::kUser2Password);
  auto s2 = OpenService(c2, *peer_);
  const std::string name = "velmora-paste-" + core::NewID("t") + ".txt";
  // An unwritable folder falls back to /tmp, with owner-only permissions.
  auto r = s2->UploadBytesWithTmpFallback(core::Context(), "pasted", "/usr", name);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->UsedTmp);
  EXPECT_EQ(r->Path, "/tmp/" + name);
  EXPECT_EQ(Slurp(r->Path), "pasted");
  struct stat st {};
  ASSERT_EQ(lstat(r->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, UidOf(testsupport::kUser2));

  // The name is taken now (and someone planted a link at the partial name
  // of the next copy): the fallback takes a free name and never follows
  // the link.
  const std::string victim = "/tmp/velmora-victim-" + core::NewID("v");
  std::ofstream(victim) << "do not touch";
  const std::string stem = name.substr(0, name.size() - 4);
  fs::create_symlink(victim, "/tmp/" + stem + " (1).txt.velmpart");
  auto again = s2->UploadBytesWithTmpFallback(core::Context(), "second", "/usr", name);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->UsedTmp);
  EXPECT_EQ(again->Path, "/tmp/" + stem + " (2).txt");
  EXPECT_EQ(Slurp(again->Path), "second");
  EXPECT_EQ(Slurp(r->Path), "pasted");
  EXPECT_EQ(Slurp(victim), "do not touch");

  // A file upload takes the same road.
  testsupport::TempDir local;
  testsupport::WriteFile(local / name, "from a file", 0644);
  auto fu = s2->UploadFileWithTmpFallback(core::Context(), (local / name).string(), "/usr", nullptr);
  ASSERT_TRUE(fu) << fu.error().Message();
  EXPECT_TRUE(fu->UsedTmp);
  EXPECT_EQ(fu->Path, "/tmp/" + stem + " (3).txt");
  EXPECT_EQ(Slurp(fu->Path), "from a file");

  // /tmp itself is not retried; a writable folder needs no fallback.
  auto intmp =
      s2->UploadBytesWithTmpFallback(core::Context(), "x", "/tmp/velmora-no-such-dir-" + core::NewID("n"), name);
  EXPECT_TRUE(intmp);  // its parent is created
  auto home = s2->UploadBytesWithTmpFallback(core::Context(), "home", "", name);
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_FALSE(home->UsedTmp);
  EXPECT_EQ(Slurp("/home/velmora-t2/" + name), "home");

  for (const auto& p :
       {r->Path, again->Path, fu->Path, victim, "/tmp/" + stem + " (1).txt.velmpart", "/home/velmora-t2/" + name}) {
    fs::remove(p);
  }
  if (intmp) fs::remove_all(fs::path(intmp->Path).parent_path());
  s2->Close();
  c2->Close();
}

// A server whose sftp subsystem hides posix-rename (a filter in front of
// OpenSSH's sftp-server drops it from the version reply).
TEST(SftpWithoutPosixRename, ReplaceFailsAndSavesReportIt) {
  testsupport::TempDir tools;
  const std::string filter = (tools / "sftp-filter.pl").string();
  testsupport::WriteFile(tools / "sftp-filter.pl", R"PERL(#!/usr/bin/perl
use strict;
pipe(my $r, my $w) or die;
my $pid = fork();
if ($pid == 0) { open(STDOUT, '>&', $w) or die; close $r; exec('/usr/lib/openssh/sftp-server') or exit 1; }
close $w;
binmode $r; binmode STDOUT;
my $buf = '';
while (length($buf) < 4) { my $n = sysread($r, $buf, 65536, length $buf); exit 0 unless $n; }
my $len = unpack('N', substr($buf, 0, 4));
while (length($buf) < 4 + $len) { my $n = sysread($r, $buf, 65536, length $buf); exit 0 unless $n; }
my $pkt = substr($buf, 4, $len);
my $rest = substr($buf, 4 + $len);
my ($type, $ver) = unpack('C N', $pkt);
my $out = pack('C N', $type, $ver);
my $off = 5;
while ($off < length $pkt) {
  my $nl = unpack('N', substr($pkt, $off, 4)); my $name = substr($pkt, $off + 4, $nl); $off += 4 + $nl;
  my $dl = unpack('N', substr($pkt, $off, 4)); my $data = substr($pkt, $off + 4, $dl); $off += 4 + $dl;
  next if $name eq 'posix-rename@openssh.com';
  $out .= pack('N', length $name) . $name . pack('N', length $data) . $data;
}
syswrite(STDOUT, pack('N', length $out) . $out . $rest);
while (1) {
  my $n = sysread($r, my $chunk, 65536); last unless $n;
  my $o = 0; while ($o < $n) { my $k = syswrite(STDOUT, $chunk, $n - $o, $o); last unless defined $k; $o += $k; }
}
waitpid($pid, 0);
)PERL",
                         0755);
  testsupport::SshdOptions opts;
  opts.sftpSubsystem = "/usr/bin/perl " + filter;
  testsupport::SshdPeer peer(opts);
  auto c = Dial(peer);
  auto s = OpenService(c, peer);
  EXPECT_FALSE(s->HasPosixRename());
  RemoteDir d;
  d.Write("from", "new");
  d.Write("to", "old");
  auto r = s->replaceRemote(core::Context(), d / "from", d / "to");
  ASSERT_FALSE(r);
  EXPECT_EQ(Slurp(d / "to"), "old");
  EXPECT_TRUE(fs::exists(d / "from"));
  // Onto a free name it works.
  ASSERT_TRUE(s->replaceRemote(core::Context(), d / "from", d / "free"));

  // An editor save over an existing file fails with the server's rename
  // error and leaves no temporary file.
  auto snap = s->LoadRemoteTextFile(core::Context(), d / "to");
  ASSERT_TRUE(snap);
  auto saved = s->SaveRemoteTextFile(core::Context(), *snap, "edited", false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(Slurp(d / "to"), "old");
  for (const auto& ent : fs::directory_iterator(d.path())) {
    EXPECT_EQ(ent.path().filename().string().rfind(".velmora-edit-", 0), std::string::npos) << ent.path();
  }
  // An upload onto an existing file fails the same way and keeps the
  // complete partial file.
  testsupport::TempDir local;
  testsupport::WriteFile(local / "up", "uploaded", 0644);
  auto up = s->UploadFileOpts(core::Context(), (local / "up").string(), d / "to", {}, nullptr);
  ASSERT_FALSE(up);
  EXPECT_EQ(Slurp(d / "to.velmpart"), "uploaded");
  EXPECT_EQ(Slurp(d / "to"), "old");
  s->Close();
  c->Close();
}

}  // namespace
}  // namespace sftp
