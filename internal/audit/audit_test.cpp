#include "internal/audit/audit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/core/encoding.h"

namespace audit {
namespace {

namespace fs = std::filesystem;

std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::span<const std::uint8_t>(md, len));
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-audit-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "mcp-audit.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& content) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = read();
    size_t start = 0;
    while (start < all.size()) {
      size_t lf = all.find('\n', start);
      out.push_back(all.substr(start, lf - start + 1));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    return out;
  }
  static std::string join(const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l;
    return s;
  }

  Entry record(std::string host, std::string source = "mcp", std::int64_t exit = 0) {
    Entry e;
    e.Source = std::move(source);
    e.Action = "exec";
    e.SessionID = "sess-1";
    e.Host = std::move(host);
    e.Summary = "uptime";
    e.ExitCode = exit;
    return e;
  }

  // Appends n records to hosts h1, h2, h1, ... and returns them.
  std::vector<Entry> appendN(int n) {
    std::vector<Entry> out;
    Logger log(path_);
    for (int i = 1; i <= n; ++i) {
      auto r = log.Append(record(i % 2 ? "h1" : "h2", "mcp", i));
      EXPECT_TRUE(r) << r.error().Message();
      out.push_back(*r);
    }
    return out;
  }

  void expectBroken(std::uint64_t at, std::int64_t count, std::string_view reason) {
    auto v = VerifyChain(path_);
    EXPECT_FALSE(v.Err.has_value());
    EXPECT_EQ(v.Result, (VerifyResult{false, count, at, std::string(reason)}));
    std::string before = read();
    auto r = Logger(path_).Append(record("h9"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "audit entry " + std::to_string(at) + ": " + std::string(reason));
    EXPECT_TRUE(core::Is(r.error(), ErrBrokenChain()));
    EXPECT_EQ(read(), before) << "a refused append must not write";
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(AuditTest, MissingFileStartsTheChainAndIsCreatedOwnerOnly) {
  auto v = VerifyChain(path_);
  EXPECT_EQ(v.Result, (VerifyResult{true, 0, 0, ""}));
  EXPECT_FALSE(v.Err);
  EXPECT_TRUE(VerifyAndQuery(path_, "", "", 0).Entries.empty());
  EXPECT_FALSE(fs::exists(path_)) << "reading must not create the file";

  auto recs = appendN(2);
  EXPECT_EQ(recs[0].Seq, 1u);
  EXPECT_EQ(recs[0].PrevHash, kGenesisHash);
  EXPECT_EQ(recs[1].Seq, 2u);
  EXPECT_EQ(recs[1].PrevHash, recs[0].Hash);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(VerifyChain(path_).Result, (VerifyResult{true, 2, 0, ""}));
}

TEST_F(AuditTest, LinesAreExactBytes) {
  Logger log(path_);
  Entry a;
  a.Seq = 77;  // replaced
  a.Hash = "ignored";
  a.Source = "mcp";
  a.Action = "exec";
  a.SessionID = "s-1";
  a.Host = "web-1";
  a.Summary = "curl https://bob:hunter2@example.com/a?x=1&y=<2>\t\x01 \"q\\\" 中文\x7f";
  a.EnvKeys = std::vector<std::string>{"TOKEN=abc=def", "  ", "=val", " LANG ", "B=", "\xff"};
  a.StdinBytes = 12;
  a.ExitCode = -1;
  auto r1 = log.Append(a);
  ASSERT_TRUE(r1) << r1.error().Message();

  Entry b;
  b.Source = "assistant";
  b.Action = "send";
  b.EnvKeys = std::vector<std::string>{"=x", " \t"};
  b.Error = "dial ssh://u:pw@h:22 failed\n";
  auto r2 = log.Append(b);
  ASSERT_TRUE(r2) << r2.error().Message();

  Entry c;  // no list at all
  auto r3 = log.Append(c);
  ASSERT_TRUE(r3);
  Entry d;  // an empty but present list is just as absent once cleaned
  d.EnvKeys = std::vector<std::string>{};
  auto r4 = log.Append(d);
  ASSERT_TRUE(r4);

  std::string form1 = "{\"seq\":1,\"timestamp\":\"" + r1->Timestamp +
                      "\",\"source\":\"mcp\",\"action\":\"exec\",\"session_id\":\"s-1\",\"host\":\"web-1\","
                      "\"summary\":\"curl https://bob:[REDACTED]@example.com/a?x=1\\u0026y=\\u003c2\\u003e\\t"
                      "\\u0001 \\\"q\\\\\\\" 中文\x7f\",\"env_keys\":[\"TOKEN\",\"LANG\",\"B\",\"\xef\xbf\xbd\"],"
                      "\"stdin_bytes\":12,\"exit_code\":-1,\"error\":\"\",\"prev_hash\":\"" +
                      std::string(kGenesisHash) + "\"}";
  std::string hash1 = sha256Hex(form1);
  std::string line1 = form1.substr(0, form1.size() - 1) + ",\"hash\":\"" + hash1 + "\"}\n";

  std::string form2 = "{\"seq\":2,\"timestamp\":\"" + r2->Timestamp +
                      "\",\"source\":\"assistant\",\"action\":\"send\",\"session_id\":\"\",\"host\":\"\","
                      "\"summary\":\"\",\"env_keys\":null,\"stdin_bytes\":0,\"exit_code\":0,"
                      "\"error\":\"dial ssh://u:[REDACTED]@h:22 failed\\n\",\"prev_hash\":\"" +
                      hash1 + "\"}";
  std::string hash2 = sha256Hex(form2);
  std::string line2 = form2.substr(0, form2.size() - 1) + ",\"hash\":\"" + hash2 + "\"}\n";

  auto ls = lines();
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[0], line1);
  EXPECT_EQ(ls[1], line2);
  EXPECT_NE(ls[2].find("\"env_keys\":null,"), std::string::npos);
  EXPECT_NE(ls[3].find("\"env_keys\":null,"), std::string::npos);

  // The returned records are the stored ones.
  EXPECT_EQ(r1->Hash, hash1);
  EXPECT_EQ(r1->Seq, 1u);
  EXPECT_EQ(r1->Summary, "curl https://bob:[REDACTED]@example.com/a?x=1&y=<2>\t\x01 \"q\\\" 中文\x7f");
  EXPECT_EQ(r1->EnvKeys, (std::vector<std::string>{"TOKEN", "LANG", "B", "\xef\xbf\xbd"}));
  EXPECT_EQ(r2->Hash, hash2);
  EXPECT_FALSE(r2->EnvKeys.has_value());
  EXPECT_EQ(EntryHashForm(*r1), form1);

  // And what a reader decodes equals them.
  auto q = VerifyAndQuery(path_, "", "", 0);
  EXPECT_EQ(q.Result, (VerifyResult{true, 4, 0, ""}));
  ASSERT_EQ(q.Entries.size(), 4u);
  EXPECT_EQ(q.Entries[3], *r1);
  EXPECT_EQ(q.Entries[2], *r2);
}

TEST_F(AuditTest, TimestampForm) {
  // 2026-03-01T08:00:00Z
  constexpr std::int64_t t = 1772352000;
  EXPECT_EQ(FormatTimestamp(t, 0), "2026-03-01T08:00:00Z");
  EXPECT_EQ(FormatTimestamp(t, 120000000), "2026-03-01T08:00:00.12Z");
  EXPECT_EQ(FormatTimestamp(t, 1), "2026-03-01T08:00:00.000000001Z");
  EXPECT_EQ(FormatTimestamp(t + 59, 999999999), "2026-03-01T08:00:59.999999999Z");
  EXPECT_EQ(FormatTimestamp(0, 500000000), "1970-01-01T00:00:00.5Z");

  auto r = Logger(path_).Append(record("h"));
  ASSERT_TRUE(r);
  const std::string& ts = r->Timestamp;
  ASSERT_GE(ts.size(), 20u);
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.back(), 'Z');
  if (ts.size() > 20) {
    EXPECT_EQ(ts[19], '.');
    EXPECT_NE(ts[ts.size() - 2], '0') << ts;
  }
}

TEST_F(AuditTest, TamperingIsFoundAtTheRecordAndBlocksAppends) {
  appendN(5);
  const auto orig = lines();
  ASSERT_EQ(orig.size(), 5u);

  struct Case {
    std::string name;
    std::function<std::vector<std::string>(std::vector<std::string>)> edit;
    std::uint64_t at;
    std::int64_t count;
    std::string reason;
  } cases[] = {
      {"exit code of record 3 changed",
       [](auto ls) {
         auto p = ls[2].find("\"exit_code\":3");
         ls[2][p + 12] = '4';
         return ls;
       },
       3, 2, "entry hash mismatch"},
      {"one byte of the summary of record 3 changed",
       [](auto ls) {
         ls[2][ls[2].find("uptime")] = 'U';
         return ls;
       },
       3, 2, "entry hash mismatch"},
      {"record 3 deleted",
       [](auto ls) {
         ls.erase(ls.begin() + 2);
         return ls;
       },
       3, 2, "sequence discontinuity"},
      {"records 2 and 3 swapped",
       [](auto ls) {
         std::swap(ls[1], ls[2]);
         return ls;
       },
       2, 1, "sequence discontinuity"},
      {"link of record 3 broken and its hash recomputed",
       [](auto ls) {
         auto p = ls[2].find("\"prev_hash\":\"") + 13;
         ls[2][p] = ls[2][p] == 'a' ? 'b' : 'a';
         // Recompute record 3's own hash so only the link is wrong.
         auto hp = ls[2].find(",\"hash\":\"");
         std::string form = ls[2].substr(0, hp) + "}";
         ls[2] = form.substr(0, form.size() - 1) + ",\"hash\":\"" + sha256Hex(form) + "\"}\n";
         return ls;
       },
       3, 2, "previous hash mismatch"},
      {"member added to record 4",
       [](auto ls) {
         ls[3].insert(1, "\"extra\":1,");
         return ls;
       },
       4, 3, "invalid JSONL entry"},
      {"blank line before record 2",
       [](auto ls) {
         ls.insert(ls.begin() + 1, "\n");
         return ls;
       },
       2, 1, "invalid JSONL entry"},
      {"null line",
       [](auto ls) {
         ls.insert(ls.begin() + 1, "null\n");
         return ls;
       },
       2, 1, "invalid JSONL entry"},
      {"two objects on line 1",
       [](auto ls) {
         ls[0].insert(ls[0].size() - 1, "{}");
         return ls;
       },
       1, 0, "invalid JSONL entry"},
      {"NUL and junk after the object of record 2",
       [](auto ls) {
         ls[1].insert(ls[1].size() - 1, std::string("\0{\"x\":1}", 8));
         return ls;
       },
       2, 1, "invalid JSONL entry"},
      {"a lone NUL before the line feed of record 3",
       [](auto ls) {
         ls[2].insert(ls[2].size() - 1, std::string(1, '\0'));
         return ls;
       },
       3, 2, "invalid JSONL entry"},
      {"seq as a string",
       [](auto ls) {
         ls[0].replace(ls[0].find("\"seq\":1"), 7, "\"seq\":\"1\"");
         return ls;
       },
       1, 0, "invalid JSONL entry"},
      {"last line without line feed",
       [](auto ls) {
         ls[4].pop_back();
         return ls;
       },
       5, 4, "truncated JSONL record"},
      {"half a record at the end",
       [](auto ls) {
         ls.push_back("{\"seq\":6,");
         return ls;
       },
       6, 5, "truncated JSONL record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(join(c.edit(orig)));
    expectBroken(c.at, c.count, c.reason);
    // Queries return the records before the bad one, newest first.
    auto q = VerifyAndQuery(path_, "", "", 0);
    EXPECT_FALSE(q.Result.Valid);
    ASSERT_EQ(q.Entries.size(), static_cast<size_t>(c.count));
    for (size_t i = 0; i < q.Entries.size(); ++i) EXPECT_EQ(q.Entries[i].Seq, c.count - i);
  }
}

TEST_F(AuditTest, CheckAppendOpensVerifiesAndReservesRoom) {
  Logger log(path_);
  // A missing file is created, empty, with the owner's rights only.
  ASSERT_TRUE(log.CheckAppend());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  appendN(3);
  ASSERT_TRUE(log.CheckAppend());
  // The reservation leaves the records as they were; the next append goes on.
  EXPECT_TRUE(VerifyChain(path_).Result.Valid);
  ASSERT_TRUE(log.Append(record("h")));
  EXPECT_EQ(VerifyChain(path_).Result.Count, 4);
  // A broken chain, or a log that cannot be opened for writing, is refused.
  auto ls = lines();
  ls[1][ls[1].find("uptime")] = 'U';
  write(join(ls));
  auto broken = log.CheckAppend();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(core::Is(broken.error(), ErrBrokenChain()));
  EXPECT_FALSE(Logger((dir_ / "missing-dir" / "log").string()).CheckAppend());
  fs::create_directory(dir_ / "a-dir");
  EXPECT_FALSE(Logger((dir_ / "a-dir").string()).CheckAppend());
}

TEST_F(AuditTest, ReorderedMembersAndWhiteSpaceStillVerify) {
  auto recs = appendN(2);
  auto ls = lines();
  // Record 1 rewritten with its members in reverse order, blanks around it
  // and a carriage return before the line feed.
  const Entry& e = recs[0];
  std::string reordered = "  {\"hash\":\"" + e.Hash + "\",\"prev_hash\":\"" + e.PrevHash +
                          "\",\"error\":\"\",\"exit_code\":1,\"stdin_bytes\":0,\"env_keys\":null,"
                          "\"summary\":\"uptime\",\"host\":\"h1\",\"session_id\":\"sess-1\",\"action\":\"exec\","
                          "\"source\":\"mcp\",\"timestamp\":\"" +
                          e.Timestamp + "\",\"seq\":1} \r\n";
  write(reordered + ls[1]);
  EXPECT_EQ(VerifyChain(path_).Result, (VerifyResult{true, 2, 0, ""}));
  auto r = Logger(path_).Append(record("h3"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Seq, 3u);
}

// Lines in the writer's own form are checked over their bytes, any other
// form through the decoder: both must reach the same verdicts and records.
TEST_F(AuditTest, EquivalentFormsOfALineVerifyAndDecodeAlike) {
  Logger log(path_);
  Entry a = record("web-1");
  a.Summary = "a<b>&c \"q\" \\ \t\x01\x1f \xe2\x80\xa8 中文 \xf0\x9f\x98\x80 \x7f";
  a.EnvKeys = std::vector<std::string>{"LANG", "PATH=/bin"};
  a.StdinBytes = 9223372036854775807;
  a.ExitCode = -9223372036854775807 - 1;
  auto r1 = log.Append(a);
  ASSERT_TRUE(r1) << r1.error().Message();
  auto r2 = log.Append(record("web-2", "cli", 0));
  ASSERT_TRUE(r2);
  const auto orig = lines();
  ASSERT_EQ(orig.size(), 2u);
  auto q = VerifyAndQuery(path_, "", "", 0);
  ASSERT_EQ(q.Entries.size(), 2u);
  EXPECT_EQ(q.Entries[1], *r1);
  EXPECT_EQ(q.Entries[0], *r2);

  auto replaced = [](std::string line, std::string_view from, std::string_view to) {
    auto p = line.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) line.replace(p, from.size(), to);
    return line;
  };
  std::string upperHash = r2->Hash;
  for (char& ch : upperHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    int line;  // 0 or 1
    std::string from, to;
    std::string reason;  // empty: still valid
  } cases[] = {
      {"a letter escaped", 0, "\"source\":\"mcp\"", "\"source\":\"m\\u0063p\"", ""},
      {"an escape in upper case", 0, "\\u003c", "\\u003C", ""},
      {"a raw less-than sign", 0, "\\u003c", "<", ""},
      {"a slash escaped", 0, "\"action\":\"exec\"", "\"action\":\"ex\\/ec\"", "entry hash mismatch"},
      {"a tab as \\u0009", 0, "\\t", "\\u0009", ""},
      {"a raw U+2028", 0, "\\u2028", "\xe2\x80\xa8", ""},
      {"a surrogate pair for the emoji", 0, "\xf0\x9f\x98\x80", "\\ud83d\\ude00", ""},
      {"blank after a colon", 1, "\"seq\":2", "\"seq\": 2", ""},
      {"minus zero", 1, "\"exit_code\":0", "\"exit_code\":-0", ""},
      {"a leading zero", 1, "\"exit_code\":0", "\"exit_code\":00", "invalid JSONL entry"},
      {"exit code changed", 1, "\"exit_code\":0", "\"exit_code\":1", "entry hash mismatch"},
      {"host changed through an escape", 1, "\"host\":\"web-2\"", "\"host\":\"web\\u002d3\"", "entry hash mismatch"},
      {"hash in upper case", 1, r2->Hash, upperHash, "entry hash mismatch"},
      {"an empty env key list", 1, "\"env_keys\":null", "\"env_keys\":[]", "entry hash mismatch"},
      {"an overlong slash", 0, "\"action\":\"exec\"", "\"action\":\"\xc0\xaf\"", "invalid JSONL entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ls = orig;
    ls[c.line] = replaced(ls[c.line], c.from, c.to);
    write(join(ls));
    auto v = VerifyChain(path_);
    if (c.reason.empty()) {
      EXPECT_EQ(v.Result, (VerifyResult{true, 2, 0, ""}));
      auto got = VerifyAndQuery(path_, "", "", 0);
      ASSERT_EQ(got.Entries.size(), 2u);
      EXPECT_EQ(got.Entries[1], *r1);
      EXPECT_EQ(got.Entries[0], *r2);
    } else {
      std::int64_t count = c.line;
      EXPECT_EQ(v.Result, (VerifyResult{false, count, static_cast<std::uint64_t>(c.line + 1), c.reason}));
    }
  }
}

// The process remembers files it verified; an edit by anyone else must
// still be found by the very next append, whatever its size.
TEST_F(AuditTest, AnEditAfterAppendsIsFoundByTheNextAppend) {
  appendN(5);
  const std::string good = read();
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::uint64_t at;
    std::string reason;
  } cases[] = {
      {"one digit of record 3 overwritten in place",
       [&] {
         auto p = good.find("\"exit_code\":3");
         int fd = ::open(path_.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "7", 1, static_cast<off_t>(p + 12)), 1);
         ::close(fd);
       },
       3, "entry hash mismatch"},
      {"the file replaced by a renamed copy with record 2 edited",
       [&] {
         std::string bad = good;
         bad[bad.find("\"exit_code\":2") + 12] = '8';
         std::string tmp = path_ + ".new";
         std::ofstream(tmp, std::ios::binary) << bad;
         fs::rename(tmp, path_);
       },
       2, "entry hash mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(good);
    Logger log(path_);
    auto ok = log.Append(record("h1"));  // verified whole, then remembered
    ASSERT_TRUE(ok) << ok.error().Message();
    ASSERT_TRUE(log.CheckAppend());  // recalled
    const std::string withSix = read();
    c.edit();
    auto r = log.Append(record("h2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "audit entry " + std::to_string(c.at) + ": " + c.reason);
    EXPECT_FALSE(log.CheckAppend());
    // Put back as it was, the file is accepted again.
    write(withSix);
    auto again = log.Append(record("h3"));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Seq, 7u);
  }
}

TEST_F(AuditTest, RemovingTheLastRecordLeavesAShorterValidChain) {
  auto recs = appendN(5);
  auto ls = lines();
  ls.pop_back();
  write(join(ls));
  EXPECT_EQ(VerifyChain(path_).Result, (VerifyResult{true, 4, 0, ""}));
  auto r = Logger(path_).Append(record("h"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Seq, 5u);
  EXPECT_EQ(r->PrevHash, recs[3].Hash);
  EXPECT_EQ(VerifyChain(path_).Result, (VerifyResult{true, 5, 0, ""}));
}

TEST_F(AuditTest, QueryWindowAndFilters) {
  Logger log(path_);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(log.Append(record("db", "mcp", i)));
  ASSERT_TRUE(log.Append(record("DB", "mcp", 6)));
  ASSERT_TRUE(log.Append(record("db", "cli", 7)));

  auto seqs = [](const QueryResult& q) {
    std::vector<std::uint64_t> out;
    for (const auto& e : q.Entries) out.push_back(e.Seq);
    return out;
  };
  auto q = VerifyAndQuery(path_, "db", "mcp", 2);
  EXPECT_EQ(q.Result, (VerifyResult{true, 7, 0, ""}));
  EXPECT_EQ(seqs(q), (std::vector<std::uint64_t>{5, 4}));
  EXPECT_EQ(seqs(VerifyAndQuery(path_, "db", "mcp", 0)), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(seqs(VerifyAndQuery(path_, "db", "mcp", -3)), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(seqs(VerifyAndQuery(path_, "db", "", 3)), (std::vector<std::uint64_t>{7, 5, 4}));
  EXPECT_EQ(seqs(VerifyAndQuery(path_, "DB", "", 0)), (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(seqs(VerifyAndQuery(path_, "", "cli", 0)), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(seqs(VerifyAndQuery(path_, "", "", 100)).size(), 7u);
  EXPECT_TRUE(VerifyAndQuery(path_, "d", "", 0).Entries.empty());
}

TEST_F(AuditTest, LongLinesAcrossReadBuffers) {
  Logger log(path_);
  Entry e = record("h");
  e.Summary = std::string(20000, 'x') + "中";
  ASSERT_TRUE(log.Append(e));
  e.Summary = std::string(4095, 'y');
  ASSERT_TRUE(log.Append(e));
  auto q = VerifyAndQuery(path_, "", "", 0);
  EXPECT_EQ(q.Result, (VerifyResult{true, 2, 0, ""}));
  ASSERT_EQ(q.Entries.size(), 2u);
  EXPECT_EQ(q.Entries[1].Summary.size(), 20003u);
}

// A line longer than any record the writer writes is refused as soon as
// that much of it is read, whatever the size of the file: a 1 TiB sparse
// log, a 512 MiB line without a break after good records.
TEST_F(AuditTest, OversizedLinesAreRefusedAtOnce) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::uint64_t at;
    std::int64_t count;
  };
  auto grow = [&](off_t size) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  const std::vector<Case> cases = {
      {"1 TiB sparse log",
       [&] {
         write("");
         grow(off_t(1) << 40);
       },
       1, 0},
      {"512 MiB line after two records",
       [&] {
         appendN(2);
         std::ofstream(path_, std::ios::app) << "{\"seq\":3,";
         grow(static_cast<off_t>(fs::file_size(path_)) + (off_t(512) << 20));
       },
       3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    c.make();
    const auto start = std::chrono::steady_clock::now();
    auto v = VerifyChain(path_);
    EXPECT_FALSE(v.Err.has_value());
    EXPECT_EQ(v.Result, (VerifyResult{false, c.count, c.at, "oversized JSONL record"}));
    auto q = VerifyAndQuery(path_, "", "", 0);
    EXPECT_EQ(q.Result, v.Result);
    EXPECT_EQ(q.Entries.size(), static_cast<std::size_t>(c.count));
    const auto size = fs::file_size(path_);
    auto r = Logger(path_).Append(record("h"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "audit entry " + std::to_string(c.at) + ": oversized JSONL record");
    EXPECT_FALSE(Logger(path_).CheckAppend());
    EXPECT_EQ(fs::file_size(path_), size);
    // Reading the whole file would take minutes; a few MiB take no time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

// The writer never writes a line the reader would refuse: the free texts
// are cut, and a record still too long is refused without a write. A line
// of exactly the longest length is read (and judged as a record), one byte
// more is not.
TEST_F(AuditTest, RecordsAreBoundedAtTheLongestLine) {
  Logger log(path_);
  Entry e = record("h");
  e.Summary = std::string(kMaxTextBytes - 1, 'x') + "中中";
  e.Error = std::string(3 * kMaxTextBytes, '\x01');
  auto r = log.Append(e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary, std::string(kMaxTextBytes - 1, 'x'));
  EXPECT_EQ(r->Error.size(), kMaxTextBytes);
  EXPECT_LE(read().size(), kMaxRecordLine);
  EXPECT_EQ(VerifyChain(path_).Result, (VerifyResult{true, 1, 0, ""}));

  const std::string before = read();
  e = record(std::string(kMaxRecordLine, 'h'));
  auto big = log.Append(e);
  ASSERT_FALSE(big);
  EXPECT_TRUE(core::Is(big.error(), ErrRecordTooLarge()));
  EXPECT_EQ(read(), before);

  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    write(before + std::string(kMaxRecordLine - 1 + extra, ' ') + "\n");
    EXPECT_EQ(VerifyChain(path_).Result,
              (VerifyResult{false, 1, 2, extra ? "oversized JSONL record" : "invalid JSONL entry"}));
  }
}

TEST_F(AuditTest, FileErrorsAreReturned) {
  fs::create_directory(path_);  // the path is a directory
  auto r = Logger(path_).Append(record("h"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(path_), std::string::npos) << r.error().Message();
  EXPECT_FALSE(core::Is(r.error(), ErrBrokenChain()));

  auto v = VerifyChain(path_);
  ASSERT_TRUE(v.Err.has_value());
  EXPECT_FALSE(v.Result.Valid);
  auto q = VerifyAndQuery(path_, "", "", 0);
  ASSERT_TRUE(q.Err.has_value());
  EXPECT_FALSE(q.Result.Valid);
}

// A FIFO would block the open or the read for good, and a link could point
// out of the data directory: both are refused at once, and the link's
// target is left as it was.
TEST_F(AuditTest, FifoAndLinkAreRefusedAtOnce) {
  const fs::path outside = fs::path(path_).parent_path() / "outside.jsonl";
  { std::ofstream(outside) << "kept\n"; }
  for (const char* kind : {"fifo", "link", "dangling link"}) {
    SCOPED_TRACE(kind);
    fs::remove(path_);
    if (std::string_view(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    } else {
      fs::create_symlink(std::string_view(kind) == "link" ? outside : fs::path(path_).parent_path() / "none", path_);
    }
    auto r = Logger(path_).Append(record("h"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrNotRegularFile())) << r.error().Message();
    EXPECT_FALSE(Logger(path_).CheckAppend());
    auto q = VerifyAndQuery(path_, "", "", 0);
    ASSERT_TRUE(q.Err.has_value());
    EXPECT_TRUE(core::Is(*q.Err, ErrNotRegularFile())) << q.Err->Message();
  }
  std::ifstream kept(outside);
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "kept");
  EXPECT_FALSE(fs::exists(fs::path(path_).parent_path() / "none"));
}

// A wait for a lock that another holder keeps ends when the process is told
// to stop (SIGTERM, SIGINT), instead of waiting on.
TEST_F(AuditTest, InterruptEndsALockWait) {
  ASSERT_TRUE(Logger(path_).Append(record("h")));
  int holder = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
  std::promise<core::Result<Entry>> done;
  auto result = done.get_future();
  std::thread t([&] { done.set_value(Logger(path_).Append(record("h"))); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Told again until it ends: the thread may not have begun its wait yet.
  do {
    InterruptWaits();
  } while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
  t.join();
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrInterrupted()));
  // Once told, a later wait gives up at once while the lock is held (the
  // record of the interrupted operation), and takes a free lock.
  auto later = Logger(path_).Append(record("h"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(core::Is(later.error(), ErrInterrupted()));
  // The record of something already done waits on for the holder, who
  // lets go within the bound.
  std::promise<core::Result<Entry>> outcome;
  auto outcomeResult = outcome.get_future();
  std::thread o([&] { outcome.set_value(Logger(path_).AppendOutcome(record("done"))); });
  EXPECT_EQ(outcomeResult.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ::close(holder);
  o.join();
  EXPECT_TRUE(outcomeResult.get());
  EXPECT_TRUE(Logger(path_).Append(record("h")));
  ResumeWaits();
  EXPECT_TRUE(Logger(path_).Append(record("h")));
  EXPECT_EQ(VerifyChain(path_).Result, (VerifyResult{true, 4, 0, ""}));
}

TEST_F(AuditTest, FailedWriteLeavesNoPartialRecord) {
  appendN(3);
  const std::string before = read();
  // A child process whose file-size limit stops the write of the fourth
  // record halfway.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = before.size() + 10;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    auto r = Logger(path_).Append(record("h"));
    _exit(r ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should have failed";
  EXPECT_EQ(read(), before);
  EXPECT_EQ(VerifyChain(path_).Result, (VerifyResult{true, 3, 0, ""}));
  auto r = Logger(path_).Append(record("h"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Seq, 4u);
}

TEST_F(AuditTest, ProcessesAndThreadsAppendOneUnbrokenChain) {
  constexpr int kThreads = 4, kPerThread = 125;  // 2 processes x 4 x 125 = 1000
  auto run = [&](const std::string& source) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger log(path_);
        for (int i = 0; i < kPerThread; ++i) {
          Entry e;
          e.Source = source;
          e.Action = "exec";
          e.SessionID = "t" + std::to_string(t);
          e.Summary = "n" + std::to_string(i);
          if (!log.Append(e)) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    return failures.load();
  };

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(run("child") == 0 ? 0 : 1);
  EXPECT_EQ(run("parent"), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto q = VerifyAndQuery(path_, "", "", 0);
  EXPECT_EQ(q.Result, (VerifyResult{true, 1000, 0, ""}));
  ASSERT_EQ(q.Entries.size(), 1000u);
  int fromChild = 0;
  for (size_t i = 0; i < q.Entries.size(); ++i) {
    EXPECT_EQ(q.Entries[i].Seq, 1000 - i);
    fromChild += q.Entries[i].Source == "child";
  }
  EXPECT_EQ(fromChild, 500);
  EXPECT_EQ(lines().size(), 1000u);
}

}  // namespace
}  // namespace audit
