// What a dialog asks of the file chooser (the desktop portal's, or the
// workspace's own when no portal answers), and what it gets back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace workspace {

struct FileFilter {
  std::string Name;
  std::vector<std::string> Extensions;  // without the dot, matched in any case
};

struct FileChooserRequest {
  std::string Title;
  std::vector<FileFilter> Filters;  // the first is chosen at the start; none: every file
  bool Multiple = false;
  bool Directories = false;  // folders are chosen instead of files
  std::string StartDir;      // empty: the home folder
  // A save dialog: one file is named in a field (proposed: SaveName) in the
  // folder on show; an existing file is replaced only after the user agrees.
  bool Save = false;
  std::string SaveName;
};

// The chosen paths; an empty list when the user cancelled.
using FileChooserResult = core::Result<std::vector<std::string>>;
using FileChooserDone = std::function<void(FileChooserResult)>;

}  // namespace workspace
