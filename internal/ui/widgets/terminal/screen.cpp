#include "internal/ui/widgets/terminal/screen.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "internal/core/encoding.h"
#include "internal/core/strings.h"
#include "internal/ui/widgets/terminal/textrun.h"

namespace widgets {

namespace {

constexpr std::uint32_t kIndexed = ScreenLine::kIndexed, kRGB = ScreenLine::kRGB;
constexpr std::uint8_t kBold = ScreenLine::kBold, kUnderline = ScreenLine::kUnderline, kItalic = ScreenLine::kItalic,
                       kReverse = ScreenLine::kReverse, kStrike = ScreenLine::kStrike;
static_assert(ScreenLine::kMaxChars == VTERM_MAX_CHARS_PER_CELL);

std::uint32_t encodeColor(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
  if (VTERM_COLOR_IS_INDEXED(&c)) return kIndexed | c.indexed.idx;
  return kRGB | (std::uint32_t(c.rgb.red) << 16) | (std::uint32_t(c.rgb.green) << 8) | c.rgb.blue;
}
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A colour as XParseColor reads one: "rgb:R/G/B" with one to four hex
// digits a channel, or "#RGB" with one to four digits a channel. -1 for
// anything else (colour names are not known here).
std::int32_t parseColour(std::string_view s) {
  auto channel = [](std::string_view h) -> int {
    if (h.empty() || h.size() > 4) return -1;
    unsigned v = 0;
    for (char c : h) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + unsigned(d);
    }
    const unsigned max = (1u << (4 * h.size())) - 1;
    return int((v * 255 + max / 2) / max);
  };
  std::string_view parts[3];
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    for (int i = 0; i < 3; i++) {
      const std::size_t at = std::min(s.find('/'), s.size());
      if (i < 2 && at == s.size()) return -1;
      parts[i] = s.substr(0, at);
      s.remove_prefix(std::min(at + 1, s.size()));
    }
  } else if (s.starts_with("#") && (s.size() - 1) % 3 == 0 && s.size() > 1 && s.size() <= 13) {
    const std::size_t n = (s.size() - 1) / 3;
    for (int i = 0; i < 3; i++) parts[i] = s.substr(1 + std::size_t(i) * n, n);
    // "#RGB" forms put the digits high: #abc is #a0b0c0.
    std::int32_t out = 0;
    for (int i = 0; i < 3; i++) {
      const int v = channel(parts[i]);
      if (v < 0) return -1;
      unsigned raw = 0;
      std::from_chars(parts[i].data(), parts[i].data() + n, raw, 16);
      out = out << 8 | std::int32_t((raw << (16 - 4 * n)) >> 8 & 0xFF);
    }
    return out;
  } else {
    return -1;
  }
  std::int32_t out = 0;
  for (const auto& p : parts) {
    const int v = channel(p);
    if (v < 0) return -1;
    out = out << 8 | v;
  }
  return out;
}

constexpr std::size_t kMinFastRun = 8;

int csiMove(char* out, int n, char final) {
  char digits[12];
  int nd = 0;
  do {
    digits[nd++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0);
  int len = 0;
  out[len++] = '\x1b';
  out[len++] = '[';
  while (nd > 0) out[len++] = digits[--nd];
  out[len++] = final;
  return len;
}

}  // namespace

// ---- libvterm callbacks ----
//
// libvterm's state layer interprets the escape sequences and reports what
// changes (glyphs, erases, scrolls, pen, modes); the grid holds the lines.

void Screen::putGlyph(const std::uint32_t* chars, int width, int r, int c, bool protect) {
  glyphs_++;
  grid_.PutGlyph(chars, width, r, c, pen_, protect);
}


struct ScreenCallbacks {
  static Screen* T(void* user) { return static_cast<Screen*>(user); }
  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* t = T(user);
    t->putGlyph(info->chars, info->width, pos.row, pos.col, info->protected_cell);
    t->glyph_.serial++;
    t->glyph_.ch = info->chars[0];
    t->glyph_.row = pos.row;
    t->glyph_.col = pos.col;
    t->glyph_.protect = info->protected_cell;
    t->glyph_.width = info->width;
    if (t->feedingText_) {
      auto& g = t->lastText_;
      g.n = 1;
      g.chars[0] = info->chars[0];
      g.width = info->width;
      g.row = pos.row;
      g.col = pos.col;
      g.protect = info->protected_cell;
    }
    if (info->chars[1] == 0) textrun::LearnWidth(info->chars[0], info->width);
    t->glyph_.inserted = std::exchange(t->insertScroll_, false);
    return 1;
  }
  static int movecursor(VTermPos, VTermPos, int, void*) { return 1; }
  static int scrollrect(VTermRect r, int down, int right, void* user) {
    auto* t = T(user);
    t->insertScroll_ = down == 0 && right < 0;
    t->grid_.Scroll(r.start_row, r.end_row, r.start_col, r.end_col, down, right, t->pen_);
    return 1;
  }
  static int moverect(VTermRect dest, VTermRect src, void* user) {
    T(user)->grid_.Move(dest.start_row, dest.end_row, dest.start_col, dest.end_col, src.start_row, src.start_col);
    return 1;
  }
  static int erase(VTermRect r, int selective, void* user) {
    if (std::exchange(T(user)->keepAltScreen_, false)) return 1;  // see settermprop
    T(user)->grid_.Erase(r.start_row, r.end_row, r.start_col, r.end_col, T(user)->pen_, selective != 0);
    return 1;
  }
  static int initpen(void* user) {
    T(user)->pen_ = {};
    return 1;
  }
  static int setpenattr(VTermAttr attr, VTermValue* val, void* user) {
    auto& p = T(user)->pen_;
    auto flag = [&](std::uint8_t bit, bool on) { p.attrs = std::uint8_t(on ? (p.attrs | bit) : (p.attrs & ~bit)); };
    switch (attr) {
      case VTERM_ATTR_BOLD: flag(kBold, val->boolean); break;
      case VTERM_ATTR_UNDERLINE: flag(kUnderline, val->number != 0); break;
      case VTERM_ATTR_ITALIC: flag(kItalic, val->boolean); break;
      case VTERM_ATTR_REVERSE: flag(kReverse, val->boolean); break;
      case VTERM_ATTR_STRIKE: flag(kStrike, val->boolean); break;
      case VTERM_ATTR_BLINK:
        p.fg = val->boolean ? (p.fg | ScreenLine::kBlink) : (p.fg & ~ScreenLine::kBlink);
        break;
      case VTERM_ATTR_FOREGROUND:
        p.fg = encodeColor(val->color, true) | (p.fg & ~ScreenLine::kColourBits);
        break;
      case VTERM_ATTR_BACKGROUND: p.bg = encodeColor(val->color, false); break;
      default: break;
    }
    return 1;
  }
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* t = T(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE: t->cursorVisible_ = val->boolean; break;
      case VTERM_PROP_CURSORBLINK: t->cursorBlink_ = val->boolean ? 1 : 0; break;
      case VTERM_PROP_REVERSE: t->reverseScreen_ = val->boolean; break;
      case VTERM_PROP_ALTSCREEN:
        if (bool(val->boolean) != t->grid_.AltScreen()) {
          // Entering by 1049 clears the alternate screen, and so does
          // leaving it by 1047 (see setPrivateModes).
          if (val->boolean ? t->altMode_ == 1049 : t->altMode_ == 1047) {
            t->grid_.BlankAltScreen();
          }
          t->grid_.SetAltScreen(val->boolean);
          // libvterm erases the screen it switched to; 47 and 1047 show
          // the alternate screen as it was.
          t->keepAltScreen_ = t->grid_.AltScreen() && t->altMode_ != 1049;
        }
        break;
      case VTERM_PROP_TITLE:
        if (val->string) t->title_ = val->string;
        break;
      default: break;
    }
    return 1;
  }
  static int bell(void*) { return 1; }
  static int resize(int rows, int cols, VTermPos* delta, void* user) {
    auto* t = T(user);
    VTermPos p;
    vterm_state_get_cursorpos(t->state_, &p);
    delta->row += t->grid_.Resize(cols, rows, p.row, t->pen_);
    return 1;
  }
  static int setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }
  static int osc(const char* cmd, std::size_t len, void* user) {
    T(user)->handleOSC(std::string_view(cmd, len));
    return 1;
  }
  static void output(const char* s, std::size_t len, void* user) { T(user)->vtOut_.append(s, len); }
};

namespace {
const VTermStateCallbacks kStateCallbacks = {
    &ScreenCallbacks::putglyph,   &ScreenCallbacks::movecursor,  &ScreenCallbacks::scrollrect,
    &ScreenCallbacks::moverect,   &ScreenCallbacks::erase,       &ScreenCallbacks::initpen,
    &ScreenCallbacks::setpenattr, &ScreenCallbacks::settermprop, &ScreenCallbacks::bell,
    &ScreenCallbacks::resize,     &ScreenCallbacks::setlineinfo,
};
const VTermParserCallbacks kFallbacks = {
    nullptr, nullptr, nullptr, nullptr, &ScreenCallbacks::osc, nullptr, nullptr,
};
}  // namespace

// ---- Life cycle ----

Screen::Screen(const ScreenOptions& opts)
    : clipboardWritesOn_(opts.ClipboardWrites),
      grid_(opts.Cols, opts.Rows, std::size_t(std::max(0, opts.ScrollbackLines))) {
  palette_.fill(-1);
  vt_ = vterm_new(grid_.Rows(), grid_.Cols());
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &ScreenCallbacks::output, this);
  state_ = vterm_obtain_state(vt_);
  vterm_state_set_callbacks(state_, &kStateCallbacks, this);
  vterm_state_set_unrecognised_fallbacks(state_, &kFallbacks, this);
  vterm_state_reset(state_, 1);
  cursorBlink_ = -1;  // the reset's, not the application's
}

Screen::~Screen() {
  if (vt_) vterm_free(vt_);
}

// ---- Reading the output ----
//
// The parser (parser.cpp) reads the output and gives whole actions; they
// are performed here, mostly by libvterm. Some are done here instead,
// where libvterm 0.1.4 handles them badly:
// - Combining marks never reach libvterm: it joins a mark to the glyph
//   before only within one write (across writes it checks the cursor, which
//   waits on the last column after a glyph there, and so it wraps the mark
//   onto a line of its own), and a mark it cannot join becomes a glyph of no
//   width, which a repeat then repeats for ever without moving. Here a mark
//   joins the last glyph of text when only text came between the two, or
//   when the cursor is still just after that glyph (libvterm's rule after
//   anything else); otherwise it is dropped. A cell keeps at most five marks.
// - Repeats (REP, CSI Ps b) are done here: the last glyph of text is written
//   again as text, at most a screen line's worth of times.

std::string Screen::Feed(std::string_view bytes) {
  parser_.Feed(bytes);
  return std::exchange(vtOut_, {});
}

// Text, shown in the character set in use.
void Screen::Text(std::string_view text) {
  if (g0Plain_ && !shifted_) return applyText(text);
  inSet_.clear();
  asXtermGraphics(text);
  applyText(inSet_);
}

void Screen::Shift(bool g1) {
  plainSince_ = false;
  shifted_ = sets_.shiftOut = g1;
  feedVT(g1 ? "\x0e" : "\x0f");
}

// Gives libvterm text. Plain text is by far the most common output, and
// libvterm spends most of its time placing it one glyph at a time, so long
// runs of characters whose width is known go through the fast path (see
// fastText).
void Screen::applyText(std::string_view data) {
  if (data.empty()) return;
  feedingText_ = true;
  const std::size_t n = data.size();
  std::size_t i = 0, from = 0;
  std::uint32_t cp;
  int w;
  while (i < n) {
    std::size_t j = i;
    bool ascii = true;
    while (j < n) {
      j = textrun::PrintableASCIIEnd(data, j);
      if (j == n) break;
      const int len = textrun::CharSlow(data, j, cp, w);
      if (len == 0) break;
      ascii = false;
      j += std::size_t(len);
      // The ASCII after it in a write of its own (see below).
      if ((!g0Plain_ || shifted_) && j < n && static_cast<unsigned char>(data[j]) < 0x80) {
        feedVT(data.substr(from, j - from));
        from = j;
      }
    }
    if (j > i) {
      if (j - i >= kMinFastRun && g0Plain_ && !shifted_) {
        feedVT(data.substr(from, i - from));
        from = i + fastText(data.substr(i, j - i), ascii, j < n && data[j] == '\r');
      }
      i = j;
      continue;
    }
    const auto lead = static_cast<unsigned char>(data[i]);
    if (lead < 0x20) {
      // Line breaks keep the fast path's last check good; other controls
      // may not.
      if (lead != '\r' && lead != '\n') plainSince_ = false;
      i++;
      continue;
    }
    // A character libvterm places itself may change how it places the next.
    plainSince_ = false;
    i += lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // libvterm decodes the ASCII after such a character in the same write
    // as UTF-8, past the character set in use: while that may not be ASCII,
    // the ASCII after it goes in a write of its own.
    if ((!g0Plain_ || shifted_) && i < n && static_cast<unsigned char>(data[i]) < 0x80) {
      feedVT(data.substr(from, i - from));
      from = i;
    }
  }
  feedVT(data.substr(from));
  feedingText_ = false;
}

// Three characters of the DEC special graphics that libvterm maps unlike
// xterm (and the VT100): _ is a blank, y and z are less than or equal and
// greater than or equal (libvterm gives their slanted forms, which few
// faces have). `text` is added to inSet_ as xterm shows it in the set in
// use.
void Screen::asXtermGraphics(std::string_view text) {
  if ((sets_.shiftOut ? sets_.g1 : sets_.g0) != '0') {
    inSet_.append(text);
    return;
  }
  for (const char c : text) {
    if (c == '_')
      inSet_ += ' ';
    else if (c == 'y' || c == 'z')
      inSet_ += c == 'y' ? "\u2264" : "\u2265";
    else
      inSet_ += c;
  }
}

// A mark joins the last glyph of text (see above); `adjacent` when only
// text came between the two.
void Screen::Mark(std::uint32_t cp, bool adjacent) {
  plainSince_ = false;
  TextGlyph& g = lastText_;
  if (g.n == 0 || g.n >= VTERM_MAX_CHARS_PER_CELL) return;
  if (!adjacent) {
    VTermPos p;
    vterm_state_get_cursorpos(state_, &p);
    if (p.row != g.row || p.col != g.col + g.width) return;
  }
  g.chars[g.n++] = cp;
  std::uint32_t chars[VTERM_MAX_CHARS_PER_CELL + 1] = {};
  std::copy(g.chars, g.chars + g.n, chars);
  putGlyph(chars, g.width, g.row, g.col, g.protect);
}

// REP: the last glyph of text again, `count` times (0 counts as 1).
void Screen::repeat(int count) {
  if (lastText_.n == 0) return;  // nothing to repeat
  const TextGlyph g = lastText_;
  count = std::clamp(count, 1, grid_.Cols());
  std::string base;
  core::AppendUTF8(base, char32_t(g.chars[0]));
  if (g.n == 1) {
    std::string run;
    for (int k = 0; k < count; k++) run += base;
    applyText(run);
  } else {
    for (int k = 0; k < count; k++) {
      applyText(base);
      for (int m = 1; m < g.n; m++) Mark(g.chars[m], true);
    }
  }
}

// A sequence that ended with nothing to perform.
void Screen::Dropped() { plainSince_ = false; }

void Screen::Escape(std::string_view seq, bool inter) {
  plainSince_ = false;
  const char b = seq.back();
  if (!inter) {
    if (b == '=') modes_.AppKeypad = true;
    if (b == '>') modes_.AppKeypad = false;
    if (b == 'c') {
      modes_ = {};
      mouseHeld_ = -1;
      cursorStyle_ = 0;
      resetColours();
      titles_.clear();
    }
    if (b == 'n' || b == 'o')
      shifted_ = true;
    else if (b == 'c')
      g0Plain_ = true, shifted_ = false;
    else if (b == '8' && everNonASCII_)
      g0Plain_ = false;  // a restore may bring back another set
    if (b == '7') savedSets_ = sets_;
    if (b == '7' || b == '8') saveOrRestoreRendition(b == '7');
    if (b == 'c') sets_ = savedSets_ = {}, savedRendition_ = 0;
  } else if (seq.size() == 3 && seq[1] == '(') {
    g0Plain_ = b == 'B';
    if (!g0Plain_) everNonASCII_ = true;
    sets_.g0 = b;
  } else if (seq.size() == 3 && seq[1] == ')') {
    sets_.g1 = b;
  }
  feedVT(seq);
  if (!inter && b == 'c') cursorBlink_ = -1;  // the reset's, not the application's
  // DECRC brings back the character sets DECSC saved (libvterm keeps only
  // the cursor and the pen): designated again, and shifted as they were.
  if (!inter && b == '8') {
    sets_ = savedSets_;
    std::string again = std::string("\x1b(") + sets_.g0 + "\x1b)" + sets_.g1 + (sets_.shiftOut ? "\x0e" : "\x0f");
    feedVT(again);
    g0Plain_ = sets_.g0 == 'B';
    shifted_ = sets_.shiftOut;
  }
}

void Screen::Control(const ControlSequence& cs) {
  const char final = cs.Final;
  // Of the control sequences only colours and renditions (SGR) keep the
  // fast path's last check good (see fastText): they change the pen, not
  // where or how libvterm places the next character.
  if (final != 'm' || !cs.Plain) plainSince_ = false;
  const std::string_view seq = cs.Seq, head = seq.substr(0, seq.size() - 1);
  if (final == 'b' && cs.Plain) return repeat(cs.First);
  if ((final == 'u' || final == 'l') && everNonASCII_) g0Plain_ = false;
  // DECLRMM (mode ?69) among the modes set.
  if (final == 'h' && !cs.Plain && cs.Has69) lrMargins_ = true;
  if ((final == 'h' || final == 'l') && head.starts_with("\x1b[?")) {
    noteModes(head.substr(3), final == 'h');
    if (head.size() > 3 && head.find_first_not_of("0123456789;", 3) == std::string_view::npos) {
      setPrivateModes(seq);
      return;
    }
  } else if (final == 'q' && head.size() >= 3 && head.back() == ' ' && head.find_first_of("?<=>", 2) == std::string_view::npos) {
    // DECSCUSR: the cursor's shape and blinking (0 and no number: the
    // view's own).
    int n = 0;
    std::from_chars(head.data() + 2, head.data() + head.size() - 1, n);
    if (n >= 0 && n <= 6) cursorStyle_ = n;
  } else if (final == 'p' && head == "\x1b[!") {  // DECSTR
    modes_.AppCursor = modes_.AppKeypad = false;
  } else if ((final == 's' || final == 'u') && head == "\x1b[" && !lrMargins_) {
    saveOrRestoreRendition(final == 's');  // SCOSC and SCORC, as DECSC and DECRC
  }
  feedVT(seq);
  if (final == 'm' && cs.Plain) noteRendition(seq);
  if (final == 'p' && seq == "\x1b[!p") cursorBlink_ = -1;  // DECSTR's reset
  // DECSCUSR 0 gives the cursor back to the view, blinking or not.
  if (final == 'q' && cursorStyle_ == 0 && (seq == "\x1b[ q" || seq == "\x1b[0 q")) cursorBlink_ = -1;
  if (final == 'J' && cs.Plain && cs.First == 3 && cs.Params == 1) clearScrollback();
  // Inserting or deleting lines leaves the cursor at the left margin, as
  // in xterm (libvterm leaves it in its column).
  if ((final == 'L' || final == 'M') && cs.Plain) feedVT("\r");
  if (final == 't' && cs.Plain) windowOps(seq, cs.First);
}

// CSI 3 J (E3): the scrollback is gone, the screen stays. The lines keep
// their numbers (the scrollback's count as dropped).
void Screen::clearScrollback() {
  if (!grid_.ClearScrollback()) return;
  matches_.clear();
  searchSel_ = -1;
}

// Of xterm's window operations (CSI ... t) the title stack: 22 pushes the
// title, 23 pops it (as smcup and rmcup do around a full-screen program),
// at most ten deep as in xterm. The others (moving, resizing, reporting the
// window) are not done.
void Screen::windowOps(std::string_view seq, int op) {
  std::string_view params = seq;
  params.remove_prefix(2);
  params.remove_suffix(1);
  int which = 0;
  if (const std::size_t semi = params.find(';'); semi != std::string_view::npos) {
    std::string_view rest = params.substr(semi + 1);
    std::from_chars(rest.data(), rest.data() + std::min(rest.find(';'), rest.size()), which);
  }
  if (which != 0 && which != 2) return;  // the icon's title (1) is not kept
  if (op == 22) {
    if (titles_.size() >= 10) titles_.erase(titles_.begin());
    titles_.push_back(title_);
  } else if (op == 23 && !titles_.empty()) {
    title_ = std::move(titles_.back());
    titles_.pop_back();
  }
}

// A DECSET or DECRST. The alternate screen's modes go to libvterm one at a
// time, as xterm performs them (libvterm knows 1047, 1048 and 1049 but not
// 47, and clears the alternate screen on every entry): 47 and 1047 switch
// to the alternate screen as it was left, 1049 clears it first; leaving by
// 1047 clears it, by 47 or 1049 keeps it. Other modes go as they came.
void Screen::setPrivateModes(std::string_view seq) {
  const char final = seq.back();
  const std::string_view params = seq.substr(3, seq.size() - 4);
  bool alt = false;
  for (std::string_view rest = params; !rest.empty();) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string_view p = rest.substr(0, end);
    alt = alt || p == "47" || p == "1047" || p == "1048" || p == "1049";
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (!alt) {
    feedVT(seq);
    return;
  }
  for (std::string_view rest = params; !rest.empty();) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    std::string_view p = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (p.empty()) continue;
    int mode = 0;
    std::from_chars(p.data(), p.data() + p.size(), mode);
    altMode_ = mode;
    if (mode == 1048 || mode == 1049) saveOrRestoreRendition(final == 'h');
    std::string one = "\x1b[?" + std::string(mode == 47 ? std::string_view("1047") : p) + char(final);
    feedVT(one);
    altMode_ = 0;
    keepAltScreen_ = false;
  }
}

// DECSC and DECRC keep and bring back the faint and concealed renditions,
// which libvterm's saved pen leaves out.
void Screen::saveOrRestoreRendition(bool save) {
  constexpr std::uint32_t bits = ScreenLine::kDim | ScreenLine::kConceal;
  if (save)
    savedRendition_ = pen_.fg & bits;
  else
    pen_.fg = (pen_.fg & ~bits) | savedRendition_;
}

// What libvterm leaves out of a rendition (SGR): faint (2, ended by 22)
// and concealed (8, ended by 28), both ended by 0. Colour parameters are
// passed over whole (38;5;n, 38;2;r;g;b and their colon forms).
void Screen::noteRendition(std::string_view seq) {
  std::string_view params = seq;
  params.remove_prefix(2);
  params.remove_suffix(1);
  auto flag = [&](std::uint32_t bit, bool on) { pen_.fg = on ? (pen_.fg | bit) : (pen_.fg & ~bit); };
  if (params.empty()) {
    flag(ScreenLine::kDim | ScreenLine::kConceal, false);
    return;
  }
  // As many as the parser keeps; a parameter with sub-parameters (a colour
  // or an underline style) reads as -1.
  int ps[Parser::kMaxCSIArgs];
  std::size_t n = 0;
  int v = 0;
  for (const char c : params) {
    if (c == ';') {
      ps[n++] = v;
      v = 0;
      if (n == std::size(ps)) break;
    } else if (c == ':') {
      v = -1;
    } else if (v >= 0 && c >= '0' && c <= '9') {
      v = std::min(v * 10 + (c - '0'), 1 << 20);
    }
  }
  if (n < std::size(ps)) ps[n++] = v;
  for (std::size_t i = 0; i < n; i++) {
    const int v = ps[i];
    if (v == 38 || v == 48 || v == 58) {
      if (i + 1 < n && ps[i + 1] == 5) i += 2;
      else if (i + 1 < n && ps[i + 1] == 2) i += 4;
      continue;
    }
    if (v == 0) flag(ScreenLine::kDim | ScreenLine::kConceal, false);
    if (v == 2) flag(ScreenLine::kDim, true);
    if (v == 22) flag(ScreenLine::kDim, false);
    if (v == 8) flag(ScreenLine::kConceal, true);
    if (v == 28) flag(ScreenLine::kConceal, false);
  }
}

// The private modes of one DECSET or DECRST that the keyboard and the mouse
// depend on. A tracking or encoding mode that is reset ends only itself.
void Screen::noteModes(std::string_view params, bool set) {
  while (!params.empty()) {
    const std::size_t end = std::min(params.find(';'), params.size());
    int mode = 0;
    std::from_chars(params.data(), params.data() + end, mode);
    params.remove_prefix(std::min(end + 1, params.size()));
    switch (mode) {
      case 1: modes_.AppCursor = set; break;
      case 9:
      case 1000:
      case 1002:
      case 1003:
        if (set)
          modes_.Mouse = mode;
        else if (modes_.Mouse == mode)
          modes_.Mouse = 0;
        break;
      case 1005:
      case 1006:
      case 1015:
        if (set)
          modes_.MouseEncoding = mode;
        else if (modes_.MouseEncoding == mode)
          modes_.MouseEncoding = 0;
        break;
      default: break;
    }
  }
}

// An OSC or DCS string. A status request (DECRQSS) libvterm does not know
// (it knows m, r, s, " q" and "q) is answered here, as libvterm answers it
// ("not recognised"): libvterm formats that answer with a string directive
// it gives no string, which a checking printf reads as a pointer.
void Screen::String(char kind, std::string_view seq, bool bel) {
  plainSince_ = false;
  stringBel_ = bel;
  if (kind == 'P' && seq.starts_with("\x1bP$q")) {
    const std::string_view what = seq.substr(4, seq.size() - 6);
    if (what != "m" && what != "r" && what != "s" && what != " q" && what != "\"q") {
      vtOut_ += "\x1bP0$r\x1b\\";
      return;
    }
  }
  feedVT(seq);
}

void Screen::feedVT(std::string_view data) {
  if (!data.empty()) vterm_input_write(vt_, data.data(), data.size());
}

// Plain text is by far the most common output, and libvterm spends most of
// its time placing it one glyph at a time. A run of it is written straight
// into the line instead, once libvterm has shown that the run is text: its
// first character goes through libvterm (which must place it as a glyph,
// with the cursor just after it and no insert mode), then libvterm moves the
// cursor over the columns written here (which must land exactly: no margin
// on the way), and the character after them goes through libvterm again, so
// wrapping, combining marks and the pending-wrap state stay its business.
// A run that ends before the last column is written here whole: libvterm
// would place its last character there too, with nothing pending, and the
// glyph a mark joins or a repeat repeats is noted here. When a carriage
// return follows (`crNext`) and no left margin can be set, libvterm's cursor
// need not move at all: the return takes it to the first column from
// anywhere on the line.
// Returns how much of `run` went to libvterm or the lines; the rest goes to
// libvterm in one write.
std::size_t Screen::fastText(std::string_view run, bool ascii, bool crNext) {
  // A line of double-width characters (DECDWL, DECDHL) is half as wide: a
  // cursor move past its end would stop short and cancel a pending wrap.
  auto rowWidth = [this](int row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state_, row);
    return info != nullptr && info->doublewidth ? grid_.Cols() / 2 : grid_.Cols();
  };
  std::size_t pos = 0;
  int misses = 0;
  std::uint32_t cp = 0;
  int w = 0;
  bool mayStartHere = plainSince_;
  while (run.size() - pos >= kMinFastRun && misses < 2) {
    VTermPos cur;
    bool placed = false;
    if (mayStartHere) {
      mayStartHere = false;  // once: a run that cannot start here goes the usual way
      // Since libvterm last placed a run's first character as plain text it
      // has been given only text, line breaks and colours: it would place
      // this one the same way, unless the cursor is on the last column
      // (where a wrap may be pending), so the run starts here.
      vterm_state_get_cursorpos(state_, &cur);
      placed = cur.col < rowWidth(cur.row) - 1;
    }
    if (!placed) {
      const int len0 = textrun::Char(run, pos, cp, w);
      const std::uint64_t serial = glyph_.serial;
      feedVT(run.substr(pos, std::size_t(len0)));
      pos += std::size_t(len0);
      if (glyph_.serial == serial || glyph_.ch != cp || glyph_.inserted) {
        plainSince_ = false;
        break;
      }
      vterm_state_get_cursorpos(state_, &cur);
      if (cur.row != glyph_.row || cur.col != glyph_.col + glyph_.width) {
        misses++;  // the cursor waits at the margin: the next character wraps
        continue;
      }
      plainSince_ = true;
    }
    // The characters that fit before the last column (where the cursor
    // may land, but no glyph, which would leave a wrap pending).
    const int room = rowWidth(cur.row) - 1 - cur.col;
    std::size_t end = pos;
    int cells = 0, lastWidth = 1;
    std::uint32_t lastCP = 0;
    if (ascii) {
      cells = int(std::min<std::size_t>(std::size_t(std::max(room, 0)), run.size() - pos));
      end = pos + std::size_t(cells);
      if (cells > 0) lastCP = static_cast<unsigned char>(run[end - 1]);
    } else {
      while (end < run.size()) {
        const int len = textrun::Char(run, end, cp, w);
        if (cells + w > room) break;
        cells += w;
        end += std::size_t(len);
        lastCP = cp;
        lastWidth = w;
      }
    }
    if (cells < 4) continue;
    const bool whole = end == run.size();
    if (!(whole && crNext && !lrMargins_)) {
      char csi[16];
      feedVT(std::string_view(csi, std::size_t(csiMove(csi, cells, 'C'))));
      VTermPos after;
      vterm_state_get_cursorpos(state_, &after);
      if (after.row != cur.row || after.col != cur.col + cells) {
        if (after.row == cur.row && after.col > cur.col) {
          feedVT(std::string_view(csi, std::size_t(csiMove(csi, after.col - cur.col, 'D'))));
        }
        break;
      }
    }
    grid_.WriteText(cur.row, cur.col, run.substr(pos, end - pos), ascii, pen_, glyph_.protect);
    glyphs_ += std::uint64_t(cells);
    pos = end;
    misses = 0;
    if (whole) {
      lastText_ = TextGlyph{};
      lastText_.chars[0] = lastCP;
      lastText_.n = 1;
      lastText_.width = lastWidth;
      lastText_.row = cur.row;
      lastText_.col = cur.col + cells - lastWidth;
      lastText_.protect = glyph_.protect;
    }
  }
  return pos;
}

void Screen::handleOSC(std::string_view cmd) {
  auto semi = cmd.find(';');
  std::string_view num = cmd.substr(0, semi);
  std::string_view arg = semi == std::string_view::npos ? std::string_view() : cmd.substr(semi + 1);
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20) return;  // control characters have no place here
  }
  if (num == "7") {
    std::string_view u = arg;
    if (u.starts_with("file://")) {
      u.remove_prefix(7);
      auto slash = u.find('/');
      if (slash == std::string_view::npos) return;
      u.remove_prefix(slash);
    }
    if (!u.starts_with("/")) return;
    cwd_ = percentDecode(u);
  } else if (num == "104") {
    // Resets the indexed colours named, or all of them.
    if (arg.empty()) {
      palette_.fill(-1);
    } else {
      for (std::string_view rest = arg; !rest.empty();) {
        const std::size_t at = std::min(rest.find(';'), rest.size());
        int idx = -1;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + at, idx);
        if (ec == std::errc() && end == rest.data() + at && idx >= 0 && idx < 256) palette_[std::size_t(idx)] = -1;
        rest.remove_prefix(std::min(at + 1, rest.size()));
      }
    }
  } else if (num == "112") {
    cursorColour_ = -1;
  } else if (num == "4" || num == "10" || num == "11" || num == "12") {
    // Colour queries: OSC 4 takes pairs of an index and "?"; OSC 10 to 12
    // take "?" for the colour they name and the ones after it. OSC 4 and
    // OSC 12 also set colours (the indexed ones, the cursor's); the
    // foreground and background stay the theme's.
    std::vector<std::string_view> parts;
    for (std::string_view rest = arg;;) {
      const std::size_t at = rest.find(';');
      parts.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    if (num == "4") {
      for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        int idx = -1;
        const auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), idx);
        if (ec != std::errc() || end != parts[i].data() + parts[i].size() || idx < 0 || idx >= 256) continue;
        if (parts[i + 1] == "?")
          answerColour(4, idx);
        else if (const std::int32_t c = parseColour(parts[i + 1]); c >= 0)
          palette_[std::size_t(idx)] = c;
      }
    } else {
      int which = num == "10" ? 10 : num == "11" ? 11 : 12;
      for (std::string_view q : parts) {
        if (which > 12) break;
        if (q == "?")
          answerColour(which, 0);
        else if (const std::int32_t c = parseColour(q); c >= 0 && which == 12)
          cursorColour_ = c;
        which++;
      }
    }
  } else if (num == "52") {
    auto s2 = arg.find(';');
    if (s2 == std::string_view::npos) return;
    std::string_view sel = arg.substr(0, s2), data = arg.substr(s2 + 1);
    if (data == "?") {
      clipboardReads_.Count++;
      if (sel.find('p') != std::string_view::npos) clipboardReads_.Primary = true;
    } else if (clipboardWritesOn_) {
      auto dec = core::Base64Decode(data);
      if (!dec) return;
      clipboardWrites_.emplace_back(reinterpret_cast<const char*>(dec->data()), dec->size());
    }
  }
}

void Screen::resetColours() {
  palette_.fill(-1);
  cursorColour_ = -1;
  cursorBlink_ = -1;
}

// The answer to a colour query, as xterm gives it: the colour in 16-bit
// hexadecimal channels, ended as the query was (BEL or ST).
void Screen::answerColour(int which, int index) {
  std::uint32_t rgb = 0;
  if (which == 10) {
    rgb = colours_.Fg;
  } else if (which == 11) {
    rgb = colours_.Bg;
  } else if (which == 12) {
    rgb = cursorColour_ >= 0 ? std::uint32_t(cursorColour_) : colours_.Cursor;
  } else if (palette_[std::size_t(index)] >= 0) {
    rgb = std::uint32_t(palette_[std::size_t(index)]);
  } else if (index < 16) {
    rgb = colours_.ANSI[index];
  } else if (index < 232) {
    static const int lv[6] = {0, 95, 135, 175, 215, 255};
    const int i = index - 16;
    rgb = std::uint32_t(lv[i / 36] << 16 | lv[(i / 6) % 6] << 8 | lv[i % 6]);
  } else {
    const auto g = std::uint32_t(8 + 10 * (index - 232));
    rgb = g << 16 | g << 8 | g;
  }
  char buf[64];
  const unsigned r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  if (which == 4)
    std::snprintf(buf, sizeof buf, "\x1b]4;%d;rgb:%04x/%04x/%04x", index, r * 257, g * 257, b * 257);
  else
    std::snprintf(buf, sizeof buf, "\x1b]%d;rgb:%04x/%04x/%04x", which, r * 257, g * 257, b * 257);
  vtOut_ += buf;
  vtOut_ += stringBel_ ? "\a" : "\x1b\\";
}

// ---- Queries ----

namespace {
std::string joinLines(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}
}  // namespace

std::string Screen::TextSnapshot() const {
  std::vector<std::string> lines;
  for (int r = 0; r < Rows(); r++) lines.push_back(LineText(Row(r)));
  return joinLines(std::move(lines));
}

std::string Screen::AllText() const {
  std::vector<std::string> lines;
  for (long i = FirstLine(); i < EndLine(); i++) lines.push_back(LineText(LineAt(i)));
  return joinLines(std::move(lines));
}

std::pair<int, int> Screen::CursorPos() const {
  VTermPos p;
  vterm_state_get_cursorpos(state_, &p);
  return {p.row, p.col};
}

ScreenCell Screen::CellAt(int row, int col) const {
  if (row < 0 || row >= Rows()) return {};
  return CellOf(Row(row), col);
}

bool Screen::Resize(int cols, int rows) {
  cols = std::max(2, cols);
  rows = std::max(1, rows);
  if (cols == Cols() && rows == Rows()) return false;
  plainSince_ = false;
  parser_.BreakText();
  vterm_set_size(vt_, rows, cols);  // the resize callback lays the lines out again
  return true;
}

// ---- Input ----

std::string Screen::Key(VTermKey key, VTermModifier mods) {
  vterm_keyboard_key(vt_, key, mods);
  return std::exchange(vtOut_, {});
}

std::string Screen::Char(std::uint32_t ch, VTermModifier mods) {
  vterm_keyboard_unichar(vt_, ch, mods);
  return std::exchange(vtOut_, {});
}

std::string Screen::Mouse(MouseAction a, int button, int row, int col, bool shift, bool alt, bool ctrl) {
  const int mode = modes_.Mouse;
  if (mode == 0 || shift) return {};
  row = std::clamp(row, 0, Rows() - 1);
  col = std::clamp(col, 0, Cols() - 1);
  // X10 reports presses alone, without modifiers.
  const bool x10 = mode == 9;
  // Where a move is compared with the last report: xterm's own bytes give
  // every cell past 223 the same position, so a move among them is none.
  auto place = [&](int v) { return modes_.MouseEncoding == 0 && v + 1 + 32 > 255 ? 255 : v; };
  int code = 0;
  bool release = false;
  switch (a) {
    case MouseAction::Press:
      mouseHeld_ = button;
      code = button;
      break;
    case MouseAction::Release:
      if (mouseHeld_ == button) mouseHeld_ = -1;
      if (x10) return {};
      code = button;
      release = true;
      break;
    case MouseAction::WheelUp:
    case MouseAction::WheelDown:
      if (x10) return {};
      code = a == MouseAction::WheelUp ? 64 : 65;
      break;
    case MouseAction::Move:
      if (mode == 9 || mode == 1000 || (mode == 1002 && mouseHeld_ < 0)) return {};
      if (place(row) == mouseRow_ && place(col) == mouseCol_) return {};
      code = 32 + (mouseHeld_ < 0 ? 3 : mouseHeld_);
      break;
  }
  mouseRow_ = place(row);
  mouseCol_ = place(col);
  if (!x10) code |= (alt ? 8 : 0) | (ctrl ? 16 : 0);
  const int x = col + 1, y = row + 1;
  switch (modes_.MouseEncoding) {
    case 1006:
      return "\x1b[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) + (release ? "m" : "M");
    case 1015:
      if (release) code = (code & ~3) | 3;
      return "\x1b[" + std::to_string(code + 32) + ";" + std::to_string(x) + ";" + std::to_string(y) + "M";
    default: break;
  }
  if (release) code = (code & ~3) | 3;
  // xterm's bytes: each value plus 32, as one byte (0 when it does not fit)
  // or, in mode 1005, as a UTF-8 character.
  auto value = [&](int v) {
    v += 32;
    std::string out;
    if (modes_.MouseEncoding == 1005 && v >= 0x80) {
      if (v >= 0x800) return std::string(1, '\0');
      out += char(0xC0 | (v >> 6));
      out += char(0x80 | (v & 0x3F));
      return out;
    }
    return std::string(1, v > 255 ? '\0' : char(v));
  };
  return "\x1b[M" + value(code) + value(x) + value(y);
}

std::string Screen::Paste(std::string_view text) {
  const std::string body = PasteBody(text);
  // Bracketed when the application asked for it (libvterm then writes the
  // start marker); with no ESC left in the text it cannot end the bracket.
  vterm_keyboard_start_paste(vt_);
  vtOut_ += body;
  vterm_keyboard_end_paste(vt_);
  return std::exchange(vtOut_, {});
}

std::string StateDump(const Screen& t) {
  std::string out;
  auto colour = [&](const CellColor& c) {
    out += std::to_string(int(c.Type)) + ":" + std::to_string(c.Index) + ":" + std::to_string(c.R) + "," +
           std::to_string(c.G) + "," + std::to_string(c.B) + " ";
  };
  for (long l = t.FirstLine(); l < t.EndLine(); l++) {
    const ScreenLine& line = t.LineAt(l);
    for (int c = 0; c < t.Cols(); c++) {
      const ScreenCell cell = CellOf(line, c);
      out += "[" + cell.Text + "]" + std::to_string(cell.Width);
      colour(cell.Fg);
      colour(cell.Bg);
      out += std::string(cell.Bold ? "b" : "") + (cell.Underline ? "u" : "") + (cell.Italic ? "i" : "") +
             (cell.Reverse ? "r" : "") + (cell.Strike ? "s" : "") + (cell.Dim ? "f" : "") +
             (cell.Conceal ? "c" : "") + (cell.Blink ? "k" : "");
    }
    out += "\n";
  }
  const auto [row, col] = t.CursorPos();
  out += "cursor " + std::to_string(row) + "," + std::to_string(col) + (t.CursorVisible() ? " shown" : " hidden") +
         (t.AltScreen() ? " alt" : "") + "\ntitle " + t.Title() + "\ncwd " + t.WorkingDirectory() + "\n";
  return out;
}

}  // namespace widgets
