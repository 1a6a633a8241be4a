// A remote store in memory for the sync engine's tests and benchmarks. It
// keeps the latest record of each entity with revisions, conflicts and
// snapshots like a real remote, and checks every call against what the
// engine guarantees its providers (page and batch limits, well-formed wire
// ids, nonces and hashes, no repeated entity in one push, a valid envelope):
// a broken guarantee fails the call and is listed in Violations(). Hooks let
// a test replace a reply, tamper with stored data or move the remote back in
// time. Safe from several threads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/sync/provider.h"

namespace testsupport {

class MemoryRemote : public velsync::RemoteProvider {
 public:
  MemoryRemote() = default;

  core::Result<velsync::SnapshotMeta> CreateSnapshot(const core::Context& ctx,
                                                     const velsync::CreateSnapshotRequest& req) override;
  core::Status DeleteSnapshot(const core::Context& ctx, std::string_view id) override;
  core::Result<velsync::KeyEnvelope> GetKeyEnvelope(const core::Context& ctx) override;
  core::Result<velsync::SnapshotPayload> GetSnapshot(const core::Context& ctx, std::string_view id) override;
  core::Result<std::vector<velsync::SnapshotMeta>> ListSnapshots(const core::Context& ctx) override;
  core::Result<velsync::PullResponse> Pull(const core::Context& ctx, std::int64_t since, int limit) override;
  core::Result<velsync::PushResponse> Push(const core::Context& ctx,
                                           const std::vector<velsync::PushRecord>& records) override;
  core::Result<velsync::KeyEnvelope> PutKeyEnvelope(const core::Context& ctx, const velsync::KeyEnvelope& env,
                                                    std::int64_t expectedVersion) override;

  // Contract breaches by callers, in order.
  std::vector<std::string> Violations() const;
  // Everything the remote holds, as the JSON a real store would keep.
  std::string Dump() const;
  std::int64_t ServerRev() const;
  // The latest record of every entity, by revision.
  std::vector<velsync::SyncRecord> Heads() const;
  // Records per Push call and their summed sizes (as the engine counts them).
  std::vector<std::pair<std::size_t, std::size_t>> PushBatches() const;
  std::size_t PullCalls() const;

  // Forgets every record above `rev` and sets the head revision to it: the
  // remote goes back in time.
  void RollBack(std::int64_t rev);
  // Changes stored data in place.
  void EditHeads(const std::function<void(std::vector<velsync::SyncRecord>&)>& edit);
  void EditSnapshots(const std::function<void(std::vector<velsync::SnapshotPayload>&)>& edit);
  void EditEnvelope(const std::function<void(std::optional<velsync::KeyEnvelope>&)>& edit);

  // When set, replaces the answer of a call (the stored state is untouched
  // unless the hook itself calls through to the remote's own logic).
  std::function<std::optional<core::Result<velsync::PullResponse>>(std::int64_t since, int limit)> OnPull;
  std::function<std::optional<core::Result<velsync::PushResponse>>(const std::vector<velsync::PushRecord>&)> OnPush;

  // The remote's own answers, without hooks or contract checks.
  velsync::PullResponse PullDirect(std::int64_t since, int limit);
  velsync::PushResponse PushDirect(const std::vector<velsync::PushRecord>& records);

 private:
  core::Error violation(std::string what);
  velsync::PullResponse pullLocked(std::int64_t since, int limit) const;
  velsync::PushResponse pushLocked(const std::vector<velsync::PushRecord>& records);

  mutable std::mutex mu_;
  std::optional<velsync::KeyEnvelope> envelope_;
  std::int64_t serverRev_ = 0;
  std::map<std::pair<std::string, std::string>, velsync::SyncRecord> heads_;
  std::vector<velsync::SnapshotPayload> snapshots_;
  std::vector<std::string> violations_;
  std::vector<std::pair<std::size_t, std::size_t>> pushBatches_;
  std::size_t pullCalls_ = 0;
};

}  // namespace testsupport
