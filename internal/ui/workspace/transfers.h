// The transfer queue that the top bar, the tray and the close guards read.
// Transfer workers change it while holding Mu; they keep the shared pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace workspace {

class Controller;
// The pause and cancel controls of one transfer (ui/files).
struct TransferControl;

enum class TransferStatus { Queued, Running, Paused, Done, Failed, Canceled };
enum class TransferDirection { Upload, Download };

// Running or waiting for its turn: the transfer counts as under way.
inline bool transferUnderWay(TransferStatus s) { return s == TransferStatus::Running || s == TransferStatus::Queued; }
// Done or canceled: the popover's "clear" removes it.
inline bool transferFinished(TransferStatus s) { return s == TransferStatus::Done || s == TransferStatus::Canceled; }

// One entry of the transfer queue.
struct TransferItem {
  TransferItem() = default;
  TransferItem(std::string id, std::string session, std::string name, TransferStatus status, std::int64_t speed)
      : ID(std::move(id)), SessionID(std::move(session)), Name(std::move(name)), Status(status), SpeedBps(speed) {}

  std::string ID;
  std::string SessionID;
  // The base name of the file or folder moved.
  std::string Name;
  TransferStatus Status = TransferStatus::Queued;
  std::int64_t SpeedBps = 0;
  std::string HostName;
  TransferDirection Direction = TransferDirection::Upload;
  bool IsDir = false;
  std::string LocalPath;
  std::string RemotePath;
  // The file being copied inside a folder transfer.
  std::string CurrentFile;
  std::int64_t TotalBytes = 0;
  std::int64_t DoneBytes = 0;
  int TotalFiles = 0;
  int DoneFiles = 0;
  bool Paused = false;
  std::string ErrorMsg;
  bool Resumed = false;
};

// One report of a worker about its transfer. Zero byte and file totals keep
// the item's own; zero done bytes keep them too unless the transfer is done;
// done files below zero keep the item's count.
struct TransferUpdate {
  TransferStatus status = TransferStatus::Running;
  std::int64_t doneBytes = 0;
  std::int64_t totalBytes = 0;
  int doneFiles = 0;
  int totalFiles = 0;
  std::int64_t speed = 0;
  bool resumed = false;
  std::string currentFile{};
  std::string message{};
};

struct TransferQueue {
  std::mutex Mu;
  // Newest first.
  std::vector<TransferItem> Items;
  // The controls of the listed transfers by item ID.
  std::map<std::string, std::shared_ptr<TransferControl>> Ctrl;
  // When a redraw for progress was last asked for.
  std::chrono::steady_clock::time_point ProgressDraw{};
  // The keep-awake preference as the workers read it.
  bool KeepAwakeOnTransfer = true;
};

// Number of running or queued transfers and their summed speed in bytes per
// second, counted in one pass under the queue's lock.
std::pair<int, std::int64_t> transferSummary(Controller& c);

}  // namespace workspace
