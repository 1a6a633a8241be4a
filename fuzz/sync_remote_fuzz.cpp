// Fuzzes what sync remotes send back, through the real HTTP layer: a peer on
// loopback answers every request with the fuzzed status, content type and
// body. It drives the S3 remote (manifest, record objects, the key envelope,
// and the XML error document of a refused conditional write) and the cloud
// service (its JSON replies and its server-sent event stream). Every call
// ends with a value or an error; an event taken from the stream has a
// server revision above 0.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/loopback.h"
#include "internal/sync/cloud.h"
#include "internal/sync/http.h"
#include "internal/sync/s3.h"

namespace {

struct Remotes {
  fuzzpeer::LoopbackPeer peer{true};
  velsync::HttpClient client;
  std::shared_ptr<velsync::S3Provider> s3;
  std::shared_ptr<velsync::DodiRuvazProvider> cloud;
  Remotes() {
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
    velsync::S3Config cfg;
    cfg.Endpoint = base;
    cfg.Region = "us-east-1";
    cfg.Bucket = "velmora-sync";
    cfg.Prefix = "fuzz";
    cfg.PathStyle = true;
    cfg.AccessKeyID = "AKIAFUZZ";
    cfg.SecretKey = vault::SecretString("fuzz-secret-key");
    auto s = velsync::NewS3Provider("dev-fuzz", &client, cfg);
    auto c = velsync::DodiRuvazProvider::New(base, &client);
    if (!s || !c) std::abort();
    s3 = *s;
    cloud = *c;
    velsync::AuthSession session;
    session.AccessToken = vault::SecretString("access-fuzz");
    session.RefreshToken = vault::SecretString("refresh-fuzz");
    session.DeviceID = "dev-fuzz";
    cloud->SetSession(session);
  }
};

const int kStatuses[] = {200, 201, 204, 400, 401, 404, 409, 412, 500, 501};
const char* const kTypes[] = {"application/json", "application/xml", "text/event-stream", "text/plain"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static Remotes r;
  const int op = data[0] & 7;
  const int status = kStatuses[(data[0] >> 3) % 10];
  const char* type = kTypes[data[1] & 3];
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  const core::Context ctx;
  if (op == 0) {
    // The event stream: a 200 with the event-stream type, cut off at the end.
    r.peer.Answer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n") +
                  body);
    auto q = r.cloud->SubscribeEvents(ctx);
    if (q) {
      while (auto ev = (*q)->Receive()) {
        if (ev->ServerRev <= 0) std::abort();
      }
      // The stream's reader runs on a thread of its own that lets go of the
      // queue last; wait for it, so that what it frees is not taken for a
      // leak of this input.
      while (q->use_count() > 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
  r.peer.Answer(fuzzpeer::HTTPAnswer(status, type, body, "ETag: \"0a1b\"\r\n"));
  velsync::PushRecord rec;
  rec.EntityType = "snippet";
  rec.EntityID = std::string(64, 'a');
  rec.NonceB64 = "AAAAAAAAAAAAAAAA";
  rec.CiphertextB64 = "AAAA";
  switch (op) {
    case 1: (void)r.s3->Pull(ctx, 0, 50); break;
    case 2: (void)r.s3->Push(ctx, {rec}); break;
    case 3: (void)r.s3->GetKeyEnvelope(ctx); break;
    case 4: (void)r.s3->ListSnapshots(ctx); break;
    case 5: (void)r.cloud->Pull(ctx, 0, 50); break;
    case 6: (void)r.cloud->Push(ctx, {rec}); break;
    default: (void)r.cloud->ListDevices(ctx); break;
  }
  return 0;
}
