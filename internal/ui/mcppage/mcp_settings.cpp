// The MCP page's state: loading and saving the switches, the audit queries,
// the client configuration text and the record formats.
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include <imgui.h>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/platform/folders.h"
#include "internal/ui/mcppage/mcppage.h"
#include "internal/ui/workspace/hooks.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

// Creates the state on first use; later calls return the same object. Posted results look it up
// here again instead of keeping a reference across threads.
MCPSettingsState& mcpSettingsState(Controller& c) {
  if (!c.MCPSettings) c.MCPSettings = std::make_shared<MCPSettingsState>();
  return *c.MCPSettings;
}

std::string auditPath(const Controller& c) {
  return (std::filesystem::path(c.DataDir) / "mcp-audit.jsonl").string();
}

std::string runningExecutablePath() {
  // The program the user starts (the command's front, when it handed the
  // desktop over to its own executable), which runs "mcp serve" too.
  std::string path = platform::ExecutablePath();
  // A replaced binary reads as "<path> (deleted)": its path no longer starts
  // this program.
  if (path.empty() || path.ends_with(" (deleted)")) return {};
  return path;
}

namespace {

// Returns the text as a complete JSON string, with its quotes and escapes, so it can be pasted
// straight into the snippet.
std::string jsonString(std::string_view s) {
  std::string out;
  core::AppendJSONString(out, s);
  return out;
}

// Falls back to the path as given when it cannot be made absolute. Normalizing works on the text
// alone: "/srv/a/../b" becomes "/srv/b" without looking at symbolic links.
std::string absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Runs `fn` on the UI thread unless the controller has closed (checked
// before queueing and again when it runs).
bool twoDigits(std::string_view s, std::size_t at, int& out) {
  // The length test comes first, so neither index can pass the end. The casts matter because
  // isdigit is undefined for negative char values. On failure `out` is left unset.
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

std::string buildMCPClientSnippet(std::string_view executablePath, std::string_view dataDir) {
  // Without a data directory the flag is left out altogether, because an empty string after
  // "--data-dir" would still be an argument.
  std::string args = dataDir.empty() ? std::string("[\"mcp\", \"serve\"]")
                                     : "[\"mcp\", \"serve\", \"--data-dir\", " + jsonString(dataDir) + "]";
  return "{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"command\": " + jsonString(executablePath) +
         ",\n      \"args\": " + args + "\n    }\n  }\n}";
}

// Reads fixed positions, moves the time to UTC and formats it; a failed check gives an empty
// string. The minimum of 20 characters is 19 up to the seconds plus a one-letter zone, so the
// fixed indexes stay in range.
std::string auditTimeText(std::string_view ts) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (ts.size() < 20) return {};
  int year = 0;
  for (int i = 0; i < 4; i++) {
    if (!std::isdigit(static_cast<unsigned char>(ts[i]))) return {};
    year = year * 10 + (ts[i] - '0');
  }
  int mon, day, hh, mm, ss;
  if (ts[4] != '-' || !twoDigits(ts, 5, mon) || ts[7] != '-' || !twoDigits(ts, 8, day)) return {};
  if ((ts[10] != 'T' && ts[10] != 't' && ts[10] != ' ') || !twoDigits(ts, 11, hh) || ts[13] != ':' ||
      !twoDigits(ts, 14, mm) || ts[16] != ':' || !twoDigits(ts, 17, ss))
    return {};
  // Position 19 follows the seconds. Fraction digits are skipped, not rounded, so "07:46:38.5Z"
  // shows as 07:46:38.
  std::size_t i = 19;
  if (i < ts.size() && ts[i] == '.') {
    std::size_t start = ++i;
    while (i < ts.size() && std::isdigit(static_cast<unsigned char>(ts[i]))) i++;
    // A dot needs at least one digit after it.
    if (i == start) return {};
  }
  int offset = 0;  // seconds east of UTC
  if (i < ts.size() && (ts[i] == 'Z' || ts[i] == 'z')) {
    i++;
  } else if (i < ts.size() && (ts[i] == '+' || ts[i] == '-')) {
    int oh, om;
    // The range tests come last because `oh` and `om` have values only after both twoDigits calls
    // succeed.
    if (!twoDigits(ts, i + 1, oh) || i + 3 >= ts.size() || ts[i + 3] != ':' || !twoDigits(ts, i + 4, om) ||
        oh > 23 || om > 59)
      return {};
    // "+08:00" gives 28800 and "-01:00" gives -3600. The offset is subtracted below, so zones east
    // of UTC move back and zones west move forward.
    offset = (oh * 3600 + om * 60) * (ts[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return {};
  }
  // Anything left after the zone makes the whole time unreadable.
  if (i != ts.size()) return {};
  // Second 60 is let through for leap seconds and shown as 59. The day is checked by ymd.ok(),
  // which knows the month's length and refuses February 30.
  if (mon < 1 || mon > 12 || hh > 23 || mm > 59 || ss > 60) return {};
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)), std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return {};
  // Example: 2026-03-01 01:30:05 with offset 28800 becomes 2026-02-28 17:30:05, so the date has to
  // be worked out again from the result.
  auto t = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss > 59 ? 59 : ss) - seconds(offset);
  // floor, unlike a truncating cast, keeps the time of day non-negative for dates before 1970 too.
  auto dp = floor<days>(t);
  year_month_day utc{dp};
  hh_mm_ss hms{t - dp};
  char buf[80];  // room for any value the compiler can imagine
  std::snprintf(buf, sizeof buf, "%02u-%02u %02d:%02d:%02d UTC", static_cast<unsigned>(utc.month()),
                static_cast<unsigned>(utc.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

void LoadMCPSettingsAsync(Controller& c) {
  auto& s = mcpSettingsState(c);
  // Both paths are set at once on the calling thread, even when there is no store to read the
  // switches from.
  s.ExecutablePath = runningExecutablePath();
  s.DataDir = absolute(c.DataDir);
  if (!c.Store) return;
  // The shared pointer keeps the controller alive until the background task is done with its
  // store.
  auto self = c.shared_from_this();
  const std::string path = auditPath(c);
  c.Tasks.Go([self, path](const core::Context& ctx) {
    // A failed read still gives the all-false record: nothing is allowed.
    auto loaded = mcp::LoadSettings(ctx, *self->Store);
    mcp::Settings settings = loaded ? *loaded : mcp::Settings{};
    auto verified = audit::VerifyChain(path);
    PostTo(self, [settings, verified](Controller& c) {
      auto& s = mcpSettingsState(c);
      s.Settings = settings;
      // A query the page started meanwhile is newer than this check.
      if (s.auditRequest == 0 && !verified.Err) s.AuditVerify = verified.Result;
    });
  });
}

void UpdateMCPSettingsAsync(Controller& c, const mcp::Settings& next) {
  auto& s = mcpSettingsState(c);
  // BusySave is set before the task starts, so a second change made before the result arrives is
  // dropped here, not queued.
  if (s.BusySave || next == s.Settings || !c.Store) return;
  s.BusySave = true;
  auto self = c.shared_from_this();
  // The write runs to its end even while the program shuts down: shutdown
  // joins the task before the store closes.
  c.Tasks.Go([self, next](const core::Context&) {
    auto st = mcp::SaveSettings(core::Context::Background(), *self->Store, next);
    const bool ok = st.has_value();
    PostTo(self, [ok, next](Controller& c) {
      auto& s = mcpSettingsState(c);
      s.BusySave = false;
      if (!ok) {
        c.PushToast(ToastKind::Error, "保存 MCP 设置失败");
        return;
      }
      // The page's copy changes after the store has accepted the write, so a failed save leaves
      // the old switches showing.
      s.Settings = next;
      c.PushToast(ToastKind::Success, "MCP 设置已保存");
    });
  });
}

void RefreshAuditLogAsync(Controller& c, std::string_view hostFilter) {
  auto& s = mcpSettingsState(c);
  // Each query takes the next number. If query 2 starts while 1 runs, result 1 finds 2 here and is
  // dropped, and AuditLoading stays set until result 2 arrives.
  const std::uint64_t request = ++s.auditRequest;
  // The copy must come before AuditHostFilter is written, because callers pass a view of that very
  // field.
  const std::string filter = core::TrimmedCopy(hostFilter);
  s.AuditHostFilter = filter;
  s.AuditLoading = true;
  s.AuditError.clear();
  auto self = c.shared_from_this();
  const std::string path = auditPath(c);
  const bool started = c.Tasks.Go([self, path, filter, request](const core::Context&) {
    // The shared pointer lets the posted function be copied without copying the records.
    auto result = std::make_shared<audit::QueryResult>(audit::VerifyAndQuery(path, filter, "", 50));
    PostTo(self, [result, request](Controller& c) {
      auto& s = mcpSettingsState(c);
      if (request != s.auditRequest) return;  // a newer query runs
      s.AuditLoading = false;
      s.AuditVerify = result->Result;
      s.AuditEntries = std::move(result->Entries);
      // The rows and the chain result are replaced even when the read failed; the error text is
      // shown beside them.
      if (result->Err) s.AuditError = "读取审计日志失败";
    });
  });
  // If the task was not started, no result will come back to clear the flag.
  if (!started) s.AuditLoading = false;
}

// The callbacks hold the controller by reference, so they must not outlive it. The page hook
// builds them anew for each draw.
MCPSettingsCallbacks mcpSettingsCallbacks(Controller& c) {
  MCPSettingsCallbacks cb;
  cb.update = [&c](const mcp::Settings& next) { UpdateMCPSettingsAsync(c, next); };
  cb.copy = [&c](const std::string& text) {
    // ImGui's clipboard call needs a current context.
    if (ImGui::GetCurrentContext()) ImGui::SetClipboardText(text.c_str());
    mcpSettingsState(c).CopiedSnippet = true;
  };
  cb.refresh = [&c](const std::string& filter) { RefreshAuditLogAsync(c, filter); };
  return cb;
}

void InstallMCPSettingsPage(Controller& c) {
  LoadMCPSettingsAsync(c);
  // The hooks live inside the controller they refer to. A shared pointer captured here would form
  // a cycle and keep it from being freed.
  c.Hooks.settingsPages[SettingsPageKey::MCP] = [&c](Frame& f, const theme::Palette& p, ImVec2 pos, float width,
                                                     bool cameIntoView) {
    auto& s = mcpSettingsState(c);
    // Queries once when the page comes into view, not on each frame, and keeps the last filter.
    if (cameIntoView) RefreshAuditLogAsync(c, s.AuditHostFilter);
    return RenderMCPSettingsPage(f, s, c.PrivacyMask, mcpSettingsCallbacks(c), p, pos, width);
  };
  c.Hooks.auditRecorded = [&c] {
    // A hidden page skips the work; coming into view runs a query anyway.
    if (c.mcpPageVisible) RefreshAuditLogAsync(c, mcpSettingsState(c).AuditHostFilter);
  };
}

}  // namespace workspace
