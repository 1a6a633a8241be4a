/*
 * Runs real S3 and WebDAV servers, and a proxy that retries lost replies, as child processes for
 * tests. Each constructor prepares the peer's own folder, starts the process and returns once the
 * port is known, or throws with the end of the log. Some servers pick their port and report it in
 * their log, which is polled; the others get a port from FreePort through their configuration or
 * arguments and are started again if nothing accepts there. After that, the S3 test server and the
 * proxy's hop are steered and queried over HTTP control paths, while the log accessors read files
 * from the peer's folder.
 */
#include "tests/support/sync_peers.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keeps the end of the log, where the reason for a stop usually stands: of 5000 bytes the last
// 2000 remain.
std::string tail(const std::string& text) { return text.size() > 2000 ? text.substr(text.size() - 2000) : text; }

// Throwing out of a constructor means the peer's own destructor does not run, but the members
// already built, such as its process and folder, are still destroyed.
[[noreturn]] void fail(const std::string& peer, const std::string& why, const std::string& log) {
  throw std::runtime_error(peer + ": " + why + "\n" + tail(log));
}

}  // namespace

// The parameter is moved into opts_ first, so the body must read opts_ and not `opts`.
S3TestPeer::S3TestPeer(S3PeerOptions opts) : opts_(std::move(opts)) {
  const fs::path log = dir_ / "s3.log";
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VELMORA_SUPPORT_DIR) + "/s3_server.py",
                                   "--access-key",     opts_.accessKey,
                                   "--secret-key",     opts_.secretKey,
                                   "--region",         opts_.region,
                                   "--bucket",         opts_.bucket};
  if (!opts_.sessionToken.empty()) {
    argv.push_back("--session-token");
    argv.push_back(opts_.sessionToken);
  }
  proc_ = Process(argv, log);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The log is read from the start on each turn, since the server may not have written its line
    // yet. If PORT is there without its number, the failed read ends the inner loop and the next
    // turn tries again.
    std::istringstream in(ReadFile(log));
    std::string word;
    while (in >> word) {
      if (word == "PORT" && in >> port_) return;
    }
    // Checked after the log, so a process that has died fails at once with its output instead of
    // using up the 30 seconds.
    if (!proc_.Running())
      fail("S3 test server", "exited (is python3-botocore installed? run scripts/setup)", ReadFile(log));
    std::this_thread::sleep_for(20ms);
  }
  fail("S3 test server", "did not report its port", ReadFile(log));
}

void S3TestPeer::SetMode(const std::string& json) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Put("/_control/mode", json, "application/json");
  // An empty result means that no reply came at all, so it has to be tested before the status is
  // read.
  if (!r || r->status != 204) throw std::runtime_error("S3 test server: mode not set");
}

void S3TestPeer::Reset() {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/_control/reset", "", "application/json");
  if (!r || r->status != 204) throw std::runtime_error("S3 test server: not reset");
}

// Port 0 lets the system choose a free port, which avoids a race for a number picked beforehand;
// the real one is then taken from the server's log.
S3rverPeer::S3rverPeer() {
  const fs::path script = fs::path(VELMORA_SUPPORT_DIR) / "s3rver/node_modules/s3rver/bin/s3rver.js";
  if (!fs::exists(script)) fail("s3rver", "not installed (run scripts/setup)", "");
  fs::create_directories(dir_ / "data");
  const fs::path log = dir_ / "s3rver.log";
  // node runs the server itself (not npx, whose child would outlive a stop).
  proc_ = Process({"/usr/bin/node", script.string(), "-d", (dir_ / "data").string(), "-a", "127.0.0.1", "-p", "0",
                   "--no-vhost-buckets", "--configure-bucket", kBucket},
                  log);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::string marker = "listening on 127.0.0.1:";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadFile(log);
    if (auto at = text.find(marker); at != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + marker.size());
      if (port_ > 0 && WaitForPort(port_, 15000)) return;
    }
    if (!proc_.Running()) fail("s3rver", "exited", ReadFile(log));
    std::this_thread::sleep_for(20ms);
  }
  fail("s3rver", "did not report its port", ReadFile(log));
}

// Paths are relative to the data folder. Their order is whatever the directory iterator yields, so
// callers should sort before they compare lists.
std::vector<std::string> S3rverPeer::Files() const {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "data")) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_ / "data").string());
  }
  return out;
}

std::map<std::string, std::string> S3TestPeer::Objects() const {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/_control/objects");
  if (!r || r->status != 200) throw std::runtime_error("S3 test server: objects not listed");
  // The reply must be a JSON object whose values are strings; another shape makes the conversion
  // throw.
  return nlohmann::json::parse(r->body).get<std::map<std::string, std::string>>();
}

std::string S3TestPeer::Log() const {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/_control/log");
  if (!r || r->status != 200) throw std::runtime_error("S3 test server: log not read");
  return r->body;
}

// Reads the output file of the process, unlike Log(), which asks the running server. This one
// therefore still works when the server no longer answers.
std::string S3TestPeer::serverLog() const { return ReadFile(dir_ / "s3.log"); }

// Offers three folders: dav asks for a password, open does not, and nolock restricts the methods.
// The folders must exist before the chown, which reaches just what is there, and Apache's workers
// run as www-data and have to write to the root and lock folders. Handing files to another user
// generally takes root rights.
ApacheDavPeer::ApacheDavPeer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  const fs::path d = dir_.path();
  for (const char* sub : {"root", "root/dav", "root/open", "root/nolock", "lock", "run", "logs"}) fs::create_directories(d / sub);
  if (RunCommand("chown -R www-data:www-data '" + (d / "root").string() + "' '" + (d / "lock").string() + "'") != 0) {
    fail("Apache WebDAV peer", "cannot hand its folders to www-data", "");
  }
  if (RunCommand("htpasswd -bc '" + (d / "htpasswd").string() + "' '" + user_ + "' '" + password_ + "' 2>&1") != 0) {
    fail("Apache WebDAV peer", "htpasswd failed (is apache2-utils installed? run scripts/setup)", "");
  }
  // The workers read the password file as www-data while they check a login, so it must be
  // readable beyond its owner.
  chmod((d / "htpasswd").c_str(), 0644);
  const std::string mods = "/usr/lib/apache2/modules/";
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    std::ostringstream conf;
    // The port is part of the configuration, so the file is written anew for each attempt. The log
    // format gives the method, the path and the final status, such as "PUT /dav/a.json 201", and
    // these are the lines AccessLog returns.
    conf << "ServerRoot " << d.string() << "\n"
         << "ServerName 127.0.0.1\n"
         << "Listen 127.0.0.1:" << port_ << "\n"
         << "PidFile " << (d / "run/httpd.pid").string() << "\n"
         << "DefaultRuntimeDir " << (d / "run").string() << "\n"
         << "ErrorLog " << (d / "logs/error.log").string() << "\n"
         << "LogFormat \"%m %U %>s\" dav\n"
         << "CustomLog " << (d / "logs/access.log").string() << " dav\n"
         << "User www-data\nGroup www-data\n";
    // Each name gives both the module and its file: dav_fs becomes dav_fs_module from
    // mod_dav_fs.so. The dav module stays ahead of dav_fs and dav_lock, which build on it.
    for (const char* m : {"mpm_event", "authz_core", "authn_core", "authn_file", "authz_user", "auth_basic", "dav",
                          "dav_fs", "dav_lock", "allowmethods"}) {
      conf << "LoadModule " << m << "_module " << mods << "mod_" << m << ".so\n";
    }
    // The root is denied and each subfolder opens itself again. In nolock the method list leaves
    // out LOCK, PROPFIND, COPY and MOVE, so the server refuses them there.
    conf << "DAVLockDB " << (d / "lock/DAVLock").string() << "\n"
         << "DocumentRoot " << (d / "root").string() << "\n"
         << "<Directory " << (d / "root").string() << ">\n  Require all denied\n</Directory>\n"
         << "<Directory " << (d / "root/dav").string() << ">\n  Dav On\n  AuthType Basic\n  AuthName dav\n"
         << "  AuthUserFile " << (d / "htpasswd").string() << "\n  Require valid-user\n</Directory>\n"
         << "<Directory " << (d / "root/open").string() << ">\n  Dav On\n  Require all granted\n</Directory>\n"
         << "<Directory " << (d / "root/nolock").string() << ">\n  Dav On\n  Require all granted\n"
         << "  AllowMethods GET HEAD PUT DELETE MKCOL OPTIONS\n</Directory>\n";
    WriteFile(d / "httpd.conf", conf.str(), 0644);
    // FOREGROUND keeps Apache from detaching, so the process started here is the server that
    // Running and Stop act on.
    proc_ = Process({"/usr/sbin/apache2", "-f", (d / "httpd.conf").string(), "-DFOREGROUND"}, d / "logs/stdout.log");
    if (WaitForPort(port_, 15000)) return;
    proc_.Stop();
  }
  fail("Apache WebDAV peer", "nothing accepts on its port (is apache2 installed? run scripts/setup)",
       ReadFile(d / "logs/stdout.log") + ReadFile(d / "logs/error.log"));
}

std::vector<std::string> ApacheDavPeer::AccessLog() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(dir_ / "logs/access.log"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void ApacheDavPeer::ClearAccessLog() { WriteFile(dir_ / "logs/access.log", "", 0644); }

std::string ApacheDavPeer::errorLog() const { return ReadFile(dir_ / "logs/error.log"); }

namespace {

// Starts a server on a free port, up to three times (another process may
// take the port first); `start` builds the process for a port.
Process startOnFreePort(int& port, const std::function<Process(int)>& start) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreePort();
    Process p = start(port);
    if (WaitForPort(port, 15000)) return p;
    p.Stop();
  }
  // After three failures `port` still holds the last number tried, so a nonzero port proves
  // nothing. Callers have to check Running() as well.
  return Process();
}

}  // namespace

CephS3Peer::CephS3Peer() {
  // One deadline for the whole start, generous for a loaded machine: the
  // script waits on conditions and gives up at the same moment. A start
  // that fails early (a port taken between its choice and its use) is
  // tried again in a fresh folder.
  constexpr int kDeadlineSeconds = 600;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(kDeadlineSeconds);
  std::string logs;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const fs::path log = dir_ / ("ceph-" + std::to_string(attempt) + ".log");
    // Each attempt gets what is left of the shared deadline, cut to whole seconds: if the first
    // one ends after 45.5 s, the second gets 554. Less than one full second left ends the
    // attempts.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // cluster_ stays on the last attempt's folder, which is where gatewayLog looks.
    cluster_ = dir_ / ("cluster-" + std::to_string(attempt));
    proc_ = Process({"/usr/bin/env", "CEPH_RGW_DEADLINE=" + std::to_string(left.count()), "/bin/bash",
                     std::string(VELMORA_SUPPORT_DIR) + "/ceph_rgw.sh", cluster_.string(), kAccessKey, kSecretKey,
                     kBucket, std::to_string(FreePort()), std::to_string(FreePort())},
                    log);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(ReadFile(log));
      std::string word;
      while (in >> word) {
        if (word == "READY" && in >> port_) {
          // Measured from the first attempt, so the time includes starts that failed.
          startSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
          return;
        }
      }
      if (!proc_.Running()) break;
      std::this_thread::sleep_for(100ms);
    }
    proc_.Stop();
    // Logs of failed attempts are joined in order; as fail() prints the last 2000 bytes, the
    // message mostly shows the latest attempt.
    logs += ReadFile(log);
  }
  fail("Ceph S3 gateway",
       "not ready within " + std::to_string(kDeadlineSeconds) +
           " s (are ceph-mon, ceph-osd and radosgw installed? run scripts/setup)",
       logs);
}

// Collects every line with a 5xx status in full, however old, and separately the end of the log
// for context.
std::string CephS3Peer::gatewayLog() const {
  std::istringstream in(ReadFile(cluster_ / "log/client.rgw.velmora.log"));
  std::string out, tail;
  for (std::string line; std::getline(in, line);) {
    if (line.find("http_status=5") != std::string::npos) out += line + "\n";
    tail += line + "\n";
    // Trims in steps instead of at each line: a tail of 8100 characters loses its first 2100 and
    // keeps 6000. The cut may fall inside a line.
    if (tail.size() > 8000) tail.erase(0, tail.size() - 6000);
  }
  return "answered 5xx:\n" + out + "tail:\n" + tail;
}

LighttpdDavPeer::LighttpdDavPeer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  const fs::path d = dir_.path();
  fs::create_directories(d / "root/dav");
  fs::create_directories(d / "upload");
  if (RunCommand("htpasswd -bcB '" + (d / "htpasswd").string() + "' '" + user_ + "' '" + password_ + "' 2>&1") != 0) {
    fail("lighttpd WebDAV peer", "htpasswd failed (is apache2-utils installed? run scripts/setup)", "");
  }
  proc_ = startOnFreePort(port_, [&](int port) {
    std::ostringstream conf;
    // The URL condition matches /dav and /dav/a but not /davx, and both WebDAV and the login apply
    // just inside it. The SQLite file is where mod_webdav keeps properties and locks, so it lies
    // in the peer's own folder.
    conf << "server.document-root = \"" << (d / "root").string() << "\"\n"
         << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
         << "server.errorlog = \"" << (d / "error.log").string() << "\"\n"
         << "server.upload-dirs = ( \"" << (d / "upload").string() << "\" )\n"
         << "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_webdav\" )\n"
         // As Debian's lighttpd.conf has them: without a MIME map no ETag is sent.
         << "mimetype.assign = ( \".json\" => \"application/json\", \"\" => \"application/octet-stream\" )\n"
         << "auth.backend = \"htpasswd\"\nauth.backend.htpasswd.userfile = \"" << (d / "htpasswd").string()
         << "\"\n"
         << "$HTTP[\"url\"] =~ \"^/dav($|/)\" {\n"
         << "  webdav.activate = \"enable\"\n  webdav.is-readonly = \"disable\"\n"
         << "  webdav.sqlite-db-name = \"" << (d / "webdav.db").string() << "\"\n"
         << "  auth.require = ( \"\" => ( \"method\" => \"basic\", \"realm\" => \"dav\", \"require\" => \"valid-user\" ) )\n"
         << "}\n";
    WriteFile(d / "lighttpd.conf", conf.str(), 0644);
    // -D keeps lighttpd in the foreground, so this process is the server itself.
    return Process({"/usr/sbin/lighttpd", "-D", "-f", (d / "lighttpd.conf").string()}, d / "stdout.log");
  });
  if (port_ == 0 || !proc_.Running())
    fail("lighttpd WebDAV peer", "nothing accepts on its port (are lighttpd and lighttpd-mod-webdav installed? run scripts/setup)",
         ReadFile(d / "stdout.log") + ReadFile(d / "error.log"));
}

NginxDavPeer::NginxDavPeer() {
  const fs::path d = dir_.path();
  for (const char* sub : {"root/dav", "tmp", "logs"}) fs::create_directories(d / sub);
  const std::string module = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
  // Checked up front because nginx refuses to start when load_module names a missing file, which
  // would otherwise show up only after three waits for a port.
  if (!fs::exists(module)) fail("nginx WebDAV peer", "dav_ext missing (run scripts/setup)", "");
  proc_ = startOnFreePort(port_, [&](int port) {
    std::ostringstream conf;
    // Without a daemon or a master there is one process to watch and stop. The temporary paths
    // point into the peer's folder because nginx prepares them at startup, even for proxy types
    // not used here. The built-in module handles PUT, DELETE, MKCOL, COPY and MOVE; the extension
    // adds PROPFIND, OPTIONS and locking, whose state lives in the named zone.
    conf << "load_module " << module << ";\n"
         << "daemon off;\nmaster_process off;\nuser root;\n"
         << "pid " << (d / "nginx.pid").string() << ";\n"
         << "error_log " << (d / "logs/error.log").string() << ";\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << (d / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (d / "tmp").string() << ";\n  fastcgi_temp_path " << (d / "tmp").string()
         << ";\n  uwsgi_temp_path " << (d / "tmp").string() << ";\n  scgi_temp_path " << (d / "tmp").string() << ";\n"
         << "  dav_ext_lock_zone zone=velmora:1m;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (d / "root").string() << ";\n"
         << "    location /dav/ {\n      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
         << "      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;\n      dav_ext_lock zone=velmora;\n"
         << "      dav_access user:rw group:rw all:r;\n    }\n  }\n}\n";
    WriteFile(d / "nginx.conf", conf.str(), 0644);
    return Process({"/usr/sbin/nginx", "-c", (d / "nginx.conf").string(), "-p", d.string()}, d / "logs/stdout.log");
  });
  if (port_ == 0 || !proc_.Running())
    fail("nginx WebDAV peer", "nothing accepts on its port (are nginx-light and libnginx-mod-http-dav-ext installed?)",
         ReadFile(d / "logs/stdout.log") + ReadFile(d / "logs/error.log"));
}

// Serves without a login, as no user is passed. The explicit configuration path keeps rclone away
// from the settings of the user who runs the tests, and the dav folder is made beforehand so that
// /dav exists from the start.
RcloneDavPeer::RcloneDavPeer() {
  const fs::path d = dir_.path();
  fs::create_directories(d / "root/dav");
  proc_ = startOnFreePort(port_, [&](int port) {
    return Process({"/usr/bin/rclone", "serve", "webdav", (d / "root").string(), "--addr",
                    "127.0.0.1:" + std::to_string(port), "--config", (d / "rclone.conf").string()},
                   d / "rclone.log");
  });
  if (port_ == 0 || !proc_.Running())
    fail("rclone WebDAV peer", "nothing accepts on its port (is rclone installed? run scripts/setup)", ReadFile(d / "rclone.log"));
}

// Builds the chain from the back: nginx listens on port_ and forwards to the hop's two ports, and
// the hop talks to backendPort. The hop has to report its ports first because they are written
// into the nginx configuration.
RetryingProxyPeer::RetryingProxyPeer(int backendPort) {
  const fs::path d = dir_.path();
  for (const char* sub : {"tmp", "logs"}) fs::create_directories(d / sub);
  const fs::path hopLog = d / "hop.log";
  hop_ = Process({"/usr/bin/python3", std::string(VELMORA_SUPPORT_DIR) + "/sync_lossy_proxy.py", "--backend-port",
                  std::to_string(backendPort), "--ports", "2"},
                 hopLog);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (hopPorts_.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::istringstream in(ReadFile(hopLog));
    std::string word;
    while (in >> word) {
      if (word != "PORTS") continue;
      for (int p; hopPorts_.size() < 2 && in >> p;) hopPorts_.push_back(p);
    }
    if (hopPorts_.size() < 2) {
      // Drops a partial result before the next read. If the log held just "PORTS 40001", keeping
      // that port would make the next pass add 40001 again and stop with the same port twice.
      hopPorts_.clear();
      if (!hop_.Running()) fail("faulty hop", "exited", ReadFile(hopLog));
      std::this_thread::sleep_for(20ms);
    }
  }
  if (hopPorts_.size() < 2) fail("faulty hop", "did not report its ports", ReadFile(hopLog));
  nginx_ = startOnFreePort(port_, [&](int port) {
    std::ostringstream conf;
    // A body size of 0 lifts nginx's default limit, so large uploads pass. Forwarding the client's
    // Host header with its port keeps a request signature that covers Host valid at the backend.
    conf << "daemon off;\nmaster_process off;\n"
         << "pid " << (d / "nginx.pid").string() << ";\n"
         << "error_log " << (d / "logs/error.log").string() << " warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << (d / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (d / "tmp").string() << ";\n  fastcgi_temp_path " << (d / "tmp").string()
         << ";\n  uwsgi_temp_path " << (d / "tmp").string() << ";\n  scgi_temp_path " << (d / "tmp").string() << ";\n"
         << "  client_max_body_size 0;\n"
         // Both servers are the hop; neither is ever marked down, so every
         // lost reply is retried on the other one.
         << "  upstream storage {\n    server 127.0.0.1:" << hopPorts_[0] << " max_fails=0;\n    server 127.0.0.1:"
         << hopPorts_[1] << " max_fails=0;\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / {\n      proxy_pass http://storage;\n      proxy_set_header Host $http_host;\n"
         << "      proxy_read_timeout 60s;\n    }\n  }\n}\n";
    WriteFile(d / "nginx.conf", conf.str(), 0644);
    return Process({"/usr/sbin/nginx", "-c", (d / "nginx.conf").string(), "-p", d.string()}, d / "logs/stdout.log");
  });
  if (port_ == 0 || !nginx_.Running())
    fail("retrying nginx proxy", "nothing accepts on its port (is nginx-light installed?)",
         ReadFile(d / "logs/stdout.log") + ReadFile(d / "logs/error.log"));
}

// Sends the complete mode each time. lose_ and hide_ each hold one rule as JSON text or nothing,
// so an empty one becomes an empty list: with strip_ alone set, the body is {"lose": [], "hide":
// [], "strip_conditions": true}.
void RetryingProxyPeer::setMode() {
  httplib::Client c("127.0.0.1", hopPorts_.at(0));
  const std::string body = "{\"lose\": [" + lose_ + "], \"hide\": [" + hide_ +
                           "], \"strip_conditions\": " + (strip_ ? "true" : "false") + "}";
  auto r = c.Put("/_hop/mode", body, "application/json");
  if (!r || r->status != 204) throw std::runtime_error("faulty hop: mode not set");
}

// Replaces an earlier lose rule and drops any hide rule, but leaves strip_ as it was. To combine
// both effects, call StripConditions first and this afterwards.
void RetryingProxyPeer::LoseReplies(const std::string& method, const std::string& part, const std::string& suffix,
                                    int count) {
  nlohmann::json rule = {{"method", method}, {"contains", part}, {"suffix", suffix}, {"count", count}};
  lose_ = rule.dump();
  hide_.clear();
  setMode();
}

void RetryingProxyPeer::HideObjects(const std::string& method, const std::string& suffix, int count) {
  nlohmann::json rule = {{"method", method}, {"suffix", suffix}, {"count", count}};
  hide_ = rule.dump();
  lose_.clear();
  setMode();
}

// Clears both rules whether it switches on or off, so StripConditions(false) returns the hop to
// plain forwarding.
void RetryingProxyPeer::StripConditions(bool on) {
  strip_ = on;
  lose_.clear();
  hide_.clear();
  setMode();
}

// Asks the hop anew on each call. An unknown name throws, and a number comes back as its text, 3
// as "3", which the callers below convert.
std::string RetryingProxyPeer::stat(const std::string& name) const {
  httplib::Client c("127.0.0.1", hopPorts_.at(0));
  auto r = c.Get("/_hop/stats");
  if (!r || r->status != 200) throw std::runtime_error("faulty hop: stats not read");
  return nlohmann::json::parse(r->body).at(name).dump();
}

int RetryingProxyPeer::RepliesLost() const { return std::stoi(stat("lost")); }
long long RetryingProxyPeer::Counter(const std::string& name) const { return std::stoll(stat(name)); }
int RetryingProxyPeer::ConditionsStripped() const { return std::stoi(stat("stripped")); }
std::string RetryingProxyPeer::nginxErrorLog() const { return ReadFile(dir_ / "logs/error.log"); }

}  // namespace testsupport
