// The Controller's appearance managers and the AI and sync state the frame
// reads: what start-up loads before the window exists and what the top bar,
// the screenshot scenes and the wallpaper layer look at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/ai/provider/provider.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ui/theme/backdrop.h"
#include "internal/ui/theme/customfonts.h"
#include "internal/ui/theme/wallpaper.h"

namespace workspace {

class Controller;
struct AssistantState;
struct CopilotState;

// The AI settings page's state: the saved provider profiles and the editor's
// draft (ui/assistant keeps the logic that reads and changes it).
struct AISettingsState {
  std::vector<provider::ProviderProfile> Profiles;
  std::string ActiveProfileID;
  // The editor: a saved profile's id, a preset's id not yet saved, or empty
  // for a new profile.
  std::string SelectedEditID;
  std::string DraftName;
  provider::ProviderKind DraftKind;  // empty counts as "openai_compatible"
  std::string DraftBaseURL;
  std::string DraftModel;
  // The API key as typed; held only until it is submitted or cleared, and
  // emptied when the settings page is left (apiKeyEdit, part of the input's
  // element key, is then incremented).
  std::string DraftAPIKeyInput;
  bool DraftHasKey = false;
  std::string DraftMaxTokens;
  std::string DraftTimeoutSec;
  bool AutoRunReadOnly = false;
  bool AttachTermByDef = true;
  std::vector<std::string> DiscoveredModels;
  bool BusyModels = false;
  bool BusyTest = false;
  bool BusySave = false;
  std::string StatusText;
  bool StatusIsError = false;
  std::uint64_t apiKeyEdit = 0;
};

// One window's wallpaper: the newest request wins; at most one loader runs.
struct WallpaperRequest {
  std::string path;
  int blur = 0;       // the whole-number blur radius
  bool tile = false;  // drawn as tiles: small images come packed into sheets
  bool operator==(const WallpaperRequest&) const = default;
};

struct WallpaperSlot {
  std::mutex mu;
  WallpaperRequest wanted;
  bool loading = false;
  struct Ready {
    WallpaperRequest request;
    theme::WallpaperBitmap bitmap;
    std::optional<core::Error> err;
  };
  std::optional<Ready> ready;
};

// What the top bar shows of cloud sync (the sync page's own state is the
// sync feature's).
struct SyncSettingsState {
  // Empty or "off": sync is off and the bar has no sync button.
  std::string Backend;
  bool SyncUnlocked = false;
  std::string LastSyncText;
  bool StatusIsError = false;
  int PendingChanges = 0;
  bool Syncing = false;
  int ConflictCount = 0;
  // Backend "dodiruvaz" only: whether an account is signed in.
  bool SignedIn = false;
};

struct DeskState {
  std::unique_ptr<theme::WallpaperManager> Wallpapers;
  std::unique_ptr<theme::CustomFontManager> CustomFonts;
  theme::ResolvedCustomFonts resolvedCustomFonts;
  // What the top bar shows of sync.
  SyncSettingsState SyncSettings;
  AISettingsState AISettings;
  // What the AI features share: the usable profile, the client factory, the
  // command waiting for confirmation (ui/assistant).
  std::shared_ptr<AssistantState> Assistant;
  // The AI copilot: conversation and chat request (ui/copilot).
  std::shared_ptr<CopilotState> Copilot;
  // The copilot's "@终端" toggle: the AI settings give its default, the
  // composer flips it.
  bool aiAttachTerminal = true;
  core::Context aiContext;
  core::CancelFunc cancelAI;
  // Builds the model clients in place of provider::NewClient when set (tests).
  std::function<core::Result<std::unique_ptr<provider::Client>>(const provider::ProviderProfile&,
                                                                vault::SecretString key)>
      aiClientFactory;
  core::Context syncContext;
  core::CancelFunc syncCancel;
  // The main window's wallpaper.
  std::shared_ptr<WallpaperSlot> wallpaper = std::make_shared<WallpaperSlot>();
  // Set from the picker's opening to the end of the import.
  bool wallpaperImporting = false;
};

// The Controller's desk state (created by NewController).
DeskState& deskState(Controller& c);

// "MM-DD HH:MM" in local time.
std::string ShortLocalTime(std::int64_t unixMs);

// Reads the sync settings ("sync_config") and the stored sync state;
// errors stay in the sync settings view.
void LoadSyncState(Controller& c, const core::Context& ctx);
// Stores the normalised backdrop, redraws and queues a preferences write.
void SetBackdropConfig(Controller& c, const theme::BackdropConfig& cfg);
// The backdrop in force (the shared default when none is stored).
theme::BackdropConfig backdropConfig(const Controller& c);
// The wallpaper bitmap for the request when one is ready (the previous one
// of the same path while another blur loads); starts a loader when needed.
// None without a wallpaper or when loading failed.
theme::WallpaperBitmap wallpaperFor(Controller& c, const std::shared_ptr<WallpaperSlot>& slot, const std::string& path,
                                    float blur, bool tile = false);

// Lets the user pick an image, imports it and makes it the wallpaper of the
// current backdrop (the mode is left as it is); toasts tell the outcome.
void chooseWallpaper(Controller& c);

}  // namespace workspace
