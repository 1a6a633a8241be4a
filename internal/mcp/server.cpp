/*
 * Answers JSON-RPC requests read line by line from one descriptor and writes the responses to
 * another, one request at a time. ServeStdio cuts the input into lines, handleLine checks the
 * envelope and picks the method, callTool applies the stored permissions, and invoke decodes the
 * arguments and calls the operation service. The small JSON scanner at the top keeps member values
 * as raw text, so that integers and ids are judged and echoed as they were written. The tool table
 * serves both as the published schema and as the list of argument names a call may use. Tools are
 * refused until an initialize request has been answered on the same Server object.
 */
#include "internal/mcp/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "internal/ai/safety/risk.h"
#include "internal/core/scopedfd.h"
#include "internal/sftp/service.h"
#include "internal/storage/text.h"
#include "internal/vault/masking.h"

namespace mcp {

// ---- raw JSON members ----------------------------------------------------------------

namespace {

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string starting at s[i] == '"'.
std::size_t skipString(std::string_view s, std::size_t i) {
  // A backslash takes the byte after it along, so an escaped quote does not end the string. For
  // "a\"b" the scan visits offsets 1, 2, 4 and 5 and returns 6, just past the closing quote. The
  // text must be valid JSON, since an unterminated string gives an offset beyond the end.
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The end of the (valid) value starting at s[i].
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because the text is already known to
    // be valid. Strings are jumped over whole, so the brace in {"k":"}"} does not count as a
    // closing one.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null carry no end mark of their own, so they run up to the next
  // separator, closing bracket or white space.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

std::string_view trimJSONSpace(std::string_view s) {
  std::size_t a = skipSpace(s, 0);
  std::size_t b = s.size();
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Decides on the spelling, not the value: 1.0 and 1e3 are refused although they are whole numbers,
// and so are an empty text and a lone minus sign. Leading zeros pass here and are left to the JSON
// check of the callers' input.
bool isIntegerText(std::string_view raw) {
  std::size_t i = 0;
  if (i < raw.size() && raw[i] == '-') ++i;
  if (i == raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

// A raw string value re-escaped the way the writer escapes strings.
std::string escapeRawString(std::string_view raw) {
  std::string out;
  // The input keeps its quotes and existing escapes; only characters that may legally stand
  // unescaped in JSON are rewritten, so the string still decodes to the same value. The two
  // separators U+2028 and U+2029 take three bytes each, hence the extra step of 2 besides the
  // loop's own.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (raw.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (raw.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The last member whose name matches `key` without regard to case.
std::optional<std::string_view> member(const std::vector<rawMember>& ms, std::string_view key) {
  std::optional<std::string_view> found;
  // The loop does not stop at the first match, which is what makes the last duplicate win.
  for (const auto& m : ms) {
    if (storage::EqualFold(m.name, key)) found = m.raw;
  }
  return found;
}

}  // namespace

// Walks the object once with the skip functions and decodes only the names. For {"a":1, "b":[2]}
// it gives a with the text 1 and b with the text [2]. The raw values are views into the argument,
// so the caller must keep that text alive while using them. Duplicates are kept, and each caller
// decides which one counts.
std::optional<std::vector<rawMember>> objectMembers(std::string_view json) {
  if (!core::CheckJSONObject(json)) return std::nullopt;
  std::size_t i = skipSpace(json, 0);
  if (i >= json.size() || json[i] != '{') return std::nullopt;
  std::vector<rawMember> out;
  i = skipSpace(json, i + 1);
  while (i < json.size() && json[i] != '}') {
    std::size_t keyEnd = skipString(json, i);
    auto key = core::ParseJSON(json.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return std::nullopt;
    i = skipSpace(json, keyEnd);
    if (i >= json.size() || json[i] != ':') return std::nullopt;
    i = skipSpace(json, i + 1);
    std::size_t valEnd = skipValue(json, i);
    out.push_back({key->get<std::string>(), json.substr(i, valEnd - i)});
    i = skipSpace(json, valEnd);
    if (i < json.size() && json[i] == ',') i = skipSpace(json, i + 1);
  }
  return out;
}

// ---- settings ------------------------------------------------------------------------

std::string EncodeSettings(const Settings& s) {
  core::JsonWriter w;
  w.BeginObject()
      .Boolean("enabled", s.Enabled)
      .Boolean("allow_saved_credentials", s.AllowSavedCredentials)
      .Boolean("allow_exec", s.AllowExec)
      .Boolean("allow_file_transfer", s.AllowFileTransfer)
      .Boolean("allow_sudo", s.AllowSudo);
  w.EndObject();
  return w.Take();
}

core::Result<Settings> LoadSettings(const core::Context& ctx, storage::Store& store) {
  Settings s;
  bool found = false;
  auto st = store.GetPreference(
      ctx, storage::PrefMCPSettings,
      [&](std::string_view json) -> core::Status {
        auto parsed = core::ParseJSON(json);
        if (!parsed) return core::Fail(parsed.error());
        // A stored null leaves the defaults in place, the same as a null for a single field
        // further down.
        if (parsed->is_null()) return core::Ok();
        auto ms = objectMembers(json);
        if (!ms) return core::Fail("mcp_settings: not an object");
        std::pair<std::string_view, bool*> fields[] = {{"enabled", &s.Enabled},
                                                       {"allow_saved_credentials", &s.AllowSavedCredentials},
                                                       {"allow_exec", &s.AllowExec},
                                                       {"allow_file_transfer", &s.AllowFileTransfer},
                                                       {"allow_sudo", &s.AllowSudo}};
        // Members are applied in stored order, so with duplicates the last true or false stands.
        // Unknown names are passed over, while a known name with another kind of value fails the
        // whole load. Comparing the raw text is enough because JSON spells its literals in one way
        // only.
        for (const auto& m : *ms) {
          for (auto& [key, dst] : fields) {
            if (!storage::EqualFold(m.name, key)) continue;
            if (m.raw == "true") {
              *dst = true;
            } else if (m.raw == "false") {
              *dst = false;
            } else if (m.raw != "null") {
              return core::Fail("mcp_settings: " + std::string(key) + " is not a boolean");
            }
          }
        }
        return core::Ok();
      },
      &found);
  // On an error the partly filled record is dropped, so no permission read before the bad member
  // takes effect.
  if (!st) return core::Fail(st.error());
  return s;
}

core::Status SaveSettings(const core::Context& ctx, storage::Store& store, const Settings& s) {
  return store.SetPreference(ctx, storage::PrefMCPSettings, EncodeSettings(s));
}

// ---- tool list -----------------------------------------------------------------------

namespace {

// The schema of one argument. A minimum or maximum of 0 stands for no bound, which is how
// max_lines and limit come to have a minimum of 1 and no maximum. The default is ready JSON text
// and is written unquoted.
struct property {
  std::string type;
  std::string description;
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
  std::optional<std::string> defaultJSON;
  bool stringMap = false;  // additionalProperties {"type":"string","description":""}
};

// The map sorts the properties by name, so the published order does not follow the order in the
// table. The names also steer decodeArguments: a new one needs an entry in one of its target maps,
// or its value is accepted and then ignored.
struct toolInfo {
  std::string name;
  std::string description;
  std::map<std::string, property> properties;
  std::vector<std::string> required;
};

property str(std::string d) { return {"string", std::move(d), 0, 0, std::nullopt, false}; }
property integer(std::string d, std::int64_t max, std::int64_t def) {
  return {"integer", std::move(d), 1, max, std::to_string(def), false};
}
property boolean(std::string d) { return {"boolean", std::move(d), 0, 0, "false", false}; }

const char* kSessionDesc = "Saved session ID or exact case-insensitive name. Use the ID when names repeat.";

const std::vector<toolInfo>& tools() {
  // Built on the first call and kept for the life of the process, so pointers and references to
  // its entries stay valid after the function returns.
  static const std::vector<toolInfo> list = [] {
    std::vector<toolInfo> t;
    t.push_back(
        {"list_sessions", "List saved sessions that have MCP access enabled. Returns connection metadata.", {}, {}});
    t.push_back({"get_session",
                 "Read connection metadata for a session that has MCP access enabled.",
                 {{"session", str(kSessionDesc)}},
                 {"session"}});
    property env{"object", "Environment variables for the command.", 0, 0, std::nullopt, true};
    t.push_back({"run_command",
                 "Run a POSIX shell command on an approved session. Returns stdout, stderr, the exit code, and "
                 "whether the output was truncated. Requires AllowExec; sudo and run_as require AllowSudo.",
                 {{"session", str(kSessionDesc)},
                  {"command", str("POSIX shell command to execute.")},
                  {"cwd", str("Remote working directory. An invalid directory exits with code 125.")},
                  {"env", env},
                  {"stdin", str("Text to supply to the command's standard input.")},
                  {"sudo", boolean("Run with sudo.")},
                  {"run_as", str("Run as this remote user via sudo.")},
                  {"timeout_sec", integer("Command and connection timeout in seconds.", 300, 30)},
                  {"max_output_bytes", integer("Combined stdout and stderr byte budget.", 4194304, 1048576)}},
                 {"session", "command"}});
    t.push_back({"list_remote_files",
                 "List entries in a remote directory over SFTP.",
                 {{"session", str(kSessionDesc)},
                  {"remote_path", str("Remote directory path; use . for the login directory.")}},
                 {"session", "remote_path"}});
    t.push_back({"read_remote_text_file",
                 "Read a UTF-8 text preview from a remote file up to 10 MiB. Returns the text, byte and line counts, "
                 "and the truncation flag.",
                 {{"session", str(kSessionDesc)},
                  {"remote_path", str("Remote file path.")},
                  {"max_bytes", integer("Maximum UTF-8 bytes in the preview.", 2097152, 524288)},
                  {"max_lines", integer("Maximum lines in the preview.", 0, 500)}},
                 {"session", "remote_path"}});
    t.push_back({"upload_file",
                 "Upload a local file under its basename to a remote directory. Replaces an existing destination "
                 "when the SFTP server supports replacement. Requires AllowFileTransfer.",
                 {{"session", str(kSessionDesc)},
                  {"local_path", str("Path to the file on the Velmora machine.")},
                  {"remote_dir", str("Destination directory on the remote host.")}},
                 {"session", "local_path", "remote_dir"}});
    t.push_back({"download_file",
                 "Download a remote file under its basename to an existing local directory. Requires "
                 "AllowFileTransfer.",
                 {{"session", str(kSessionDesc)},
                  {"remote_path", str("Path to the remote file.")},
                  {"local_dir", str("Existing destination directory on the Velmora machine.")},
                  {"overwrite", boolean("Replace an existing local file at the destination.")}},
                 {"session", "remote_path", "local_dir"}});
    t.push_back({"list_audit_log",
                 "Read recent sanitized audit events for sessions that currently allow MCP access.",
                 {{"host", str("Return events for this host only. Omit to include all approved hosts.")},
                  {"limit", integer("Maximum recent events to read.", 0, 50)}},
                 {}});
    return t;
  }();
  return list;
}

void writeProperty(core::JsonWriter& w, const property& p) {
  w.BeginObject().Str("type", p.type).Str("description", p.description);
  w.I64OmitEmpty("minimum", p.minimum).I64OmitEmpty("maximum", p.maximum);
  if (p.defaultJSON) w.Key("default").Raw(*p.defaultJSON);
  if (p.stringMap) w.Key("additionalProperties").BeginObject().Str("type", "string").Str("description", "").EndObject();
  w.EndObject();
}

}  // namespace

std::string toolListJSON() {
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& t : tools()) {
    w.BeginObject().Str("name", t.name).Str("description", t.description).Key("inputSchema").BeginObject();
    w.Str("type", "object").Key("properties").BeginObject();
    for (const auto& [name, p] : t.properties) {
      w.Key(name);
      writeProperty(w, p);
    }
    w.EndObject();
    if (!t.required.empty()) w.Key("required").StringList(t.required);
    // Matches decodeArguments, which refuses a call that has a member the tool does not declare.
    w.Boolean("additionalProperties", false).EndObject().EndObject();
  }
  w.EndArray();
  return w.Take();
}

// The text is written as a JSON string, so a tool value that is itself JSON gets escaped once more
// and the client has to parse it a second time.
std::string textResult(std::string_view text, bool isError) {
  core::JsonWriter w;
  w.BeginObject().Key("content").BeginArray().BeginObject().Str("type", "text").Str("text", text).EndObject();
  w.EndArray().Boolean("isError", isError).EndObject();
  return w.Take();
}

// ---- arguments -----------------------------------------------------------------------

namespace {

// Why the script a run_command request runs, with the exports of its
// environment and its standard input, may elevate (see
// safety::ElevationReason), or nothing.
std::optional<std::string> elevationIn(const ExecRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.Env) names.push_back(name);
  // The check sees the composed script, not just the command, because the environment is part of
  // what runs. When no script can be composed, the bare command is checked instead. The request
  // must have its command, environment and standard input filled in before this is called.
  auto script = commandScript(names, r);
  return safety::ElevationReason(script ? std::string_view(*script) : std::string_view(r.Command), r.Stdin);
}

const core::Error& errArgsMismatch() {
  static const core::Error e("工具参数与 inputSchema 不匹配");
  return e;
}

// The arguments of every tool: the union of the members; `declared` says
// which a tool accepts.
struct toolArgs {
  std::string session, command, cwd, stdin, run_as, remote_path, local_path, remote_dir, local_dir, host;
  std::map<std::string, std::string> env;
  bool sudo = false, overwrite = false;
  std::int64_t timeout_sec = 0, max_output_bytes = 0, max_bytes = 0, max_lines = 0, limit = 0;
};

// Fills the target from the members of the argument object. Members left out keep their zero
// value, so a later step cannot tell a missing number from a 0, or a missing text from an empty
// one.
core::Status decodeArguments(std::string_view raw, const toolInfo& tool, toolArgs& a) {
  raw = trimJSONSpace(raw);
  // Absent arguments are accepted, for tools that need none; a literal null is not absent and is
  // refused as a non-object.
  if (raw.empty()) return core::Ok();
  if (raw[0] != '{') return core::Fail("工具参数须为 JSON 对象");
  auto ms = objectMembers(raw);
  if (!ms) return core::Fail(errArgsMismatch());
  std::map<std::string, std::string*> strs = {{"session", &a.session},
                                              {"command", &a.command},
                                              {"cwd", &a.cwd},
                                              {"stdin", &a.stdin},
                                              {"run_as", &a.run_as},
                                              {"remote_path", &a.remote_path},
                                              {"local_path", &a.local_path},
                                              {"remote_dir", &a.remote_dir},
                                              {"local_dir", &a.local_dir},
                                              {"host", &a.host}};
  std::map<std::string, std::int64_t*> ints = {{"timeout_sec", &a.timeout_sec},
                                               {"max_output_bytes", &a.max_output_bytes},
                                               {"max_bytes", &a.max_bytes},
                                               {"max_lines", &a.max_lines},
                                               {"limit", &a.limit}};
  std::map<std::string, bool*> bools = {{"sudo", &a.sudo}, {"overwrite", &a.overwrite}};
  for (const auto& m : *ms) {
    const std::string* field = nullptr;
    // An exact name is looked for first and a match without regard to case only after that, so an
    // exact spelling is never taken for a different property.
    for (const auto& [name, p] : tool.properties) {
      if (name == m.name) {
        field = &name;
        break;
      }
    }
    if (field == nullptr) {
      for (const auto& [name, p] : tool.properties) {
        if (storage::EqualFold(name, m.name)) {
          field = &name;
          break;
        }
      }
    }
    if (field == nullptr) return core::Fail(errArgsMismatch());
    // A null leaves the target as it is, so a value set by an earlier duplicate survives it.
    // Otherwise the later duplicate overwrites the earlier one, except for env, whose entries are
    // merged.
    if (m.raw == "null") continue;
    auto v = core::ParseJSON(m.raw);
    if (!v) return core::Fail(errArgsMismatch());
    if (auto it = strs.find(*field); it != strs.end()) {
      if (!v->is_string()) return core::Fail(errArgsMismatch());
      *it->second = v->get<std::string>();
    } else if (auto it = ints.find(*field); it != ints.end()) {
      if (!isIntegerText(m.raw) || !v->is_number_integer()) return core::Fail(errArgsMismatch());
      // Values from 9223372036854775808 upwards still fit the parser's unsigned type, but would
      // turn negative when read as a signed number, and so are refused before the conversion.
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return core::Fail(errArgsMismatch());
      }
      *it->second = v->get<std::int64_t>();
    } else if (auto it = bools.find(*field); it != bools.end()) {
      if (!v->is_boolean()) return core::Fail(errArgsMismatch());
      *it->second = v->get<bool>();
    } else if (*field == "env") {
      if (!v->is_object()) return core::Fail(errArgsMismatch());
      for (auto& [k, val] : v->items()) {
        // A null variable is set to the empty string; it is not left out of the environment.
        if (val.is_null()) {
          a.env[k] = "";
        } else if (val.is_string()) {
          a.env[k] = val.get<std::string>();
        } else {
          return core::Fail(errArgsMismatch());
        }
      }
    }
  }
  return core::Ok();
}

// Works for a result type that has a WriteJSON member taking the writer.
template <typename T>
std::string toJSON(const T& v) {
  core::JsonWriter w;
  v.WriteJSON(w);
  return w.Take();
}

template <typename T>
std::string listJSON(const std::vector<T>& v) {
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& x : v) x.WriteJSON(w);
  w.EndArray();
  return w.Take();
}

}  // namespace

// ---- tools ---------------------------------------------------------------------------

core::Result<std::string> Server::invoke(const core::Context& ctx, const Settings& s, std::string_view name,
                                         std::string_view rawArgs, bool* isError) {
  *isError = false;
  // The lookup guards the chain of branches below, which relies on the name being in the table.
  // The switches for command execution and file transfer are not tested here but in callTool, so
  // another caller has to test them first.
  const toolInfo* tool = nullptr;
  for (const auto& t : tools()) {
    if (t.name == name) tool = &t;
  }
  if (tool == nullptr) return core::Fail("Invalid or unknown tool name");
  toolArgs a;
  if (auto st = decodeArguments(rawArgs, *tool, a); !st) return core::Fail(st.error());
  // Fields common to the requests sent to the service. The session text goes along unresolved, and
  // the credential permission comes from the settings loaded for this call.
  auto base = [&](RequestBase& r) {
    r.Source = "mcp";
    r.Session = a.session;
    r.MCPOnly = true;
    r.AllowSavedCredentials = s.AllowSavedCredentials;
  };
  if (name == "list_sessions") {
    auto l = svc_->ListSessions(ctx, true);
    if (!l) return core::Fail(l.error());
    return listJSON(*l);
  }
  if (name == "get_session") {
    auto one = svc_->GetSession(ctx, a.session, true);
    if (!one) return core::Fail(one.error());
    return toJSON(*one);
  }
  if (name == "run_command") {
    // Zero passes and is handed to the service unchanged, since it is also what a missing member
    // decodes to.
    if (a.timeout_sec < 0 || a.max_output_bytes < 0) return core::Fail("超时和字节上限须为非负整数");
    ExecRequest r;
    base(r);
    r.AllowSudo = s.AllowSudo;
    r.Command = a.command;
    r.CWD = a.cwd;
    r.Env = a.env;
    r.Stdin = a.stdin;
    r.Sudo = a.sudo;
    r.RunAs = a.run_as;
    r.TimeoutSec = a.timeout_sec;
    r.MaxOutputBytes = a.max_output_bytes;
    // Without sudo permission the command may not elevate by itself either
    // (sudo -n on a host with password-less sudo needs no saved password).
    // The text check refuses with a reason; what it cannot see (code built
    // at run time, files prepared earlier) the server's kernel stops: the
    // script runs under no_new_privs.
    if (!s.AllowSudo) {
      // The explicit arguments are tested before the script, as they need no analysis. The text
      // check has to follow the assignments above because it reads the request, not the decoded
      // arguments.
      if (a.sudo || !a.run_as.empty()) return core::Fail("MCP 未开启 sudo 或切换运行用户");
      if (auto why = elevationIn(r)) return core::Fail("MCP 未开启 sudo 或切换运行用户：" + *why);
      r.NoElevation = true;
    }
    ExecResult out;
    // A command that could not be run is an error, while one that ran and failed is still a
    // result: with exit code 2 the caller gets the full output as JSON, and only the flag marks it
    // as failed.
    if (auto st = svc_->Exec(ctx, r, out); !st) return core::Fail(st.error());
    *isError = out.ExitCode != 0;
    return toJSON(out);
  }
  if (name == "list_remote_files") {
    // An empty path is refused here, because the schema tells the caller to write . for the login
    // directory.
    if (a.remote_path.empty()) return core::Fail("请提供远端目录");
    ListFilesRequest r;
    base(r);
    r.RemotePath = a.remote_path;
    std::vector<sftp::FileEntry> rows;
    if (auto st = svc_->ListRemoteFiles(ctx, r, rows); !st) return core::Fail(st.error());
    core::JsonWriter w;
    w.BeginArray();
    for (const auto& e : rows) WriteFileEntryJSON(w, e);
    w.EndArray();
    return w.Take();
  }
  if (name == "read_remote_text_file") {
    if (a.max_bytes < 0 || a.max_lines < 0) return core::Fail("字节和行数上限须为非负整数");
    ReadFileRequest r;
    base(r);
    r.RemotePath = a.remote_path;
    r.MaxBytes = a.max_bytes;
    r.MaxLines = a.max_lines;
    ReadFileResult out;
    if (auto st = svc_->ReadRemoteTextFile(ctx, r, out); !st) return core::Fail(st.error());
    return toJSON(out);
  }
  // Both directions share one request type, and the meaning of its paths swaps: an upload takes a
  // local file and a remote directory, a download a remote file and a local directory. Only a
  // download sets the overwrite flag.
  if (name == "upload_file" || name == "download_file") {
    TransferRequest r;
    base(r);
    TransferFileResult out;
    core::Status st;
    if (name == "upload_file") {
      r.LocalPath = a.local_path;
      r.RemotePath = a.remote_dir;
      st = svc_->UploadFile(ctx, r, out);
    } else {
      r.LocalPath = a.local_dir;
      r.RemotePath = a.remote_path;
      r.Overwrite = a.overwrite;
      st = svc_->DownloadFile(ctx, r, out);
    }
    if (!st) return core::Fail(st.error());
    return toJSON(out);
  }
  // list_audit_log
  if (a.limit < 0) return core::Fail("审计条数上限须为非负整数");
  // Reached by elimination, as the other names in the table have returned by now. A tool added to
  // the table without a branch above would end up here and read the audit log.
  auto rows = svc_->ReadAuditLog(ctx, a.host, a.limit, true);
  if (!rows) return core::Fail(rows.error());
  return listJSON(*rows);
}

// Failures come back in two forms. An unreadable params value or an unknown name is a protocol
// error, returned as nothing with err filled in. Whatever goes wrong after that is a normal tool
// result marked as an error.
std::optional<std::string> Server::callTool(const core::Context& ctx, std::string_view params, rpcError& err) {
  std::string name;
  std::string_view args;
  bool ok = false;
  if (!params.empty()) {
    // A null params or a null name counts as well-formed, but leaves the name empty, so it fails
    // the lookup below with the same error.
    if (params == "null") {
      ok = true;
    } else if (auto ms = objectMembers(params)) {
      ok = true;
      if (auto n = member(*ms, "name")) {
        if (*n != "null") {
          auto v = core::ParseJSON(*n);
          if (v && v->is_string()) {
            name = v->get<std::string>();
          } else {
            ok = false;
          }
        }
      }
      if (auto a = member(*ms, "arguments")) args = *a;
    }
  }
  bool known = false;
  for (const auto& t : tools()) known = known || t.name == name;
  if (!ok || !known) {
    err = {-32602, "Invalid or unknown tool name"};
    return std::nullopt;
  }
  // The settings are read again for each call, so a permission changed in the store applies from
  // the next call on, without a restart. The order of the checks matters for the message: a
  // disabled server says so before a missing single permission is named.
  auto s = LoadSettings(ctx, svc_->store());
  if (!s) return textResult("读取 MCP 设置失败", true);
  if (!s->Enabled) return textResult("MCP 已关闭，请在 GUI 设置中开启", true);
  if (name == "run_command" && !s->AllowExec) return textResult("MCP 未开启命令执行", true);
  if ((name == "upload_file" || name == "download_file") && !s->AllowFileTransfer) {
    return textResult("MCP 未开启文件传输", true);
  }
  bool isError = false;
  auto v = invoke(ctx, *s, name, args, &isError);
  if (!v) return textResult(vault::SanitizeLogText(v.error().Message()), true);
  return textResult(*v, isError);
}

// ---- envelope ------------------------------------------------------------------------

std::optional<std::string> Server::handleLine(const core::Context& ctx, std::string_view raw) {
  std::string_view line = trimJSONSpace(raw);
  // Unicode white space beyond JSON's own is trimmed as well.
  line = storage::TrimSpace(line);
  if (line.empty()) return std::nullopt;
  // The id stays null until the envelope has been accepted, so parse errors and invalid requests
  // are answered with a null id.
  std::string id = "null";
  std::optional<std::string> result;
  std::optional<rpcError> error;
  auto respond = [&]() {
    core::JsonWriter w;
    w.BeginObject().Str("jsonrpc", "2.0").Key("id").Raw(id);
    if (result) w.Key("result").Raw(*result);
    if (error) w.Key("error").BeginObject().I64("code", error->code).Str("message", error->message).EndObject();
    w.EndObject();
    return w.Take();
  };
  if (!core::IsValidUTF8(line) || !core::ParseJSON(line)) {
    error = rpcError{-32700, "Parse error"};
    return respond();
  }
  auto invalid = [&]() {
    id = "null";
    error = rpcError{-32600, "Invalid request"};
    return respond();
  };
  if (line == "null") return invalid();
  auto ms = objectMembers(line);
  if (!ms) return invalid();
  std::string jsonrpc, method;
  std::optional<std::string_view> rawID, params;
  for (const auto& m : *ms) {
    // A null counts as not given and keeps the earlier value; any other non-string makes the
    // request invalid. For id and params the last duplicate simply replaces the one before.
    auto decodeString = [&](std::string& dst) {
      if (m.raw == "null") return true;
      auto v = core::ParseJSON(m.raw);
      if (!v || !v->is_string()) return false;
      dst = v->get<std::string>();
      return true;
    };
    if (storage::EqualFold(m.name, "jsonrpc")) {
      if (!decodeString(jsonrpc)) return invalid();
    } else if (storage::EqualFold(m.name, "method")) {
      if (!decodeString(method)) return invalid();
    } else if (storage::EqualFold(m.name, "id")) {
      rawID = m.raw;
    } else if (storage::EqualFold(m.name, "params")) {
      params = m.raw;
    }
  }
  // Tested before the id, so a malformed message without an id still gets an error response and is
  // not taken for a notification.
  if (jsonrpc != "2.0" || method.empty()) return invalid();
  // An id must be a string or a plainly written integer; null and 1.5 are invalid. Without an id
  // the line is dropped before any method runs, so an initialize sent as a notification does not
  // open the session.
  if (rawID) {
    bool isString = !rawID->empty() && (*rawID)[0] == '"';
    if (!isString && !isIntegerText(*rawID)) return invalid();
  } else {
    return std::nullopt;  // a notification
  }
  // The id is echoed from its raw text, so an integer too large for 64 bits comes back digit for
  // digit.
  id = (*rawID)[0] == '"' ? escapeRawString(*rawID) : std::string(*rawID);
  if (method == "initialize") {
    initialized_ = true;
    core::JsonWriter w;
    w.BeginObject().Key("capabilities").BeginObject().Key("tools").BeginObject().EndObject().EndObject();
    w.Str("protocolVersion", kProtocolVersion).Key("serverInfo").BeginObject().Str("name", "velmora");
    w.Str("version", version_).EndObject().EndObject();
    result = w.Take();
  } else if (method == "ping") {
    result = "{}";
  } else if (method == "tools/list" || method == "tools/call") {
    // Guards only the tool methods; ping is answered before initialize as well.
    if (!initialized_) {
      error = rpcError{-32002, "MCP session is not initialized"};
    } else if (method == "tools/list") {
      result = "{\"tools\":" + toolListJSON() + "}";
    } else {
      rpcError e;
      // A call sets either the result or the error, so the response carries exactly one of them.
      // Missing params become an empty text, which callTool refuses.
      result = callTool(ctx, params.value_or(std::string_view()), e);
      if (!result) error = e;
    }
  } else {
    error = rpcError{-32601, "Method not found"};
  }
  return respond();
}

core::Status Server::ServeStdio(const core::Context& ctx, int inFd, int outFd) {
  if (svc_ == nullptr) return core::Fail("未配置 MCP 操作服务");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return core::Fail(std::string("eventfd: ") + std::strerror(errno));
  core::ScopedFd wakeGuard(wake);
  // Writing to the eventfd makes it readable, which ends a poll that otherwise waits without a
  // time limit. The counter is never read back, so the wake-up cannot be lost between the test of
  // the context and the poll. The registration is declared after the descriptor's guard and is
  // therefore destroyed before it.
  auto reg = ctx.OnDone([wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });

  std::string buf;
  std::size_t scanned = 0;
  bool eof = false;
  auto writeAll = [&](std::string_view s) -> core::Status {
    // A write may take only part of the text, for instance on a pipe, so the rest is offered again
    // until nothing is left.
    while (!s.empty()) {
      ssize_t n = ::write(outFd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(std::string("write stdout: ") + std::strerror(errno));
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return core::Ok();
  };
  const core::Error lineTooLong("read stdin: a request line is longer than the limit of " + std::to_string(kMaxLine) +
                                " bytes");
  for (;;) {
    if (ctx.Done()) return core::Fail(ctx.Err());
    // One line: up to "\n", or the rest at the end of the input.
    std::size_t nl = buf.find('\n', scanned);
    while (nl == std::string::npos && !eof) {
      // The bytes before this offset are known to hold no line break, so a long line arriving in
      // many chunks is not searched from the start each time.
      scanned = buf.size();
      // With 4194306 bytes and no break yet, the break itself would already exceed the limit, so
      // reading stops before the buffer grows further.
      if (buf.size() >= kMaxLine) return core::Fail(lineTooLong);
      pollfd fds[2] = {{inFd, POLLIN, 0}, {wake, POLLIN, 0}};
      int pr = ::poll(fds, 2, -1);
      if (pr < 0) {
        if (errno == EINTR) continue;
        return core::Fail(std::string("poll stdin: ") + std::strerror(errno));
      }
      // The end of the context goes before waiting input, so lines not yet read are left
      // unanswered.
      if (fds[1].revents != 0 || ctx.Done()) return core::Fail(ctx.Err());
      char chunk[65536];
      ssize_t n = ::read(inFd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return core::Fail(std::string("read stdin: ") + std::strerror(errno));
      }
      if (n == 0) {
        eof = true;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      nl = buf.find('\n', scanned);
    }
    std::string line;
    if (nl != std::string::npos) {
      // Needed besides the test before the read, because one chunk can carry the break past the
      // limit: with 4194300 bytes buffered, a break 100 bytes further on is found but lies too
      // far. The limit leaves room for 4 MiB of text plus a carriage return and line feed.
      if (nl + 1 > kMaxLine) return core::Fail(lineTooLong);
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
    } else {
      if (buf.empty()) return core::Ok();
      if (buf.size() > kMaxLine) return core::Fail(lineTooLong);
      // The last line is served even without a line break; the next round then finds the buffer
      // empty and ends without an error.
      line = std::move(buf);
      buf.clear();
    }
    // The buffer now starts at another line. With the old offset, a break among the first bytes of
    // the remaining text would be missed.
    scanned = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto resp = handleLine(ctx, line);
    // If the context ended while the request was running, its response is dropped and the
    // context's error is returned.
    if (ctx.Done()) return core::Fail(ctx.Err());
    if (resp) {
      resp->push_back('\n');
      if (auto st = writeAll(*resp); !st) return st;
    }
  }
}

}  // namespace mcp
