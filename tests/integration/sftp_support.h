// Shared pieces of the SFTP tests against a real sshd: dialling, a remote
// working folder in the test account's home (reachable from this process
// through the local file system, since the peer runs on this machine) and
// the peer's sftp processes.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/id.h"
#include "internal/sftp/service.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace sftptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::Dial;

inline std::unique_ptr<sftp::Service> OpenService(const std::shared_ptr<ssh::Client>& c,
                                                  const testsupport::SshdPeer& peer) {
  auto s = sftp::Service::New(core::Context(), c);
  if (!s)
    throw std::runtime_error("opening the sftp service on the sshd peer failed: " + s.error().Message() + "\n" +
                             peer.log());
  return std::move(*s);
}

// One sshd peer for the whole suite, a fresh connection and file service
// for each test.
class PeerServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new testsupport::SshdPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    client_ = Dial(*peer_);
    svc_ = OpenService(client_, *peer_);
  }
  void TearDown() override {
    svc_->Close();
    client_->Close();
  }
  static inline testsupport::SshdPeer* peer_ = nullptr;
  std::shared_ptr<ssh::Client> client_;
  std::unique_ptr<sftp::Service> svc_;
};

inline uid_t UidOf(const char* user) {
  struct passwd* pw = getpwnam(user);
  if (pw == nullptr) throw std::runtime_error(std::string("test account missing: ") + user);
  return pw->pw_uid;
}

// A folder in the test account's home, removed at the end.
class RemoteDir {
 public:
  explicit RemoteDir(const char* user = testsupport::kUser1) : user_(user) {
    struct passwd* pw = getpwnam(user);
    if (pw == nullptr) throw std::runtime_error(std::string("test account missing: ") + user);
    path_ = std::string(pw->pw_dir) + "/sftp-test-" + core::NewID("d");
    fs::create_directories(path_);
    Own(path_);
  }
  ~RemoteDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Files made by this (root) process belong to the test account.
  void Own(const std::string& p) const {
    uid_t u = UidOf(user_);
    if (lchown(p.c_str(), u, u) != 0) throw std::runtime_error("chown failed: " + p);
  }
  void Write(const std::string& name, const std::string& content, int mode = 0644) const {
    std::string p = *this / name;
    fs::create_directories(fs::path(p).parent_path());
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << content;
    }
    chmod(p.c_str(), static_cast<mode_t>(mode));
    for (fs::path q = fs::path(p); q.string().size() > path_.size(); q = q.parent_path()) Own(q.string());
  }

 private:
  const char* user_;
  std::string path_;
};

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = g();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

inline std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Processes below `root` (its whole descendant tree) owned by `uid`.
inline std::vector<pid_t> DescendantsOwnedBy(pid_t root, uid_t uid) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, ppid
  DIR* d = opendir("/proc");
  if (d == nullptr) return {};
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(st, line);
    auto rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(line.substr(rp + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    all.emplace_back(pid, ppid);
  }
  closedir(d);
  std::vector<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : all) {
      if (std::find(tree.begin(), tree.end(), ppid) != tree.end() &&
          std::find(tree.begin(), tree.end(), pid) == tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
    }
  }
  std::vector<pid_t> out;
  for (pid_t p : tree) {
    struct stat st {};
    if (p != root && stat(("/proc/" + std::to_string(p)).c_str(), &st) == 0 && st.st_uid == uid) out.push_back(p);
  }
  return out;
}

}  // namespace sftptest
