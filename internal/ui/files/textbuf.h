// The editor's text buffers (text, saved text, version, undo history and
// language) and the line diff the conflict view shows side by side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace workspace {

class TextBuffer {
 public:
  explicit TextBuffer(std::string text = {}) : text_(std::move(text)), saved_(text_) {}

  const std::string& Text() const { return text_; }
  const std::string& SavedText() const { return saved_; }
  // Raised by every change of the text.
  std::uint64_t Version() const { return version_; }
  // The text, line endings included, differs from the saved text.
  bool Modified() const { return text_ != saved_; }

  // An edit: the old text goes on the undo history.
  void SetText(std::string text);
  bool Undo();
  bool CanUndo() const { return !undo_.empty(); }
  // New text that is also the saved text; the undo history is cleared.
  void Reset(std::string text);
  // The current text becomes the saved text.
  void MarkSaved() { saved_ = text_; }

  const std::string& Language() const { return language_; }
  void SetLanguage(std::string lang) { language_ = std::move(lang); }

 private:
  std::string text_;
  std::string saved_;
  std::uint64_t version_ = 0;
  std::vector<std::string> undo_;
  std::string language_;
};

// A language name for syntax colouring, from the file name first and the
// first line (#!) second; "plaintext" when nothing fits.
std::string DetectLanguage(std::string_view fileName, std::string_view text);

// The lines of a text, split at LF (a CR before it stays part of the line);
// a final line break adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

enum class DiffKind { Same, Changed, Removed, Added };

// One row of the side-by-side view: a line of the old side, of the new side,
// or of both (-1 for none).
struct DiffRow {
  DiffKind Kind = DiffKind::Same;
  int OldLine = -1;
  int NewLine = -1;
};

// A run of rows that are not Same.
struct DiffHunk {
  int FirstRow = 0, RowCount = 0;
  int OldStart = 0, OldCount = 0;  // lines of the old side (0-based)
  int NewStart = 0, NewCount = 0;  // lines of the new side
};

struct LineDiff {
  std::vector<std::string> OldLines, NewLines;
  std::vector<DiffRow> Rows;
  std::vector<DiffHunk> Hunks;
};

// The line diff of two texts; removed and added lines that meet are paired
// into Changed rows.
LineDiff DiffTexts(std::string_view oldText, std::string_view newText);

// The new text with hunk `h` taken back from the old side (the per-hunk
// "revert" of the diff view).
std::string RevertHunk(const LineDiff& d, const DiffHunk& h, std::string_view newText);

}  // namespace workspace
