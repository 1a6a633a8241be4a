#include "internal/vault/masking.h"

#include <re2/re2.h>

#include "internal/core/logtext.h"
#include "internal/core/secret.h"

namespace vault {
namespace {

// The pattern works on bytes (Latin-1 mode) so that \s, \d and \b are ASCII
// only and bytes that are not valid UTF-8 still count as "any other
// character" in the negated classes.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& DottedQuad() {
  static const RE2 re("\\b(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\b", ByteOptions());
  return re;
}

// Compile the patterns once when the program starts rather than on the first
// call from some worker thread.
[[maybe_unused]] const bool kCompiled = (DottedQuad(), core::SanitizeLogText("x://"), true);

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022

void AppendBullets(std::string& out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.append(kBullet);
}

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string MaskQuads(std::string_view text) {
  const RE2& re = DottedQuad();
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  re2::StringPiece groups[5];
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 5)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    if (groups[1] == "127") {
      out.append(groups[0].data(), groups[0].size());
    } else {
      out.append(groups[1].data(), groups[1].size());
      out.push_back('.');
      AppendBullets(out, groups[2].size());
      out.push_back('.');
      AppendBullets(out, groups[3].size());
      out.push_back('.');
      out.append(groups[4].data(), groups[4].size());
    }
    // A quad is never empty, so the scan always moves forward.
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void MaskName(std::string& text, std::string_view name) {
  std::string needle(name);
  needle.push_back('@');
  std::string masked;
  AppendBullets(masked, name.size());
  masked.push_back('@');

  std::string out;
  out.reserve(text.size() + masked.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(masked);
    pos = hit + needle.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string SanitizeLogText(std::string_view text) { return core::SanitizeLogText(text); }

std::string RedactDisplay(std::string_view text, bool mask, const std::vector<std::string>& user_names) {
  if (!mask || text.empty()) return std::string(text);
  std::string out = MaskQuads(text);
  for (const std::string& raw : user_names) {
    std::string_view name = raw;
    if (!name.empty() && name.back() == '@') name.remove_suffix(1);
    while (!name.empty() && IsASCIISpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsASCIISpace(name.back())) name.remove_suffix(1);
    if (name.empty()) continue;
    MaskName(out, name);
  }
  return out;
}

// A moved-from string may keep the characters in its own small buffer.
SecretString::SecretString(SecretString&& o) noexcept : value_(std::move(o.value_)) { core::Wipe(o.value_); }

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) {
    core::Wipe(value_);
    value_ = o.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    core::Wipe(value_);
    value_ = std::move(o.value_);
    core::Wipe(o.value_);
  }
  return *this;
}

SecretString::~SecretString() { core::Wipe(value_); }

}  // namespace vault
