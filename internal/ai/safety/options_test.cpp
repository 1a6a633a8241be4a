#include "internal/ai/safety/options.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ai/safety/option_tables.h"
#include "internal/ssh/pty.h"

extern char** environ;

namespace safety::options {
namespace {

// What util-linux getopt(1), which hands its arguments to glibc's
// getopt_long, prints for a table: the options in normal form, "--", then
// the operands, each quoted for a POSIX shell; or nothing when getopt_long
// refuses the arguments.
struct Oracle {
  bool ok = false;
  std::string out;
};

std::string longsSpec(const Table& t) {
  std::string spec;
  for (const auto& l : t.longs) {
    if (!spec.empty()) spec += ',';
    spec += l.name;
    if (l.arg == Arg::required) spec += ':';
    if (l.arg == Arg::optional) spec += "::";
  }
  return spec;
}

Oracle runGetopt(const Table& t, const std::vector<std::string>& args) {
  std::string shorts(t.shorts);
  if (t.inOrder && !shorts.starts_with('+')) shorts.insert(0, "+");
  if (!t.inOrder && shorts.starts_with('+')) shorts.erase(0, 1);
  std::vector<std::string> argv{"getopt", "-o", shorts};
  if (!t.longs.empty()) {
    argv.push_back("--long");
    argv.push_back(longsSpec(t));
  }
  argv.push_back("--");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  // glibc's getopt_long stops at the first operand when POSIXLY_CORRECT is
  // set: the oracle runs without it.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("POSIXLY_CORRECT=")) env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "getopt", &fa, nullptr, cargv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  Oracle o;
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "util-linux getopt could not be started";
    return o;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

Arg shortArg(const Table& t, char c) {
  const std::string_view s = t.shorts;
  const std::size_t p = s.find(c);
  if (s.substr(p + 1).starts_with("::")) return Arg::optional;
  if (s.substr(p + 1).starts_with(':')) return Arg::required;
  return Arg::none;
}

// The reader's answer in getopt(1)'s form.
Oracle readAll(const Table& t, const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  Reader r(t, views);
  Oracle o{true, {}};
  std::string operands;
  while (auto it = r.Next()) {
    if (it->kind == Item::unknown || it->missing) o.ok = false;
    if (it->kind == Item::operand) {
      operands += " " + ssh::ShellQuote(args[it->arg]);
      continue;
    }
    if (it->kind != Item::option) continue;
    Arg arg;
    if (!it->longName.empty()) {
      o.out += " --" + std::string(it->longName);
      arg = MatchLong(it->longName, t.longs)->arg;
    } else {
      o.out += std::string(" -") + it->id;
      arg = shortArg(t, it->id);
    }
    if (arg != Arg::none) o.out += " " + ssh::ShellQuote(it->value ? it->value->text : std::string_view());
  }
  o.out += " --" + operands + "\n";
  if (!o.ok) o.out.clear();
  return o;
}

struct Case {
  const Table* table;
  std::vector<std::string> args;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "«" << c.table->shorts << "»";
  for (const auto& a : c.args) *os << " «" << a << "»";
}

constexpr std::array<Long, 4> kLongs{{
    {"foo", Arg::none, 'F'}, {"bar", Arg::required, 'B'}, {"baz", Arg::optional, 'Z'}, {"bazooka", Arg::none, 'K'}}};
const Table kPermuting{"ab:c::", kLongs, false};
const Table kInOrder{"+ab:c::", kLongs, true};

class AgainstGetoptLong : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstGetoptLong, ReadsWhatGetoptLongReads) {
  const Case& c = GetParam();
  const Oracle want = runGetopt(*c.table, c.args);
  const Oracle got = readAll(*c.table, c.args);
  EXPECT_EQ(got.ok, want.ok) << "getopt printed «" << want.out << "»";
  if (want.ok) {
    EXPECT_EQ(got.out, want.out);
  }
}

std::vector<Case> both(std::vector<std::vector<std::string>> lists) {
  std::vector<Case> out;
  for (const auto& l : lists) {
    out.push_back({&kPermuting, l});
    out.push_back({&kInOrder, l});
  }
  return out;
}

// Clusters, attached and separate values, optional values, unknown
// letters, missing values.
INSTANTIATE_TEST_SUITE_P(Short, AgainstGetoptLong,
                         ::testing::ValuesIn(both({{"-a"},
                                                   {"-ab1"},
                                                   {"-ab", "1"},
                                                   {"-b", "-a"},
                                                   {"-b", "--"},
                                                   {"-b"},
                                                   {"-ab"},
                                                   {"-c"},
                                                   {"-cx"},
                                                   {"-c", "x"},
                                                   {"-acb", "x"},
                                                   {"-x"},
                                                   {"-ax"},
                                                   {"-a:"},
                                                   {"-b", "it's"}})));

// Exact names, unique prefixes, ambiguous prefixes, "=" and separate
// values, values given to options that take none.
INSTANTIATE_TEST_SUITE_P(Long, AgainstGetoptLong,
                         ::testing::ValuesIn(both({{"--foo"},
                                                   {"--fo"},
                                                   {"--f"},
                                                   {"--bar=1"},
                                                   {"--bar=", "x"},
                                                   {"--bar", "1"},
                                                   {"--bar", "--foo"},
                                                   {"--b=1"},
                                                   {"--ba"},
                                                   {"--bar"},
                                                   {"--baz"},
                                                   {"--baz=1"},
                                                   {"--baz", "1"},
                                                   {"--bazo"},
                                                   {"--foo=1"},
                                                   {"--nope"},
                                                   {"--=x"},
                                                   {"--foo=a=b"}})));

// Operands, "--", "-" and where options end.
INSTANTIATE_TEST_SUITE_P(Operands, AgainstGetoptLong,
                         ::testing::ValuesIn(both({{"x", "-a"},
                                                   {"x", "-b", "1", "y"},
                                                   {"--", "-a"},
                                                   {"-a", "--", "--", "x"},
                                                   {"-"},
                                                   {"-", "-a"},
                                                   {"x", "--", "-a"},
                                                   {},
                                                   {"-a", "x", "--foo", "y", "-c1"}})));

// The programs' own tables, on the spellings the checks depend on.
INSTANTIATE_TEST_SUITE_P(
    Programs, AgainstGetoptLong,
    ::testing::Values(Case{&Sed(), {"-n", "p", "-i.bak", "f"}}, Case{&Sed(), {"--quie", "--expr=p", "-es/a/b/"}},
                      Case{&Sed(), {"--s"}}, Case{&Sed(), {"-nl", "5", "--in-pl"}},
                      Case{&Awk(), {"-F:", "-vx=1", "--so=BEGIN{}", "f"}}, Case{&Awk(), {"-Wexec", "f"}},
                      Case{&Awk(), {"--no"}}, Case{&Env(), {"-iu", "HOME", "--split=sudo id", "ls"}},
                      Case{&Env(), {"-S"}}, Case{&Xargs(), {"--replace", "sudo", "id"}},
                      Case{&Xargs(), {"-0I{}", "--max-l", "x"}}, Case{&Xargs(), {"-i{}", "-l1", "x"}},
                      Case{&Sudo(), {"-iu", "root", "-h", "ls"}}, Case{&Sudo(), {"--pres", "--user=x", "id"}},
                      Case{&Timeout(), {"-s", "KILL", "--kill=1", "5", "rm"}},
                      Case{&Tar(), {"-xzIcmd", "--to-c=x", "--checkpoint-a=exec=y", "f"}},
                      Case{&Tar(), {"--to"}}, Case{&Ssh(), {"-vo", "ProxyCommand=x", "host", "-p", "22"}},
                      Case{&Git(), {"-c", "a=b", "--no-p", "--work-tree", "w", "status"}},
                      Case{&Make(), {"-f-", "--ev=x", "all"}}));

// What a wrapper's command is: the first operand.
TEST(OptionReader, FirstOperandIsWhereTheCommandStarts) {
  struct Want {
    const Table* table;
    std::vector<std::string_view> args;
    std::size_t first;
  };
  for (const Want& w : {Want{&Sudo(), {"-u", "root", "ls"}, 2}, Want{&Sudo(), {"-iu", "root", "--", "ls"}, 3},
                        Want{&Xargs(), {"--replace", "sudo"}, 1}, Want{&Xargs(), {"-I", "{}", "rm"}, 2},
                        Want{&Env(), {"-u"}, 1}, Want{&Nice(), {"-10", "ls"}, 1}, Want{&Timeout(), {}, 0}}) {
    EXPECT_EQ(FirstOperand(*w.table, w.args), w.first) << w.args.size();
  }
}

// mawk's "-W exec file": the reader hands over the next argument whole.
TEST(OptionReader, TakeArgumentAndEndOptions) {
  const std::vector<std::string_view> args{"-W", "exec", "-x", "-a"};
  Reader r(Awk(), args);
  auto w = r.Next();
  ASSERT_TRUE(w && w->id == 'W' && w->value && w->value->text == "exec");
  auto file = r.TakeArgument();
  ASSERT_TRUE(file && file->arg == 2);
  r.EndOptions();
  auto rest = r.Next();
  ASSERT_TRUE(rest && rest->kind == Item::operand && rest->arg == 3);
  EXPECT_FALSE(r.Next());
}

}  // namespace
}  // namespace safety::options
