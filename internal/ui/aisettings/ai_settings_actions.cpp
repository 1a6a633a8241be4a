// The AI provider settings: the stored form, the start-up load, the draft
// editor's rules, and the saves and probes that run in the background.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/ai/provider/http.h"
#include "internal/core/id.h"
#include "internal/core/json.h"
#include "internal/core/remoteurl.h"
#include "internal/core/secret.h"
#include "internal/core/snippets.h"
#include "internal/storage/store.h"
#include "internal/ui/aisettings/ai_settings.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/vault.h"

namespace workspace {

using provider::ProviderProfile;

namespace {

// Folds member names so that "Base_URL" matches "base_url". The cast to unsigned char matters
// because std::tolower is undefined for negative values, which a plain char can hold for UTF-8
// bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return out;
}

std::string trimmed(std::string_view s) { return std::string(core::TrimUnicodeSpace(s)); }

// ---- lenient decoding: member names without regard to case, unknown
// members ignored, null leaves the default ----

core::Status typeError(std::string_view key) {
  // Names the member but not its value, so nothing out of the stored record ends up in an error
  // text.
  return core::Fail(core::Error("ai_config: member \"" + std::string(key) + "\" has the wrong type"));
}

core::Status readString(const nlohmann::json& v, std::string_view key, std::string& dst) {
  if (v.is_null()) return core::Ok();
  if (!v.is_string()) return typeError(key);
  dst = v.get<std::string>();
  return core::Ok();
}

core::Status readBool(const nlohmann::json& v, std::string_view key, bool& dst) {
  if (v.is_null()) return core::Ok();
  if (!v.is_boolean()) return typeError(key);
  dst = v.get<bool>();
  return core::Ok();
}

core::Status readInt(const nlohmann::json& v, std::string_view key, std::int64_t& dst) {
  if (v.is_null()) return core::Ok();
  if (v.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned. Without this test 9223372036854775808
    // would wrap to a negative number in the signed read below. A number written with a fraction,
    // such as 100.0, is not an integer here and is a type error.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return typeError(key);
    dst = v.get<std::int64_t>();
    return core::Ok();
  }
  return typeError(key);
}

core::Status readProfile(const nlohmann::json& j, ProviderProfile& p) {
  if (j.is_null()) return core::Ok();
  if (!j.is_object()) return typeError("profiles");
  // Objects iterate in sorted key order, so when two names differ only in case, "ID" is read
  // before "id" and the lower-case one wins. Missing members are no error; the field keeps the
  // value it had.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = lower(it.key());
    const auto& v = it.value();
    core::Status st = core::Ok();
    if (k == "id")
      st = readString(v, k, p.ID);
    else if (k == "name")
      st = readString(v, k, p.Name);
    else if (k == "kind")
      st = readString(v, k, p.Kind);
    else if (k == "base_url")
      st = readString(v, k, p.BaseURL);
    else if (k == "model")
      st = readString(v, k, p.Model);
    else if (k == "api_key_secret_id")
      st = readString(v, k, p.APIKeySecretID);
    else if (k == "temperature") {
      if (!v.is_null()) {
        // Integers and fractions are both accepted, so 1 and 1.0 read the same.
        if (!v.is_number()) return typeError(k);
        p.Temperature = v.get<double>();
      }
    } else if (k == "max_tokens")
      st = readInt(v, k, p.MaxTokens);
    else if (k == "timeout_sec")
      st = readInt(v, k, p.TimeoutSec);
    else if (k == "enabled")
      st = readBool(v, k, p.Enabled);
    // The first member of a wrong type ends the profile and, through UnmarshalJSON, the whole
    // record. An unknown name matches no branch and leaves st at Ok.
    if (!st) return st;
  }
  return core::Ok();
}

// A decimal integer (digits only) in [lo, hi].
std::optional<std::int64_t> decimalIn(std::string_view s, std::int64_t lo, std::int64_t hi) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes no leading blank or plus sign and reports overflow in ec. It does accept a
  // minus sign, which the range check turns away as long as lo is not negative. The test on end
  // refuses trailing text: "12a" stops after 12 and yields nothing, while "007" gives 7.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Upper bound for the time-out in buildDraftProfile. It does not fit in 32 bits, so the limit and
// the parsed value both have to stay 64-bit.
constexpr std::int64_t kMaxTimeoutSec = 9223372036;

std::string modelCountText(std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "已拉取 %d 个模型", int(n));
  return buf;
}

}  // namespace

// ---- the stored form ----

void aiConfigPreference::chooseActive() {
  // The wanted id is copied because ActiveProfileID is emptied and then serves as the slot for the
  // fallback. With A disabled, B and C eligible and C wanted, B goes in first and C replaces it;
  // with A wanted, B stays. If no profile is eligible the id ends up empty.
  const std::string wanted = ActiveProfileID;
  ActiveProfileID.clear();
  for (const auto& p : Profiles) {
    if (!p.Enabled || p.Model.empty()) continue;
    if (p.ID == wanted) {
      ActiveProfileID = p.ID;
      return;
    }
    if (ActiveProfileID.empty()) ActiveProfileID = p.ID;
  }
}

// The names written here are the ones readProfile and UnmarshalJSON compare against, so a new
// member has to be added on both sides. The reader lowers each name before comparing, so its own
// literals must be lower case.
std::string aiConfigPreference::MarshalJSON() const {
  core::JsonWriter w;
  w.BeginObject();
  w.Key("profiles").BeginArray();
  for (const auto& p : Profiles) {
    w.BeginObject()
        .Str("id", p.ID)
        .Str("name", p.Name)
        .Str("kind", p.Kind)
        .Str("base_url", p.BaseURL)
        .Str("model", p.Model)
        .StrOmitEmpty("api_key_secret_id", p.APIKeySecretID);
    w.Key("temperature").Double(p.Temperature);
    w.I64("max_tokens", p.MaxTokens).I64("timeout_sec", p.TimeoutSec).Boolean("enabled", p.Enabled);
    w.EndObject();
  }
  w.EndArray();
  w.Str("active_profile_id", ActiveProfileID)
      .Boolean("auto_run_read_only", AutoRunReadOnly)
      .Boolean("attach_term_by_default", AttachTermByDefault);
  w.EndObject();
  return w.Take();
}

// Checks only JSON types. Missing or repeated ids and an ineligible default pass through here;
// loadAISettings deals with them afterwards.
core::Status aiConfigPreference::UnmarshalJSON(std::string_view json) {
  auto parsed = core::ParseJSON(json);
  if (!parsed) return core::Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (j.is_null()) return core::Ok();
  if (!j.is_object()) return core::Fail(core::Error("ai_config: not an object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = lower(it.key());
    const auto& v = it.value();
    core::Status st = core::Ok();
    if (k == "profiles") {
      if (v.is_null()) {
        // Unlike the other members, where null keeps the current value, a null list empties the
        // profiles.
        Profiles.clear();
        continue;
      }
      if (!v.is_array()) return typeError(k);
      // Decoded into a list of its own, so a stored array replaces the current profiles as a whole
      // and is never merged with them by position.
      std::vector<ProviderProfile> list;
      for (const auto& e : v) {
        ProviderProfile p;
        if (st = readProfile(e, p); !st) return st;
        list.push_back(std::move(p));
      }
      Profiles = std::move(list);
    } else if (k == "active_profile_id") {
      st = readString(v, k, ActiveProfileID);
    } else if (k == "auto_run_read_only") {
      st = readBool(v, k, AutoRunReadOnly);
    } else if (k == "attach_term_by_default") {
      st = readBool(v, k, AttachTermByDefault);
    }
    if (!st) return st;
  }
  return core::Ok();
}

// ---- small rules ----

const std::vector<std::string>& aiProviderKinds() {
  // The order is shared with aiProviderKindLabels. buildDraftProfile and SaveAIProfileAsync accept
  // just these kinds, so a kind missing here can be neither saved nor tested from the form.
  static const std::vector<std::string> k = {std::string(provider::kKindOpenAICompatible),
                                             std::string(provider::kKindAnthropic), std::string(provider::kKindGemini),
                                             std::string(provider::kKindOllama)};
  return k;
}

const std::vector<std::string>& aiProviderKindLabels() {
  // Partner of aiProviderKinds, index for index: aiProviderKindLabel uses a position in that list
  // as the subscript into this one. A kind added there needs its label here at the same place.
  static const std::vector<std::string> l = {"OpenAI 兼容", "Anthropic", "Gemini", "Ollama"};
  return l;
}

std::string aiProviderKindLabel(std::string_view kind) {
  const auto& kinds = aiProviderKinds();
  for (std::size_t i = 0; i < kinds.size(); i++)
    if (kinds[i] == kind) return aiProviderKindLabels()[i];
  return std::string(kind);
}

// The clients append their own paths and queries to the base.
bool validAIBaseURL(std::string_view text) { return core::ParseRemoteURL(text).has_value(); }

// Compares text, so two spellings of one server count as different endpoints unless Normalized()
// makes them equal. The callers then ask for a new key rather than use the stored one.
bool sameAIEndpoint(const ProviderProfile& a, const ProviderProfile& b) {
  return a.Kind == b.Kind && a.BaseURL == b.BaseURL;
}

std::string aiSettingsDisplay(std::string_view text, std::string_view baseURL, bool mask) {
  std::string out(text);
  if (mask) {
    // With a base URL that does not parse or has no host, only the masking in aiDisplayText
    // applies. The empty host has to be excluded because an empty search text matches at every
    // position and the loop would not end.
    if (auto u = provider::ParseURL(baseURL); u && !u->host.empty()) {
      const std::string masked = maskAIHost(u->host);
      std::size_t pos = 0;
      while ((pos = out.find(u->host, pos)) != std::string::npos) {
        out.replace(pos, u->host.size(), masked);
        // Continues after the replacement; otherwise a masked form that still contained the host
        // would be found again and again.
        pos += masked.size();
      }
    }
  }
  return aiDisplayText(out, mask);
}

// ---- the draft ----

void clearDraftAPIKey(AISettingsState& s) {
  // The order counts: clear() only resets the length and would leave the characters in the buffer,
  // so the wipe comes first, while the string still spans them.
  core::Wipe(s.DraftAPIKeyInput);
  s.DraftAPIKeyInput.clear();
  s.DraftAPIKeyInput.shrink_to_fit();
  s.apiKeyEdit++;
  // The toolkit's own copy of the text being edited (and its undo memory).
  wipeImGuiInputState();
}

// An empty kind stands for the OpenAI-compatible one, so the kind check in buildDraftProfile can
// only fail on a non-empty unknown value.
provider::ProviderKind draftKind(const AISettingsState& s) {
  return s.DraftKind.empty() ? std::string(provider::kKindOpenAICompatible) : s.DraftKind;
}

// Returns a copy as stored, not normalised. None is also the answer for an id that is no longer in
// the list; buildDraftProfile then treats the draft as a new profile but keeps that id.
std::optional<ProviderProfile> savedDraftProfile(const AISettingsState& s) {
  if (s.SelectedEditID.empty()) return std::nullopt;
  for (const auto& p : s.Profiles)
    if (p.ID == s.SelectedEditID) return p;
  return std::nullopt;
}

void LoadProfileForEdit(AISettingsState& s, const ProviderProfile& profile) {
  const ProviderProfile p = profile.Normalized();
  s.SelectedEditID = p.ID;
  s.DraftName = p.Name;
  s.DraftKind = p.Kind;
  s.DraftBaseURL = p.BaseURL;
  s.DraftModel = p.Model;
  // The form learns only that a key is stored, never the key itself. The two numbers below are
  // held as text for their inputs and are parsed again in buildDraftProfile.
  s.DraftHasKey = !p.APIKeySecretID.empty();
  s.DraftMaxTokens = std::to_string(p.MaxTokens);
  s.DraftTimeoutSec = std::to_string(p.TimeoutSec);
  clearDraftAPIKey(s);
  s.DiscoveredModels.clear();
  s.StatusText.clear();
  s.StatusIsError = false;
}

// The checks stop at the first failure, so their order decides which message the user sees when
// several fields are wrong.
core::Result<ProviderProfile> buildDraftProfile(const AISettingsState& s, bool full) {
  ProviderProfile p;
  if (auto saved = savedDraftProfile(s)) {
    // Starting from the stored entry carries over what the form does not edit, such as Temperature
    // and the secret id. In a test or fetch it also supplies MaxTokens, since that field is parsed
    // only for saving.
    p = *saved;
  } else {
    p.ID = s.SelectedEditID;
    p.Enabled = true;
  }
  p.Name = trimmed(s.DraftName);
  p.Kind = draftKind(s);
  p.BaseURL = trimmed(s.DraftBaseURL);
  p.Model = trimmed(s.DraftModel);
  auto fail = [](const char* text) -> core::Result<ProviderProfile> { return core::Fail(core::Error(text)); };
  if (full && p.Name.empty()) return fail("请输入名称");
  const auto& kinds = aiProviderKinds();
  if (std::find(kinds.begin(), kinds.end(), p.Kind) == kinds.end()) return fail("请选择协议类型");
  if (!validAIBaseURL(p.BaseURL)) return fail("请输入有效的 HTTP(S) Base URL，仅填写地址和路径");
  if (full && p.Model.empty()) return fail("请输入 Model 或从拉取结果中选择");
  if (full) {
    auto n = decimalIn(trimmed(s.DraftMaxTokens), 1, INT64_MAX);
    if (!n) return fail("最大输出 Token 请输入正整数");
    p.MaxTokens = *n;
  }
  const std::string timeout = trimmed(s.DraftTimeoutSec);
  // A test or fetch may leave the time-out blank and then uses the stored or default value, but
  // text that is there must be valid: "30" is taken, while "0" and "abc" are errors in both modes.
  if (full || !timeout.empty()) {
    auto n = decimalIn(timeout, 1, kMaxTimeoutSec);
    if (!n) return fail("请输入有效的超时秒数（正整数）");
    p.TimeoutSec = *n;
  }
  return p.Normalized();
}

void submitAISettingsDraft(AISettingsState& s, bool full,
                           const std::function<void(const ProviderProfile&, std::string key)>& action) {
  auto p = buildDraftProfile(s, full);
  if (!p) {
    // A draft error leaves the typed key in the form, so the user can correct the other field and
    // submit again.
    s.StatusText = p.error().Message();
    s.StatusIsError = true;
    return;
  }
  // Copied before the form is cleared, because clearDraftAPIKey empties the field this reads.
  std::string key = s.DraftAPIKeyInput;
  // A test or fetch leaves the typed key in place so that it can be saved next.
  if (full) clearDraftAPIKey(s);
  // The status line is reset before the action runs, since the action may set an error at once, as
  // SaveAIProfileAsync does; resetting it later would erase that message.
  s.StatusText.clear();
  s.StatusIsError = false;
  if (action) action(*p, std::move(key));
  // Covers the case without an action, where the key was not moved out and still holds the typed
  // text.
  core::Wipe(key);
}

// ---- the Controller's side ----

AISettingsState& aiSettingsState(Controller& c) { return deskState(c).AISettings; }

// Starting point of every configuration change below: the entry points edit this copy and pass it
// to saveAIConfigAsync, and the live state follows through applyAIConfig only once the write has
// succeeded.
aiConfigPreference aiConfig(Controller& c) {
  const auto& s = aiSettingsState(c);
  aiConfigPreference cfg;
  cfg.Profiles = s.Profiles;
  cfg.ActiveProfileID = s.ActiveProfileID;
  cfg.AutoRunReadOnly = s.AutoRunReadOnly;
  cfg.AttachTermByDefault = s.AttachTermByDef;
  return cfg;
}

void applyAIConfig(Controller& c, const aiConfigPreference& cfg) {
  auto& d = deskState(c);
  auto& s = d.AISettings;
  // A flag the user flipped in the chat survives a save that leaves the
  // default as it was.
  if (cfg.AttachTermByDefault != s.AttachTermByDef) d.aiAttachTerminal = cfg.AttachTermByDefault;
  // The assignments come after the comparison above, which needs the previous default. If the
  // default is on and the user turned the flag off in the chat, deleting a profile leaves the
  // default on and the chat flag off.
  s.Profiles = cfg.Profiles;
  s.ActiveProfileID = cfg.ActiveProfileID;
  s.AutoRunReadOnly = cfg.AutoRunReadOnly;
  s.AttachTermByDef = cfg.AttachTermByDefault;
}

// Returns a copy, so the result stays valid when applyAIConfig later replaces the list. Callers
// that compare endpoints normalise it first.
std::optional<ProviderProfile> savedAIProfile(Controller& c, std::string_view id) {
  for (const auto& p : aiSettingsState(c).Profiles)
    if (p.ID == id) return p;
  return std::nullopt;
}

std::pair<ProviderProfile, bool> activeAIProfile(Controller& c) {
  const auto& s = aiSettingsState(c);
  auto stored = s.ActiveProfileID.empty() ? std::nullopt : savedAIProfile(c, s.ActiveProfileID);
  // The profile is filled with normalised defaults even when none is stored, so callers must look
  // at the second value before using it. Usability is judged on the normalised profile, while
  // chooseActive judges the stored one.
  ProviderProfile p = stored ? stored->Normalized() : ProviderProfile{}.Normalized();
  return {p, stored.has_value() && p.Enabled && !p.Model.empty()};
}

// One gate for saves and probes. The flags are tested, set and cleared on the UI thread, so
// nothing can slip in between the test and the setting.
bool aiSettingsBusy(Controller& c) {
  const auto& s = aiSettingsState(c);
  return s.BusySave || s.BusyTest || s.BusyModels;
}

void aiSettingsError(Controller& c, std::string text) {
  auto& s = aiSettingsState(c);
  s.StatusText = std::move(text);
  s.StatusIsError = true;
}

// The draft has an empty id, which marks it as not yet saved; SaveAIProfileAsync gives it one.
void newAIProfileDraft(Controller& c) {
  ProviderProfile p;
  p.Kind = std::string(provider::kKindOpenAICompatible);
  LoadProfileForEdit(aiSettingsState(c), p);
}

void loadAISettings(Controller& c, const core::Context& ctx) {
  auto& d = deskState(c);
  aiConfigPreference cfg;
  // The chat's current flag serves as the default, so a missing preference or a record without
  // this member leaves it unchanged.
  cfg.AttachTermByDefault = d.aiAttachTerminal;
  bool failed = false;
  auto text = c.Store->GetPreferenceText(ctx, storage::PrefAIConfig);
  if (!text) {
    failed = true;
  } else if (text->has_value()) {
    // Decodes into a copy, because a failed decode can leave it half filled; cfg then still holds
    // the plain defaults. A preference that was never written is not a failure and shows no toast.
    aiConfigPreference decoded = cfg;
    if (decoded.UnmarshalJSON(**text))
      cfg = std::move(decoded);
    else
      failed = true;
  }
  if (failed) c.PushToast(ToastKind::Error, "读取 AI 设置失败");
  // Profiles without an id, and later ones repeating an id, are dropped.
  std::vector<ProviderProfile> kept;
  for (auto& p : cfg.Profiles) {
    if (p.ID.empty()) continue;
    // The first of several equal ids wins: a, (empty), b, a becomes a, b. Later edits find a
    // profile by the first match on its id, so a repeated one could not be reached.
    if (std::any_of(kept.begin(), kept.end(), [&](const ProviderProfile& k) { return k.ID == p.ID; })) continue;
    kept.push_back(std::move(p));
  }
  cfg.Profiles = std::move(kept);
  // Runs on the filtered list so that a dropped profile cannot become the default. The cleaned
  // list lives only in memory until the next save writes it.
  cfg.chooseActive();
  applyAIConfig(c, cfg);
  // applyAIConfig touches the chat flag only when the default differs from the one in the state.
  // At start-up the chat must follow the stored default in either case.
  d.aiAttachTerminal = cfg.AttachTermByDefault;
  auto [active, usable] = activeAIProfile(c);
  if (usable)
    LoadProfileForEdit(d.AISettings, active);
  else
    newAIProfileDraft(c);
}

// ---- saving ----

void saveAIConfigAsync(Controller& c, aiConfigPreference cfg, int keyIndex, std::string key, std::string replaceSecret,
                       std::string successText, std::function<void()> successAction) {
  auto& s = aiSettingsState(c);
  // Set before the task starts and cleared by the function posted at its end, so requests made in
  // between are ignored.
  s.BusySave = true;
  s.StatusText.clear();
  s.StatusIsError = false;
  // Every save chooses the default again. Deleting the default profile thus moves it to the first
  // eligible one, or to none.
  cfg.chooseActive();
  // Two profiles may refer to the same secret id. Removing the secret would then take the key from
  // the one that stays, so the removal is called off.
  if (!replaceSecret.empty() && std::any_of(cfg.Profiles.begin(), cfg.Profiles.end(), [&](const ProviderProfile& p) {
        return p.APIKeySecretID == replaceSecret;
      }))
    replaceSecret.clear();
  if (keyIndex < 0 || keyIndex >= int(cfg.Profiles.size())) {
    // No profile to take a new secret: the key is not stored.
    core::Wipe(key);
    // The task takes a non-empty key as the sign to write a secret, and only then uses keyIndex as
    // a subscript. Emptying the key here therefore keeps an index of -1 from being used.
    key.clear();
  }
  const bool started = c.Tasks.Go([&c, cfg = std::move(cfg), keyIndex, key = std::move(key),
                                   replaceSecret = std::move(replaceSecret), successText = std::move(successText),
                                   successAction = std::move(successAction)](const core::Context&) mutable {
    // Not the task's context: closing the Controller waits for this write
    // instead of cutting it off between the secret and the preference.
    const core::Context ctx = core::Context::Background();
    constexpr core::SecretKind kind = core::SecretKind::AIAPIKey;
    std::optional<core::Error> err;
    std::string newSecret;
    if (!key.empty()) {
      core::SecretBytes bytes{std::string_view(key)};
      core::Wipe(key);
      auto id = c.Store->PutSecret(ctx, c.Vault.get(), "", kind, bytes.span());
      // Reset before the result is looked at, so the plain key is dropped on the failure path too.
      bytes.Reset();
      if (!id) {
        err = id.error();
      } else {
        newSecret = *id;
        // The secret is written first because the preference must carry its id. Only the task's
        // copy changes here; the live state still holds the old id.
        cfg.Profiles[std::size_t(keyIndex)].APIKeySecretID = newSecret;
      }
    }
    // If the secret could not be stored, the preference is left alone and the previous
    // configuration stays in force.
    if (!err) {
      auto st =
          c.Store->SetPreferenceRemovingSecret(ctx, storage::PrefAIConfig, cfg.MarshalJSON(), replaceSecret, kind);
      if (!st) {
        // The write and the removal of the old secret fail together, so the old key and
        // configuration remain. The result of the clean-up below is ignored so that the first
        // error is the one reported.
        err = st.error();
        // No orphan: the secret written for this save goes again.
        if (!newSecret.empty()) (void)c.Store->DeleteSecret(ctx, newSecret, kind);
      }
    }
    postAIUI(c, [&c, cfg = std::move(cfg), err = std::move(err), successText = std::move(successText),
                 successAction = std::move(successAction)] {
      auto& st = aiSettingsState(c);
      st.BusySave = false;
      if (err) {
        // A locked vault has its own message because the user can unlock it and try again; other
        // failures share one general text.
        const std::string text = err->Is(vault::ErrVaultLocked()) ? "请先解锁凭据保险箱" : "保存 AI 设置失败";
        aiSettingsError(c, text);
        c.PushToast(ToastKind::Error, text);
        return;
      }
      // Must come before the success action, since those actions read the saved profiles and the
      // new default from the state.
      applyAIConfig(c, cfg);
      if (successAction) successAction();
      c.PushToast(ToastKind::Success, successText);
    });
  });
  // Without a task nothing will be posted, and a flag left set would make every later request be
  // ignored.
  if (!started) s.BusySave = false;
}

void SaveAIProfileAsync(Controller& c, ProviderProfile profile, std::string key) {
  auto& s = aiSettingsState(c);
  // For callers that do not come through submitAISettingsDraft, which has already cleared the
  // form. It precedes the busy test, so the field is emptied even when the save is ignored.
  if (!s.DraftAPIKeyInput.empty()) clearDraftAPIKey(s);
  auto drop = [&key] { core::Wipe(key); };
  if (aiSettingsBusy(c)) return drop();
  profile = profile.Normalized();
  profile.Name = trimmed(profile.Name);
  if (profile.Name.empty() || profile.Model.empty()) {
    aiSettingsError(c, "请输入配置名称和 Model");
    return drop();
  }
  const auto& kinds = aiProviderKinds();
  if (std::find(kinds.begin(), kinds.end(), profile.Kind) == kinds.end() || !validAIBaseURL(profile.BaseURL)) {
    aiSettingsError(c, "请检查协议类型和 Base URL");
    return drop();
  }
  if (!key.empty()) {
    for (const std::string* field : {&profile.ID, &profile.Name, &profile.Model, &profile.BaseURL}) {
      if (field->find(key) != std::string::npos) {
        aiSettingsError(c, "请将 API Key 单独填入密钥字段");
        return drop();
      }
    }
  }
  // A new profile gets its id before the lookup, finds no match and is appended. The same id is
  // captured below to load the saved entry into the editor.
  if (profile.ID.empty()) profile.ID = core::NewID("aip");
  aiConfigPreference cfg = aiConfig(c);
  ProviderProfile entry = profile;
  // A secret id that came in with the profile is not used; the stored one is put back below if the
  // endpoint is unchanged.
  entry.APIKeySecretID.clear();
  entry.Enabled = true;
  std::string replace;
  int keyIndex = -1;
  auto it = std::find_if(cfg.Profiles.begin(), cfg.Profiles.end(),
                         [&](const ProviderProfile& p) { return p.ID == profile.ID; });
  if (it == cfg.Profiles.end()) {
    cfg.Profiles.push_back(entry);
    keyIndex = int(cfg.Profiles.size()) - 1;
  } else {
    const ProviderProfile stored = it->Normalized();
    // Three cases: without a typed key the stored one is kept, but only for the same endpoint; a
    // typed key replaces the stored one, whose id goes to replace; with neither, the entry has no
    // secret.
    if (key.empty() && !stored.APIKeySecretID.empty()) {
      if (!sameAIEndpoint(stored, entry)) {
        aiSettingsError(c, "地址或协议已更改，请输入新密钥，或先清除原密钥");
        // No wipe is needed on this path, since the key is known to be empty.
        return;
      }
      entry.APIKeySecretID = stored.APIKeySecretID;
    } else if (!key.empty()) {
      replace = stored.APIKeySecretID;
    }
    *it = entry;
    // Set even when no key was typed; the task then has no secret to write and does not use the
    // index.
    keyIndex = int(it - cfg.Profiles.begin());
  }
  const std::string id = profile.ID;
  saveAIConfigAsync(c, std::move(cfg), keyIndex, std::move(key), std::move(replace), "AI 配置已保存", [&c, id] {
    auto saved = savedAIProfile(c, id);
    // Loading the stored entry puts its id into SelectedEditID, so saving again updates this
    // profile instead of adding another.
    LoadProfileForEdit(aiSettingsState(c), saved ? *saved : ProviderProfile{});
  });
}

void ClearAIAPIKeyAsync(Controller& c, const std::string& id) {
  if (aiSettingsBusy(c)) return;
  aiConfigPreference cfg = aiConfig(c);
  auto it =
      std::find_if(cfg.Profiles.begin(), cfg.Profiles.end(), [&](const ProviderProfile& p) { return p.ID == id; });
  if (it == cfg.Profiles.end() || it->APIKeySecretID.empty()) return;
  std::string old = std::move(it->APIKeySecretID);
  // A moved-from string has no guaranteed content, so it is cleared explicitly; MarshalJSON then
  // leaves the member out.
  it->APIKeySecretID.clear();
  auto& s = aiSettingsState(c);
  // A key typed for this profile but not yet saved goes as well, without waiting for the outcome
  // of the write.
  if (s.SelectedEditID == id) clearDraftAPIKey(s);
  saveAIConfigAsync(c, std::move(cfg), -1, "", std::move(old), "API 密钥已清除", [&c, id] {
    auto& st = aiSettingsState(c);
    // The user may have opened another profile while the save ran; its editor state must not be
    // touched.
    if (st.SelectedEditID != id) return;
    st.DraftHasKey = false;
    st.DiscoveredModels.clear();
  });
}

void DeleteAIProfileAsync(Controller& c, const std::string& id) {
  if (aiSettingsBusy(c)) return;
  aiConfigPreference cfg = aiConfig(c);
  auto it =
      std::find_if(cfg.Profiles.begin(), cfg.Profiles.end(), [&](const ProviderProfile& p) { return p.ID == id; });
  if (it == cfg.Profiles.end()) return;
  // Copied before erase() destroys the entry. It may be empty, in which case no secret is removed.
  std::string secret = it->APIKeySecretID;
  cfg.Profiles.erase(it);
  saveAIConfigAsync(c, std::move(cfg), -1, "", std::move(secret), "AI 配置已删除", [&c, id] {
    if (aiSettingsState(c).SelectedEditID != id) return;
    // By now applyAIConfig has run, so this is the default chosen after the deletion and not the
    // deleted profile.
    auto [active, usable] = activeAIProfile(c);
    if (usable)
      LoadProfileForEdit(aiSettingsState(c), active);
    else
      newAIProfileDraft(c);
  });
}

void SetActiveAIProfileAsync(Controller& c, const std::string& id) {
  if (aiSettingsBusy(c)) return;
  if (id == aiSettingsState(c).ActiveProfileID) return;
  auto saved = savedAIProfile(c, id);
  // Same conditions as in chooseActive. Without this test the save would quietly put another
  // profile in place of the requested one and still report success.
  if (!saved || !saved->Enabled || saved->Model.empty()) {
    aiSettingsError(c, "请先保存可用的模型配置");
    return;
  }
  aiConfigPreference cfg = aiConfig(c);
  cfg.ActiveProfileID = id;
  saveAIConfigAsync(c, std::move(cfg), -1, "", "", "默认模型已更新", nullptr);
}

// The switches honour the busy flags like every other entry point: a switch
// saved while a profile save runs would write a configuration without that
// profile and undo it.
void SetAIAutoRunReadOnlyAsync(Controller& c, bool on) {
  if (aiSettingsBusy(c)) return;
  aiConfigPreference cfg = aiConfig(c);
  cfg.AutoRunReadOnly = on;
  saveAIConfigAsync(c, std::move(cfg), -1, "", "", "只读命令偏好已保存", nullptr);
}

void SetAIAttachTermByDefaultAsync(Controller& c, bool on) {
  if (aiSettingsBusy(c)) return;
  aiConfigPreference cfg = aiConfig(c);
  // The chat's own flag follows once the save succeeds, because applyAIConfig then sees a changed
  // default.
  cfg.AttachTermByDefault = on;
  saveAIConfigAsync(c, std::move(cfg), -1, "", "", "默认上下文偏好已保存", nullptr);
}

// ---- probing ----

void probeAIProfile(Controller& c, ProviderProfile profile, std::string key, bool fetchModels) {
  if (aiSettingsBusy(c)) {
    core::Wipe(key);
    return;
  }
  profile = profile.Normalized();
  // Only a stored key of this very profile, and only against the endpoint it
  // was stored for; a secret id carried in by the draft is never used.
  std::string secretID;
  // A typed key takes precedence over the stored one and may be tried against any endpoint. With
  // neither, the probe goes out with an empty key and no secret id.
  if (auto stored = savedAIProfile(c, profile.ID); stored && key.empty() && !stored->APIKeySecretID.empty()) {
    if (!sameAIEndpoint(stored->Normalized(), profile)) {
      aiSettingsError(c, "地址或协议已更改，请输入用于测试的密钥");
      return;
    }
    secretID = stored->APIKeySecretID;
  }
  // Overwrites whatever id the draft carried, so an id reaches the client only through the checks
  // above.
  profile.APIKeySecretID = secretID;
  auto& s = aiSettingsState(c);
  s.BusyModels = fetchModels;
  s.BusyTest = !fetchModels;
  s.StatusText.clear();
  s.StatusIsError = false;
  // Copied here on the UI thread, so the task does not have to read the desk state.
  AIClientFactory factory = deskState(c).aiClientFactory;
  // The task's context ends when the Controller closes, which cancels the
  // request (its own time limit is the profile's time-out).
  const bool started =
      c.Tasks.Go([&c, profile, key = std::move(key), fetchModels, factory](const core::Context& ctx) mutable {
        auto opened = openAIClient(c, ctx, factory, std::move(key), profile);
        std::optional<core::Error> err = opened.err;
        std::vector<std::string> kept;
        if (!err) {
          if (fetchModels) {
            auto names = opened.client->ListModels(ctx);
            if (!names) {
              err = names.error();
            } else {
              // Drops empty names and those the scrubber would alter. They are left out whole,
              // because an altered name would no longer identify the model.
              for (auto& n : *names)
                if (!n.empty() && opened.scrubber.clean(n) == n) kept.push_back(std::move(n));
            }
          } else if (auto st = opened.client->TestConnection(ctx); !st) {
            err = st.error();
          }
        }
        // An empty text means success, which is what the posted function tests. It is built inside
        // the task because the scrubber belongs to the opened client and does not travel to the UI
        // thread.
        std::string text = aiRequestError(err, opened.scrubber);
        postAIUI(c, [&c, text = std::move(text), kept = std::move(kept), fetchModels] {
          auto& st = aiSettingsState(c);
          st.BusyModels = false;
          st.BusyTest = false;
          // A failed fetch leaves the models of an earlier one in the list; only the status line
          // changes.
          if (!text.empty()) {
            aiSettingsError(c, text);
            return;
          }
          st.StatusIsError = false;
          if (fetchModels) {
            st.StatusText = modelCountText(kept.size());
            st.DiscoveredModels = kept;
          } else {
            st.StatusText = "连接成功";
          }
        });
      });
  if (!started) {
    s.BusyModels = false;
    s.BusyTest = false;
  }
}

void TestAIConnectionAsync(Controller& c, const ProviderProfile& profile, std::string key) {
  probeAIProfile(c, profile, std::move(key), false);
}

void FetchAIModelsAsync(Controller& c, const ProviderProfile& profile, std::string key) {
  probeAIProfile(c, profile, std::move(key), true);
}

// ---- wiring ----

AISettingsCallbacks aiSettingsCallbacks(Controller& c) {
  // The handlers hold a reference to the Controller and must not outlive it. The privacy mask is
  // copied by value, so the struct reflects the setting only at the moment it was built.
  AISettingsCallbacks cb;
  cb.PrivacyMask = c.PrivacyMask;
  cb.OnSelectProfile = [&c](const std::string& id) {
    // An id that is no longer stored is ignored and the editor keeps its content.
    if (auto p = savedAIProfile(c, id)) LoadProfileForEdit(aiSettingsState(c), *p);
  };
  cb.OnNewProfile = [&c] { newAIProfileDraft(c); };
  cb.OnEditProfile = [&c](const ProviderProfile& p) { LoadProfileForEdit(aiSettingsState(c), p); };
  cb.OnSetActive = [&c](const std::string& id) { SetActiveAIProfileAsync(c, id); };
  cb.OnSave = [&c](const ProviderProfile& p, std::string key) { SaveAIProfileAsync(c, p, std::move(key)); };
  cb.OnClearKey = [&c](const std::string& id) { ClearAIAPIKeyAsync(c, id); };
  cb.OnDelete = [&c](const std::string& id) { DeleteAIProfileAsync(c, id); };
  cb.OnTest = [&c](const ProviderProfile& p, std::string key) { TestAIConnectionAsync(c, p, std::move(key)); };
  cb.OnFetchModels = [&c](const ProviderProfile& p, std::string key) { FetchAIModelsAsync(c, p, std::move(key)); };
  cb.OnAutoRunReadOnly = [&c](bool on) { SetAIAutoRunReadOnlyAsync(c, on); };
  cb.OnAttachTermByDefault = [&c](bool on) { SetAIAttachTermByDefaultAsync(c, on); };
  return cb;
}

void InstallAISettings(Controller& c) {
  // Reads through the Controller's store at once, so the store must be open before this is called.
  // Loading first means the page finds a filled state when it is first drawn.
  loadAISettings(c, core::Context::Background());
  // The callbacks are built anew on every draw, which keeps the page in step with the current
  // privacy mask.
  c.Hooks.settingsPages[SettingsPageKey::AI] = [&c](Frame& f, const theme::Palette& p, ImVec2 pos, float width, bool) {
    return RenderAISettingsPage(f, aiSettingsState(c), p, aiSettingsCallbacks(c), pos, width);
  };
}

}  // namespace workspace
