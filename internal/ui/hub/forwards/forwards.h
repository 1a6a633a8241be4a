// Port-forward rules on the desktop: the runtime that picks the SSH client a
// rule rides on (a connected tab of its host, or a connection dialled for the
// rule), starts and stops rules in background tasks and watches the
// connections it dialled; the rule dialog with its checks; and the tunnels
// and proxies page of the hub.
//
// Everything here runs on the UI thread unless it says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/ssh/dial.h"
#include "internal/tunnel/manager.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/session/routes.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

class Controller;

// ---- the rule dialog's draft ----

struct tunnelKind {
  const char* kind;         // stored Kind
  const char* pill;         // kind pill
  const char* listenLabel;  // caption of the listen address
  const char* targetLabel;  // caption of the target address; null: no target
};
inline constexpr std::array<tunnelKind, 3> kTunnelKinds{{
    {"L", "-L 本地", "本机监听地址", "远端目标地址"},
    {"D", "-D SOCKS5", "本机监听地址", nullptr},
    {"R", "-R 远端", "SSH 服务端监听地址", "本机目标地址"},
}};

struct TunnelDraft {
  bool Open = false;
  bool Busy = false;
  bool Removing = false;
  bool AutoStart = false;
  bool Standalone = false;
  bool RevealAddresses = false;
  // The user allowed a listen address other devices can reach.
  bool AllowExposed = false;
  std::string EditingID;
  std::string Name;
  std::string ConnectionID;
  int KindIdx = 0;
  std::string BindAddr, BindPort;
  std::string TargetHost, TargetPort;
  std::string ErrorMsg;

  // Checks the draft in a fixed order and builds the rule; the error's text
  // is the message to show.
  core::Result<core::PortForwardRule> rule() const;
};

// The draft for a new rule (empty ID: the defaults) or for editing a stored one.
TunnelDraft newTunnelDraft(const core::PortForwardRule& rule);
// The removal confirmation of a rule.
TunnelDraft removeTunnelDraft(const core::PortForwardRule& rule);

// True when a listen address can only be reached from this machine (or, for
// an "R" rule, from the SSH server itself): loopback or "localhost".
bool isLoopbackBind(std::string_view addr);

// ---- the feature's state ----

struct ForwardsState {
  // The port-forward runner; shared with the background tasks.
  std::shared_ptr<tunnel::Manager> Tunnels = std::make_shared<tunnel::Manager>();
  // The chains dialled for running rules, at most one per rule; the map owns
  // them. Guarded by standaloneMu.
  std::mutex standaloneMu;
  std::map<std::string, std::shared_ptr<ssh::DialResult>> standaloneConns;

  TunnelDraft TunnelModal;
  int TunnelsSub = 0;  // 0 rules, 1 proxies
  bool HelpPopoverTunnel = false;
  ImVec2 pullOffset{0, 0};
  // Statistics of a rule; the manager's unless a screenshot scene shows
  // figures of its own.
  std::function<tunnel::ForwardStats(const std::string& ruleID)> statsOverride;
};

ForwardsState& forwardsState(Controller& c);
tunnel::ForwardStats ruleStats(Controller& c, const std::string& ruleID);

// ---- the runtime ----

// The on/off switch of a rule (rule rows, palette, tray).
void ToggleTunnelRule(Controller& c, const core::PortForwardRule& rule);
// Starts a stopped rule; the outcome arrives as a toast.
void startTunnelRule(Controller& c, const core::PortForwardRule& rule);
// Stops a rule at once and closes the chain dialled for it. Any thread.
void stopTunnel(ForwardsState& st, const std::string& ruleID);
// The saved host that carries the rule.
std::optional<core::Connection> forwardingHost(const Controller& c, const core::PortForwardRule& rule);
// Starts the auto-start rules of the tab's host (the tab has just connected).
void startAutoForwards(Controller& c, const SessionTabPtr& tab);
// Shutdown: closes every dialled chain and stops every rule.
void closeForwards(Controller& c);

// ---- the dialog and the page ----

void saveTunnelDraft(Controller& c);
void renderNewTunnelModal(Controller& c, Frame& f, const theme::Palette& p);
// The route label of a rule; `listenAddr` as the manager reports it (empty
// while the rule is not running).
std::string forwardRoute(const Controller& c, const std::string& listenAddr, const core::PortForwardRule& rule);
// The status text of a rule row and whether it is an error.
struct forwardStatus {
  std::string text;
  enum { Busy, Failed, Running, Stopped } kind = Stopped;
  std::string detail;  // a failure's raw text, shown on hover as its details
};
forwardStatus forwardRowStatus(Controller& c, const core::PortForwardRule& rule, const tunnel::ForwardStats& s);
// The page in [a, b] of the hub island.
void renderTunnelsHubIsland(Controller& c, Frame& f, const theme::Palette& p, ImVec2 a, ImVec2 b);
// Deletes a proxy from its row and reports the outcome.
void deleteProxyFromRow(Controller& c, const core::ProxyConfig& proxy);

// Fills the Controller's hooks this feature serves.
void InstallForwardHooks(Controller& c);

}  // namespace workspace
