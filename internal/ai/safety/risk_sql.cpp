// The SQL detector: destructive statements in command text.
#include <cstring>

#include "internal/ai/safety/risk_gate.h"

namespace safety {
namespace {

using gate::kSQLDestructiveDDL;
using gate::kSQLUnboundedDelete;
using text::AsciiLower;

// Tokens are comments, quoted strings, backquoted names, words and the marks ( ) ; while other
// characters are passed over. The block-comment, single-quote and double-quote branches also
// accept the end of the text, so an unterminated one swallows the rest.
const RE2& sqlTokenPattern() {
  // Built on the first call and reused after it; C++ makes this initialisation thread-safe.
  static const RE2 re(
      R"(/\*(?s:.*?)(?:\*/|\z)|(?:--|#)[^\n]*|'(?:''|\\(?s:.)|[^'\\])*(?:'|\z)|"(?:""|\\(?s:.)|[^"\\])*(?:"|\z)|`[^`]*`|[\p{L}\p{N}_$]+|[();])");
  return re;
}

}  // namespace

std::string_view sqlRisk(std::string_view statement) {
  std::string scratch;
  // Match offsets found in v index statement below, so the two must line up byte for byte.
  const std::string_view v = text::MatchView(statement, scratch);
  int depth = 0;
  std::string prev;
  bool deleteFrom = false, whereSeen = false;
  std::string_view found;
  bool done = false;
  text::ForEachMatch(sqlTokenPattern(), v, [&](const re2::StringPiece*, std::size_t start, std::size_t end) {
    const std::string_view tok = statement.substr(start, end - start);
    if (tok == "(") {
      ++depth;
      return true;
    }
    if (tok == ")") {
      if (depth > 0) --depth;
      return true;
    }
    if (tok == ";") {
      if (depth > 0) return true;
      if (deleteFrom && !whereSeen) {
        found = kSQLUnboundedDelete;
        done = true;
        return false;
      }
      deleteFrom = whereSeen = false;
      prev.clear();
      return true;
    }
    if (depth > 0) return true;
    if (std::strchr("'\"`#-/", tok[0]) != nullptr) return true;
    std::string w = AsciiLower(tok);
    if (prev == "drop" && text::OneOf(w, {"database", "table", "schema"})) {
      found = kSQLDestructiveDDL;
      done = true;
      return false;
    }
    if (prev == "truncate" && w == "table") {
      found = kSQLDestructiveDDL;
      done = true;
      return false;
    }
    if (prev == "delete" && w == "from") {
      deleteFrom = true;
      whereSeen = false;
    } else if (deleteFrom && w == "where") {
      whereSeen = true;
    }
    prev = std::move(w);
    return true;
  });
  if (done) return found;
  // The last statement may lack a semicolon, so a bare DELETE FROM t is judged here.
  if (deleteFrom && !whereSeen) return kSQLUnboundedDelete;
  return {};
}

}  // namespace safety
