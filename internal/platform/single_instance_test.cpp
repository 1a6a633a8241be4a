/*
 * Runs the instance lock, the hand-over and the message decoding against real files and sockets in
 * temporary folders, and also covers the registration of a URL scheme. Both sides of a hand-over
 * live in one process: Acquire is called twice on the same folder, and the primary answers from
 * its listener thread.
 */
#include "internal/platform/single_instance.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/platform/urlscheme.h"

namespace platform {
namespace {

struct TmpDir {
  std::filesystem::path path;
  TmpDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velmora-si-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TmpDir() { std::filesystem::remove_all(path); }
};

TEST(SingleInstance, SecondStartHandsOverItsArguments) {
  TmpDir tmp;
  auto dir = InstanceDir(tmp.path.string());
  ASSERT_TRUE(dir) << dir.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto first = SingleInstance::Acquire(*dir, {});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->primary);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InstanceMessage> got;
  // The handler runs on the listener thread, so the mutex guards the list and the condition
  // variable tells the test when it has grown.
  first->primary->Listen([&](InstanceMessage m) {
    std::lock_guard l(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  });

  // A second start can be played within one process because flock ties the lock to each separate
  // open of the file, so this attempt conflicts with the first. The quotes in the argument check
  // that the JSON escaping survives the trip.
  auto second = SingleInstance::Acquire(*dir, {{"--local-shell", "velmora://auth?x=\"1\""}, "/home/x"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->primary);
  EXPECT_TRUE(second->handedOver);
  {
    std::unique_lock l(mu);
    // Acquire returns on the "ok", which is sent before the handler runs, so the message may not
    // be in the list yet.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].Args, (std::vector<std::string>{"--local-shell", "velmora://auth?x=\"1\""}));
    EXPECT_EQ(got[0].WorkingDir, "/home/x");
  }

  // Once the first instance closes, the next start becomes primary again.
  first->primary->Close();
  // Needs both the lock released and the old socket out of the way.
  auto third = SingleInstance::Acquire(*dir, {});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->primary);
}

TEST(SingleInstance, RefusesForeignOrPublicFolder) {
  TmpDir tmp;
  std::filesystem::path pub = tmp.path / "rt";
  // The folder exists beforehand with open permissions, so this covers the chmod path rather than
  // the creation.
  std::filesystem::create_directories(pub / "velmora");
  ::chmod((pub / "velmora").c_str(), 0777);
  auto dir = InstanceDir(pub.string());
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // tightened
  // mkdir reports EEXIST for a plain file too, which is tolerated, so the refusal comes from the
  // directory check after it.
  std::ofstream(pub / "file") << "x";
  EXPECT_FALSE(InstanceDir((pub / "file").string()));
}

// Without a runtime folder the socket lives in a private folder under the
// user's own cache folder, never under a name in /tmp that another user could
// take first.
TEST(SingleInstance, WithoutRuntimeFolderUsesAPrivateFolderOfTheUser) {
  TmpDir tmp;
  const std::filesystem::path cache = tmp.path / "cache";
  const char* old = std::getenv("XDG_CACHE_HOME");
  // Copied, since the pointer from getenv may not outlive the setenv below.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  auto dir = InstanceDir("");
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the changed variable to later tests.
  if (old != nullptr) {
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, (cache / "velmora/instance").string());
  // None of the three folders existed, so each must have been created with mode 0700, the parents
  // included.
  for (const auto& p : {cache, cache / "velmora", std::filesystem::path(*dir)}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  auto first = SingleInstance::Acquire(*dir, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->primary);
}

TEST(SingleInstance, MessageDecoding) {
  std::string frame = EncodeInstanceMessage({{"a", "中"}, "/w"});
  // Skips the 4-byte length, which serve reads separately before it decodes the body.
  auto m = DecodeInstanceMessage(frame.substr(4));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Args, (std::vector<std::string>{"a", "中"}));
  // The three inputs fail at different steps: a list in place of the object, a number among the
  // arguments, and JSON that does not parse.
  EXPECT_FALSE(DecodeInstanceMessage("[1]"));
  EXPECT_FALSE(DecodeInstanceMessage(R"({"args":[1]})"));
  EXPECT_FALSE(DecodeInstanceMessage("{"));
}

TEST(URLScheme, WritesDesktopEntryAndDefaultHandler) {
  TmpDir tmp;
  URLSchemeTarget t{(tmp.path / "data").string(), (tmp.path / "config").string()};
  std::filesystem::create_directories(t.ConfigDir);
  // The old handler sits between unrelated entries, so the comparison below shows that its line is
  // replaced in place and the others keep their text and order.
  std::ofstream(tmp.path / "config" / "mimeapps.list") << "[Added Associations]\ntext/plain=gedit.desktop\n\n[Default "
                                                          "Applications]\nx-scheme-handler/velmora=old.desktop\n"
                                                          "text/html=firefox.desktop\n";
  ASSERT_TRUE(RegisterURLScheme("velmora", "/opt/Vel \"mora\"/velmora", t));
  std::ifstream d(tmp.path / "data" / "applications" / "velmora-url-handler.desktop");
  std::string entry((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
  // In the written file the quotes inside the path carry a backslash and the whole path is quoted,
  // which keeps its space from splitting the command.
  EXPECT_NE(entry.find("Exec=\"/opt/Vel \\\"mora\\\"/velmora\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/velmora;\n"), std::string::npos);
  std::ifstream m(tmp.path / "config" / "mimeapps.list");
  std::string list((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>());
  EXPECT_EQ(list,
            "[Added Associations]\ntext/plain=gedit.desktop\n\n[Default Applications]\n"
            "x-scheme-handler/velmora=velmora-url-handler.desktop\ntext/html=firefox.desktop\n");
  // A newline in the path would end the Exec line early and start another entry line, so it has to
  // be refused, as does a scheme containing a space.
  EXPECT_FALSE(RegisterURLScheme("velmora", "/bad\npath", t));
  EXPECT_FALSE(RegisterURLScheme("Bad Scheme", "/x", t));
}

}  // namespace
}  // namespace platform
