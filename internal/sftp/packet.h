// The SFTP packet layer shared by the session and the reply parsers: packet
// type numbers, request building and a cursor over a reply's body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sftp/client.h"

namespace sftp {

enum PacketType : std::uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
};

inline void putU32(std::string& b, std::uint32_t v) {
  char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  b.append(c, 4);
}
inline void putU64(std::string& b, std::uint64_t v) {
  putU32(b, static_cast<std::uint32_t>(v >> 32));
  putU32(b, static_cast<std::uint32_t>(v));
}
inline void putStr(std::string& b, std::string_view s) {
  putU32(b, static_cast<std::uint32_t>(s.size()));
  b.append(s);
}
inline void putAttrs(std::string& b, const FileAttrs& a) {
  std::uint32_t f = a.flags & (ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME);
  putU32(b, f);
  if (f & ATTR_SIZE) putU64(b, a.size);
  if (f & ATTR_UIDGID) {
    putU32(b, a.uid);
    putU32(b, a.gid);
  }
  if (f & ATTR_PERMISSIONS) putU32(b, a.perm);
  if (f & ATTR_ACMODTIME) {
    putU32(b, a.atime);
    putU32(b, a.mtime);
  }
}

// A cursor over a received packet body.
struct Reader {
  std::string_view b;
  bool ok = true;
  std::uint32_t u32() {
    if (b.size() < 4) {
      ok = false;
      b = {};
      return 0;
    }
    auto p = reinterpret_cast<const unsigned char*>(b.data());
    std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    b.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view str() {
    std::uint32_t n = u32();
    if (!ok || b.size() < n) {
      ok = false;
      b = {};
      return {};
    }
    auto s = b.substr(0, n);
    b.remove_prefix(n);
    return s;
  }
  FileAttrs attrs() {
    FileAttrs a;
    a.flags = u32();
    if (a.flags & ATTR_SIZE) a.size = u64();
    if (a.flags & ATTR_UIDGID) {
      a.uid = u32();
      a.gid = u32();
    }
    if (a.flags & ATTR_PERMISSIONS) a.perm = u32();
    if (a.flags & ATTR_ACMODTIME) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (a.flags & ATTR_EXTENDED) {
      std::uint32_t n = u32();
      for (std::uint32_t i = 0; i < n && ok; ++i) {
        str();
        str();
      }
    }
    return a;
  }
};

inline core::Error badReply() { return core::Error("sftp: malformed reply from the server"); }

inline core::Error unexpected(std::uint8_t type) {
  return core::Error("sftp: unexpected reply type " + std::to_string(type));
}

// A STATUS reply saying end of file (an answer to READ and READDIR).
inline bool isEOF(const Call& c) { return c.type == FXP_STATUS && Reader{c.body}.u32() == FX_EOF; }

// Why a reply is not the `want` packet: a STATUS reply's error (a malformed
// reply when it says OK), or the unexpected type. None for `want`.
inline std::optional<core::Error> replyError(const Call& c, std::uint8_t want) {
  if (c.type == want) return std::nullopt;
  if (c.type == FXP_STATUS) {
    if (auto e = wire::ParseStatus(c.body)) return e;
    return badReply();
  }
  return unexpected(c.type);
}

}  // namespace sftp
