// Selection, search and links over the lines of the screen and its
// scrollback (see screen.h).
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/ui/widgets/terminal/screen.h"

namespace widgets {

// Stores both ends as given, in either order. Both are inclusive cells, and a negative first line
// means nothing is selected.
void Screen::Select(long aLine, int aCol, long bLine, int bCol) { sel_ = ScreenSelection{aLine, bLine, aCol, bCol}; }

void Screen::ExtendSelection(long bLine, int bCol) {
  sel_.BLine = bLine;
  sel_.BCol = bCol;
}

std::string Screen::SelectionText() const {
  if (sel_.ALine < 0) return {};
  long al = sel_.ALine, bl = sel_.BLine;
  int ac = sel_.ACol, bc = sel_.BCol;
  // A drag upward or leftward leaves the second end before the first. Pairs compare by line, then
  // column.
  if (std::pair(bl, bc) < std::pair(al, ac)) {
    std::swap(al, bl);
    std::swap(ac, bc);
  }
  std::string out;
  for (long line = std::max(al, FirstLine()); line <= bl && line < EndLine(); line++) {
    const Line& ln = LineAt(line);
    int from = line == al ? ac : 0;
    int to = line == bl ? bc : int(ln.cells.size()) - 1;
    Line part;
    for (int c = from; c <= to && c < int(ln.cells.size()); c++) part.cells.push_back(ln.cells[std::size_t(c)]);
    // Combining marks are keyed by column, so they shift with the copied cells: a mark at column 8
    // of a part starting at 6 becomes column 2.
    for (const auto& [ec, ex] : ln.extra) {
      if (ec >= from && ec <= to) part.extra.emplace_back(ec - from, ex);
    }
    if (line != al) out += '\n';
    out += LineText(part);
  }
  return out;
}

// Direction 0 rebuilds the match list; any other value only steps through the existing one.
void Screen::runSearch(int direction) {
  if (direction == 0) {
    matches_.clear();
    searchSel_ = -1;
    // An empty needle would match without ever advancing the find loop below, which would then
    // never end.
    if (searchText_.empty()) return;
    std::string needle = searchText_;
    for (auto& ch : needle) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (long line = FirstLine(); line < EndLine(); line++) {
      std::vector<int> colOf;
      std::string text = LineText(LineAt(line), &colOf);
      for (auto& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) {
        int c0 = colOf[p];
        // The match ends at the column of the byte after it, or one past the last column when it
        // ends the text: "ab" in "cab" gives columns 1 to 3, length 2.
        int c1 = p + needle.size() < colOf.size() ? colOf[p + needle.size()] : colOf.back() + 1;
        matches_.push_back(ScreenMatch{line, c0, std::max(1, c1 - c0)});
      }
    }
    // Matches run from oldest line to newest, so a fresh search starts at the one nearest the
    // bottom.
    searchSel_ = matches_.empty() ? -1 : int(matches_.size()) - 1;
  } else if (!matches_.empty()) {
    int n = int(matches_.size());
    // Adding n keeps the remainder from going negative: with 40 matches, -1 from index 0 gives 39,
    // and +1 from 39 gives 0.
    searchSel_ = ((searchSel_ < 0 ? 0 : searchSel_) + direction + n) % n;
  }
  if (searchSel_ >= 0) {
    // Bring the selected match into view.
    grid_.ShowLine(matches_[std::size_t(searchSel_)].Line);
  }
}

SearchStatus Screen::status() const {
  SearchStatus st;
  st.Text = searchText_;
  st.Total = int(matches_.size());
  st.Selected = searchSel_ < 0 ? 0 : searchSel_ + 1;
  return st;
}

SearchStatus Screen::Search(const std::string& text) {
  searchText_ = text;
  runSearch(0);
  return status();
}

// Lines may have changed since the last search, so the list is rebuilt first. The old selection is
// restored by index; if that index is gone, the step starts from the last match.
SearchStatus Screen::searchStep(int direction) {
  int old = searchSel_;
  runSearch(0);
  if (old >= 0 && old < int(matches_.size())) searchSel_ = old;
  runSearch(direction);
  return status();
}

void Screen::ClearSearch() {
  searchText_.clear();
  matches_.clear();
  searchSel_ = -1;
}

// The link (web address or file reference) around a byte of a line.
std::string ExtractLink(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return {};
  auto isDelim = [](char c) {
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '(' || c == ')' || c == '[' ||
           c == ']' || c == '{' || c == '}' || c == '`';
  };
  if (isDelim(text[offset])) return {};
  std::size_t b = offset, e = offset;
  while (b > 0 && !isDelim(text[b - 1])) b--;
  while (e < text.size() && !isDelim(text[e])) e++;
  std::string tok(text.substr(b, e - b));
  // Only trailing sentence punctuation goes; a '?' inside an address stays. A token of nothing
  // else ends up empty and gives no link.
  while (!tok.empty() &&
         (tok.back() == '.' || tok.back() == ',' || tok.back() == ';' || tok.back() == '!' || tok.back() == '?')) {
    tok.pop_back();
  }
  std::string lower = tok;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:") ||
      lower.starts_with("file://")) {
    return tok;
  }
  // A file reference: a path with a slash, or a name with an extension.
  if (tok.find('/') != std::string::npos) return tok;
  // Only the first dot counts, with text before it and a letter after: "notes.txt:3" passes,
  // "3.14" and ".profile" do not.
  auto dot = tok.find('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < tok.size() &&
      std::isalpha(static_cast<unsigned char>(tok[dot + 1]))) {
    return tok;
  }
  return {};
}

}  // namespace widgets
