// The file chooser: the own dialog's model, the hook with an injected
// portal, file URIs, and a session bus without a portal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include "internal/ui/chooser/chooser.h"
#include "internal/ui/chooser/portal.h"
#include "internal/platform/folders.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"
#include "tests/support/private_bus.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::PostQueue;
using testsupport::PumpUntil;
using testsupport::TempDir;

// The trailing slash marks a folder, so one list comparison checks order, filtering and kind
// together: "sub/" against "b.jpg".
std::vector<std::string> names(const FileDialog& d) {
  std::vector<std::string> out;
  for (const auto& e : d.Entries()) out.push_back(e.Name + (e.Dir ? "/" : ""));
  return out;
}

// Filter 0 passes png and jpg. Filter 1 has no extensions and passes every kind of file. The order
// matters: tests switch with SetFilter(1), and FakePortal records the patterns of the first filter
// only.
FileChooserRequest images(bool multiple = false) {
  FileChooserRequest r;
  r.Title = "选择壁纸";
  r.Filters = {{"图片", {"png", "jpg"}}, {"全部文件", {}}};
  r.Multiple = multiple;
  return r;
}

// Each name tests one rule: "A.PNG" that extensions match in either case, "notes.txt" that the
// image filter drops it, and ".hidden.png" that a matching extension does not reveal a hidden
// file.
struct Folder {
  TempDir dir;
  Folder() {
    for (const char* f : {"b.jpg", "A.PNG", "notes.txt", ".hidden.png"}) std::ofstream(dir.path() / f) << "x";
    // The folder has to exist before inner.png is written, because an ofstream does not create
    // missing folders.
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
  // Filter 1 is still set, so the fifth entry is .hidden.png on top of the four listed above.
  d.SetShowHidden(true);
  EXPECT_EQ(names(d).size(), 5u);

  // A request for files has no answer until one is selected; the folder on show does not count
  // here.
  EXPECT_FALSE(d.CanAccept());
  d.Click("b.jpg");
  d.Click("A.PNG");  // one file at a time
  EXPECT_EQ(d.Chosen(), (std::vector<std::string>{(f.dir.path() / "A.PNG").string()}));
  d.Click("sub");  // folders are not chosen here
  EXPECT_EQ(d.Selection().size(), 1u);

  // The result says whether the choice is complete, and the view uses it as its accept flag.
  // Entering a folder is only navigation, so it returns false.
  EXPECT_FALSE(d.Activate("sub"));  // entering a folder
  EXPECT_EQ(d.Dir(), (f.dir.path() / "sub").string());
  // The selection holds bare names, which would point at other files once the folder changes, so
  // entering one empties it.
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
  // With nothing selected, a folder request answers with the folder on show, so it can be accepted
  // from the start. Selecting "sub" below replaces that answer.
  EXPECT_TRUE(fd.CanAccept());
  EXPECT_EQ(fd.Chosen(), (std::vector<std::string>{f.dir.path().string()}));
  fd.Click("sub");
  EXPECT_EQ(fd.Chosen(), (std::vector<std::string>{(f.dir.path() / "sub").string()}));
}

// A save dialog proposes the file's name, shows what is there (a click
// takes a file's name), refuses names that are no file name, and says when
// the file is there already (the view asks before it answers).
TEST(FileDialog, SaveNamesOneFileInTheFolderOnShow) {
  Folder f;
  FileChooserRequest req;
  req.Save = true;
  req.SaveName = "report.pdf";
  req.StartDir = f.dir.path().string();
  FileDialog d(req);
  EXPECT_EQ(d.Name(), "report.pdf");
  EXPECT_EQ(names(d), (std::vector<std::string>{"sub/", "A.PNG", "b.jpg", "notes.txt"}));
  // The proposed name alone is enough; no entry has to be clicked first.
  ASSERT_TRUE(d.CanAccept());
  EXPECT_FALSE(d.TargetExists());
  EXPECT_EQ(d.Chosen(), (std::vector<std::string>{(f.dir.path() / "report.pdf").string()}));

  d.Click("notes.txt");
  EXPECT_EQ(d.Name(), "notes.txt");
  // An existing target does not make the name unacceptable. TargetExists is a separate question,
  // which RenderFileChooser uses to ask before it calls AcceptFileDialog.
  EXPECT_TRUE(d.TargetExists());
  // The last two are less obvious: "a/b" is a path rather than a name, and "sub" is already a
  // folder here. A refused name must also give a reason, which the view passes to its disabled
  // save button.
  for (const char* bad : {"", "  ", ".", "..", "a/b", "sub"}) {
    // Name() hands out the string itself, which the view's input field edits in place, so validity
    // has to follow the current text without a setter being called.
    d.Name() = bad;
    EXPECT_FALSE(d.CanAccept()) << bad;
    EXPECT_FALSE(d.NameProblem().empty()) << bad;
    EXPECT_TRUE(d.Chosen().empty()) << bad;
  }
  // A double click on a file takes its name and answers; one on a folder
  // enters it and keeps the name.
  d.Name() = "keep.txt";
  EXPECT_FALSE(d.Activate("sub"));
  EXPECT_EQ(d.Name(), "keep.txt");
  // The path is joined from the folder on show and the name when asked for, so entering "sub"
  // moves the target from keep.txt to sub/keep.txt.
  EXPECT_EQ(d.Chosen(), (std::vector<std::string>{(f.dir.path() / "sub" / "keep.txt").string()}));
  EXPECT_TRUE(d.Activate("inner.png"));
  EXPECT_TRUE(d.TargetExists());
  // A typed path names the folder and the file at once.
  EXPECT_TRUE(d.GoTo((f.dir.path() / "new.bin").string()));
  EXPECT_EQ(d.Dir(), f.dir.path().string());
  EXPECT_EQ(d.Name(), "new.bin");
  // A save target may be new, but its parent folder must exist: new.bin was accepted above, while
  // x.bin under "missing" is an error.
  EXPECT_FALSE(d.GoTo((f.dir.path() / "missing" / "x.bin").string()));
  EXPECT_FALSE(d.Error().empty());
}

TEST(FileDialog, TypedPathsAndWhereItStarts) {
  Folder f;
  const std::string root = f.dir.path().string();
  FileChooserRequest req = images();
  req.StartDir = (f.dir.path() / "gone").string();
  FileDialog d(req, root);  // the request's folder is missing: the last one
  EXPECT_EQ(d.Dir(), root);
  // Neither the request nor the last folder gives a usable start, so the home folder is the final
  // fallback.
  FileDialog home(images(), (f.dir.path() / "gone").string());
  EXPECT_EQ(home.Dir(), platform::UserHomeDir());

  struct Case {
    std::string typed;
    bool accepted;
    std::string dir;     // the folder on show afterwards
    std::string chosen;  // the chosen path when accepted
    bool error;
  };
  const Case cases[] = {
      {"sub", false, root + "/sub", "", false},  // relative to the folder on show
      {"  " + root + "/sub/../  ", false, root, "", false},
      {root + "/sub/inner.png", true, root + "/sub", root + "/sub/inner.png", false},
      {root + "/notes.txt", true, root, root + "/notes.txt", false},  // typed: the filter does not hide it
      {root + "/nope", false, root, "", true},
      {"", false, root, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Going back to root keeps the rows independent: the first one ends in sub, and the empty path
    // expects root. That empty row follows a failing one, so it also shows that an old error does
    // not linger.
    ASSERT_TRUE(d.Open(root));
    EXPECT_EQ(d.GoTo(c.typed), c.accepted);
    EXPECT_EQ(d.Dir(), c.dir);
    EXPECT_EQ(!d.Error().empty(), c.error);
    if (c.accepted) {
      EXPECT_EQ(d.Chosen(), (std::vector<std::string>{c.chosen}));
    }
  }
  ASSERT_TRUE(d.Open(root));
  // "~" expands to the home folder. The result is false because a folder was entered, not a file
  // chosen.
  EXPECT_FALSE(d.GoTo("~"));
  EXPECT_EQ(d.Dir(), platform::UserHomeDir());

  FileChooserRequest folders;
  folders.Directories = true;
  folders.StartDir = root;
  FileDialog fd(folders);
  EXPECT_FALSE(fd.GoTo("b.jpg"));  // a file is no folder
  EXPECT_FALSE(fd.Error().empty());
  // Even where folders are wanted, going to one returns false. The choose button in
  // renderChooserButtons adds the acceptance itself, and with nothing selected the entered folder
  // is the answer.
  EXPECT_FALSE(fd.GoTo("sub"));
  EXPECT_EQ(fd.Chosen(), (std::vector<std::string>{root + "/sub"}));
}

// The fake portal gives the three outcomes the hook tells apart: paths, an error, and no portal.
// Its reply comes through a task and PostUI, so the loop must be pumped before an answer or a
// dialog appears.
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
        // The error takes precedence, so the second request fails even though portalAnswer still
        // holds the first paths. Resetting it to Ok below makes portalAnswer count again.
        if (!portalError) return core::Fail(portalError.error());
        return portalAnswer;
      });
  std::optional<FileChooserResult> got;
  auto ask = [&] {
    // Without the reset, PumpUntil would see the previous answer and return at once.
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
  // Opening the own dialog is not yet an answer: the callback stays stored until the dialog is
  // accepted or cancelled.
  EXPECT_FALSE(got.has_value());
  std::optional<FileChooserResult> second;
  // The refusal is given inside the call, so nothing is pumped, and the first request's callback
  // stays in place for the accept below.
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
  // Cancelling is a successful result with an empty list, distinct from the error a failing portal
  // delivers.
  EXPECT_TRUE((*got)->empty());

  // A request naming no folder starts where the last dialog ended.
  c->Hooks.chooseFiles(images(), [&](FileChooserResult r) { got = std::move(r); });
  ASSERT_TRUE(PumpUntil(*q.loop, [&] { return chooserState(*c).dialog.has_value(); }));
  // The folder is remembered on every answer given while the dialog is open, cancelling included,
  // and this request has no StartDir to override it.
  EXPECT_EQ(chooserState(*c).dialog->Dir(), dir.path().string());
  CancelFileDialog(*c);
}

TEST(FileChooser, AWheelOverAShortListLeavesTheDialogInPlace) {
  Folder f;
  PostQueue q;
  TempDir data;
  auto c = testsupport::NewTestController(data, &q);
  ASSERT_TRUE(c);
  // With no portal function the dialog opens within the chooseFiles call, so it can be checked
  // without pumping the loop.
  InstallFileChooser(*c, nullptr);
  FileChooserRequest req = images();
  req.StartDir = f.dir.path().string();
  c->Hooks.chooseFiles(req, [](FileChooserResult) {});
  ASSERT_TRUE(chooserState(*c).dialog.has_value());
  // The three rows take 3 * 30 = 90 pixels and the list is at least 160 high, so there is nothing
  // to scroll at either window height.
  for (float h : {840.0f, 560.0f}) {
    SCOPED_TRACE(h);
    testsupport::HeadlessUI ui(1360, h);
    auto draw = [&](Frame& fr) {
      beginModalLayer();
      RenderFileChooser(*c, fr, theme::DarkPalette());
      endModalLayer();
    };
    // A few frames let the layout settle before positions are read from the registry.
    ui.Frames(3, draw);
    const auto* ok = ui.registry.Find("chooser-open");
    const auto* row = ui.registry.Find("chooser-row-sub");
    ASSERT_TRUE(ok && row);
    const ImVec2 okAt = ok->Min;
    EXPECT_LE(ok->Max.y, h);  // the whole dialog fits the window
    ImGui::GetIO().MousePos = ImVec2((row->Min.x + row->Max.x) / 2, (row->Min.y + row->Max.y) / 2);
    // One frame with the pointer in place lets ImGui register the hover before the wheel turns.
    ui.Frame(draw);
    // ImGui passes a wheel the child cannot use to its parent window. If the dialog body could
    // scroll, the open button would move, which the final comparison catches.
    ImGui::GetIO().MouseWheel = -6;
    ui.Frame(draw);
    ImGui::GetIO().MouseWheel = 0;
    ui.Frames(2, draw);
    ok = ui.registry.Find("chooser-open");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Min.y, okAt.y);
  }
  CancelFileDialog(*c);
}

// An empty host and localhost both mean this machine. Another host, another scheme or an encoded
// NUL, which would cut the path short in C calls, gives an empty string.
TEST(FileChooser, FileURIs) {
  EXPECT_EQ(pathFromFileURI("file:///home/u/My%20Pictures/a%2Bb.png"), "/home/u/My Pictures/a+b.png");
  EXPECT_EQ(pathFromFileURI("file://localhost/tmp/x.png"), "/tmp/x.png");
  EXPECT_EQ(pathFromFileURI("file://otherhost/tmp/x.png"), "");
  EXPECT_EQ(pathFromFileURI("https://example.com/x.png"), "");
  EXPECT_EQ(pathFromFileURI("file:///tmp/a%00b"), "");
}

// A private session bus started for one test and made the session bus.
struct SessionBus {
  // Declared first because address and pid are initialised from it. It is also destroyed last,
  // after the destructor has restored the environment.
  testsupport::PrivateBus daemon;
  std::string address = daemon.address, saved;
  bool hadOld = false;
  int pid = daemon.pid;
  SessionBus() {
    if (pid <= 0) return;
    // The value is copied because setenv may invalidate the pointer from getenv. hadOld keeps an
    // unset variable apart from an empty one, so the destructor can unset it again.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) hadOld = true, saved = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBus() {
    if (pid <= 0) return;
    if (hadOld)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

TEST(FileChooser, ABusWithoutAPortalMeansTheOwnDialog) {
  SessionBus bus;
  ASSERT_GT(bus.pid, 0) << "dbus-daemon is needed";
  auto r = PortalOpenFile(core::Context::Background(), images());
  ASSERT_TRUE(r) << r.error().Message();
  // A success without a value is what makes the hook open its own dialog; an error would go to the
  // requester instead.
  EXPECT_FALSE(r->has_value());
}

// A stand-in for the desktop portal on the test's bus: answers OpenFile with
// the request handle, then sends the request's Response signal.
struct FakePortal {
  // The test sets code and uris before Start, since the loop thread reads them. That thread fills
  // title, token, multiple and globs before it sends the signal, and the test reads them once
  // PortalOpenFile has returned.
  DBusConnection* conn = nullptr;
  std::thread loop;
  std::atomic<bool> stop{false};
  dbus_uint32_t code = 0;
  std::vector<std::string> uris;
  std::string title, token;
  bool multiple = false;
  std::vector<std::string> globs;

  bool Start(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    // A private connection is not shared with other libdbus users in the process, so the
    // destructor may close it. Opened this way, it must be registered before it can ask for a
    // name.
    conn = dbus_connection_open_private(address.c_str(), &err);
    if (conn == nullptr || !dbus_bus_register(conn, &err) ||
        dbus_bus_request_name(conn, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_error_free(&err);
      return false;
    }
    loop = std::thread([this] {
      // The 50 ms timeout bounds how long the thread waits before it looks at stop again.
      while (!stop && dbus_connection_read_write(conn, 50)) {
        // One read can bring in several messages, so the queue is emptied before waiting again.
        while (DBusMessage* m = dbus_connection_pop_message(conn)) {
          if (dbus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile")) answer(m);
          dbus_message_unref(m);
        }
      }
    });
    return true;
  }
  void answer(DBusMessage* m) {
    DBusMessageIter it, dict;
    dbus_message_iter_init(m, &it);
    dbus_message_iter_next(&it);  // the parent window
    const char* t = nullptr;
    dbus_message_iter_get_basic(&it, &t);
    // Copied, because the pointer belongs to the message, which is released after answer returns.
    title = t;
    dbus_message_iter_next(&it);
    dbus_message_iter_recurse(&it, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
      DBusMessageIter e, v;
      dbus_message_iter_recurse(&dict, &e);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&e, &key);
      dbus_message_iter_next(&e);
      dbus_message_iter_recurse(&e, &v);
      const std::string k = key;
      if (k == "handle_token") {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&v, &s);
        token = s;
      } else if (k == "multiple") {
        // libdbus writes a 32-bit dbus_bool_t here; reading straight into a bool would overrun it.
        dbus_bool_t b = 0;
        dbus_message_iter_get_basic(&v, &b);
        multiple = b;
      } else if (k == "filters") {
        DBusMessageIter filters, filter, pats, pat;
        dbus_message_iter_recurse(&v, &filters);
        dbus_message_iter_recurse(&filters, &filter);
        dbus_message_iter_next(&filter);  // its name
        dbus_message_iter_recurse(&filter, &pats);
        for (; dbus_message_iter_get_arg_type(&pats) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&pats)) {
          dbus_message_iter_recurse(&pats, &pat);
          // Each pattern is a pair of a kind number and a string; this steps over the number.
          dbus_message_iter_next(&pat);
          const char* g = nullptr;
          dbus_message_iter_get_basic(&pat, &g);
          globs.push_back(g);
        }
      }
    }
    // The request path is built from the caller's unique name without its colon and with dots
    // replaced: ":1.42" becomes "1_42". The token completes it, so the caller can know the path
    // before the reply arrives.
    std::string sender = dbus_message_get_sender(m) + 1;
    for (char& ch : sender) {
      if (ch == '.') ch = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    DBusMessage* reply = dbus_message_new_method_return(m);
    const char* p = path.c_str();
    dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    dbus_connection_send(conn, reply, nullptr);
    dbus_message_unref(reply);
    DBusMessage* sig = dbus_message_new_signal(path.c_str(), "org.freedesktop.portal.Request", "Response");
    // The signal is addressed to the caller alone instead of being broadcast.
    dbus_message_set_destination(sig, dbus_message_get_sender(m));
    DBusMessageIter out, results, entry, var, arr;
    dbus_message_iter_init_append(sig, &out);
    dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &code);
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
    dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = "uris";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &var);
    dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "s", &arr);
    for (const auto& u : uris) {
      const char* s = u.c_str();
      dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &s);
    }
    // Containers are closed in the reverse of the order they were opened, as libdbus requires.
    dbus_message_iter_close_container(&var, &arr);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&results, &entry);
    dbus_message_iter_close_container(&out, &results);
    dbus_connection_send(conn, sig, nullptr);
    dbus_connection_flush(conn);
    dbus_message_unref(sig);
  }
  ~FakePortal() {
    // The thread uses conn, so it is stopped and joined before the connection is closed. After a
    // failed Start there is no thread, but there may be a connection to release.
    stop = true;
    if (loop.joinable()) loop.join();
    if (conn != nullptr) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
  }
};

TEST(FileChooser, PortalAnswersOverTheSessionBus) {
  SessionBus bus;
  ASSERT_GT(bus.pid, 0) << "dbus-daemon is needed";
  struct Case {
    dbus_uint32_t code;
    std::vector<std::string> uris, want;
    bool fails;
  } cases[] = {
      {0,
       {"file:///tmp/My%20Pictures/a.png", "file:///tmp/b.jpg", "https://x/c.png"},
       {"/tmp/My Pictures/a.png", "/tmp/b.jpg"},
       false},
      {1, {}, {}, false},  // the user cancelled
      {2, {}, {}, true},   // the dialog ended some other way
  };
  for (const auto& c : cases) {
    // A new portal for each case: the old one gives up the bus name when its connection closes,
    // and Start fails unless it becomes the primary owner.
    FakePortal portal;
    portal.code = c.code;
    portal.uris = c.uris;
    ASSERT_TRUE(portal.Start(bus.address));
    auto r = PortalOpenFile(core::Context::Background(), images(true));
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "file chooser portal: the dialog ended without an answer");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Code 1 also has a value, an empty list. Without one, the cancelled portal would look absent
    // and a second dialog would open.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, c.want);
    EXPECT_EQ(portal.title, "选择壁纸");
    EXPECT_TRUE(portal.multiple);
    // Each extension is sent in lower and upper case, so that a portal matching case exactly still
    // offers A.PNG.
    EXPECT_EQ(portal.globs, (std::vector<std::string>{"*.png", "*.PNG", "*.jpg", "*.JPG"}));
  }
}

}  // namespace
}  // namespace workspace
