// The MCP server on standard input and output: JSON-RPC 2.0, one message per
// line, eight tools over the operation service, within the permissions stored
// under "mcp_settings".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/mcp/service.h"
#include "internal/storage/store.h"

namespace mcp {

// The MCP permissions (preference "mcp_settings").
struct Settings {
  bool Enabled = false;
  // Off unless the stored settings turn it on: an agent gets no stored
  // secret by default.
  bool AllowSavedCredentials = false;
  bool AllowExec = false;
  bool AllowFileTransfer = false;
  bool AllowSudo = false;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
// The longest input line with its line break.
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024 + 2;

// The defaults decoded over by the stored record; a failure gives an all-false
// record and the error.
core::Result<Settings> LoadSettings(const core::Context& ctx, storage::Store& store);
core::Status SaveSettings(const core::Context& ctx, storage::Store& store, const Settings& s);
std::string EncodeSettings(const Settings& s);

// One top-level member of a JSON object: its decoded name and its raw value.
struct rawMember {
  std::string name;
  std::string_view raw;
};
// The members of a JSON object text (which must be valid JSON), in order;
// nothing when the text is not an object.
std::optional<std::vector<rawMember>> objectMembers(std::string_view json);

struct rpcError {
  int code = 0;
  std::string message;
};

class Server {
 public:
  Server(Service* svc, std::string version) : svc_(svc), version_(std::move(version)) {}

  // Serves until the input ends (no error) or the context ends (its error);
  // a read or write failure, or an over-long line, is returned.
  core::Status ServeStdio(const core::Context& ctx, int inFd, int outFd);

  // One input line to its response line (without "\n"); nothing for a line
  // that gets no response.
  std::optional<std::string> handleLine(const core::Context& ctx, std::string_view line);

  // A tools/call: the tool result as JSON, or a protocol error.
  std::optional<std::string> callTool(const core::Context& ctx, std::string_view params, rpcError& err);

  // Runs a tool: its result value as JSON, whether it is an error result
  // (run_command with a non-zero exit code), or the error.
  core::Result<std::string> invoke(const core::Context& ctx, const Settings& s, std::string_view name,
                                   std::string_view args, bool* isError);

  bool initialized() const { return initialized_; }

 private:
  Service* svc_;
  std::string version_;
  bool initialized_ = false;
};

inline Server NewServer(Service* svc, std::string version) { return Server(svc, std::move(version)); }

// The fixed list of the eight tools, as the "tools" array of tools/list.
std::string toolListJSON();
// A tool result with one text item.
std::string textResult(std::string_view text, bool isError);

}  // namespace mcp
