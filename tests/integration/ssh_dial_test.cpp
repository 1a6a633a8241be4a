// Dialling real OpenSSH servers: logins of every kind, jump chains, proxies,
// cancellation, and many channels on one connection.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/ssh/dial.h"
#include "internal/ssh/hostkey.h"
#include "internal/ssh/totp.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"
#include "tests/support/process_counts.h"
#include "tests/support/scripted_sshd.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AcceptAnyHostKey;
using testsupport::SshdPeer;

// Dials real sshd peers, scripted servers and loopback proxies through DialChain, then checks
// command output, exit statuses, exact error texts and leftover process resources. keyHop and
// passwordHop build the hops, host keys are settled by TrustedKeys, a verifier or an accept-all
// factory, and execOn runs a command over the resulting client to prove that it carries data. Host
// keys have to be added to TrustedKeys before the dial starts. Tests that compare process counts
// first make one throw-away dial, so that lasting threads are already part of the baseline.
std::string readFileText(const std::filesystem::path& p) { return testsupport::ReadFile(p); }

// Accepts the host keys of the given peers only, recording every check.
struct TrustedKeys {
  std::vector<std::string> keys;  // Base64 of the accepted keys
  // Raised before the verdict, so refused keys count too. An unchanged value across a dial means
  // that no host key was looked at.
  std::atomic<int> checks{0};
  std::vector<std::string> hostnames;
  // Covers hostnames. The callback reads keys without it, so Add must be finished before a dial
  // begins.
  std::mutex mu;

  // Takes the Base64 field out of a public key line of the form "type base64 comment".
  void Add(const SshdPeer& p) {
    std::string line = p.hostPublicKey();
    auto a = line.find(' ');
    auto b = line.find(' ', a + 1);
    // For "ssh-ed25519 AAAA me", a is 11 and b is 16, so 4 characters are taken from index 12.
    // Without a comment field b is npos and the rest of the line is taken.
    keys.push_back(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  }
  // Both lambdas hold this by pointer, so the object has to outlive the dial that uses the
  // factory. Returning Ok accepts the key; a failure ends the handshake.
  ssh::HostKeyCheckFactory Factory() {
    return [this](const core::Context&) -> ssh::HostKeyCallback {
      return [this](const std::string& hostname, const std::string&, ssh_key key) -> core::Status {
        checks++;
        char* b64 = nullptr;
        // libssh allocates the text, so it is copied and then released with libssh's own function.
        // If the export fails, b64 stays null and k is empty.
        ssh_pki_export_pubkey_base64(key, &b64);
        std::string k = b64 ? b64 : "";
        ssh_string_free_char(b64);
        {
          std::lock_guard lock(mu);
          hostnames.push_back(hostname);
        }
        for (const auto& t : keys) {
          if (t == k) return core::Ok();
        }
        return core::Fail(std::string("host key not trusted"));
      };
    };
  }
};

// Builds a hop that logs in with the peer's own client key. The name matters to tests that check
// errors, since messages quote it, as in "SSH 握手 hop3 失败".
ssh::ResolvedHop keyHop(const SshdPeer& p, const std::string& name, const std::string& user = testsupport::kUser1) {
  ssh::ResolvedHop h;
  h.Conn.Name = name;
  h.Conn.Host = p.host();
  h.Conn.Port = p.port();
  h.Conn.Username = user;
  h.Conn.AuthType = "key";
  h.PrivateKey = core::SecretBytes(std::string_view(readFileText(p.clientKey())));
  return h;
}

// Runs a command over an exec channel; returns its output.
std::string execOn(ssh::Client& c, const std::string& cmd, int* status = nullptr) {
  core::Context ctx;
  auto ch = c.OpenSession(ctx);
  // Failures are returned as text in place of the output, so a caller's comparison fails and
  // prints the reason.
  if (!ch) return "open failed: " + ch.error().Message();
  if (auto st = (*ch)->RequestExec(ctx, cmd); !st) return "exec failed: " + st.error().Message();
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*ch)->Read(buf);
    // Output received before the failure is kept in front of the error text.
    if (!n) return out + "read failed: " + n.error().Message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (*ch)->WaitRemoteClosed(ctx);
  // Read after the wait above, because the exit status is a message of its own and may come after
  // the last data. -1 stands for no status reported.
  if (status) *status = (*ch)->ExitStatus().value_or(-1);
  (void)(*ch)->Close();
  return out;
}

// One hop to `sshd`, logged in with its client key; `trust` learns its key.
core::Result<ssh::DialResult> dialWithKey(SshdPeer& sshd, TrustedKeys& trust) {
  trust.Add(sshd);
  std::vector<ssh::ResolvedHop> hops;
  hops.push_back(keyHop(sshd, "target"));
  return ssh::DialChain(core::Context(), hops, trust.Factory(), nullptr);
}

TEST(SshDial, KeyLoginAndExec) {
  SshdPeer sshd;
  TrustedKeys trust;
  auto r = dialWithKey(sshd, trust);
  ASSERT_TRUE(r) << r.error().Message() << sshd.log();
  int status = -1;
  // The server's shell expands id -un, so the output also proves which account was logged in.
  EXPECT_EQ(execOn(*r->Client, "echo hello-$(id -un); exit 3", &status), "hello-velmora-t1\n");
  EXPECT_EQ(status, 3);
  // The pause fixes the order of the two writes; without it, output and error text travel through
  // separate pipes and could arrive either way round.
  auto combined = r->Client->CombinedOutput(core::Context(), "echo out; sleep 0.2; echo err >&2; exit 4");
  ASSERT_TRUE(combined) << combined.error().Message();
  EXPECT_EQ(combined->output, "out\nerr\n");
  EXPECT_EQ(combined->exitStatus, 4);
  EXPECT_EQ(trust.hostnames.at(0), "127.0.0.1:" + std::to_string(sshd.port()));
  EXPECT_TRUE(r->CloseAll());
  // A second close of the same result must succeed as well.
  EXPECT_TRUE(r->CloseAll());
}

// Both streams at once, megabytes each, read in small pieces on two
// threads: every byte arrives, in order, on its own stream.
TEST(SshDial, BulkOutputOnBothStreamsArrivesWholeAndInOrder) {
  SshdPeer sshd;
  TrustedKeys trust;
  auto r = dialWithKey(sshd, trust);
  ASSERT_TRUE(r) << r.error().Message();
  auto seq = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
  };
  core::Context ctx;
  auto ch = r->Client->OpenSession(ctx);
  ASSERT_TRUE(ch) << ch.error().Message();
  // The error sequence runs in the background beside the output sequence, and wait keeps the shell
  // alive until both are written.
  ASSERT_TRUE((*ch)->RequestExec(ctx, "seq 1 400000 >&2 & seq 1 3000000; wait"));
  // Stops on a failed read as well as at the end of the stream, so a failure shows up as text that
  // is too short.
  auto drain = [&](bool stderrStream, std::size_t piece) {
    std::string got;
    std::vector<char> buf(piece);
    for (;;) {
      auto n = (*ch)->Read(std::span<char>(buf.data(), buf.size()), stderrStream);
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    return got;
  };
  std::string err;
  // The two readers share one channel but ask for different streams. err belongs to the thread
  // until join, and is looked at after that.
  std::thread errReader([&] { err = drain(true, 700); });
  const std::string out = drain(false, 1000);
  errReader.join();
  // seq(3000000) is 22,888,896 bytes and seq(400000) is 2,688,895. EXPECT_TRUE keeps a mismatch
  // from printing them in full.
  EXPECT_TRUE(out == seq(3000000)) << out.size() << " bytes on stdout";
  EXPECT_TRUE(err == seq(400000)) << err.size() << " bytes on stderr";
  EXPECT_TRUE(r->CloseAll());
}

// A reader slower than the stream: the channel's queue fills, the rest
// waits in the library until there is room again, over and over; nothing
// is lost, repeated or reordered across those pauses.
TEST(SshDial, SlowReaderPausesTheStreamAndLosesNothing) {
  SshdPeer sshd;
  TrustedKeys trust;
  auto r = dialWithKey(sshd, trust);
  ASSERT_TRUE(r) << r.error().Message();
  std::string want;
  // The expected text is 10,888,896 bytes long.
  for (int i = 1; i <= 1500000; ++i) want += std::to_string(i) + "\n";
  core::Context ctx;
  auto ch = r->Client->OpenSession(ctx);
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_TRUE((*ch)->RequestExec(ctx, "seq 1 1500000"));
  std::string got;
  std::vector<char> buf(4096);
  for (int reads = 0;; ++reads) {
    auto n = (*ch)->Read(std::span<char>(buf.data(), buf.size()));
    // A failed read stops the test here, so it can't be mistaken for the end of the stream.
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
    // Sixteen reads take at most 64 KiB, so the whole stream needs at least 167 of these pauses.
    if (reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
  EXPECT_TRUE((*ch)->WaitRemoteClosed(ctx));
  EXPECT_EQ((*ch)->ExitStatus(), 0);
  EXPECT_TRUE(r->CloseAll());
}

// A chain over n sshd peers; every hop logs in with its own key.
struct Chain {
  // Held by pointer, so a peer keeps its address while the vector grows.
  std::vector<std::unique_ptr<SshdPeer>> peers;
  TrustedKeys trust;
  std::vector<ssh::ResolvedHop> hops;
  // peers[i] and hops[i] belong together, while the names count from one: hops[2] is called hop3
  // in error messages.
  explicit Chain(int n) {
    for (int i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<SshdPeer>());
      trust.Add(*peers.back());
      hops.push_back(keyHop(*peers.back(), "hop" + std::to_string(i + 1)));
    }
  }
};

TEST(SshDial, ThreeHopChainReachesTheTargetThroughEachHop) {
  Chain c(3);
  auto r = ssh::DialChain(core::Context(), c.hops, c.trust.Factory(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  // The last hop is Client and the ones before it are JumpClients, so three hops give two.
  ASSERT_EQ(r->JumpClients.size(), 2u);
  // The target sees a connection from loopback made by the second hop's sshd.
  std::string out = execOn(*r->Client, "echo $SSH_CONNECTION");
  // SSH_CONNECTION lists client address, client port, server address and server port. The leading
  // space keeps the match from starting in the middle of a longer number.
  EXPECT_NE(out.find(" " + std::to_string(c.peers[2]->port())), std::string::npos) << out;
  // Bulk data through both bridges.
  std::string big = execOn(*r->Client, "head -c 3000000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(big.size(), 3000000u);
  EXPECT_GT(r->HandshakeRTT.count(), 0);
  EXPECT_TRUE(r->CloseAll());
  // Closing the result has to end the jump connections too, not just the one to the target.
  for (auto& j : r->JumpClients) EXPECT_FALSE(j->Alive());
}

TEST(SshDial, EightHopsDialAndNineAreRefusedBeforeAnyConnection) {
  Chain c(8);
  auto r = ssh::DialChain(core::Context(), c.hops, c.trust.Factory(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  // Eight hops are still allowed: the limit is inclusive, with seven jumps in front of the target.
  EXPECT_EQ(r->JumpClients.size(), 7u);
  EXPECT_EQ(execOn(*r->Client, "echo deep"), "deep\n");
  EXPECT_TRUE(r->CloseAll());

  auto nine = c.hops.size();
  std::vector<ssh::ResolvedHop> hops;
  // nine holds 8, the size of the working chain, and the loop includes i == 8. That makes nine
  // hops, the last of which wraps round to peer 0.
  for (std::size_t i = 0; i <= nine; ++i) hops.push_back(keyHop(*c.peers[i % nine], "h"));
  int before = c.trust.checks.load();
  auto r9 = ssh::DialChain(core::Context(), hops, c.trust.Factory(), nullptr);
  ASSERT_FALSE(r9);
  EXPECT_EQ(r9.error().Message(), "ssh: 跳板级数超过安全上限 (8 级)");
  // No further host-key check means that the refusal came before any handshake got that far.
  EXPECT_EQ(c.trust.checks.load(), before);

  // An empty chain has an error of its own and leaves no result to close.
  auto r0 = ssh::DialChain(core::Context(), std::span<const ssh::ResolvedHop>(), c.trust.Factory(), nullptr);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().Message(), "ssh: 连接链为空");
}

// Takes a plain host and port instead of a peer, so it also serves scripted servers, proxied
// targets and listeners that never answer.
ssh::ResolvedHop passwordHop(const std::string& name, const std::string& host, int port, const std::string& user,
                             const std::string& password) {
  ssh::ResolvedHop h;
  h.Conn.Name = name;
  h.Conn.Host = host;
  h.Conn.Port = port;
  h.Conn.Username = user;
  h.Conn.AuthType = "password";
  h.Password = password;
  return h;
}

// Wraps a hop by moving it in; a braced initializer list would copy it, since its elements are
// const.
std::vector<ssh::ResolvedHop> one(ssh::ResolvedHop h) {
  std::vector<ssh::ResolvedHop> v;
  v.push_back(std::move(h));
  return v;
}

TEST(SshDial, PasswordAndKeyboardInteractiveLogins) {
  {
    SshdPeer sshd;  // password method
    auto r = ssh::DialChain(
        core::Context(),
        one(passwordHop("pw", sshd.host(), sshd.port(), testsupport::kUser2, testsupport::kUser2Password)),
        AcceptAnyHostKey(), nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(execOn(*r->Client, "id -un"), "velmora-t2\n");
    (void)r->CloseAll();
  }
  {
    testsupport::SshdOptions o;  // keyboard-interactive through PAM only
    // With both methods off, keyboard-interactive is what remains, so the stored password has to
    // be given as the answer to PAM's question although AuthType says "password".
    o.password = false;
    o.publicKey = false;
    SshdPeer sshd(o);
    auto r = ssh::DialChain(
        core::Context(),
        one(passwordHop("kbd", sshd.host(), sshd.port(), testsupport::kUser1, testsupport::kUser1Password)),
        AcceptAnyHostKey(), nullptr);
    ASSERT_TRUE(r) << r.error().Message() << sshd.log();
    EXPECT_EQ(execOn(*r->Client, "id -un"), "velmora-t1\n");
    (void)r->CloseAll();
    // A wrong password is refused with the handshake wrapper.
    auto bad =
        ssh::DialChain(core::Context(), one(passwordHop("kbd", sshd.host(), sshd.port(), testsupport::kUser1, "wrong")),
                       AcceptAnyHostKey(), nullptr);
    ASSERT_FALSE(bad);
    // rfind with position 0 tests for a prefix. The end of the message is left open.
    EXPECT_EQ(bad.error().Message().rfind("SSH 握手 kbd 失败: ssh: unable to authenticate", 0), 0u)
        << bad.error().Message();
  }
}

TEST(SshDial, AgentLoginAndAgentFallbacks) {
  SshdPeer sshd;
  testsupport::TempDir dir("velmora-agent");
  std::string sock = (dir / "agent.sock").string();
  std::string out;
  // The agent goes to the background and prints its settings as shell assignments, which are kept
  // in a file to find its process id.
  ASSERT_EQ(testsupport::RunCommand("ssh-agent -a " + sock + " > " + (dir / "env").string(), &out), 0) << out;
  std::string env = testsupport::ReadFile(dir / "env");
  auto pidPos = env.find("SSH_AGENT_PID=");
  ASSERT_NE(pidPos, std::string::npos);
  // "SSH_AGENT_PID=" is 14 characters long, and atoi stops at the first character after the
  // digits.
  int agentPid = std::atoi(env.c_str() + pidPos + 14);
  // Stopped before its folder goes: the agent removes its socket as it ends.
  struct AgentStop {
    int pid;
    // Runs before dir is destroyed, because stop is declared later. Signal 0 only asks whether the
    // process still exists; 250 rounds of 20 ms give it about 5 s.
    ~AgentStop() {
      kill(pid, SIGTERM);
      for (int i = 0; i < 250 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } stop{agentPid};
  ASSERT_EQ(testsupport::RunCommand("SSH_AUTH_SOCK=" + sock + " ssh-add " + sshd.clientKey().string(), &out), 0) << out;

  // An empty password leaves the agent as the sole way in; a non-empty one gives the dial
  // something to fall back on.
  auto agentHop = [&](const std::string& password) {
    ssh::ResolvedHop h;
    h.Conn.Name = "agent-host";
    h.Conn.Host = sshd.host();
    h.Conn.Port = sshd.port();
    h.Conn.Username = testsupport::kUser1;
    h.Conn.AuthType = "agent";
    h.Password = password;
    return one(std::move(h));
  };
  ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
  auto r = ssh::DialChain(core::Context(), agentHop(""), AcceptAnyHostKey(), nullptr);
  ASSERT_TRUE(r) << r.error().Message() << sshd.log();
  EXPECT_EQ(execOn(*r->Client, "echo agent-ok"), "agent-ok\n");
  (void)r->CloseAll();

  // Agent missing: with a password the dial goes on; without one the agent's
  // error is the one reported. A question function is not offered to it.
  ::setenv("SSH_AUTH_SOCK", (dir / "nothing-here").c_str(), 1);
  // Counts calls to ask. It must still be 0 after the dial without a password, although the
  // function was passed in.
  int asked = 0;
  ssh::QuestionFunc ask = [&](const std::string&, const std::string&, bool) -> core::Result<std::string> {
    ++asked;
    return std::string("x");
  };
  auto none = ssh::DialChain(core::Context(), agentHop(""), AcceptAnyHostKey(), ask);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "组装 agent-host 认证参数失败: 无法连接 SSH Agent：SSH_AUTH_SOCK 指向的套接字 " +
                (dir / "nothing-here").string() +
                " 不存在或没有 agent 在监听，请启动 ssh-agent（eval \"$(ssh-agent -s)\"）并用 ssh-add 加入密钥");
  EXPECT_EQ(asked, 0);
  // The variable is unset straight after this dial and before its result is asserted, because a
  // failed assertion returns from the test at once.
  auto withPw = ssh::DialChain(core::Context(), agentHop(testsupport::kUser1Password), AcceptAnyHostKey(), ask);
  ::unsetenv("SSH_AUTH_SOCK");
  ASSERT_TRUE(withPw) << withPw.error().Message();
  (void)withPw->CloseAll();
}

TEST(SshDial, TotpThroughPamGoogleAuthenticator) {
  // A PAM service of this test's own, asking for a TOTP code only.
  const std::string service = "velmora-totp-" + std::to_string(::getpid());
  testsupport::TempDir dir("velmora-totp");
  const std::string seed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  // The first line is the seed and the lines starting with a quote are options. WINDOW_SIZE 3 also
  // accepts the codes next to the current one, so a login across a 30 s boundary still works. Mode
  // 0600 keeps the file private, which the PAM module insists on.
  testsupport::WriteFile(dir / "ga", seed + "\n\" RATE_LIMIT 3 30\n\" WINDOW_SIZE 3\n\" TOTP_AUTH\n", 0600);
  // PAM finds a service by its file name in this folder, so the test needs write access to it. The
  // process id in the name keeps parallel runs apart.
  const std::string pamPath = "/etc/pam.d/" + service;
  {
    // The inner block closes the stream, so the text is on disk before sshd starts.
    std::ofstream pam(pamPath);
    pam << "auth required pam_google_authenticator.so secret=" << (dir / "ga").string() << " user=root\n"
        << "account required pam_unix.so\nsession required pam_permit.so\n";
  }
  struct Remove {
    std::string p;
    // Also runs when an assertion leaves the test early. sshd is declared later and so is
    // destroyed first, which means the service file outlasts it.
    ~Remove() { std::filesystem::remove(p); }
  } rm{pamPath};
  testsupport::SshdOptions o;
  o.password = false;
  o.publicKey = false;
  o.pamService = service;
  SshdPeer sshd(o);
  ssh::ResolvedHop h;
  h.Conn.Name = "totp-host";
  h.Conn.Host = sshd.host();
  h.Conn.Port = sshd.port();
  h.Conn.Username = testsupport::kUser1;
  h.Conn.AuthType = "password";
  // Upper-cased and without its spaces and hyphen, this equals seed. No password is set, so the
  // code is the hop's one credential.
  h.TOTPSeed = "jbsw y3dp-ehpk 3pxp jbsw y3dp ehpk 3pxp";  // typed loosely
  auto r = ssh::DialChain(core::Context(), one(std::move(h)), AcceptAnyHostKey(), nullptr);
  ASSERT_TRUE(r) << r.error().Message() << sshd.log();
  EXPECT_EQ(execOn(*r->Client, "echo totp-ok"), "totp-ok\n");
  (void)r->CloseAll();
}

TEST(SshDial, ScriptedKeyboardInteractiveRoundsPassEchoFlagsToTheQuestion) {
  testsupport::ScriptedSshdOptions o;
  // Round one puts a hidden password prompt beside an echoed free question, and round two asks for
  // a code alone. The stored password, the question function and the TOTP seed each have to answer
  // one prompt.
  o.kbdRounds = {{{"Password: ", false, "scripted-pw"}, {"Your colour? ", true, "teal"}},
                 {{"Verification code: ", false, ""}}};
  testsupport::ScriptedSshd server(o);
  ssh::ResolvedHop h = passwordHop("scripted", server.host(), server.port(), "tester", "scripted-pw");
  h.TOTPSeed = "JBSWY3DPEHPK3PXP";
  std::vector<std::tuple<std::string, std::string, bool>> asked;
  // Records what it was asked. One recorded call then proves that the password and code prompts
  // were answered without the user.
  ssh::QuestionFunc ask = [&](const std::string& host, const std::string& q, bool echo) -> core::Result<std::string> {
    asked.emplace_back(host, q, echo);
    return std::string("teal");
  };
  auto r = ssh::DialChain(core::Context(), one(std::move(h)), AcceptAnyHostKey(), ask);
  ASSERT_TRUE(r) << r.error().Message();
  // The password method was refused first (the server wants both rounds), so
  // the password goes to the first keyboard-interactive question.
  ASSERT_EQ(asked.size(), 1u);
  // The question carries the hop's name, not its address.
  EXPECT_EQ(std::get<0>(asked[0]), "scripted");
  EXPECT_EQ(std::get<1>(asked[0]), "Your colour? ");
  EXPECT_TRUE(std::get<2>(asked[0]));
  auto answers = server.kbdAnswers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (std::vector<std::string>{"scripted-pw", "teal"}));
  ASSERT_EQ(answers[1].size(), 1u);
  auto now = std::chrono::system_clock::now();
  auto code = ssh::GenerateTOTP("JBSWY3DPEHPK3PXP", now);
  // The login may fall into the 30 s step before this check: a code made at second 29 is the
  // previous one at second 31. Both are therefore accepted.
  auto prev = ssh::GenerateTOTP("JBSWY3DPEHPK3PXP", now - std::chrono::seconds(30));
  EXPECT_TRUE(answers[1][0] == *code || answers[1][0] == *prev) << answers[1][0];
  (void)r->CloseAll();
}

TEST(SshDial, UnknownHostKeysGoThroughTheVerifier) {
  SshdPeer sshd;
  std::string fp;
  // ssh-keygen -l prints the size, the fingerprint and more, and awk keeps the second field. The
  // expected value thus comes from OpenSSH itself.
  ASSERT_EQ(testsupport::RunCommand("ssh-keygen -lf " + sshd.hostKey().string() + ".pub | awk '{print $2}'", &fp), 0);
  while (!fp.empty() && fp.back() == '\n') fp.pop_back();
  std::vector<ssh::HostKeyPrompt> prompts;
  ssh::HostKeyVerifier verifier(
      nullptr, [&](const core::Context&, const ssh::HostKeyPrompt& p) -> core::Result<ssh::HostKeyDecision> {
        // Recording each prompt lets the test show that the user was asked once and saw the right
        // host, key type and fingerprint.
        prompts.push_back(p);
        return ssh::kHostKeyAcceptOnce;
      });
  auto r = ssh::DialChain(core::Context(), one(keyHop(sshd, "verified")), &verifier, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].HostPort, "127.0.0.1:" + std::to_string(sshd.port()));
  EXPECT_EQ(prompts[0].KeyType, "ssh-ed25519");
  EXPECT_EQ(prompts[0].Fingerprint, fp);
  EXPECT_FALSE(prompts[0].Mismatch);
  (void)r->CloseAll();

  // Refused and unconfigured checks end the handshake.
  ssh::HostKeyVerifier refusing(nullptr, nullptr);
  auto refused = ssh::DialChain(core::Context(), one(keyHop(sshd, "verified")), &refusing, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "SSH 握手 verified 失败: 未知主机指纹待确认 (127.0.0.1:" + std::to_string(sshd.port()) + " " + fp + ")");
  // The cast selects the overload that takes a verifier, here with none configured.
  auto noVerifier = ssh::DialChain(core::Context(), one(keyHop(sshd, "verified")),
                                   static_cast<ssh::HostKeyVerifier*>(nullptr), nullptr);
  ASSERT_FALSE(noVerifier);
  EXPECT_EQ(noVerifier.error().Message(), "SSH 握手 verified 失败: 未配置主机指纹校验器");
}

TEST(SshDial, FirstHopThroughSocksAndHttpProxies) {
  SshdPeer sshd;
  TrustedKeys trust;
  trust.Add(sshd);
  testsupport::SocksPeer socksOpen;
  testsupport::SocksPeer socksAuth("puser", "ppass");
  testsupport::HttpConnectPeer httpOpen;
  testsupport::HttpConnectPeer httpAuth("huser", "hpass");
  struct Case {
    std::string protocol;
    int port;
    std::string user, pass;
  };
  // The spellings vary on purpose: capitals, blanks round the name and the longer "HTTP CONNECT"
  // must be understood too. Each protocol runs once without credentials and once with them.
  std::vector<Case> cases = {{"socks5", socksOpen.port(), "", ""},
                             {" SOCKS5 ", socksAuth.port(), "puser", "ppass"},
                             {"http", httpOpen.port(), "", ""},
                             {"HTTP CONNECT", httpAuth.port(), "huser", "hpass"}};
  for (const auto& c : cases) {
    auto h = keyHop(sshd, "proxied");
    core::ProxyConfig p;
    p.Protocol = c.protocol;
    p.Host = "127.0.0.1";
    p.Port = c.port;
    p.Username = c.user;
    h.Proxy = p;
    // The proxy password lives on the hop, apart from the ProxyConfig that holds the user name.
    h.ProxyPass = c.pass;
    auto r = ssh::DialChain(core::Context(), one(std::move(h)), trust.Factory(), nullptr);
    ASSERT_TRUE(r) << c.protocol << ": " << r.error().Message();
    EXPECT_EQ(execOn(*r->Client, "echo via-proxy"), "via-proxy\n") << c.protocol;
    (void)r->CloseAll();
  }
  // Missing credentials: tinyproxy answers 407, named by its standard text.
  auto h = keyHop(sshd, "proxied");
  core::ProxyConfig p;
  p.Protocol = "http";
  p.Host = "127.0.0.1";
  // The authenticating proxy is used here with no user name set, which provokes the 407.
  p.Port = httpAuth.port();
  h.Proxy = p;
  auto r = ssh::DialChain(core::Context(), one(std::move(h)), trust.Factory(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "连接 proxied (127.0.0.1:" + std::to_string(sshd.port()) +
                                     ") 网络层失败: HTTP CONNECT 代理返回 407 Proxy Authentication Required");
  // Bad proxy settings.
  auto bad = keyHop(sshd, "proxied");
  // p still points at the same proxy, so the protocol name is the one new fault in this dial.
  p.Protocol = "ftp";
  bad.Proxy = p;
  auto rb = ssh::DialChain(core::Context(), one(std::move(bad)), trust.Factory(), nullptr);
  ASSERT_FALSE(rb);
  EXPECT_NE(rb.error().Message().find("出站代理协议仅支持 SOCKS5 或 HTTP CONNECT"), std::string::npos);
}

TEST(SshDial, ProxyOnALaterHopIsIgnored) {
  Chain c(2);
  core::ProxyConfig p;
  p.Protocol = "socks5";
  p.Host = "127.0.0.1";
  p.Port = 1;  // nothing listens here
  // The second hop is reached through the first, so this proxy has no part to play. Were it used,
  // the dial would fail at the closed port.
  c.hops[1].Proxy = p;
  auto r = ssh::DialChain(core::Context(), c.hops, c.trust.Factory(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  (void)r->CloseAll();
}

// A one-connection HTTP proxy of the test's own, to shape the reply bytes.
class FakeHttpProxy {
 public:
  // `reply` runs on the accepted socket after the request head was read.
  explicit FakeHttpProxy(std::function<void(int)> reply) : reply_(std::move(reply)) {
    // The port is known before the constructor returns, so port() can be used at once, while the
    // thread does the accepting.
    fd_ = testsupport::ListenLoopback(4, &port_, "fake HTTP proxy");
    thread_ = std::thread([this] {
      // Bounded to 30 s, so the thread ends even if no client comes.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return;
      int c = accept(fd_, nullptr, nullptr);
      std::string head;
      // Read byte by byte, so nothing behind the empty line is taken from the socket; later bytes
      // are left for reply_ to handle.
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1) head += ch;
      // Stored before reply_ runs, so a client that has its reply finds the request recorded.
      request_ = head;
      reply_(c);
      close(c);
    });
  }
  ~FakeHttpProxy() {
    // On Linux this wakes a poll that is still waiting, so join need not sit out the 30 s. The
    // descriptor is closed once the thread no longer uses it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string request() { return request_; }

 private:
  std::function<void(int)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Copies bytes both ways between two sockets until one side ends, an error occurs or 30 s pass
// with nothing to read.
void relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, a hang-up too, because the read that follows then reports the end.
      if (p[i].revents == 0) continue;
      ssize_t n = read(i == 0 ? a : b, buf, sizeof buf);
      if (n <= 0) return;
      // A short write ends the relay, as going on would leave a gap in the stream.
      if (write(i == 0 ? b : a, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

// The reply head ends at its empty line, whether the proxy ends lines with
// CRLF or with a bare LF, and the SSH banner sent in the same segment is
// read after it.
TEST(SshDial, HttpProxyReplyAndBannerInOneSegment) {
  SshdPeer sshd;
  for (const std::string head :
       {"HTTP/1.1 200 Connection established\r\nX-Note: hi\r\n\r\n",
        "HTTP/1.0 200 Connection established\nX-Note: hi\n\n", "HTTP/1.1 200 OK\r\nX-Note: hi\n\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(head));
    FakeHttpProxy proxy([&](int c) {
      // A real sshd stands behind the proxy. Its banner is read up to the newline first, so that
      // it can be sent together with the reply head.
      int up = testsupport::ConnectLoopback(sshd.port());
      std::string banner;
      char ch;
      while (banner.find('\n') == std::string::npos && read(up, &ch, 1) == 1) banner += ch;
      // A client that threw away what it had read past the head would lose the banner, and the SSH
      // handshake could not succeed.
      std::string reply = head + banner;
      (void)!write(c, reply.data(), reply.size());  // one segment
      relay(c, up);
      close(up);
    });
    auto h = keyHop(sshd, "one-segment");
    core::ProxyConfig p;
    p.Protocol = "http";
    p.Host = "127.0.0.1";
    p.Port = proxy.port();
    p.Username = "u";
    h.Proxy = p;
    h.ProxyPass = "p:w";
    auto r = ssh::DialChain(core::Context(), one(std::move(h)), AcceptAnyHostKey(), nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(execOn(*r->Client, "echo through"), "through\n");
    (void)r->CloseAll();
    const std::string target = "127.0.0.1:" + std::to_string(sshd.port());
    // Basic credentials are user and password joined by a colon, in Base64. The password has a
    // colon of its own, which must go through unchanged because just the first one separates the
    // two.
    EXPECT_EQ(proxy.request(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                   "\r\nUser-Agent: Velmora/2.0.0\r\nProxy-Authorization: Basic dTpwOnc=\r\n\r\n");
  }
}

TEST(SshDial, HttpProxyReplyBeyondTheCapFails) {
  FakeHttpProxy proxy([](int c) {
    std::string reply = "HTTP/1.1 200 OK\r\n";
    // Each line is 1,009 bytes, so 80 of them and the 17-byte status line come to 80,737 bytes,
    // and the empty line that would end the head is never sent.
    std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    (void)!write(c, reply.data(), reply.size());
    for (int i = 0; i < 80; ++i) {
      // Writing stops early once the client has given up and closed its end.
      if (write(c, line.data(), line.size()) <= 0) break;
    }
  });
  // The target is just a name for the CONNECT request and the error text; the fake proxy never
  // connects to it.
  ssh::ResolvedHop h = passwordHop("capped", "127.0.0.1", 22, "u", "p");
  core::ProxyConfig p;
  p.Protocol = "http";
  p.Host = "127.0.0.1";
  p.Port = proxy.port();
  h.Proxy = p;
  auto r = ssh::DialChain(core::Context(), one(std::move(h)), AcceptAnyHostKey(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "连接 capped (127.0.0.1:22) 网络层失败: unexpected EOF");
}

TEST(SshDial, FailingHopClosesTheEarlierOnesAndNamesItself) {
  Chain c(4);
  // Without a key and with a wrong password, the third hop fails to log in. By then the first two
  // hops are connected and have to be closed again.
  c.hops[2].PrivateKey = core::SecretBytes();
  c.hops[2].Password = "not-the-password";
  // Warm up the process-wide pieces (timer thread) before counting.
  (void)ssh::DialChain(core::Context(), one(keyHop(*c.peers[0], "warm")), c.trust.Factory(), nullptr)->CloseAll();
  const auto base = testsupport::SteadyProcessCounts();
  auto r = ssh::DialChain(core::Context(), c.hops, c.trust.Factory(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("SSH 握手 hop3 失败: ", 0), 0u) << r.error().Message();
  // Threads and descriptors may go away slightly after the dial returns, so the counts get up to
  // 10 s to fall back to the baseline.
  EXPECT_TRUE(testsupport::CountsSettleTo(base, 10s))
      << testsupport::SteadyProcessCounts().Text() << ", against " << base.Text() << " before";
}

// A loopback listener whose accept queue is full and never drained: the
// kernel drops further SYNs, so a connect to it stays in progress as one to
// an unreachable host does, whatever the machine's routes.
struct FullBacklogListener {
  int fd = -1;
  int port = 0;
  // Kept open until the end, so that their places in the queue stay taken.
  std::vector<int> fillers;
  FullBacklogListener() {
    fd = testsupport::ListenLoopback(0, &port, "full-backlog listener");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Linux admits one connection even with a backlog of 0, so four attempts overfill the queue.
    // Being non-blocking, the ones that stay pending don't hold up the constructor.
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~FullBacklogListener() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

// Cancelling the dial at each step ends it within 1 s and leaves nothing.
TEST(SshDial, CancellingAtEachStepEndsWithinOneSecond) {
  FullBacklogListener unreachable;
  // Listeners that accept and never answer.
  testsupport::ScriptedSshdOptions stall;
  stall.mode = testsupport::ScriptedSshdOptions::Mode::StallBeforeBanner;
  // Also plays the proxy in the two proxy steps, where the wait is for the proxy's first answer
  // instead of the SSH banner.
  testsupport::ScriptedSshd silent(stall);
  testsupport::ScriptedSshdOptions stallAuth;
  stallAuth.mode = testsupport::ScriptedSshdOptions::Mode::StallInAuth;
  testsupport::ScriptedSshd authStall(stallAuth);
  testsupport::ScriptedSshdOptions kbd;
  kbd.kbdRounds = {{{"Favourite number? ", true, ""}}};
  testsupport::ScriptedSshd asking(kbd);
  testsupport::ScriptedSshd normal;
  // Warm-up so that process-wide threads exist before counting.
  (void)ssh::DialChain(core::Context(), one(passwordHop("w", normal.host(), normal.port(), "t", "scripted-pw")),
                       AcceptAnyHostKey(), nullptr)
      ->CloseAll();

  struct Step {
    std::string name;
    ssh::ResolvedHop hop;
    // These two flags choose which callback blocks. With both false, the step waits on the
    // network.
    bool useVerifierPrompt = false;
    bool useQuestion = false;
  };
  std::vector<Step> steps;
  auto proxied = [&](const std::string& proto) {
    auto h = passwordHop("p", "127.0.0.1", 22, "u", "p");
    core::ProxyConfig p;
    p.Protocol = proto;
    p.Host = "127.0.0.1";
    p.Port = silent.port();
    h.Proxy = p;
    return h;
  };
  steps.push_back({"tcp connect", passwordHop("blackhole", "127.0.0.1", unreachable.port, "u", "p")});
  steps.push_back({"socks5 exchange", proxied("socks5")});
  steps.push_back({"http connect exchange", proxied("http")});
  steps.push_back({"ssh banner", passwordHop("s", silent.host(), silent.port(), "u", "p")});
  steps.push_back({"authentication", passwordHop("a", authStall.host(), authStall.port(), "u", "p")});
  steps.push_back({"host-key question", passwordHop("h", normal.host(), normal.port(), "u", "scripted-pw"), true});
  // The empty password leaves the server's question to the question function, which then waits for
  // the cancellation.
  steps.push_back(
      {"keyboard-interactive question", passwordHop("q", asking.host(), asking.port(), "u", ""), false, true});

  for (auto& st : steps) {
    // Taken anew for each step, so a leftover is reported under the step that caused it.
    const auto base = testsupport::SteadyProcessCounts();
    auto [ctx, cancel] = core::WithCancel(core::Context());
    ssh::HostKeyVerifier verifier(
        nullptr, [](const core::Context& c, const ssh::HostKeyPrompt&) -> core::Result<ssh::HostKeyDecision> {
          c.Wait();  // the user never answers
          return core::Fail(c.Err());
        });
    // ctx is a structured binding, so the init capture gives the lambda a copy under the same
    // name.
    ssh::QuestionFunc ask = [ctx = ctx](const std::string&, const std::string&, bool) -> core::Result<std::string> {
      ctx.Wait();
      return core::Fail(ctx.Err());
    };
    std::vector<ssh::ResolvedHop> hops;
    // The hop is moved out of its step, so a step can be run once.
    hops.push_back(std::move(st.hop));
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&, cancel = cancel] {
      // Gives the dial time to reach the step under test before it is cancelled.
      std::this_thread::sleep_for(400ms);
      cancelledAt = std::chrono::steady_clock::now();
      cancel();
    });
    core::Result<ssh::DialResult> r = st.useVerifierPrompt ? ssh::DialChain(ctx, hops, &verifier, nullptr)
                                                           : ssh::DialChain(ctx, hops, AcceptAnyHostKey(),
                                                                            st.useQuestion ? ask : ssh::QuestionFunc());
    // Taken before join, so waiting for the canceller thread is not counted. cancelledAt is read
    // after join, when that thread has finished writing it.
    auto endedAt = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(r) << st.name;
    EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos)
        << st.name << ": " << r.error().Message();
    EXPECT_LT(endedAt - cancelledAt, 1s) << st.name;
    EXPECT_TRUE(testsupport::CountsSettleTo(base, 10s))
        << st.name << ": " << testsupport::SteadyProcessCounts().Text() << ", against " << base.Text() << " before";
  }
}

TEST(SshDial, KeepAliveOnTheTargetOnly) {
  SshdPeer jump;
  testsupport::ScriptedSshd target;
  TrustedKeys trust;
  trust.Add(jump);
  std::vector<ssh::ResolvedHop> hops;
  hops.push_back(keyHop(jump, "jump"));
  // Both hops ask for a keep-alive each second, so the difference checked at the end comes from
  // their place in the chain.
  hops[0].Conn.KeepAliveSec = 1;
  hops.push_back(passwordHop("target", target.host(), target.port(), "t", "scripted-pw"));
  hops[1].Conn.KeepAliveSec = 1;
  const auto started = std::chrono::steady_clock::now();
  auto r = ssh::DialChain(core::Context(), hops, AcceptAnyHostKey(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  // Ticks keep coming while earlier replies are collected; at most one per
  // second has passed since the dial began.
  const auto deadline = started + 120s;
  while (target.keepAlives() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const int seen = target.keepAlives();
  // Truncated to whole seconds, hence the + 1 in the upper bound: after 3.9 s this is 3, and up to
  // 4 keep-alives are allowed.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_GE(seen, 3);
  EXPECT_LE(seen, elapsed.count() + 1);
  // The jump host sent none, although its hop asked for them.
  EXPECT_EQ(r->JumpClients[0]->KeepAlivesSent(), 0);
  (void)r->CloseAll();
}

}  // namespace
