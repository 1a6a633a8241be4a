// The block list of a markdown text (an assistant's reply), read with md4c:
// the leaf blocks in document order with their inline runs, and for code
// blocks their info string, content lines and whether a closing fence ends
// them. The copilot's card extraction and its reply view walk the same list,
// so a block index means the same block to both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace workspace {

enum class MDBlockKind { Paragraph, Heading, Code, Rule, Html, TableRow };

// One inline run of a paragraph, heading or table cell.
struct MDSpan {
  std::string Text;
  bool Strong = false;
  bool Emphasis = false;
  bool Code = false;
  bool Link = false;
  bool Strike = false;
  bool operator==(const MDSpan&) const = default;
};

struct MDBlock {
  MDBlockKind Kind = MDBlockKind::Paragraph;
  int Level = 0;       // heading level 1-6
  int QuoteDepth = 0;  // nesting inside block quotes
  int ListDepth = 0;   // nesting inside lists
  // The first block of a list item carries its marker: 0 for a bullet, the
  // item's number for an ordered list; -1 for every other block.
  int ListMarker = -1;
  std::vector<MDSpan> Spans;
  // Table rows: one run list per cell; Header for the head row.
  std::vector<std::vector<MDSpan>> Cells;
  bool Header = false;
  // Code blocks.
  bool Fenced = false;
  bool Closed = false;  // a closing fence follows the last content line
  std::string Info;     // the fence's info string as written
  std::vector<std::string> Lines;
  bool HasNul = false;  // the source held a NUL character inside the block
};

struct MarkdownDocument {
  std::vector<MDBlock> Blocks;
};

// Parses `text` (GitHub dialect: tables, strike-through, autolinks). Never
// fails: a text md4c cannot read gives the whole text as one paragraph.
MarkdownDocument ParseMarkdown(std::string_view text);

// The whole text of a run list.
std::string SpansText(const std::vector<MDSpan>& spans);

// The command of a closed fenced shell block (info string empty or one of
// sh, cmd, zsh, bash, shell, powershell), or empty for any other block: what
// becomes a command card of a reply.
std::string aiShellFence(const MarkdownDocument& doc, std::size_t index);

}  // namespace workspace
