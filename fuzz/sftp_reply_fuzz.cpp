// Fuzzes the SFTP client's reading of what a server sends: the bytes, cut
// into pieces of sizes the input chooses, are framed into packets as the
// session frames a channel's bytes, and every packet is read as the reply to
// each kind of request, and as the version packet. Nothing may crash, hang
// or take memory the input does not pay for, and what is read must lie
// within the packet it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sftp/client.h"

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void readPacket(std::string_view pkt) {
  if (pkt.size() < 5 || pkt.size() > sftp::wire::kMaxPacket) std::abort();
  (void)sftp::wire::ParseVersion(pkt);
  auto r = sftp::wire::SplitReply(pkt);
  if (!r.ok || !within(r.body, pkt)) std::abort();
  (void)sftp::wire::ParseStatus(r.body);
  (void)sftp::wire::ParseAttrs(r.body);
  if (auto h = sftp::wire::ParseHandle(r.body); h && h->size() > r.body.size()) std::abort();
  if (auto d = sftp::wire::ParseData(r.body); d && !within(*d, r.body)) std::abort();
  if (auto names = sftp::wire::ParseNames(r.body)) {
    // Every entry is at least 12 bytes of the body.
    if (names->size() * 12 > r.body.size()) std::abort();
    std::size_t bytes = 0;
    for (const auto& e : *names) bytes += e.name.size();
    if (bytes > r.body.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the piece size (1 to 256 bytes, or all at once).
  const std::size_t piece = data[0] == 0 ? size : data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  sftp::wire::Framer framer;
  std::size_t framed = 0;
  while (!in.empty()) {
    const std::string_view part = in.substr(0, piece);
    in.remove_prefix(part.size());
    const bool ok = framer.Feed(part, [&](std::string_view pkt) {
      framed += 4 + pkt.size();
      readPacket(pkt);
    });
    if (!ok) {
      // Once broken, nothing more is taken.
      if (framer.Feed("\0\0\0\x05\x65\0\0\0\x01", [](std::string_view) { std::abort(); })) std::abort();
      break;
    }
  }
  if (framed > size) std::abort();
  return 0;
}
