// The remote-file engine of a session tab: the transfer queue (uploads and
// downloads of files and folder trees with pause, resume, retry, cancel and
// name-conflict questions), the two file panes with their listings and the
// name-prompt actions, and the editor session of one text file with its
// save-against-snapshot check and conflict diff. Views draw this state; all
// of it belongs to the UI thread except the transfer list, which workers
// change under the queue's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/sftp/service.h"
#include "internal/ui/files/textbuf.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/transfers.h"

namespace workspace {

// The file sheet's view choices that are not stored.
struct FilesViewState {
  // The local and the remote pane side by side when the sheet may.
  bool DualPane = true;
};
FilesViewState& filesViewState(Controller& c);

// ---- transfer queue -----------------------------------------------------------

// The controls of one transfer: its cancel function, whether a cancel means
// pause, and the tab it belongs to (resume and retry use it).
struct TransferControl {
  std::mutex mu;
  core::CancelFunc cancel;
  bool pauseRequested = false;
  SessionTabPtr tab;
  // The source as it was when the transfer first started (single files): a
  // resume continues the partial file only while the source is unchanged.
  bool sourceKnown = false;
  std::int64_t sourceSize = 0;
  sftp::TimePoint sourceMTime{};
};

// Called with the final remote path and whether the /tmp fallback was used.
using UploadDone = std::function<void(const std::string& remotePath, bool usedTmp)>;
using TreeDone = std::function<void(const std::string& remoteDir)>;

// The starting operations run on the UI thread and return at once; each
// transfer runs in a background task of its own. Nothing happens for a
// missing tab, a local-shell tab or a tab without a file service.
void StartUploadFileToTab(Controller& c, const SessionTabPtr& tab, const std::string& localFile,
                          const std::string& remoteDir, bool fallback, UploadDone done = nullptr);
void StartUploadTreeToTab(Controller& c, const SessionTabPtr& tab, const std::string& localDir,
                          const std::string& remoteDir, TreeDone done = nullptr);
// A directory entry goes to StartDownloadTreeFromTab.
void DownloadRemoteFileFromTab(Controller& c, const SessionTabPtr& tab, const std::string& localPath,
                               const sftp::FileEntry& entry);
void StartDownloadTreeFromTab(Controller& c, const SessionTabPtr& tab, const std::string& localDir,
                              const sftp::FileEntry& entry);
// The popover's buttons; an unknown ID is ignored.
void PauseTransfer(Controller& c, const std::string& id);
void CancelTransfer(Controller& c, const std::string& id);
void ResumeOrRetryTransfer(Controller& c, const std::string& id);
// Removes every "done" and "canceled" item with its control.
void ClearFinishedTransfers(Controller& c);
void setKeepAwakeOnTransfer(Controller& c, bool on);
// A copy of the list taken under the lock (newest first).
std::vector<TransferItem> transferSnapshot(Controller& c);

// Internal steps, exposed for tests.
void updateTransferFull(Controller& c, const std::string& id, TransferUpdate u);
void updateTransferPaused(Controller& c, const std::string& id);
void recordTransferPath(Controller& c, const std::string& id, const std::string& local, const std::string& remote);
// The release function of a keep-awake request, or one that does nothing.
std::function<void()> acquireTransferWakeLock(Controller& c);

// Accepts progress reports of one copy at most every 160 ms (the report
// that reaches the total always passes) and computes the speed from the
// bytes moved since this copy started.
class ProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressGate(Clock::time_point start) : start_(start) {}
  // True when the report is accepted; `speed` is then set.
  bool Accept(std::int64_t done, std::int64_t total, Clock::time_point now, std::int64_t* speed);

 private:
  Clock::time_point start_;
  std::optional<Clock::time_point> last_;
  std::optional<std::int64_t> base_;
};

// ---- file panes ----------------------------------------------------------------

// The scroll state of a pane's list; its zero value is the top.
struct FileListState {
  float ScrollY = 0;
  bool operator==(const FileListState&) const = default;
};

struct filePaneState {
  FileListState list;
  std::string selectedPath;
  std::uint64_t readSerial = 0;
  bool loading = false;
  std::string targetDir;
  std::string readError;
  // Raised whenever the pane's entries are replaced; the filter cache is
  // valid for one version only.
  std::uint64_t entriesVersion = 0;

  // The indices of `entries` to show; `query` is already trimmed and
  // lower-cased. Rebuilt only when the entries, the query or the hidden
  // flag changed.
  const std::vector<int>& visibleFiles(const std::vector<sftp::FileEntry>& entries, const std::string& query,
                                       bool showHidden);

 private:
  const std::vector<sftp::FileEntry>* filterSource = nullptr;
  std::size_t filterLen = 0;
  std::uint64_t filterVersion = 0;
  std::string filterQuery;
  bool showHiddenCached = false;
  std::vector<int> visible;
};

// ---- editor --------------------------------------------------------------------

// The editor view's state over the edited buffer.
struct EditorViewState {
  std::shared_ptr<TextBuffer> Buffer;
  std::shared_ptr<TextBuffer> DiffBase;
  float FontSize = 12.5f;
  float LineHeight = 1.45f;
  bool SoftWrap = true;
  bool ReadOnly = false;
  // The caret (0-based) and whether the view should scroll it into view.
  int CaretLine = 0, CaretCol = 0;
  bool ScrollToCaret = false;
  // The text view's own state: the other end of the selection (-1: none,
  // columns are byte offsets in the line), the scroll, the keyboard focus,
  // and the line starts of the buffer version they were found in.
  int AnchorLine = -1, AnchorCol = 0;
  float ScrollX = 0, ScrollY = 0;
  bool Focused = false;
  std::vector<std::size_t> lineStarts;
  std::uint64_t linesVersion = 0;
  const TextBuffer* linesOf = nullptr;
  // Soft wrap: the columns at which each line's further rows start and the
  // first row of each line (one entry more: the number of rows), for the
  // width, text size and buffer version they were found for.
  std::vector<std::vector<int>> wrapCols;
  std::vector<int> firstRow;
  float wrapWidth = -1, wrapSize = 0;
  std::uint64_t wrapVersion = 0;
  const TextBuffer* wrapOf = nullptr;
};

// The diff view's state: the base on the left, the edited text on the right.
struct DiffViewState {
  std::shared_ptr<TextBuffer> Old;
  std::shared_ptr<TextBuffer> New;
  float FontSize = 12.5f;
  float LineHeight = 1.45f;
  bool SideBySide = true;
  bool ChangeIndicators = true;
  bool Wrap = true;
  bool Editable = true;
  bool HunkActions = true;
  float ScrollY = 0;
};

struct EditorSession {
  std::string FilePath;
  std::string DisplayName;
  bool IsRemote = false;
  std::string Encoding;  // "UTF-8 · LF" or "UTF-8 · CRLF"
  std::string PermText;  // "0644", or "本机" for a local file
  sftp::RemoteTextSnapshot RemoteSnap;
  sftp::LocalTextSnapshot LocalSnap;
  std::shared_ptr<TextBuffer> OrigBuf;
  std::shared_ptr<TextBuffer> EditBuf;
  EditorViewState EdState;
  DiffViewState DiffState;
  bool ShowDiff = false;
  bool HasConflict = false;
  bool Saving = false;
  std::string StatusMsg;
  bool SaveError = false;
  bool DiscardOpen = false;
  // The file's text as found at the last conflict.
  std::string reviewedContent;
};

// ---- per tab -------------------------------------------------------------------

// The file state a session tab keeps beside what the session holds itself
// (RemoteCWD, LocalCWD, and the remote listing in its dial state).
struct TabFiles {
  filePaneState localFilePane;
  filePaneState remoteFilePane;
  std::vector<sftp::FileEntry> LocalFiles;
  std::vector<bool> LocalMenus;
  // The local listing was started (with the tab's first look at its files).
  bool localStarted = false;
  std::shared_ptr<EditorSession> Editor;
  bool EditorLoading = false;
  // The file sheet's own fields: the small sheet shows the local side, the
  // typed path, the name filter and dot files of both lists, and the drag
  // of the pull-to-refresh strip.
  bool sftpLocalSide = false;
  std::string PathEditInput;
  std::string SFTPFilter;
  bool ShowHiddenFiles = false;
  float SFTPPullX = 0, SFTPPullY = 0;
};

TabFiles& tabFiles(SessionTab& tab);
// The remote listing, menus and last remote error of a tab.
std::vector<sftp::FileEntry>& remoteFilesOf(SessionTab& tab);
std::string& sftpErrorOf(SessionTab& tab);
std::shared_ptr<sftp::Service> tabService(SessionTab& tab);
// The pane and directory of a side: the remote ones only for the remote side
// of a remote tab.
filePaneState& filePane(SessionTab& tab, bool remote);
std::string& fileDirectory(SessionTab& tab, bool remote);

void readSFTPDirectory(Controller& c, const SessionTabPtr& tab, std::string dir, bool remote, bool notify);
// Any thread: a re-read without notification, posted to the UI thread.
void NavigateRemoteDir(Controller& c, const SessionTabPtr& tab, const std::string& dir);
void NavigateLocalDir(Controller& c, const SessionTabPtr& tab, const std::string& dir);
void RefreshSFTPTab(Controller& c, const SessionTabPtr& tab);
void openSFTPEntry(Controller& c, const SessionTabPtr& tab, bool remote, const sftp::FileEntry& entry);
void showSFTPPrompt(Controller& c, const SessionTabPtr& tab, const std::string& kind, bool remote,
                    const std::string& oldPath, const std::string& name);
// Empty, or "请输入单个文件或文件夹名称".
std::optional<core::Error> validateSFTPEntryName(const std::string& name, bool remote);
void submitSFTPPrompt(Controller& c, const std::shared_ptr<SFTPPromptState>& st);

// ---- editor sessions -----------------------------------------------------------

void OpenFileInEditorAt(Controller& c, const SessionTabPtr& tab, bool remote, int line, int col,
                        const sftp::FileEntry& entry);
inline void OpenFileInEditor(Controller& c, const SessionTabPtr& tab, bool remote, const sftp::FileEntry& entry) {
  OpenFileInEditorAt(c, tab, remote, 1, 1, entry);
}
void SaveActiveEditor(Controller& c, const SessionTabPtr& tab, bool force);
void discardActiveEditor(Controller& c, const SessionTabPtr& tab);
void showFileEditor(Controller& c, const SessionTabPtr& tab);
// Moves the caret to a 1-based line and column; nothing for line ≤ 1 and
// column ≤ 1.
void jumpEditorToLine(EditorViewState* st, int line, int col);
// "HH:MM:SS" of a local time.
std::string clockText(std::chrono::system_clock::time_point t);

// Fills the Controller's hooks this engine serves (InstallFeatures).
void InstallFileHooks(Controller& c);

}  // namespace workspace
