// The test plays the desktop's UI thread: what the code under test posts for
// that thread (the Controller's UI queue, any object with Drain and
// HasPending) runs only when the test pumps it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Runs what `loop` holds until `done` holds; false when `limit` passed first.
// The limit is generous: test machines may be loaded.
template <class Loop>
bool PumpUntil(Loop& loop, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    loop.Drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until something is posted, without running it.
template <class Loop>
bool WaitPosted(Loop& loop, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!loop.HasPending()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
