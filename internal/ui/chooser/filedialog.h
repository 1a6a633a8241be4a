// The workspace's own file dialog, as a model the view draws: the folder on
// show, its entries (folders first, files through the chosen filter), the
// selection, a typed path and what the dialog hands back.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/ui/workspace/filechooser.h"

namespace workspace {

struct FileEntry {
  std::string Name;
  bool Dir = false;
  std::uint64_t Size = 0;
};

class FileDialog {
 public:
  // Starts in the request's folder; when it names none (or one that cannot
  // be listed) in `lastDir`, the folder the previous dialog ended in; else in
  // the home folder.
  explicit FileDialog(FileChooserRequest req, const std::string& lastDir = {});

  // Shows a folder. A folder that cannot be listed keeps the current
  // listing and sets Error.
  core::Status Open(const std::string& dir);
  void Up();
  void SetFilter(int index);
  void SetShowHidden(bool on);
  // A click on an entry: a file is selected (added or removed when several
  // may be chosen); a folder is selected when folders are chosen.
  void Click(const std::string& name);
  // A double click: a folder is entered; a file is chosen and the dialog
  // can be accepted at once (returns true then).
  bool Activate(const std::string& name);
  // A typed path ("~" is the home folder; a relative path starts from the
  // folder on show): a folder is shown; a file, where files are chosen, is
  // selected in its folder and the dialog can be accepted at once (returns
  // true then). Anything else sets Error and keeps the listing.
  bool GoTo(const std::string& typed);
  bool CanAccept() const;
  // The chosen paths: the selection, or for folders with nothing selected
  // the folder on show; in a save dialog the named file in the folder on show.
  std::vector<std::string> Chosen() const;

  // Save dialogs: the name typed (a click on a file takes its name), why it
  // cannot be saved under (empty when it can), and whether a file of that
  // name is there already (the dialog asks before replacing it).
  std::string& Name() { return name_; }
  const std::string& Name() const { return name_; }
  std::string NameProblem() const;
  bool TargetExists() const;

  const FileChooserRequest& Request() const { return req_; }
  const std::string& Dir() const { return dir_; }
  const std::vector<FileEntry>& Entries() const { return entries_; }
  const std::set<std::string>& Selection() const { return selection_; }
  int Filter() const { return filter_; }
  bool ShowHidden() const { return showHidden_; }
  const std::string& Error() const { return error_; }

 private:
  bool matches(const std::string& name) const;
  core::Status list(const std::string& dir);

  FileChooserRequest req_;
  std::string dir_;
  std::vector<FileEntry> entries_;
  std::set<std::string> selection_;
  int filter_ = 0;
  bool showHidden_ = false;
  std::string error_;
  std::string name_;
};

}  // namespace workspace
