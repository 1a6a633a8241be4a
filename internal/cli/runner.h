// The `cli` subcommand: one command against the saved hosts of a data
// directory, its Go-flag-style options, text tables and JSON output, and the
// subcommand router that sends `cli` and `mcp serve` here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/mcp/service.h"

namespace cli {

// The parsed command line.
struct arguments {
  std::string command;
  std::string ref;
  std::string firstPath;
  std::string secondPath;
  std::string script;
  std::string cwd;
  std::string runAs;
  std::string stdin;
  std::string host;
  std::int64_t maxBytes = 0;
  std::int64_t maxLines = 0;
  std::int64_t timeout = 0;
  std::int64_t limit = 0;
  bool json = false;
  bool sudo = false;
};

// The outcome of parsing: the arguments, whether help was asked for, or a
// usage error.
struct parsed {
  arguments args;
  bool help = false;
  std::optional<core::Error> err;
};
parsed parseArgs(const std::vector<std::string>& words);

// Runs one command; the exit code.
int Run(const core::Context& ctx, const std::string& dataDir, const std::vector<std::string>& args, int outFd,
        mcp::ServiceOptions opts, int errFd);

extern const char* const kHelpText;

// Text in columns: cells separated by tabs, each column as wide as its widest
// cell (in characters) plus two blanks; the last cell of a line unpadded.
std::string tabTable(const std::vector<std::vector<std::string>>& rows);
// Compact JSON re-indented by two blanks per level.
std::string indentJSON(std::string_view compact);

// ---- printing --------------------------------------------------------------------
// Text from outside shown escaped (mcp::Printable).
std::string Printable(std::string_view text);
// Each line of `message` Printable and ended by a line break.
std::string PrintableLines(std::string_view message);

// ---- router ----------------------------------------------------------------------

struct splitResult {
  std::string word;
  std::string dataDir;
  std::vector<std::string> rest;
  std::optional<core::Error> err;
};
splitResult splitSubcommandArgs(const std::vector<std::string>& args);

// The data directory: the given one, else "data" beside the executable when
// "portable.flag" lies there, else <config>/Velmora, else ~/.velmora.
std::string resolveDataDir(const std::string& option);

// Handles `cli ...` and `mcp serve`: true with the exit code when the
// arguments name a subcommand; false lets the desktop start.
bool DispatchSubcommand(const std::vector<std::string>& args, int inFd, int outFd, int errFd, int* code);

}  // namespace cli
