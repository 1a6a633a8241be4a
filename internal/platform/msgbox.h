// Native message boxes. The GUI installs its own backend once the toolkit is
// up; before that (or without a display) a desktop dialog tool is tried, and
// standard error is the last resort.
#pragma once

#include <functional>
#include <string>

namespace platform {

enum class MessageKind { Info, Warning, Error };

using MessageBoxBackend = std::function<bool(MessageKind kind, const std::string& title, const std::string& message,
                                             const std::string& detail)>;

// Replaces the backend; an empty function restores the fallback.
void SetMessageBoxBackend(MessageBoxBackend backend);

// Shows the box and waits until it is dismissed.
void ShowMessageBox(MessageKind kind, const std::string& title, const std::string& message, const std::string& detail);

}  // namespace platform
