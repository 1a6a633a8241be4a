// Storage peers of the sync providers, started on 127.0.0.1 by the tests:
// an S3 test server of our own that checks every request's SigV4 signature
// with botocore and enforces conditional writes (s3_server.py beside this
// file), Apache httpd with mod_dav as a WebDAV server, and servers nobody
// here wrote: Ceph's S3 gateway, lighttpd's, nginx's and rclone's WebDAV.
//
// A peer that cannot start throws std::runtime_error with its log's tail.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace testsupport {

struct S3PeerOptions {
  std::string accessKey = "AKIAVELMORATEST00001";
  std::string secretKey = "velmora/test/SecretKey+0123456789abcdefgh";
  std::string region = "us-east-1";
  std::string bucket = "velmora-sync";
  std::string sessionToken;  // required on every request when set
};

class S3TestPeer {
 public:
  explicit S3TestPeer(S3PeerOptions opts = {});
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const S3PeerOptions& options() const { return opts_; }

  // Switches faults on or off: a JSON object, see s3_server.py ("{}" for none).
  void SetMode(const std::string& json);
  // Removes every object, as a bucket emptied and set up anew would be.
  void Reset();
  // Every stored object: key (without bucket) -> content.
  std::map<std::string, std::string> Objects() const;
  // The requests seen, as a JSON list of {method, path, signed, if_match,
  // if_none_match, status}.
  std::string Log() const;
  std::string serverLog() const;

 private:
  S3PeerOptions opts_;
  TempDir dir_{"velmora-s3"};
  int port_ = 0;
  Process proc_;
};

// s3rver (npm, installed under tests/support/s3rver by scripts/setup), an
// S3-compatible server that nobody here wrote. It answers 200 to a PUT whose
// If-None-Match or If-Match fails and does not check signatures; bucket
// "velmora-sync", credentials S3RVER/S3RVER, path-style addressing.
class S3rverPeer {
 public:
  S3rverPeer();
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  static constexpr const char* kBucket = "velmora-sync";
  static constexpr const char* kKey = "S3RVER";
  // The regular files under the data directory (the stored objects and
  // their metadata), relative to it.
  std::vector<std::string> Files() const;

 private:
  TempDir dir_{"velmora-s3rver"};
  int port_ = 0;
  Process proc_;
};

// Apache 2.4 with mod_dav_fs. "/dav/" asks for HTTP Basic authentication
// with the peer's user and password; "/open/" asks for none; "/nolock/" asks
// for none and answers LOCK 405, as a server without locks does. The
// collections exist at start.
class ApacheDavPeer {
 public:
  ApacheDavPeer(std::string user = "velmora", std::string password = "dav-Passw0rd");
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The served folder on disk ("dav", "open" and "nolock" inside it).
  std::filesystem::path root() const { return dir_ / "root"; }
  // One "METHOD /path status" line per request, in order.
  std::vector<std::string> AccessLog() const;
  void ClearAccessLog();
  std::string errorLog() const;

 private:
  std::string user_, password_;
  TempDir dir_{"velmora-dav"};
  int port_ = 0;
  Process proc_;
};

// Ceph's S3 gateway (radosgw) on a one-node cluster: one monitor, one OSD on
// memstore, no cephx (ceph_rgw.sh beside this file). Bucket "velmora-sync",
// path-style addressing. Starting takes tens of seconds; `startSeconds()`
// says how many.
class CephS3Peer {
 public:
  CephS3Peer();
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  double startSeconds() const { return startSeconds_; }
  // The gateway's log: the requests it answered with 5xx, and its tail.
  std::string gatewayLog() const;
  static constexpr const char* kBucket = "velmora-sync";
  static constexpr const char* kAccessKey = "VELMORACEPHACCESS001";
  static constexpr const char* kSecretKey = "velmora/ceph/Secret0123456789abcdefghij";

 private:
  TempDir dir_{"velmora-ceph"};
  std::filesystem::path cluster_;
  int port_ = 0;
  double startSeconds_ = 0;
  Process proc_;
};

// lighttpd with mod_webdav (locks and properties in SQLite), configured as
// Debian's package is: ETags on every answer. "/dav/" asks for HTTP Basic
// authentication; "/dav/" exists at start.
class LighttpdDavPeer {
 public:
  LighttpdDavPeer(std::string user = "velmora", std::string password = "dav-Passw0rd");
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::filesystem::path root() const { return dir_ / "root"; }

 private:
  std::string user_, password_;
  TempDir dir_{"velmora-lighttpd"};
  int port_ = 0;
  Process proc_;
};

// nginx with its dav module and dav_ext (nginx-light, libnginx-mod-http-dav-ext):
// "/dav/" open to all, locks on.
class NginxDavPeer {
 public:
  NginxDavPeer();
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::filesystem::path root() const { return dir_ / "root"; }

 private:
  TempDir dir_{"velmora-nginx"};
  int port_ = 0;
  Process proc_;
};

// `rclone serve webdav` of a folder, open to all.
class RcloneDavPeer {
 public:
  RcloneDavPeer();
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::filesystem::path root() const { return dir_ / "root"; }

 private:
  TempDir dir_{"velmora-rclone"};
  int port_ = 0;
  Process proc_;
};

// A stock reverse proxy that retries a write whose reply it lost, in front
// of any storage server on 127.0.0.1: nginx (nginx-light) passes every
// request to a faulty hop of ours (sync_lossy_proxy.py beside this file),
// which listens on two ports, nginx's two upstream servers. When the hop
// is told to lose a reply it lets the backend store the write and closes
// the connection without answering; nginx then sends the same request to
// its other upstream server, as its default `proxy_next_upstream` does for
// a PUT, and the backend answers the repeated write. The hop can also
// strip the write conditions of every request (`hopEndpoint()` reaches it
// without nginx).
class RetryingProxyPeer {
 public:
  explicit RetryingProxyPeer(int backendPort);
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string hopEndpoint() const { return "http://127.0.0.1:" + std::to_string(hopPorts_.at(0)); }
  // Each of the next three calls replaces the hop's lose and hide rules.
  // `count` replies to requests of `method` whose path contains `part`
  // and ends in `suffix` are lost, each after the backend handled it.
  void LoseReplies(const std::string& method, const std::string& part, const std::string& suffix, int count);
  // `count` requests of `method` whose path ends in `suffix` are answered
  // 404 by the hop itself, as by a stale cache.
  void HideObjects(const std::string& method, const std::string& suffix, int count);
  // From now on (or no longer) the hop removes If-Match and If-None-Match.
  void StripConditions(bool on);
  // Replies lost and condition headers stripped so far.
  int RepliesLost() const;
  int ConditionsStripped() const;
  // A counter of the hop (see sync_lossy_proxy.py): "requests", "bytes",
  // "puts", "put_bytes", "record_put_bytes", "manifest_put_bytes".
  long long Counter(const std::string& name) const;
  // How often nginx sent a request to the next upstream server.
  std::string nginxErrorLog() const;

 private:
  void setMode();
  std::string stat(const std::string& name) const;
  TempDir dir_{"velmora-retrying-proxy"};
  std::vector<int> hopPorts_;
  int port_ = 0;
  std::string lose_, hide_;
  bool strip_ = false;
  Process hop_, nginx_;
};

}  // namespace testsupport
