// The byte reader in front of libvterm: it turns the shell's output into
// actions (runs of text, combining marks, escape and control sequences,
// strings) and gives each to a sink once it is whole, so the actions are the
// same however the output is split. It changes nothing itself: the screen
// (screen.h) performs them. See parser.cpp for the bounds it keeps.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace widgets {

// A control sequence (CSI) as it was read.
struct ControlSequence {
  // As libvterm is to get it: ESC [, the private markers, the parameters
  // kept, the intermediates and the final byte.
  std::string_view Seq;
  char Final = 0;
  bool Plain = true;  // no private marker, no intermediate
  int First = -1;     // the first parameter (-1 when it has no digit)
  int Params = 0;     // how many parameters were kept
  bool Has69 = false;  // a parameter is 69 (DECLRMM with the marker ?)
};

class ParserSink {
 public:
  virtual ~ParserSink() = default;
  // Text for libvterm as it stands: whole characters that libvterm places
  // in one or two columns, and the C0 controls it performs (BEL to CR,
  // line breaks among them) in their places, at most kMaxTextWrite bytes.
  virtual void Text(std::string_view text) = 0;
  // A locking shift: SO (`g1`: G1 is shifted in) or SI (G0 is back).
  virtual void Shift(bool g1) = 0;
  // A combining mark (or a character libvterm places with no width).
  // `adjacent`: only text came between the last text character and it.
  virtual void Mark(std::uint32_t cp, bool adjacent) = 0;
  // An escape sequence: ESC, at most two intermediates, the final byte
  // (none of [ ] P X ^ _ \, which open a sequence or a string).
  virtual void Escape(std::string_view seq, bool intermediates) = 0;
  virtual void Control(const ControlSequence& cs) = 0;
  // An OSC (`kind` ']') or DCS ('P') string as libvterm is to get it: ESC,
  // the kind, the body and ESC \ (whatever ended it; `bel` when BEL did).
  virtual void String(char kind, std::string_view seq, bool bel) = 0;
  // A sequence ended without anything to perform: cancelled (CAN, SUB), cut
  // off by a byte out of place, over a bound, a string of a kind that is
  // dropped or a string terminator with no string.
  virtual void Dropped() = 0;
};

class Parser {
 public:
  // Text goes to the sink in writes of at most this many bytes.
  static constexpr std::size_t kMaxTextWrite = 16 * 1024;
  // The most parameters a control sequence keeps (libvterm's CSI_ARGS_MAX);
  // ';' and ':' both start one.
  static constexpr int kMaxCSIArgs = 16;

  explicit Parser(ParserSink& sink) : sink_(sink) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Reads `bytes`. A character or sequence cut off at the end waits for the
  // rest; the text read is given to the sink before this returns.
  void Feed(std::string_view bytes);
  // What comes next is not next to the text before it (the screen changed
  // in between): a mark no longer counts as adjacent.
  void BreakText() { adjacent_ = false; }

 private:
  void readByte(unsigned char b);
  void takeChar(std::uint32_t cp, std::string_view utf8);
  void control(unsigned char b);
  void flushText();
  void startEscape();
  bool sequenceControl(unsigned char b);
  void markerOrIntermediate(unsigned char b);
  void escapeByte(unsigned char b);
  void csiByte(unsigned char b);
  void endCSIParam();
  void stringByte(unsigned char b);
  void appendString(std::string_view part);
  void endString(bool bel);
  void drop();

  ParserSink& sink_;
  // Where in a sequence the reader is.
  enum class Read : std::uint8_t { Ground, Esc, EscInter, CSI, String, StringEsc };
  Read read_ = Read::Ground;
  std::string seq_;   // the sequence read so far, as libvterm will get it
  void addRun(std::string_view run);
  void addCopy(std::string_view part);
  std::size_t pending() const { return text_.size() + span_.size(); }
  // Text and controls read and not yet given: either kept (text_) or, while
  // nothing is kept, a run of the bytes being fed (span_, never kept past
  // Feed). Keeping anything first moves the run into text_.
  std::string text_;
  std::string_view span_;
  // Only text since the last text character (see ParserSink::Mark).
  bool adjacent_ = false;
  // A UTF-8 character being read: its bytes, how many are still to come and
  // the range the next one must be in.
  char u8_[4] = {};
  std::uint8_t u8Len_ = 0, u8Need_ = 0, u8Lo_ = 0x80, u8Hi_ = 0xBF;
  std::uint32_t u8CP_ = 0;
  // Of a control sequence: the phase (0 private markers, 1 parameters,
  // 2 intermediates), the parameters kept, the current one's value and the
  // first one's (-1 while it has no digit), the number of markers or
  // intermediates.
  std::uint8_t csiPhase_ = 0;
  int csiParams_ = 0, csiValue_ = -1, csiFirst_ = -1, seqExtra_ = 0;
  bool csiPlain_ = true;
  bool csiHas69_ = false;
  bool seqBad_ = false;  // the sequence is read to its end and dropped
  char strKind_ = 0;     // ']' OSC, 'P' DCS, 0 a string that is dropped
};

}  // namespace widgets
