// Feeds arbitrary bytes, as a reply body cut into arbitrary pieces, through
// the stream line reader and one of the four protocol event decoders. Nothing
// may crash, and a stream that ends without an error ends with exactly one
// final event, after every other event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/ai/provider/clients.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int which = data[0] & 3;
  const std::size_t piece = data[1] == 0 ? 0 : data[1];
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  static const std::shared_ptr<const provider::providerHTTP> core = [] {
    provider::ProviderProfile p;
    p.Kind = "openai_compatible";
    p.BaseURL = "https://example.invalid/v1";
    return *provider::newProviderHTTP(p, vault::SecretString("sk-fuzz-key"), nullptr);
  }();

  int finals = 0;
  bool afterFinal = false;
  provider::StreamCallback cb = [&](const provider::StreamEvent& ev) {
    if (finals > 0) afterFinal = true;
    if (ev.Done) ++finals;
  };
  const core::Context ctx;
  provider::Emit emit = provider::streamEmitter(ctx, cb);
  std::unique_ptr<provider::streamDecoder> dec;
  switch (which) {
    case 0: dec = provider::newOpenAIStream(*core, emit); break;
    case 1: dec = provider::newOllamaStream(*core, emit); break;
    case 2: dec = provider::newAnthropicStream(*core, emit); break;
    default: dec = provider::newGeminiStream(*core, emit); break;
  }
  provider::StringBody in(std::move(body), piece);
  core::Status st = provider::runStream(ctx, *core, in, *dec);
  if (afterFinal || finals > 1 || (st.has_value() != (finals == 1))) std::abort();
  if (!st && st.error().Message().find("sk-fuzz-key") != std::string::npos) std::abort();
  return 0;
}
