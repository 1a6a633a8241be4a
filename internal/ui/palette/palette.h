// The command palette: one searchable list that reaches saved hosts
// (connect), forward rules (start or stop) and the workspace's commands. A
// leading "@", ":" or ">" narrows the list to one kind. The list is rebuilt
// from the live catalogue every frame; the palette keeps only its query (and
// the Controller its open flag and cursor).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"

namespace workspace {

class Controller;

// One row of the list.
struct cmdItem {
  std::string kind;  // "主机", "转发" or "指令"
  std::string title, subtitle;
  std::string hint;  // shown at the right end, never matched
  std::function<void()> run;
};

// The commands that live in features the palette does not reach itself;
// an empty entry leaves its row without an action.
struct PaletteCommands {
  std::function<void()> toggleTheme;
  std::function<void()> togglePrivacy;
  std::function<void()> openSyncSettings;
  std::function<void()> syncNow;
};

struct PaletteState {
  // The search text; it survives closing by Esc or a click outside.
  std::string Query;
  PaletteCommands Commands;
  // The cursor the list last scrolled to.
  int drawnCursor = -1;
};

PaletteState& paletteState(Controller& c);

// At most this many rows are drawn; the cursor never leaves them.
inline constexpr int kPaletteDrawnRows = 12;

// Whether a candidate given as (kind, name, detail) matches `query`: the
// query trimmed and lower-cased; a leading "@", ":" or ">" keeps only hosts,
// forward rules or commands and looks for the rest in name + " " + detail,
// otherwise the query is looked for in kind + " " + name + " " + detail.
bool paletteMatches(std::string_view query, std::string_view kind, std::string_view name, std::string_view detail);

// The rows for the current query, in display order: hosts, forward rules,
// then the commands present now.
std::vector<cmdItem> buildPaletteList(Controller& c);

// The cursor kept on a drawn row of a list of `n` rows (0 for an empty list).
void clampPaletteCursor(Controller& c, std::size_t n);

// Opens the palette with the cursor on the first row (the query is kept);
// Ctrl+K and the top bars' search buttons.
void OpenCommandPalette(Controller& c);
// Closes the palette and empties the query (a row chosen, the close button).
void closeCommandPalette(Controller& c);

enum class PaletteKey { Enter, Up, Down };
// A key of the search input over the list drawn this frame; true when the
// palette handled it (Enter always is, even when nothing ran).
bool paletteKey(Controller& c, const std::vector<cmdItem>& items, PaletteKey key);
// A click on row `i`: closes the palette, empties the query, then runs the row.
void choosePaletteRow(Controller& c, const std::vector<cmdItem>& items, int i);

// The dialog (modal layer, while CmdPaletteOpen is set).
void renderCommandPaletteModal(Controller& c, Frame& f, const theme::Palette& p);

// Fills the Controller's palette hooks with this palette and its commands.
void InstallCommandPalette(Controller& c, PaletteCommands commands);

}  // namespace workspace
