// The read-only allow-list: commands, with the options and subcommands that
// only read, that the rating lets run without confirmation.
#include "internal/ai/safety/risk_gate.h"

#include "internal/ai/safety/option_tables.h"

namespace safety::gate {
namespace {

bool readOnlyDate(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const std::size_t eq = a.find('=');
    const std::string_view key = a.substr(0, eq);
    if (text::OneOf(key, {"-d", "-f", "-r", "--date", "--file", "--reference"})) {
      if (eq == std::string_view::npos) ++i;
      continue;
    }
    if (text::OneOf(key, {"-I", "-R", "-u", "--utc", "--iso-8601", "--rfc-3339", "--rfc-email", "--universal"})) continue;
    if (!a.starts_with("+")) return false;
  }
  return true;
}

const RE2& awkUnsafePattern() {
  static const RE2 re(R"(\bsystem\s*\(|@(?:include|load)\b|\b(?:print|printf)\b[^;}\n]*(?:>|\|[^|])|\|\s*getline\b)");
  return re;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = s.find(from, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out += to;
    i = j + from.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

bool awkProgramSafe(std::string_view program) {
  std::string scratch;
  std::string p(text::MatchView(program, scratch));
  replaceAll(p, "\\\r\n", "");
  replaceAll(p, "\\\n", "");
  RE2::GlobalReplace(&p, elev::AwkStringPattern(), "\"\"");
  return !RE2::PartialMatch(p, awkUnsafePattern());
}

// Whether an option is written out in a word of its own: a short option
// alone or with its value attached ("-F:"), a long option's full name with
// or without "=value". The allow-list accepts no cluster and no
// abbreviation: a form it did not check is left for confirmation.
bool spelledOut(const opt::Item& it, const Args& args) {
  const std::string_view word = args[it.arg];
  if (!it.longName.empty()) {
    const std::string_view rest = word.substr(2);
    return rest.starts_with(it.longName) && (rest.size() == it.longName.size() || rest[it.longName.size()] == '=');
  }
  return word.size() == 2 || (it.value && it.value->arg == it.arg && word.size() == 2 + it.value->text.size());
}

// awk with safe program texts and no option beyond field separators,
// assignments, program texts and harmless modes.
bool readOnlyAwk(const Args& args) {
  opt::Reader r(opt::Awk(), args);
  while (auto it = r.Next()) {
    const std::string_view word = args[it->arg];
    if (it->kind == opt::Item::operand) {
      // The program and the input files alike are examined as program text.
      if (word == "--") continue;
      if (word.starts_with("-") && word != "-") return false;
      if (!awkProgramSafe(word)) return false;
      continue;
    }
    if (it->kind == opt::Item::unknown || !spelledOut(*it, args)) return false;
    switch (it->id) {
      case 'F':  // field separator
      case 'v': break;  // assignment
      case 'P':  // posix
      case 'c':  // traditional
      case 'S':  // sandbox
      case 'L':  // lint
      case 'V':  // version
      case 'h':
        if (it->longName.empty() || it->value) return false;
        break;
      case 'e':
        if (!it->value || !awkProgramSafe(it->value->text)) return false;
        break;
      default: return false;  // program files, extensions, profiles, ...
    }
  }
  return true;
}

const RE2& sedPrintPattern() {
  static const std::string addr = R"((?:[0-9]+|\$|/(?:[^/\\]|\\.)*/))";
  static const RE2 re(R"(^[ \t]*(?:)" + addr + R"((?:[ \t]*,[ \t]*)" + addr + R"()?)?[ \t]*!?[ \t]*p[ \t]*$)");
  return re;
}

const RE2& sedSubstitutePattern() {
  static const RE2 re(R"(^[ \t]*s/(?:[^/\\]|\\.)*/(?:[^/\\]|\\.)*/[0-9gipImM]*[ \t]*$)");
  return re;
}

bool sedScriptSafe(std::string_view script) {
  std::string scratch;
  const std::string_view v = text::MatchView(script, scratch);
  const re2::StringPiece sp(v.data(), v.size());
  return RE2::PartialMatch(sp, sedPrintPattern()) || RE2::PartialMatch(sp, sedSubstitutePattern());
}

// sed -n with print and substitute scripts only: the scripts of -e, or
// without them the first operand.
bool readOnlySed(const Args& args) {
  bool quiet = false, scripted = false;
  std::vector<std::string_view> scripts;
  std::optional<std::string_view> firstOperand;
  opt::Reader r(opt::Sed(), args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) {
      const std::string_view word = args[it->arg];
      if (word == "--") continue;
      if (word.starts_with("-")) return false;
      if (!firstOperand) firstOperand = word;
      continue;
    }
    if (it->kind == opt::Item::unknown || it->missing || !spelledOut(*it, args)) return false;
    switch (it->id) {
      case 'n': quiet = true; break;
      case 'e':
        scripted = true;
        scripts.push_back(it->value->text);
        break;
      case 'E':
      case 'r':
      case 'u':
      case opt::kTagPosix: break;
      case 's':
        if (!it->longName.empty()) return false;
        break;
      default: return false;  // -i writes, -f reads a script file, the rest is not checked
    }
  }
  if (!quiet) return false;
  if (!scripted && firstOperand) scripts.push_back(*firstOperand);
  return std::all_of(scripts.begin(), scripts.end(), sedScriptSafe);
}

bool readOnlyGit(Words words) {
  const Args args = wordTexts(words);
  std::optional<std::size_t> sub;
  opt::Reader r(opt::Git(), args);
  while (auto it = r.Next()) {
    if (it->kind == opt::Item::operand) {
      sub = it->arg;
      break;
    }
    // -C and --git-dir name a repository whose configuration can run
    // programs (core.fsmonitor, core.pager, ...), -p runs the pager: only
    // these options keep the command read-only.
    if (it->kind != opt::Item::option || it->missing || !spelledOut(*it, args)) return false;
    if (it->id != 'P' && it->id != opt::kTagWorkTree && it->id != opt::kTagLiteralPathspecs) return false;
    // git takes no value joined to its own options with "=".
    if (it->value && it->value->arg == it->arg) return false;
  }
  if (!sub) return false;
  const std::string_view subcommand = args[*sub];
  const Args rest(args.begin() + static_cast<std::ptrdiff_t>(*sub) + 1, args.end());
  if (text::OneOf(subcommand, {"log", "diff", "show", "status"})) {
    return !riskyOption(rest, "", {"--output", "--ext-diff", "--textconv"});
  }
  if (subcommand == "branch") {
    if (riskyOption(rest, "dDmMcCf",
                    {"--delete", "--move", "--copy", "--force", "--set-upstream-to", "--unset-upstream",
                     "--edit-description", "--create-reflog", "--track"})) {
      return false;
    }
    if (rest.empty()) return true;
    if (optionPresent(rest, "ar",
                      {"--list", "--all", "--remotes", "--show-current", "--contains", "--no-contains", "--merged",
                       "--no-merged", "--points-at"})) {
      return true;
    }
    return rest.size() == 1 && (rest[0] == "-v" || rest[0] == "-vv");
  }
  return false;
}

}  // namespace

bool readOnly(std::string_view name, Words argWords, const Args& args) {
  if (text::OneOf(name, {"w",      "ps",     "tr",      "du",      "ll",       "ls",      "la",     "wc",     "df",
                "id",     "pwd",    "who",     "dig",     "dir",      "cat",     "cut",    "stat",   "tail",
                "last",   "lsof",   "grep",    "head",    "host",     "free",    "file",   "lscpu",  "lsmem",
                "lsblk",  "uname",  "pgrep",   "which",   "egrep",    "fgrep",   "uptime", "vmstat", "whoami",
                "iostat", "mpstat", "netstat", "whereis", "nslookup", "readlink"})) {
    return true;
  }
  if (name == "env" || name == "printenv") return false;
  for (const auto& w : argWords) {
    if (w.dynamic) return false;
  }
  if (name == "ip") {
    const Words rest = afterOptions(argWords, {"-n", "-netns"});
    const std::size_t consumed = argWords.size() - rest.size();
    for (std::size_t i = 0; i < consumed; ++i) {
      if (text::OneOf(argWords[i].text, {"-b", "-ba", "-bat", "-batc", "-batch", "--batch"})) return false;
    }
    if (rest.empty() || !text::OneOf(rest[0].text, {"addr", "address", "link", "route"})) return false;
    return rest.size() == 1 || text::OneOf(rest[1].text, {"show", "list", "ls"}) ||
           (rest[0].text == "route" && rest[1].text == "get");
  }
  if (name == "rg") return !riskyOption(args, "", {"--pre", "--pre-glob"});
  if (name == "ss") return !riskyOption(args, "K", {"--kill"});
  if (name == "sed") return readOnlySed(args);
  if (name == "top") return optionPresent(args, "b") && optionPresent(args, "n");
  if (text::OneOf(name, {"awk", "nawk", "gawk", "mawk"})) return readOnlyAwk(args);
  if (name == "git") return readOnlyGit(argWords);
  if (name == "sort") return !riskyOption(args, "o", {"--output", "--compress-program"});
  if (name == "uniq") {
    return operandsOf(opt::Uniq(), args).size() < 2;
  }
  if (name == "ping") return optionPresent(args, "c") && !optionPresent(args, "f");
  if (name == "date") return readOnlyDate(args);
  if (name == "find") {
    for (std::string_view a : args) {
      if (text::OneOf(a, {"-ok", "-okdir", "-exec", "-execdir", "-delete", "-fls", "-fprint", "-fprint0", "-fprintf"})) {
        return false;
      }
    }
    return true;
  }
  if (name == "caddy") return !argWords.empty() && argWords[0].text == "validate";
  if (name == "dmesg") {
    return !riskyOption(args, "cCDEn", {"--clear", "--read-clear", "--console-off", "--console-on", "--console-level"});
  }
  if (name == "nginx") {
    // -c names a configuration file and -g adds directives (load_module,
    // include): either can make the test load code.
    return std::find(args.begin(), args.end(), "-t") != args.end() && !optionPresent(args, "scg");
  }
  if (name == "docker" || name == "podman") {
    const Args rest = operandsOf(opt::Docker(), args);
    if (subcommandIn(rest, {"ps", "images", "logs", "stats", "inspect"})) return true;
    return name == "docker" && subcommandIn(rest, {"info", "version"});
  }
  if (name == "kubectl") {
    // A kubeconfig can name credential plugins that kubectl runs.
    if (riskyOption(args, "", {"--kubeconfig"})) return false;
    const Args rest = operandsOf(opt::Kubectl(), args);
    return subcommandIn(rest, {"get", "describe", "logs"});
  }
  if (name == "hostname") {
    for (std::string_view a : args) {
      if (!text::OneOf(a, {"-s", "-f", "-d", "-i", "-I", "-a", "-y", "-A", "--short", "--fqdn", "--domain", "--ip-address",
                  "--all-ip-addresses"})) {
        return false;
      }
    }
    return true;
  }
  if (name == "ifconfig") return args.size() <= 1 || (args.size() == 2 && args[0] == "-a");
  if (name == "systemctl") {
    return subcommandIn(operandsOf(opt::Systemctl(), args), {"status", "is-active", "is-enabled", "list-units"});
  }
  if (name == "journalctl") {
    return !riskyOption(args, "",
                        {"--vacuum-size", "--vacuum-time", "--vacuum-files", "--rotate", "--flush", "--relinquish-var",
                         "--smart-relinquish-var", "--sync", "--setup-keys", "--cursor-file"});
  }
  return false;
}

}  // namespace safety::gate
