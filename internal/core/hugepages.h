// Room for large buffers that are written front to back, in huge pages.
//
// Every fresh 4 KiB page costs a fault when it is first written. For a
// buffer of megabytes, those faults cost more CPU than the bytes that fill
// it (on a virtual machine several times more), so such a buffer asks the
// kernel for transparent huge pages: 2 MiB for one fault.
#pragma once

#include <cstddef>
#include <string>

namespace core {

// Buffers at least this large are worth huge pages.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Gives `s` room for at least `n` bytes, keeping its contents, and asks for
// huge pages over that room. The allocator maps a request this large on
// its own; its length is made a whole number of huge pages, which current
// kernels place on a huge page boundary, so the room starts there. Where
// they do not, the 2 MiB-aligned stretches inside the room still get huge
// pages, and where the kernel has none, nothing changes but the advice.
// The first huge page is taken at once (what is already written there is
// folded into it); the rest are only taken as they are written.
void ReserveHuge(std::string& s, std::size_t n);

}  // namespace core
