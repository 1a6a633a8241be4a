// Audit logs written straight to a file for benchmarks, in the exact form
// the Logger writes (building a large log through Append would take
// quadratic time). Header only: it needs the audit package, which every
// benchmark links, while the test_support library does not.
#pragma once

#include <ostream>
#include <string>

#include "internal/audit/audit.h"

namespace testsupport {

// Writes `e` as the next line of a chain whose last hash is `*prev` (start
// with audit::kGenesisHash) and moves `*prev` on to `e`'s hash.
inline void WriteChainedEntry(std::ostream& out, audit::Entry& e, std::string* prev) {
  e.PrevHash = *prev;
  std::string form = audit::EntryHashForm(e);
  e.Hash = audit::EntryHash(e);
  form.pop_back();
  out << form << ",\"hash\":\"" << e.Hash << "\"}\n";
  *prev = e.Hash;
}

}  // namespace testsupport
