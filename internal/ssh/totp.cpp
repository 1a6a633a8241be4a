/*
 * Turns a seed into a time-based code in two stages: parseSeed fills a TOTPParams from bare base32
 * text or, through parseOtpauth, from a URI; codeAt then decodes the key, computes an HMAC over
 * the window's number and cuts the digest down to decimal digits. Both public functions run the
 * stages in that order. The guarded one may sleep between them and moves the time forward, so that
 * codeAt lands in the next window. Parameters the URI leaves out or empty keep the defaults of
 * TOTPParams.
 */
#include "internal/ssh/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

#include "internal/core/encoding.h"
#include "internal/core/secret.h"
#include "internal/core/strings.h"

namespace ssh {

namespace {

constexpr std::int64_t kDefaultPeriod = 30;
// Puts the shifted time 40 ms inside the next window instead of right on its edge.
constexpr auto kGuardSlack = std::chrono::milliseconds(40);

// The destructor wipes the seed on error returns as well, since callers keep this struct on the
// stack.
struct TOTPParams {
  std::string secret;
  const EVP_MD* md = EVP_sha1();
  int digits = 6;
  std::int64_t period = kDefaultPeriod;
  ~TOTPParams() { core::Wipe(secret); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query "+" is a space. nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must be there: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

core::Error uriError(std::string_view cause) { return core::Error("解析 otpauth URI 失败: " + std::string(cause)); }

// Reads an otpauth:// URI. Query pairs that do not decode are dropped, as a
// lenient URL parser does; the first value of a repeated key counts.
core::Status parseOtpauth(std::string_view uri, TOTPParams& p) {
  for (char c : uri) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return core::Fail(uriError("net/url: invalid control character in URL"));
  }
  if (const auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  // In range because parseSeed has matched these ten characters, in any case, and none of them is
  // the "#" cut at above.
  std::string_view rest = uri.substr(10);  // after "otpauth://"
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (host.find(' ') != std::string_view::npos) return core::Fail(uriError("invalid character \" \" in host name"));
  // Only the validity of the escapes matters here; the decoded text is thrown away.
  if (!unescape(host, false) || !unescape(path, false)) return core::Fail(uriError("invalid URL escape"));

  std::optional<std::string> secret, algorithm, digits, period;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    auto take = [&](std::optional<std::string>& slot) {
      if (!slot) slot = std::move(*value);
    };
    if (*key == "secret")
      take(secret);
    else if (*key == "algorithm")
      take(algorithm);
    else if (*key == "digits")
      take(digits);
    else if (*key == "period")
      take(period);
    // Moving from *value leaves the optional engaged, so this also wipes values no slot took, such
    // as a repeated secret.
    if (value) core::Wipe(*value);
  }

  if (lower(host) == "hotp") return core::Fail("otpauth URI 为 HOTP 计数器类型，仅支持 TOTP");
  if (algorithm && !algorithm->empty()) {
    const std::string a = lower(*algorithm);
    if (a == "sha1") {
      p.md = EVP_sha1();
    } else if (a == "sha256") {
      p.md = EVP_sha256();
    } else if (a == "sha512") {
      p.md = EVP_sha512();
    } else {
      return core::Fail("otpauth URI 的 algorithm 参数不受支持: " + *algorithm);
    }
  }
  auto number = [](const std::string& s) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so "30s" parses as 30 with ptr at
    // the "s"; requiring ptr at the end refuses it. Overflow shows up in ec.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
  };
  if (digits && !digits->empty()) {
    auto d = number(*digits);
    if (!d || *d < 6 || *d > 8) return core::Fail("otpauth URI 的 digits 参数无效: " + *digits);
    p.digits = static_cast<int>(*d);
  }
  if (period && !period->empty()) {
    auto s = number(*period);
    // The lower bound also keeps codeAt and the guard from dividing by zero.
    if (!s || *s < 1 || *s > 86400) return core::Fail("otpauth URI 的 period 参数无效: " + *period);
    p.period = *s;
  }
  p.secret = secret.value_or("");
  if (secret) core::Wipe(*secret);
  return core::Ok();
}

core::Status parseSeed(std::string_view seed, TOTPParams& p) {
  const std::string_view text = core::TrimSpace(seed);
  if (text.size() >= 10 && lower(text.substr(0, 10)) == "otpauth://") {
    if (auto st = parseOtpauth(text, p); !st) return st;
  } else {
    p.secret = std::string(text);
  }
  std::string clean;
  for (char c : p.secret) {
    // Other characters pass through unchanged, so a wrong one is reported by the base32 decoding
    // and not silently dropped.
    if (c != ' ' && c != '-') clean.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  core::Wipe(p.secret);
  p.secret = std::move(clean);
  if (p.secret.empty()) return core::Fail("TOTP 密钥为空");
  return core::Ok();
}

core::Result<std::string> codeAt(const TOTPParams& p, std::chrono::system_clock::time_point t) {
  std::string_view b32 = p.secret;
  while (!b32.empty() && b32.back() == '=') b32.remove_suffix(1);
  auto key = core::Base32Decode(b32, false);
  if (!key) {
    // Finds the position to report: the first character outside A-Z and 2-7 or, when there is none
    // and the length is at fault, the start of the incomplete last group of eight. "JBSWY3DPE" has
    // 9 characters, so 9 - 9 % 8 = 8.
    std::size_t at = 0;
    while (at < b32.size() && ((b32[at] >= 'A' && b32[at] <= 'Z') || (b32[at] >= '2' && b32[at] <= '7'))) ++at;
    if (at == b32.size()) at = b32.size() - b32.size() % 8;
    return core::Fail("Base32 解码失败: illegal base32 data at input byte " + std::to_string(at));
  }
  core::SecretBytes k{std::span<const std::uint8_t>(*key)};
  core::Wipe(*key);

  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Time 59 with a 30 s period gives counter 1.
  const auto counter = static_cast<std::uint64_t>(secs / p.period);
  std::uint8_t msg[8];
  // RFC 6238 needs the counter as eight bytes, highest first: counter 1 becomes seven zero bytes
  // and then 1.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const std::uint8_t kEmpty[1] = {0};
  if (HMAC(p.md, k.empty() ? kEmpty : k.data(), static_cast<int>(k.size()), msg, sizeof(msg), digest, &len) ==
      nullptr) {
    return core::Fail("TOTP: HMAC failed");
  }
  // The low four bits of the last byte choose where four bytes are read. The offset is at most 15,
  // so the read ends at index 18 or before, inside even SHA-1's 20 bytes. Masking with 0x7f drops
  // the top bit and leaves a 31-bit number.
  const unsigned offset = digest[len - 1] & 0x0f;
  const std::uint32_t bin = ((std::uint32_t{digest[offset]} & 0x7f) << 24) | (std::uint32_t{digest[offset + 1]} << 16) |
                            (std::uint32_t{digest[offset + 2]} << 8) | digest[offset + 3];
  core::Wipe(digest, sizeof(digest));
  // With at most 8 digits this reaches 100000000, which fits 32 bits; 10 digits would overflow.
  std::uint32_t mod = 1;
  for (int i = 0; i < p.digits; ++i) mod *= 10;
  char buf[16];
  // Pads with leading zeros, so a remainder of 5924 becomes "005924".
  std::snprintf(buf, sizeof(buf), "%0*u", p.digits, static_cast<unsigned>(bin % mod));
  return std::string(buf);
}

}  // namespace

core::Result<std::string> GenerateTOTP(std::string_view seed, std::chrono::system_clock::time_point t) {
  TOTPParams p;
  if (auto st = parseSeed(seed, p); !st) return std::unexpected(st.error());
  return codeAt(p, t);
}

core::Result<std::string> GenerateTOTPWithWindowGuard(const core::Context& ctx, std::string_view seed,
                                                      std::chrono::system_clock::time_point t,
                                                      std::chrono::nanoseconds minRemaining) {
  TOTPParams p;
  if (auto st = parseSeed(seed, p); !st) return std::unexpected(st.error());
  if (minRemaining > std::chrono::nanoseconds::zero()) {
    const std::chrono::nanoseconds window = std::chrono::seconds(p.period);
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t into = ns % window.count();
    // The remainder takes the sign of ns, so a time before 1970 needs shifting: with a 30 s
    // period, -10 s becomes 20 s into its window.
    if (into < 0) into += window.count();
    const std::chrono::nanoseconds left = window - std::chrono::nanoseconds(into);
    // Exactly `minRemaining` left does not wait. At 28.5 s into a 30 s window with a minimum of 2
    // s, 1.5 s are left and the wait is 1.54 s.
    if (left < minRemaining) {
      const std::chrono::nanoseconds wait = left + kGuardSlack;
      // Rounded up to whole milliseconds so the sleep is not shorter than `wait`; a true result
      // means the context ended first.
      if (ctx.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(wait))) return std::unexpected(ctx.Err());
      // Moves `t` by the computed wait and does not read the clock again, so the code belongs to
      // the window right after the given time even if the sleep overran.
      t += std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
    }
  }
  return codeAt(p, t);
}

}  // namespace ssh
