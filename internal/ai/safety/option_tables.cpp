/*
 * Describes, one table per program, which option letters and long names exist and whether each
 * takes a value. Reader and FirstOperand walk the arguments by such a table, so a wrong value mark
 * shifts all that follows: a value would pass for the command, or the command for a value. A long
 * name can carry its short form's letter as id, so callers see one id for both spellings. The
 * tables are function statics returned by reference, and Wrapper picks one by command name.
 */
#include "internal/ai/safety/option_tables.h"

#include <array>

namespace safety::options {

namespace {

// Keep the rows below short. With R the value may stand after "=" or in the next argument; with O
// only after "=", so the next argument is never taken.
constexpr Arg N = Arg::none;
constexpr Arg R = Arg::required;
constexpr Arg O = Arg::optional;

}  // namespace

// GNU sed: options among the operands.
const Table& Sed() {
  // The count must match the rows: too many rows do not compile, and too few leave an empty one
  // whose name "--=x" would match. --quiet and --silent share 'n', so callers test one id, but -E
  // and -r stay two ids and --regexp-extended gives 'r'.
  static constexpr std::array<Long, 18> longs{{
      {"binary", N, 'b'},          {"debug", N, kTagDebug},          {"expression", R, 'e'},
      {"file", R, 'f'},            {"follow-symlinks", N, kTagFollow}, {"help", N, kTagHelp},
      {"in-place", O, 'i'},        {"line-length", R, 'l'},          {"null-data", N, 'z'},
      {"zero-terminated", N, 'z'}, {"posix", N, kTagPosix},          {"quiet", N, 'n'},
      {"regexp-extended", N, 'r'}, {"sandbox", N, kTagSandbox},      {"separate", N, 's'},
      {"silent", N, 'n'},          {"unbuffered", N, 'u'},           {"version", N, kTagVersion},
  }};
  // The table only holds a span over longs, so both have to be static. "i::" takes a suffix only
  // when attached: -i.bak has the value ".bak", while in "-i p" the p is an operand.
  static const Table t{"bsnrzuEe:f:l:i::", longs, false};
  return t;
}

// gawk (its long options also written "-W name", as gawk and mawk accept
// them) and mawk's -W names; options end at the first operand.
const Table& Awk() {
  // The ids '1' to '6' are not in the short string, so -1 reads as unknown and they only come from
  // long names. An exact name wins over a longer one: --posix gives 'P' although posix_space also
  // begins so, while --posi fits both and gives no option.
  static constexpr std::array<Long, 36> longs{{
      {"assign", R, 'v'},          {"bignum", N, 'M'},          {"characters-as-bytes", N, 'b'},
      {"copyright", N, 'C'},       {"csv", N, 'k'},             {"debug", O, 'D'},
      {"dump-variables", O, 'd'},  {"exec", R, 'E'},       {"field-separator", R, 'F'},
      {"file", R, 'f'},            {"gen-pot", N, 'g'},         {"help", N, 'h'},
      {"include", R, 'i'},         {"lint", O, 'L'},            {"lint-old", N, 't'},
      {"load", R, 'l'},       {"no-optimize", N, 's'},     {"non-decimal-data", N, 'n'},
      {"optimize", N, 'O'},        {"persist", O, 'z'},         {"posix", N, 'P'},
      {"pretty-print", O, 'o'},    {"profile", O, 'p'},         {"re-interval", N, 'r'},
      {"sandbox", N, 'S'},         {"source", R, 'e'},          {"trace", N, 'I'},
      {"traditional", N, 'c'},     {"use-lc-numeric", N, 'N'},  {"version", N, 'V'},
      // mawk's -W names.
      {"dump", N, '1'},            {"interactive", N, '2'},     {"random", O, '3'},
      {"sprintf", O, '4'},         {"posix_space", N, '5'},     {"usage", N, '6'},
  }};
  // "W:" makes the name after -W an ordinary value: both "-W exec" and "-Wexec" give id 'W' with
  // "exec", which the caller has to look up itself.
  static const Table t{"+F:f:v:E:i:l:e:W:d::D::L::o::p::bcCghIkMnNOPrsStV", longs, true};
  return t;
}

// The first operand may be an assignment, not the command: in "-u HOME A=1 ls -l", -u takes HOME,
// FirstOperand gives the index of A=1, and -l comes back as an operand.
const Table& Env() {
  static constexpr std::array<Long, 13> longs{{
      {"argv0", R, 'a'},           {"block-signal", O, kTagOther}, {"chdir", R, 'C'},
      {"debug", N, 'v'},           {"default-signal", O, kTagOther}, {"help", N, kTagHelp},
      {"ignore-environment", N, 'i'}, {"ignore-signal", O, kTagOther}, {"list-signal-handling", N, kTagOther},
      {"null", N, '0'},            {"split-string", R, 'S'},      {"unset", R, 'u'},
      {"version", N, kTagVersion},
  }};
  static const Table t{"+a:C:iS:u:v0", longs, true};
  return t;
}

// "h::" covers two uses: -h alone has no value, -hweb has "web", and the argument after either is
// left in place. -E takes no value but --preserve-env may, so -EH is two flags while
// --preserve-env=PATH carries "PATH".
const Table& Sudo() {
  static constexpr std::array<Long, 33> longs{{
      {"askpass", N, 'A'},         {"auth-type", R, 'a'},       {"background", N, 'b'},
      {"bell", N, 'B'},            {"close-from", R, 'C'},      {"login-class", R, 'c'},
      {"chdir", R, 'D'},           {"preserve-env", O, 'E'},    {"edit", N, 'e'},
      {"group", R, 'g'},           {"set-home", N, 'H'},        {"help", N, 'h'},
      {"host", R, kTagOther},      {"login", N, 'i'},           {"remove-timestamp", N, 'K'},
      {"reset-timestamp", N, 'k'}, {"list", N, 'l'},            {"non-interactive", N, 'n'},
      {"preserve-groups", N, 'P'}, {"prompt", R, 'p'},          {"chroot", R, 'R'},
      {"role", R, 'r'},            {"stdin", N, 'S'},           {"shell", N, 's'},
      {"command-timeout", R, 'T'}, {"type", R, 't'},            {"other-user", R, 'U'},
      {"user", R, 'u'},            {"version", N, 'V'},         {"validate", N, 'v'},
      {"ntlm", N, kTagOther},      {"askpass-prompt", R, kTagOther}, {"no-update", N, 'N'},
  }};
  static const Table t{"+Aa:BbC:c:D:Eeg:Hh::iKklNnPp:R:r:SsT:t:U:u:Vv", longs, true};
  return t;
}

// With no long names, any "--name" reads as unknown; a bare "--" still ends the options.
const Table& Doas() {
  static const Table t{"+a:C:Lnsu:", {}, true};
  return t;
}

// The letter pairs differ in where the value may stand: -I, -E and -L take the next argument, -i,
// -e and -l only attached text. So "-I {} sh" has the operand sh, but "-i sh" also leaves sh as
// the operand instead of swallowing it.
const Table& Xargs() {
  static constexpr std::array<Long, 18> longs{{
      {"null", N, '0'},            {"arg-file", R, 'a'},        {"delimiter", R, 'd'},
      {"eof", O, 'e'},             {"replace", O, 'i'},         {"max-lines", O, 'l'},
      {"max-args", R, 'n'},        {"open-tty", N, 'o'},        {"interactive", N, 'p'},
      {"no-run-if-empty", N, 'r'}, {"max-chars", R, 's'},       {"verbose", N, 't'},
      {"show-limits", N, kTagOther}, {"exit", N, 'x'},          {"max-procs", R, 'P'},
      {"process-slot-var", R, kTagOther}, {"version", N, kTagVersion}, {"help", N, kTagHelp},
  }};
  static const Table t{"+0a:E:e::i::I:l::L:n:oprs:tP:xd:", longs, true};
  return t;
}

// The first operand is the duration: for "-k 5 10 ls", -k takes 5 and FirstOperand points at 10,
// so the command is one argument further on.
const Table& Timeout() {
  static constexpr std::array<Long, 7> longs{{
      {"foreground", N, kTagOther}, {"kill-after", R, 'k'}, {"preserve-status", N, kTagOther},
      {"signal", R, 's'},           {"verbose", N, 'v'},    {"help", N, kTagHelp},
      {"version", N, kTagVersion},
  }};
  static const Table t{"+k:s:v", longs, true};
  return t;
}

// The value may itself begin with a dash: in "-n -5 make", -n takes "-5" and make is the operand.
const Table& Nice() {
  static constexpr std::array<Long, 3> longs{{
      {"adjustment", R, 'n'}, {"help", N, kTagHelp}, {"version", N, kTagVersion}}};
  static const Table t{"+n:", longs, true};
  return t;
}

// Values come attached or apart: "-oL -e 0 grep" gives "L" and "0", then grep at index 3.
const Table& Stdbuf() {
  static constexpr std::array<Long, 5> longs{{
      {"input", R, 'i'}, {"output", R, 'o'}, {"error", R, 'e'}, {"help", N, kTagHelp}, {"version", N, kTagVersion}}};
  static const Table t{"+i:o:e:", longs, true};
  return t;
}

// GNU time.
const Table& Time() {
  // --ver fits both --verbose and --version, whose ids differ, so it reads as unknown.
  static constexpr std::array<Long, 8> longs{{
      {"append", N, 'a'}, {"format", R, 'f'}, {"output", R, 'o'},    {"portability", N, 'p'},
      {"quiet", N, 'q'},  {"verbose", N, 'v'}, {"version", N, 'V'}, {"help", N, kTagHelp},
  }};
  static const Table t{"+af:o:pqvV", longs, true};
  return t;
}

// The shell's exec.
const Table& Exec() {
  // -a ends a cluster and takes the name: in "-la sh0 bash" its value is sh0 and bash is the
  // command.
  static const Table t{"+cla:", {}, true};
  return t;
}

// The '+' is stripped before letters are looked up, which leaves none to match; "-- ls" still
// finds ls.
const Table& NoOptions() {
  static const Table t{"+", {}, true};
  return t;
}

// No option here takes a value, so the argument after a flag is never skipped as one.
const Table& Setsid() {
  static constexpr std::array<Long, 5> longs{{
      {"ctty", N, 'c'}, {"fork", N, 'f'}, {"wait", N, 'w'}, {"help", N, 'h'}, {"version", N, 'V'}}};
  static const Table t{"+cfwhV", longs, true};
  return t;
}

// git's own options before the subcommand. git reads them itself (no
// clusters, no abbreviations): reading them as getopt_long does only
// finds more.
const Table& Git() {
  // Options with a tag of their own can be told apart by id; those with kTagOther only by
  // longName. In "-C dir -c a.b=c log -p", log is the first operand and ends the options, so -p is
  // left to the subcommand.
  static constexpr std::array<Long, 24> longs{{
      {"version", N, 'v'},            {"help", N, 'h'},                {"paginate", N, 'p'},
      {"no-pager", N, 'P'},           {"exec-path", O, kTagOther},     {"html-path", N, kTagOther},
      {"man-path", N, kTagOther},     {"info-path", N, kTagOther},     {"no-replace-objects", N, kTagOther},
      {"no-lazy-fetch", N, kTagOther}, {"no-optional-locks", N, kTagOther}, {"no-advice", N, kTagOther},
      {"bare", N, kTagOther},         {"git-dir", R, kTagGitDir},      {"work-tree", R, kTagWorkTree},
      {"namespace", R, kTagOther},    {"config-env", R, kTagConfigEnv}, {"literal-pathspecs", N, kTagLiteralPathspecs},
      {"glob-pathspecs", N, kTagOther}, {"noglob-pathspecs", N, kTagOther}, {"icase-pathspecs", N, kTagOther},
      {"list-cmds", R, kTagOther},    {"super-prefix", R, kTagOther},  {"attr-source", R, kTagOther},
  }};
  static const Table t{"+C:c:hvpP", longs, true};
  return t;
}

// GNU tar: the options that run a command, and the others that share
// their beginnings (so that an abbreviation is read as tar reads it).
const Table& Tar() {
  // Without the neighbours an abbreviation would be taken for a command option: --to fits
  // to-command, to-stdout and totals and so reads as unknown, while --to-c fits to-command alone.
  // --checkpoint is an exact name and is not confused with --checkpoint-action.
  static constexpr std::array<Long, 22> longs{{
      {"checkpoint", O, kTagOther},      {"checkpoint-action", R, kTagCheckpointAction},
      {"to-command", R, kTagCommand},    {"to-stdout", N, 'O'},
      {"totals", O, kTagOther},          {"touch", N, 'm'},
      {"use-compress-program", R, 'I'},  {"utc", N, kTagOther},
      {"usage", N, kTagOther},           {"info-script", R, 'F'},
      {"new-volume-script", R, 'F'},     {"newer", R, 'N'},
      {"newer-mtime", R, kTagOther},     {"rsh-command", R, kTagCommand},
      {"rmt-command", R, kTagCommand},   {"record-size", R, kTagOther},
      {"recursion", N, kTagOther},       {"recursive-unlink", N, kTagOther},
      {"remove-files", N, kTagOther},    {"restrict", N, kTagOther},
      {"file", R, 'f'},                  {"directory", R, 'C'},
  }};
  static const Table t{"AcdrtuxzjJZaBb:C:f:F:g:G:hH:iI:kK:lL:mMN:oOpPsST:UvV:wWX:", longs, false};
  return t;
}

// GNU make.
const Table& Make() {
  // Several names share one id, such as --file and --makefile with 'f', so a check on the letter
  // covers them all. --eval matches exactly, but --ev also fits eval-file and reads as unknown.
  static constexpr std::array<Long, 16> longs{{
      {"file", R, 'f'},          {"makefile", R, 'f'},      {"eval", R, 'E'},
      {"environment-overrides", N, 'e'}, {"directory", R, 'C'}, {"include-dir", R, 'I'},
      {"jobs", O, 'j'},          {"load-average", O, 'l'},  {"old-file", R, 'o'},
      {"assume-old", R, 'o'},    {"what-if", R, 'W'},       {"new-file", R, 'W'},
      {"assume-new", R, 'W'},    {"output-sync", O, 'O'},   {"debug", O, kTagDebug},
      {"eval-file", R, kTagOther},
  }};
  static const Table t{"bBC:dE:ef:hiI:j::kl::L::nNo:O::pqrRsStvW:w", longs, false};
  return t;
}

// split and csplit: --filter runs a command line.
const Table& Split() {
  // The id 'b' stands for --bytes and for --suffix-format alike; longName tells them apart. Digits
  // are flags, so -20 comes back as '2' and then '0'.
  static constexpr std::array<Long, 12> longs{{
      {"filter", R, kTagCommand},     {"suffix-length", R, 'a'}, {"additional-suffix", R, kTagOther},
      {"bytes", R, 'b'},              {"line-bytes", R, 'C'},    {"lines", R, 'l'},
      {"number", R, 'n'},             {"separator", R, 't'},     {"numeric-suffixes", O, 'd'},
      {"hex-suffixes", O, 'x'},       {"prefix", R, 'f'},        {"suffix-format", R, 'b'},
  }};
  static const Table t{"0123456789C:a:b:del:n:t:ux", longs, false};
  return t;
}

// GNU cp: the link options and the options with a value.
const Table& Cp() {
  // In "-lt dir a b", -l is a flag, -t takes dir, and a and b are the operands.
  static constexpr std::array<Long, 11> longs{{
      {"link", N, 'l'},         {"symbolic-link", N, 's'}, {"suffix", R, 'S'},
      {"target-directory", R, 't'}, {"sparse", R, kTagOther}, {"no-preserve", R, kTagOther},
      {"preserve", O, kTagOther}, {"reflink", O, kTagOther}, {"backup", O, kTagOther},
      {"update", O, kTagOther},  {"context", O, 'Z'},
  }};
  static const Table t{"abdfHilLnprst:uvxPRS:TZ", longs, false};
  return t;
}

// OpenSSH reads its options with getopt, among the operands.
const Table& Ssh() {
  // The reader does not stop at the remote command. A caller has to call EndOptions once it
  // starts, or in "host ls -l x" the -l would be read as an option with the value x.
  static const Table t{"1246AaCfGgKkMNnqsTtVvXxYyB:b:c:D:E:e:F:I:i:J:L:l:m:O:o:P:p:Q:R:S:W:w:", {}, false};
  return t;
}

// Case matters: -P takes a value and -p does not, so "-p 22" would leave 22 as an operand.
const Table& Scp() {
  static const Table t{"12346ABCTdfOpqRrstvD:F:J:i:l:o:P:S:X:", {}, false};
  return t;
}

// Not interchangeable with Scp(): -B, -R and -s take a value here and none there, so with that
// table the 4096 of "-B 4096 host" would become an operand.
const Table& Sftp() {
  static const Table t{"1246AafhNpqrvCc:D:i:l:o:s:S:b:B:F:J:P:R:X:", {}, false};
  return t;
}

// Lists only options with a value. A flag such as --now comes back as unknown, and the argument
// after it is still read by itself.
const Table& Systemctl() {
  static constexpr std::array<Long, 10> longs{{
      {"host", R, 'H'},     {"machine", R, 'M'}, {"type", R, 't'},  {"state", R, kTagOther},
      {"property", R, 'p'}, {"root", R, kTagOther}, {"lines", R, 'n'}, {"signal", R, 's'},
      {"job-mode", R, kTagOther}, {"output", R, 'o'},
  }};
  static const Table t{"H:M:t:p:n:s:o:", longs, false};
  return t;
}

// An unlisted letter does not stop its cluster: in "-cf 1 in", c is unknown, f takes 1 and in is
// the operand.
const Table& Uniq() {
  static constexpr std::array<Long, 3> longs{{
      {"skip-fields", R, 'f'}, {"skip-chars", R, 's'}, {"check-chars", R, 'w'}}};
  static const Table t{"+f:s:w:", longs, true};
  return t;
}

// docker's and podman's options before the subcommand.
const Table& Docker() {
  // --con fits context, config and connection and reads as unknown; --conte is enough for context.
  static constexpr std::array<Long, 5> longs{{
      {"host", R, 'H'}, {"context", R, 'c'}, {"config", R, kTagOther}, {"connection", R, kTagOther},
      {"url", R, kTagOther}}};
  static const Table t{"+H:c:", longs, true};
  return t;
}

// kubectl's options before the subcommand.
const Table& Kubectl() {
  // --as is an exact name, so as-group does not make it ambiguous.
  static constexpr std::array<Long, 8> longs{{
      {"namespace", R, 'n'},  {"context", R, kTagOther}, {"kubeconfig", R, kTagOther}, {"as", R, kTagOther},
      {"as-group", R, kTagOther}, {"server", R, 's'}, {"request-timeout", R, kTagOther}, {"cluster", R, kTagOther},
  }};
  static const Table t{"+n:s:", longs, true};
  return t;
}

// Names are compared whole, so the caller passes the bare lower-case command name; "/usr/bin/nice"
// gives nullptr. So do env, sudo and doas, whose tables are reached only by their own functions.
const Table* Wrapper(std::string_view name) {
  if (name == "nohup" || name == "busybox" || name == "toybox") return &NoOptions();
  if (name == "setsid") return &Setsid();
  if (name == "exec") return &Exec();
  if (name == "time") return &Time();
  if (name == "nice") return &Nice();
  if (name == "stdbuf") return &Stdbuf();
  if (name == "timeout") return &Timeout();
  if (name == "xargs") return &Xargs();
  return nullptr;
}

}  // namespace safety::options
