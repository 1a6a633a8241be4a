#include "internal/core/snippets.h"

#include <array>

#include <re2/re2.h>

#include "internal/core/strings.h"

namespace core {

namespace {

// Two opening braces, optional blanks, the name, optionally "=" and a default
// without "}" (line breaks included), optional blanks, two closing braces.
// Latin-1 mode: the pattern is ASCII, and every byte of the template (valid
// UTF-8 or not) is then an ordinary character for [^}].
const RE2& placeholderPattern() {
  static const RE2 re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return RE2(R"(\{\{\s*([a-zA-Z0-9_-]+)(?:=([^}]*))?\s*\}\})", opts);
  }();
  return re;
}

struct PlaceholderMatch {
  size_t begin = 0, end = 0;
  std::string_view name, def;
};

// Calls fn with every non-overlapping match, leftmost first.
template <typename F>
void forEachPlaceholder(std::string_view tmpl, F&& fn) {
  const RE2& re = placeholderPattern();
  std::array<re2::StringPiece, 3> groups;
  size_t pos = 0;
  while (pos < tmpl.size() && re.Match(re2::StringPiece(tmpl.data(), tmpl.size()), pos, tmpl.size(), RE2::UNANCHORED,
                                       groups.data(), static_cast<int>(groups.size()))) {
    PlaceholderMatch m;
    m.begin = static_cast<size_t>(groups[0].data() - tmpl.data());
    m.end = m.begin + groups[0].size();
    m.name = std::string_view(groups[1].data(), groups[1].size());
    if (groups[2].data() != nullptr) m.def = std::string_view(groups[2].data(), groups[2].size());
    fn(m);
    pos = m.end;  // a match is never empty
  }
}

constexpr std::array<std::string_view, 8> kDangerousCommandPatterns = {
    "rm -rf /", "rm -fr /", "mkfs.", "dd if=", "shutdown", "reboot", "init 0", ":(){ :|:& };:",
};

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0, end;
  while (begin < s.size()) {
    size_t n;
    if (!IsUnicodeSpace(DecodeUTF8At(s, begin, &n))) break;
    begin += n;
  }
  end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t n;
    bool space = IsUnicodeSpace(DecodeUTF8At(s, i, &n));
    i += n;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> SplitUnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, wordStart = std::string_view::npos;
  while (i < s.size()) {
    size_t n;
    bool space = IsUnicodeSpace(DecodeUTF8At(s, i, &n));
    if (space && wordStart != std::string_view::npos) {
      out.push_back(s.substr(wordStart, i - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += n;
  }
  if (wordStart != std::string_view::npos) out.push_back(s.substr(wordStart));
  return out;
}

std::vector<TemplateVar> ExtractSnippetVars(std::string_view tmpl) {
  std::vector<TemplateVar> vars;
  forEachPlaceholder(tmpl, [&](const PlaceholderMatch& m) {
    for (const auto& v : vars) {
      if (v.Name == m.name) return;
    }
    vars.push_back(TemplateVar{std::string(m.name), std::string(TrimUnicodeSpace(m.def))});
  });
  return vars;
}

std::string RenderSnippet(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(tmpl.size());
  size_t copied = 0;
  forEachPlaceholder(tmpl, [&](const PlaceholderMatch& m) {
    out.append(tmpl.substr(copied, m.begin - copied));
    copied = m.end;
    auto it = values.find(std::string(m.name));
    if (it != values.end() && !TrimUnicodeSpace(it->second).empty()) {
      out.append(it->second);
      return;
    }
    out.append(TrimUnicodeSpace(m.def));
  });
  out.append(tmpl.substr(copied));
  return out;
}

bool IsDangerousCommand(std::string_view command) {
  // The patterns are ASCII, and no byte of a multi-byte UTF-8 sequence is
  // ASCII, so lower-casing only has to produce the ASCII results of the
  // Unicode mapping: A-Z, and the two non-ASCII letters whose lower case is
  // ASCII (U+0130 "İ" → "i", U+212A KELVIN SIGN → "k"). Every other
  // character becomes a non-ASCII stand-in that no pattern can contain.
  std::string_view trimmed = TrimUnicodeSpace(command);
  std::string lower;
  lower.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    size_t n;
    char32_t c = DecodeUTF8At(trimmed, i, &n);
    i += n;
    if (c < 0x80) {
      lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (c == 0x130) {
      lower.push_back('i');
    } else if (c == 0x212A) {
      lower.push_back('k');
    } else {
      lower.push_back('\x80');
    }
  }
  for (std::string_view p : kDangerousCommandPatterns) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace core
