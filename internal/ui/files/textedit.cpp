// The editor's text view over a TextBuffer (caret, selection, keys,
// clipboard, undo, line numbers; monospace with CJK lines in the interface
// face) and the conflict diff, side by side or unified.
#include <algorithm>
#include <cstdio>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/files/views.h"
#include "internal/ui/kit/linebreak.h"
#include "internal/ui/kit/primitives.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// A caret position as a line index and a byte offset into that line's UTF-8 text, both from 0. The
// order compares lines first, so min and max of two positions give the start and end of a
// selection.
struct Pos {
  int line = 0, col = 0;
  bool operator<(const Pos& o) const { return line != o.line ? line < o.line : col < o.col; }
  bool operator==(const Pos& o) const = default;
};

// Rebuilds the table of line starts only when the buffer or its version differs from what the
// table was made for. "ab\ncd\n" gives 0, 3, 6: a final line break opens an empty third line,
// where the caret can stand. An empty text still gives one line, so the helpers below can count on
// at least one entry. Call it after each change of the text and before any helper that takes a
// line or an offset.
void refreshLines(EditorViewState& st) {
  const TextBuffer& buf = *st.Buffer;
  if (st.linesOf == &buf && st.linesVersion == buf.Version() && !st.lineStarts.empty()) return;
  st.lineStarts.clear();
  st.lineStarts.push_back(0);
  const std::string& t = buf.Text();
  for (std::size_t i = 0; i < t.size(); i++) {
    if (t[i] == '\n') st.lineStarts.push_back(i + 1);
  }
  st.linesOf = &buf;
  st.linesVersion = buf.Version();
}

// The line without its line break (and the CR of a CRLF ending).
std::string_view lineText(const EditorViewState& st, int line) {
  const std::string& t = st.Buffer->Text();
  std::size_t a = st.lineStarts[std::size_t(line)];
  std::size_t b = std::size_t(line) + 1 < st.lineStarts.size() ? st.lineStarts[std::size_t(line) + 1] - 1 : t.size();
  std::string_view v(t.data() + a, b - a);
  if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  return v;
}

int lineCount(const EditorViewState& st) { return int(st.lineStarts.size()); }

// UTF-8 continuation bytes have the form 10xxxxxx. The column helpers step over them so that a
// column stays on the first byte of a character.
bool continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

// Steps back one byte, then on to the first byte of that character; at column 0 it stays there.
int prevChar(std::string_view s, int col) {
  if (col <= 0) return 0;
  col--;
  while (col > 0 && continuation(s[std::size_t(col)])) col--;
  return col;
}

int nextChar(std::string_view s, int col) {
  if (col >= int(s.size())) return int(s.size());
  col++;
  while (col < int(s.size()) && continuation(s[std::size_t(col)])) col++;
  return col;
}

// Brings any position into the current text. The line is settled first because the column's limit
// is that line's length, and a column inside a multi-byte character moves back to its first byte.
// Positions kept from before a change of the text have to pass through here before they index
// anything.
Pos clampPos(const EditorViewState& st, Pos p) {
  p.line = std::clamp(p.line, 0, lineCount(st) - 1);
  std::string_view s = lineText(st, p.line);
  p.col = std::clamp(p.col, 0, int(s.size()));
  while (p.col > 0 && p.col < int(s.size()) && continuation(s[std::size_t(p.col)])) p.col--;
  return p;
}

std::size_t offsetOf(const EditorViewState& st, Pos p) {
  return st.lineStarts[std::size_t(p.line)] + std::size_t(p.col);
}

Pos posOf(const EditorViewState& st, std::size_t off) {
  auto it = std::upper_bound(st.lineStarts.begin(), st.lineStarts.end(), off);
  int line = int(it - st.lineStarts.begin()) - 1;
  return clampPos(st, Pos{line, int(off - st.lineStarts[std::size_t(line)])});
}

// Whether the line is drawn in the monospace face (else the interface face,
// which holds the CJK characters).
bool monoLine(const Frame& f, std::string_view s, float size) { return f.FaceFor(s, size, true).font == f.MonoFont(); }

// ---- rows: with soft wrap a line wider than the view takes several ----

void refreshWrap(const Frame& f, EditorViewState& st, float width, float size) {
  // The floor of four text sizes keeps a very narrow view from wrapping to almost nothing per row.
  // The -1 also serves as the cached width with wrap off, so resizing the view then rebuilds
  // nothing.
  const float w = st.SoftWrap ? std::max(width, size * 4 * f.Zoom) : -1;  // -1: one row per line
  const float px = size * f.Zoom;
  const int n = lineCount(st);
  if (st.wrapOf == st.Buffer.get() && st.wrapVersion == st.Buffer->Version() && st.wrapWidth == w &&
      st.wrapSize == px && int(st.firstRow.size()) == n + 1) {
    return;
  }
  // wrapCols holds, per line, the columns where its second and later rows start. firstRow is the
  // running total of rows, with one entry past the last line: lines with 0, 2 and 0 breaks give 0,
  // 1, 4, 5, so the total is its last entry.
  st.wrapCols.assign(std::size_t(n), {});
  st.firstRow.assign(std::size_t(n) + 1, 0);
  for (int i = 0; i < n; i++) {
    auto& cols = st.wrapCols[std::size_t(i)];
    if (w > 0) {
      const std::string_view s = lineText(st, i);
      const bool mono = monoLine(f, s, size);
      const auto starts = BreakOffsets(s, w, [&](std::string_view t) { return f.Measure(t, size, mono).x; });
      // The first offset is skipped because a line's first row has no entry in wrapCols.
      for (std::size_t k = 1; k < starts.size(); k++) cols.push_back(int(starts[k]));
    }
    st.firstRow[std::size_t(i) + 1] = st.firstRow[std::size_t(i)] + 1 + int(cols.size());
  }
  st.wrapOf = st.Buffer.get();
  st.wrapVersion = st.Buffer->Version();
  st.wrapWidth = w;
  st.wrapSize = px;
}

int rowCount(const EditorViewState& st) { return st.firstRow.back(); }

int lineOfRow(const EditorViewState& st, int row) {
  auto it = std::upper_bound(st.firstRow.begin(), st.firstRow.end(), row);
  return std::clamp(int(it - st.firstRow.begin()) - 1, 0, lineCount(st) - 1);
}

// The row holding a position: a column where a row starts belongs to it.
int rowOf(const EditorViewState& st, Pos p) {
  const auto& cols = st.wrapCols[std::size_t(p.line)];
  // With rows starting at columns 10 and 20, column 9 is on the line's first row and column 10 on
  // its second, since upper_bound counts the starts that are not beyond the column.
  return st.firstRow[std::size_t(p.line)] + int(std::upper_bound(cols.begin(), cols.end(), p.col) - cols.begin());
}

// The columns [first, end) of row `k` of `line`.
std::pair<int, int> rowSpan(const EditorViewState& st, int line, int k) {
  const auto& cols = st.wrapCols[std::size_t(line)];
  const int c0 = k == 0 ? 0 : cols[std::size_t(k) - 1];
  const int c1 = k < int(cols.size()) ? cols[std::size_t(k)] : int(lineText(st, line).size());
  return {c0, c1};
}

// The x of a position from the start of its row.
float xInRow(const Frame& f, const EditorViewState& st, Pos p, float size) {
  const std::string_view s = lineText(st, p.line);
  const int c0 = rowSpan(st, p.line, rowOf(st, p) - st.firstRow[std::size_t(p.line)]).first;
  return f.Measure(s.substr(std::size_t(c0), std::size_t(p.col - c0)), size, monoLine(f, s, size)).x;
}

// The position at `x` in row `row`; the end of a wrapped row is the column
// before the next row's start, so the caret stays on the row.
Pos posInRow(const Frame& f, const EditorViewState& st, int row, float x, float size) {
  // Walks the row character by character and stops at the first one whose middle lies right of
  // `x`, so a click on the right half of a character lands after it. Widths are measured from the
  // row's start each time rather than added up per character.
  const int line = lineOfRow(st, row);
  const auto [c0, c1] = rowSpan(st, line, row - st.firstRow[std::size_t(line)]);
  const std::string_view s = lineText(st, line);
  const bool mono = monoLine(f, s, size);
  const std::string_view seg = s.substr(std::size_t(c0), std::size_t(c1 - c0));
  int col = 0;
  while (col < int(seg.size())) {
    const int next = nextChar(seg, col);
    const float left = f.Measure(seg.substr(0, std::size_t(col)), size, mono).x;
    const float right = f.Measure(seg.substr(0, std::size_t(next)), size, mono).x;
    if (x < (left + right) / 2) break;
    col = next;
  }
  col += c0;
  // Applies only where the line goes on in another row. There the end column would count as the
  // start of the next row in rowOf, and the caret would jump down a row.
  if (col == c1 && c1 < int(s.size()) && col > c0) col = prevChar(s, col);
  return Pos{line, col};
}

// Encodes one typed character in one to three bytes: 0x4E2D becomes E4 B8 AD, its top 4 bits in
// the first byte and 6 bits in each of the others.
std::string utf8(ImWchar ch) {
  std::string out;
  unsigned c = ch;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

bool keyPressed(ImGuiKey k) { return keyPressedOrRepeated(ImGui::GetKeyIndex(k), true); }


// The text view's geometry for this frame: text size and row height, the
// gutter, the text area [ta, tb] and the rows of the buffer.
struct editorGeometry {
  // `size` is the text size before zoom, while `lineH` is in pixels with zoom and line spacing
  // applied. `rows` goes stale with an edit until keepCaretInView counts again.
  float size = 0, lineH = 0, gutterW = 0, viewW = 0, viewH = 0;
  ImVec2 a, b, ta, tb;
  int rows = 0;
};

// The caret and the other end of the selection.
struct editorSelection {
  Pos caret, anchor;
  // Equal ends mean no selection, so there is no separate flag to keep in step.
  bool any() const { return !(anchor == caret); }
  std::size_t from(const EditorViewState& st) const { return offsetOf(st, std::min(anchor, caret)); }
  std::size_t to(const EditorViewState& st) const { return offsetOf(st, std::max(anchor, caret)); }
};

// Puts `ins` in place of the selection (nothing when read-only).
void replaceSelection(EditorViewState& st, editorSelection& sel, const std::string& ins) {
  if (st.ReadOnly) return;
  // Both offsets are taken before the text changes, because the line starts describe the old text.
  // With a selection from 3 to 8 and "ab" put in, the caret ends at offset 5. An empty `ins`
  // deletes.
  const std::size_t s0 = sel.from(st), s1 = sel.to(st);
  std::string text = st.Buffer->Text();
  text.replace(s0, s1 - s0, ins);
  st.Buffer->SetText(std::move(text));
  // posOf below needs the new line starts. The wrap table is still the old one here;
  // keepCaretInView rebuilds it, so row helpers must not be called in between.
  refreshLines(st);
  sel.caret = sel.anchor = posOf(st, s0 + ins.size());
  st.ScrollToCaret = true;
}

// Mouse: place, drag and shift-click selections; the wheel scrolls.
void editorMouse(Frame& f, EditorViewState& st, const Frame::Hit& hit, const editorGeometry& g, editorSelection& sel) {
  ImGuiIO& io = ImGui::GetIO();
  auto mousePos = [&]() {
    // Turns the pointer into a row of the whole buffer, scroll included. A drag above or below the
    // text clamps to the first or last row instead of leaving the table.
    const int row = std::clamp(int((io.MousePos.y - g.ta.y + st.ScrollY) / g.lineH), 0, g.rows - 1);
    return posInRow(f, st, row, io.MousePos.x - g.ta.x + st.ScrollX, g.size);
  };
  if (hit.hovered && ImGui::IsMouseClicked(0)) {
    st.Focused = true;
    Pos m = mousePos();
    // With Shift the anchor stays where it was, so the click extends the selection; without it
    // both ends meet at the click.
    if (!io.KeyShift) sel.anchor = m;
    sel.caret = m;
  } else if (hit.pressed && ImGui::IsMouseDragging(0, 2)) {
    sel.caret = mousePos();
    // Lets a drag past the edge pull the view along with the caret.
    st.ScrollToCaret = true;
  }
  // Three rows per wheel step. The scroll may leave its bounds here; keepCaretInView brings it
  // back before drawing.
  if (hit.hovered && io.MouseWheel != 0) st.ScrollY -= io.MouseWheel * g.lineH * 3;
  if (hit.hovered && io.MouseWheelH != 0) st.ScrollX -= io.MouseWheelH * g.lineH * 3;
}

// Keyboard: moves (by rows on screen up and down), selection, clipboard,
// undo, edits and typed text.
void editorKeys(Frame& f, EditorViewState& st, const editorGeometry& g, editorSelection& sel) {
  ImGuiIO& io = ImGui::GetIO();
  // This view is not an ImGui input widget, so it has to ask for text input itself, in each frame
  // it has the focus.
  ImGui::GetCurrentContext()->WantTextInputNextFrame = 1;
  Pos& caret = sel.caret;
  Pos& anchor = sel.anchor;
  const int n = lineCount(st);
  auto replaceSel = [&](const std::string& ins) { replaceSelection(st, sel, ins); };
  const bool ctrl = io.KeyCtrl, shift = io.KeyShift;
  // A view into the buffer's text: the branches below read it before they call replaceSel and not
  // after.
  const std::string_view cur = lineText(st, caret.line);
  Pos moved = caret;
  bool move = false;
  if (keyPressed(ImGuiKey_LeftArrow)) {
    move = true;
    // Without Shift, Left on a selection only drops it and goes to its start, and Right goes to
    // its end. At a line's edge both keys cross over to the neighbouring line.
    if (sel.any() && !shift)
      moved = std::min(anchor, caret);
    else if (caret.col > 0)
      moved.col = prevChar(cur, caret.col);
    else if (caret.line > 0)
      moved = Pos{caret.line - 1, int(lineText(st, caret.line - 1).size())};
  } else if (keyPressed(ImGuiKey_RightArrow)) {
    move = true;
    if (sel.any() && !shift)
      moved = std::max(anchor, caret);
    else if (caret.col < int(cur.size()))
      moved.col = nextChar(cur, caret.col);
    else if (caret.line + 1 < n)
      moved = Pos{caret.line + 1, 0};
  } else if (keyPressed(ImGuiKey_UpArrow) || keyPressed(ImGuiKey_DownArrow) || keyPressed(ImGuiKey_PageUp) ||
             keyPressed(ImGuiKey_PageDown)) {
    move = true;
    int step = 1;
    // A page is one row less than fits, so that a row stays visible across the jump: 400 px at 20
    // px a row moves 19 rows. A very low view still moves by one.
    if (keyPressed(ImGuiKey_PageUp) || keyPressed(ImGuiKey_PageDown))
      step = std::max(1, int((g.b.y - g.a.y) / g.lineH) - 1);
    if (keyPressed(ImGuiKey_UpArrow) || keyPressed(ImGuiKey_PageUp)) step = -step;
    // By rows on screen: a wrapped line's rows one by one.
    const float x = xInRow(f, st, caret, g.size);
    moved = posInRow(f, st, std::clamp(rowOf(st, caret) + step, 0, g.rows - 1), x, g.size);
  } else if (keyPressed(ImGuiKey_Home)) {
    move = true;
    // Home and End work on the whole line, not on the wrapped row; with Ctrl they go to the ends
    // of the text.
    moved = ctrl ? Pos{0, 0} : Pos{caret.line, 0};
  } else if (keyPressed(ImGuiKey_End)) {
    move = true;
    moved = ctrl ? Pos{n - 1, int(lineText(st, n - 1).size())} : Pos{caret.line, int(cur.size())};
  }
  if (move) {
    caret = clampPos(st, moved);
    // Without Shift the anchor follows the caret, which clears the selection; with Shift it stays
    // and the selection grows or shrinks.
    if (!shift) anchor = caret;
    st.ScrollToCaret = true;
  } else if (ctrl && keyPressed(ImGuiKey_A)) {
    // Selects everything without asking for a scroll to the caret, so the view stays where the
    // user was reading.
    anchor = Pos{0, 0};
    caret = Pos{n - 1, int(lineText(st, n - 1).size())};
  } else if (ctrl && (keyPressed(ImGuiKey_C) || keyPressed(ImGuiKey_X))) {
    if (sel.any()) {
      ImGui::SetClipboardText(st.Buffer->Text().substr(sel.from(st), sel.to(st) - sel.from(st)).c_str());
      // Cut is a copy followed by a deletion. In a read-only view replaceSelection does nothing,
      // which leaves just the copy.
      if (keyPressed(ImGuiKey_X)) replaceSel("");
    }
  } else if (ctrl && keyPressed(ImGuiKey_V)) {
    if (const char* clip = ImGui::GetClipboardText(); clip && *clip) replaceSel(clip);
  } else if (ctrl && keyPressed(ImGuiKey_Z)) {
    if (!st.ReadOnly && st.Buffer->Undo()) {
      // The line starts must be rebuilt first, as the restored text may be shorter. The caret
      // keeps its line and column as far as that text allows.
      refreshLines(st);
      caret = anchor = clampPos(st, caret);
    }
  } else if (keyPressed(ImGuiKey_Backspace)) {
    // With nothing selected, the character before the caret is selected and then deleted like any
    // selection. At column 0 the anchor goes to the end of the previous line, before a CR, so a
    // CRLF is removed whole and the two lines join.
    if (!sel.any()) {
      if (caret.col > 0)
        anchor = Pos{caret.line, prevChar(cur, caret.col)};
      else if (caret.line > 0)
        anchor = Pos{caret.line - 1, int(lineText(st, caret.line - 1).size())};
    }
    if (sel.any()) replaceSel("");
  } else if (keyPressed(ImGuiKey_Delete)) {
    // The mirror of Backspace: at the end of a line the anchor goes to the start of the next one,
    // which takes the whole line break.
    if (!sel.any()) {
      if (caret.col < int(cur.size()))
        anchor = Pos{caret.line, nextChar(cur, caret.col)};
      else if (caret.line + 1 < n)
        anchor = Pos{caret.line + 1, 0};
    }
    if (sel.any()) replaceSel("");
  } else if (keyPressed(ImGuiKey_Enter) || keyPressed(ImGuiKey_KeyPadEnter)) {
    // One CRLF anywhere in the text makes new lines CRLF too, so a file with Windows line endings
    // does not get mixed ones from typing.
    const bool crlf = st.Buffer->Text().find("\r\n") != std::string::npos;
    // The new line keeps the indentation of the current one.
    std::string indent;
    for (char ch : cur) {
      if (ch != ' ' && ch != '\t') break;
      indent += ch;
    }
    replaceSel((crlf ? "\r\n" : "\n") + indent);
  } else if (keyPressed(ImGuiKey_Tab)) {
    replaceSel("\t");
  } else if (keyPressed(ImGuiKey_Escape)) {
    anchor = caret;
  }
  // Characters that come with Ctrl or Alt held are left out, so a shortcut such as Ctrl+A does not
  // also type its letter.
  if (!ctrl && !io.KeyAlt) {
    std::string typed;
    for (ImWchar ch : io.InputQueueCharacters) {
      // Control characters are dropped. Enter and Tab are put in by their key branches above and
      // would otherwise go in twice. All characters of a frame go in as one edit, and so as one
      // undo step.
      if (ch >= 32 && ch != 127) typed += utf8(ch);
    }
    if (!typed.empty()) replaceSel(typed);
  }
}

// The scroll kept in its bounds and, after a move or an edit, around the
// caret (an edit may have changed the rows).
void keepCaretInView(const Frame& f, EditorViewState& st, editorGeometry& g, editorSelection& sel) {
  refreshWrap(f, st, g.viewW, g.size);
  g.rows = rowCount(st);
  if (st.ScrollToCaret) {
    sel.caret = clampPos(st, sel.caret);
    // The upper edge is checked before the lower one, each moving the scroll just far enough to
    // show the caret's row whole.
    const float cy = float(rowOf(st, sel.caret)) * g.lineH;
    if (cy < st.ScrollY) st.ScrollY = cy;
    if (cy + g.lineH > st.ScrollY + g.viewH) st.ScrollY = cy + g.lineH - g.viewH;
    if (!st.SoftWrap) {
      // Sideways the caret gets 20 px of room, so that some text beyond it shows.
      const float cx = xInRow(f, st, sel.caret, g.size);
      if (cx < st.ScrollX) st.ScrollX = std::max(0.0f, cx - 20);
      if (cx > st.ScrollX + g.viewW) st.ScrollX = cx - g.viewW + 20;
    }
    st.ScrollToCaret = false;
  }
  // The last row can be scrolled up to about the middle of the view: 100 rows of 20 px in a view
  // of 600 px allow 1700. The inner max keeps the upper bound from falling below 0 for a short
  // text.
  st.ScrollY = std::clamp(st.ScrollY, 0.0f, std::max(0.0f, float(g.rows) * g.lineH - g.viewH * 0.5f));
  st.ScrollX = std::max(0.0f, st.ScrollX);
}

// The gutter, then the visible rows with the selection and the caret.
void drawEditorRows(Frame& f, const EditorViewState& st, const theme::Palette& p, const editorGeometry& g,
                    const editorSelection& sel) {
  ImDrawList* dl = f.DL();
  const float size = g.size, lineH = g.lineH;
  const ImVec2 a = g.a, b = g.b, ta = g.ta;
  const Pos& caret = sel.caret;
  char digits[16];
  dl->AddRectFilled(a, ImVec2(a.x + g.gutterW - 6, b.y), Col(theme::Mix(p.Island, p.SubSheet, 0.6f)));
  ImGui::PushClipRect(a, b, true);
  // Only rows in view are drawn, so the cost does not grow with the file. Scrolled by 50 px, with
  // rows of 20 px and a view of 100 px, rows 2 to 8 are drawn; the extra two cover a row cut off
  // at the bottom.
  const int first = std::max(0, int(st.ScrollY / lineH));
  const int last = std::min(g.rows, int((st.ScrollY + g.viewH) / lineH) + 2);
  const Pos s0 = std::min(sel.anchor, caret), s1 = std::max(sel.anchor, caret);
  const int caretRow = rowOf(st, caret);
  const Color selCol = st.Focused ? p.AccentSoft : theme::Mix(p.Island, p.AccentSoft, 0.6f);
  for (int r = first; r < last; r++) {
    const float y = ta.y + float(r) * lineH - st.ScrollY;
    const int i = lineOfRow(st, r);
    const int k = r - st.firstRow[std::size_t(i)];
    // Only a line's first row carries the number; its wrapped rows leave the gutter blank.
    if (k == 0) {
      std::snprintf(digits, sizeof digits, "%d", i + 1);
      const float dw = f.Measure(digits, size * 0.9f, true).x;
      f.Text(ImVec2(a.x + g.gutterW - 14 - dw, y + (lineH - size * 0.9f * f.Zoom) / 2 - 1), digits, size * 0.9f,
             i == caret.line ? p.TextSecondary : p.TextMuted, true);
    }
    std::string_view s = lineText(st, i);
    const bool mono = monoLine(f, s, size);
    const auto [c0, c1] = rowSpan(st, i, k);
    const bool lastRow = c1 == int(s.size());
    auto xAt = [&](int col) { return f.Measure(s.substr(std::size_t(c0), std::size_t(col - c0)), size, mono).x; };
    const float tx = ta.x - st.ScrollX;
    if (sel.any() && i >= s0.line && i <= s1.line) {
      // Cuts the selection to this row. With rows starting at 0, 10 and 20 and columns 12 to 15
      // selected, the first row gives 12 to 10 and the third 20 to 15, both dropped by the test
      // below, and the second gives 12 to 15.
      const int from = i == s0.line ? std::max(s0.col, c0) : c0;
      const int to = i == s1.line ? std::min(s1.col, c1) : c1;
      // The line break of a selected line shows as half a character.
      const float extra = i != s1.line && lastRow ? size * 0.5f : 0;
      if (from <= to && (from < to || extra > 0)) {
        // The left edge is held at the text area because the clip that protects the gutter is
        // pushed only after this.
        dl->AddRectFilled(ImVec2(std::max(ta.x, tx + xAt(from)), y), ImVec2(tx + xAt(to) + extra, y + lineH),
                          Col(selCol), 2);
      }
    }
    ImGui::PushClipRect(ImVec2(ta.x, a.y), b, true);
    f.Text(ImVec2(tx, y + (lineH - size * f.Zoom) / 2 - 1), s.substr(std::size_t(c0), std::size_t(c1 - c0)), size,
           p.TextPrimary, mono);
    // The caret blinks: it shows for the first 0.6 of each whole unit of the frame's clock.
    if (st.Focused && r == caretRow && !st.ReadOnly && std::fmod(f.Now(), 1.0) < 0.6) {
      const float cx = tx + xAt(caret.col);
      dl->AddLine(ImVec2(cx, y + 2), ImVec2(cx, y + lineH - 2), Col(p.Accent), 1.5f);
    }
    ImGui::PopClipRect();
  }
  ImGui::PopClipRect();
  if (st.Focused) {
    // The input method's window goes next to the caret.
    ImGuiContext& ctx = *ImGui::GetCurrentContext();
    // Worked out from the caret's row rather than in the loop above, so it is set even when that
    // row is scrolled out of view.
    const float cy = ta.y + float(caretRow) * lineH - st.ScrollY;
    ctx.PlatformImePos = ImVec2(ta.x - st.ScrollX + xInRow(f, st, caret, size), cy + lineH);
  }
}

}  // namespace

void renderTextEditor(Frame& f, std::string_view key, EditorViewState& st, const Palette& p, ImVec2 a, ImVec2 b) {
  if (!st.Buffer || b.x - a.x < 4 || b.y - a.y < 4) return;
  // The buffer may have changed since the last frame, for instance by a revert in the diff view,
  // so the line table comes first: the gutter, the wrap and the clamped caret all rest on it.
  refreshLines(st);
  editorGeometry g;
  g.a = a;
  g.b = b;
  g.size = std::max(8.0f, st.FontSize);
  g.lineH = g.size * f.Zoom * st.LineHeight;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", lineCount(st));
  // The gutter is as wide as the highest line number, so going from 99 to 100 lines widens it and
  // narrows the text, which makes refreshWrap wrap again.
  g.gutterW = f.Measure(digits, g.size * 0.9f, true).x + 22;
  g.ta = ImVec2(a.x + g.gutterW, a.y + 4);
  g.tb = b;
  g.viewH = g.tb.y - g.ta.y;
  g.viewW = g.tb.x - g.ta.x - 8;
  refreshWrap(f, st, g.viewW, g.size);
  if (st.SoftWrap) st.ScrollX = 0;
  g.rows = rowCount(st);

  // Focus: a press in the view takes it, a press elsewhere gives it up.
  const std::string k(key);
  auto hit = f.Button(k, a, b, {});
  if (auto* rec = f.Recorded(k)) {
    rec->Focused = st.Focused;
    rec->Text = std::to_string(st.CaretLine + 1) + ":" + std::to_string(st.CaretCol + 1);
  }
  if (ImGui::IsMouseClicked(0) && !hit.hovered) st.Focused = false;

  editorSelection sel;
  // The stored caret is clamped again because the text may have become shorter meanwhile. A
  // negative anchor line stands for no selection.
  sel.caret = clampPos(st, Pos{st.CaretLine, st.CaretCol});
  sel.anchor = st.AnchorLine >= 0 ? clampPos(st, Pos{st.AnchorLine, st.AnchorCol}) : sel.caret;
  // The order matters: the mouse may take the focus and move the caret that the keys then act on,
  // and keepCaretInView must follow both, since it rebuilds the rows that drawing uses.
  editorMouse(f, st, hit, g, sel);
  if (st.Focused) editorKeys(f, st, g, sel);
  keepCaretInView(f, st, g, sel);
  st.CaretLine = sel.caret.line;
  st.CaretCol = sel.caret.col;
  st.AnchorLine = sel.any() ? sel.anchor.line : -1;
  st.AnchorCol = sel.anchor.col;
  drawEditorRows(f, st, p, g, sel);
}

void renderDiffView(Frame& f, std::string_view key, DiffViewState& st, const Palette& p, ImVec2 a, ImVec2 b) {
  if (!st.Old || !st.New || b.x - a.x < 4 || b.y - a.y < 4) return;
  // The diff is made anew at each call, so edits and reverts need no notice to this view. It holds
  // its own copies of the lines and stays usable when a button below changes the new text.
  const LineDiff d = DiffTexts(st.Old->Text(), st.New->Text());
  ImGuiIO& io = ImGui::GetIO();
  ImDrawList* dl = f.DL();
  const float size = std::max(8.0f, st.FontSize);
  const float lineH = size * f.Zoom * st.LineHeight;
  const std::string k(key);
  auto hit = f.Button(k, a, b, {});
  ImGui::SetItemAllowOverlap();  // the hunks' buttons lie over the view
  if (auto* rec = f.Recorded(k)) rec->Text = st.SideBySide ? "side-by-side" : "unified";
  const Color removedBg = theme::WithAlpha(p.Vermilion, 38), addedBg = theme::WithAlpha(p.Live, 38);
  // SplitLines leaves the CR on the lines; it is taken off here just for drawing.
  auto strip = [](std::string s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  };
  // The rows drawn: side by side one per diff row, unified the old and new
  // lines of a changed row one after the other.
  struct Line {
    // Indexes into the diff's old and new lines, -1 where that side has none.
    int oldLine = -1, newLine = -1;
    DiffKind kind = DiffKind::Same;
    char mark = ' ';
  };
  std::vector<Line> lines;
  // The first drawn line of each diff row (where a hunk's actions sit).
  std::vector<int> rowLine(d.Rows.size(), 0);
  if (st.SideBySide) {
    for (std::size_t i = 0; i < d.Rows.size(); i++) {
      const auto& r = d.Rows[i];
      rowLine[i] = int(lines.size());
      lines.push_back({r.OldLine, r.NewLine, r.Kind, ' '});
    }
  } else {
    for (std::size_t i = 0; i < d.Rows.size(); i++) {
      const auto& r = d.Rows[i];
      // With the rows Same, Changed, Same the unified lines are 0, then 1 and 2, then 3, so
      // rowLine is 0, 1, 3. Without this table a hunk's button would drift away from its lines
      // after the first Changed row.
      rowLine[i] = int(lines.size());
      if (r.Kind == DiffKind::Same) {
        lines.push_back({r.OldLine, r.NewLine, r.Kind, ' '});
        continue;
      }
      if (r.OldLine >= 0) lines.push_back({r.OldLine, -1, DiffKind::Removed, '-'});
      if (r.NewLine >= 0) lines.push_back({-1, r.NewLine, DiffKind::Added, '+'});
    }
  }
  const float viewH = b.y - a.y - 8;
  if (hit.hovered && io.MouseWheel != 0) st.ScrollY -= io.MouseWheel * lineH * 3;
  st.ScrollY = std::clamp(st.ScrollY, 0.0f, std::max(0.0f, float(lines.size()) * lineH - viewH * 0.5f));
  ImGui::PushClipRect(a, b, true);
  const int first = std::max(0, int(st.ScrollY / lineH));
  const int last = std::min(int(lines.size()), int((st.ScrollY + viewH) / lineH) + 2);
  const float numW = f.Measure("00000", size * 0.85f, true).x;
  auto cell = [&](ImVec2 ca, float w, int lineNo, const std::vector<std::string>& src, Color bg, char mark, float y) {
    // A colour with alpha 0, as Color{} is here, means no background.
    if (bg.A) dl->AddRectFilled(ImVec2(ca.x, y), ImVec2(ca.x + w, y + lineH), Col(bg));
    if (lineNo < 0) {
      // The side without a line is filled with a neutral colour, so that the gap reads as absent
      // text and not as an empty line.
      if (st.SideBySide) dl->AddRectFilled(ImVec2(ca.x, y), ImVec2(ca.x + w, y + lineH), Col(p.SubSheet));
      return;
    }
    char num[16];
    std::snprintf(num, sizeof num, "%d", lineNo + 1);
    const float ty = y + (lineH - size * f.Zoom) / 2 - 1;
    f.Text(ImVec2(ca.x + numW - f.Measure(num, size * 0.85f, true).x, ty + 1), num, size * 0.85f, p.TextMuted, true);
    if (mark != ' ') {
      char m[2] = {mark, 0};
      f.Text(ImVec2(ca.x + numW + 6, ty), m, size, mark == '-' ? p.Vermilion : p.Live, true);
    }
    const std::string s = strip(src[std::size_t(lineNo)]);
    // A long line is cut at its own cell and does not run into the other side.
    ImGui::PushClipRect(ImVec2(ca.x + numW + 18, y), ImVec2(ca.x + w - 4, y + lineH), true);
    f.Text(ImVec2(ca.x + numW + 18, ty), s, size, p.TextPrimary, f.FaceFor(s, size, true).font == f.MonoFont());
    ImGui::PopClipRect();
  };
  for (int i = first; i < last; i++) {
    const Line& l = lines[std::size_t(i)];
    const float y = a.y + 4 + i * lineH - st.ScrollY;
    if (st.SideBySide) {
      // One pixel is kept for the divider: a view 801 px wide gives two halves of 400.
      const float half = (b.x - a.x - 1) / 2;
      Color ob{}, nb{};
      if (l.kind == DiffKind::Changed || l.kind == DiffKind::Removed) ob = removedBg;
      if (l.kind == DiffKind::Changed || l.kind == DiffKind::Added) nb = addedBg;
      cell(a, half, l.oldLine, d.OldLines, ob, l.oldLine >= 0 && ob.A ? '-' : ' ', y);
      cell(ImVec2(a.x + half + 1, a.y), half, l.newLine, d.NewLines, nb, l.newLine >= 0 && nb.A ? '+' : ' ', y);
    } else {
      const Color bg = l.kind == DiffKind::Removed ? removedBg : l.kind == DiffKind::Added ? addedBg : Color{};
      // Unchanged and removed lines are drawn from the old side with its line numbers, added ones
      // from the new side.
      if (l.oldLine >= 0)
        cell(a, b.x - a.x, l.oldLine, d.OldLines, bg, l.mark, y);
      else
        cell(a, b.x - a.x, l.newLine, d.NewLines, bg, l.mark, y);
    }
  }
  if (st.SideBySide) {
    const float x = a.x + (b.x - a.x - 1) / 2;
    dl->AddLine(ImVec2(x + 0.5f, a.y), ImVec2(x + 0.5f, b.y), Col(p.BorderSubtle));
  }
  // Each hunk can take the original's lines back into the edited text (undone
  // with the editor's undo); the merged text is then saved as usual.
  if (st.HunkActions && st.Editable) {
    const char* label = "还原此处";
    const float bw = f.Measure(label, 11).x + 16, bh = std::min(lineH, 20 * f.Zoom);
    for (std::size_t h = 0; h < d.Hunks.size(); h++) {
      const DiffHunk& hunk = d.Hunks[h];
      // A hunk knows its diff row, not where it is drawn; the button goes on the first line of the
      // hunk.
      const int li = rowLine[std::size_t(hunk.FirstRow)];
      const float y = a.y + 4 + float(li) * lineH - st.ScrollY;
      // Hunks out of view get no button at all, so none can be hit outside the view.
      if (y + lineH < a.y || y > b.y) continue;
      const ImVec2 ba(b.x - 8 - bw, y + (lineH - bh) / 2), bb(b.x - 8, ba.y + bh);
      // The hunk's index keeps the button keys apart within one view.
      const std::string hk = k + "-take-" + std::to_string(h);
      auto take = f.Button(hk, ba, bb, "用对比的原文替换这一处改动");
      dl->AddRectFilled(ba, bb, Col(take.hovered ? p.Hover : p.Dock), 5);
      dl->AddRect(ba, bb, Col(p.BorderStrong), 5);
      f.Text(ImVec2(ba.x + 8, textTop(f, (ba.y + bb.y) / 2, 11)), label, 11, p.TextPrimary);
      // The hunk's line numbers refer to the text this diff was made from, so both must come from
      // the same call. SetText raises the version, which makes a text view on the same buffer
      // rebuild its lines.
      if (take.clicked) st.New->SetText(RevertHunk(d, hunk, st.New->Text()));
    }
  }
  ImGui::PopClipRect();
}

}  // namespace workspace
