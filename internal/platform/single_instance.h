// One running desktop instance per user. The first start holds a lock file
// and listens on a Unix socket in a private runtime folder; a later start
// hands its arguments over that socket and ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"

namespace platform {

struct InstanceMessage {
  std::vector<std::string> Args;
  std::string WorkingDir;
};

// Largest hand-over message accepted, in bytes.
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

// The folder for the lock and socket: `runtimeDir`/velmora when a runtime
// folder ($XDG_RUNTIME_DIR) is given, else velmora/instance under the user's
// own cache folder, never a name in a folder shared with other users. Created
// with mode 0700 (missing parents too); an existing folder must belong to
// this user and is made private.
core::Result<std::string> InstanceDir(const std::string& runtimeDir = "");

class SingleInstance {
 public:
  using Handler = std::function<void(InstanceMessage)>;

  // Outcome of Acquire: either this process is the primary instance (`primary`
  // set) or the running one took the message (`handedOver`).
  struct Outcome {
    std::unique_ptr<SingleInstance> primary;
    bool handedOver = false;
  };

  // Takes the lock in `dir` or hands `msg` to the instance holding it. An
  // instance that holds the lock but cannot be reached is an error.
  static core::Result<Outcome> Acquire(const std::string& dir, const InstanceMessage& msg);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts accepting hand-overs; `onMessage` runs on the listener thread.
  void Listen(Handler onMessage);
  // Stops listening, removes the socket and releases the lock.
  void Close();

 private:
  SingleInstance() = default;
  void serve();
  std::string dir_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

// Encoding of one message (4-byte big-endian length, then JSON); exposed for tests.
std::string EncodeInstanceMessage(const InstanceMessage& msg);
core::Result<InstanceMessage> DecodeInstanceMessage(std::string_view body);

}  // namespace platform
