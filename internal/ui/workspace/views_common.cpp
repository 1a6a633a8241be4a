// Helpers shared by the regions of the main window.
#include <algorithm>

#include <imgui.h>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/primitives.h"
#include "internal/ui/workspace/views.h"

namespace workspace {

using theme::Palette;

// The position is the HubSection value, so reordering the entries changes which label goes with
// which list.
const HubSectionInfo kHubSections[3] = {
    {"主机", &theme::IconServer}, {"密钥与凭据", &theme::IconKey}, {"端口转发", &theme::IconRoute}};

// Shift and Alt must be up, so a Ctrl+Shift shortcut on the same key does not trigger this one
// too.
bool ctrlKey(int scancode, bool repeat) {
  ImGuiIO& io = ImGui::GetIO();
  return io.KeyCtrl && !io.KeyShift && !io.KeyAlt && ImGui::IsKeyPressed(scancode, repeat);
}
bool ctrlShiftKey(int scancode, bool repeat) {
  ImGuiIO& io = ImGui::GetIO();
  return io.KeyCtrl && io.KeyShift && !io.KeyAlt && ImGui::IsKeyPressed(scancode, repeat);
}

// A null tab is in no window; a destroyed pop-out window counts as docked.
bool inMainWindow(const SessionTabPtr& s) { return s && !(s->DetachedWin && !s->DetachedWin->Destroyed()); }

// Host ::1 with port 2222 and no user gives [::1]:2222, while port 0 is treated like 22 and left
// out.
std::string endpointText(const core::Connection& c) {
  std::string host = c.Host.find(':') != std::string::npos ? "[" + c.Host + "]" : c.Host;
  std::string s = c.Username.empty() ? host : c.Username + "@" + host;
  if (c.Port != 0 && c.Port != 22) s += ":" + std::to_string(c.Port);
  return s;
}

// Slide-in of a stage: offset and opacity from the time the key last changed.
ImVec2 slideOffset(Frame& f, const std::string& key, int dir, float* alpha) {
  // The offset shrinks as t grows: with dir -1 and t at 0.5 it is (-5, 2).
  float t = f.Animate("slide/" + key, 1.0f, 190, theme::Easing::EaseOut, 0.0f);
  *alpha = t;
  float dx = dir < 0 ? -10.0f : (dir > 0 ? 10.0f : 0.0f);
  return ImVec2(dx * (1 - t), 4 * (1 - t));
}

}  // namespace workspace
