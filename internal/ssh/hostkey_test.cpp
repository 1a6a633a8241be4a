#include "internal/ssh/hostkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "internal/core/encoding.h"
#include "internal/core/records.h"
#include "internal/ssh/keys.h"
#include "internal/storage/store.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const core::Context kBg = core::Context::Background();

fs::path testdata(const std::string& name) { return fs::path(VELMORA_SSH_TESTDATA) / name; }

core::Bytes pubBlob(const std::string& pubFile) {
  std::istringstream in(testsupport::ReadFile(testdata(pubFile)));
  std::string type, b64;
  in >> type >> b64;
  return core::Base64Decode(b64).value_or(core::Bytes{});
}

const core::Bytes kKeyA = pubBlob("ed25519_openssh.pub");
const core::Bytes kKeyB = pubBlob("ed25519_openssh_enc.pub");

TEST(NormalizeHostPort, KeyTexts) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"example.org:22", "", "example.org:22"},
      {"example.org:2222", "", "example.org:2222"},
      {"example.org", "", "example.org:22"},
      {"[::1]:22", "", "::1:22"},
      {"[::1]:2222", "", "[::1]:2222"},
      {"[2001:db8::5]:22", "", "2001:db8::5:22"},
      {"::1", "", "::1:22"},  // does not split: the whole text and ":22"
      {"", "10.0.0.7:22", "10.0.0.7:22"},
      {"", "", "unknown:22"},
  };
  for (const auto& [host, remote, want] : cases) EXPECT_EQ(normalizeHostPort(host, remote), want) << host;
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::Store::Open(kBg, (dir_ / "velmora.db").string());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
  }
  std::optional<core::KnownHostRecord> row(const std::string& hp) {
    auto r = store_->GetKnownHost(kBg, hp);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<storage::Store> store_;
};

// A question function that records the prompts and answers with `decision`.
struct Prompter {
  std::atomic<int> asked{0};
  std::vector<HostKeyPrompt> prompts;
  std::mutex mu;
  HostKeyDecision decision = kHostKeyAcceptAndSave;
  HostKeyPromptFunc fn() {
    return [this](const core::Context&, const HostKeyPrompt& p) -> core::Result<HostKeyDecision> {
      ++asked;
      std::lock_guard l(mu);
      prompts.push_back(p);
      return decision;
    };
  }
};

TEST_F(VerifierTest, FirstConnectionSavedThenSilent) {
  Prompter q;
  auto v = NewHostKeyVerifier(store_.get(), q.fn());
  const auto before = nowMs();
  ASSERT_TRUE(v->BlobCallback(kBg)("[::1]:22", "[::1]:22", kKeyA).has_value());
  ASSERT_EQ(q.asked, 1);
  EXPECT_EQ(q.prompts[0].HostPort, "::1:22");
  EXPECT_EQ(q.prompts[0].KeyType, "ssh-ed25519");
  EXPECT_EQ(q.prompts[0].Fingerprint, FingerprintSHA256(kKeyA));
  EXPECT_FALSE(q.prompts[0].Mismatch);
  EXPECT_EQ(q.prompts[0].OldFingerprint, "");

  auto r = row("::1:22");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->KeyType, "ssh-ed25519");
  EXPECT_EQ(r->FingerprintSHA256, FingerprintSHA256(kKeyA));
  EXPECT_EQ(r->PublicKeyBase64, core::Base64Encode(kKeyA));
  EXPECT_GE(r->FirstSeenAt, before);
  EXPECT_EQ(r->FirstSeenAt, r->UpdatedAt);

  ASSERT_TRUE(v->BlobCallback(kBg)("[::1]:22", "", kKeyA).has_value());
  EXPECT_EQ(q.asked, 1);
}

TEST_F(VerifierTest, AcceptOnceWritesNothing) {
  Prompter q;
  q.decision = kHostKeyAcceptOnce;
  auto v = NewHostKeyVerifier(store_.get(), q.fn());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(v->BlobCallback(kBg)("h.example:2200", "", kKeyA).has_value());
  EXPECT_EQ(q.asked, 2);
  EXPECT_FALSE(row("h.example:2200").has_value());
}

TEST_F(VerifierTest, ChangedKeys) {
  core::KnownHostRecord stored{"h.example:22", "ssh-ed25519", FingerprintSHA256(kKeyA), core::Base64Encode(kKeyA),
                               1000,           1000};
  ASSERT_TRUE(store_->UpsertKnownHost(kBg, stored).has_value());

  // Without a question function: the mismatch text.
  auto strict = NewHostKeyVerifier(store_.get(), nullptr);
  auto err = strict->BlobCallback(kBg)("h.example:22", "", kKeyB);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "远端主机公钥指纹不匹配 (h.example:22: 旧 " + FingerprintSHA256(kKeyA) + " != 新 " +
                                       FingerprintSHA256(kKeyB) + ")");

  // Same fingerprint but other Base64 still counts as changed.
  core::KnownHostRecord altered = stored;
  altered.PublicKeyBase64 = core::Base64Encode(kKeyB);
  ASSERT_TRUE(store_->UpsertKnownHost(kBg, altered).has_value());
  Prompter reject;
  reject.decision = kHostKeyReject;
  auto v = NewHostKeyVerifier(store_.get(), reject.fn());
  err = v->BlobCallback(kBg)("h.example:22", "", kKeyA);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "用户已阻断异常变更的主机指纹握手");
  ASSERT_EQ(reject.prompts.size(), 1u);
  EXPECT_TRUE(reject.prompts[0].Mismatch);
  EXPECT_EQ(reject.prompts[0].OldFingerprint, FingerprintSHA256(kKeyA));

  // Accepted with 2: the row takes the new key and keeps its first-seen time.
  Prompter save;
  auto v2 = NewHostKeyVerifier(store_.get(), save.fn());
  ASSERT_TRUE(v2->BlobCallback(kBg)("h.example:22", "", kKeyB).has_value());
  auto r = row("h.example:22");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->FingerprintSHA256, FingerprintSHA256(kKeyB));
  EXPECT_EQ(r->PublicKeyBase64, core::Base64Encode(kKeyB));
  EXPECT_EQ(r->FirstSeenAt, 1000);
  EXPECT_GT(r->UpdatedAt, 1000);
}

TEST_F(VerifierTest, RefusalsAndMissingPieces) {
  auto strict = NewHostKeyVerifier(store_.get(), nullptr);
  auto err = strict->BlobCallback(kBg)("new.example:22", "", kKeyA);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "未知主机指纹待确认 (new.example:22 " + FingerprintSHA256(kKeyA) + ")");

  Prompter reject;
  reject.decision = kHostKeyReject;
  err = NewHostKeyVerifier(store_.get(), reject.fn())->BlobCallback(kBg)("new.example:22", "", kKeyA);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "已取消首次连接主机指纹授权");

  // The question function's own error comes back as it was.
  const core::Error closed("workspace closed");
  auto failing = NewHostKeyVerifier(
      store_.get(), [&](const core::Context& ctx, const HostKeyPrompt&) -> core::Result<HostKeyDecision> {
        // The question gets the 45 s decision deadline.
        auto d = ctx.Deadline();
        EXPECT_TRUE(d.has_value());
        if (d) {
          EXPECT_GT(*d - core::Clock::now(), 40s);
          EXPECT_LE(*d - core::Clock::now(), 45s);
        }
        return std::unexpected(closed);
      });
  err = failing->BlobCallback(kBg)("new.example:22", "", kKeyA);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().SameAs(closed));

  // No store: answer 2 accepts and saves nothing, so the next dial asks again.
  Prompter q;
  auto noStore = NewHostKeyVerifier(nullptr, q.fn());
  ASSERT_TRUE(noStore->BlobCallback(kBg)("new.example:22", "", kKeyA).has_value());
  ASSERT_TRUE(noStore->BlobCallback(kBg)("new.example:22", "", kKeyA).has_value());
  EXPECT_EQ(q.asked, 2);
  EXPECT_FALSE(row("new.example:22").has_value());

  // A store that cannot be read.
  ASSERT_TRUE(store_->Close().has_value());
  err = NewHostKeyVerifier(store_.get(), q.fn())->BlobCallback(kBg)("new.example:22", "", kKeyA);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Message().starts_with("查询 known_hosts 失败: ")) << err.error().Message();
}

// A question function that blocks until released, answering with `decision`.
struct Gate {
  std::promise<void> entered;
  std::promise<core::Result<HostKeyDecision>> release;
  std::shared_future<core::Result<HostKeyDecision>> answer = release.get_future().share();
  std::atomic<int> asked{0};
  HostKeyPromptFunc fn() {
    return [this](const core::Context&, const HostKeyPrompt&) -> core::Result<HostKeyDecision> {
      if (asked++ == 0) {
        entered.set_value();
        return answer.get();
      }
      return kHostKeyAcceptOnce;
    };
  }
};

TEST_F(VerifierTest, ConcurrentDialsShareOneQuestion) {
  for (const HostKeyDecision decision : {kHostKeyAcceptAndSave, kHostKeyReject}) {
    SCOPED_TRACE(static_cast<int>(decision));
    ASSERT_TRUE(store_->DeleteKnownHost(kBg, "c.example:22").has_value());
    Gate gate;
    auto v = NewHostKeyVerifier(store_.get(), gate.fn());
    auto first = std::async(std::launch::async, [&] { return v->BlobCallback(kBg)("c.example:22", "", kKeyA); });
    gate.entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return v->BlobCallback(kBg)("c.example:22", "", kKeyA); });
    std::this_thread::sleep_for(100ms);  // the second is waiting on the first
    gate.release.set_value(decision);
    auto a = first.get(), b = second.get();
    EXPECT_EQ(gate.asked, 1);
    EXPECT_EQ(a.has_value(), decision == kHostKeyAcceptAndSave);
    EXPECT_EQ(b.has_value(), a.has_value());
    if (!a) {
      EXPECT_TRUE(b.error().SameAs(a.error()));
    }
  }
}

TEST_F(VerifierTest, WaitersRetryAfterATimeOutOrForAnotherKey) {
  // The first question times out: the waiting dial asks the user itself.
  {
    Gate gate;
    auto v = NewHostKeyVerifier(store_.get(), gate.fn());
    auto first = std::async(std::launch::async, [&] { return v->BlobCallback(kBg)("t.example:22", "", kKeyA); });
    gate.entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return v->BlobCallback(kBg)("t.example:22", "", kKeyA); });
    std::this_thread::sleep_for(100ms);
    gate.release.set_value(std::unexpected(core::Wrap(core::ErrDeadlineExceeded(), "等待确认")));
    EXPECT_FALSE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());  // its own question, answered 1
    EXPECT_EQ(gate.asked, 2);
  }
  // A check in flight for another key: the waiter runs its own check afterwards.
  {
    Gate gate;
    auto v = NewHostKeyVerifier(store_.get(), gate.fn());
    auto first = std::async(std::launch::async, [&] { return v->BlobCallback(kBg)("k.example:22", "", kKeyA); });
    gate.entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return v->BlobCallback(kBg)("k.example:22", "", kKeyB); });
    std::this_thread::sleep_for(100ms);
    gate.release.set_value(kHostKeyReject);
    EXPECT_FALSE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());
    EXPECT_EQ(gate.asked, 2);
  }
  // A waiter whose own dial is cancelled stops waiting at once.
  {
    Gate gate;
    auto v = NewHostKeyVerifier(store_.get(), gate.fn());
    auto first = std::async(std::launch::async, [&] { return v->BlobCallback(kBg)("w.example:22", "", kKeyA); });
    gate.entered.get_future().wait();
    auto [ctx, cancel] = core::WithCancel(kBg);
    auto second =
        std::async(std::launch::async, [&, c = ctx] { return v->BlobCallback(c)("w.example:22", "", kKeyA); });
    std::this_thread::sleep_for(100ms);
    cancel();
    auto b = second.get();
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(core::Is(b.error(), core::ErrCanceled()));
    gate.release.set_value(kHostKeyAcceptOnce);
    EXPECT_TRUE(first.get().has_value());
  }
}

TEST_F(VerifierTest, CallbackTakesALibsshKey) {
  ssh_key key = nullptr;
  std::istringstream in(testsupport::ReadFile(testdata("ecdsa521_openssh.pub")));
  std::string type, b64;
  in >> type >> b64;
  ASSERT_EQ(ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &key), SSH_OK);
  Prompter q;
  auto v = NewHostKeyVerifier(store_.get(), q.fn());
  EXPECT_TRUE(v->Callback(kBg)("127.0.0.1:2222", "127.0.0.1:2222", key).has_value());
  ssh_key_free(key);
  auto r = row("127.0.0.1:2222");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->KeyType, "ecdsa-sha2-nistp521");
  EXPECT_EQ(r->PublicKeyBase64, b64);
  std::string out;
  ASSERT_EQ(testsupport::RunCommand("ssh-keygen -E sha256 -lf " + testdata("ecdsa521_openssh.pub").string(), &out), 0);
  EXPECT_NE(out.find(r->FingerprintSHA256 + " "), std::string::npos) << out;
}

}  // namespace
}  // namespace ssh
