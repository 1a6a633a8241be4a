// The host catalogue's own state and operations: the host directory filter
// and per-host state, the host editor's draft with its test / save / save and
// connect actions, and the proxy and folder dialogs' drafts with their saves.
//
// Everything here runs on the UI thread; the form actions start one
// background task each and report back through PostUI.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/session/routes.h"

namespace workspace {

// The host editor's draft (Controller field Hosts->HostForm).
// The host editor's authentication choice, in the order of its pills.
enum class HostAuthChoice { Key, Password, Agent };

struct HostFormState {
  std::string EditingID;
  int Tab = 0;  // 0 "连接", 1 "跳板与代理", 2 "高级"
  std::string Name;
  std::string FolderID;
  std::string Group;
  std::string TagsInput;
  bool Favorite = false;
  std::string Host;
  std::string Port;
  std::string User;
  HostAuthChoice Auth = HostAuthChoice::Key;
  std::string SelectedKeyID;
  std::string PasswordInput;
  std::string TOTPSeedInput;
  std::string JumpHost;
  std::string ProxyID;
  std::string InitialDir;
  bool KeepAlive = false;
  bool LegacyCrypto = false;
  bool AllowMCP = false;
  bool Testing = false;
  bool Saving = false;
  std::string TestMsg;
  bool TestOK = false;

  bool Busy() const { return Testing || Saving; }
};

// The proxy dialog's draft.
struct ProxyDraft {
  bool Open = false;
  std::string EditingID;
  std::string Name;
  int ProtoIdx = 0;  // 0 SOCKS5 ("socks5"), 1 HTTP CONNECT ("http")
  std::string Host;
  std::string Port;
  std::string Username;
  std::string Password;
  bool Busy = false;
  std::string Error;
};

// The folder dialog's draft. The dialog only creates folders.
struct FolderDraft {
  bool Open = false;
  std::string EditingID;
  std::string ParentID;
  std::string Name;
  bool Busy = false;  // a save is running
};

// What the host directory lists, kept between frames and made again only
// when the host list, the filters or the query change, so that a frame's
// work follows the rows on the screen and not the number of hosts.
struct HostListing {
  // The host list the per-host values below were made from.
  Controller::HostListStamp hosts;
  // Per host: the searched texts (name, address, group, user and tags), in
  // lower case.
  std::vector<std::string> haystacks;
  // The filters `visible` was chosen by, the query trimmed and in lower case.
  struct Filter {
    std::string query, tag, home, folder;
    bool favourites = false;
    bool operator==(const Filter&) const = default;
  };
  std::optional<Filter> filter;
  std::vector<int> visible;
  // Per host, the room its cells ask for (name, address, group and
  // authentication), measured with the fonts of `measuredWith`.
  struct Measures {
    const void* font = nullptr;
    const void* mono = nullptr;
    float zoom = 0;
    bool masked = false;
    bool operator==(const Measures&) const = default;
  };
  std::optional<Measures> measuredWith;
  std::vector<std::array<float, 4>> cellNeeds;
  // The largest of `cellNeeds` over `visible`; none until the page asks for
  // it after either changes.
  std::optional<std::array<float, 4>> visibleNeeds;
};

struct HostsState {
  HostFormState HostForm;
  // The form was filled for the dialog's current opening (the dialog may be
  // opened by setting HostModalOpen alone: it then starts as a new host).
  bool hostFormFilled = false;
  ProxyDraft ProxyModal;
  bool proxyWasOpen = false;
  FolderDraft FolderModal;
  // The directory's search and quick-connect text, and the tag chip chosen
  // (empty: every tag).
  std::string SearchQuery;
  std::string ActiveTagFilter;
  // Index into Connections of the highlighted host; -1 for none.
  int SelectedConn = -1;
  // The directory page: the pull-to-refresh drag and the help popover.
  ImVec2 pullDrag{0, 0};
  bool helpOpen = false;
  // The host editor body's content height per section, from the last frame.
  float bodyHeight[3] = {0, 0, 0};
  // Derived from the catalogue for the directory page (visibleHostIndexes).
  HostListing listing;
};

// The Controller's host catalogue state, made on first use (UI thread).
// Fills the hooks through which other features open the host editor and
// the folder dialog.
void InstallHostHooks(Controller& c);
HostsState& hostsState(Controller& c);
const HostsState& hostsState(const Controller& c);

// ---- host directory ----
// Indexes into Connections of the hosts that pass the filters, in catalogue
// order. Kept in the host state until the host list, a filter or the query
// changes; a query that narrows the last one searches only the hosts that
// last one found.
const std::vector<int>& visibleHostIndexes(Controller& c);
// Connected (not local, state "connected") session tabs per connection id.
std::map<std::string, int> connectedCounts(const Controller& c);
// The status pill's text: "已连接 · %d", "已连接", "连接中" or "待连接".
std::string hostStateText(int connected, bool dialing);
// "密钥", "密码", "SSH Agent" or the stored word, with " · TOTP" when the host has a TOTP secret.
std::string hostAuthText(const core::Connection& conn);
// The group cell: the group, then " · #" and the first tag when the host has tags.
std::string hostGroupText(const core::Connection& conn);
// The ssh command of a host, "ssh user@host -p 22", with user and host
// quoted for a POSIX shell where needed; refused when either starts with "-".
core::Result<std::string> sshCommandLine(const core::Connection& conn);

// ---- host editor ----
void OpenNewHostModal(Controller& c);
void OpenEditHostModal(Controller& c, core::Connection conn);
// Empties the form, overwriting the typed secrets first.
void resetHostForm(HostFormState& form);

// A parsed draft; the password and TOTP texts are wiped when it goes.
struct hostDraft {
  core::Connection conn;
  std::string password;
  std::string totpSeed;
  hostDraft() = default;
  hostDraft(hostDraft&&) = default;
  hostDraft& operator=(hostDraft&&) = default;
  ~hostDraft();
};
core::Result<hostDraft> parseHostDraft(const catalogView& cat, const HostFormState& form);

// The footer buttons: (true, false) test, (false, true) save and connect,
// (false, false) save. Does nothing while the form is busy.
void runHostFormAction(Controller& c, bool test, bool connectAfter);
// The key chooser's click: opens the key dialog when no key exists, else
// selects the next key (the first when none or an unknown one is selected).
void cycleHostFormKey(Controller& c);
// The proxy chooser's click: opens the proxy dialog when no proxy exists,
// else direct → first → … → last → direct.
void cycleHostFormProxy(Controller& c);
// The key chooser's and proxy chooser's texts.
std::string hostFormKeyLabel(const Controller& c);
std::string hostFormProxyLabel(const Controller& c);
// The password input's placeholder: keeps the stored password when editing a host that has one.
std::string hostFormPasswordPlaceholder(const Controller& c);

// ---- proxy dialog ----
void OpenNewProxyModal(Controller& c);
void OpenEditProxyModal(Controller& c, const core::ProxyConfig& proxy);
void resetProxyDraft(ProxyDraft& d);
void saveProxyDraft(Controller& c);
std::string proxyPasswordPlaceholder(const Controller& c);

// ---- folder dialog ----
void OpenFolderModal(Controller& c);
// "创建": ignored for a blank name or while a save runs; otherwise the folder
// is stored on a background task. Success selects the new folder and closes
// the dialog; a failure is toasted and the dialog keeps its inputs.
void saveFolderDraft(Controller& c);

}  // namespace workspace
