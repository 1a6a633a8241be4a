// Preparing pasted text for a shell, with no screen: what is kept of it,
// how it is sent, and how many lines it holds (the multi-line paste
// confirmation asks with that count).
#pragma once

#include <string>
#include <string_view>

namespace widgets {

// Pasted text as it may reach a shell: every C0 and C1 control but TAB, LF
// and CR is removed (ESC with them, so no end of a bracketed paste can form
// in it however nested, and no ^C or ^D ends one early), and so are DEL and
// bytes that are not UTF-8 (a terminal reading 8-bit controls takes a lone
// 0x9B for CSI).
std::string InertPaste(std::string_view text);

// The lines of a pasted text without its trailing line breaks (at least 1):
// CR LF, a lone CR and a lone LF each end one, as a shell reads them.
int PastedLineCount(std::string_view text);
bool HasLineBreak(std::string_view text);

// The text as a paste sends it: made inert, its line ends (CR LF or LF)
// turned into carriage returns, as a terminal sends Return.
std::string PasteBody(std::string_view text);

}  // namespace widgets
