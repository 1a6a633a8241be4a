/*
 * Runs ImportSessionsFromPath against files written into temporary directories and checks what
 * comes back: the sessions, the warnings, the number of files scanned, or the error. A few tests
 * skip the driver and call the decoding, port, authentication and list helpers or ToConnection
 * directly. Messages are mostly compared whole, path prefix included, so rewording one in the
 * importer breaks a test here. Each test builds its own inputs, and none depends on another having
 * run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/importer/importer.h"
#include "internal/importer/text.h"
#include "tests/support/tempdir.h"

namespace importer {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// Builds the smallest OpenSSH configuration that yields one session: hostFile("web") gives alias
// web with HostName web.example. The default host name follows the alias, so files made for
// different aliases are never merged as duplicates.
std::string hostFile(const std::string& alias, const std::string& host = "") {
  return "Host " + alias + "\n  HostName " + (host.empty() ? alias + ".example" : host) + "\n";
}

// Keeps the order of the batch, so comparing the result with a list also checks the order in which
// the files were visited.
std::vector<std::string> names(const ImportBatchResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Sessions) out.push_back(s.Name);
  return out;
}

// UTF-16 of an ASCII text, little- or big-endian, with or without a mark.
std::string utf16(std::string_view ascii, bool little, bool mark) {
  // Neither mark contains a zero byte, so building the string from a plain literal keeps both of
  // its bytes.
  std::string out = mark ? (little ? std::string("\xFF\xFE") : std::string("\xFE\xFF")) : std::string();
  for (char c : ascii) {
    // An ASCII character is one code unit whose high byte is zero: 'H' becomes 48 00 in
    // little-endian order and 00 48 in big-endian order. The braces build the string from two
    // characters, which keeps the zero byte.
    out += little ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// With an unknown kind and an empty path together, the kind error wins. "Auto" also shows that
// kinds are matched by exact case.
TEST(ImportDriver, KindAndPathAreCheckedFirst) {
  auto r = ImportSessionsFromPath(core::Context::Background(), "", "Auto");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "unknown session import source");
  r = ImportSessionsFromPath(core::Context::Background(), "", "auto");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "missing session import path");

  TempDir d;
  std::string missing = (d / "missing.csv").string();
  r = ImportSessionsFromPath(core::Context::Background(), missing, "auto");
  ASSERT_TRUE(r.error);
  // The system's own error is passed on without the leading "path: " that the FIFO and size
  // refusals in the next test carry.
  EXPECT_FALSE(r.error->Message().starts_with(missing + ": ")) << r.error->Message();
  EXPECT_NE(r.error->Message().find("No such file"), std::string::npos);
}

TEST(ImportDriver, HomePathAndSpecialFiles) {
  TempDir d;
  WriteFile(d / "config", hostFile("web"));
  const char* oldHome = std::getenv("HOME");
  // setenv may invalidate the pointer that getenv returned, so the value is copied before HOME
  // changes; after that oldHome only tells whether there was one.
  std::string saved = oldHome ? oldHome : "";
  setenv("HOME", d.path().c_str(), 1);
  auto r = ImportSessionsFromPath(core::Context::Background(), "~/./config", "ssh_config");
  // Done before the first assertion, because a failing ASSERT leaves the test at once and would
  // keep HOME pointing into the temporary directory.
  if (oldHome) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_EQ(r.result.Sessions.size(), 1u);
  // "~/./config" must come back expanded and cleaned, with no "./" left in it.
  EXPECT_EQ(r.result.Sessions[0].SourceFile, (d / "config").string());
  EXPECT_EQ(r.result.FilesScanned, 1);

  // Opening a FIFO that has no writer blocks a plain read-only open, so a driver that lost its
  // guard could hang here instead of failing an expectation.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  r = ImportSessionsFromPath(core::Context::Background(), (d / "fifo").string(), "auto");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), (d / "fifo").string() + ": session import requires a regular file");

  // A file above 16 MiB is refused without being read (a sparse file).
  {
    WriteFile(d / "big.reg", "");
    // Extends the empty file to 16777217 bytes, one more than the limit, without writing any data.
    ASSERT_EQ(::truncate((d / "big.reg").c_str(), 16 * 1024 * 1024 + 1), 0);
  }
  r = ImportSessionsFromPath(core::Context::Background(), (d / "big.reg").string(), "auto");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), (d / "big.reg").string() + ": file exceeds the 16 MiB session import limit");
  // A refused file still counts as scanned.
  EXPECT_EQ(r.result.FilesScanned, 1);
}

TEST(ImportDriver, StopsAtTheFileLimit) {
  TempDir d;
  // The inclusive bound makes 2001 files, f0000 to f2000, one more than the limit. Padding to four
  // digits makes name order equal number order, which the checks on the first and last session
  // rely on.
  for (int i = 0; i <= 2000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    WriteFile(d / name, hostFile(name));
  }
  auto r = ImportSessionsFromPath(core::Context::Background(), d.path().string(), "ssh_config");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result.FilesScanned, 2000);
  ASSERT_EQ(r.result.Sessions.size(), 2000u);
  // Files are taken in name order, so the one left out is the last, f2000.
  EXPECT_EQ(r.result.Sessions.front().Name, "f0000");
  EXPECT_EQ(r.result.Sessions.back().Name, "f1999");
  EXPECT_EQ(r.result.Warnings, (std::vector<std::string>{d.path().string() + ": stopped at the 2000 file scan limit"}));

  // With exactly 2000 files left the limit is reached but nothing is cut off, so there must be no
  // warning.
  fs::remove(d / "f2000");
  r = ImportSessionsFromPath(core::Context::Background(), d.path().string(), "ssh_config");
  EXPECT_EQ(r.result.FilesScanned, 2000);
  EXPECT_TRUE(r.result.Warnings.empty());
}

TEST(ImportDriver, DepthLimitLinksAndFIFOs) {
  TempDir d;
  fs::path dir = d.path();
  // Puts one file on each level: at0 in the root, d1/at1, d1/d2/at2 and so on down to at10. The
  // file is written before dir moves down, and the last round creates no further folder.
  for (int level = 0; level <= 10; ++level) {
    WriteFile(dir / ("at" + std::to_string(level)), hostFile("at" + std::to_string(level)));
    if (level < 10) dir /= "d" + std::to_string(level + 1);
    if (level < 10) fs::create_directory(dir);
  }
  // A second over-deep branch: the warning still comes once.
  fs::create_directories(d / "e1/e2/e3/e4/e5/e6/e7/e8/e9");
  // The folder e9 lies nine levels below the root, one past the limit, so the host "never" must
  // not appear.
  WriteFile(d / "e1/e2/e3/e4/e5/e6/e7/e8/e9/x", hostFile("never"));
  // Links are never followed: a loop back to the root, a link to a file, a
  // dangling link; a FIFO is passed over without being opened.
  fs::create_directory_symlink(d.path(), d / "loop");
  fs::create_symlink(d / "at0", d / "link-to-file");
  fs::create_symlink(d / "nowhere", d / "dangling");
  ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);

  auto r = ImportSessionsFromPath(core::Context::Background(), d.path().string(), "ssh_config");
  ASSERT_FALSE(r.error) << r.error->Message();
  // The file at8 sits eight levels down, the deepest level that is read; at9 and at10 are lost.
  // The count of 9 below covers at0 to at8 alone, so the links and the pipe are not counted as
  // scanned.
  EXPECT_EQ(names(r.result), (std::vector<std::string>{"at0", "at1", "at2", "at3", "at4", "at5", "at6", "at7", "at8"}));
  EXPECT_EQ(r.result.FilesScanned, 9);
  // The warning names the root of the scan, not the folder that was skipped, and the links and the
  // pipe add no warning of their own.
  EXPECT_EQ(r.result.Warnings,
            (std::vector<std::string>{d.path().string() + ": skipped directories deeper than 8 levels"}));
}

// A forced kind applies to each file whatever its extension, so b.txt is read as Xshell too. In a
// folder scan a file that cannot be read as that kind becomes a warning and the batch still
// succeeds.
TEST(ImportDriver, ForcedKindWarnsPerForeignFileAndDeduplicates) {
  TempDir d;
  WriteFile(d / "a.xsh",
            "[CONNECTION]\nHost=Web.Example\nPort=22\nName=web\n[CONNECTION:AUTHENTICATION]\nUserName=ops\n");
  WriteFile(d / "b.txt", "[CONNECTION]\nHost=web.example\nName=WEB\n[CONNECTION:AUTHENTICATION]\nUserName=ops\n");
  WriteFile(d / "c.xsh", "[CONNECTION]\nHost=web.example\nName=web\n[CONNECTION:AUTHENTICATION]\nUserName=OPS\n");
  WriteFile(d / "d.json", "{\"hosts\":[]}");
  WriteFile(d / "e.xsh", "[CONNECTION]\nPort=22\n");
  auto r = ImportSessionsFromPath(core::Context::Background(), d.path().string(), "xshell");
  ASSERT_FALSE(r.error);
  // All five files count, including the two that gave no session.
  EXPECT_EQ(r.result.FilesScanned, 5);
  // b.txt repeats a.xsh (host and name differ in case only, port 0 is 22);
  // c.xsh's user differs in case and is kept.
  ASSERT_EQ(r.result.Sessions.size(), 2u);
  // Of two duplicates the one met first is kept, here a.xsh.
  EXPECT_EQ(r.result.Sessions[0].SourceFile, (d / "a.xsh").string());
  EXPECT_EQ(r.result.Sessions[1].Username, "OPS");
  EXPECT_EQ(r.result.Warnings,
            (std::vector<std::string>{(d / "d.json").string() + ": missing Xshell [CONNECTION] section",
                                      (d / "e.xsh").string() + ": missing Xshell host"}));

  // The same file imported on its own fails with its path.
  auto one = ImportSessionsFromPath(core::Context::Background(), (d / "e.xsh").string(), "auto");
  ASSERT_TRUE(one.error);
  EXPECT_EQ(one.error->Message(), (d / "e.xsh").string() + ": missing Xshell host");
}

// The cases show what recognition tolerates: blank lines before a CSV header and stray spaces or
// capitals in it, a registry key without its header line, a comment before Xshell sections, and
// spaces before a JSON array. A comma alone does not make a CSV, and comments alone do not make a
// configuration.
TEST(ImportDriver, SniffsFormatsOfFilesWithoutExtension) {
  struct Case {
    std::string content;
    std::string want;  // Source of the first session, or the error text
  } cases[] = {
      {"\nLabel, HOST ,Port\nweb,web.example,22\n", "termius_csv"},
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\web]\n\"HostName\"=\"w\"\n",
       "putty_reg"},
      {"[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\web]\n\"HostName\"=\"w\"\n", "putty_reg"},
      {"; xshell\n[SessionInfo]\n[CONNECTION]\nHost=w\n", "xshell"},
      {"  [{\"label\":\"w\",\"address\":\"w\"}]", "termius_json"},
      {"Host web\n  HostName w\n", "ssh_config"},
      {"alpha,beta\n", "unrecognized session export format"},
      {"# only comments\n; here\n", "unrecognized session export format"},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each round overwrites the same file. Its name has no extension, so the content alone decides
    // the format.
    WriteFile(d / "export", c.content);
    auto r = ImportSessionsFromPath(core::Context::Background(), (d / "export").string(), "auto");
    // A mismatch fails in either branch: an unexpected error text differs from the wanted kind,
    // and an unexpected session has a Source that differs from the wanted error.
    if (r.error) {
      EXPECT_EQ(r.error->Message(), (d / "export").string() + ": " + c.want);
    } else {
      ASSERT_FALSE(r.result.Sessions.empty());
      EXPECT_EQ(r.result.Sessions[0].Source, c.want);
    }
  }
}

TEST(ImportDriver, TextDecoding) {
  // UTF-16 with and without a mark, either byte order.
  for (bool little : {true, false}) {
    for (bool mark : {true, false}) {
      // Without a mark, the position of the zero bytes is the only sign of the byte order.
      auto t = decodeImportText(utf16("Host a\n", little, mark));
      ASSERT_TRUE(t) << little << mark;
      EXPECT_EQ(*t, "Host a\n");
    }
  }
  // A surrogate pair is joined, a lone surrogate becomes U+FFFD.
  auto t = decodeImportText(std::string("\xFF\xFE\x3D\xD8\x00\xDE\x3D\xD8", 8));
  ASSERT_TRUE(t);
  // The pair D83D DE00 joins to U+1F600, which takes four bytes in UTF-8; the D83D left alone at
  // the end becomes the three bytes of U+FFFD.
  EXPECT_EQ(*t, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
  // A UTF-8 mark is dropped; if kept, it would stick to the first word of the text.
  EXPECT_EQ(decodeImportText("\xEF\xBB\xBFok").value(), "ok");

  // Three bytes are the mark and half a code unit.
  EXPECT_EQ(decodeImportText(std::string("\xFF\xFE\x41", 3)).error().Message(), "truncated UTF-16 session text");
  // The explicit length keeps the text after the zero byte, where a plain literal would end. One
  // zero among ordinary letters is refused, not taken for UTF-16.
  EXPECT_EQ(decodeImportText(std::string("Host a\0b", 8)).error().Message(), "expected UTF-8 or UTF-16 session text");
  // E9 opens a multi-byte UTF-8 sequence that is never completed, so text in a single-byte
  // encoding is refused, not guessed at.
  EXPECT_EQ(decodeImportText("caf\xE9").error().Message(), "expected UTF-8 or UTF-16 session text");
}

// JSON and CSV exports in UTF-16 (as Windows tools write them) are decoded
// whether the extension names them or the content is recognised, either
// byte order, with or without a mark.
TEST(ImportDriver, UTF16JSONAndCSVAreDecoded) {
  TempDir d;
  const std::string json = "{\"hosts\":[{\"label\":\"w\",\"address\":\"w.example\"}]}";
  const std::string csv = "Label,Hostname/IP,Port\r\nw,w.example,2200\r\n";
  // Numbers the files across all rounds, so each of the 12 combinations of byte order, mark and
  // format gets its own file: export0.json, export1.csv, export2 and so on.
  int n = 0;
  for (bool little : {true, false}) {
    for (bool mark : {true, false}) {
      for (const auto& [text, ext] : {std::pair{json, ".json"}, std::pair{csv, ".csv"}, std::pair{json, ""}}) {
        const fs::path file = d / ("export" + std::to_string(n++) + ext);
        SCOPED_TRACE(file.string() + (little ? " LE" : " BE") + (mark ? " BOM" : ""));
        WriteFile(file, utf16(text, little, mark));
        auto r = ImportSessionsFromPath(core::Context::Background(), file.string(), "auto");
        ASSERT_FALSE(r.error) << r.error->Message();
        ASSERT_EQ(r.result.Sessions.size(), 1u);
        EXPECT_EQ(r.result.Sessions[0].Host, "w.example");
      }
    }
  }
  // An odd length is a cut UTF-16 file.
  WriteFile(d / "cut.json", utf16(json, true, true) + "x");
  auto r = ImportSessionsFromPath(core::Context::Background(), (d / "cut.json").string(), "auto");
  ASSERT_TRUE(r.error);
  // The mark and the code units fill an even number of bytes, so the added "x" is half a unit. The
  // whole file is refused; the stray byte is not simply dropped.
  EXPECT_EQ(r.error->Message(), (d / "cut.json").string() + ": truncated UTF-16 session text");
}

// A NUL inside a name never reaches the catalogue: a JSON record that holds
// one (written \u0000) is skipped with a warning, a CSV file with a zero
// byte is refused as the other text formats refuse it.
TEST(ImportDriver, NULInNamesIsRefused) {
  TempDir d;
  // The doubled backslash writes the six characters of the escape, so the file itself holds no
  // zero byte and the NUL appears only once the JSON is parsed. Label, address and username are
  // tried in turn.
  WriteFile(d / "t.json",
            "[{\"label\":\"ok\",\"address\":\"ok.example\"},"
            "{\"label\":\"a\\u0000b\",\"address\":\"n.example\"},"
            "{\"label\":\"c\",\"address\":\"h\\u0000.example\"},"
            "{\"label\":\"d\",\"address\":\"u.example\",\"username\":\"root\\u0000x\"}]");
  auto r = ImportSessionsFromPath(core::Context::Background(), (d / "t.json").string(), "auto");
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_EQ(r.result.Sessions.size(), 1u);
  EXPECT_EQ(r.result.Sessions[0].Host, "ok.example");
  const std::string p = (d / "t.json").string();
  // Warnings count records from 1, so the first bad record, second in the array, is session 2.
  EXPECT_EQ(r.result.Warnings, (std::vector<std::string>{p + ": session 2: " + std::string(WarnNUL),
                                                         p + ": session 3: " + std::string(WarnNUL),
                                                         p + ": session 4: " + std::string(WarnNUL)}));
  // The zero byte is added as a character because a literal holding it would end there.
  WriteFile(d / "t.csv", std::string("Label,Host\nok,ok.example\nx,a") + '\0' + "b.example\n");
  r = ImportSessionsFromPath(core::Context::Background(), (d / "t.csv").string(), "auto");
  ASSERT_TRUE(r.error);
  // The whole file fails, although the record before the zero byte is good.
  EXPECT_EQ(r.error->Message(), (d / "t.csv").string() + ": expected UTF-8 or UTF-16 session text");
}

// A registry export cut in the middle of a line: the whole sessions before
// the cut are read, the session it ends in is not (its values may be cut),
// and the file says it was cut. A file whose last line is whole, only
// without a line break, is read whole.
TEST(ImportDriver, CutRegistryExportIsSaid) {
  TempDir d;
  // Holds one complete session and the key line that opens a second, so each tail decides only how
  // session two ends.
  const std::string head =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\one]\r\n"
      "\"HostName\"=\"one.example\"\r\n\"PortNumber\"=dword:00000016\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\two]\r\n";
  struct Case {
    std::string tail;
    std::size_t sessions;
    bool cut;
  };
  // In the second case the number has six of its eight digits and could still be read as a value,
  // so it must be the cut that drops the session. The third also lacks a line break, but its eight
  // digits are complete and it counts as whole.
  const Case cases[] = {
      {"\"HostName\"=\"two.exa", 1, true},
      {"\"HostName\"=\"two.example\"\r\n\"PortNumber\"=dword:000000", 1, true},
      {"\"HostName\"=\"two.example\"\r\n\"PortNumber\"=dword:00000016", 2, false},
      {"\"HostName\"=\"two.example\"\r\n\r\n", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    WriteFile(d / "s.reg", head + c.tail);
    auto r = ImportSessionsFromPath(core::Context::Background(), (d / "s.reg").string(), "auto");
    ASSERT_FALSE(r.error) << r.error->Message();
    ASSERT_EQ(r.result.Sessions.size(), c.sessions);
    EXPECT_EQ(r.result.Sessions[0].Host, "one.example");
    const std::string p = (d / "s.reg").string();
    // A cut is no error: the first session is still returned, with one warning for the file and
    // one for the lost session.
    if (c.cut) {
      EXPECT_EQ(r.result.Warnings,
                (std::vector<std::string>{p + ": the file ends in the middle of a line: it was cut short",
                                          p + ": PuTTY session 2: the file is cut short in this session; it is not "
                                              "imported"}));
    } else {
      EXPECT_TRUE(r.result.Warnings.empty());
      EXPECT_EQ(r.result.Sessions[1].Host, "two.example");
    }
  }
}

TEST(ImportDriver, ToConnectionDefaults) {
  // The first half leaves fields empty or out of range to bring out the defaults: the trimmed host
  // doubles as the name, port 70000 falls back to 22, and an identity file without an
  // authentication type means "key".
  ImportedSession s;
  s.Host = "  db.example ";
  s.Port = 70000;
  s.IdentityFile = "~/.ssh/id";
  s.Notes = "n";
  // The comparison covers the whole record, so a field not set here must keep its own default in
  // the converted host.
  core::Connection want;
  want.Name = "db.example";
  want.Host = "db.example";
  want.GroupName = "默认分组";
  want.Port = 22;
  want.Username = "root";
  want.AuthType = "key";
  want.KeepAliveSec = 15;
  want.MonitorEnabled = true;
  EXPECT_EQ(s.ToConnection(), want);

  // Values the source does supply win over the defaults and are still trimmed.
  s.Name = " web ";
  s.GroupName = " prod ";
  s.Username = " ops ";
  s.AuthType = "agent";
  s.Port = 2200;
  s.KeepAliveSec = 30;
  // An empty list is not the same as no list: the optional must arrive set and empty, since an
  // unset one would not equal the empty vector checked below.
  s.JumpChain = std::vector<std::string>{};
  s.Tags = std::vector<std::string>{"a"};
  auto c = s.ToConnection();
  EXPECT_EQ(c.Name, "web");
  EXPECT_EQ(c.GroupName, "prod");
  EXPECT_EQ(c.Username, "ops");
  EXPECT_EQ(c.AuthType, "agent");
  EXPECT_EQ(c.Port, 2200);
  EXPECT_EQ(c.KeepAliveSec, 30);
  EXPECT_EQ(c.JumpChain, std::vector<std::string>{});
  EXPECT_EQ(c.Tags, std::vector<std::string>{"a"});
}

TEST(ImportDriver, PortsAuthAndLists) {
  // Empty text gives 0, meaning that no port was given, while a written "0" is an error. Base 16
  // reads "0016" as 22 and "ffff" as 65535, the highest port. Signs, spaces, a "0x" prefix and
  // fractions are refused.
  struct PortCase {
    std::string text;
    int base;
    std::int64_t want;  // -1: the invalid-port error
  } ports[] = {{"", 10, 0},       {"22", 10, 22},  {"0016", 16, 22}, {"ffff", 16, 65535}, {"0", 10, -1},
               {"65536", 10, -1}, {"+22", 10, -1}, {" 22", 10, -1},  {"0x16", 16, -1},    {"22.0", 10, -1}};
  for (const auto& c : ports) {
    auto p = parseImportPort(c.text, c.base);
    if (c.want < 0) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().Message(), "invalid SSH port; expected 1\u201365535");
    } else {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(*p, c.want);
    }
  }
  // A recognised method name wins over the other hints, so "SSH-Agent" stays agent despite an
  // identity file and a password. Otherwise an identity file gives key, then a password gives
  // password, and with neither the result is agent. A blank identity counts as none, and " key" is
  // not recognised because the name is not trimmed.
  EXPECT_EQ(importAuth("Public Key", "", false), "key");
  EXPECT_EQ(importAuth("SSH-Agent", "id", true), "agent");
  EXPECT_EQ(importAuth("keyboard-interactive", "id", false), "password");
  EXPECT_EQ(importAuth("", "", true), "password");
  EXPECT_EQ(importAuth("", " ", false), "agent");
  EXPECT_EQ(importAuth(" key", "", false), "agent");
  EXPECT_EQ(importAuth("other", "id", true), "key");
  EXPECT_TRUE(isImportSSH("SSH2"));
  // A session that names no protocol is taken as SSH.
  EXPECT_TRUE(isImportSSH(""));
  EXPECT_FALSE(isImportSSH("telnet"));
  // Commas and semicolons both separate; entries are trimmed and blank ones dropped.
  EXPECT_EQ(splitImportList(" a, ;b;;c ,"), (std::vector<std::string>{"a", "b", "c"}));
  // Blank values are passed over, and the one chosen is returned trimmed.
  EXPECT_EQ(firstImportValue({" ", "\t x ", "y"}), "x");
}

// A read whose context is done stops with the context's error and gives no
// session, whether it reads one configuration (the evaluation checks the
// context between hosts) or walks a folder (between files); the same inputs
// read whole under a live context.
TEST(ImportDriver, ACancelledContextStopsTheReadWithItsError) {
  TempDir d;
  fs::create_directories(d / "one");
  fs::create_directories(d / "folder");
  std::string many;
  // Puts 5000 hosts into a single file, so this input tests the check between hosts, while the 50
  // small files test the one between files.
  for (int i = 0; i < 5000; ++i) many += hostFile("h" + std::to_string(i));
  WriteFile(d / "one" / "config", many);
  for (int i = 0; i < 50; ++i) WriteFile(d / "folder" / ("f" + std::to_string(i)), hostFile("f" + std::to_string(i)));
  struct Case {
    fs::path path;
    std::string kind;
    std::size_t sessions;
  } cases[] = {
      {d / "one" / "config", "ssh_config", 5000},
      {d / "one" / "config", "auto", 5000},
      {d / "folder", "ssh_config", 50},
  };
  // Both contexts are already done before the first read: one is cancelled by hand, the other has
  // a timeout of zero.
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto [expired, stop] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " as " + c.kind);
    // The live read comes first to prove that path and kind are good, so the empty results below
    // can only come from the context.
    auto whole = ImportSessionsFromPath(core::Context::Background(), c.path.string(), c.kind);
    ASSERT_FALSE(whole.error) << whole.error->Message();
    EXPECT_EQ(whole.result.Sessions.size(), c.sessions);
    for (const auto* ctx : {&cancelled, &expired}) {
      auto r = ImportSessionsFromPath(*ctx, c.path.string(), c.kind);
      ASSERT_TRUE(r.error);
      // Compared with the context's own error, so cancellation and expiry are each reported as
      // what they are.
      EXPECT_TRUE(core::Is(*r.error, ctx->Err())) << r.error->Message();
      EXPECT_TRUE(r.result.Sessions.empty());
      EXPECT_TRUE(r.result.Warnings.empty());
      EXPECT_EQ(r.result.FilesScanned, 0);
    }
  }
  stop();
}

// The folder "keys" is never created, so a successful import shows that a missing key file is no
// error at this stage.
TEST(ImportDriver, IdentityPathIsResolvedButNeverRead) {
  TempDir d;
  fs::create_directories(d / "exports");
  WriteFile(d / "exports" / "hosts.csv", "");  // placeholder so the folder exists
  WriteFile(d / "exports" / "x.json",
            "[{\"name\":\"a\",\"host\":\"a\",\"secret_key_path\":\"keys/id_a\"},"
            "{\"name\":\"b\",\"host\":\"b\",\"secret_key_path\":\"~/.ssh/id_b\"},"
            "{\"name\":\"c\",\"host\":\"c\",\"secret_key_path\":\"/etc/ssh/id_c\"}]");
  auto r = ImportSessionsFromPath(core::Context::Background(), (d / "exports" / "x.json").string(), "finalshell");
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.result.Sessions.size(), 3u);
  // IdentityFile stays as written in the source; only IdentityPath is resolved.
  EXPECT_EQ(r.result.Sessions[0].IdentityFile, "keys/id_a");
  // A relative path is joined to the folder of the export, not to the working directory of the
  // process.
  EXPECT_EQ(r.result.Sessions[0].IdentityPath, (d / "exports" / "keys" / "id_a").string());
  EXPECT_EQ(r.result.Sessions[1].IdentityPath, std::string(std::getenv("HOME")) + "/.ssh/id_b");
  EXPECT_EQ(r.result.Sessions[2].IdentityPath, "/etc/ssh/id_c");
}

}  // namespace
}  // namespace importer
