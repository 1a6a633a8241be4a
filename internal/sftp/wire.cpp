/*
 * Decodes an SFTP server's packets into typed results. SplitReply takes the type byte and request
 * id off a reply and leaves the body that the parsers from ParseStatus on read, while ParseVersion
 * takes a whole packet. Reads go through a Reader whose ok flag is tested after a run of reads.
 */
#include <algorithm>

#include "internal/sftp/client.h"
#include "internal/sftp/packet.h"

namespace sftp {

// ---- reading the server's packets ----------------------------------------------------

namespace wire {

Reply SplitReply(std::string_view packet) {
  Reply out;
  // One type byte and a four-byte id make five; a shorter packet returns before ok is set.
  if (packet.size() < 5) return out;
  out.type = static_cast<std::uint8_t>(packet[0]);
  Reader r{packet.substr(1)};
  out.id = r.u32();
  out.body = r.b;
  out.ok = true;
  return out;
}

core::Result<std::map<std::string, std::string>> ParseVersion(std::string_view packet) {
  if (packet.empty() || static_cast<std::uint8_t>(packet[0]) != FXP_VERSION) {
    return core::Fail(std::string("sftp: the server did not answer with its version"));
  }
  Reader r{packet.substr(1)};
  std::uint32_t version = r.u32();
  if (!r.ok) return core::Fail(std::string("sftp: bad version packet from the server"));
  if (version < 3) return core::Fail("sftp: unsupported protocol version " + std::to_string(version));
  std::map<std::string, std::string> ext;
  // A name and data pair cut short ends the loop and is dropped without failing the parse; a
  // repeated name keeps its last data.
  while (r.ok && !r.b.empty()) {
    std::string name(r.str());
    std::string data(r.str());
    if (r.ok) ext[name] = data;
  }
  return ext;
}

std::optional<core::Error> ParseStatus(std::string_view body) {
  Reader r{body};
  std::uint32_t code = r.u32();
  std::string msg(r.str());
  // The code arrived even though the text did not, so the error keeps the code without a message.
  if (!r.ok && body.size() >= 4) msg.clear();
  if (code == FX_OK) return std::nullopt;
  return StatusError(code, msg);
}

core::Result<FileAttrs> ParseAttrs(std::string_view body) {
  Reader r{body};
  FileAttrs a = r.attrs();
  if (!r.ok) return core::Fail(badReply());
  return a;
}

core::Result<std::string> ParseHandle(std::string_view body) {
  Reader r{body};
  std::string h(r.str());
  if (!r.ok) return core::Fail(badReply());
  return h;
}

core::Result<std::vector<DirEntry>> ParseNames(std::string_view body) {
  Reader r{body};
  std::uint32_t n = r.u32();
  // Each entry takes at least 12 bytes (two empty texts and the attribute
  // flags): a count beyond what the body can hold reserves no more.
  std::vector<DirEntry> out;
  // With a count of 1000000 and 24 bytes left, min(1000000, 24 / 12) reserves 2 entries.
  out.reserve(std::min<std::size_t>(n, r.b.size() / 12));
  for (std::uint32_t i = 0; i < n && r.ok; ++i) {
    DirEntry e;
    e.name = std::string(r.str());
    r.str();  // long name
    e.attrs = r.attrs();
    if (r.ok) out.push_back(std::move(e));
  }
  if (!r.ok) return core::Fail(badReply());
  return out;
}

// The result points into body, so the packet's bytes must outlive it.
core::Result<std::string_view> ParseData(std::string_view body) {
  Reader r{body};
  std::string_view data = r.str();
  if (!r.ok) return core::Fail(badReply());
  return data;
}

}  // namespace wire

}  // namespace sftp
