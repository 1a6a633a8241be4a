// The harness for every comparison with a peer: our client against
// OpenSSH's on one sshd peer that offers only one key exchange and one
// cipher (curve25519-sha256, aes128-gcm@openssh.com), which both clients are
// also told to use. Each operation is a whole process on both sides: on ours
// the product itself, `velmora --data-dir D cli ...` (exec, upload,
// download: the saved host's key from the vault, its host key checked
// against the known hosts, an audit record), against `ssh` and `sftp`.
// Operations the command line does not offer (a 1 GiB exec channel: it
// returns at most 4 MiB; folder trees; L forwards) run in this binary re-run
// as its own process ("--ours ..."), which dials with the product's client,
// checks the host key against the same known hosts, logs in with the key
// file, does the one operation and exits, without vault or audit; those rows
// say so. The pairs run interleaved (which side goes first alternates), at
// least five times; the table shows medians with the spread (min–max), CPU
// seconds, the ratio ours ÷ OpenSSH, the goal, MISSED for a goal not met,
// and the load average when the row ended. Streams carry the random source
// file (no period, so a repeated, lost or reordered piece fails) and are
// checked byte for byte; files are checked by SHA-256. The exec channel
// row is followed by libssh's own read loop alone ("--ours floor ...", no
// product code), the floor that row stands on, from the same run.
//
// Every side runs on the same CPUs (--cpus, by default the machine's last
// two): the sshd peer (and so its session processes and sftp-server), ssh,
// sftp, the product and this binary's own runs are each pinned to them as
// `taskset -c CPUS` pins a program; this driver, which only feeds and
// checks the streams, runs on the other CPUs. Users' machines are busy: a
// client that wins only by spreading over more cores than its peer does
// not win here.
//
// Usage: pair_bench [--runs N] [--mib N] [--files N] [--only NAME] [--cpus LIST]
//        pair_bench --peer   (starts the sshd peer as the table uses it, with
//        the matched algorithms, and prints its port, client key and a data
//        directory of the command line with the peer saved as "bench"; one
//        side can then be run by hand, e.g. under perf, as
//        VELMORA_BENCH_KEY=<key> pair_bench --ours exec <port> 'cat FILE'
//        or --ours floor <port> 'cat FILE' for libssh's loop alone, or
//        velmora --data-dir <dir> cli download bench FILE DIR)
//   --mib: size of the bulk runs (default 1024); --files: files of 4 KiB in
//   the tree runs (default 2000).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/records.h"
#include "internal/mcp/service.h"
#include "internal/sftp/service.h"
#include "internal/ssh/hostkey.h"
#include "internal/storage/store.h"
#include "internal/ssh/dial.h"
#include "internal/tunnel/manager.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"
#include "bench/common.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKex = "curve25519-sha256";
constexpr const char* kCipher = "aes128-gcm@openssh.com";

// ---- hashing --------------------------------------------------------------------

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02x", md[i]);
      out += b;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string hashFile(const fs::path& p) {
  Sha256 h;
  std::ifstream f(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.Update(buf.data(), static_cast<std::size_t>(f.gcount()));
  }
  return h.Hex();
}

// A tree's hash: relative names and contents, in name order.
std::string hashTree(const fs::path& root) {
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root));
  }
  std::sort(files.begin(), files.end());
  Sha256 h;
  for (auto& f : files) {
    const std::string name = f.string();
    h.Update(name.data(), name.size() + 1);
    const std::string fh = hashFile(root / f);
    h.Update(fh.data(), fh.size());
  }
  return h.Hex();
}

// ---- ours: one operation per process ----------------------------------------------

// Logs in with the same key file as OpenSSH's side (VELMORA_BENCH_KEY).
std::shared_ptr<ssh::Client> dialOurs(int port) {
  ssh::ResolvedHop hop;
  hop.Conn.Name = "bench";
  hop.Conn.Host = "127.0.0.1";
  hop.Conn.Port = port;
  hop.Conn.Username = testsupport::kUser1;
  hop.Conn.AuthType = std::string(core::AuthKey);
  const char* key = std::getenv("VELMORA_BENCH_KEY");
  if (key == nullptr) throw std::runtime_error("VELMORA_BENCH_KEY is not set");
  std::ifstream kf(key, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(kf)), std::istreambuf_iterator<char>());
  hop.PrivateKey = core::SecretBytes(std::string_view(pem));
  // The host key is checked as the product checks it, against the known
  // hosts of the command line's data directory (VELMORA_BENCH_DATA); run by
  // hand without one, any key is taken.
  std::unique_ptr<storage::Store> store;
  if (const char* data = std::getenv("VELMORA_BENCH_DATA"); data != nullptr && *data != 0) {
    auto opened = storage::Store::Open(core::Context::Background(), std::string(data) + "/velmora.db");
    if (!opened) throw std::runtime_error("known hosts: " + opened.error().Message());
    store = std::move(*opened);
  }
  ssh::HostKeyVerifier verifier(store.get(), nullptr);
  ssh::HostKeyCheckFactory check = testsupport::AcceptAnyHostKey();
  if (store) check = [&verifier](const core::Context& c) { return verifier.Callback(c); };
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  auto r = ssh::DialChain(ctx, std::span<const ssh::ResolvedHop>(&hop, 1), check, nullptr);
  cancel();
  if (store) (void)store->Close();
  if (!r) throw std::runtime_error("dial: " + r.error().Message());
  return r->Client;
}

void reportStats(sftp::Service& svc) {
  auto st = svc.session().Stats();
  std::fprintf(stderr, "sftp-requests %llu over20ms %llu longest-us %lld\n",
               static_cast<unsigned long long>(st.replies), static_cast<unsigned long long>(st.over20ms),
               static_cast<long long>(st.longest.count()));
}

void writeOut(const char* p, std::size_t n) {
  for (std::size_t off = 0; off < n;) {
    ssize_t w = ::write(1, p + off, n - off);
    if (w <= 0) throw std::runtime_error("write stdout");
    off += static_cast<std::size_t>(w);
  }
}

// The floor under the product's exec channel: libssh's own blocking read
// loop on one session, with the same key, algorithms and read size, and
// nothing of the product around it (no connection loop, no queue, and
// any host key taken).
int runLibsshFloor(int port, const char* command) {
  const char* key = std::getenv("VELMORA_BENCH_KEY");
  if (key == nullptr) throw std::runtime_error("VELMORA_BENCH_KEY is not set");
  ssh_session s = ssh_new();
  const int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, testsupport::kUser1);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKex);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCipher);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCipher);
  ssh_key k = nullptr;
  if (ssh_connect(s) != SSH_OK) throw std::runtime_error(std::string("connect: ") + ssh_get_error(s));
  if (ssh_pki_import_privkey_file(key, nullptr, nullptr, nullptr, &k) != SSH_OK) throw std::runtime_error("key file");
  if (ssh_userauth_publickey(s, nullptr, k) != SSH_AUTH_SUCCESS) throw std::runtime_error("login refused");
  ssh_key_free(k);
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, command) != SSH_OK) {
    throw std::runtime_error(std::string("exec: ") + ssh_get_error(s));
  }
  // Each read returns what one call took in (often one packet): the
  // buffer is filled before it is written, as the product's reader writes.
  std::vector<char> buf(256 * 1024);
  for (bool end = false; !end;) {
    std::size_t fill = 0;
    while (fill < buf.size()) {
      int n = ssh_channel_read(ch, buf.data() + fill, static_cast<std::uint32_t>(buf.size() - fill), 0);
      if (n < 0) throw std::runtime_error(std::string("read: ") + ssh_get_error(s));
      if (n == 0) {
        end = true;
        break;
      }
      fill += static_cast<std::size_t>(n);
    }
    writeOut(buf.data(), fill);
  }
  std::uint32_t code = 0;
  const bool known = ssh_channel_get_exit_state(ch, &code, nullptr, nullptr) == SSH_OK;
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
  return known ? static_cast<int>(code) : 0;
}

int runOurs(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string op = argv[2];
  const int port = std::atoi(argv[3]);
  if (op == "floor") return argc < 5 ? 2 : runLibsshFloor(port, argv[4]);
  auto client = dialOurs(port);
  const core::Context bg;
  int rc = 0;
  if (op == "exec") {
    auto ch = client->OpenSession(bg);
    if (!ch) throw std::runtime_error(ch.error().Message());
    if (auto st = (*ch)->RequestExec(bg, argv[4]); !st) throw std::runtime_error(st.error().Message());
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = (*ch)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) throw std::runtime_error(n.error().Message());
      if (*n == 0) break;
      writeOut(buf.data(), *n);
    }
    (*ch)->WaitRemoteClosed(bg);
    rc = (*ch)->ExitStatus().value_or(0);
    (void)(*ch)->Close();
  } else if (op == "get" || op == "put" || op == "gettree" || op == "puttree") {
    auto svc = sftp::Service::New(bg, client);
    if (!svc) throw std::runtime_error(svc.error().Message());
    core::Status st = core::Ok();
    if (op == "get") st = (*svc)->DownloadFileOpts(bg, argv[4], argv[5], {}, nullptr).Status;
    if (op == "put") st = (*svc)->UploadFileOpts(bg, argv[4], argv[5], {}, nullptr).Status;
    if (op == "gettree") st = (*svc)->DownloadTree(bg, argv[4], argv[5], {}, nullptr, nullptr).Status;
    if (op == "puttree") st = (*svc)->UploadTree(bg, argv[4], argv[5], {}, nullptr, nullptr).Status;
    if (!st) throw std::runtime_error(st.error().Message());
    reportStats(**svc);
    (void)(*svc)->Close();
  } else if (op == "lforward") {
    // Forwards argv[4] (local port) to 127.0.0.1:argv[5] until stdin ends.
    tunnel::Manager m;
    core::PortForwardRule rule;
    rule.ID = "bench";
    rule.Kind = "L";
    rule.BindAddr = "127.0.0.1";
    rule.BindPort = std::atoi(argv[4]);
    rule.TargetHost = "127.0.0.1";
    rule.TargetPort = std::atoi(argv[5]);
    if (auto st = m.Start(client, rule); !st) throw std::runtime_error(st.error().Message());
    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    m.StopAll();
  } else {
    return 2;
  }
  (void)client->Close();
  return rc;
}

// Checks a stream against the bytes it must carry, by comparing memory: at
// many gigabytes a second it never limits either side (hashing a pipe with
// SHA-256 capped both at about 750 MB/s).
class StreamCheck {
 public:
  explicit StreamCheck(std::string_view expect) : expect_(expect) {}
  void Update(const char* p, std::size_t n) {
    if (seen_ + n > expect_.size() || std::memcmp(p, expect_.data() + seen_, n) != 0) ok_ = false;
    seen_ = std::min(expect_.size(), seen_ + n);
  }
  bool Ok() const { return ok_ && seen_ == expect_.size(); }

 private:
  std::string_view expect_;
  std::size_t seen_ = 0;
  bool ok_ = true;
};

// A file mapped into memory, read only.
class Mapped {
 public:
  explicit Mapped(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + p.string());
    size_ = static_cast<std::size_t>(fs::file_size(p));
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED) throw std::runtime_error("map " + p.string());
  }
  ~Mapped() { ::munmap(data_, size_); }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::string_view View(std::size_t n = std::string_view::npos) const {
    return std::string_view(static_cast<const char*>(data_), std::min(n, size_));
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// ---- the driver -------------------------------------------------------------------------

// The CPUs every side of a pair runs on, and the others (for the driver).
using Pinning = CpuPinning;
Pinning& pinning() {
  static Pinning p;
  return p;
}

void setupPinning(const std::string& list) {
  auto p = pinningFor(list);
  if (!p) throw std::runtime_error(p.error());
  pinning() = *p;
}

// Pins the calling thread (and whatever it starts from now on) to the
// sides' CPUs, or back to the driver's.
void pinToSides() {
  if (sched_setaffinity(0, sizeof(cpu_set_t), &pinning().sides) != 0) throw std::runtime_error("sched_setaffinity");
}
void pinToDriver() { (void)sched_setaffinity(0, sizeof(cpu_set_t), &pinning().driver); }

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds of the process
  std::string hash;     // of a file the run wrote
  bool streamOk = true;  // standard output was what the run had to print
  std::string err;       // standard error
};

// Runs argv as a child; its standard output is checked against `expect`
// when given (else read and dropped), its standard input is /dev/null
// unless `stdinWrite` is given.
Sample runProcess(const std::vector<std::string>& argv, std::optional<StreamCheck> expect,
                  const std::function<void()>& whileRunning = {}, int* stdinWrite = nullptr) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A large pipe, so that neither side waits on this reader often.
  (void)fcntl(outPipe[0], F_SETPIPE_SZ, 1 << 20);
  if (stdinWrite != nullptr && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The side runs on the pair's CPUs, as under taskset -c.
    if (sched_setaffinity(0, sizeof(cpu_set_t), &pinning().sides) != 0) _exit(126);
    int in = inPipe[0] >= 0 ? inPipe[0] : ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (inPipe[0] >= 0) {
    ::close(inPipe[0]);
    *stdinWrite = inPipe[1];
  }
  Sample s;
  std::thread errReader([&] {
    char b[4096];
    for (ssize_t n; (n = ::read(errPipe[0], b, sizeof b)) > 0;) s.err.append(b, static_cast<std::size_t>(n));
  });
  std::thread runner;
  if (whileRunning) runner = std::thread(whileRunning);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(outPipe[0], buf.data(), buf.size())) > 0;) {
    if (expect) expect->Update(buf.data(), static_cast<std::size_t>(n));
  }
  if (runner.joinable()) runner.join();
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  errReader.join();
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + std::string(" failed: ") + s.err);
  }
  if (expect) s.streamOk = expect->Ok();
  return s;
}

testsupport::SshdOptions peerOptions() {
  testsupport::SshdOptions o;
  o.extraConfig = {std::string("KexAlgorithms ") + kKex, std::string("Ciphers ") + kCipher};
  return o;
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A data directory for our command line: the peer's host key trusted and
// one saved host ("bench") that logs in with the peer's client key from the
// vault.
void seedCliData(const std::string& dir, const testsupport::SshdPeer& peer) {
  auto svc = mcp::OpenService({}, dir, {});
  if (!svc) throw std::runtime_error("data directory: " + svc.error().Message());
  auto& store = (*svc)->store();
  const std::string line = peer.hostPublicKey();  // "type base64 comment"
  const auto k1 = line.find(' '), k2 = line.find(' ', k1 + 1);
  core::KnownHostRecord known;
  known.HostPort = "127.0.0.1:" + std::to_string(peer.port());
  known.KeyType = line.substr(0, k1);
  known.PublicKeyBase64 = line.substr(k1 + 1, k2 == std::string::npos ? std::string::npos : k2 - k1 - 1);
  std::string fp;
  testsupport::RunCommand("ssh-keygen -E sha256 -lf " + peer.hostKey().string() + ".pub | cut -d' ' -f2", &fp);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == ' ')) fp.pop_back();
  known.FingerprintSHA256 = fp;
  if (auto st = store.UpsertKnownHost({}, known); !st) throw std::runtime_error(st.error().Message());
  const std::string pem = readAll(peer.clientKey());
  core::SSHKeyRecord rec;
  rec.Name = "bench-key";
  rec.Algorithm = "ed25519";
  auto key = store.CreateSSHKey({}, &(*svc)->vault(), core::AsBytes(pem), rec, {});
  if (!key) throw std::runtime_error(key.error().Message());
  core::Connection c;
  c.Name = "bench";
  c.Host = peer.host();
  c.Port = peer.port();
  c.Username = testsupport::kUser1;
  c.AuthType = std::string(core::AuthKey);
  c.KeyID = key->ID;
  if (auto saved = store.SaveConnection({}, c); !saved) throw std::runtime_error(saved.error().Message());
  (void)(*svc)->Close();
}

struct Env {
  testsupport::SshdPeer peer{peerOptions()};
  testsupport::TempDir local{"velmora-pair-bench"};
  std::string self;
  std::string velmora;  // the product's binary
  std::string data;     // its data directory
  std::string remote;  // the remote side's folder, owned by the test account
  std::int64_t bytes = std::int64_t{1} << 30;
  int files = 2000;

  std::vector<std::string> sshBase(const std::string& tool) const {
    std::vector<std::string> a = {tool,
                                  "-F",
                                  "none",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-o",
                                  std::string("KexAlgorithms=") + kKex,
                                  "-c",
                                  kCipher,
                                  "-i",
                                  peer.clientKey().string()};
    a.push_back(tool == "ssh" ? "-p" : "-P");
    a.push_back(std::to_string(peer.port()));
    return a;
  }
  std::vector<std::string> ours(std::vector<std::string> rest) const {
    std::vector<std::string> a = {self, "--ours"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  // `velmora cli ...` on the saved host.
  std::vector<std::string> cli(std::vector<std::string> rest) const {
    std::vector<std::string> a = {velmora, "--data-dir", data, "cli"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  std::string target() const { return std::string(testsupport::kUser1) + "@127.0.0.1"; }
};

void writeRandom(const fs::path& p, std::int64_t n, unsigned seed) {
  std::ofstream f(p, std::ios::binary);
  std::mt19937_64 g(seed);
  std::vector<std::uint64_t> buf(1 << 17);
  for (std::int64_t left = n; left > 0;) {
    for (auto& v : buf) v = g();
    auto k = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size() * 8));
    f.write(reinterpret_cast<const char*>(buf.data()), k);
    left -= k;
  }
}

struct Row {
  Row(std::string n, double g, double cpu = 0) : name(std::move(n)), goal(g), cpuGoal(cpu) {}
  std::string name;
  double goal;           // the highest time ratio that meets the goal; 0: none
  double cpuGoal = 0;    // the highest CPU ratio that meets the goal; 0: none
  std::vector<Sample> ours, theirs;
  std::uint64_t slow = 0, requests = 0;
};

void parseStats(const std::string& err, Row& row) {
  auto k = err.find("sftp-requests ");
  if (k == std::string::npos) return;
  unsigned long long req = 0, slow = 0;
  long long longest = 0;
  if (std::sscanf(err.c_str() + k, "sftp-requests %llu over20ms %llu longest-us %lld", &req, &slow, &longest) == 3) {
    row.requests += req;
    row.slow += slow;
  }
}

// A TCP sink on loopback that checks what each connection sends.
struct Sink {
  int fd = -1;
  int port = 0;
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Sink() { ::close(fd); }
  bool receiveOne(StreamCheck expect) {
    int c = ::accept(fd, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) expect.Update(buf.data(), static_cast<std::size_t>(n));
    ::close(c);
    return expect.Ok();
  }
};

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends `bytes` to 127.0.0.1:port once it accepts.
void sendThrough(int port, std::string_view bytes) {
  int c = -1;
  for (int i = 0; i < 3000; ++i) {
    c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    ::close(c);
    c = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (c < 0) throw std::runtime_error("forwarded port never opened");
  while (!bytes.empty()) {
    ssize_t k = ::write(c, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 20));
    if (k <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(k));
  }
  ::shutdown(c, SHUT_WR);
  char b[256];
  while (::read(c, b, sizeof b) > 0) {
  }
  ::close(c);
}

int runDriver(int argc, char** argv) {
  int runs = 5;
  std::string only;
  std::int64_t bytes = std::int64_t{1} << 30;
  int files = 2000;
  std::string cpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--cpus") cpus = argv[i + 1];
    if (k == "--runs") runs = std::max(5, std::atoi(argv[i + 1]));
    if (k == "--mib") bytes = std::atoll(argv[i + 1]) << 20;
    if (k == "--files") files = std::atoi(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
  }
  // Both sides' files live in memory when it has room for them (the source,
  // one copy and some slack), so that the disk's write-back, which stalls
  // whichever side happens to fill it, stays out of the comparison.
  std::string where = "on disk";
  if (struct statvfs vfs {}; ::statvfs("/dev/shm", &vfs) == 0 &&
                             static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) >
                                 3.0 * static_cast<double>(bytes) + (512 << 20)) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    where = "in memory (/dev/shm)";
  }
  setupPinning(cpus);
  // The peer's sshd is started pinned, so that every session process and
  // sftp-server it starts runs on the pair's CPUs; the driver then moves to
  // the others.
  pinToSides();
  Env env;
  pinToDriver();
  env.bytes = bytes;
  env.files = files;
  env.self = fs::read_symlink("/proc/self/exe").string();
  env.velmora = (fs::path(env.self).parent_path().parent_path() / "cmd" / "velmora" / "velmora").string();
  if (!fs::exists(env.velmora)) throw std::runtime_error("no product binary at " + env.velmora);
  env.data = (env.local / "data").string();
  seedCliData(env.data, env.peer);
  ::setenv("VELMORA_BENCH_KEY", env.peer.clientKey().c_str(), 1);
  ::setenv("VELMORA_BENCH_DATA", env.data.c_str(), 1);
  // Both machines are this one: the remote side's folder is in ours too,
  // owned by the account the peer logs in.
  env.remote = (env.local / "remote").string();
  fs::create_directories(env.remote + "/tree");
  writeRandom(env.remote + "/src.bin", env.bytes, 42);
  const std::string srcHash = hashFile(env.remote + "/src.bin");
  // The uploads read the remote folder's file (a second copy would only
  // take room).
  for (int i = 0; i < env.files; ++i) {
    fs::path p = fs::path(env.remote) / "tree" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    writeRandom(p, 4096, static_cast<unsigned>(i));
  }
  fs::copy(env.remote + "/tree", env.local / "tree", fs::copy_options::recursive);
  const std::string treeHash = hashTree(env.local / "tree");
  testsupport::RunCommand("chown -R " + std::string(testsupport::kUser1) + ": " + env.remote);
  const std::string port = std::to_string(env.peer.port());
  const std::string sizeText = std::to_string(env.bytes >> 20) + " MiB";

  // Each row is printed as soon as its pair has run, so that a later
  // failure loses nothing measured before it.
  bool missedAny = false;
  std::printf(
      "Each pair: %d interleaved runs, whole processes (ours: velmora cli unless the row says \"bench process\"), "
      "the peer offering only %s + %s, the same ed25519 key on both sides, files %s, checked by SHA-256, streams (the random source) checked byte for byte; "
      "bench process rows: the command line has no such operation (exec returns at most 4 MiB; no folder trees, no forwards); "
      "every side (sshd and its sessions, ssh, sftp, velmora, the bench process) pinned to CPUs %s (as taskset -c %s), "
      "the driver that feeds and checks on %s; "
      "load average at the start: %s\n",
      runs, kKex, kCipher, where.c_str(), pinning().list.c_str(), pinning().list.c_str(),
      pinning().driverHasOwn ? "the other CPUs" : "the same CPUs (no other is available)", loadAverage().c_str());
  std::printf("%-44s %26s %26s %6s %6s %5s  %-16s %s\n", "operation", "ours s median (min-max)",
              "OpenSSH s median (min-max)", "ratio", "cpu", "goal", "load at the end", "");
  std::fflush(stdout);
  auto printRow = [&](const Row& r) {
    std::vector<double> ow, tw, oc, tc;
    for (auto& s : r.ours) {
      ow.push_back(s.wall);
      oc.push_back(s.cpu);
    }
    for (auto& s : r.theirs) {
      tw.push_back(s.wall);
      tc.push_back(s.cpu);
    }
    const double ratio = median(ow) / median(tw);
    const double cpuRatio = median(tc) > 0 ? median(oc) / median(tc) : 0;
    // A row without goals (0) only shows the figures.
    const bool goals = r.goal > 0 || r.cpuGoal > 0;
    bool met = (r.goal <= 0 || ratio <= r.goal) && (r.cpuGoal <= 0 || cpuRatio <= r.cpuGoal);
    char a[64], b[64];
    std::snprintf(a, sizeof a, "%.3f (%.3f-%.3f)", median(ow), *std::min_element(ow.begin(), ow.end()),
                  *std::max_element(ow.begin(), ow.end()));
    std::snprintf(b, sizeof b, "%.3f (%.3f-%.3f)", median(tw), *std::min_element(tw.begin(), tw.end()),
                  *std::max_element(tw.begin(), tw.end()));
    std::string note = !goals ? "" : met ? "met" : "MISSED";
    if (r.cpuGoal > 0) {
      char cpuNote[48];
      std::snprintf(cpuNote, sizeof cpuNote, " (cpu goal <= %.2f)", r.cpuGoal);
      note += cpuNote;
    }
    if (r.requests > 0) note += "; sftp requests " + std::to_string(r.requests) + ", over 20 ms: " + std::to_string(r.slow);
    missedAny = missedAny || !met;
    char goal[16] = "    -";
    if (r.goal > 0) std::snprintf(goal, sizeof goal, "%5.2f", r.goal);
    std::printf("%-44s %26s %26s %6.2f %6.2f %5s  %-16s %s\n", r.name.c_str(), a, b, ratio, cpuRatio, goal,
                loadAverage().c_str(), note.c_str());
    std::fflush(stdout);
  };

  auto add = [&](Row r, const std::function<Sample()>& ours, const std::function<Sample()>& theirs,
                 const std::function<void()>& between = {}) {
    if (!only.empty() && r.name.find(only) == std::string::npos) return;
    std::fprintf(stderr, "%s:", r.name.c_str());
    for (int i = 0; i < runs; ++i) {
      for (int side = 0; side < 2; ++side) {
        const bool oursNow = (side == 0) == (i % 2 == 0);
        if (between) between();
        if (oursNow) {
          r.ours.push_back(ours());
          parseStats(r.ours.back().err, r);
        } else {
          r.theirs.push_back(theirs());
        }
      }
      // Each run's seconds, ours/theirs, for a row whose spread needs a look.
      std::fprintf(stderr, " %d(%.2f/%.2f)", i + 1, r.ours.back().wall, r.theirs.back().wall);
    }
    std::fprintf(stderr, "\n");
    printRow(r);
  };
  auto check = [](Sample s, const char* what) {
    if (!s.streamOk) throw std::runtime_error(std::string(what) + ": output differs from what was sent");
    return s;
  };
  // Exec streams print the random source file; both sides read it from the
  // same place (memory when /dev/shm had room).
  const Mapped source(env.remote + "/src.bin");
  const std::string headCmd = "cat " + env.remote + "/src.bin";
  const auto expectSource = [&source](std::int64_t n) { return StreamCheck(source.View(static_cast<std::size_t>(n))); };

  // The command line returns at most 4 MiB of a command's output.
  const std::int64_t cliBytes = std::min<std::int64_t>(env.bytes, 4 << 20);
  const std::string cliHead = "head -c " + std::to_string(cliBytes) + " " + env.remote + "/src.bin";
  add(
      Row{"exec " + std::to_string(cliBytes >> 20) + " MiB (velmora cli exec)", 1.0, 1.5},
      [&] {
        return check(runProcess(env.cli({"exec", "bench", "--max-bytes", std::to_string(cliBytes), "--", cliHead}),
                                expectSource(cliBytes)),
                     "exec (cli)");
      },
      [&] {
        auto a = env.sshBase("ssh");
        a.push_back(env.target());
        a.push_back(cliHead);
        return check(runProcess(a, expectSource(cliBytes)), "exec (ssh)");
      });
  const auto sshCat = [&] {
    auto a = env.sshBase("ssh");
    a.push_back(env.target());
    a.push_back(headCmd);
    return check(runProcess(a, expectSource(env.bytes)), "exec (ssh)");
  };
  add(
      Row{"exec channel " + sizeText + " (bench process)", 1.0, 1.2},
      [&] {
        return check(runProcess(env.ours({"exec", port, headCmd}), expectSource(env.bytes)), "exec (ours)");
      },
      sshCat);
  // What the library allows: its own read loop alone, in the same run.
  add(
      Row{"exec channel " + sizeText + " (libssh read loop alone)", 0},
      [&] {
        return check(runProcess(env.ours({"floor", port, headCmd}), expectSource(env.bytes)), "exec (libssh)");
      },
      sshCat);

  auto fileSample = [](Sample s, const fs::path& p, const std::string& want, const char* what) {
    s.hash = hashFile(p);
    fs::remove(p);  // the disk holds only one copy at a time
    if (s.hash != want) throw std::runtime_error(std::string(what) + ": contents differ from the source");
    return s;
  };
  auto sftpBatch = [&](const std::string& cmd) {
    const std::string batch = (env.local / "batch").string();
    std::ofstream(batch) << cmd << "\n";
    auto a = env.sshBase("sftp");
    a.insert(a.begin() + 1, {"-q", "-b", batch});
    a.push_back(env.target());
    return a;
  };
  // The command line downloads into a folder, under the remote name.
  const fs::path downDir = env.local / "down";
  fs::create_directories(downDir);
  const fs::path downOurs = downDir / "src.bin", downTheirs = env.local / "down-ssh.bin";
  auto oursDownload = [&] {
    fs::remove(downOurs);
    auto s = runProcess(env.cli({"download", "bench", env.remote + "/src.bin", downDir.string()}), std::nullopt);
    return fileSample(s, downOurs, srcHash, "download (cli)");
  };
  add(Row{"sftp download " + sizeText, 0.7}, oursDownload, [&] {
    fs::remove(downTheirs);
    auto s = runProcess(sftpBatch("get " + env.remote + "/src.bin " + downTheirs.string()), std::nullopt);
    return fileSample(s, downTheirs, srcHash, "download (sftp)");
  });
  // The same download with OpenSSH held to our request size: sftp asks the
  // server for its limits and reads up to 255 KiB per request, ours 32 KiB.
  add(Row{"sftp download " + sizeText + ", sftp -B 32768", 0.9}, oursDownload, [&] {
    fs::remove(downTheirs);
    auto a = sftpBatch("get " + env.remote + "/src.bin " + downTheirs.string());
    a.insert(a.begin() + 1, {"-B", "32768"});
    auto s = runProcess(a, std::nullopt);
    return fileSample(s, downTheirs, srcHash, "download (sftp -B 32768)");
  });
  fs::remove(downOurs);
  fs::remove(downTheirs);
  // Uploads read the remote folder's file (both machines are this one) and
  // write it into a folder of their own under the same name.
  for (const char* d : {"/up-ours", "/up-ssh"}) {
    fs::create_directories(env.remote + d);
    testsupport::RunCommand("chown " + std::string(testsupport::kUser1) + ": " + env.remote + d);
  }
  add(
      Row{"sftp upload " + sizeText, 0.8},
      [&] {
        auto s = runProcess(env.cli({"upload", "bench", env.remote + "/src.bin", env.remote + "/up-ours"}), std::nullopt);
        return fileSample(s, env.remote + "/up-ours/src.bin", srcHash, "upload (cli)");
      },
      [&] {
        auto s = runProcess(sftpBatch("put " + env.remote + "/src.bin" + " " + env.remote + "/up-ssh/src.bin"),
                            std::nullopt);
        return fileSample(s, env.remote + "/up-ssh/src.bin", srcHash, "upload (sftp)");
      });

  const std::string treeName = "tree " + std::to_string(env.files) + " x 4 KiB";
  const fs::path treeOurs = env.local / "tree-ours", treeTheirs = env.local / "tree-ssh";
  auto treeSample = [&](Sample s, const fs::path& p, const char* what) {
    s.hash = hashTree(p);
    if (s.hash != treeHash) throw std::runtime_error(std::string(what) + ": tree differs from the source");
    return s;
  };
  add(
      Row{treeName + " download (bench process)", 0},
      [&] {
        fs::remove_all(treeOurs);
        auto s = runProcess(env.ours({"gettree", port, env.remote + "/tree", treeOurs.string()}), std::nullopt);
        return treeSample(s, treeOurs, "tree download (ours)");
      },
      [&] {
        fs::remove_all(treeTheirs);
        auto s = runProcess(sftpBatch("get -r " + env.remote + "/tree " + treeTheirs.string()), std::nullopt);
        return treeSample(s, treeTheirs, "tree download (sftp -r)");
      });
  add(
      Row{treeName + " upload (bench process)", 0},
      [&] {
        fs::remove_all(env.remote + "/tree-ours");
        auto s =
            runProcess(env.ours({"puttree", port, (env.local / "tree").string(), env.remote + "/tree-ours"}), std::nullopt);
        return treeSample(s, env.remote + "/tree-ours", "tree upload (ours)");
      },
      [&] {
        fs::remove_all(env.remote + "/tree-ssh");
        auto s =
            runProcess(sftpBatch("put -r " + (env.local / "tree").string() + " " + env.remote + "/tree-ssh"), std::nullopt);
        return treeSample(s, env.remote + "/tree-ssh", "tree upload (sftp -r)");
      });

  add(
      Row{"dial + one-shot exec (velmora cli exec)", 0, 1.5},
      [&] {
        return runProcess(env.cli({"exec", "bench", "--", "true"}), std::nullopt);
      },
      [&] {
        auto a = env.sshBase("ssh");
        a.push_back(env.target());
        a.push_back("true");
        return runProcess(a, std::nullopt);
      });

  // L forward: the forwarder runs as its own process on both sides; the
  // time runs from its start until the sink has every byte.
  {
    const std::string_view pattern = source.View();
    Sink sink;
    auto forward = [&](std::vector<std::string> argv, int bindPort) {
      bool got = false;
      int in = -1;
      Sample s = runProcess(
          argv, std::nullopt,
          [&] {
            std::thread rx([&] { got = sink.receiveOne(StreamCheck(pattern)); });
            sendThrough(bindPort, pattern);
            rx.join();
            ::close(in);  // ends the forwarder
          },
          &in);
      if (!got) throw std::runtime_error("forward: bytes differ from the source");
      return s;
    };
    add(
        Row{"L forward " + sizeText + " (bench process)", 0},
        [&] {
          int p = freePort();
          return forward(env.ours({"lforward", port, std::to_string(p), std::to_string(sink.port)}), p);
        },
        [&] {
          int p = freePort();
          auto a = env.sshBase("ssh");
          // Ends when its standard input does: the command reads it.
          a.insert(a.end(), {"-L", "127.0.0.1:" + std::to_string(p) + ":127.0.0.1:" + std::to_string(sink.port),
                             env.target(), "cat >/dev/null"});
          return forward(a, p);
        });
  }

  std::printf("\nload average at the end: %s\n", loadAverage().c_str());
  fs::remove_all(env.remote);
  return missedAny ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    if (argc > 1 && std::string(argv[1]) == "--ours") return runOurs(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--peer") {
      // For profiling one side by hand: the peer's port and client key,
      // then the peer runs until standard input ends.
      testsupport::SshdPeer peer(peerOptions());
      testsupport::TempDir data{"velmora-pair-bench-data"};
      seedCliData(data.path().string(), peer);
      std::printf("%d %s %s\n", peer.port(), peer.clientKey().c_str(), data.path().c_str());
      std::fflush(stdout);
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      return 0;
    }
    return runDriver(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pair bench: %s\n", e.what());
    return 2;
  }
}
