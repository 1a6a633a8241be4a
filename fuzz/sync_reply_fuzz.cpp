// Fuzzes the decoding of a sync remote's replies: pull and push answers, the
// key envelope, snapshot payloads and listings, the object store's manifest,
// the raw JSON member readers that the engine runs over record bodies, and
// the reading of one decrypted record body with its version counter.
// A reply that decodes must decode again from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/sync/codec.h"
#include "internal/sync/objectstore.h"
#include "internal/sync/provider.h"

namespace {

template <typename T>
void roundTrip(std::string_view text) {
  auto v = velsync::DecodeReply<T>(text);
  if (!v) return;
  const std::string again = velsync::EncodeJSON(*v);
  if (!velsync::DecodeReply<T>(again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 11) {
    case 0: roundTrip<velsync::PullResponse>(text); break;
    case 1: roundTrip<velsync::PushResponse>(text); break;
    case 2: roundTrip<velsync::KeyEnvelope>(text); break;
    case 3: roundTrip<velsync::SnapshotPayload>(text); break;
    case 4: roundTrip<velsync::SnapshotMeta>(text); break;
    case 5: roundTrip<velsync::ObjectManifest>(text); break;
    case 6: {
      auto m = velsync::rawMembers(text);
      auto c = velsync::canonicalObject(text);
      if (m.has_value() != c.has_value()) std::abort();
      if (c) {
        // The canonical form is a fixed point.
        auto again = velsync::canonicalObject(*c);
        if (!again || *again != *c) std::abort();
      }
      break;
    }
    case 7: (void)velsync::rawElements(text); break;
    case 8: (void)velsync::decodeSyncEntity(text); break;
    case 9: roundTrip<velsync::PushRecord>(text); break;
    default: {
      // A record body: what reads has an id and a counter of at least 0, and
      // the body written again from it reads back the same.
      auto body = velsync::parseRecordBody(text);
      if (!body) break;
      if (body->ID.empty() || body->Version < 0) std::abort();
      storage::SyncEntity e;
      e.EntityType = "snippet";
      e.EntityID = body->ID;
      e.Deleted = body->Deleted;
      if (!e.Deleted) e.Payload = body->Payload;
      auto again = velsync::entityPlaintext(e, body->Version);
      if (!again) break;  // a live body whose payload is not an object
      auto back = velsync::parseRecordBody(again->view());
      if (!back || back->ID != body->ID || back->Deleted != body->Deleted || back->Version != body->Version) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
