/*
 * Turns the words of a command line into one service call, prints the result and yields an exit
 * code. Run parses first and answers help and usage errors without touching the service. The audit
 * command reads straight from the supplied reader; the others open the service, go through
 * runCommand, and come back as an outcome whose error is printed after the service is closed.
 * Results go to outFd, while errors and truncation notices go to errFd, so that output can be
 * piped. Table cells are escaped before the table is laid out.
 */
#include "internal/cli/runner.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/sftp/service.h"
#include "internal/vault/masking.h"

namespace cli {

const char* const kHelpText =
    "velmora cli <命令>\n"
    "\n"
    "  sessions [--json]\n"
    "  session <id-or-name> [--json]\n"
    "  exec <id-or-name> [--cwd DIR] [--timeout SEC] [--max-bytes N] [--sudo] [--run-as USER] [--stdin TEXT] "
    "[--json] -- <command...>\n"
    "  files <id-or-name> <remote-path> [--json]\n"
    "  read <id-or-name> <remote-path> [--max-lines N] [--max-bytes N]\n"
    "  upload <id-or-name> <local-file> <remote-dir>\n"
    "  download <id-or-name> <remote-file> <local-dir>\n"
    "  audit [--host HOST] [--limit N] [--json]\n"
    "  help\n"
    "\n"
    "管道或多条 shell 命令请作为 -- 后的单个参数传入。\n";

// ---- texts ---------------------------------------------------------------------------

namespace {

// Counts the bytes that do not continue a UTF-8 sequence, so 会话 with its six bytes counts as 2.
// This is a number of code points, not of terminal columns.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// Works in two passes, since a column's width is known only after every row has been measured. The
// last cell of a row is neither measured nor padded, which avoids trailing spaces. Rows may differ
// in length.
std::string tabTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& r : rows) {
    // Written as i + 1 < size because size - 1 would wrap around for an empty row.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], runeCount(r[i]));
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(widths[i] + 2 - runeCount(r[i]), ' ');
    }
    out += "\n";
  }
  return out;
}

// Puts compact JSON on indented lines, two spaces for each level. It does not parse: the input has
// to be valid JSON without spaces between its tokens, since such spaces would be copied along with
// the new ones.
std::string indentJSON(std::string_view s) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // Strings are copied whole, so that brackets, commas and colons inside them cause no line
      // breaks. A backslash skips the character after it, which keeps \" from ending the string.
      // If the closing quote is missing, substr stops at the end of the input.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      out.append(s.substr(i, j - i + 1));
      i = j;
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      // An empty pair stays together as [] or {} and leaves the depth alone.
      if (i + 1 < s.size() && s[i + 1] == close) {
        out.push_back(c);
        out.push_back(close);
        ++i;
        continue;
      }
      out.push_back(c);
      ++depth;
      newline();
    } else if (c == '}' || c == ']') {
      --depth;
      newline();
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(c);
      newline();
    } else if (c == ':') {
      out += ": ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- option parsing --------------------------------------------------------------

namespace {

// One shared value that flagSet::parse returns and parseArgs recognises through core::Is, so that
// a request for help can travel the same way as a failure.
const core::Error& errHelp() {
  static const core::Error e("flag: help requested");
  return e;
}

// Reads a signed integer with an optional base prefix: 0x10 is 16, 0o17 is 15, 0b11 is 3. When
// nothing is returned, range tells the two failures apart: true for a well-formed number that does
// not fit, false for text that is no number.
std::optional<std::int64_t> parseGoInt(std::string_view s, bool* range) {
  *range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A leading 0 alone also means octal: 010 is 8, and 08 fails because 8 is no octal digit. A
    // single "0" is too short for this branch and is read as decimal.
    base = 8;
    s.remove_prefix(1);
  }
  // Reached with nothing left by "", "-" or "0x".
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    std::uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= static_cast<std::uint64_t>(base)) return std::nullopt;
    // After an overflow the scan goes on without adding, so that a bad digit further on still
    // counts as a parse error and not as a range error.
    if (!over) {
      // Tested before multiplying, because the unsigned product would wrap around unnoticed.
      if (v > (UINT64_MAX - d) / static_cast<std::uint64_t>(base)) {
        over = true;
      } else {
        v = v * static_cast<std::uint64_t>(base) + d;
      }
    }
  }
  // The negative side reaches one further: 9223372036854775808 fits only with a minus sign.
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1u : 0u);
  if (over || v > limit) {
    *range = true;
    return std::nullopt;
  }
  // INT64_MIN is returned by name, since its magnitude has no positive int64 that could be
  // negated.
  if (neg) return v == limit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Accepts exactly these spellings; "yes" or "tRUE" gives no value, which the caller reports as a
// parse error.
std::optional<bool> parseGoBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Maps option names to the variables that receive their values. The pointers belong to the caller
// and must stay valid during parse. Values are stored as the words are read, so after a failure
// the options before the bad one have already been set.
struct flagSet {
  std::map<std::string, std::string*> strs;
  std::map<std::string, std::int64_t*> ints;
  std::map<std::string, bool*> bools;
  std::vector<std::string> leftover;

  // Go's flag parsing: stops at the first non-option word (left over) or
  // after "--" (consumed).
  core::Status parse(const std::vector<std::string>& words) {
    std::size_t i = 0;
    while (i < words.size()) {
      const std::string& s = words[i];
      // An empty word or a lone "-" is not an option and ends the options as well.
      if (s.size() < 2 || s[0] != '-') break;
      std::size_t minuses = 1;
      if (s[1] == '-') {
        minuses = 2;
        if (s.size() == 2) {
          ++i;
          break;
        }
      }
      std::string name = s.substr(minuses);
      // Checked after one or two dashes are removed, so "---json" leaves "-json" and "-=x" leaves
      // "=x", and both are refused.
      if (name.empty() || name[0] == '-' || name[0] == '=') return core::Fail("bad flag syntax: " + s);
      ++i;
      bool hasValue = false;
      std::string value;
      // Only the first = separates name and value, so "--cwd=a=b" gives cwd the value "a=b".
      if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        hasValue = true;
      }
      // A switch takes a value only after =. In "--json false" the switch becomes true, and
      // "false" ends the options as a leftover word.
      if (auto b = bools.find(name); b != bools.end()) {
        if (hasValue) {
          auto v = parseGoBool(value);
          if (!v) return core::Fail("invalid boolean value " + core::Quote(value) + " for -" + name + ": parse error");
          *b->second = *v;
        } else {
          *b->second = true;
        }
        continue;
      }
      auto st = strs.find(name);
      auto in = ints.find(name);
      if (st == strs.end() && in == ints.end()) {
        // Looked at only for names that are not defined, so a command could define its own "help"
        // or "h".
        if (name == "help" || name == "h") return core::Fail(errHelp());
        return core::Fail("flag provided but not defined: -" + name);
      }
      // The next word is taken as the value even if it starts with a dash: "--timeout -5" stores
      // -5, which parseArgs then refuses as negative.
      if (!hasValue && i < words.size()) {
        value = words[i++];
        hasValue = true;
      }
      if (!hasValue) return core::Fail("flag needs an argument: -" + name);
      if (st != strs.end()) {
        *st->second = value;
      } else {
        bool range = false;
        auto v = parseGoInt(value, &range);
        if (!v) {
          return core::Fail("invalid value " + core::Quote(value) + " for flag -" + name + ": " +
                            (range ? "value out of range" : "parse error"));
        }
        *in->second = *v;
      }
    }
    leftover.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    return core::Ok();
  }
};

}  // namespace

// Yields a help request, an error or filled arguments, and callers have to look at help and err
// first, because args may be partly filled when either is set. Positional words come directly
// after the command, before its options. Number signs and surplus words are checked last, so a
// help option among valid options wins over them.
parsed parseArgs(const std::vector<std::string>& words) {
  parsed p;
  auto fail = [&](std::string msg) {
    p.err = core::Error(std::move(msg));
    return p;
  };
  if (words.empty()) {
    p.help = true;
    return p;
  }
  const std::string& cmd = words[0];
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    if (words.size() > 1) return fail("help 无需参数");
    p.help = true;
    return p;
  }
  // The number of words each command needs before its options. It cannot exceed the three targets
  // in pos below.
  static const std::map<std::string, int> kPositional = {{"sessions", 0}, {"session", 1}, {"exec", 1},
                                                         {"files", 2},    {"read", 2},    {"upload", 3},
                                                         {"download", 3}, {"audit", 0}};
  auto it = kPositional.find(cmd);
  if (it == kPositional.end()) return fail("未知的 CLI 命令");
  auto& a = p.args;
  a.command = cmd;
  const std::size_t n = static_cast<std::size_t>(it->second);
  if (words.size() < 1 + n) return fail("缺少会话或文件路径参数");
  std::string* pos[] = {&a.ref, &a.firstPath, &a.secondPath};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& w = words[1 + i];
    // Only a leading -- is refused, so a session called "-web" can still be named, while "session
    // --json web" is reported as lacking its session.
    if (w.empty() || w.starts_with("--")) return fail("缺少会话或文件路径参数");
    *pos[i] = w;
  }
  std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(1 + n), words.end());
  if (cmd == "exec") {
    // The words are cut at the first -- before options are parsed, so the remote command's own
    // options are never taken for ours. With "--json -- ls -la", the options are just "--json".
    auto dd = std::find(rest.begin(), rest.end(), "--");
    if (dd == rest.end() || dd + 1 == rest.end()) return fail("请在 -- 后提供远端命令");
    std::vector<std::string> remote(dd + 1, rest.end());
    // One word is passed on unquoted, so it may hold pipes and several commands. Several words are
    // quoted and joined, so that each arrives as one argument: ls and "a b" stay two words.
    a.script = remote.size() == 1 ? remote[0] : sftp::ShellQuoteJoin(remote);
    rest.erase(dd, rest.end());
  }
  flagSet fs;
  // Each command registers only the options it has, so "read ... --json" fails as an undefined
  // flag instead of being ignored.
  if (cmd == "sessions" || cmd == "session" || cmd == "files") fs.bools["json"] = &a.json;
  if (cmd == "exec") {
    fs.strs = {{"cwd", &a.cwd}, {"run-as", &a.runAs}, {"stdin", &a.stdin}};
    fs.ints = {{"timeout", &a.timeout}, {"max-bytes", &a.maxBytes}};
    fs.bools = {{"sudo", &a.sudo}, {"json", &a.json}};
  }
  if (cmd == "read") fs.ints = {{"max-lines", &a.maxLines}, {"max-bytes", &a.maxBytes}};
  if (cmd == "audit") {
    fs.strs = {{"host", &a.host}};
    fs.ints = {{"limit", &a.limit}};
    fs.bools = {{"json", &a.json}};
  }
  if (auto st = fs.parse(rest); !st) {
    if (core::Is(st.error(), errHelp())) {
      p.help = true;
      return p;
    }
    p.err = st.error();
    return p;
  }
  if (!fs.leftover.empty()) return fail("存在多余参数");
  // Catches a script such as "  ", which the count of words above lets through. Standing after the
  // option parsing, it lets --help win.
  if (cmd == "exec" && a.script.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return fail("请在 -- 后提供远端命令");
  }
  // parseGoInt accepts negative numbers, so the lower bound is enforced here; 0 passes. Fields the
  // command has no option for keep their initial values.
  if (a.timeout < 0 || a.maxBytes < 0 || a.maxLines < 0 || a.limit < 0) return fail("超时和数量上限须为非负整数");
  return p;
}

// ---- printing --------------------------------------------------------------------

std::string Printable(std::string_view text) { return mcp::Printable(text); }

// Escapes each line by itself, so the existing breaks survive while other control characters do
// not. The result ends with a line break in each case: "a\nb" gives two lines, and an empty
// message gives one empty line.
std::string PrintableLines(std::string_view message) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto nl = message.find('\n', start);
    out += Printable(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// ---- running ---------------------------------------------------------------------

namespace {

// Repeats until everything is out, because write may accept only part of the data, and retries
// when a signal interrupts it. On failure, a first part may already have been written.
core::Status writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::string("write: ") + std::strerror(errno));
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::Ok();
}

// A name from a server as a terminal may show it: as it is when it holds
// only printable characters, else quoted with its control characters,
// invisible characters and stray bytes escaped (as ls does on a terminal).
// A name that begins with a quotation mark is quoted too, so a quoted form
// is never mistaken for a name.
std::string displayName(std::string_view name) {
  std::string q = core::Quote(name);
  // Quote adds two quotation marks, so a result exactly two bytes longer means that nothing was
  // escaped. A name of a and a tab has 2 bytes but 5 when quoted, so the quoted form is returned.
  if (q.size() == name.size() + 2 && !name.starts_with('"')) return std::string(name);
  return q;
}

// An error as lines on standard error. The line breaks are those the command
// line and the service put between joined errors; every text that came from
// a server had its own line breaks escaped where the operation ended.
void printError(int errFd, const core::Error& e) {
  (void)writeAll(errFd, PrintableLines(vault::SanitizeLogText(e.Message())));
}

// A host with a colon is taken as an IPv6 address and put in brackets, so the port stays distinct:
// ::1 with port 22 becomes [::1]:22.
std::string address(const mcp::SafeSession& s) {
  std::string host = s.Host.find(':') != std::string::npos ? "[" + s.Host + "]" : s.Host;
  return host + ":" + std::to_string(s.Port);
}

// Cells are escaped before tabTable measures them, so widths fit the text shown and a line break
// in a name cannot split a row.
std::string sessionTable(const std::vector<mcp::SafeSession>& list) {
  std::vector<std::vector<std::string>> rows = {{"ID", "会话", "地址", "用户", "认证"}};
  for (const auto& s : list) {
    rows.push_back({Printable(s.ID), Printable(s.Name), Printable(address(s)), Printable(s.Username),
                     Printable(s.AuthType)});
  }
  return tabTable(rows);
}

// The exit code and the error are separate because both may be set: a remote command can end with
// its own code while an error is still to be printed.
struct outcome {
  int code = 0;
  std::optional<core::Error> err;
};

// Joins a write failure to the operation's error.
void joinWrite(outcome& o, const core::Status& w) {
  if (w) return;
  if (o.err) {
    o.err = core::WrapText(*o.err, o.err->Message() + "\n" + w.error().Message());
  } else {
    o.err = w.error();
  }
  // A nonzero code, such as a remote command's own, is kept; only a success is turned into 1 by
  // the failed write.
  if (o.code == 0) o.code = 1;
}

// Runs one parsed command against the open service. Errors are handed back rather than printed, so
// that Run can close the service first. Anything that matches no branch is treated as a transfer,
// so a new command needs its branch above that part.
outcome runCommand(const core::Context& ctx, const arguments& a, mcp::Service& svc, int outFd, int errFd) {
  outcome o;
  auto base = [&](mcp::RequestBase& r) {
    r.Source = "cli";
    r.Session = a.ref;
    r.MCPOnly = false;
    r.AllowSavedCredentials = true;
  };
  auto fail = [&](const core::Error& e) {
    o.code = 1;
    o.err = e;
    return o;
  };
  if (a.command == "sessions" || a.command == "session") {
    std::vector<mcp::SafeSession> list;
    if (a.command == "sessions") {
      auto l = svc.ListSessions(ctx, false);
      if (!l) return fail(l.error());
      list = std::move(*l);
    } else {
      auto one = svc.GetSession(ctx, a.ref, false);
      if (!one) return fail(one.error());
      list.push_back(*one);
    }
    std::string text;
    if (a.json) {
      core::JsonWriter w;
      // The list command prints an array, even an empty one; the other prints a bare object.
      // list[0] exists there, because a failed lookup has already returned.
      if (a.command == "sessions") {
        w.BeginArray();
        for (const auto& s : list) s.WriteJSON(w);
        w.EndArray();
      } else {
        list[0].WriteJSON(w);
      }
      text = w.Take() + "\n";
    } else {
      text = sessionTable(list);
    }
    joinWrite(o, writeAll(outFd, text));
    return o;
  }
  if (a.command == "exec") {
    mcp::ExecRequest r;
    base(r);
    // Naming a user with --run-as allows sudo too, though r.Sudo itself follows only the --sudo
    // switch.
    r.AllowSudo = a.sudo || !a.runAs.empty();
    r.Command = a.script;
    r.CWD = a.cwd;
    r.Stdin = a.stdin;
    r.Sudo = a.sudo;
    r.RunAs = a.runAs;
    r.TimeoutSec = a.timeout;
    r.MaxOutputBytes = a.maxBytes;
    mcp::ExecResult out;
    auto st = svc.Exec(ctx, r, out);
    // A command that ran to its end keeps its output even when its audit
    // record could not be written afterwards.
    if (!st && out.ExitCode == 0 && !core::Is(st.error(), mcp::ErrAuditNotSaved())) return fail(st.error());
    // Also reached when the call failed with a nonzero exit code. The output is then printed
    // first, and the error follows once runCommand has returned.
    if (!st) o.err = st.error();
    o.code = out.ExitCode;
    if (a.json) {
      core::JsonWriter w;
      out.WriteJSON(w);
      joinWrite(o, writeAll(outFd, w.Take() + "\n"));
    } else {
      joinWrite(o, writeAll(outFd, out.Stdout));
      joinWrite(o, writeAll(errFd, out.Stderr));
      // The notice goes to errFd, so outFd holds nothing but the command's own output.
      if (out.Truncated) joinWrite(o, writeAll(errFd, "命令输出已按字节上限截断\n"));
    }
    return o;
  }
  if (a.command == "files") {
    mcp::ListFilesRequest r;
    base(r);
    r.RemotePath = a.firstPath;
    std::vector<sftp::FileEntry> rows;
    if (auto st = svc.ListRemoteFiles(ctx, r, rows); !st) return fail(st.error());
    for (auto& e : rows) {
      e.Name = displayName(e.Name);
      e.FullPath = displayName(e.FullPath);
    }
    std::string text;
    if (a.json) {
      core::JsonWriter w;
      w.BeginArray();
      for (const auto& e : rows) mcp::WriteFileEntryJSON(w, e);
      w.EndArray();
      text = w.Take() + "\n";
    } else {
      std::vector<std::vector<std::string>> t;
      // The name comes last because tabTable does not pad that column, so one long name does not
      // widen the rest.
      for (const auto& e : rows) t.push_back({Printable(e.PermText), Printable(e.SizeText), Printable(e.Name)});
      text = tabTable(t);
    }
    joinWrite(o, writeAll(outFd, text));
    return o;
  }
  if (a.command == "read") {
    mcp::ReadFileRequest r;
    base(r);
    r.RemotePath = a.firstPath;
    r.MaxBytes = a.maxBytes;
    r.MaxLines = a.maxLines;
    mcp::ReadFileResult out;
    if (auto st = svc.ReadRemoteTextFile(ctx, r, out); !st) return fail(st.error());
    if (out.Truncated) joinWrite(o, writeAll(errFd, "远端文本已按读取上限截断\n"));
    joinWrite(o, writeAll(outFd, out.Content));
    return o;
  }
  // upload / download
  mcp::TransferRequest r;
  base(r);
  mcp::TransferFileResult out;
  core::Status st;
  // The first path is the source in both commands: local for an upload, remote for a download. The
  // second is the target folder.
  if (a.command == "upload") {
    r.LocalPath = a.firstPath;
    r.RemotePath = a.secondPath;
    st = svc.UploadFile(ctx, r, out);
  } else {
    r.RemotePath = a.firstPath;
    r.LocalPath = a.secondPath;
    st = svc.DownloadFile(ctx, r, out);
  }
  if (!st) return fail(st.error());
  const std::string& from = a.command == "upload" ? out.LocalPath : out.RemotePath;
  const std::string& to = a.command == "upload" ? out.RemotePath : out.LocalPath;
  std::string line = Printable(from) + " → " + Printable(to) + " (" + std::to_string(out.Bytes) + " 字节)\n";
  joinWrite(o, writeAll(outFd, line));
  return o;
}

}  // namespace

// Returns the process exit code: 0 for success or help, 2 for a usage error, 1 for other failures,
// and for exec the remote command's own code when it is not 0.
int Run(const core::Context& ctx, const std::string& dataDir, const std::vector<std::string>& args, int outFd,
        mcp::ServiceOptions opts, int errFd) {
  auto p = parseArgs(args);
  if (p.help || (!p.err && p.args.command.empty())) {
    if (auto st = writeAll(outFd, kHelpText); !st) {
      printError(errFd, st.error());
      return 1;
    }
    return 0;
  }
  if (p.err) {
    (void)writeAll(errFd, "用法：velmora cli help\n");
    printError(errFd, *p.err);
    return 2;
  }
  const auto& a = p.args;
  if (a.command == "audit") {
    // Handled before the service is opened, while opts still owns its reader; the std::move below
    // gives it away.
    auto rows = mcp::readAudit(opts.Reader.get(), a.host, a.limit);
    if (!rows) {
      printError(errFd, rows.error());
      return 1;
    }
    core::JsonWriter w;
    w.BeginArray();
    for (const auto& r : *rows) r.WriteJSON(w);
    w.EndArray();
    // With --json the array stays compact on one line; otherwise it is indented for reading, as
    // this command has no table form.
    std::string text = a.json ? w.Take() : indentJSON(w.str());
    if (auto st = writeAll(outFd, text + "\n"); !st) {
      printError(errFd, st.error());
      return 1;
    }
    return 0;
  }
  auto svc = mcp::OpenService(ctx, dataDir, std::move(opts));
  if (!svc) {
    printError(errFd, svc.error());
    return 1;
  }
  auto o = runCommand(ctx, a, **svc, outFd, errFd);
  (void)(*svc)->Close();
  if (o.err) {
    printError(errFd, *o.err);
    // An error never ends in 0: a remote command that succeeded but whose audit record was not
    // saved gives 1, while one that ended with 3 still gives 3.
    return o.code == 0 ? 1 : o.code;
  }
  return o.code;
}

}  // namespace cli
