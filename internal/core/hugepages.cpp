#include "internal/core/hugepages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace core {

namespace {
// Linux 6.1; older C libraries do not name it, and older kernels refuse it.
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;
#endif
}  // namespace

void ReserveHuge(std::string& s, std::size_t n) {
  if (n < kHugePage) {
    s.reserve(n);
    return;
  }
  // The allocator's header and its rounding take at most one page of the
  // mapping.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t mapping = (n + page + kHugePage - 1) / kHugePage * kHugePage;
  if (s.capacity() < mapping - page) s.reserve(mapping - page);
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity();
  // Only advice: a kernel without huge pages refuses it, and the room is
  // still there.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  // The allocator's header and the contents copied in were written before
  // the advice, so the first stretch already has small pages, and every
  // later write there would fault once per 4 KiB. Folding it into one huge
  // page now costs one page's clearing.
  if (begin % kHugePage == 0 && end - begin >= kHugePage) {
    (void)madvise(reinterpret_cast<void*>(begin), kHugePage, kCollapse);
  }
}

}  // namespace core
