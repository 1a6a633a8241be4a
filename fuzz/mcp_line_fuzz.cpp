// Fuzzes the MCP server with arbitrary input lines, over an operation
// service on an empty catalogue with every permission on (so every tool's
// arguments are decoded, and every call ends before anything is dialled).
// Each line gets at most one response: a JSON object naming "jsonrpc" 2.0.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/mcp/server.h"
#include "internal/mcp/service.h"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<mcp::Service> svc;
  Fixture() {
    char tmpl[] = "/tmp/velmora-mcpfuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const core::Context ctx;
    auto s = mcp::OpenService(ctx, dir.string(), {});
    if (!s) std::abort();
    svc = std::move(*s);
    mcp::Settings all;
    all.Enabled = all.AllowSavedCredentials = all.AllowExec = all.AllowFileTransfer = all.AllowSudo = true;
    if (!mcp::SaveSettings(ctx, svc->store(), all)) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  const core::Context ctx;
  mcp::Server server(fx.svc.get(), "2.0.0");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto out = server.handleLine(ctx, line);
    if (!out) continue;
    if (out->find('\n') != std::string::npos) std::abort();
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("jsonrpc", "") != "2.0") std::abort();
  }
  return 0;
}
