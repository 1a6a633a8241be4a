// The byte reader in front of libvterm (see parser.h).
//
// Every byte of the output passes this reader before libvterm sees it. It
// keeps what is not complete yet (a UTF-8 character, an escape or control
// sequence, a string) until its end arrives and gives only whole characters
// and whole sequences on, so libvterm's parser is at rest after every write
// and the screen is the same however the output was split into reads. Each
// step costs a bounded amount per byte. The reader also keeps from libvterm
// 0.1.4 what it handles badly; each bound says what it protects:
// - Text and controls go on in writes of at most kMaxTextWrite bytes:
//   libvterm decodes text into an array on its stack sized by the rest of
//   the write.
// - Malformed UTF-8 becomes U+FFFD here, one for each maximal bad part.
//   Characters libvterm gives a negative width (U+0080-U+009F: it moves the
//   cursor one column back for them, off the screen at column 0) are left
//   out.
// - Combining marks never reach libvterm as text: it joins a mark to the
//   glyph before only within one write, and a mark it cannot join becomes a
//   glyph of no width. They go on as marks of their own, which the screen
//   joins to the last glyph of text (see screen.cpp).
// - A control sequence keeps at most kMaxCSIArgs parameters (libvterm writes
//   past its array on more), each at most kMaxCSIValue (it reads them into a
//   long and hands them on as int: 4294967297 moves the cursor one column),
//   and at most kMaxSeqExtra private markers or intermediates; one with more
//   is read to its end and dropped.
// - OSC strings of up to kMaxOSC bytes and DCS strings of up to kMaxDCS go
//   on whole (libvterm loses the start of one split across writes); longer
//   ones are read to their end and dropped. APC, PM and SOS strings are
//   always dropped: libvterm prints an APC's text and crashes on PM and SOS.
// Where a sequence is broken off (CAN, SUB, ESC, a byte out of place) the
// reader does what libvterm's parser does, so that both read the same
// sequences; the screen test compares the two.
#include "internal/ui/widgets/terminal/parser.h"

#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "internal/core/encoding.h"
#include "internal/core/strings.h"
#include "internal/ui/widgets/terminal/textrun.h"

namespace widgets {

namespace {

constexpr std::size_t kMaxTextWrite = Parser::kMaxTextWrite;
constexpr int kMaxCSIValue = 65535;
constexpr int kMaxSeqExtra = 2;
constexpr std::size_t kMaxOSC = 1 << 20, kMaxDCS = 4096;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How libvterm places a character: in 1 or 2 columns, as a combining mark
// (joined to the glyph before, or of no width on its own), or not at all.
// Learnt once for each character from a libvterm of the reader's own.
enum : std::int8_t { kClassUnknown = 0, kClassNarrow = 1, kClassWide = 2, kClassMark = 3, kClassNone = 4 };
std::atomic<std::int8_t> g_class[0x110000];

struct ClassProbe {
  std::mutex mu;
  VTerm* vt = nullptr;
  std::uint32_t cp = 0;
  int glyphs = 0;
  std::int8_t got = kClassUnknown;
};

int probeGlyph(VTermGlyphInfo* info, VTermPos, void* user) {
  auto* p = static_cast<ClassProbe*>(user);
  // The probe writes "a" and the character: a mark joins the "a".
  if (p->glyphs++ == 0) {
    if (info->chars[0] == 'a' && info->chars[1] == p->cp) p->got = kClassMark;
    return 1;
  }
  if (p->got != kClassUnknown || info->chars[0] != p->cp) return 1;
  if (info->width == 1)
    p->got = kClassNarrow;
  else if (info->width == 2)
    p->got = kClassWide;
  else if (info->width == 0)
    p->got = kClassMark;  // of no width: kept off libvterm like a mark
  else
    p->got = kClassNone;
  return 1;
}

std::int8_t charClass(std::uint32_t cp) {
  std::int8_t c = g_class[cp].load(std::memory_order_relaxed);
  if (c != kClassUnknown) return c;
  static ClassProbe* probe = [] {
    auto* p = new ClassProbe;
    p->vt = vterm_new(1, 8);
    vterm_set_utf8(p->vt, 1);
    VTermState* st = vterm_obtain_state(p->vt);
    static const VTermStateCallbacks cb = [] {
      VTermStateCallbacks c{};
      c.putglyph = &probeGlyph;
      return c;
    }();
    vterm_state_set_callbacks(st, &cb, p);
    vterm_state_reset(st, 1);
    return p;
  }();
  std::lock_guard l(probe->mu);
  probe->cp = cp;
  probe->glyphs = 0;
  probe->got = kClassUnknown;
  std::string s = "\x1b[Ha";
  core::AppendUTF8(s, char32_t(cp));
  vterm_input_write(probe->vt, s.data(), s.size());
  c = probe->got;
  if (c == kClassUnknown) c = kClassNone;
  g_class[cp].store(c, std::memory_order_relaxed);
  return c;
}

}  // namespace

void Parser::Feed(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (read_ == Read::Ground && u8Need_ == 0) {
      // Text (printable ASCII and whole characters libvterm places in one
      // or two columns) and line breaks, which libvterm gets with the text
      // around them, in runs of at most what one write to it may hold.
      const std::size_t room = kMaxTextWrite - std::min(pending(), kMaxTextWrite);
      const std::string_view part = bytes.substr(0, i + std::max<std::size_t>(room, 1));
      std::size_t j = i;
      for (;;) {
        j = textrun::PrintableASCIIEnd(part, j);
        if (j >= part.size()) break;
        const auto b = static_cast<unsigned char>(part[j]);
        if (b == '\r' || b == '\n') {
          j++;
          continue;
        }
        if (b < 0xC2) break;
        std::size_t len = 0;
        const char32_t cp = core::DecodeUTF8At(part, j, &len);
        if (len < 2) break;
        const std::int8_t cls = charClass(cp);
        if (cls != kClassNarrow && cls != kClassWide) break;
        j += len;
      }
      if (j > i) {
        addRun(bytes.substr(i, j - i));
        if (pending() >= kMaxTextWrite) flushText();
        i = j;
        continue;
      }
      // A whole UTF-8 character at once (one cut off at the end, or
      // malformed, goes byte by byte).
      if (static_cast<unsigned char>(bytes[i]) >= 0xC2) {
        std::size_t len = 0;
        const char32_t cp = core::DecodeUTF8At(bytes, i, &len);
        if (len > 1) {
          takeChar(cp, bytes.substr(i, len));
          i += len;
          continue;
        }
      }
    } else if (read_ == Read::String) {
      // A string's body, in runs.
      std::size_t j = i;
      while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x20 && bytes[j] != 0x7f) j++;
      if (j > i) {
        appendString(bytes.substr(i, j - i));
        i = j;
        continue;
      }
    }
    readByte(static_cast<unsigned char>(bytes[i++]));
  }
  flushText();
}


void Parser::readByte(unsigned char b) {
  switch (read_) {
    case Read::Ground: break;
    case Read::Esc:
    case Read::EscInter: return escapeByte(b);
    case Read::CSI: return csiByte(b);
    case Read::String:
    case Read::StringEsc: return stringByte(b);
  }
  if (u8Need_ > 0) {
    if (b >= u8Lo_ && b <= u8Hi_) {
      u8_[u8Len_++] = char(b);
      u8CP_ = (u8CP_ << 6) | (b & 0x3Fu);
      u8Lo_ = 0x80;
      u8Hi_ = 0xBF;
      if (--u8Need_ == 0) takeChar(u8CP_, std::string_view(u8_, u8Len_));
      return;
    }
    // The character ended early; this byte is read on its own.
    u8Need_ = 0;
    takeChar(0xFFFD, kReplacement);
  }
  if (b >= 0x20 && b < 0x7f) {
    const char c = char(b);
    addCopy(std::string_view(&c, 1));
    return;
  }
  if (b < 0x20) {
    if (b == 0x1b)
      startEscape();
    else if (b != 0 && b != 0x18 && b != 0x1a)  // NUL, and CAN or SUB with nothing to cancel
      control(b);
    return;
  }
  if (b == 0x7f) return;
  u8Len_ = 1;
  u8_[0] = char(b);
  u8Lo_ = 0x80;
  u8Hi_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    u8Need_ = 1;
    u8CP_ = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    u8Need_ = 2;
    u8CP_ = b & 0x0Fu;
    if (b == 0xE0) u8Lo_ = 0xA0;  // no overlong forms
    if (b == 0xED) u8Hi_ = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    u8Need_ = 3;
    u8CP_ = b & 0x07u;
    if (b == 0xF0) u8Lo_ = 0x90;
    if (b == 0xF4) u8Hi_ = 0x8F;  // nothing past U+10FFFF
  } else {
    takeChar(0xFFFD, kReplacement);
  }
}

void Parser::takeChar(std::uint32_t cp, std::string_view utf8) {
  switch (charClass(cp)) {
    case kClassNarrow:
    case kClassWide:
      addCopy(utf8);
      if (pending() >= kMaxTextWrite) flushText();
      return;
    case kClassMark:
      flushText();
      sink_.Mark(cp, adjacent_);
      return;
    default: return;  // nothing libvterm could show
  }
}

// A C0 control, in the text or inside a sequence (where it is performed and
// the sequence goes on, as libvterm does; it goes on before the sequence).
void Parser::control(unsigned char b) {
  if (b < 0x07 || b > 0x0f) {
    // libvterm acts on none of the others, but the text before it is no
    // longer next to what follows: a mark after it does not join that text
    // however the output was split.
    flushText();
    adjacent_ = false;
    return;
  }
  if (b == 0x0e || b == 0x0f) {
    flushText();
    adjacent_ = false;
    sink_.Shift(b == 0x0e);
    return;
  }
  // It goes on in one write with the text around it (which ends with it,
  // so the text is no longer next to what follows).
  const char c = char(b);
  addCopy(std::string_view(&c, 1));
  if (pending() >= kMaxTextWrite) flushText();
}

// A run of the bytes being fed: while nothing else is pending, or it
// follows the run pending, the text is given from those bytes as they are
// (most text is given without a copy).
void Parser::addRun(std::string_view run) {
  if (text_.empty() && (span_.empty() || span_.data() + span_.size() == run.data())) {
    span_ = span_.empty() ? run : std::string_view(span_.data(), span_.size() + run.size());
    return;
  }
  addCopy(run);
}

// Text that does not stay where it is (or does not follow the run
// pending): kept in text_, after the run.
void Parser::addCopy(std::string_view part) {
  if (!span_.empty()) {
    text_.append(span_);
    span_ = {};
  }
  text_.append(part);
}

// Gives the text read so far to the sink.
void Parser::flushText() {
  if (span_.empty() && text_.empty()) return;
  const std::string_view text = text_.empty() ? span_ : std::string_view(text_);
  span_ = {};
  adjacent_ = static_cast<unsigned char>(text.back()) >= 0x20;
  sink_.Text(text);
  text_.clear();
}

// A sequence ended with nothing to perform.
void Parser::drop() {
  flushText();
  sink_.Dropped();
}

void Parser::startEscape() {
  flushText();
  read_ = Read::Esc;
  seq_.clear();
  seq_ += '\x1b';
  seqExtra_ = 0;
  seqBad_ = false;
}

// What every sequence does with a control: CAN and SUB cancel it, any
// other C0 control is performed and the sequence goes on (as in libvterm),
// NUL and DEL are passed over. True when `b` was one of these (ESC is not).
bool Parser::sequenceControl(unsigned char b) {
  if (b == 0x18 || b == 0x1a) {
    read_ = Read::Ground;
    drop();
    return true;
  }
  if (b < 0x20 && b != 0x1b) {
    if (b != 0) control(b);
    return true;
  }
  return b == 0x7f;
}

// A private marker or an intermediate: a sequence with too many is read to
// its end and dropped.
void Parser::markerOrIntermediate(unsigned char b) {
  if (++seqExtra_ > kMaxSeqExtra)
    seqBad_ = true;
  else
    seq_ += char(b);
}

void Parser::escapeByte(unsigned char b) {
  if (b == 0x1b) return startEscape();
  if (sequenceControl(b)) return;
  if (b >= 0x80) return;  // libvterm passes over these inside an escape
  if (b < 0x30) {  // an intermediate
    markerOrIntermediate(b);
    read_ = Read::EscInter;
    return;
  }
  // A final byte. libvterm opens a control sequence or a string at [, ] and
  // P whatever intermediates came before; X, ^ and _ open a string only
  // right after ESC.
  adjacent_ = false;
  const bool inter = read_ == Read::EscInter;
  if (b == '[') {
    read_ = Read::CSI;
    seq_.resize(1);  // ESC, without the intermediates
    seq_ += '[';
    csiPhase_ = 0;
    csiParams_ = 0;
    csiValue_ = csiFirst_ = -1;
    csiPlain_ = true;
    csiHas69_ = false;
    seqExtra_ = 0;
    seqBad_ = false;
    return;
  }
  if (b == ']' || b == 'P' || (!inter && (b == 'X' || b == '^' || b == '_'))) {
    read_ = Read::String;
    strKind_ = b == ']' || b == 'P' ? char(b) : 0;
    seq_.resize(1);
    seq_ += char(b);
    seqBad_ = false;
    return;
  }
  read_ = Read::Ground;
  // A string terminator with no string, or a sequence over the bounds.
  if ((b == '\\' && !inter) || seqBad_) return drop();
  seq_ += char(b);
  flushText();
  sink_.Escape(seq_, inter);
}

void Parser::endCSIParam() {
  if (csiParams_ >= kMaxCSIArgs) return;
  if (csiValue_ >= 0) {
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, csiValue_);
    if (ec == std::errc()) seq_.append(digits, end);
  }
  if (csiParams_ == 0) csiFirst_ = csiValue_;
  if (csiValue_ == 69) csiHas69_ = true;
  csiParams_++;
  csiValue_ = -1;
}

// As libvterm reads a control sequence: private markers first, then
// parameters, then intermediates and the final byte; any other byte ends it
// unperformed (and is gone).
void Parser::csiByte(unsigned char b) {
  if (b == 0x1b) return startEscape();
  if (sequenceControl(b)) return;
  if (csiPhase_ == 0) {
    if (b >= 0x3c && b <= 0x3f) {
      csiPlain_ = false;
      markerOrIntermediate(b);
      return;
    }
    csiPhase_ = 1;
    seqExtra_ = 0;
  }
  if (csiPhase_ == 1) {
    if (b >= '0' && b <= '9') {
      csiValue_ = std::min(kMaxCSIValue, std::max(csiValue_, 0) * 10 + (b - '0'));
      return;
    }
    if (b == ';' || b == ':') {
      endCSIParam();
      // A separator that would start a parameter past the last one kept is
      // left out, and so is that parameter.
      if (csiParams_ < kMaxCSIArgs) seq_ += char(b);
      return;
    }
    endCSIParam();  // before the intermediates
    csiPhase_ = 2;
  }
  if (b >= 0x20 && b <= 0x2f) {
    csiPlain_ = false;
    markerOrIntermediate(b);
    return;
  }
  read_ = Read::Ground;
  adjacent_ = false;
  if (b < 0x40 || b > 0x7e || seqBad_) return drop();
  seq_ += char(b);
  flushText();
  ControlSequence cs;
  cs.Seq = seq_;
  cs.Final = char(b);
  cs.Plain = csiPlain_;
  cs.First = csiFirst_;
  cs.Params = csiParams_;
  cs.Has69 = csiHas69_;
  sink_.Control(cs);
}

void Parser::appendString(std::string_view part) {
  if (strKind_ == 0 || seqBad_) return;
  const std::size_t cap = (strKind_ == ']' ? kMaxOSC : kMaxDCS) + 2;
  if (seq_.size() + part.size() > cap) {
    seqBad_ = true;
    std::string().swap(seq_);
    return;
  }
  seq_.append(part);
}

// The body of an OSC, DCS, APC, PM or SOS string; BEL or ST (ESC \) ends
// it. As in libvterm, a control is performed and left out, CAN and SUB
// cancel the string, and ESC followed by anything but \ cancels it and
// starts an escape.
void Parser::stringByte(unsigned char b) {
  if (read_ == Read::StringEsc) {
    if (b == '\\') return endString(false);
    startEscape();
    return escapeByte(b);
  }
  if (b == 0x07) return endString(true);
  if (b == 0x1b) {
    read_ = Read::StringEsc;
    return;
  }
  if (sequenceControl(b)) return;
  const char c = char(b);
  appendString(std::string_view(&c, 1));
}

void Parser::endString(bool bel) {
  read_ = Read::Ground;
  adjacent_ = false;
  if (strKind_ == 0 || seqBad_) {
    drop();
  } else {
    seq_ += "\x1b\\";
    flushText();
    sink_.String(strKind_, seq_, bel);
  }
  if (seq_.capacity() > 4096) std::string().swap(seq_);
}

}  // namespace widgets
