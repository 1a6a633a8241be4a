/*
 * Turns a typed ssh command line, or just its target, into a Connection. ParseQuickConnect splits
 * the text into words, collects options and the single target, then takes the target apart into
 * user, host and port, and returns an error at the first part it can't accept. IPv6 hosts given
 * bare or in brackets are rewritten in one canonical form, so different spellings of an address
 * give the same Host. Settings that the text doesn't give get defaults.
 */
#include "internal/core/quickconnect.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/core/hostport.h"
#include "internal/core/snippets.h"

namespace core {

namespace {

constexpr std::string_view kQuickConnectGroup = "快速连接";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool parseIPv4(std::string_view s) {
  // inet_pton refuses leading zeros, missing parts and values above 255.
  if (s.empty() || s.size() > 15 || s.find('\0') != s.npos) return false;
  // inet_pton needs a terminated string. A NUL was refused above, because the copy would seem to
  // end there and hide what follows.
  std::string z(s);
  in_addr a{};
  return inet_pton(AF_INET, z.c_str(), &a) == 1;
}

// An IPv6 address, optionally followed by "%" and a non-empty zone, written
// in canonical form: lower-case hex, the first longest run of two or more
// zero groups as "::", IPv4-mapped addresses as "::ffff:a.b.c.d".
std::optional<std::string> canonicalIPv6(std::string_view s) {
  std::string_view zone;
  // The zone is set aside because inet_pton takes only the bare address; it is put back unchanged
  // at the end.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  if (s.find(':') == s.npos || s.find('\0') != s.npos) return std::nullopt;
  std::string z(s);
  in6_addr a{};
  if (inet_pton(AF_INET6, z.c_str(), &a) != 1) return std::nullopt;

  std::array<unsigned, 8> w{};
  // The address bytes are in network order, so 0x20 and 0x01 make the group 0x2001.
  for (int i = 0; i < 8; ++i) w[i] = (unsigned{a.s6_addr[2 * i]} << 8) | a.s6_addr[2 * i + 1];

  std::string out;
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && w[i] == 0;
  if (mapped && w[5] == 0xFFFF) {
    out = "::ffff:" + std::to_string(a.s6_addr[12]) + "." + std::to_string(a.s6_addr[13]) + "." +
          std::to_string(a.s6_addr[14]) + "." + std::to_string(a.s6_addr[15]);
  } else {
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && w[j] == 0) ++j;
      // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 becomes
      // 2001:db8::1:0:0:1.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    char buf[8];
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out.append("::");
        // The group after the run is written in this same pass, since "::" already separates it.
        // For ::1 the run covers groups 0 to 6 and group 7 follows; a run that reaches the end
        // leaves nothing to write.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out.push_back(':');
      }
      auto r = std::to_chars(buf, buf + sizeof buf, w[i], 16);
      out.append(buf, r.ptr);
    }
  }
  if (!zone.empty()) out.append("%").append(zone);
  return out;
}

const RE2& hostNamePattern() {
  static const RE2 re(R"([\p{L}\p{Nd}._-]+)");
  return re;
}

}  // namespace

Result<std::int64_t> quickConnectPort(std::string_view text) {
  auto p = ParsePort(text, PortZero::Refused, PortSign::Allowed);
  if (!p) return Fail("SSH 端口应为 1–65535");
  return *p;
}

bool isQuickConnectHost(std::string_view text) {
  // Addresses are tried first, because the name pattern allows neither ":" nor "%".
  if (parseIPv4(text) || canonicalIPv6(text)) return true;
  if (text.empty()) return false;
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), hostNamePattern());
}

Result<Connection> ParseQuickConnect(std::string_view text) {
  std::vector<std::string_view> words = SplitUnicodeFields(TrimUnicodeSpace(text));
  if (words.empty()) return Fail("连接串不能为空");
  size_t i = words[0] == "ssh" ? 1 : 0;

  std::int64_t port = 22;
  std::string user;
  bool userFromOption = false;
  std::optional<std::string_view> target;
  std::vector<std::string> jumps;
  for (; i < words.size(); ++i) {
    std::string_view w = words[i];
    // The exact word must be tested before the prefix form below, which would otherwise match it
    // and read an empty port. "-p 2222" takes the next word, "-p2222" the rest of this one.
    if (w == "-p" || w == "-P") {
      if (i + 1 >= words.size()) return Fail("请填写 SSH 端口");
      auto p = quickConnectPort(words[++i]);
      if (!p) return std::unexpected(p.error());
      port = *p;
    } else if (startsWith(w, "-p") || startsWith(w, "-P")) {
      auto p = quickConnectPort(w.substr(2));
      if (!p) return std::unexpected(p.error());
      port = *p;
    } else if (w == "-l" || w == "-J") {
      if (i + 1 >= words.size() || startsWith(words[i + 1], "-")) {
        return Fail(std::string(w) + " 缺少参数");
      }
      std::string_view value = words[++i];
      if (w == "-l") {
        user = std::string(value);
        userFromOption = true;
        continue;
      }
      size_t start = 0;
      // "a,b" adds a and b, while "a,,b" and "a," produce an empty piece and are refused. A second
      // -J adds to the list, and the pieces are kept as typed.
      while (true) {
        size_t comma = value.find(',', start);
        std::string_view piece = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
        if (piece.empty()) return Fail("跳板地址不能为空");
        jumps.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (startsWith(w, "-")) {
      return Fail("快捷连接支持 -p、-l 和 -J 参数");
    } else {
      if (target) return Fail("请填写单个目标主机");
      target = w;
    }
  }
  if (!target) return Fail("未识别到目标主机地址");

  std::string_view address = *target;
  // Splitting at the last "@" lets the user name contain one: a@b@host gives user a@b.
  if (size_t at = address.rfind('@'); at != std::string_view::npos) {
    if (at == 0) return Fail("SSH 用户名不能为空");
    // A user from -l wins over the one in the target, wherever the option stands.
    if (!userFromOption) user = std::string(address.substr(0, at));
    address = address.substr(at + 1);
  }

  std::string host(address);
  std::string_view inner = address;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    inner = address.substr(1, address.size() - 2);
  }
  // IPv6 comes before the host and port split, because the colons in a bare ::1 are part of the
  // address. Brackets without a port, as in [::1], were removed for this test.
  if (auto v6 = canonicalIPv6(inner)) {
    host = *v6;
  } else if (auto hp = core::SplitHostPort(address)) {
    auto p = quickConnectPort(hp->second);
    if (!p) return std::unexpected(p.error());
    // The target is read after all options, so its port replaces one given with -p.
    port = *p;
    host = std::string(hp->first);
  }
  // This one check covers the host from each of the paths above.
  if (!isQuickConnectHost(host)) return Fail("主机地址无效");

  Connection c;
  c.GroupName = std::string(kQuickConnectGroup);
  c.AuthType = std::string(AuthAgent);
  c.KeepAliveSec = 15;
  c.MonitorEnabled = true;
  c.Name = host;
  c.Host = host;
  c.Port = port;
  // Root is used when neither -l nor the target names a user.
  c.Username = user.empty() ? "root" : user;
  if (!jumps.empty()) c.JumpChain = std::move(jumps);
  return c;
}

}  // namespace core
