// The confirmation dialogs (name conflict of a transfer, multi-line paste,
// close guard), the file panes' name prompt and the permissions dialog of a
// remote entry. Each draws the question or state its Controller field holds
// and empties that field when it is answered or dismissed, at most once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sftp/service.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/pastetext.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

// ---- confirmation dialogs ----
// The head of the conflict questions whose tab this window shows
// (`windowTab` none: the main window).
void renderConflictModal(Controller& c, Frame& f, const theme::Palette& p, const SessionTabPtr& windowTab = nullptr);
void renderMultilinePasteModal(Controller& c, Frame& f, const theme::Palette& p);
// The close guard that `field` holds: the main window's PendingCloseGuard or
// a pop-out tab's own.
void renderCloseGuardModal(Controller& c, Frame& f, std::optional<PendingCloseGuardDialog>& field,
                           const theme::Palette& p);

// The paste preview: the lines of the text as a shell gets them, with
// spaces, tabs, control and invisible characters made visible (see
// kit/pastetext.h); the first 16 KiB and 1,000 lines, then "...".
PastePreviewText pastePreview(std::string_view text);
// A piece of the preview placed on a row, `X` from the row's start.
struct PreviewRun {
  PasteMark Mark = PasteMark::Text;
  std::string Text;
  float X = 0, W = 0;
};
using PreviewRow = std::vector<PreviewRun>;
// The preview's lines wrapped to `width`, each piece measured by `measure`:
// a line too long for a row goes on in the next, cut between characters (a
// mark is never cut); nothing is left out. A cut preview ends with a row
// "...".
std::vector<PreviewRow> wrapPastePreview(const PastePreviewText& t, float width,
                                         const std::function<float(PasteMark, std::string_view)>& measure);
// The text without all of its trailing CR and LF characters.
std::string trimTrailingLineBreaks(std::string_view text);
// "MM-DD hh:mm" in local time.
std::string conflictTimeText(sftp::TimePoint tp);

// ---- name prompt ----
void renderSFTPPromptModal(Controller& c, Frame& f, const theme::Palette& p);
// The title, confirm label and whether a name is typed, by the prompt's kind.
struct PromptKindText {
  const char* title;
  const char* confirm;
  bool hasInput;
};
PromptKindText promptKindText(std::string_view kind);
// Whether the confirm button can be pressed.
bool promptCanSubmit(const SFTPPromptState& st);

// ---- permissions dialog ----
struct ChmodModalState {
  bool Open = false;
  SessionTabPtr Tab;
  int FileIdx = -1;
  std::string Name;
  bool IsDir = false;
  std::string Path;
  // Index 3 × class + right (owner, group, others × read, write, execute):
  // entry i stands for the mode bit 2^(8 − i).
  std::array<bool, 9> Bits{};
  // The entry's setuid, setgid and sticky bits, sent back unchanged with the
  // nine bits (a 1777 folder stays 1777).
  int Special = 0;
};

// The dialogs' own state, made on first use (UI thread).
struct DialogsState {
  ChmodModalState ChmodModal;
};
DialogsState& dialogsState(Controller& c);

// The mode of an entry shown when its listing did not carry one.
inline constexpr int kUnknownModeShownAs = 0644;
std::array<bool, 9> chmodBits(int mode);
// The mode of the nine bits and the special bits `special` (07000 at most).
int chmodMode(const std::array<bool, 9>& bits, int special = 0);
// "d" or "-" and the nine letters, "-" where a bit is off; setuid and setgid
// show as "s" in the owner's and group's execute place ("S" without execute),
// the sticky bit as "t" in the others' ("T").
std::string chmodSymbolic(bool isDir, const std::array<bool, 9>& bits, int special = 0);

// Opens the permissions dialog for an entry of the tab's remote list.
void OpenChmodForEntry(Controller& c, const SessionTabPtr& tab, int index, const sftp::FileEntry& entry);
// Closes the dialog and changes the mode in the background; the toast tells
// the outcome, and the listing is re-read when it shows the entry's folder.
void applyChmod(Controller& c);
void renderChmodModal(Controller& c, Frame& f, const theme::Palette& p);

}  // namespace workspace
