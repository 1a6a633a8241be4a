// The built executable as scripts use it: the subcommand router, the `cli`
// help and usage errors, sessions, exec exit codes against sshd, the audit
// log before and after tampering, an audit log that cannot take a record,
// and remote commands ended by signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>
#include <functional>
#include <stdexcept>

#include "internal/mcp/peer_fixture_test.h"
#include "internal/sftp/client.h"
#include "internal/vault/startup.h"

namespace {

namespace fs = std::filesystem;
using mcptest::RunVelmora;
using mcptest::ServiceFixture;
using testsupport::SshdPeer;

// A home of its own so that the default data directory is a temporary one.
struct Home {
  testsupport::TempDir dir{"velmora-home"};
  std::vector<std::string> env() const {
    return {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "config").string(), "VELMORA_VAULT_PASSWORD="};
  }
  fs::path defaultData() const { return dir / "config" / "Velmora"; }
};

TEST(CliBinary, UsageErrorsExitTwoWithoutOpeningTheStore) {
  Home home;
  struct Case {
    std::string args;
    int code;
    std::string out, err;
  };
  const std::string usage = "用法：velmora cli help\n";
  std::vector<Case> cases = {
      {"cli help me", 2, "", usage + "help 无需参数\n"},
      {"cli bogus", 2, "", usage + "未知的 CLI 命令\n"},
      {"cli session --json web", 2, "", usage + "缺少会话或文件路径参数\n"},
      {"cli files web /etc extra", 2, "", usage + "存在多余参数\n"},
      {"cli exec web uptime", 2, "", usage + "请在 -- 后提供远端命令\n"},
      {"cli exec web --timeout -5 -- ls", 2, "", usage + "超时和数量上限须为非负整数\n"},
      {"cli exec web --stdin -- -- ls", 2, "", usage + "flag needs an argument: -stdin\n"},
      {"cli read web /etc/hosts --json", 2, "", usage + "flag provided but not defined: -json\n"},
      {"--data-dir= cli sessions", 2, "", "--data-dir 需要一个目录\n"},
      {"--data-dir= --data-dir /d cli sessions", 2, "", "--data-dir 需要一个目录\n"},
      {"cli sessions --data-dir", 2, "", "--data-dir 需要一个目录\n"},
      {"cli sessions --data-dir --json", 2, "", "--data-dir 需要一个目录\n"},
      {"mcp", 2, "", "用法：velmora [--data-dir DIR] mcp serve\n"},
      {"mcp serve now", 2, "", "用法：velmora [--data-dir DIR] mcp serve\n"},
      {"mcp --help", 2, "", "用法：velmora [--data-dir DIR] mcp serve\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    std::string w;
    for (char ch : c.args + " ") {
      if (ch == ' ') {
        if (!w.empty()) args.push_back(w);
        w.clear();
      } else {
        w.push_back(ch);
      }
    }
    std::string out, err;
    EXPECT_EQ(RunVelmora(args, &out, &err, "", home.env()), c.code) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
    EXPECT_EQ(err, c.err) << c.args;
  }
  for (const char* help : {"help", "-h", "--help"}) {
    std::string out, err;
    EXPECT_EQ(RunVelmora({"cli", help}, &out, &err, "", home.env()), 0);
    EXPECT_TRUE(out.starts_with("velmora cli <命令>\n\n  sessions [--json]\n")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 13);
  }
  std::string out;
  EXPECT_EQ(RunVelmora({"cli", "sessions", "-h"}, &out, nullptr, "", home.env()), 0);
  EXPECT_TRUE(out.ends_with("管道或多条 shell 命令请作为 -- 后的单个参数传入。\n"));
  EXPECT_FALSE(fs::exists(home.defaultData()));
  EXPECT_FALSE(fs::exists("/d"));
}

// The command holds no desktop code: an MCP server (and any command line
// run) maps none of the toolkit's, GL's or fonts' libraries. A desktop start
// runs the desktop's executable beside it; without that file the command
// says so and fails.
TEST(CliBinary, CommandsLoadNoDesktopLibrariesAndTheDesktopLiesBeside) {
  Home home;
  testsupport::TempDir d;
  {
    mcptest::Child server({"--data-dir", (d / "data").string(), "mcp", "serve"}, home.env());
    server.Write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                 R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                 "\n");
    const std::string reply = server.ReadLine();
    ASSERT_NE(reply.find("\"id\":1"), std::string::npos) << reply;
    const std::string maps = testsupport::ReadFile("/proc/" + std::to_string(server.pid()) + "/maps");
    ASSERT_NE(maps.find("libsqlite3"), std::string::npos);  // the server's own libraries are there
    for (const char* lib : {"libSDL2", "libGL", "libfreetype", "libfontconfig", "libvterm", "libdbus"}) {
      EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
    }
    server.CloseInput();
    EXPECT_EQ(server.Wait(), 0);
  }
  const fs::path desktop = fs::path(mcptest::VelmoraBinary()).parent_path() / "desktop" / "velmora";
  ASSERT_TRUE(fs::exists(desktop));
  const fs::path base = fs::canonical(d.path());
  const fs::path alone = base / "alone" / "velmora";
  fs::create_directories(alone.parent_path());
  fs::copy_file(mcptest::VelmoraBinary(), alone);
  std::string out;
  EXPECT_EQ(testsupport::RunCommand(alone.string() + " --data-dir " + (d / "data").string(), &out), 2);
  EXPECT_EQ(out, "velmora: the desktop cannot start: " + (base / "alone" / "desktop" / "velmora").string() +
                     " is missing\n");
}

TEST(CliBinary, DataDirectoryOptionsAndDefault) {
  Home home;
  testsupport::TempDir d;
  std::string out, err;
  auto a = (d / "a").string(), b = (d / "b").string();
  EXPECT_EQ(RunVelmora({"--data-dir=" + a, "--data-dir", b, "cli", "sessions"}, &out, &err, "", home.env()), 0) << err;
  EXPECT_EQ(out, "ID  会话  地址  用户  认证\n");
  EXPECT_TRUE(fs::exists(d / "b" / "velmora.db"));
  EXPECT_FALSE(fs::exists(d / "a"));
  // Behind "--" the option belongs to the remote command.
  EXPECT_EQ(RunVelmora({"cli", "exec", "web", "--", "ls", "--data-dir", a}, &out, &err, "", home.env()), 1);
  EXPECT_EQ(err, "找不到会话: storage: 记录不存在\n");
  EXPECT_TRUE(fs::exists(home.defaultData() / "velmora.db"));
  EXPECT_FALSE(fs::exists(d / "a"));
  // mcp serve with the option before or after the words; input ends at once.
  for (auto args : std::vector<std::vector<std::string>>{{"-data-dir=" + a, "mcp", "serve"},
                                                         {"mcp", "--data-dir", a, "serve"},
                                                         {"mcp", "serve", "--data-dir=" + a}}) {
    EXPECT_EQ(RunVelmora(args, &out, &err, "", home.env()), 0) << err;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::exists(d / "a" / "velmora.db"));
  }
}

TEST(CliBinary, SessionsExecAndAudit) {
  Home home;
  SshdPeer peer;
  ServiceFixture f;
  f.Trust(peer);
  auto web = f.AddPassword("web", peer, testsupport::kUser1, testsupport::kUser1Password);
  f.AddKey("t1key", peer);
  const std::string dir = f.data();
  f.svc.reset();
  std::vector<std::string> base = {"--data-dir", dir, "cli"};
  auto run = [&](std::vector<std::string> args, std::string* out, std::string* err) {
    args.insert(args.begin(), base.begin(), base.end());
    return RunVelmora(args, out, err, "", home.env());
  };
  std::string out, err, all;

  EXPECT_EQ(run({"audit"}, &out, &err), 0);
  EXPECT_EQ(out, "[]\n");

  EXPECT_EQ(run({"sessions"}, &out, &err), 0) << err;
  std::string addr = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_NE(out.find(web.ID + "  web    " + addr + "  velmora-t1  password\n"), std::string::npos) << out;
  EXPECT_EQ(run({"session", "WEB", "--json"}, &out, &err), 0);
  EXPECT_TRUE(out.starts_with("{\"id\":\"" + web.ID + "\",\"name\":\"web\",\"group_name\":")) << out;
  EXPECT_TRUE(out.ends_with("}\n"));

  EXPECT_EQ(run({"exec", "web", "--cwd", "/no/such", "--", "pwd"}, &out, &err), 125);
  EXPECT_EQ(run({"exec", "web", "--cwd", "/tmp", "--", "false"}, &out, &err), 1);
  EXPECT_EQ(err, "");
  EXPECT_EQ(run({"exec", "web", "--stdin", "in", "--",
                 "cat; echo oops >&2; echo " + std::string(testsupport::kUser1Password) + "; exit 3"},
                &out, &err),
            3);
  all += out + err;
  EXPECT_EQ(out, "in[REDACTED]\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(run({"exec", "web", "--json", "--", "echo", "a b"}, &out, &err), 0);
  EXPECT_EQ(out, "{\"stdout\":\"a b\\n\",\"stderr\":\"\",\"exit_code\":0,\"truncated\":false}\n");
  EXPECT_EQ(run({"exec", "t1key", "--sudo", "--", "id -u"}, &out, &err), 126);
  all += out + err;
  EXPECT_EQ(run({"exec", "web", "--sudo", "--", "id -u"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "0\n");
  all += out + err;

  EXPECT_EQ(run({"audit", "--json", "--limit", "2"}, &out, &err), 0);
  EXPECT_TRUE(out.starts_with("[{\"action\":\"exec\",\"env_keys\":[],\"error\":\"\",\"exit_code\":0,")) << out;
  EXPECT_EQ(run({"audit"}, &out, &err), 0);
  EXPECT_TRUE(out.starts_with("[\n  {\n    \"action\": \"exec\",\n")) << out;
  all += out;
  // Edit the third record: every read fails, naming the line and the way out.
  auto path = fs::path(dir) / "mcp-audit.jsonl";
  auto text = testsupport::ReadFile(path);
  std::size_t pos = 0;
  for (int i = 0; i < 2; ++i) pos = text.find('\n', pos) + 1;
  auto at = text.find("\"exit_code\":", pos);
  text[at + 12] = text[at + 12] == '9' ? '8' : '9';
  testsupport::WriteFile(path, text);
  EXPECT_EQ(run({"audit"}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "读取审计日志失败：审计日志 " + path.string() +
                     " 第 3 行校验失败（记录内容与其哈希不符，已被改动）：请把它移到别处保存以便核查，"
                     "其中第 3 行之前的记录仍然有效（下次操作会新建审计日志）\n");

  std::string data;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) data += testsupport::ReadFile(e.path());
  }
  EXPECT_EQ((data + all).find(testsupport::kUser1Password), std::string::npos);
}

// A small tmpfs mounted for one test and unmounted after it (the tests run
// as root, as the sshd peers need).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& size) {
    if (testsupport::RunCommand("mount -t tmpfs -o size=" + size + ",mode=0755 velmora-test '" + dir_.path().string() +
                                "'") != 0) {
      throw std::runtime_error("cannot mount a tmpfs on " + dir_.path().string() + " (the test needs root)");
    }
  }
  ~SmallTmpfs() { testsupport::RunCommand("umount '" + dir_.path().string() + "'"); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  void ReadOnly() { ASSERT_EQ(testsupport::RunCommand("mount -o remount,ro '" + dir_.path().string() + "'"), 0); }

 private:
  testsupport::TempDir dir_{"velmora-tmpfs"};
};

using mcptest::Eventually;
using mcptest::ProcessRunning;

TEST(CliBinary, AuditLogThatCannotTakeARecordRunsNothing) {
  Home home;
  SshdPeer peer;
  ServiceFixture f;
  f.Trust(peer);
  f.AddKey("web", peer);
  testsupport::TempDir shared{"velmora-proof"};
  const fs::path proof = mcptest::SharedDir(shared) / "proof";
  const std::string dir = f.data();
  const fs::path log = fs::path(dir) / "mcp-audit.jsonl";
  f.svc.reset();
  long maxRSS = 0;
  auto exec = [&](std::string* out, std::string* err) {
    mcptest::Child c({"--data-dir", dir, "cli", "exec", "web", "--", "touch '" + proof.string() + "'"}, home.env());
    c.CloseInput();
    int code = c.Wait(out, err);
    maxRSS = c.MaxRSSKiB();
    return code;
  };
  std::string out, err;
  ASSERT_EQ(exec(&out, &err), 0) << err;
  ASSERT_TRUE(fs::exists(proof));
  fs::remove(proof);
  const std::string good = testsupport::ReadFile(log);
  ASSERT_FALSE(good.empty());

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string cause;  // in the error, after "读取审计日志失败："
  };
  std::unique_ptr<SmallTmpfs> mnt;
  // The log on a file system of its own: read-only, or full.
  auto elsewhere = [&](bool readOnly) {
    mnt = std::make_unique<SmallTmpfs>("64k");
    testsupport::WriteFile(*mnt / "mcp-audit.jsonl", good);
    if (readOnly) {
      mnt->ReadOnly();
    } else {
      testsupport::RunCommand("dd if=/dev/zero of='" + (*mnt / "fill").string() + "' bs=4096 2>/dev/null");
    }
    fs::remove(log);
    fs::create_symlink(*mnt / "mcp-audit.jsonl", log);
  };
  std::vector<Case> cases = {
      {"tampered",
       [&] {
         std::string t = good;
         t[t.find("\"exit_code\":0") + 12] = '7';
         testsupport::WriteFile(log, t);
       },
       " 第 1 行校验失败（记录内容与其哈希不符，已被改动）：请把它移到别处保存以便核查"},
      // Links are never followed, to a read-only or full file system either.
      {"read-only", [&] { elsewhere(true); }, " 是符号链接："},
      {"full disk", [&] { elsewhere(false); }, " 是符号链接："},
      // A FIFO blocked the open for good (SIGTERM and SIGINT were not
      // heard); a link was followed out of the data directory.
      {"fifo",
       [&] {
         fs::remove(log);
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
       },
       " 是命名管道（FIFO），不是普通文件：请把它移走"},
      {"link out of the data directory",
       [&] {
         testsupport::WriteFile(shared / "elsewhere.jsonl", good);
         fs::remove(log);
         fs::create_symlink(shared / "elsewhere.jsonl", log);
       },
       " 是符号链接："},
      {"owned by another user", [&] { ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0); },
       " 属于另一个用户（uid 65534）：请以该用户运行，或由管理员用 chown 把它交还当前用户"},
      // Read whole, these took minutes and gigabytes, or aborted.
      {"1 TiB sparse log", [&] { fs::resize_file(log, std::uintmax_t(1) << 40); }, " 第 2 行超过 1 MiB"},
      {"512 MiB line without a break",
       [&] {
         testsupport::WriteFile(log, good + "{\"seq\":2,");
         fs::resize_file(log, fs::file_size(log) + (std::uintmax_t(512) << 20));
       },
       " 第 2 行超过 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exec(&out, &err), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_LT(maxRSS, 256 * 1024) << "KiB";
    EXPECT_TRUE(err.starts_with("读取审计日志失败：审计日志 " + log.string() + c.cause)) << err;
    EXPECT_FALSE(fs::exists(proof)) << "the command ran";
    fs::remove(proof);
    fs::remove(log);
    mnt.reset();
    testsupport::WriteFile(log, good);
  }
  EXPECT_EQ(testsupport::ReadFile(shared / "elsewhere.jsonl"), good);
}

TEST(CliBinary, OutputSurvivesAnAuditRecordThatFailsAfterTheRun) {
  Home home;
  SshdPeer peer;
  ServiceFixture f;
  f.Trust(peer);
  f.AddKey("web", peer);
  // A log bigger than anything else the run writes: with the file size
  // limit at its size, the checks before the run pass and the record's
  // write after it fails.
  audit::Logger logger(f.adapter->Path());
  audit::Entry e;
  e.Summary = std::string(8000, 's');
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(logger.Append(e));
  const auto size = fs::file_size(f.adapter->Path());
  const std::string dir = f.data();
  f.svc.reset();
  std::string out;
  std::string cmd = "HOME='" + home.dir.path().string() + "' sh -c \"trap '' XFSZ; ulimit -f " +
                    std::to_string(size / 512) + "; exec '" + mcptest::VelmoraBinary() + "' --data-dir '" + dir +
                    "' cli exec web -- 'echo done-\\$((1+1))'\"";
  // Standard output, then the error on standard error (the two are read
  // together here).
  EXPECT_EQ(testsupport::RunCommand(cmd, &out), 1);
  EXPECT_EQ(out, "done-2\n远端操作已结束，保存审计日志失败\n");
  EXPECT_EQ(fs::file_size(fs::path(dir) / "mcp-audit.jsonl"), size);
}

TEST(CliBinary, SignalsEndRemoteCommands) {
  Home home;
  SshdPeer peer;
  ServiceFixture f;
  f.Trust(peer);
  f.AddKey("web", peer);
  const std::string dir = f.data();
  f.svc.reset();
  // Ended by a signal: 128 + its number, with its output, and the record
  // names the signal.
  std::string out, err;
  EXPECT_EQ(RunVelmora({"--data-dir", dir, "cli", "exec", "web", "--", "echo before; kill -TERM $$; echo after"}, &out,
                       &err, "", home.env()),
            143);
  EXPECT_EQ(out, "before\n");
  EXPECT_EQ(err, "");
  auto q = audit::VerifyAndQuery(f.adapter->Path(), "", "", 1);
  ASSERT_EQ(q.Entries.size(), 1u);
  EXPECT_EQ(q.Entries[0].ExitCode, 143);
  EXPECT_EQ(q.Entries[0].Error, "远端命令退出码 143（信号 TERM）");

  // Interrupted here: the command is stopped on the server as well.
  const std::string sleeper = "sleep " + std::to_string(62 + ::getpid() % 1000) + ".5";
  mcptest::Child c({"--data-dir", dir, "cli", "exec", "web", "--", sleeper}, home.env());
  ASSERT_TRUE(Eventually([&] { return ProcessRunning(sleeper); })) << "the command never started";
  ::kill(c.pid(), SIGINT);
  EXPECT_EQ(c.Wait(&out, &err), 1) << err;
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(sleeper); }))
      << "the interrupted command still runs on the server";
}

// Holds the audit log's lock as another process would, from a descriptor of
// its own.
class LogLock {
 public:
  explicit LogLock(const fs::path& log) : fd_(::open(log.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("open " + log.string());
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) throw std::runtime_error("lock " + log.string());
  }
  ~LogLock() { ::close(fd_); }

 private:
  int fd_;
};

// Whether process `pid` runs the executable and has `path` open. Between
// fork and exec the child still holds the test's own descriptors, the lock's
// among them, so an open log alone does not say the executable got there.
bool HasOpen(pid_t pid, const fs::path& path) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || self != fs::canonical(mcptest::VelmoraBinary(), ec)) return false;
  const fs::path want = fs::canonical(path, ec);
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == want) return true;
  }
  return false;
}

// Whether process `pid` has no signal waiting to be handled.
bool SignalsHandled(pid_t pid) {
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto zero = [&](const std::string& key) {
    auto at = status.find("\n" + key + ":\t");
    return at != std::string::npos && status.compare(at + key.size() + 3, 16, "0000000000000000") == 0;
  };
  return zero("SigPnd") && zero("ShdPnd");
}

// SIGTERM while another process holds the audit log's lock: in the wait
// before the command runs it ends `cli exec` at once (and the command does
// not run); after the command ran, the record is still written once the
// lock is free, and only a holder that keeps it past the bound costs the
// record, with a text that says so.
TEST(CliBinary, SignalsEndTheFirstWaitButNotTheRecordOfACommandThatRan) {
  Home home;
  SshdPeer peer;
  ServiceFixture f;
  f.Trust(peer);
  f.AddKey("web", peer);
  testsupport::TempDir shared{"velmora-lockwait"};
  const fs::path dirShared = mcptest::SharedDir(shared);
  const std::string dir = f.data();
  const fs::path log = f.adapter->Path();
  f.svc.reset();
  std::string out, err;
  ASSERT_EQ(RunVelmora({"--data-dir", dir, "cli", "exec", "web", "--", "true"}, &out, &err, "", home.env()), 0)
      << err;
  const std::string before = testsupport::ReadFile(log);
  auto records = [&] {
    auto q = audit::VerifyAndQuery(log, "", "", 0);
    EXPECT_TRUE(q.Result.Valid);
    return q.Entries.size();
  };
  const std::string interrupted = "audit: 等待审计日志的锁时收到中断信号，已放弃";

  // Before the run: SIGTERM ends the process within a second on a quiet
  // machine; the bound here is for a busy one.
  {
    const fs::path proof = dirShared / "proof";
    LogLock held(log);
    mcptest::Child c({"--data-dir", dir, "cli", "exec", "web", "--", "touch '" + proof.string() + "'"}, home.env());
    ASSERT_TRUE(Eventually([&] { return HasOpen(c.pid(), log); })) << "never opened the log";
    const auto start = std::chrono::steady_clock::now();
    ::kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.Wait(&out, &err), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    std::cerr << "[ figure ] SIGTERM in the wait before the run ended cli exec in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(err, interrupted + "\n保存审计日志失败\n");
    EXPECT_FALSE(fs::exists(proof)) << "the command ran";
  }
  EXPECT_EQ(testsupport::ReadFile(log), before);

  // After the run: the command waits for the test to take the lock, then
  // SIGTERM (or SIGINT) comes while it waits to record.
  auto afterTheRun = [&](int sig, bool releaseLock) {
    const fs::path started = dirShared / "started", go = dirShared / "go";
    fs::remove(started);
    fs::remove(go);
    mcptest::Child c({"--data-dir", dir, "cli", "exec", "web", "--",
                      "touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; echo ran"},
                     home.env());
    EXPECT_TRUE(Eventually([&] { return fs::exists(started); })) << "the command never started";
    auto held = std::make_unique<LogLock>(log);
    testsupport::WriteFile(go, "");
    // The log is opened again only for the record.
    EXPECT_TRUE(Eventually([&] { return HasOpen(c.pid(), log); })) << "never waited to record";
    const auto start = std::chrono::steady_clock::now();
    ::kill(c.pid(), sig);
    EXPECT_TRUE(Eventually([&] { return SignalsHandled(c.pid()); }));
    if (releaseLock) held.reset();
    const int code = c.Wait(&out, &err);
    return std::pair{code, std::chrono::steady_clock::now() - start};
  };
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const auto n = records();
    auto [code, took] = afterTheRun(sig, true);
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(out, "ran\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(records(), n + 1) << "the command ran and left no record";
  }
  // A holder that never lets go: the record is given up after the bound,
  // and the text says what happened.
  {
    const auto n = records();
    auto [code, took] = afterTheRun(SIGTERM, false);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "ran\n");
    EXPECT_EQ(err, "远端操作已结束，保存审计日志失败：audit: 收到中断信号后 10 秒内仍未取得审计日志的锁（另一个进程一直占用它），已放弃\n");
    EXPECT_GE(took, audit::kOutcomeGrace);
    EXPECT_EQ(records(), n);
  }
  // With the lock free again the log takes records as before.
  const auto n = records();
  EXPECT_EQ(RunVelmora({"--data-dir", dir, "cli", "exec", "web", "--", "true"}, &out, &err, "", home.env()), 0)
      << err;
  EXPECT_EQ(records(), n + 1);
}

// A session on an SFTP server that lies about sizes, answers with wrong
// request ids, lists without end and names files with terminal escapes;
// its keep-alive of 1 s gives its requests 4 s to be answered.
struct HostileFixture {
  Home home;
  SshdPeer peer{[] {
    testsupport::SshdOptions o;
    o.sftpSubsystem = testsupport::HostileSftpSubsystem();
    return o;
  }()};
  ServiceFixture f;
  std::string dir;
  HostileFixture() {
    f.Trust(peer);
    auto c = f.AddKey("web", peer);
    c.KeepAliveSec = 1;
    if (!f.svc->store().SaveConnection({}, c)) throw std::runtime_error("save");
    dir = f.data();
    f.svc.reset();
  }
  int Run(std::vector<std::string> args, std::string* out, std::string* err) {
    args.insert(args.begin(), {"--data-dir", dir, "cli"});
    return RunVelmora(args, out, err, "", home.env());
  }
};

TEST(CliBinary, HostileSftpServerEndsEveryDownloadAndListing) {
  HostileFixture h;
  testsupport::TempDir local;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"download", "web", "/lie/file", local.path().string()}, "传输期间源文件大小发生变化\n"},
      {{"download", "web", "/wrongid/file", local.path().string()}, "sftp: 服务器 4 秒内未回应请求\n"},
      {{"files", "web", "/wrongid"}, "sftp: 服务器 4 秒内未回应请求\n"},
      {{"files", "web", "/endless"}, sftp::ErrListingTooLarge().Message() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.Run(c.args, &out, &err), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(fs::is_empty(local.path())) << "a download left something behind";
  }
}

// Names from the server reach the terminal with their control characters
// escaped, in the table and in JSON: no escape sequence, no line break that
// fakes a row.
TEST(CliBinary, FilesEscapesControlCharactersInNames) {
  HostileFixture h;
  std::string out, err;
  ASSERT_EQ(h.Run({"files", "web", "/evil"}, &out, &err), 0) << err;
  for (char bad : {'\x1b', '\x07', '\x7f'}) EXPECT_EQ(out.find(bad), std::string::npos) << int(bad);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8) << out;  // the parent row and seven names
  for (const char* shown : {R"("\x1b]0;owned\atitle")", R"("fake\nrow")", R"("del\x7f")", "plain.txt"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
  }

  ASSERT_EQ(h.Run({"files", "web", "/evil", "--json"}, &out, &err), 0) << err;
  auto rows = nlohmann::json::parse(out);
  std::vector<std::string> names, paths;
  for (const auto& r : rows) {
    names.push_back(r["Name"].get<std::string>());
    paths.push_back(r["FullPath"].get<std::string>());
  }
  EXPECT_NE(std::find(names.begin(), names.end(), R"("fake\nrow")"), names.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), R"("/evil/fake\nrow")"), paths.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "plain.txt"), names.end());
  for (const auto& n : names) {
    EXPECT_EQ(n.find_first_of(std::string("\x1b\n\x07\x7f", 4)), std::string::npos) << n;
  }
}

// A server's refusal that carries escape sequences and a line break, and
// stored names that do: every command shows them escaped, one line each.
TEST(CliBinary, ServerMessagesAndStoredNamesAreShownEscaped) {
  HostileFixture h;
  testsupport::TempDir local;
  auto noRawControls = [](const std::string& s) {
    for (char bad : {'\x1b', '\x07', '\r'}) EXPECT_EQ(s.find(bad), std::string::npos) << int(bad) << "\n" << s;
    EXPECT_EQ(s.find("\xc2\x9b"), std::string::npos) << s;
  };
  const std::vector<std::vector<std::string>> commands = {
      {"files", "web", "/evil-status"},
      {"download", "web", "/evil-status/f", local.path().string()},
      {"upload", "web", "/proc/self/status", "/evil-status"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    std::string out, err;
    EXPECT_EQ(h.Run(args, &out, &err), 1);
    EXPECT_EQ(out, "");
    noRawControls(err);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(R"(\x1b]0;owned\x07\x1b[2Jdenied\nforged line\u009b)"), std::string::npos) << err;
  }
  // The audit log keeps the same escaped text.
  auto q = audit::VerifyAndQuery((fs::path(h.dir) / "mcp-audit.jsonl").string(), "", "", 1);
  ASSERT_EQ(q.Entries.size(), 1u);
  EXPECT_EQ(q.Entries[0].Error.find('\x1b'), std::string::npos) << q.Entries[0].Error;

  // A stored name from an import or a synced catalogue.
  {
    auto svc = mcp::OpenService({}, h.dir, {});
    ASSERT_TRUE(svc) << svc.error().Message();
    core::Connection c;
    c.Name = "web\x1b]0;t\x07\nforged\tcell";
    c.Host = "127.0.0.1";
    c.Port = 22;
    c.Username = "u\x1b[2J";
    c.AuthType = "agent";
    ASSERT_TRUE((*svc)->store().SaveConnection({}, c));
    (void)(*svc)->Close();
  }
  std::string out, err;
  ASSERT_EQ(h.Run({"sessions"}, &out, &err), 0) << err;
  noRawControls(out);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;  // the header and two sessions
  EXPECT_NE(out.find(R"(web\x1b]0;t\x07\nforged\tcell)"), std::string::npos) << out;
}

TEST(CliBinary, PasswordModeNeedsTheEnvironmentButAuditDoesNot) {
  Home home;
  ServiceFixture f;
  auto sw =
      f.svc->vault().SwitchToMasterPassword("pw-of-the-vault", f.data(), 0, vault::StoreSaver(f.svc->store(), {}));
  ASSERT_TRUE(sw.status);
  const std::string dir = f.data();
  f.svc.reset();
  std::string out, err;
  EXPECT_EQ(RunVelmora({"--data-dir", dir, "cli", "sessions"}, &out, &err, "", home.env()), 1);
  EXPECT_EQ(err, "凭据保险箱已设置主密码，请通过 VELMORA_VAULT_PASSWORD 提供解锁口令\n");
  EXPECT_EQ(RunVelmora({"--data-dir", dir, "cli", "audit"}, &out, &err, "", home.env()), 0);
  EXPECT_EQ(out, "[]\n");
  auto env = home.env();
  env.push_back("VELMORA_VAULT_PASSWORD=pw-of-the-vault");
  EXPECT_EQ(RunVelmora({"--data-dir", dir, "cli", "sessions", "--json"}, &out, &err, "", env), 0) << err;
  EXPECT_EQ(out, "[]\n");
  EXPECT_EQ(RunVelmora({"--data-dir", dir, "mcp", "serve"}, &out, &err, "", home.env()), 1);
  EXPECT_EQ(err, "启动 MCP 失败：凭据保险箱已设置主密码，请通过 VELMORA_VAULT_PASSWORD 提供解锁口令\n");
}

}  // namespace
