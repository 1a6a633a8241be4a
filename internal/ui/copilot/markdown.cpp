#include "internal/ui/copilot/markdown.h"

#include <md4c.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "internal/core/strings.h"

namespace workspace {

namespace {

// The common named entities and every numeric one; others stay as written.
std::string decodeEntity(std::string_view e) {
  if (e.size() > 3 && e[1] == '#') {
    const bool hex = e[2] == 'x' || e[2] == 'X';
    std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3)));
    char* end = nullptr;
    unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (!digits.empty() && end && *end == 0) {
      std::string out;
      // NUL, like a value past U+10FFFF or a surrogate, becomes U+FFFD.
      core::AppendUTF8(out, v == 0 || v > 0x10FFFF ? 0xFFFD : char32_t(v));
      return out;
    }
    return std::string(e);
  }
  static const struct {
    std::string_view name, text;
  } named[] = {{"&amp;", "&"},   {"&lt;", "<"},         {"&gt;", ">"},          {"&quot;", "\""},
               {"&apos;", "'"},  {"&nbsp;", "\u00A0"},  {"&copy;", "\u00A9"},   {"&mdash;", "\u2014"},
               {"&ndash;", "\u2013"}, {"&hellip;", "\u2026"}, {"&rarr;", "\u2192"}};
  for (const auto& n : named)
    if (n.name == e) return std::string(n.text);
  return std::string(e);
}

struct parser {
  std::string_view src;
  MarkdownDocument doc;

  int quoteDepth = 0;
  struct list {
    bool ordered = false;
    int next = 1;
  };
  std::vector<list> lists;
  int pendingMarker = -1;  // the marker of a list item whose first block is still to come

  // The leaf being filled, or none.
  MDBlock* leaf = nullptr;
  bool inCell = false;
  int strong = 0, em = 0, code = 0, link = 0, strike = 0;

  // Code block bookkeeping: the source positions of the content lines.
  std::string line;
  std::size_t firstStart = std::string_view::npos;  // first content text inside the source
  std::size_t lastEnd = std::string_view::npos;     // end of the last content text inside the source
  int newlinesBefore = 0;                           // line ends before the first content text
  int newlinesAfter = 0;                            // line ends after the last content text
  char fenceChar = 0;

  bool inSource(const char* p) const { return p >= src.data() && p < src.data() + src.size(); }

  MDBlock& startLeaf(MDBlockKind kind) {
    doc.Blocks.push_back(MDBlock{});
    MDBlock& b = doc.Blocks.back();
    b.Kind = kind;
    b.QuoteDepth = quoteDepth;
    b.ListDepth = int(lists.size());
    b.ListMarker = pendingMarker;
    pendingMarker = -1;
    leaf = &b;
    return b;
  }

  void addText(std::string_view t) {
    if (!leaf) return;
    std::vector<MDSpan>* runs = &leaf->Spans;
    if (leaf->Kind == MDBlockKind::TableRow) {
      if (!inCell) return;
      runs = &leaf->Cells.back();
    }
    MDSpan s;
    s.Strong = strong > 0;
    s.Emphasis = em > 0;
    s.Code = code > 0;
    s.Link = link > 0;
    s.Strike = strike > 0;
    if (!runs->empty()) {
      MDSpan& last = runs->back();
      if (last.Strong == s.Strong && last.Emphasis == s.Emphasis && last.Code == s.Code && last.Link == s.Link &&
          last.Strike == s.Strike) {
        last.Text += t;
        return;
      }
    }
    s.Text = std::string(t);
    runs->push_back(std::move(s));
  }

  // The line start at or before `pos`.
  std::size_t lineStart(std::size_t pos) const {
    while (pos > 0 && src[pos - 1] != '\n') pos--;
    return pos;
  }

  // The run of fence characters a line opens or closes with: container
  // markers (block quotes, list indentation) skipped; 0 when the line is not
  // a fence of `fenceChar`. With `closing`, only blanks may follow the run.
  int fenceRun(std::size_t pos, bool closing) const {
    std::size_t i = pos;
    for (;;) {
      while (i < src.size() && (src[i] == ' ' || src[i] == '\t' || src[i] == '>')) i++;
      std::size_t j = i;
      if (j < src.size() && (src[j] == '-' || src[j] == '*' || src[j] == '+')) {
        j++;
      } else {
        while (j < src.size() && src[j] >= '0' && src[j] <= '9') j++;
        if (j == i || j >= src.size() || (src[j] != '.' && src[j] != ')')) break;
        j++;
      }
      if (j >= src.size() || (src[j] != ' ' && src[j] != '\t')) break;
      i = j;
    }
    int n = 0;
    while (i < src.size() && src[i] == fenceChar) {
      n++;
      i++;
    }
    if (n < 3) return 0;
    if (closing) {
      while (i < src.size() && src[i] != '\n') {
        if (src[i] != ' ' && src[i] != '\t' && src[i] != '\r') return 0;
        i++;
      }
    }
    return n;
  }

  // Whether the code block just read ends with a closing fence: the line
  // after its last content line is a fence run at least as long as the one
  // that opened it.
  bool closedFence() const {
    if (fenceChar == 0 || lastEnd == std::string_view::npos || firstStart == std::string_view::npos) return false;
    // The opening fence: the line before the first content line, counting
    // the blank content lines above it.
    std::size_t open = lineStart(firstStart);
    for (int i = 0; i <= newlinesBefore; i++) {
      if (open == 0) return false;
      open = lineStart(open - 1);
    }
    const int opening = fenceRun(open, false);
    if (opening == 0) return false;
    std::size_t pos = lastEnd;
    for (int i = 0; i < newlinesAfter; i++) {
      pos = src.find('\n', pos);
      if (pos == std::string_view::npos) return false;
      pos++;
    }
    if (newlinesAfter == 0 || pos >= src.size()) return false;
    return fenceRun(pos, true) >= opening;
  }

  static int enterBlock(MD_BLOCKTYPE type, void* detail, void* user) {
    auto& p = *static_cast<parser*>(user);
    // A block starting ends the text of a tight list item that came before.
    if (type != MD_BLOCK_TH && type != MD_BLOCK_TD) p.leaf = nullptr;
    switch (type) {
      case MD_BLOCK_QUOTE: p.quoteDepth++; break;
      case MD_BLOCK_UL: p.lists.push_back({false, 1}); break;
      case MD_BLOCK_OL: p.lists.push_back({true, int(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start)}); break;
      case MD_BLOCK_LI:
        if (!p.lists.empty()) {
          auto& l = p.lists.back();
          p.pendingMarker = l.ordered ? l.next++ : 0;
        }
        break;
      case MD_BLOCK_P: p.startLeaf(MDBlockKind::Paragraph); break;
      case MD_BLOCK_H: p.startLeaf(MDBlockKind::Heading).Level = int(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level); break;
      case MD_BLOCK_HR: p.startLeaf(MDBlockKind::Rule); p.leaf = nullptr; break;
      case MD_BLOCK_HTML: p.startLeaf(MDBlockKind::Html); break;
      case MD_BLOCK_TR: p.startLeaf(MDBlockKind::TableRow); break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (p.leaf && p.leaf->Kind == MDBlockKind::TableRow) {
          p.leaf->Cells.emplace_back();
          p.leaf->Header = type == MD_BLOCK_TH;
          p.inCell = true;
        }
        break;
      case MD_BLOCK_CODE: {
        auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        MDBlock& b = p.startLeaf(MDBlockKind::Code);
        b.Fenced = d->fence_char != 0;
        if (d->info.text && d->info.size > 0) b.Info.assign(d->info.text, d->info.size);
        p.fenceChar = d->fence_char;
        p.line.clear();
        p.firstStart = p.lastEnd = std::string_view::npos;
        p.newlinesBefore = p.newlinesAfter = 0;
        break;
      }
      default: break;
    }
    return 0;
  }

  static int leaveBlock(MD_BLOCKTYPE type, void*, void* user) {
    auto& p = *static_cast<parser*>(user);
    switch (type) {
      case MD_BLOCK_QUOTE: p.quoteDepth--; break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!p.lists.empty()) p.lists.pop_back();
        break;
      case MD_BLOCK_LI:
        p.pendingMarker = -1;
        p.leaf = nullptr;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: p.inCell = false; break;
      case MD_BLOCK_CODE:
        if (p.leaf) {
          if (!p.line.empty()) p.leaf->Lines.push_back(p.line);
          p.leaf->Closed = p.leaf->Fenced && p.closedFence();
        }
        p.leaf = nullptr;
        break;
      case MD_BLOCK_P:
      case MD_BLOCK_H:
      case MD_BLOCK_HTML:
      case MD_BLOCK_TR: p.leaf = nullptr; break;
      default: break;
    }
    return 0;
  }

  static int enterSpan(MD_SPANTYPE type, void*, void* user) {
    auto& p = *static_cast<parser*>(user);
    switch (type) {
      case MD_SPAN_STRONG: p.strong++; break;
      case MD_SPAN_EM: p.em++; break;
      case MD_SPAN_CODE: p.code++; break;
      case MD_SPAN_A:
      case MD_SPAN_WIKILINK: p.link++; break;
      case MD_SPAN_DEL: p.strike++; break;
      default: break;
    }
    return 0;
  }

  static int leaveSpan(MD_SPANTYPE type, void*, void* user) {
    auto& p = *static_cast<parser*>(user);
    switch (type) {
      case MD_SPAN_STRONG: p.strong--; break;
      case MD_SPAN_EM: p.em--; break;
      case MD_SPAN_CODE: p.code--; break;
      case MD_SPAN_A:
      case MD_SPAN_WIKILINK: p.link--; break;
      case MD_SPAN_DEL: p.strike--; break;
      default: break;
    }
    return 0;
  }

  static int text(MD_TEXTTYPE type, const MD_CHAR* t, MD_SIZE size, void* user) {
    auto& p = *static_cast<parser*>(user);
    // The text of a tight list item comes without a paragraph of its own.
    if (!p.leaf && !p.lists.empty()) p.startLeaf(MDBlockKind::Paragraph);
    if (!p.leaf) return 0;
    const std::string_view s(t, size);
    if (p.leaf->Kind == MDBlockKind::Code) {
      if (type == MD_TEXT_NULLCHAR) {
        p.leaf->HasNul = true;
        p.line += "\uFFFD";
        return 0;
      }
      if (s == "\n") {
        p.leaf->Lines.push_back(p.line);
        p.line.clear();
        if (p.firstStart == std::string_view::npos)
          p.newlinesBefore++;
        else
          p.newlinesAfter++;
        return 0;
      }
      if (p.inSource(t) && size > 0) {
        const std::size_t off = std::size_t(t - p.src.data());
        if (p.firstStart == std::string_view::npos) p.firstStart = off;
        p.lastEnd = off + size;
        p.newlinesAfter = 0;
      }
      p.line += s;
      return 0;
    }
    switch (type) {
      case MD_TEXT_NULLCHAR: p.addText("\uFFFD"); break;
      case MD_TEXT_BR: p.addText("\n"); break;
      case MD_TEXT_SOFTBR: p.addText(" "); break;
      case MD_TEXT_ENTITY: p.addText(decodeEntity(s)); break;
      default: p.addText(s); break;
    }
    return 0;
  }
};

}  // namespace

MarkdownDocument ParseMarkdown(std::string_view text) {
  parser p;
  p.src = text;
  MD_PARSER cfg{};
  cfg.abi_version = 0;
  cfg.flags = MD_DIALECT_GITHUB;
  cfg.enter_block = &parser::enterBlock;
  cfg.leave_block = &parser::leaveBlock;
  cfg.enter_span = &parser::enterSpan;
  cfg.leave_span = &parser::leaveSpan;
  cfg.text = &parser::text;
  // Leaf blocks never nest: `leaf` always points at the last block, taken
  // after the push that may have moved the others.
  if (md_parse(text.data(), MD_SIZE(text.size()), &cfg, &p) != 0) {
    MarkdownDocument plain;
    MDBlock b;
    b.Spans.push_back(MDSpan{std::string(text)});
    plain.Blocks.push_back(std::move(b));
    return plain;
  }
  return std::move(p.doc);
}

std::string SpansText(const std::vector<MDSpan>& spans) {
  std::string out;
  for (const auto& s : spans) out += s.Text;
  return out;
}

std::string aiShellFence(const MarkdownDocument& doc, std::size_t index) {
  if (index >= doc.Blocks.size()) return {};
  const MDBlock& b = doc.Blocks[index];
  if (b.Kind != MDBlockKind::Code || !b.Fenced || !b.Closed || b.Lines.empty() || b.HasNul) return {};
  std::string info = core::TrimmedCopy(b.Info);
  std::transform(info.begin(), info.end(), info.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  static const char* const shells[] = {"", "sh", "cmd", "zsh", "bash", "shell", "powershell"};
  if (std::find_if(std::begin(shells), std::end(shells), [&](const char* s) { return info == s; }) ==
      std::end(shells))
    return {};
  auto blank = [](const std::string& l) { return l.find_first_not_of(" \t\r\v\f") == std::string::npos; };
  std::size_t first = 0, last = b.Lines.size();
  while (first < last && blank(b.Lines[first])) first++;
  while (last > first && blank(b.Lines[last - 1])) last--;
  std::string cmd;
  for (std::size_t i = first; i < last; i++) {
    if (i > first) cmd += '\n';
    cmd += b.Lines[i];
  }
  if (cmd.find('\0') != std::string::npos) return {};
  return cmd;
}

}  // namespace workspace
