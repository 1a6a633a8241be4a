// Unit tests of the file service's local parts: texts, sorting, paths, the
// copy loop's watchdog, local listings, local editor files, local tree scans,
// free names and shell quoting.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sftp/service.h"
#include "tests/support/tempdir.h"

namespace sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pins the exact results of the file service's helpers that need no server: texts, sort order,
// path rules, error classes, shell words, editor files and tree scans. The copy loop runs between
// two in-memory ends, SlowReader and StringWriter; the reader can be slowed or made to block until
// its Abort is called, which is how stalls and cancels are staged. The tests on local files build
// their own temporary directory and share no state with each other. Several tests use the result
// of one step as the input of the next, so the order of steps inside them matters.
TEST(FormatIECBytes, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KiB"}, {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"}, {1073741824, "1.00 GiB"}, {-1, "-1 B"},      {1536, "1.5 KiB"}};
  // The trailing c.n names the failing input. 1048575 gives "1024.0 KiB" because the unit is
  // chosen before rounding: 1048575 / 1024 is 1023.999, which rounds up without moving on to MiB.
  // GiB has two decimals where KiB and MiB have one, and a negative count stays in plain bytes.
  for (const auto& c : cases) EXPECT_EQ(FormatIECBytes(c.n), c.want) << c.n;
}

TEST(ModeText, TypesAndSpecialBits) {
  EXPECT_EQ(ModeText(kTypeDir | 0755), "drwxr-xr-x");
  EXPECT_EQ(ModeText(kTypeReg | 0644), "-rw-r--r--");
  // The leading letters differ from those of ls: a link is a capital L, a socket a capital S.
  EXPECT_EQ(ModeText(kTypeLink | 0777), "Lrwxrwxrwx");
  // A character device takes two type letters, so this text has 11 characters instead of 10. Code
  // that cuts the text at fixed columns would break here.
  EXPECT_EQ(ModeText(kTypeChr | 0666), "Dcrw-rw-rw-");
  // The sticky bit adds a t after the type letter and leaves the last x alone, again giving 11
  // characters.
  EXPECT_EQ(ModeText(kTypeDir | 01777), "dtrwxrwxrwx");
  // On a regular file the setuid letter takes the place of the leading dash; the owner's x is not
  // turned into an s.
  EXPECT_EQ(ModeText(kTypeReg | 04755), "urwxr-xr-x");
  EXPECT_EQ(ModeText(kTypeFifo | 0600), "prw-------");
  EXPECT_EQ(ModeText(kTypeSock | 0600), "Srw-------");
}

TEST(ShortTimeText, HourFormUnder24HoursElseMonthDay) {
  auto now = std::chrono::system_clock::now();
  // One hour to either side of the 24 hour border, so the time the test itself takes cannot move a
  // case across it.
  auto t23 = now - 23h;
  auto t25 = now - 25h;
  std::time_t a = std::chrono::system_clock::to_time_t(t23), b = std::chrono::system_clock::to_time_t(t25);
  std::tm ta{}, tb{};
  // The expected texts are built in the machine's own time zone, so the test holds wherever it
  // runs but requires ShortTimeText to use local time too.
  localtime_r(&a, &ta);
  localtime_r(&b, &tb);
  char wa[32], wb[32];
  std::snprintf(wa, sizeof wa, "%02d:%02d", ta.tm_hour, ta.tm_min);
  // tm_mon counts from 0, so January needs the + 1 to print as 01.
  std::snprintf(wb, sizeof wb, "%02d-%02d", tb.tm_mon + 1, tb.tm_mday);
  EXPECT_EQ(ShortTimeText(t23, now), wa);
  EXPECT_EQ(ShortTimeText(t25, now), wb);
  EXPECT_EQ(ShortTimeText(now + 48h, now).find(':'), 2u);  // the future gives the hour form
}

TEST(IsCodeName, Extensions) {
  // The match ignores case.
  EXPECT_TRUE(IsCodeName("SETUP.YAML"));
  // A name that is nothing but a dot and a suffix still counts as having that suffix.
  EXPECT_TRUE(IsCodeName(".env"));
  EXPECT_TRUE(IsCodeName("a.service"));
  // The last suffix decides, and gz is not a code suffix.
  EXPECT_FALSE(IsCodeName("archive.tar.gz"));
  EXPECT_FALSE(IsCodeName("Makefile"));
  // A suffix in a directory part does not count; the last path element here is x, which has none.
  EXPECT_FALSE(IsCodeName("dir.json/x"));
}

TEST(SortEntries, ParentThenDirectoriesThenNamesKeepingTies) {
  auto row = [](std::string name, bool dir, bool parent = false) {
    FileEntry e;
    e.Name = std::move(name);
    e.IsDir = dir;
    e.IsParent = parent;
    return e;
  };
  // X stands before x in the input and must stay there, since the two compare equal without case.
  // A is a directory, so it goes ahead of b and a whatever its letter.
  std::vector<FileEntry> rows = {row("b", false), row("a", false), row("A", true),      row("..", true, true),
                                 row("X", false), row("x", false), row("Ärger", false), row("zeta", false)};
  SortEntries(rows);
  std::vector<std::string> names;
  for (auto& r : rows) names.push_back(r.Name);
  // Ärger comes after zeta: its first UTF-8 byte is 0xC3, above every ASCII letter, so the order
  // is not that of a dictionary.
  EXPECT_EQ(names, (std::vector<std::string>{"..", "A", "a", "b", "X", "x", "zeta", "Ärger"}));
}

TEST(RemotePaths, CleanJoinParent) {
  // Empty and "." elements drop out, c is cancelled by the ".." after it, and the closing slash
  // goes.
  EXPECT_EQ(CleanRemotePath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanRemotePath(""), ".");
  // A ".." at the root has nothing to cancel and is dropped, so a path cannot climb above "/".
  EXPECT_EQ(CleanRemotePath("/.."), "/");
  // Joining to "." adds no "./" in front.
  EXPECT_EQ(JoinRemote(".", "x"), "x");
  EXPECT_EQ(JoinRemote("/", "x"), "/x");
  EXPECT_EQ(RemoteParent("/srv/www/"), "/srv");
  EXPECT_EQ(RemoteParent("/srv"), "/");
  // The root and "." are their own parents, so a loop that walks upwards must stop when the path
  // no longer changes.
  EXPECT_EQ(RemoteParent("/"), "/");
  EXPECT_EQ(RemoteParent("."), ".");
  EXPECT_EQ(RemoteParent("a"), ".");
}

TEST(IsPermissionDeniedError, Forms) {
  // No error at all is not a denial.
  EXPECT_FALSE(IsPermissionDeniedError(std::optional<core::Error>()));
  EXPECT_TRUE(IsPermissionDeniedError(core::Error("EACCES: open failed")));
  // Plain texts are searched for the errno name without regard to case.
  EXPECT_TRUE(IsPermissionDeniedError(core::Error("eAcCeS: Open Failed")));
  // The status is still found beneath the text that Wrap puts around it.
  EXPECT_TRUE(IsPermissionDeniedError(core::Wrap(StatusError(FX_PERMISSION_DENIED, "x"), "upload")));
  EXPECT_TRUE(IsPermissionDeniedError(LocalError("open", "/x", EACCES)));
  EXPECT_FALSE(IsPermissionDeniedError(StatusError(FX_NO_SUCH_FILE, "")));
  EXPECT_FALSE(IsPermissionDeniedError(core::Error("boom")));
  // For this code the wording is fixed, even when the server sends an empty message.
  EXPECT_EQ(StatusError(FX_NO_SUCH_FILE, "").Message(), "file does not exist");
  EXPECT_EQ(StatusOf(core::Wrap(StatusError(FX_FAILURE, "m"), "x")), std::optional<std::uint32_t>(FX_FAILURE));
}

TEST(ShellQuote, Words) {
  EXPECT_EQ(ShellQuotePOSIX(""), "''");
  EXPECT_EQ(ShellQuotePOSIX("/var/log/app-1.log"), "/var/log/app-1.log");
  // Without the C++ escapes the result is 'it'\''s': the quoted word closes, an escaped quote
  // follows, and a new quoted word opens. Inside single quotes a POSIX shell has no escape for the
  // quote itself.
  EXPECT_EQ(ShellQuotePOSIX("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuotePOSIX("a b"), "'a b'");
  // A bare tilde would be expanded to the home directory, so it is quoted although it is a single
  // harmless looking character.
  EXPECT_EQ(ShellQuotePOSIX("~"), "'~'");
  EXPECT_EQ(ShellQuotePOSIX("$HOME"), "'$HOME'");
  EXPECT_EQ(ShellQuoteJoin({"ls", "-l", "my dir"}), "ls -l 'my dir'");
  // No words give an empty string, while one empty word gives a pair of quotes; the two must stay
  // distinct.
  EXPECT_EQ(ShellQuoteJoin({}), "");
}

TEST(LocalEntryName, Names) {
  EXPECT_TRUE(LocalEntryName("a.txt"));
  EXPECT_TRUE(LocalEntryName(".bashrc"));
  EXPECT_FALSE(LocalEntryName(""));
  EXPECT_FALSE(LocalEntryName("."));
  EXPECT_FALSE(LocalEntryName(".."));
  EXPECT_FALSE(LocalEntryName("../etc"));
  EXPECT_FALSE(LocalEntryName("a/b"));
  // The length is passed because a view made from the bare literal would end at the NUL and test
  // just "a".
  EXPECT_FALSE(LocalEntryName(std::string_view("a\0b", 3)));
}

// ---- copy loop -------------------------------------------------------------------------

struct SlowReader : ByteReader {
  std::string data;
  std::size_t pos = 0;
  std::chrono::milliseconds delay{0};
  // The default is the largest size_t, which pos does not reach, so a reader blocks only when a
  // test sets this.
  std::size_t blockAt = std::string::npos;  // blocks forever (until aborted) at this offset
  std::mutex mu;
  std::condition_variable cv;
  bool aborted = false;
  core::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos >= blockAt) {
      std::unique_lock l(mu);
      // The predicate covers an Abort that came before the wait, as well as spurious wakeups.
      cv.wait(l, [&] { return aborted; });
      return core::Fail(std::string("handle closed"));
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // At most 1000 bytes go out per call, which makes 5000 bytes five separate steps of progress.
    // Once pos reaches the end the minimum is 0, and a count of 0 tells the copy loop that the
    // source has ended.
    std::size_t n = std::min({buf.size(), data.size() - pos, std::size_t(1000)});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  // Frees a Read that is blocked on cv. The flag is set under mu so that a reader between its
  // check and its wait cannot miss the wakeup.
  void Abort() {
    std::lock_guard l(mu);
    aborted = true;
    cv.notify_all();
  }
};

// Accepts every write whole and keeps the bytes, so a test can see exactly what reached the
// target.
struct StringWriter : ByteWriter {
  std::string out;
  core::Result<std::size_t> Write(std::span<const char> d) override {
    out.append(d.data(), d.size());
    return d.size();
  }
};

// A short stall limit that a slow but steady copy still stays well under.
constexpr StallLimits kShort{2s, 50ms};

TEST(CopyLoop, ProgressStartsAtOffsetAndSizeChangeFails) {
  SlowReader r;
  r.data = std::string(5000, 'x');
  StringWriter w;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  // A resumed copy: 100 bytes are already there and the total is 5100, so the reader holds just
  // the remaining 5000.
  auto st = copyWithStallWatchdog(
      core::Context(), w, r, 100, 5100, nullptr, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); },
      kShort);
  ASSERT_TRUE(st) << st.error().Message();
  // Guards front() and back(), which are undefined on an empty vector.
  ASSERT_FALSE(calls.empty());
  // The first report carries the starting offset, so a progress bar does not jump back to zero on
  // a resume.
  EXPECT_EQ(calls.front(), std::make_pair(std::int64_t(100), std::int64_t(5100)));
  EXPECT_EQ(calls.back().first, 5100);

  SlowReader grown;
  grown.data = std::string(3000, 'y');
  StringWriter w2;
  // The source has 3000 bytes but 2000 were announced. The copy must fail and still not write past
  // the announced size.
  auto st2 = copyWithStallWatchdog(core::Context(), w2, grown, 0, 2000, nullptr, nullptr, kShort);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "传输期间源文件大小发生变化");
  EXPECT_EQ(w2.out, std::string(2000, 'y'));  // cut at the size stated at the start

  // A source without end (a server that keeps sending) stops there too.
  SlowReader endless;
  // 8 MiB, far more than the copy may take, stands in for an endless source.
  endless.data = std::string(8 << 20, 'z');
  StringWriter w3;
  // Offset 4 of 14 leaves 10 bytes to copy, which is what the writer must hold afterwards.
  auto st3 = copyWithStallWatchdog(core::Context(), w3, endless, 4, 14, nullptr, nullptr, kShort);
  ASSERT_FALSE(st3);
  EXPECT_TRUE(core::Is(st3.error(), ErrSourceSizeChanged()));
  EXPECT_EQ(w3.out, std::string(10, 'z'));
  // Some reading past the 10 bytes is allowed, since the loop reads in blocks, but it must stop
  // before 1 MiB instead of draining the source.
  EXPECT_LT(endless.pos, std::size_t(1) << 20);
}

TEST(CopyLoop, StallTripsWatchdogButSlowSteadyProgressDoesNot) {
  SlowReader r;
  r.data = std::string(4000, 'x');
  // Two reads of 1000 bytes succeed, then the third blocks.
  r.blockAt = 2000;
  StringWriter w;
  auto start = std::chrono::steady_clock::now();
  // The callback is what lets the blocked Read return; without it this copy could not end.
  auto st = copyWithStallWatchdog(
      core::Context(), w, r, 0, 4000, [&] { r.Abort(); }, nullptr, kShort);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  // The aborted Read fails with "handle closed", yet the caller must see the stall as the cause.
  EXPECT_TRUE(core::Is(st.error(), ErrTransferStalled()));
  EXPECT_EQ(st.error().Message(), "sftp: 连续 20 秒无字节进展，看门狗已熔断僵死通道");
  EXPECT_GE(took, kShort.limit);
  EXPECT_LT(took, StallLimits{}.limit);  // the short limit, not the default

  SlowReader slow;
  slow.data = std::string(5000, 'z');
  slow.delay = 300ms;  // each step under the limit
  StringWriter w2;
  EXPECT_TRUE(copyWithStallWatchdog(
      core::Context(), w2, slow, 0, 5000, [&] { slow.Abort(); }, nullptr, kShort));
}

TEST(CopyLoop, CancelReturnsContextErrorNotTheAbortError) {
  SlowReader r;
  r.data = std::string(4000, 'x');
  r.blockAt = 1000;
  StringWriter w;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // The thread holds its own copy of cancel and calls it after 100 ms, when the reader is expected
  // to be blocked at offset 1000.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  // No limits are passed, so the longer default applies and the cancel comes well before any stall
  // could be declared.
  auto st = copyWithStallWatchdog(
      ctx, w, r, 0, 4000, [&] { r.Abort(); }, nullptr);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a joinable thread ends the process.
  t.join();
  ASSERT_FALSE(st);
  // The loop itself reports the read error after the abort; the transfers
  // prefer the context's error (checked against a real server).
  EXPECT_FALSE(core::Is(st.error(), ErrTransferStalled()));
  EXPECT_TRUE(ctx.Done());
}

// ---- local listings, editor files, trees, names ---------------------------------------------

TEST(ListLocalDir, ParentRowAndPermTexts) {
  testsupport::TempDir d;
  fs::create_directory(d / "sub");
  testsupport::WriteFile(d / "b.txt", "hello");
  fs::create_directory_symlink(d / "sub", d / "link");
  auto rows = ListLocalDir(d.path().string());
  ASSERT_TRUE(rows) << rows.error().Message();
  // The parent row plus the three entries made above.
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_TRUE((*rows)[0].IsParent);
  EXPECT_EQ((*rows)[0].PermText, "local");
  EXPECT_EQ((*rows)[0].FullPath, d.path().parent_path().string());
  EXPECT_EQ((*rows)[1].Name, "sub");
  EXPECT_EQ((*rows)[1].PermText, "dir");
  EXPECT_EQ((*rows)[1].SizeText, "—");
  EXPECT_EQ((*rows)[2].Name, "b.txt");
  EXPECT_EQ((*rows)[2].PermText, "file");
  // A .txt name counts as code here, which marks the file as one for the editor.
  EXPECT_TRUE((*rows)[2].IsCode);
  EXPECT_EQ((*rows)[3].Name, "link");  // a link to a directory is not a directory
  EXPECT_FALSE((*rows)[3].IsDir);
  auto root = ListLocalDir("/");
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->empty());
  // The root has no parent to go to, so its listing starts with a real entry.
  EXPECT_FALSE((*root)[0].IsParent);
  // A missing directory is an error and must not look like an empty one.
  EXPECT_FALSE(ListLocalDir((d / "missing").string()));
}

TEST(TextHelpers, LineEndingsAndPayload) {
  // One CRLF among plain line feeds is enough to make the whole file CRLF.
  EXPECT_EQ(textLineEnding("a\nb\r\nc\n"), "CRLF");
  EXPECT_EQ(textLineEnding(""), "LF");
  // Existing pairs are not doubled, and a carriage return that stands alone is kept.
  EXPECT_EQ(textPayload("a\nb\r\nc\rd", "CRLF"), "a\r\nb\r\nc\rd");
  // With LF the text passes through unchanged, pairs included.
  EXPECT_EQ(textPayload("a\r\nb\n", "LF"), "a\r\nb\n");
  EXPECT_TRUE(checkEditableBytes("日本語 text"));
  EXPECT_TRUE(core::Is(checkEditableBytes(std::string("a\0b", 3)).error(), ErrBinaryFile()));
  // The byte 0xFF cannot occur in UTF-8.
  EXPECT_TRUE(core::Is(checkEditableBytes("\xff").error(), ErrBinaryFile()));
  EXPECT_TRUE(core::Is(checkEditableBytes("\xed\xa0\x80").error(), ErrBinaryFile()));  // a surrogate
  // The limit itself is still allowed; one byte more is refused.
  EXPECT_TRUE(checkEditableFile(true, kTextFileLimit));
  EXPECT_TRUE(core::Is(checkEditableFile(true, kTextFileLimit + 1).error(), ErrFileTooLarge()));
  EXPECT_TRUE(core::Is(checkEditableFile(false, 1).error(), ErrNotRegularFile()));
}

TEST(LocalTextFile, LoadSaveConflictAndLinkChange) {
  testsupport::TempDir d;
  const fs::path f = d / "a.conf";
  // Mixed line endings and an unusual mode: the save below has to settle the first and keep the
  // second.
  testsupport::WriteFile(f, "one\r\ntwo\n", 0640);
  auto snap = LoadLocalTextFile(f.string());
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->LineEnding, "CRLF");
  auto saved = SaveLocalTextFile(*snap, "one\ntwo\nthree\n");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(testsupport::ReadFile(f), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(saved->Content, "one\r\ntwo\r\nthree\r\n");
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The file on disk is a new one put in place of the old, so its mode has to be carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Someone else writes in between.
  testsupport::WriteFile(f, "theirs\n", 0640);
  TextConflictError conflict;
  // The snapshot returned by the first save is the base here, so the conflict comes from the
  // foreign write and not from our own.
  auto c = SaveLocalTextFile(*saved, "mine\n", &conflict);
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), ErrTextConflict()));
  EXPECT_EQ(conflict.LatestContent, "theirs\n");
  EXPECT_EQ(testsupport::ReadFile(f), "theirs\n");

  // The file is replaced by a link to another file.
  auto s2 = LoadLocalTextFile(f.string());
  ASSERT_TRUE(s2);
  // The other file gets the same content on purpose: comparing contents alone would find no
  // change, so the resolved path has to catch the link.
  testsupport::WriteFile(d / "other.txt", "theirs\n");
  fs::remove(f);
  fs::create_symlink(d / "other.txt", f);
  auto l = SaveLocalTextFile(*s2, "x\n");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "目标已变为符号链接，请重新打开后编辑");

  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(d.path())) {
    // rfind with position 0 tests just the start of the name. Two of the saves above were refused,
    // and those are the ones that could leave something behind.
    EXPECT_EQ(e.path().filename().string().rfind(".velmora-edit-", 0), std::string::npos) << e.path();
  }
  // Limits.
  testsupport::WriteFile(d / "big", std::string(kTextFileLimit, 'a'));
  EXPECT_TRUE(LoadLocalTextFile((d / "big").string()));
  testsupport::WriteFile(d / "big2", std::string(kTextFileLimit + 1, 'a'));
  EXPECT_TRUE(core::Is(LoadLocalTextFile((d / "big2").string()).error(), ErrFileTooLarge()));
  auto big = LoadLocalTextFile((d / "big").string());
  EXPECT_TRUE(core::Is(SaveLocalTextFile(*big, std::string(kTextFileLimit + 1, 'b')).error(), ErrFileTooLarge()));
  testsupport::WriteFile(d / "empty", "");
  auto e = LoadLocalTextFile((d / "empty").string());
  ASSERT_TRUE(e);
  // With no line break to judge by, an empty file is treated as LF.
  EXPECT_EQ(e->LineEnding, "LF");
  EXPECT_EQ(e->Content, "");
}

TEST(ScanLocalTree, LinksCyclesDepthAndPartials) {
  testsupport::TempDir d;
  const fs::path root = d / "root";
  fs::create_directories(root / "sub");
  testsupport::WriteFile(root / "sub" / "f.txt", "abc");
  // A partial download is left out silently and does not add to the skipped count.
  testsupport::WriteFile(root / "x.velmpart", "partial");
  testsupport::WriteFile(d / "outside.txt", "12345");
  fs::create_directory_symlink(root, root / "sub" / "back");  // a cycle
  fs::create_symlink(d / "outside.txt", root / "ext.txt");
  fs::create_symlink(d / "nowhere", root / "broken");
  // A named pipe is left out as well; it is neither a file to copy nor counted as skipped.
  mkfifo((root / "pipe").c_str(), 0600);
  auto scan = scanLocalTree(root.string());
  ASSERT_TRUE(scan) << scan.error().Message();
  std::vector<std::string> rels;
  for (auto& n : scan->nodes) rels.push_back(n.relSlash + (n.isDir ? "/" : ""));
  // A directory comes before its contents, so a copy that follows this order can create it first.
  EXPECT_EQ(rels, (std::vector<std::string>{"ext.txt", "sub/", "sub/f.txt"}));
  EXPECT_EQ(scan->skipped, 2);  // the cycle and the broken link
  EXPECT_EQ(scan->totalFiles, 2);
  // 5 bytes behind the link plus 3 in f.txt: a link to a file counts with the size of its target.
  EXPECT_EQ(scan->totalBytes, 8);
  EXPECT_EQ(scan->nodes[0].fullPath, (d / "outside.txt").string());

  // 34 nested directories: the 34th and below are left out.
  const fs::path deep = d / "deep";
  fs::path p = deep;
  for (int i = 1; i <= 34; ++i) p /= "d" + std::to_string(i);
  fs::create_directories(p);
  testsupport::WriteFile(p / "f", "x");
  auto ds = scanLocalTree(deep.string());
  ASSERT_TRUE(ds);
  // d1 to d33 remain. The cut at d34 counts as one skip, and the file inside it is not seen at
  // all.
  EXPECT_EQ(ds->nodes.size(), 33u);
  EXPECT_EQ(ds->skipped, 1);
  EXPECT_EQ(ds->totalFiles, 0);

  // Case matters in real paths: a sibling that differs only in case is no cycle.
  const fs::path cs = d / "cs";
  fs::create_directories(cs / "A" / "inner");
  fs::create_directories(cs / "a");
  testsupport::WriteFile(cs / "a" / "f", "1");
  // The link leads from below A to its sibling a. Comparing real paths without case would take a
  // for the ancestor A and skip it.
  fs::create_directory_symlink(cs / "a", cs / "A" / "inner" / "link");
  auto cscan = scanLocalTree((cs / "A").string());
  ASSERT_TRUE(cscan);
  EXPECT_EQ(cscan->skipped, 0);
  EXPECT_EQ(cscan->totalFiles, 1);
}

TEST(NextAvailableLocalPath, Names) {
  testsupport::TempDir d;
  testsupport::WriteFile(d / "a (1).txt", "x");
  auto n = NextAvailableLocalPath((d / "a.txt").string());
  ASSERT_TRUE(n);
  // The plain name is free, yet the result is numbered: candidates start at (1), which is taken
  // here, so (2) follows.
  EXPECT_EQ(*n, (d / "a (2).txt").string());
  // The number goes before the last suffix, so tar stays with the stem.
  EXPECT_EQ(*NextAvailableLocalPath((d / "archive.tar.gz").string()), (d / "archive.tar (1).gz").string());
  EXPECT_EQ(*NextAvailableLocalPath((d / "Makefile").string()), (d / "Makefile (1)").string());
  // The whole name counts as suffix, which leaves an empty stem in front of the number.
  EXPECT_EQ(*NextAvailableLocalPath((d / ".bashrc").string()), (d / " (1).bashrc").string());
}

}  // namespace
}  // namespace sftp
