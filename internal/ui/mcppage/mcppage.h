// The settings page "MCP 与审计": the switches that decide what outside
// agents may do through `velmora mcp serve`, the client configuration an MCP
// client needs to start that server, and the shared audit log with its
// hash-chain check.
//
// Saves and audit queries run as background tasks on copies of their inputs
// and report back to the UI thread; everything else runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/mcp/server.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

struct MCPSettingsState {
  // The stored switches; the page always shows these.
  mcp::Settings Settings;
  // Absolute path of the running executable; empty when unknown.
  std::string ExecutablePath;
  std::string DataDir;
  // The last query's records, newest first (at most 50).
  std::vector<audit::Entry> AuditEntries;
  audit::VerifyResult AuditVerify;
  std::string AuditHostFilter;
  bool AuditLoading = false;
  std::string AuditError;
  bool BusySave = false;
  // The client configuration was copied (kept for the rest of the run).
  bool CopiedSnippet = false;
  // Number of the newest audit query; older results are dropped.
  std::uint64_t auditRequest = 0;
  // The page-local help popover and the configuration preview.
  bool serverHelpOpen = false;
  bool previewOpen = false;
};

MCPSettingsState& mcpSettingsState(Controller& c);

// What the page calls back into; each may be empty (its control is then
// disabled).
struct MCPSettingsCallbacks {
  std::function<void(const mcp::Settings&)> update;
  std::function<void(const std::string&)> copy;
  std::function<void(const std::string&)> refresh;
};
MCPSettingsCallbacks mcpSettingsCallbacks(Controller& c);

// Fills the stored switches, the paths and a first chain check, and serves
// the settings dialog's MCP page.
void InstallMCPSettingsPage(Controller& c);

// Loads the switches (all off after a failed read) and checks the chain once.
void LoadMCPSettingsAsync(Controller& c);

// Stores the five switches unless a save is running or nothing changed.
void UpdateMCPSettingsAsync(Controller& c, const mcp::Settings& next);

// Re-reads and re-verifies the audit log for the trimmed host filter.
void RefreshAuditLogAsync(Controller& c, std::string_view hostFilter);

// The data directory joined with "mcp-audit.jsonl".
std::string auditPath(const Controller& c);

// The running executable's absolute path (empty when it cannot be read).
std::string runningExecutablePath();

// The MCP client configuration that starts this program's server.
std::string buildMCPClientSnippet(std::string_view executablePath, std::string_view dataDir);

// A record's RFC 3339 time as "MM-DD HH:MM:SS UTC"; empty when unreadable.
std::string auditTimeText(std::string_view timestamp);

// The host and summary of a record as the list shows them.
struct AuditEntryDisplay {
  std::string host, summary;
};
AuditEntryDisplay auditEntryDisplay(const audit::Entry& e, bool privacy);

// The page body at `pos`, `width` wide; returns its height.
float RenderMCPSettingsPage(Frame& f, MCPSettingsState& s, bool privacy, const MCPSettingsCallbacks& cb,
                            const theme::Palette& p, ImVec2 pos, float width);

}  // namespace workspace
