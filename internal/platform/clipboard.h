// The desktop clipboard read from the X server's CLIPBOARD selection: its
// text, file lists and pictures, large ones included (they come in pieces,
// the INCR protocol). A read waits on the clipboard's owner, another
// program: run it off the UI thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

struct ClipboardData {
  std::string Mime;  // "text/uri-list" or "image/png"
  std::string Data;
};

// What the clipboard's owner offers in these formats; empty without an X
// display, when the owner offers neither, or when it does not answer within
// `timeoutMs`. A picture larger than `maxBytes` is left out.
std::vector<ClipboardData> ReadClipboardExtras(int timeoutMs = 600, std::size_t maxBytes = 32u << 20);

enum class ClipboardStatus {
  Ok,         // Text (and Extras) hold what the owner gave
  Empty,      // nobody owns the clipboard, or it holds no text, list or picture
  TooLarge,   // the text is longer than the bound: nothing of it was kept
  NoAnswer,   // the owner did not answer in time, or broke off a transfer
  OwnedHere,  // this process owns it: read it through the toolkit instead
  NoDisplay,  // no X server to ask
};

struct ClipboardContents {
  ClipboardStatus Outcome = ClipboardStatus::Empty;
  std::string Text;  // UTF-8
  std::vector<ClipboardData> Extras;
};

// The most text a paste takes from the clipboard.
inline constexpr std::size_t kMaxClipboardText = 32u << 20;

// Reads the clipboard's text (UTF-8; Latin-1 text is converted) and, with
// `withExtras`, its file list and picture. `timeoutMs` bounds each wait for
// the owner's next answer, `totalMs` the whole read. A text over `maxText`
// bytes is read to its end and dropped (so that its owner is not left
// waiting mid-transfer) and reported as TooLarge; a picture over
// `maxPicture` is left out.
ClipboardContents ReadClipboard(bool withExtras, std::size_t maxText = kMaxClipboardText, int timeoutMs = 3000,
                                int totalMs = 60000, std::size_t maxPicture = 32u << 20);

}  // namespace platform
