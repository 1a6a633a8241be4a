// The name prompt of the file panes: a new folder or file, a rename or a
// delete of one entry. The file panes open and submit it; the dialogs draw it.
#pragma once

#include <string>

#include "internal/ui/workspace/session.h"

namespace workspace {

struct SFTPPromptState {
  bool Open = false;
  // "mkdir", "touch", "rename" or "delete".
  std::string Kind;
  SessionTabPtr Tab;
  bool IsRemote = false;
  std::string Dir;      // the location shown
  std::string OldPath;  // the entry renamed or deleted
  std::string InputName;
  bool Busy = false;  // a submit is running
  std::string Error;  // the last failure, empty when none
  // The server's or system's own words for that failure, shown under it
  // when Error says it in plainer words.
  std::string ErrorDetail;
};

// What a refused name action says when the name is taken.
inline constexpr const char* kNameTakenText = "已存在同名文件或文件夹";

}  // namespace workspace
