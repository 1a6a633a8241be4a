#include "internal/sync/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "internal/core/encoding.h"
#include "internal/core/secret.h"

namespace velsync {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and collapses inner runs of white space to one space.
std::string trimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

bool unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; }
bool unreservedOrSlash(unsigned char c) { return c == '/' || unreserved(c); }

bool signedHeader(const std::string& lname) {
  return lname.starts_with("x-amz-") || lname == "range" || lname == "content-type" || lname == "if-match" ||
         lname == "if-none-match";
}

}  // namespace

std::string AwsURIEncode(std::string_view text, bool keepSlash) {
  return PercentEncode(text, keepSlash ? unreservedOrSlash : unreserved);
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::string> parts;
  parts.reserve(params.size());
  for (const auto& [k, v] : params) parts.push_back(AwsURIEncode(k, false) + "=" + AwsURIEncode(v, false));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('&');
    out += p;
  }
  return out;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return core::HexEncode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::vector<std::uint8_t> SigMAC(std::span<const std::uint8_t> key, std::string_view text) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out.data(), &len);
  out.resize(len);
  return out;
}

void SignV4(HttpRequest& req, std::string_view body, std::chrono::system_clock::time_point when, const S3Config& cfg) {
  std::time_t tt = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char date[9], stamp[17];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string payloadHash = Sha256Hex(body);

  req.Set("X-Amz-Date", stamp);
  req.Set("X-Amz-Content-Sha256", payloadHash);
  if (!cfg.SessionToken.empty()) req.Set("X-Amz-Security-Token", cfg.SessionToken.Reveal());

  std::map<std::string, std::vector<std::string>> canon;
  auto hosts = req.Values("Host");
  canon["host"].push_back(trimAll(hosts.empty() ? req.url.HostPort() : hosts.front()));
  for (const auto& h : req.headers) {
    std::string lname = lower(h.name);
    if (signedHeader(lname)) canon[lname].push_back(trimAll(h.value));
  }
  std::string block, names;
  for (const auto& [name, values] : canon) {
    block += name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) block += (i > 0 ? "," : "") + values[i];
    block += "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  std::string uri = req.url.path.empty() ? "/" : AwsURIEncode(req.url.path, true);
  std::string canonical =
      req.method + "\n" + uri + "\n" + CanonicalQuery({}) + "\n" + block + "\n" + names + "\n" + payloadHash;
  std::string scope = std::string(date) + "/" + cfg.Region + "/s3/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + scope + "\n" + Sha256Hex(canonical);

  core::SecretBytes secret;
  secret.append("AWS4");
  secret.append(cfg.SecretKey.Reveal());
  std::vector<std::uint8_t> kDate = SigMAC(secret.span(), date);
  std::vector<std::uint8_t> kRegion = SigMAC(kDate, cfg.Region);
  std::vector<std::uint8_t> kService = SigMAC(kRegion, "s3");
  std::vector<std::uint8_t> kSigning = SigMAC(kService, "aws4_request");
  std::string signature = core::HexEncode(SigMAC(kSigning, toSign));
  secret.Reset();
  for (auto* k : {&kDate, &kRegion, &kService, &kSigning}) core::Wipe(*k);

  req.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + cfg.AccessKeyID + "/" + scope + ",SignedHeaders=" + names +
                               ",Signature=" + signature);
}

}  // namespace velsync
