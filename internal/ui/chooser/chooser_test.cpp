// The file chooser: the own dialog's model, the hook with an injected
// portal, file URIs, and a session bus without a portal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/ui/chooser/chooser.h"
#include "internal/ui/chooser/portal.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::PostQueue;
using testsupport::PumpUntil;
using testsupport::TempDir;

std::vector<std::string> names(const FileDialog& d) {
  std::vector<std::string> out;
  for (const auto& e : d.Entries()) out.push_back(e.Name + (e.Dir ? "/" : ""));
  return out;
}

FileChooserRequest images(bool multiple = false) {
  FileChooserRequest r;
  r.Title = "选择壁纸";
  r.Filters = {{"图片", {"png", "jpg"}}, {"全部文件", {}}};
  r.Multiple = multiple;
  return r;
}

struct Folder {
  TempDir dir;
  Folder() {
    for (const char* f : {"b.jpg", "A.PNG", "notes.txt", ".hidden.png"}) std::ofstream(dir.path() / f) << "x";
    fs::create_directory(dir.path() / "sub");
    std::ofstream(dir.path() / "sub" / "inner.png") << "x";
  }
};

TEST(FileDialog, ListsFoldersFirstThroughTheFilter) {
  Folder f;
  FileChooserRequest req = images();
  req.StartDir = f.dir.path().string();
  FileDialog d(req);
  EXPECT_EQ(d.Dir(), f.dir.path().string());
  EXPECT_EQ(names(d), (std::vector<std::string>{"sub/", "A.PNG", "b.jpg"}));
  d.SetFilter(1);
  EXPECT_EQ(names(d), (std::vector<std::string>{"sub/", "A.PNG", "b.jpg", "notes.txt"}));
  d.SetShowHidden(true);
  EXPECT_EQ(names(d).size(), 5u);

  EXPECT_FALSE(d.CanAccept());
  d.Click("b.jpg");
  d.Click("A.PNG");  // one file at a time
  EXPECT_EQ(d.Chosen(), (std::vector<std::string>{(f.dir.path() / "A.PNG").string()}));
  d.Click("sub");  // folders are not chosen here
  EXPECT_EQ(d.Selection().size(), 1u);

  EXPECT_FALSE(d.Activate("sub"));  // entering a folder
  EXPECT_EQ(d.Dir(), (f.dir.path() / "sub").string());
  EXPECT_TRUE(d.Selection().empty());
  EXPECT_TRUE(d.Activate("inner.png"));
  EXPECT_EQ(d.Chosen(), (std::vector<std::string>{(f.dir.path() / "sub" / "inner.png").string()}));
  d.Up();
  EXPECT_EQ(d.Dir(), f.dir.path().string());

  EXPECT_FALSE(d.Open((f.dir.path() / "missing").string()));
  EXPECT_FALSE(d.Error().empty());
  EXPECT_EQ(d.Dir(), f.dir.path().string());  // the listing stays
}

TEST(FileDialog, SeveralFilesAndFolders) {
  Folder f;
  FileChooserRequest req = images(true);
  req.StartDir = f.dir.path().string();
  FileDialog d(req);
  d.Click("A.PNG");
  d.Click("b.jpg");
  EXPECT_EQ(d.Chosen().size(), 2u);
  d.Click("A.PNG");  // a second click takes it back
  EXPECT_EQ(d.Chosen(), (std::vector<std::string>{(f.dir.path() / "b.jpg").string()}));

  FileChooserRequest folders;
  folders.Directories = true;
  folders.StartDir = f.dir.path().string();
  FileDialog fd(folders);
  EXPECT_EQ(names(fd), (std::vector<std::string>{"sub/"}));
  EXPECT_TRUE(fd.CanAccept());
  EXPECT_EQ(fd.Chosen(), (std::vector<std::string>{f.dir.path().string()}));
  fd.Click("sub");
  EXPECT_EQ(fd.Chosen(), (std::vector<std::string>{(f.dir.path() / "sub").string()}));
}

TEST(FileChooser, PortalFirstThenTheOwnDialog) {
  TempDir dir;
  PostQueue q;
  auto c = testsupport::NewTestController(dir, &q);
  ASSERT_TRUE(c);
  std::optional<std::vector<std::string>> portalAnswer;  // none: no portal here
  core::Result<void> portalError;
  InstallFileChooser(
      *c,
      [&](const core::Context&, const FileChooserRequest&) -> core::Result<std::optional<std::vector<std::string>>> {
        if (!portalError) return core::Fail(portalError.error());
        return portalAnswer;
      });
  std::optional<FileChooserResult> got;
  auto ask = [&] {
    got.reset();
    FileChooserRequest req = images();
    req.StartDir = dir.path().string();
    c->Hooks.chooseFiles(req, [&](FileChooserResult r) { got = std::move(r); });
  };

  portalAnswer = std::vector<std::string>{"/picked/by/portal.png"};
  ask();
  ASSERT_TRUE(PumpUntil(*q.loop, [&] { return got.has_value(); }));
  EXPECT_EQ(**got, (std::vector<std::string>{"/picked/by/portal.png"}));

  portalError = core::Fail("file chooser portal: denied");
  ask();
  ASSERT_TRUE(PumpUntil(*q.loop, [&] { return got.has_value(); }));
  EXPECT_EQ(got->error().Message(), "file chooser portal: denied");
  portalError = core::Ok();

  // No portal: the own dialog opens and answers.
  portalAnswer.reset();
  std::ofstream(dir.path() / "x.png") << "x";
  ask();
  ASSERT_TRUE(PumpUntil(*q.loop, [&] { return chooserState(*c).dialog.has_value(); }));
  EXPECT_FALSE(got.has_value());
  std::optional<FileChooserResult> second;
  c->Hooks.chooseFiles(images(), [&](FileChooserResult r) { second = std::move(r); });
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->empty());  // one chooser at a time
  chooserState(*c).dialog->Click("x.png");
  AcceptFileDialog(*c);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (std::vector<std::string>{(dir.path() / "x.png").string()}));
  EXPECT_FALSE(chooserState(*c).dialog.has_value());

  ask();
  ASSERT_TRUE(PumpUntil(*q.loop, [&] { return chooserState(*c).dialog.has_value(); }));
  CancelFileDialog(*c);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->empty());
}

TEST(FileChooser, FileURIs) {
  EXPECT_EQ(pathFromFileURI("file:///home/u/My%20Pictures/a%2Bb.png"), "/home/u/My Pictures/a+b.png");
  EXPECT_EQ(pathFromFileURI("file://localhost/tmp/x.png"), "/tmp/x.png");
  EXPECT_EQ(pathFromFileURI("file://otherhost/tmp/x.png"), "");
  EXPECT_EQ(pathFromFileURI("https://example.com/x.png"), "");
  EXPECT_EQ(pathFromFileURI("file:///tmp/a%00b"), "");
}

TEST(FileChooser, ABusWithoutAPortalMeansTheOwnDialog) {
  // A private session bus started for this test, with no portal on it.
  FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  char addr[512] = {}, pid[64] = {};
  const bool read = std::fgets(addr, sizeof addr, p) != nullptr && std::fgets(pid, sizeof pid, p) != nullptr;
  ::pclose(p);
  ASSERT_TRUE(read) << "dbus-daemon is needed";
  std::string a(addr);
  a.erase(a.find_last_not_of("\n") + 1);
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
  auto r = PortalOpenFile(core::Context::Background(), images());
  if (old)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::kill(std::atoi(pid), SIGTERM);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace workspace
