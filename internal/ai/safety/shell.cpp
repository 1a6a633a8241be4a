/*
 * Reads a shell command line byte by byte and reports each simple command to a handler, together
 * with what flows into it. scan() reads one command list: listOperator() takes separators and
 * groups, redirect() and word() take the rest, and endCommand() hands over the collected words and
 * folds the returned flow into the pipeline and the list result. Groups, subshells and $(...)
 * recurse into scan() on the same pos_, so a nested call leaves the position just after its
 * closing character. Backquotes are the exception: their body is unescaped into a copy and read by
 * a scanner of its own. Syntax errors are reported to the handler and reading goes on.
 */
#include "internal/ai/safety/shell.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <re2/re2.h>

#include "internal/ai/safety/text.h"

namespace safety::shell {

namespace {

constexpr std::string_view kSyntaxUnclosedGroup = "命令包含未闭合的子 shell";
constexpr std::string_view kSyntaxStrayBrace = "命令包含未配对的花括号";
constexpr std::string_view kSyntaxStrayParen = "命令包含未配对的括号";
constexpr std::string_view kSyntaxUnclosedQuote = "命令包含未闭合的引号";
constexpr std::string_view kSyntaxDanglingEscape = "命令包含未完成的转义";
constexpr std::string_view kSyntaxUnclosedBackquote = "命令包含未闭合的反引号";

// strchr also finds the terminating NUL of its set, so without the first test a NUL byte in the
// text would count as a boundary and end a word.
bool isBoundary(char c) { return c != '\0' && std::strchr(" \t\r\n;|&()<>", c) != nullptr; }

// RE2 has no backreferences, so the pattern captures the four names separately and isForkBomb()
// compares them. The static is compiled once, on the first call.
const RE2& forkBombPattern() {
  static const RE2 re(
      R"(^(?:(?:function)[ \t]+)?([a-zA-Z_][a-zA-Z_0-9]*|:)\s*\(\s*\)\s*\{\s*([a-zA-Z_][a-zA-Z_0-9]*|:)\s*\|\s*([a-zA-Z_][a-zA-Z_0-9]*|:)\s*&\s*;?\s*\}\s*;?\s*([a-zA-Z_][a-zA-Z_0-9]*|:))");
  return re;
}

// `:(){ :|:& };:` captures ":" four times and matches; `f(){ f|g& };f` fits the pattern but fails
// the comparison. The pattern is anchored, so s must begin at the possible function name.
bool isForkBomb(std::string_view s) {
  re2::StringPiece a, b, c, d;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), forkBombPattern(), &a, &b, &c, &d)) return false;
  return a == b && b == c && c == d;
}

}  // namespace

// One command list while it is read: the words of the command so far and
// what flows into and out of it.
struct shellScanner::list {
  commandFlow input;
  std::vector<shellWord> words;
  // pipeFlow holds what earlier stages of the pipeline gave, innerFlow the groups of the current
  // command and redirFlow its redirections. result gathers the output of the whole list.
  commandFlow pipeFlow, innerFlow, redirFlow, result;
  // True from a pipe until something follows it, so that a newline right after `|` does not end
  // the command. pipedIn is set at the same moment but lasts until the command ends.
  bool afterPipe = false;
  // The command reads the previous one's output; a redirection's input.
  bool pipedIn = false;
  feed redirIn;

  // The order is precedence: a redirection beats the pipe, and the pipe beats the input of the
  // enclosing list. A pipe whose earlier stages reported no output counts as empty literal text,
  // not as unknown.
  feed stdinFeed() const {
    if (redirIn.kind != feed::none) return redirIn;
    if (!pipedIn) return input.in;
    return pipeFlow.out.kind == feed::none ? feed{feed::literal, {}} : pipeFlow.out;
  }
  // What flows into a group or subshell opened here.
  commandFlow groupInput() const {
    commandFlow f;
    f.download = input.download || pipeFlow.download;
    f.sql = !input.sql.empty() ? input.sql : pipeFlow.sql;
    f.in = stdinFeed();
    return f;
  }
};

// May be called with no words, as after `( ... );` or at a blank line: the handler is then not
// called, but the output of groups still counts and the state is still reset. merge() leaves `in`
// alone, which is why standard input travels separately through stdinFeed().
void shellScanner::endCommand(list& l, int depth, bool piped) {
  commandFlow in = l.input;
  // merge() keeps the first SQL rule id it meets, so the order of these merges ranks the list's
  // input over the pipe and the pipe over redirections.
  in.merge(l.pipeFlow);
  in.merge(l.redirFlow);
  commandFlow out;
  if (!l.words.empty()) out = handler_.command(l.words, in.download, in.sql, depth, l.stdinFeed());
  commandFlow cmdOut = l.innerFlow;
  cmdOut.merge(out);
  l.result.merge(cmdOut);
  if (piped) {
    // Merged, not replaced: a download flag raised by the first of three stages still reaches the
    // third, whatever the middle one reports.
    l.pipeFlow.merge(cmdOut);
  } else {
    l.pipeFlow = {};
  }
  l.innerFlow = {};
  l.redirFlow = {};
  l.redirIn = {};
  // The span given to handler_.command() points into this vector, so a handler must not keep it
  // after the call.
  l.words.clear();
  l.afterPipe = piped;
  l.pipedIn = piped;
}

// Blanks, newlines, comments, groups and the list and pipe operators at
// pos_; false when none stands there. `done` is set when `closing` ends
// the list.
bool shellScanner::listOperator(list& l, int depth, char closing, bool& done) {
  const char c = text_[pos_];
  // A brace is an operator only where a command may start and a boundary or the end follows.
  // `{a,b}` and the `{}` of find stay words, and in `{ ls }` the closing brace is an argument of
  // ls, so the group stays open.
  if ((c == '{' || c == '}') && l.words.empty() && (pos_ + 1 == text_.size() || isBoundary(text_[pos_ + 1]))) {
    ++pos_;
    if (c == '{') {
      l.afterPipe = false;
      // The group's output waits in innerFlow until endCommand(), so a pipe after the closing
      // brace passes it on to the next stage.
      l.innerFlow.merge(scan(depth + 1, '}', l.groupInput()));
    } else {
      endCommand(l, depth, false);
      done = closing == '}';
      if (!done) handler_.syntaxError(kSyntaxStrayBrace);
    }
    return true;
  }
  switch (c) {
    case ' ':
    case '\t':
    case '\r': ++pos_; return true;
    case '\n':
      ++pos_;
      if (!l.afterPipe) endCommand(l, depth, false);
      // pos_ must already be past the newline, since the bodies start there. The command has been
      // ended before, so its here-document text was read ahead by hereDocument().
      if (!pendingDocs_.empty()) skipHereDocuments(depth);
      return true;
    case ';':
      endCommand(l, depth, false);
      ++pos_;
      return true;
    // Reached only where a word could start: word() swallows a `#` in mid-word, so `a#b` is one
    // word. The newline is left in place to end the command.
    case '#':
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      return true;
    case '&':
      if (at(pos_ + 1, '>')) return false;  // "&>" redirection
      endCommand(l, depth, false);
      ++pos_;
      if (at(pos_, '&')) ++pos_;
      return true;
    case '(':
      // In `f() { ls; }` the word f is handed over as a command here, `()` then reads as an empty
      // subshell, and the brace finds no words before it and opens a group. The function body is
      // thus scanned like other commands.
      if (!l.words.empty()) endCommand(l, depth, false);
      ++pos_;
      l.afterPipe = false;
      l.innerFlow.merge(scan(depth + 1, ')', l.groupInput()));
      return true;
    case ')':
      endCommand(l, depth, false);
      ++pos_;
      done = closing == ')';
      if (!done) handler_.syntaxError(kSyntaxStrayParen);
      return true;
    case '|': {
      ++pos_;
      // `|` and `|&` both connect to the next command; `||` only separates, so the pipeline state
      // is dropped.
      bool piped = true;
      if (at(pos_, '|')) {
        ++pos_;
        piped = false;
      } else if (at(pos_, '&')) {
        ++pos_;
      }
      endCommand(l, depth, piped);
      return true;
    }
    default: return false;
  }
}

// A process substitution is an argument, a /dev/fd path: reading it gives
// the inner commands' output; what is written to it is their input, known
// only at run time (elevation check).
void shellScanner::processSubstitution(list& l, int depth, char c) {
  l.afterPipe = false;
  handler_.redirection();
  pos_ += 2;
  commandFlow inner;
  if (c == '>') inner.in.kind = feed::runtime;
  shellWord w;
  w.output = scan(depth + 1, ')', inner);
  // The command that gets the path can read from it what the inner commands print, so their output
  // becomes this word's input feed.
  w.output.in = c == '<' ? w.output.out : feed{feed::runtime, {}};
  w.text = w.raw = "/dev/fd/63";
  w.procSub = true;
  l.words.push_back(std::move(w));
}

commandFlow shellScanner::scan(int depth, char closing, commandFlow input) {
  // Moving pos_ to the end also stops the enclosing scans of this scanner; those still waiting for
  // a bracket then report an unclosed group.
  if (depth >= kMaxDepth) {
    handler_.tooDeep();
    pos_ = text_.size();
    return {};
  }
  list l;
  l.input = std::move(input);
  while (true) {
    if (pos_ >= text_.size()) {
      // The last command has no separator behind it and is handed over here, even when a bracket
      // is still missing.
      endCommand(l, depth, false);
      if (closing != 0) handler_.syntaxError(kSyntaxUnclosedGroup);
      return l.result;
    }
    bool done = false;
    if (listOperator(l, depth, closing, done)) {
      if (done) return l.result;
      continue;
    }
    const char c = text_[pos_];
    // Has to come before the redirection test, which would take the same character. While rating,
    // `<(` goes on to redirect(), which scans the inner commands itself.
    if (handler_.checkElevation && (c == '<' || c == '>') && at(pos_ + 1, '(')) {
      processSubstitution(l, depth, c);
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      l.afterPipe = false;
      commandFlow r = redirect(depth);
      // The last input redirection wins, as in `<a <b`, where b is read. Output redirections carry
      // no feed and leave an earlier one standing.
      if (r.in.kind != feed::none) l.redirIn = r.in;
      l.redirFlow.merge(r);
      continue;
    }
    // Any other byte starts a word.
    if (l.words.empty() && isForkBomb(text_.substr(pos_))) handler_.forkBomb();
    const std::size_t before = pos_;
    shellWord w = word(depth);
    if (pos_ == before) ++pos_;  // cannot happen for a non-boundary byte; keeps the scan moving
    // In `ls \` followed by a newline and ` -l`, the continuation comes back as a word with empty
    // text. Pushing it would give ls an empty argument.
    if (w.raw == "\\\n" || w.raw == "\\\r\n") continue;
    l.afterPipe = false;
    // In `2>err` the 2 is a descriptor number and is dropped; in `2 >err` a blank follows it and
    // it stays an argument. The test reads raw, so a quoted "2" also stays an argument.
    const bool fdNumber = (at(pos_, '<') || at(pos_, '>')) && !w.raw.empty() &&
                          std::all_of(w.raw.begin(), w.raw.end(), [](char d) { return d >= '0' && d <= '9'; });
    if (!fdNumber) l.words.push_back(std::move(w));
  }
}


// Builds text, the word with quotes and escapes resolved, beside raw, the source as written: `a"b
// c"'d'` gives the text `ab cd`. dynamic marks a word whose value the shell settles only when it
// runs. The boundary that ends the word is not consumed.
shellWord shellScanner::word(int depth) {
  shellWord w;
  const std::size_t start = pos_;
  bool inSingle = false, inDouble = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (inSingle) {
      if (c == '\'') {
        inSingle = false;
      } else {
        w.text += c;
      }
      ++pos_;
      continue;
    }
    if (!inDouble && isBoundary(c)) break;
    if (c == '"') {
      inDouble = !inDouble;
      ++pos_;
      continue;
    }
    if (c == '\'' && !inDouble) {
      inSingle = true;
      ++pos_;
      continue;
    }
    if (c == '$') {
      if (at(pos_ + 1, '(')) {
        w.dynamic = true;
        pos_ += 2;
        // $((...)) is arithmetic: the words in it are no command names for
        // the elevation check, though substitutions inside it run commands.
        const int arithmetic = handler_.arithmetic;
        // A plain `$(` resets the count, because its words are commands again: in `$((1+$(id)))`
        // the count is 1 around the sum and 0 while id is read. The old value is restored
        // afterwards.
        handler_.arithmetic = at(pos_, '(') ? arithmetic + 1 : 0;
        // The quote flags are local to each word() call, so quotes inside the substitution, as in
        // `"$(echo "a")"`, do not close the outer ones.
        w.output.merge(scan(depth + 1, ')', {}));
        handler_.arithmetic = arithmetic;
        w.text += "$()";
        continue;
      }
      // A `$'...'` string has a fixed value once decoded, so it does not make the word dynamic.
      if (!inDouble && at(pos_ + 1, '\'')) {
        pos_ += 2;
        ansiQuoted(w.text);
        continue;
      }
      w.dynamic = true;
      w.text += '$';
      ++pos_;
      continue;
    }
    if (c == '\\') {
      if (at(pos_ + 1, '\n')) {
        pos_ += 2;
        continue;
      }
      if (at(pos_ + 1, '\r') && at(pos_ + 2, '\n')) {
        pos_ += 3;
        continue;
      }
      if (pos_ + 1 < text_.size()) {
        const char n = text_[pos_ + 1];
        // Outside quotes a backslash takes the next character literally, so `r\m` becomes rm.
        // Inside double quotes it does so only before these four; otherwise it is kept and the
        // next character is read normally.
        if (!inDouble || n == '$' || n == '`' || n == '"' || n == '\\') {
          w.text += n;
          pos_ += 2;
          continue;
        }
      }
      w.text += '\\';
      ++pos_;
      if (pos_ == text_.size()) handler_.syntaxError(kSyntaxDanglingEscape);
      continue;
    }
    if (c == '`') {
      w.dynamic = true;
      ++pos_;
      w.output.merge(backticks(depth + 1));
      w.text += "``";
      continue;
    }
    w.text += c;
    // Unquoted, these start a glob or brace expansion, so the final argument is not known here.
    // Quoted or escaped ones stay plain text.
    if (!inDouble && (c == '*' || c == '?' || c == '[' || c == '{')) w.dynamic = true;
    ++pos_;
  }
  if (inSingle || inDouble) handler_.syntaxError(kSyntaxUnclosedQuote);
  w.raw = std::string(text_.substr(start, pos_ - start));
  return w;
}

// Enters just after `$'` and appends the decoded bytes to out up to the closing quote. `$'\x72m'`
// gives 7*16+2 = 114, which is "r", and so the text rm.
void shellScanner::ansiQuoted(std::string& out) {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '\'') {
      ++pos_;
      return;
    }
    if (c == '\\' && pos_ + 1 < text_.size()) {
      const char n = text_[pos_ + 1];
      const char* simple = std::strchr("abfnrtv", n);
      if (n != '\0' && simple != nullptr) {
        static constexpr char controls[] = {'\a', '\b', '\f', '\n', '\r', '\t', '\v'};
        out += controls[simple - "abfnrtv"];
        pos_ += 2;
        continue;
      }
      if (n == '\\' || n == '\'') {
        out += n;
        pos_ += 2;
        continue;
      }
      // Succeeds only when all `count` digits are present. The longest run asked for is eight
      // digits, which just fits 32 bits.
      auto hexRun = [&](std::size_t from, std::size_t count, std::uint32_t& v) {
        if (from + count > text_.size()) return false;
        v = 0;
        for (std::size_t k = 0; k < count; ++k) {
          const int h = text::HexDigit(text_[from + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
      };
      std::uint32_t v = 0;
      if (n == 'x' && hexRun(pos_ + 2, 2, v)) {
        out += static_cast<char>(v);
        pos_ += 4;
        continue;
      }
      if (n >= '0' && n <= '7' && pos_ + 3 < text_.size() && text_[pos_ + 2] >= '0' && text_[pos_ + 2] <= '7' &&
          text_[pos_ + 3] >= '0' && text_[pos_ + 3] <= '7') {
        v = static_cast<std::uint32_t>((n - '0') * 64 + (text_[pos_ + 2] - '0') * 8 + (text_[pos_ + 3] - '0'));
        // Three octal digits reach 511: `\162` is 64+48+2 = 114 and fits a byte, while `\400` is
        // 256 and is kept as written.
        if (v <= 255) {
          out += static_cast<char>(v);
          pos_ += 4;
          continue;
        }
      }
      if ((n == 'u' && hexRun(pos_ + 2, 4, v)) || (n == 'U' && hexRun(pos_ + 2, 8, v))) {
        // Surrogates and values above 0x10FFFF are not valid code points; such an escape stays in
        // the text as written.
        if (v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          text::AppendRune(out, v);
          pos_ += n == 'u' ? 6 : 10;
          continue;
        }
      }
      // No valid escape: the backslash is kept as a plain byte.
      out += '\\';
      ++pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const text::Rune r = text::DecodeRune(text_.substr(pos_));
      if (r.valid) {
        out.append(text_.substr(pos_, r.size));
      } else {
        text::AppendRune(out, 0xFFFD);
      }
      pos_ += r.size;
      continue;
    }
    out += c;
    ++pos_;
  }
  handler_.syntaxError(kSyntaxUnclosedQuote);
}

// Takes off one level of backslashes, so that inner backquotes written as \` become real ones and
// are read as a nested substitution by the inner scanner. An unclosed body is reported and still
// scanned.
commandFlow shellScanner::backticks(int depth) {
  std::string collected;
  bool closed = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '`') {
      ++pos_;
      closed = true;
      break;
    }
    if (c == '\\' && pos_ + 1 < text_.size() &&
        (text_[pos_ + 1] == '\\' || text_[pos_ + 1] == '$' || text_[pos_ + 1] == '`')) {
      collected += text_[pos_ + 1];
      pos_ += 2;
      continue;
    }
    collected += c;
    ++pos_;
  }
  if (!closed) handler_.syntaxError(kSyntaxUnclosedBackquote);
  shellScanner inner(handler_, collected);
  return inner.scan(depth, 0, {});
}

commandFlow shellScanner::redirect(int depth) {
  // The first match wins, so a longer operator must stand before its own prefix: `<<-` and `<<<`
  // before `<<`, `&>>` before `&>`. A lone `<` or `>` matches none and keeps the one-character
  // default.
  static constexpr std::string_view ops[] = {"&>>", "&>", ">>", ">|", ">&", "<>", "<<-", "<<<", "<<", "<&"};
  std::string_view op = text_.substr(pos_, 1);
  for (std::string_view o : ops) {
    if (text_.substr(pos_).starts_with(o)) {
      op = o;
      break;
    }
  }
  pos_ += op.size();
  handler_.redirection();
  while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  const bool input = op.find('<') != std::string_view::npos;
  if (at(pos_, '(')) {
    ++pos_;
    commandFlow f = scan(depth + 1, ')', {});
    if (input) f.in.kind = feed::runtime;
    return f;
  }
  if (pos_ < text_.size() && !isBoundary(text_[pos_])) {
    shellWord target = word(depth);
    handler_.redirectionTarget(op, target);
    commandFlow f = target.output;
    if (handler_.checkElevation) {
      if (op == "<<<") {
        f.in = target.dynamic ? feed{feed::runtime, {}} : feed{feed::literal, target.text + "\n"};
      } else if (op == "<<" || op == "<<-") {
        // The body is read ahead because the command is handed over at the end of its line, before
        // pos_ gets there. The pending entry makes skipHereDocuments() step over the same lines
        // later.
        f.in = hereDocument(target, op == "<<-");
        pendingDocs_.emplace_back(target, op == "<<-");
      } else if (op == "<") {
        // Reading /dev/null is known to give nothing, so it becomes empty literal text rather than
        // a file to look at.
        f.in = target.dynamic ? feed{feed::runtime, {}}
                              : (target.text == "/dev/null" ? feed{feed::literal, {}} : feed{feed::file, target.text});
      } else if (input) {
        f.in.kind = feed::runtime;
      }
    }
    return f;
  }
  // No word follows, as in `cat < <(ls)`: the second `<` is a boundary and is left for the next
  // turn of scan().
  return {};
}

// The body of a here-document that starts after the current line: literal
// when its delimiter was quoted or it holds no expansion. The body is still
// scanned as commands where the scan reaches it.
feed shellScanner::hereDocument(const shellWord& delimiter, bool stripTabs) const {
  std::size_t p = text_.find('\n', pos_);
  if (p == std::string_view::npos) return {feed::literal, {}};
  ++p;
  std::string body;
  // p may equal the size when the text ends in a newline; the last line is then empty and ends the
  // loop. For delimiter E, the lines "a" and "E" give the body "a" plus a newline.
  while (p <= text_.size()) {
    std::size_t e = text_.find('\n', p);
    if (e == std::string_view::npos) e = text_.size();
    std::string_view line = text_.substr(p, e - p);
    if (stripTabs) {
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    }
    if (line == delimiter.text || e == text_.size()) {
      if (line != delimiter.text) body += line;
      break;
    }
    body += line;
    body += '\n';
    p = e + 1;
  }
  // Quotes are visible only in raw, since word() has already removed them from text.
  const bool quoted = delimiter.raw.find_first_of("'\"\\") != std::string::npos;
  if (!quoted && body.find_first_of("$`") != std::string::npos) return {feed::runtime, {}};
  return {feed::literal, std::move(body)};
}

// The bodies of the pending here-documents (elevation check): their lines
// are text for the command that reads them, not commands; only the
// substitutions of a body whose delimiter was not quoted run, and they are
// read as inside double quotes.
void shellScanner::skipHereDocuments(int depth) {
  for (const auto& [delimiter, stripTabs] : pendingDocs_) {
    std::string body;
    while (pos_ < text_.size()) {
      std::size_t e = text_.find('\n', pos_);
      if (e == std::string_view::npos) e = text_.size();
      std::string_view line = text_.substr(pos_, e - pos_);
      // The last line may lack a newline; without the cap pos_ would pass the end of the text.
      pos_ = std::min(e + 1, text_.size());
      if (stripTabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      if (line == delimiter.text) break;
      body += line;
      body += '\n';
    }
    if (delimiter.raw.find_first_of("'\"\\") != std::string::npos) continue;
    if (body.find_first_of("$`") == std::string::npos) continue;
    std::string quoted = ": \"";
    for (char ch : body) {
      if (ch == '"') quoted += '\\';
      quoted += ch;
    }
    quoted += '"';
    handler_.inspect(quoted, depth + 1);
  }
  pendingDocs_.clear();
}

}  // namespace safety::shell
