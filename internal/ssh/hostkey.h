// The host-key verifier: decides during each handshake whether the server's
// key is trusted, against the known-host rows of the store. New and changed
// keys are put to the question function; concurrent dials of one host share
// one question.
#pragma once

#include <libssh/libssh.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace storage {
class Store;
}

namespace ssh {

struct HostKeyPrompt {
  std::string HostPort;        // normalised host and port
  std::string KeyType;         // e.g. "ssh-ed25519"
  std::string Fingerprint;     // "SHA256:..."
  std::string OldFingerprint;  // the stored one; empty unless Mismatch
  bool Mismatch = false;       // a different key is stored for HostPort
};

// The answer to an unknown or changed host key: refuse it, trust it for this
// connection only, or trust it and save it.
enum class HostKeyDecision { Reject, AcceptOnce, AcceptAndSave };
inline constexpr HostKeyDecision kHostKeyAcceptOnce = HostKeyDecision::AcceptOnce;
inline constexpr HostKeyDecision kHostKeyAcceptAndSave = HostKeyDecision::AcceptAndSave;
inline constexpr HostKeyDecision kHostKeyReject = HostKeyDecision::Reject;

// Gets the 45 s decision context; must give up with an error when it ends.
using HostKeyPromptFunc = std::function<core::Result<HostKeyDecision>(const core::Context&, const HostKeyPrompt&)>;

// The check handed to a handshake: host name as given for the dial (the hop
// address, "host:port"), the remote address text (may be empty) and the
// offered key. Returns nothing to accept or an error to abort.
using HostKeyCheck =
    std::function<core::Status(const std::string& hostname, const std::string& remoteAddr, ssh_key key)>;
// The same check for a key already in SSH wire form.
using HostKeyBlobCheck = std::function<core::Status(const std::string& hostname, const std::string& remoteAddr,
                                                    std::span<const std::uint8_t> blob)>;

class HostKeyVerifier {
 public:
  // `store` may be null (every key is new, nothing is saved) and must outlive
  // the verifier; `onPrompt` may be empty (new and changed keys are refused).
  HostKeyVerifier(storage::Store* store, HostKeyPromptFunc onPrompt);

  // The check for one hop, bound to the hop's context.
  HostKeyCheck Callback(core::Context ctx);
  HostKeyBlobCheck BlobCallback(core::Context ctx);

  // The type of the key trusted for `hostname` (the hop address), read from
  // the first string of the stored key; empty when none is stored or the
  // store cannot be read (the dial then offers the first-contact order).
  std::string TrustedKeyType(const core::Context& ctx, const std::string& hostname);

  core::Status verifyOnce(const core::Context& ctx, const std::string& hostPort, const std::string& keyType,
                          const std::string& fingerprint, const std::string& keyBase64);

 private:
  struct InflightCheck {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string pub;
    std::optional<core::Error> err;
  };
  core::Status check(const core::Context& ctx, const std::string& hostname, const std::string& remoteAddr,
                     std::span<const std::uint8_t> blob);

  storage::Store* store_;
  HostKeyPromptFunc onPrompt_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<InflightCheck>> inflight_;
};

std::shared_ptr<HostKeyVerifier> NewHostKeyVerifier(storage::Store* store, HostKeyPromptFunc onPrompt);

// The known-host key text: "host:port", brackets around an IPv6 host except on
// port 22 ("::1:22"); a host name without a port gets ":22". With an empty host
// name, the remote address, or "unknown:22" when that is empty too.
std::string normalizeHostPort(std::string_view hostname, std::string_view remoteAddr);

}  // namespace ssh
