// The sections of the sync settings page and the small widgets they share
// (internal to the sync views).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/kit/frame.h"
#include "internal/ui/sync/settings_sync.h"

namespace workspace {

// Disables the controls drawn while it lives without dimming them.
class syncQuietDisabled {
 public:
  // With `on` false the guard does nothing, so callers need no branch. Declare it in the block
  // whose controls it should cover.
  explicit syncQuietDisabled(bool on);
  ~syncQuietDisabled();
  // A copy would close the same ImGui scope a second time.
  syncQuietDisabled(const syncQuietDisabled&) = delete;
  syncQuietDisabled& operator=(const syncQuietDisabled&) = delete;

 private:
  bool on_;
};

// A box drawn behind content whose height is known only after it was drawn.
class syncBackdrop {
 public:
  // Create it before the content is drawn and call End once afterwards, when the height is known;
  // the content in between goes to the upper channel.
  explicit syncBackdrop(Frame& f);
  ~syncBackdrop();
  // Draws the box from a to b beneath the content and closes the split. A border with zero alpha
  // is left out, and a second call does nothing.
  void End(ImVec2 a, ImVec2 b, theme::Color fill, theme::Color border, float radius);
  syncBackdrop(const syncBackdrop&) = delete;
  syncBackdrop& operator=(const syncBackdrop&) = delete;

 private:
  // Null once End has merged the channels; the destructor merges only while it is set.
  ImDrawList* dl_;
};

// Items laid out left to right, wrapping at `width`.
struct syncFlow {
  // x0 is the fixed left edge, x and y the place for the next item, and lineH the tallest item of
  // the current row.
  float x0, x, y, width, gap, lineH = 0;
  syncFlow(ImVec2 pos, float w, float g) : x0(pos.x), x(pos.x), y(pos.y), width(w), gap(g) {}
  // Calls draw before it returns, so the function may write its result into the caller's locals.
  void Place(float w, float h, const std::function<void(ImVec2)>& draw);
  // Measured to the bottom of the current row, without a trailing gap: two rows of 30 with a gap
  // of 6 give 66. An empty flow that started at `top` gives 0.
  float Height(float top) const { return y + lineH - top; }
};

float syncHeading(Frame& f, std::string_view text, const theme::Palette& p, ImVec2 pos);
ImVec2 syncPillSize(Frame& f, std::string_view text, float maxWidth);
ImVec2 syncPill(Frame& f, std::string_view text, theme::Color fg, theme::Color bg, ImVec2 pos, float maxWidth);
// Wrapped text; returns its height.
float syncLines(Frame& f, std::string_view text, float size, theme::Color c, ImVec2 pos, float width, bool mono = false,
                int weight = 400);
float syncSwitch(Frame& f, std::string_view key, std::string_view label, bool on, bool disabled,
                 const std::function<void()>& onClick, const theme::Palette& p, ImVec2 pos, float width);
float syncButtonWidth(Frame& f, std::string_view label, bool spinner);

float renderSyncFeedback(Frame& f, const SyncPageState& s, bool mask, const theme::Palette& p, ImVec2 pos, float width);
float renderSyncDetach(Frame& f, const SyncPageState& s, bool busy, const theme::Palette& p,
                       const SyncSettingsCallbacks& cb, ImVec2 pos);
// Returns 0 when valid, so callers add their gap only for a positive height.
float renderSyncURLError(Frame& f, bool valid, const theme::Palette& p, ImVec2 pos, float width);
float renderSyncCloudAccount(Frame& f, SyncPageState& s, const theme::Palette& p, const SyncSettingsCallbacks& cb,
                             ImVec2 pos, float width);
float renderSyncDirectAuth(Frame& f, SyncPageState& s, const std::string& server, bool canSubmit,
                           const theme::Palette& p, const SyncSettingsCallbacks& cb, ImVec2 pos, float width);
float renderSyncS3(Frame& f, SyncPageState& s, bool busy, const theme::Palette& p, const SyncSettingsCallbacks& cb,
                   ImVec2 pos, float width);
float renderSyncWebDAV(Frame& f, SyncPageState& s, bool busy, const theme::Palette& p, const SyncSettingsCallbacks& cb,
                       ImVec2 pos, float width);
// dismiss may be null, and a null copy is treated as a failed copy.
float renderSyncRecoveryKey(Frame& f, SyncPageState& s, const std::function<void()>& dismiss,
                            const std::function<bool()>& copy, const theme::Palette& p, ImVec2 pos, float width);
float renderSyncEncryption(Frame& f, SyncPageState& s, bool busy, bool configured, const theme::Palette& p,
                           const SyncSettingsCallbacks& cb, ImVec2 pos, float width);
float renderSyncActivity(Frame& f, SyncPageState& s, const SyncBackendChoice& backend, bool busy, bool ready,
                         const theme::Palette& p, const SyncSettingsCallbacks& cb, ImVec2 pos, float width);
float renderSyncCloudDevices(Frame& f, SyncPageState& s, bool busy, const theme::Palette& p,
                             const SyncSettingsCallbacks& cb, ImVec2 pos, float width);
// `ready` gates the restore buttons alone; the list is drawn either way.
float renderSyncSnapshots(Frame& f, SyncPageState& s, bool ready, const theme::Palette& p,
                          const SyncSettingsCallbacks& cb, ImVec2 pos, float width);
// One device or snapshot row; `trailing` draws at the row's end (given the
// right edge and the row's middle) and returns its width.
float renderSyncInventoryRow(Frame& f, std::string_view key, std::string_view title,
                             const std::vector<std::string>& details, bool masked, const theme::Palette& p,
                             const std::function<float(float right, float mid)>& trailing, float trailingWidth,
                             ImVec2 pos, float width);

}  // namespace workspace
