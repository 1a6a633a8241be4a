// Fuzzes the audit log reader with arbitrary file contents: the chain check,
// the query window and an append on top. A query returns only records of the
// verified prefix; an append succeeds exactly when the chain verified, and
// then the chain verifies with one more record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/audit/audit.h"

namespace {

struct Dir {
  std::filesystem::path path;
  Dir() {
    char tmpl[] = "/tmp/velmora-auditfuzz-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Dir dir;
  const std::string path = (dir.path / "mcp-audit.jsonl").string();
  std::filesystem::remove(path);
  { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size)); }
  audit::ForgetVerifiedFiles();

  const audit::QueryResult q = audit::VerifyAndQuery(path, "", "", 3);
  if (q.Err) std::abort();
  if (q.Entries.size() > 3 || q.Result.Count < std::int64_t(q.Entries.size())) std::abort();
  if (q.Result.Valid != (q.Result.BrokenAtSeq == 0)) std::abort();
  for (std::size_t i = 0; i + 1 < q.Entries.size(); ++i) {
    if (q.Entries[i].Seq != q.Entries[i + 1].Seq + 1) std::abort();
  }

  audit::Entry e;
  e.Source = "mcp";
  e.Action = "exec";
  e.Summary = "fuzz";
  auto appended = audit::NewLogger(path).Append(e);
  if (appended.has_value() != q.Result.Valid) std::abort();
  if (appended) {
    audit::ForgetVerifiedFiles();
    const audit::Verification v = audit::VerifyChain(path);
    if (v.Err || !v.Result.Valid || v.Result.Count != q.Result.Count + 1) std::abort();
  }
  return 0;
}
