/*
 * Decides whether a server's host key is accepted, by comparing it with the stored row for its
 * host and asking the user when the key is new or changed. Both callbacks reduce the key to its
 * wire form and enter check, which lets one dial per host run verifyOnce while others wait on the
 * entry in inflight_ and take over its result. The map is guarded by mu_ and each entry by its own
 * mutex; where both are held, mu_ is taken first.
 */
#include "internal/ssh/hostkey.h"

#include "internal/core/encoding.h"
#include "internal/core/hostport.h"
#include "internal/core/records.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/openssh_key.h"
#include "internal/storage/store.h"

namespace ssh {

namespace {

constexpr auto kDecisionTimeout = std::chrono::seconds(45);

// Marks errors that say a dial was given up, not that the key was judged.
bool isContextError(const core::Error& e) {
  return core::Is(e, core::ErrCanceled()) || core::Is(e, core::ErrDeadlineExceeded());
}

}  // namespace

// This text is the key for both lookup and saving, so changing its form would make stored rows
// unreachable. "[::1]:22" becomes "::1:22", "[::1]:2222" keeps its brackets, and a plain "web"
// becomes "web:22".
std::string normalizeHostPort(std::string_view hostname, std::string_view remoteAddr) {
  if (hostname.empty()) return remoteAddr.empty() ? "unknown:22" : std::string(remoteAddr);
  auto split = core::SplitHostPort(hostname);
  if (!split) return std::string(hostname) + ":22";
  const auto [host, port] = *split;
  if (port == "22") return std::string(host) + ":22";
  if (host.find(':') != std::string_view::npos) return std::string(1, '[').append(host).append("]:").append(port);
  return std::string(host) + ":" + std::string(port);
}

HostKeyVerifier::HostKeyVerifier(storage::Store* store, HostKeyPromptFunc onPrompt)
    : store_(store), onPrompt_(std::move(onPrompt)) {}

std::shared_ptr<HostKeyVerifier> NewHostKeyVerifier(storage::Store* store, HostKeyPromptFunc onPrompt) {
  return std::make_shared<HostKeyVerifier>(store, std::move(onPrompt));
}

HostKeyCheck HostKeyVerifier::Callback(core::Context ctx) {
  // Captures a bare this, so the verifier must outlive every callback it hands out.
  return [this, ctx](const std::string& hostname, const std::string& remoteAddr, ssh_key key) -> core::Status {
    char* b64 = nullptr;
    if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
      return core::Fail("ssh: 无法读取服务器主机公钥");
    }
    auto blob = core::Base64Decode(b64);
    // libssh allocated the text, so it is freed here, before the decode result is examined.
    ssh_string_free_char(b64);
    if (!blob) return core::Fail("ssh: 无法读取服务器主机公钥");
    return check(ctx, hostname, remoteAddr, *blob);
  };
}

HostKeyBlobCheck HostKeyVerifier::BlobCallback(core::Context ctx) {
  return [this, ctx](const std::string& hostname, const std::string& remoteAddr, std::span<const std::uint8_t> blob) {
    return check(ctx, hostname, remoteAddr, blob);
  };
}

std::string HostKeyVerifier::TrustedKeyType(const core::Context& ctx, const std::string& hostname) {
  if (store_ == nullptr) return "";
  auto got = store_->GetKnownHost(ctx, normalizeHostPort(hostname, ""));
  // A store error and a missing row both give an empty answer; this only affects which algorithms
  // are offered, as check still judges the key.
  if (!got || !*got) return "";
  if (auto blob = core::Base64Decode((*got)->PublicKeyBase64)) {
    WireReader r(*blob);
    std::string_view t;
    if (r.ReadString(t)) return std::string(t);
  }
  // Reached when the stored key can't be decoded or parsed.
  return (*got)->KeyType;
}

core::Status HostKeyVerifier::check(const core::Context& ctx, const std::string& hostname,
                                    const std::string& remoteAddr, std::span<const std::uint8_t> blob) {
  const std::string hostPort = normalizeHostPort(hostname, remoteAddr);
  const std::string fingerprint = FingerprintSHA256(blob);
  const std::string pub = core::Base64Encode(blob);
  std::string keyType;
  {
    WireReader r(blob);
    std::string_view t;
    if (!r.ReadString(t)) return core::Fail("ssh: 服务器主机公钥格式无效");
    keyType = std::string(t);
  }

  std::shared_ptr<InflightCheck> mine;
  // Either registers this dial as the one that decides for hostPort, or waits for the dial that
  // already does and then shares its result or tries again.
  for (;;) {
    std::unique_lock lock(mu_);
    auto it = inflight_.find(hostPort);
    if (it == inflight_.end()) {
      mine = std::make_shared<InflightCheck>();
      mine->pub = pub;
      inflight_.emplace(hostPort, mine);
      break;
    }
    std::shared_ptr<InflightCheck> other = it->second;
    // Released before waiting, or the deciding dial could not take mu_ to remove its entry.
    lock.unlock();

    // Wakes the wait below when this dial is cancelled; the condition variable alone knows nothing
    // of the context.
    auto reg = ctx.OnDone([other] {
      std::lock_guard l(other->mu);
      other->cv.notify_all();
    });
    std::unique_lock l(other->mu);
    other->cv.wait(l, [&] { return other->done || ctx.Done(); });
    if (ctx.Done()) return std::unexpected(ctx.Err());
    // An answer about a different key says nothing about this one, so the dial goes round again
    // and gets its own check.
    if (other->pub != pub) continue;
    // The other dial was cancelled or timed out without a verdict, so this one asks for itself.
    if (other->err && isContextError(*other->err)) continue;
    if (other->err) return std::unexpected(*other->err);
    return core::Ok();
  }

  core::Status outcome = core::Ok();
  // An exception escaping here would leave the entry in inflight_, and later dials of this host
  // would wait until their contexts ended.
  try {
    outcome = verifyOnce(ctx, hostPort, keyType, fingerprint, pub);
  } catch (const std::exception& e) {
    outcome = core::Fail(std::string("ssh: 主机指纹校验失败: ") + e.what());
  }
  {
    std::lock_guard l(mine->mu);
    if (!outcome) mine->err = outcome.error();
  }
  {
    std::lock_guard lock(mu_);
    // Erased before done is set, so a waiter that goes round again can't find this finished entry
    // and spin on it.
    inflight_.erase(hostPort);
    std::lock_guard l(mine->mu);
    mine->done = true;
  }
  mine->cv.notify_all();
  return outcome;
}

core::Status HostKeyVerifier::verifyOnce(const core::Context& parent, const std::string& hostPort,
                                         const std::string& keyType, const std::string& fingerprint,
                                         const std::string& keyBase64) {
  // The 45 seconds cover the lookup, the question and the save together, since all three use this
  // context.
  auto [ctx, cancel] = core::WithTimeout(parent, kDecisionTimeout);
  struct Release {
    core::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  std::optional<core::KnownHostRecord> row;
  if (store_ != nullptr) {
    auto got = store_->GetKnownHost(ctx, hostPort);
    // A failed lookup aborts the handshake; treating it as an unknown host would hide a changed
    // key behind a first-contact question.
    if (!got) return std::unexpected(core::Wrap(got.error(), "查询 known_hosts 失败"));
    row = std::move(*got);
  }
  auto save = [&](std::int64_t firstSeen) -> core::Status {
    core::KnownHostRecord r;
    r.HostPort = hostPort;
    r.KeyType = keyType;
    r.FingerprintSHA256 = fingerprint;
    r.PublicKeyBase64 = keyBase64;
    r.FirstSeenAt = firstSeen;
    return store_->UpsertKnownHost(ctx, std::move(r));
  };

  if (row) {
    if (row->FingerprintSHA256 == fingerprint && row->PublicKeyBase64 == keyBase64) return core::Ok();
    if (!onPrompt_) {
      return core::Fail("远端主机公钥指纹不匹配 (" + hostPort + ": 旧 " + row->FingerprintSHA256 + " != 新 " +
                        fingerprint + ")");
    }
    HostKeyPrompt q{hostPort, keyType, fingerprint, row->FingerprintSHA256, true};
    auto decision = onPrompt_(ctx, q);
    if (!decision) return std::unexpected(decision.error());
    if (*decision == kHostKeyAcceptOnce) return core::Ok();
    // Keeps the time the host was first seen, although the key is replaced. A row exists only when
    // store_ is set, so save needs no null check here.
    if (*decision == kHostKeyAcceptAndSave) return save(row->FirstSeenAt);
    return core::Fail("用户已阻断异常变更的主机指纹握手");
  }

  if (!onPrompt_) return core::Fail("未知主机指纹待确认 (" + hostPort + " " + fingerprint + ")");
  HostKeyPrompt q{hostPort, keyType, fingerprint, "", false};
  auto decision = onPrompt_(ctx, q);
  if (!decision) return std::unexpected(decision.error());
  if (*decision == kHostKeyAcceptOnce) return core::Ok();
  // Without a store, saving falls back to accepting for this connection only.
  if (*decision == kHostKeyAcceptAndSave) return store_ != nullptr ? save(0) : core::Ok();
  return core::Fail("已取消首次连接主机指纹授权");
}

}  // namespace ssh
