#include "internal/ai/safety/redact.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>

#include <re2/re2.h>

#include "internal/ai/safety/text.h"
#include "internal/core/snippets.h"
#include "internal/vault/masking.h"

namespace safety {
namespace {

constexpr std::string_view kBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // "•••"
constexpr std::string_view kMarkSecret = "[REDACTED:SECRET]";
constexpr std::string_view kMarkAuthorization = "[REDACTED:AUTHORIZATION]";
constexpr std::string_view kMarkURLCredentials = "[REDACTED:URL_CREDENTIALS]";

struct redactionRow {
  const RE2* pattern;
  int group;
  std::string marker;
};

const RE2& compile(const char* pattern) {
  // Patterns live for the whole program; RE2 objects are safe to share.
  return *new RE2(pattern);
}

const std::array<redactionRow, 6>& redactionTable() {
  static const std::array<redactionRow, 6> rows = {{
      {&compile(
           R"((?s)-----BEGIN (?:[A-Z0-9-]+ )*PRIVATE KEY-----.*?(?:-----END (?:[A-Z0-9-]+ )*PRIVATE KEY-----|\z))"),
       0, "[REDACTED:PRIVATE_KEY]"},
      {&compile(
           R"re((?i)"(?:(?:password|passwd|secret|api_key|access_key|private_key|token)|authorization)"[ \t\r\n]*:[ \t\r\n]*"((?:[^"\\]|\\(?:[\s\S]|\z))*)(?:"|\z))re"),
       1, "[REDACTED:SECRET]"},
      {&compile(
           R"re((?i)\b(?:password|passwd|secret|api_key|access_key|private_key|token)[ \t]*=[ \t]*((?:[^\s;|&<>"'\\]|\\(?:\r?\n|.|\z)|"(?:[^"\\]|\\(?:[\s\S]|\z))*(?:"|\z)|'[^']*(?:'|\z))+))re"),
       1, "[REDACTED:SECRET]"},
      {&compile(R"((?i)\bbearer[ \t]+([a-z0-9._~+/-]+=*))"), 1, "[REDACTED:BEARER]"},
      {&compile(R"(\b(?:sk-ant-|sk-|AIza|ghp_|gho_|github_pat_|xox[baprs]-)[A-Za-z0-9_-]+|\bAKIA[0-9A-Z]{16}\b)"), 0,
       "[REDACTED:API_KEY]"},
      {&compile(R"(\beyJ[0-9A-Za-z_-]*\.eyJ[0-9A-Za-z_-]*\.[0-9A-Za-z_-]+=*)"), 0, "[REDACTED:JWT]"},
  }};
  return rows;
}

const RE2& authorizationStart() {
  static const RE2& re = compile(R"((?i)\bauthorization[ \t]*:[ \t]*)");
  return re;
}
const RE2& urlCredentials() {
  static const RE2& re = compile(R"([a-zA-Z0-9+.-]+://[^:/\s]+:([^@\s]+)@)");
  return re;
}
const RE2& ipv4Pattern() {
  static const RE2& re = compile(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  return re;
}
const RE2& ipv6Candidate() {
  static const RE2& re =
      compile(R"([0-9a-fA-F:.]*:[0-9a-fA-F:.]*:[0-9a-fA-F:.]+(?:%[a-zA-Z0-9_~-]+)?|[0-9a-fA-F:]*::)");
  return re;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += text::DecodeRune(s.substr(i)).size;
  return n;
}

// An IPv6 address, optionally with a non-empty zone; IPv4-mapped forms count.
bool parsesAsIPv6(std::string_view s) {
  const std::size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  if (s.size() > 64) return false;
  char buf[65];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char addr[16];
  return inet_pton(AF_INET6, buf, addr) == 1;
}

}  // namespace

namespace {

// A span while detection runs: the replacement is a view of a static marker
// or of a string kept in the caller's arena, so no span allocates.
struct rawSpan {
  std::size_t start;
  std::size_t end;
  std::string_view replacement;
  bool address;
};

// Detection and output shared by redactContext and SanitizeContext; spans are
// produced only when asked for.
void redactInto(std::string_view src, std::size_t start, bool privacy, std::span<const std::string> secrets,
                std::string& outText, std::vector<redactedSpan>* outSpans) {
  if (start > src.size()) start = src.size();
  std::string scratch;
  const std::string_view view = text::MatchView(src, scratch);
  std::vector<rawSpan> spans;
  std::deque<std::string> arena;  // replacements computed per match (masked IPv4 addresses)
  auto add = [&](std::size_t s, std::size_t e, std::string_view replacement, bool address) {
    if (s < e) spans.push_back({s, e, replacement, address});
  };

  for (const redactionRow& row : redactionTable()) {
    text::ForEachMatch(*row.pattern, view, [&](const re2::StringPiece* g, std::size_t, std::size_t) {
      const std::size_t at = text::GroupStart(g[row.group], view);
      if (at != std::string_view::npos) add(at, at + g[row.group].size(), row.marker, false);
    });
  }

  text::ForEachMatch(authorizationStart(), view, [&](const re2::StringPiece*, std::size_t s, std::size_t e) {
    char delim = 0;
    if (s > 0 && (src[s - 1] == '"' || src[s - 1] == '\'')) delim = src[s - 1];
    std::size_t i = e;
    while (i < src.size()) {
      const char c = src[i];
      if (c == '\r' || c == '\n' || (delim != 0 && c == delim)) break;
      if (delim == '"' && c == '\\' && i + 1 < src.size()) {
        i += 2;
        continue;
      }
      ++i;
    }
    if (i > src.size()) i = src.size();
    add(e, i, kMarkAuthorization, false);
  });

  text::ForEachMatch(urlCredentials(), view, [&](const re2::StringPiece* g, std::size_t s, std::size_t e) {
    const std::string_view whole = src.substr(s, e - s);
    if (vault::SanitizeLogText(whole) == whole) return;
    const std::size_t at = text::GroupStart(g[1], view);
    if (at == std::string_view::npos) return;
    const std::string_view password = src.substr(at, g[1].size());
    if (password == vault::kRedacted) return;
    add(at, at + password.size(), kMarkURLCredentials, false);
  });

  for (const std::string& secret : secrets) {
    if (runeCount(secret) < 4) continue;
    std::size_t from = 0;
    while (true) {
      const std::size_t hit = src.find(secret, from);
      if (hit == std::string_view::npos) break;
      add(hit, hit + secret.size(), kMarkSecret, false);
      from = hit + 1;
    }
  }

  if (privacy) {
    text::ForEachMatch(ipv4Pattern(), view, [&](const re2::StringPiece*, std::size_t s, std::size_t e) {
      const std::string_view m = src.substr(s, e - s);
      std::string masked = vault::RedactDisplay(m, true, {});
      if (masked != m) add(s, e, arena.emplace_back(std::move(masked)), true);
    });
    text::ForEachMatch(ipv6Candidate(), view, [&](const re2::StringPiece*, std::size_t s, std::size_t e) {
      std::string_view m = src.substr(s, e - s);
      while (!m.empty() && m.back() == '.') m.remove_suffix(1);
      if (!m.empty() && parsesAsIPv6(m)) add(s, s + m.size(), kBullets, true);
    });
  }

  std::stable_sort(spans.begin(), spans.end(), [](const rawSpan& a, const rawSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  // Merge in place: spans[0, kept) are the kept spans.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const rawSpan& sp = spans[i];
    if (kept > 0 && sp.start < spans[kept - 1].end) {
      rawSpan& k = spans[kept - 1];
      k.end = std::max(k.end, sp.end);
      if (k.address && (!sp.address || sp.replacement == kBullets)) {
        k.replacement = sp.replacement;
        k.address = false;
      }
      continue;
    }
    spans[kept++] = sp;
  }

  outText.clear();
  outText.reserve(src.size() - start);
  std::size_t cursor = start;
  for (std::size_t i = 0; i < kept; ++i) {
    const rawSpan& sp = spans[i];
    if (sp.end <= start) continue;
    const std::size_t copyTo = std::max(sp.start, cursor);
    outText.append(src.substr(cursor, copyTo - cursor));
    const std::size_t at = outText.size();
    outText += sp.replacement;
    if (outSpans != nullptr) {
      outSpans->push_back({at, outText.size(), std::string(sp.replacement), sp.address});
    }
    cursor = sp.end;
  }
  outText.append(src.substr(cursor));
}

}  // namespace

redactedText redactContext(std::string_view src, std::size_t start, bool privacy,
                           std::span<const std::string> secrets) {
  redactedText out;
  redactInto(src, start, privacy, secrets, out.text, &out.spans);
  return out;
}

terminalRuneResult terminalRune(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b >= 0x80 && b <= 0x9F) return {b, 1};
  const text::Rune r = text::DecodeRune(s);
  return {r.cp, r.size};
}

std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Drops a control string (DCS, SOS, OSC, PM, APC) from `k` through its
  // terminator; returns the position after it.
  auto skipString = [&](std::size_t k, bool osc) {
    while (k < n) {
      if (byteAt(k) == 0x1B && k + 1 < n && s[k + 1] == '\\') return k + 2;
      const terminalRuneResult r = terminalRune(s.substr(k));
      if (r.cp == 0x9C) return k + r.size;
      if (osc && r.cp == 0x07) return k + 1;
      k += r.size;
    }
    return n;
  };
  auto skipCSI = [&](std::size_t k) {
    while (k < n && byteAt(k) >= 0x20 && byteAt(k) <= 0x3F) ++k;
    if (k < n && byteAt(k) >= 0x40 && byteAt(k) <= 0x7E) ++k;
    return k;
  };
  // Handles a C1 control whose body starts at `k`; returns the next position.
  auto c1 = [&](char32_t code, std::size_t k) {
    switch (code) {
      case 0x9B: return skipCSI(k);
      case 0x90:
      case 0x98:
      case 0x9E:
      case 0x9F: return skipString(k, false);
      case 0x9D: return skipString(k, true);
      default: return k;  // ST and other C1 controls are simply dropped
    }
  };
  while (i < n) {
    const unsigned char b = byteAt(i);
    if (b == 0x1B) {
      if (i + 1 == n) break;
      const char next = s[i + 1];
      if (next == '[' || next == 'P' || next == 'X' || next == ']' || next == '^' || next == '_' || next == '\\') {
        i = c1(static_cast<char32_t>(static_cast<unsigned char>(next) + 0x40), i + 2);
        continue;
      }
      std::size_t k = i + 1;
      while (k < n && byteAt(k) >= 0x20 && byteAt(k) <= 0x2F) ++k;
      if (k < n && byteAt(k) >= 0x30 && byteAt(k) <= 0x7E) ++k;
      i = k;
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      // A run of printable ASCII is copied in one piece.
      std::size_t k = i + 1;
      while (k < n && byteAt(k) >= 0x20 && byteAt(k) < 0x7F) ++k;
      out.append(s.substr(i, k - i));
      i = k;
      continue;
    }
    const terminalRuneResult r = terminalRune(s.substr(i));
    if (r.cp >= 0x80 && r.cp <= 0x9F) {
      i = c1(r.cp, i + r.size);
      continue;
    }
    if (r.cp == '\t' || r.cp == '\n' || r.cp == '\r') {
      out += static_cast<char>(r.cp);
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      // other C0 controls and DEL are dropped
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string SanitizeContext(std::string_view text, bool privacy, std::span<const std::string> secrets) {
  std::string out;
  redactInto(StripANSI(text), 0, privacy, secrets, out, nullptr);
  return out;
}

std::pair<std::size_t, std::size_t> contextBounds(std::string_view s, const std::vector<redactedSpan>& spans,
                                                  std::int64_t budget, bool fromEnd) {
  if (budget < 1) return {0, 0};
  const std::size_t len = s.size();
  if (static_cast<std::uint64_t>(budget) >= len) return {0, len};
  const auto b = static_cast<std::size_t>(budget);
  auto continuation = [&](std::size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  std::size_t start = 0, end = len;
  if (fromEnd) {
    start = len - b;
    while (start < len && continuation(start)) ++start;
  } else {
    end = b;
    while (end > 0 && continuation(end)) --end;
  }
  for (const redactedSpan& sp : spans) {
    if (sp.start < start && start < sp.end) start = sp.end;
    if (sp.start < end && end < sp.end) end = sp.start;
  }
  return {start, std::max(start, end)};
}

namespace {

// Each run of bytes that is not valid UTF-8 becomes one U+FFFD.
std::string validUTF8Runs(std::string&& s) {
  if (text::ValidUTF8(s)) return std::move(s);
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (!r.valid) {
      if (!inRun) out += "\xEF\xBF\xBD";
      inRun = true;
      i += 1;
      continue;
    }
    inRun = false;
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

std::size_t tailStart(std::string_view s, int lines) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == '\r' || s[end - 1] == '\n')) --end;
  int count = 0;
  for (std::size_t i = end; i-- > 0;) {
    if (s[i] == '\n' && ++count == lines) return i + 1;
  }
  return 0;
}

std::string format(const char* fmt, int n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

}  // namespace

BuiltContext BuildContext(const ContextSnapshot& snap, std::span<const std::string> secrets) {
  const int maxTail = snap.MaxTailLines < 1 ? 120 : snap.MaxTailLines;
  const std::int64_t maxBytes = snap.MaxBytes < 1 ? 12288 : snap.MaxBytes;
  struct section {
    const char* label;
    const std::string* field;
    bool tail;
  };
  const section sections[] = {
      {"Session", &snap.SessionTitle, false},
      {"Host", &snap.HostLabel, false},
      {"OS", &snap.OSInfo, false},
      {"CWD", &snap.CWD, false},
      {"Active file", &snap.ActiveFilePath, false},
      {"Last error", &snap.LastErrorOutput, false},
      {"Selected text", &snap.SelectedText, false},
      {"Active file snippet", &snap.ActiveFileSnippet, false},
      {"Terminal tail", &snap.TerminalTail, true},
  };

  BuiltContext built;
  std::string& out = built.SystemContext;
  bool sawAddress = false;
  for (const section& sec : sections) {
    if (static_cast<std::int64_t>(out.size()) >= maxBytes) break;
    const std::string cleaned = validUTF8Runs(StripANSI(*sec.field));
    const std::size_t begin = sec.tail ? tailStart(cleaned, maxTail) : 0;
    redactedText red = redactContext(cleaned, begin, snap.PrivacyMask, secrets);
    std::string& body = red.text;
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
    if (core::TrimUnicodeSpace(body).empty()) continue;

    std::string header = out.empty() ? "" : "\n\n";
    header += sec.label;
    header += ":\n";
    const std::int64_t written = static_cast<std::int64_t>(out.size());
    auto [s, e] =
        contextBounds(body, red.spans, maxBytes - written - static_cast<std::int64_t>(header.size()), sec.tail);
    if (s == e) {
      if (!out.empty()) continue;
      std::tie(s, e) = contextBounds(body, red.spans, maxBytes - written, sec.tail);
      if (s == e) continue;
      header.clear();
    }
    out += header;
    const std::string_view part = std::string_view(body).substr(s, e - s);
    out += part;
    for (const redactedSpan& sp : red.spans) {
      if (sp.start >= s && sp.end <= e) {
        ++built.RedactionCount;
        sawAddress = sawAddress || sp.address;
      }
    }
    if (sec.tail) built.TailLines = static_cast<int>(std::count(part.begin(), part.end(), '\n')) + 1;
  }

  if (built.TailLines > 0) {
    built.PreviewSummary = format("已附带 %d 行终端输出", built.TailLines);
  } else {
    built.PreviewSummary = out.empty() ? "未附带会话上下文" : "已附带会话上下文";
  }
  if (built.RedactionCount > 0) {
    built.PreviewSummary += format(" · 已脱敏 %d 处", built.RedactionCount);
    if (!sawAddress) built.PreviewSummary += "凭据";
  }
  return built;
}

}  // namespace safety
