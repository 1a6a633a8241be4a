#include "internal/platform/filelock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "locked";
  }
  void TearDown() override { fs::remove_all(dir_); }
  int open(int flags = O_RDWR) {
    int fd = ::open(path_.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return fd;
  }
  fs::path dir_, path_;
};

// A second descriptor tries `mode` on another thread; returns whether it got
// the lock before `holder` let go.
bool blocksWhileHeld(FileLockTest& t, int holder, LockMode mode) {
  int fd = t.open(mode == LockMode::Exclusive ? O_RDWR : O_RDONLY);
  std::atomic<bool> got{false};
  std::thread th([&] {
    EXPECT_TRUE(LockFile(fd, mode));
    got = true;
  });
  std::this_thread::sleep_for(150ms);
  bool blocked = !got;
  EXPECT_TRUE(UnlockFile(holder));
  th.join();
  EXPECT_TRUE(got);
  close(fd);
  return blocked;
}

TEST_F(FileLockTest, DescriptorsOfOneProcessExcludeEachOther) {
  int a = open();
  ASSERT_TRUE(LockFile(a, LockMode::Exclusive));
  EXPECT_TRUE(blocksWhileHeld(*this, a, LockMode::Exclusive));
  ASSERT_TRUE(LockFile(a, LockMode::Exclusive));
  EXPECT_TRUE(blocksWhileHeld(*this, a, LockMode::Shared));
  close(a);
}

TEST_F(FileLockTest, SharedLocksCoexist) {
  int a = open(O_RDONLY), b = open(O_RDONLY);
  ASSERT_TRUE(LockFile(a, LockMode::Shared));
  ASSERT_TRUE(LockFile(b, LockMode::Shared));  // would hang if it conflicted
  close(a);
  close(b);
}

TEST_F(FileLockTest, ClosingReleasesAndOtherDescriptorsDoNot) {
  int a = open();
  ASSERT_TRUE(LockFile(a, LockMode::Exclusive));
  // Closing some other descriptor of the same file keeps a's lock (a
  // per-process record lock would be dropped here).
  close(open());

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The inherited descriptor shares the parent's open file description and
    // so its lock; drop it so that only the parent holds the lock.
    close(a);
    int fd = ::open(path_.c_str(), O_RDWR);
    bool ok = fd >= 0 && LockFile(fd, LockMode::Exclusive).has_value();
    char c = ok ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    _exit(ok ? 0 : 1);
  }
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the other process got the lock while it was held";
  close(a);  // releases
  EXPECT_EQ(poll(&p, 1, 30000), 1);
  char c = 0;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
}

TEST_F(FileLockTest, ExclusiveOnReadOnlyDescriptorFails) {
  int fd = open(O_RDONLY);
  auto st = LockFile(fd, LockMode::Exclusive);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("lock file: "), std::string::npos);
  close(fd);
}

}  // namespace
}  // namespace platform
