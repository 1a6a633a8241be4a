// The assistant's plumbing: result posting, the API-key scrubber, client
// opening and the display maskers.
#include <algorithm>

#include "internal/core/strings.h"
#include "internal/ai/provider/providerhttp.h"
#include "internal/ai/safety/redact.h"
#include "internal/core/secret.h"
#include "internal/storage/store.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// The same marker that SanitizeContext writes for a secret, so short and long keys look alike once
// hidden.
constexpr std::string_view kSecretMarker = "[REDACTED:SECRET]";


}  // namespace

// Queues fn for the UI thread and drops it if the Controller has closed, whether before the call
// or while fn was waiting. The weak pointer keeps a queued job from prolonging the Controller's
// life; self holds it while fn runs.
void postAIUI(Controller& c, std::function<void()> fn) {
  if (c.Closed()) return;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.PostUI([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    fn();
  });
}

// ---- scrubber ----

aiScrubber newAIScrubber(std::string_view key) {
  aiScrubber s;
  s.secrets = provider::keySpellings(key);
  return s;
}

// SanitizeContext passes over spellings shorter than four bytes, so those are replaced here
// afterwards.
std::string aiScrubber::clean(std::string_view text) const {
  std::string out = safety::SanitizeContext(text, false, secrets);
  for (const std::string& form : secrets)
    if (form.size() < 4) core::ReplaceAll(out, form, kSecretMarker);
  return out;
}

// For text that is still streaming in. After clean() it cuts the longest tail that could be the
// start of a key spelling: with the key "qk-abcdef123", "is qk-ab" loses its last five bytes. The
// cut text isn't lost, since the caller's next, longer text is judged afresh.
std::string aiScrubber::partial(std::string_view text) const {
  std::string out = clean(text);
  std::size_t longest = 0;
  for (const std::string& form : secrets) {
    // Stops one byte short of the full spelling, which clean() has already replaced, and tries
    // only lengths that beat the best so far.
    for (std::size_t n = std::min(form.size() - 1, out.size()); n > longest; --n) {
      if (std::string_view(out).ends_with(std::string_view(form).substr(0, n))) {
        longest = n;
        break;
      }
    }
  }
  out.resize(out.size() - longest);
  return out;
}

// ---- clients ----

aiOpenedClient openAIClient(Controller& c, const core::Context& ctx, const AIClientFactory& factory, std::string key,
                            const provider::ProviderProfile& profile) {
  aiOpenedClient out;
  // A typed key wins; the stored one is read when none was typed.
  if (key.empty() && !profile.APIKeySecretID.empty()) {
    auto secret = c.Store->GetSecret(ctx, c.Vault.get(), profile.APIKeySecretID, core::SecretKind::AIAPIKey);
    if (!secret) {
      // No key was read on this path, so the scrubber can stay empty.
      out.err = secret.error();
      return out;
    }
    key.assign(secret->view());
    secret->Reset();
  }
  // Built before the client, so that the caller can scrub an error from opening it, and before key
  // is wiped.
  out.scrubber = newAIScrubber(key);
  core::Result<std::unique_ptr<provider::Client>> client =
      factory ? factory(profile, vault::SecretString(key)) : provider::NewClient(profile, vault::SecretString(key));
  core::Wipe(key);
  if (!client) {
    out.err = client.error();
    return out;
  }
  out.client = std::move(*client);
  return out;
}

// Is() also matches wrapped errors. The first three answers are fixed texts; the last one quotes
// the error and therefore needs the scrubber.
std::string aiRequestError(const std::optional<core::Error>& err, const aiScrubber& scrubber) {
  if (!err) return {};
  if (err->Is(vault::ErrVaultLocked())) return "请先解锁凭据保险箱";
  if (err->Is(storage::ErrNotFound())) return "找不到已保存的 API 密钥，请重新配置";
  if (err->Is(core::ErrDeadlineExceeded())) return "模型请求超时，请重试";
  return "模型请求失败：" + scrubber.clean(err->Message());
}

// ---- display masking ----

std::string aiDisplayText(std::string_view text, bool privacy) { return safety::SanitizeContext(text, privacy); }

// Addresses are changed by RedactDisplay. A plain host name comes back as it was and is masked as
// an endpoint instead.
std::string maskAIHost(std::string_view host) {
  std::string masked = vault::RedactDisplay(host, true);
  if (masked != host) return masked;
  return displayConnectionEndpoint(host, 0, true);
}

std::string maskAIContextText(std::string_view text, const core::Connection& conn) {
  std::string out(text);
  std::string host = conn.Host;
  host.erase(std::remove_if(host.begin(), host.end(), [](char ch) { return ch == '[' || ch == ']'; }), host.end());
  // Replaces the host just when address masking would leave it alone, as with "db01"; an address
  // is left to that later step.
  if (!host.empty() && vault::RedactDisplay(host, true) == host && aiDisplayText(host, true) == host)
    core::ReplaceAll(out, host, maskAIHost(host));
  // The "@" limits this to prompts such as "alice@db01"; the same word elsewhere stays.
  if (!conn.Username.empty()) core::ReplaceAll(out, conn.Username + "@", std::string(kMaskGlyph) + "@");
  return out;
}

// ---- records ----

std::string aiItemKey::Key(std::string_view prefix) const {
  return std::string(prefix) + id + "#" + std::to_string(occurrence);
}

// Counts earlier equal ids, so a, b, a gives a#1, b#1, a#2. Appending items leaves existing keys
// unchanged.
std::vector<aiItemKey> aiItemKeys(const std::vector<std::string>& ids) {
  std::vector<aiItemKey> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); i++) {
    int n = 1;
    for (std::size_t j = 0; j < i; j++)
      if (ids[j] == ids[i]) n++;
    out.push_back(aiItemKey{ids[i], n});
  }
  return out;
}

std::string aiViewText(const AICopilotCallbacks& cb, std::string_view text) {
  return cb.display ? cb.display(text) : std::string(text);
}

bool aiNeedsAck(const safety::RiskAssessment& risk) {
  return risk.RequireDoubleConfirm || risk.Level == safety::kRiskL2;
}

aiRiskStyle aiRiskPresentation(const safety::RiskAssessment& risk, const theme::Palette& p) {
  // Comes first, so an L1 command that requires double confirmation is shown as L2.
  if (aiNeedsAck(risk)) return {"L2 高危命令", p.VermilionSoft, p.Vermilion};
  if (risk.Level == safety::kRiskL1) return {"L1 变更操作", p.AccentSoft, p.Accent};
  if (risk.Level == safety::kRiskL0) return {"L0 只读诊断", p.LiveSoft, p.Live};
  return {"待评估", p.SubSheet, p.TextSecondary};
}

}  // namespace workspace
