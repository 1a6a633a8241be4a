// The AI provider settings: the stored form "ai_config", the start-up load,
// saving, re-keying, deleting and choosing the default profile, the two
// safety switches, the editor's draft, the connection test and model fetch,
// and the settings dialog's page "AI 助手" that draws them.
//
// The API key of a profile never enters the preference: it is a vault secret
// of kind "ai_api_key" and the profile keeps only its id. A stored key is only
// ever used against the endpoint (kind and base URL) it was saved with.
//
// Everything here runs on the UI thread. Saves and probes run as background
// tasks in the Controller's task group behind the busy flags of
// AISettingsState (a request made while any is set is ignored); results come
// back through postAIUI. A save works with a background context, so closing
// the Controller waits for it (the task group is joined before the store
// closes) instead of cutting it off half-way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ai/provider/provider.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/deskstate.h"

namespace workspace {

class Controller;

// The value of the preference "ai_config".
struct aiConfigPreference {
  std::vector<provider::ProviderProfile> Profiles;
  std::string ActiveProfileID;
  bool AutoRunReadOnly = false;
  bool AttachTermByDefault = true;

  // The requested default if it is eligible (enabled, with a model as
  // stored), else the first eligible profile, else none.
  void chooseActive();
  // Compact JSON in declared member order; "api_key_secret_id" left out
  // when empty.
  std::string MarshalJSON() const;
  // Decodes `json` over the current values (member names without regard to
  // case, unknown members ignored); an error leaves the record undefined.
  core::Status UnmarshalJSON(std::string_view json);
};

// The accepted protocol kinds and their labels, in the page's order.
const std::vector<std::string>& aiProviderKinds();
const std::vector<std::string>& aiProviderKindLabels();
// The label of a kind, or the kind itself when it is not one of the four.
std::string aiProviderKindLabel(std::string_view kind);

// http or https, a host, no user information, no query (a bare "?" counts)
// and no fragment.
bool validAIBaseURL(std::string_view text);
// Same kind and same base URL text (callers pass normalised profiles).
bool sameAIEndpoint(const provider::ProviderProfile& a, const provider::ProviderProfile& b);
// `text` as the page shows it: with the mask, the base URL's host masked
// wherever it stands; then aiDisplayText.
std::string aiSettingsDisplay(std::string_view text, std::string_view baseURL, bool mask);

// ---- the editor's draft (AISettingsState) ----

// Loads a profile (normalised) into the editor; the typed key, the fetched
// models and the status line are cleared.
void LoadProfileForEdit(AISettingsState& s, const provider::ProviderProfile& profile);
// Wipes and empties the typed key; the key input gets a new identity.
void clearDraftAPIKey(AISettingsState& s);
provider::ProviderKind draftKind(const AISettingsState& s);
// The stored entry whose id is SelectedEditID (none for an empty id).
std::optional<provider::ProviderProfile> savedDraftProfile(const AISettingsState& s);
// The draft as a profile; `full` for saving (every field checked), else for a
// test or fetch. The error's text is the status line's.
core::Result<provider::ProviderProfile> buildDraftProfile(const AISettingsState& s, bool full);
// Builds the draft and hands it with the typed key to `action` (for saving,
// the typed key leaves the form first); a draft error goes to the status line.
void submitAISettingsDraft(AISettingsState& s, bool full,
                           const std::function<void(const provider::ProviderProfile&, std::string key)>& action);

// ---- the Controller's side ----

AISettingsState& aiSettingsState(Controller& c);
// Start-up: reads "ai_config" over the defaults ("读取 AI 设置失败" as an
// error toast when it cannot be read), drops profiles without id or with a
// repeated one, chooses the default and loads it (or a new draft) into the
// editor.
void loadAISettings(Controller& c, const core::Context& ctx);
// The default profile, normalised, and whether it is usable (found, enabled,
// with a model).
std::pair<provider::ProviderProfile, bool> activeAIProfile(Controller& c);
// The stored entry with that id, as stored.
std::optional<provider::ProviderProfile> savedAIProfile(Controller& c, std::string_view id);
// A copy of the state as the stored form.
aiConfigPreference aiConfig(Controller& c);
// Copies a written configuration into the state.
void applyAIConfig(Controller& c, const aiConfigPreference& cfg);
bool aiSettingsBusy(Controller& c);
void aiSettingsError(Controller& c, std::string text);
void newAIProfileDraft(Controller& c);

void SaveAIProfileAsync(Controller& c, provider::ProviderProfile profile, std::string key);
void ClearAIAPIKeyAsync(Controller& c, const std::string& id);
void DeleteAIProfileAsync(Controller& c, const std::string& id);
void SetActiveAIProfileAsync(Controller& c, const std::string& id);
void TestAIConnectionAsync(Controller& c, const provider::ProviderProfile& profile, std::string key);
void FetchAIModelsAsync(Controller& c, const provider::ProviderProfile& profile, std::string key);
// The safety switches: save the configuration with the field set.
void SetAIAutoRunReadOnlyAsync(Controller& c, bool on);
void SetAIAttachTermByDefaultAsync(Controller& c, bool on);

// The common save path. `keyIndex` (or -1) is the profile that receives the
// typed key's new secret; `replaceSecret` is removed in the same transaction
// as the preference write unless a profile still refers to it.
void saveAIConfigAsync(Controller& c, aiConfigPreference cfg, int keyIndex, std::string key, std::string replaceSecret,
                       std::string successText, std::function<void()> successAction);
// The common test and fetch path.
void probeAIProfile(Controller& c, provider::ProviderProfile profile, std::string key, bool fetchModels);

// ---- the page ----

// The handlers the page binds its controls to; an absent one disables its
// control.
struct AISettingsCallbacks {
  bool PrivacyMask = false;
  std::function<void(const std::string& id)> OnSelectProfile;
  std::function<void()> OnNewProfile;
  std::function<void(const provider::ProviderProfile&)> OnEditProfile;
  std::function<void(const std::string& id)> OnSetActive;
  std::function<void(const provider::ProviderProfile&, std::string key)> OnSave;
  std::function<void(const std::string& id)> OnClearKey;
  std::function<void(const std::string& id)> OnDelete;
  std::function<void(const provider::ProviderProfile&, std::string key)> OnTest;
  std::function<void(const provider::ProviderProfile&, std::string key)> OnFetchModels;
  std::function<void(bool)> OnAutoRunReadOnly;
  std::function<void(bool)> OnAttachTermByDefault;
};
AISettingsCallbacks aiSettingsCallbacks(Controller& c);

// The page at `pos`, `width` wide; returns its height.
float RenderAISettingsPage(Frame& f, AISettingsState& s, const theme::Palette& p, const AISettingsCallbacks& cb,
                           ImVec2 pos, float width);

// Loads the AI settings and plugs the page into the settings dialog.
void InstallAISettings(Controller& c);

}  // namespace workspace
