// The shell scanner of the risk rating and the elevation check: reads a
// command line as a POSIX shell would split it (quoting, escapes, lists,
// pipelines, groups, substitutions, redirections, here-documents) and hands
// each simple command, with what flows into it, to a handler. Nothing is
// ever run, expanded or read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace safety::shell {

// How deep substitutions, groups and nested shells may go before the line
// is refused as too deep to read.
inline constexpr int kMaxDepth = 32;

// What a command's output may carry to the next command.
// Text as the elevation check sees it: unknown until a command says,
// literal text, text known only at run time, or a file's contents.
struct feed {
  enum kind_t { none, literal, runtime, file } kind = none;
  std::string text;  // the literal text, or the file's name
  bool outer = false;  // the line's own standard input

  // Output of one command followed by another's.
  void append(const feed& o) {
    if (o.kind == none) return;
    if (kind == none) {
      *this = o;
    } else if (kind == literal && o.kind == literal) {
      text += o.text;
    } else {
      kind = runtime;
      text.clear();
    }
  }
};

struct commandFlow {
  bool download = false;
  std::string_view sql;  // a SQL rule id or empty
  // For the elevation check: what the commands print, and, for a
  // redirection, what it feeds to standard input.
  feed out;
  feed in;

  void merge(const commandFlow& o) {
    download = download || o.download;
    if (sql.empty()) sql = o.sql;
    out.append(o.out);
  }
};

struct shellWord {
  std::string text;
  std::string raw;
  bool dynamic = false;
  commandFlow output;
  // For the elevation check: a process substitution standing as an
  // argument (a /dev/fd path to the program); output.in is what reading it
  // gives.
  bool procSub = false;
};

using Words = std::span<const shellWord>;

// What the scanner reports as it reads.
class scanHandler {
 public:
  // The elevation check reads further than the rating: what process
  // substitutions, redirections and here-documents feed, and the
  // substitutions in here-document bodies. Off while rating.
  bool checkElevation = false;
  int arithmetic = 0;  // inside $((...)): its words are no command names

  // One simple command, with what flows into it.
  virtual commandFlow command(Words words, bool inDownload, std::string_view inSQL, int depth,
                              const feed& stdinFeed) = 0;
  // Shell code found inside the text (a here-document body's substitutions).
  virtual commandFlow inspect(std::string_view script, int depth) = 0;
  virtual void syntaxError(std::string_view reason) = 0;
  virtual void tooDeep() = 0;
  virtual void forkBomb() = 0;
  // A redirection, and then the word it names (when it has one).
  virtual void redirection() = 0;
  virtual void redirectionTarget(std::string_view op, const shellWord& target) = 0;

 protected:
  ~scanHandler() = default;
};

class shellScanner {
 public:
  shellScanner(scanHandler& handler, std::string_view text) : handler_(handler), text_(text) {}
  // Reads commands until the end of the text or an unopened `closing`
  // (')' or '}'), with `input` flowing into the list.
  commandFlow scan(int depth, char closing, commandFlow input);

 private:
  struct list;
  void endCommand(list& l, int depth, bool piped);
  bool listOperator(list& l, int depth, char closing, bool& done);
  void processSubstitution(list& l, int depth, char c);
  shellWord word(int depth);
  void ansiQuoted(std::string& out);
  commandFlow backticks(int depth);
  commandFlow redirect(int depth);
  feed hereDocument(const shellWord& delimiter, bool stripTabs) const;
  void skipHereDocuments(int depth);

  bool at(std::size_t i, char c) const { return i < text_.size() && text_[i] == c; }

  scanHandler& handler_;
  std::string_view text_;
  std::size_t pos_ = 0;
  // Here-documents whose bodies start after the current line (elevation
  // check only): delimiter and whether leading tabs are stripped.
  std::vector<std::pair<shellWord, bool>> pendingDocs_;
};

}  // namespace safety::shell
