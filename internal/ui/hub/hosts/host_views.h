// Views of the host catalogue: the host directory page, its table and
// compact rows, and the host editor, proxy and folder dialogs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "internal/core/records.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"

namespace workspace {

class Controller;

// ---- shared controls of the catalogue dialogs ----
// A footer button of the catalogue dialogs (height controlSize(30), radius 7, 1 px border); primary
// uses InvertBg / InvertFg, danger Vermilion text, disabled opacity 0.58.
ButtonResult hostAction(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger,
                        bool disabled, const theme::Palette& p, ImVec2 pos);
float hostActionWidth(Frame& f, std::string_view label);
// A labelled secret input (entry shown masked); returns its height.
float renderCredentialInput(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                            std::string* value, const theme::Palette& p, ImVec2 pos, float width);
// A full-width switch row (height controlSize(38)); returns whether it was clicked.
bool renderPrefSwitchCompact(Frame& f, std::string_view key, std::string_view label, bool checked,
                             const theme::Palette& p, ImVec2 pos, float width);

// ---- dialogs (drawn while their open flags are set) ----
// `shown` false closes the editor's panel without closing the editor (another
// dialog is in front of it).
// The host editor, proxy and folder dialogs, when open.
void renderHostDialogs(Controller& c, Frame& f, const theme::Palette& p);
void renderHostFormModal(Controller& c, Frame& f, const theme::Palette& p, bool shown);
void renderProxyModal(Controller& c, Frame& f, const theme::Palette& p);
void renderFolderModal(Controller& c, Frame& f, const theme::Palette& p);

// ---- host directory ----
// One column of the wide table: a fraction of the free width with a minimum,
// or a fixed width.
struct HostColumnTrack {
  float fraction = 0, min = 0, fixed = 0;
  bool operator==(const HostColumnTrack&) const = default;
};
// Six or four columns by the width given to the table; none below 548
// (the compact rows).
using HostColumnTracks = std::vector<HostColumnTrack>;
HostColumnTracks hostDirectoryColumns(float tableWidth);
// The wide table's cells, in column order.
enum class HostColumn { Name, Address, Route, Group, Auth, State };
struct HostTableColumn {
  HostColumn id = HostColumn::Name;
  float x = 0, w = 0;
  bool operator==(const HostTableColumn&) const = default;
};
// The room the cells' contents ask for across the listed hosts: the name cell
// (icon box, name and star) and the address, group and authentication texts.
struct HostCellNeeds {
  float name = 0, address = 0, group = 0, auth = 0;
};
// The columns of `tracks` as drawn on `width` from `x0`. They share the width
// by the tracks' fractions, and the name keeps the room its text needs: the
// other texts first give up room they leave unused, then 分组, 认证 and 链路
// drop out in that order, then the other columns are cut down to their
// minimums; the name is cut only after that.
std::vector<HostTableColumn> hostTableColumns(const HostColumnTracks& tracks, float x0, float width,
                                              const HostCellNeeds& need);
// The page's measures for a window `w` wide.
struct HostPageGeometry {
  bool small = false;
  float available = 0, sidePad = 0, vertPad = 0, tableWidth = 0;
  HostColumnTracks tracks;
};
HostPageGeometry hostPageGeometry(float w, bool showWing);
// "%d 台" when every saved host is shown, else "%d / %d 台".
std::string hostCountChip(std::size_t visible, std::size_t saved);
// Enter in the quick-connect input: a blank text does nothing; a text the
// parser refuses shows "地址格式无效" and stays; otherwise the input is
// emptied and a session opens to the parsed (unsaved) address.
void quickConnectFromInput(Controller& c, std::string& text);
// Puts the host's ssh command on the clipboard, or shows why it cannot.
void copyHostSSHCommand(Controller& c, const core::Connection& conn);
// Deletes the host at once and reloads the catalogue.
void deleteHostNow(Controller& c, const core::Connection& conn);
// The status pill at `pos`; returns its width.
float renderHostState(Frame& f, ImVec2 pos, int connected, bool dialing, const theme::Palette& p);
// The host directory page in [a, b] of the hub island.
void renderHostDirectoryPage(Controller& c, Frame& f, const theme::Palette& p, ImVec2 a, ImVec2 b);
// The list (header and wide rows, or compact rows) from `pos`, `width` wide;
// returns its height.
float renderHostDirectoryList(Controller& c, Frame& f, const HostColumnTracks& tracks, const std::vector<int>& visible,
                              const theme::Palette& p, ImVec2 pos, float width);
// A host's action items in the open menu being built.
// Host actions: the favourite flag inverted, and a copy named with
// " (副本)" that owns sealed copies of the original's secrets; both reload
// the catalogue and say so in a toast.
void ToggleFavoriteConnection(Controller& c, const core::Connection& conn);
void CloneConnection(Controller& c, const core::Connection& conn);
void renderHostActions(Controller& c, Frame& f, const theme::Palette& p, const core::Connection& conn, float width);

}  // namespace workspace
