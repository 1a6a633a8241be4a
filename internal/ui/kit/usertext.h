// The form in which an error reaches the person at the window. Errors keep
// their package prefixes ("vault: ", "backup: ", "sync: "...) as values, for
// the callers, the command line and the audit log that compare or record them;
// what the window shows is the sentence alone.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace workspace {

// `text` made safe to show as a log line is (the password of a URL in it
// redacted), its package prefixes kept: the error texts of toasts, status
// lines and dialogs that name where a failure came from.
std::string displayError(std::string_view text);
std::string displayError(const core::Error& err);

// `text` made safe to show (control characters and the like removed, as for
// a log line) without the package prefixes it carries: at its start, and after
// a "：" or ": " that joins a caller's context to the error it wraps. The
// system's closing sentence ("connection refused", "no such file or
// directory"...) is said in Chinese, without the name of the call that met it.
std::string UserErrorText(std::string_view text);

}  // namespace workspace
