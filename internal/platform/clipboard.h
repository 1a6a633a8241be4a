// The desktop clipboard's contents other than plain text: a file list and a
// PNG picture, read from the X server's CLIPBOARD selection. (Plain text goes
// through the GUI toolkit.)
#pragma once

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

}  // namespace platform
