/*
 * Keeps an editable text with its undo history and saved state, picks a language name for a file,
 * and compares two texts line by line. DiffTexts splits both texts with SplitLines, turns dtl's
 * edit script into rows and groups the differing rows into hunks. RevertHunk takes that diff and
 * one of its hunks and builds the new text with the old lines back in place. The hunks hold line
 * positions, so they fit only the pair of texts they came from, and a changed text needs a fresh
 * diff.
 */
#include "internal/ui/files/textbuf.h"

#include <algorithm>
#include <cctype>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <dtl/dtl.hpp>
#pragma GCC diagnostic pop

namespace workspace {

// Setting the same text adds neither an undo step nor a version. Each step stores the whole
// previous text, and saved_ is left alone.
void TextBuffer::SetText(std::string text) {
  if (text == text_) return;
  undo_.push_back(std::move(text_));
  text_ = std::move(text);
  version_++;
}

bool TextBuffer::Undo() {
  if (undo_.empty()) return false;
  text_ = std::move(undo_.back());
  undo_.pop_back();
  // The version goes up on undo as well, so a reader comparing versions notices the change.
  version_++;
  return true;
}

// Makes the text both current and saved, and drops the history so that Undo cannot lead back to
// the previous content.
void TextBuffer::Reset(std::string text) {
  text_ = std::move(text);
  saved_ = text_;
  undo_.clear();
  version_++;
}

// Tries whole names, then endings, then a "#!" line, and falls back to "plaintext". Names are
// lower-cased first, so "CMakeLists.txt" matches; the unsigned char parameter keeps tolower
// defined for bytes above 127.
std::string DetectLanguage(std::string_view fileName, std::string_view text) {
  std::string name(fileName);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  static const std::pair<const char*, const char*> exact[] = {
      {"dockerfile", "dockerfile"}, {"makefile", "makefile"}, {"cmakelists.txt", "cmake"}, {"nginx.conf", "nginx"}};
  // Whole names go first because "nginx.conf" would otherwise match ".conf" and come out as "ini".
  for (const auto& [n, lang] : exact) {
    if (name == n) return lang;
  }
  static const std::pair<const char*, const char*> byExt[] = {
      {".go", "go"},          {".py", "python"},     {".js", "javascript"},
      {".mjs", "javascript"}, {".ts", "typescript"}, {".tsx", "typescript"},
      {".jsx", "javascript"}, {".json", "json"},     {".yaml", "yaml"},
      {".yml", "yaml"},       {".toml", "toml"},     {".ini", "ini"},
      {".conf", "ini"},       {".sh", "shell"},      {".bash", "shell"},
      {".zsh", "shell"},      {".c", "c"},           {".h", "c"},
      {".cc", "cpp"},         {".cpp", "cpp"},       {".hpp", "cpp"},
      {".rs", "rust"},        {".java", "java"},     {".rb", "ruby"},
      {".php", "php"},        {".lua", "lua"},       {".sql", "sql"},
      {".md", "markdown"},    {".html", "html"},     {".htm", "html"},
      {".css", "css"},        {".xml", "xml"},       {".cmake", "cmake"},
      {".ps1", "powershell"}, {".env", "shell"}};
  for (const auto& [ext, lang] : byExt) {
    if (name.ends_with(ext)) return lang;
  }
  if (text.starts_with("#!")) {
    std::string_view first = text.substr(0, text.find('\n'));
    if (first.find("python") != std::string_view::npos) return "python";
    if (first.find("node") != std::string_view::npos) return "javascript";
    // Tested last because it is the loosest match: it covers "sh", "bash" and "zsh" alike.
    if (first.find("sh") != std::string_view::npos) return "shell";
  }
  return "plaintext";
}

// A final line break does not produce an extra empty line: "a\n" gives one line, "a\n\n" gives "a"
// and "", and empty text gives none.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

LineDiff DiffTexts(std::string_view oldText, std::string_view newText) {
  LineDiff d;
  d.OldLines = SplitLines(oldText);
  d.NewLines = SplitLines(newText);
  dtl::Diff<std::string, std::vector<std::string>> diff(d.OldLines, d.NewLines);
  diff.compose();
  // Walk the edit script, pairing the removed and the added lines that lie
  // between the same two common lines.
  std::vector<int> removed, added;
  // Pairs by position: two removed lines and one added give a Changed row, then a Removed row. A
  // negative index means that side has no line.
  auto flush = [&] {
    std::size_t n = std::max(removed.size(), added.size());
    for (std::size_t i = 0; i < n; i++) {
      DiffRow r;
      if (i < removed.size()) r.OldLine = removed[i];
      if (i < added.size()) r.NewLine = added[i];
      r.Kind = r.OldLine >= 0 && r.NewLine >= 0 ? DiffKind::Changed
               : r.OldLine >= 0                 ? DiffKind::Removed
                                                : DiffKind::Added;
      d.Rows.push_back(r);
    }
    removed.clear();
    added.clear();
  };
  for (const auto& [elem, info] : diff.getSes().getSequence()) {
    (void)elem;
    if (info.type == dtl::SES_DELETE) {
      // dtl counts lines from 1, while the rows index OldLines and NewLines from 0.
      removed.push_back(int(info.beforeIdx - 1));
    } else if (info.type == dtl::SES_ADD) {
      added.push_back(int(info.afterIdx - 1));
    } else {
      flush();
      d.Rows.push_back(DiffRow{DiffKind::Same, int(info.beforeIdx - 1), int(info.afterIdx - 1)});
    }
  }
  // Changes after the last common line have no common line to flush them.
  flush();
  // Hunks: runs of rows that differ, with where they sit on each side.
  int oldPos = 0, newPos = 0;
  for (std::size_t i = 0; i < d.Rows.size();) {
    const DiffRow& r = d.Rows[i];
    if (r.Kind == DiffKind::Same) {
      // The positions point just past the last common line, which places a hunk even on a side
      // where it has no lines. Going from "a b" to "a x b", the hunk has OldStart 1 with OldCount
      // 0 and NewStart 1 with NewCount 1.
      oldPos = r.OldLine + 1;
      newPos = r.NewLine + 1;
      i++;
      continue;
    }
    DiffHunk h;
    h.FirstRow = int(i);
    h.OldStart = oldPos;
    h.NewStart = newPos;
    while (i < d.Rows.size() && d.Rows[i].Kind != DiffKind::Same) {
      if (d.Rows[i].OldLine >= 0) h.OldCount++;
      if (d.Rows[i].NewLine >= 0) h.NewCount++;
      h.RowCount++;
      i++;
    }
    oldPos += h.OldCount;
    newPos += h.NewCount;
    d.Hunks.push_back(h);
  }
  return d;
}

// Joins the new lines before the hunk, the old lines of the hunk and the new lines after it. For
// the added "x" in "a x b" that is "a", nothing, then "b". OldLines is indexed without a bounds
// check, so h must come from d.
std::string RevertHunk(const LineDiff& d, const DiffHunk& h, std::string_view newText) {
  std::vector<std::string> lines;
  for (int i = 0; i < h.NewStart && i < int(d.NewLines.size()); i++) lines.push_back(d.NewLines[std::size_t(i)]);
  for (int i = 0; i < h.OldCount; i++) lines.push_back(d.OldLines[std::size_t(h.OldStart + i)]);
  for (int i = h.NewStart + h.NewCount; i < int(d.NewLines.size()); i++) lines.push_back(d.NewLines[std::size_t(i)]);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  // The text keeps its final line break when it had one.
  if (!lines.empty() && newText.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace workspace
