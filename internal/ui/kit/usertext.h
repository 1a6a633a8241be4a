// The form in which an error reaches the person at the window. Errors keep
// their package prefixes ("vault: ", "backup: ", "sync: "...) as values, for
// the callers, the command line and the audit log that compare or record them;
// what the window shows is the sentence alone.
#pragma once

#include <string>
#include <string_view>

namespace workspace {

// An error as the window shows it. Every error text a view shows (toasts,
// status lines, dialog messages) passes ExplainError at the view: the raw
// text stays a value for the callers, the command line and the audit log.
struct ShownError {
  // One Chinese sentence: what went wrong and, where the user can do
  // something about it, what to do. Package prefixes ("vault: ", "sftp: ")
  // and the names of system calls never show; library texts ("context
  // deadline exceeded", "SSH_FX_FAILURE") are said in the window's words,
  // after the context a view put in front of them ("保存失败：").
  std::string Sentence;
  // The raw text made safe to show (a URL's password redacted), for the
  // "详情" disclosure; empty when the sentence already says all of it.
  std::string Detail;
  // The window has no words for the raw text: the sentence is the general
  // one (a text composed around the error may rather quote it).
  bool Unknown = false;
};
ShownError ExplainError(std::string_view raw);

}  // namespace workspace
