#include "internal/ai/safety/redact.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <deque>

#include <re2/re2.h>

#include "internal/ai/safety/text.h"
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

std::string SanitizeContext(std::string_view text, bool privacy, std::span<const std::string> secrets) {
  std::string out;
  redactInto(StripANSI(text), 0, privacy, secrets, out, nullptr);
  return out;
}

}  // namespace safety
