// The desktop portal's FileChooser (org.freedesktop.portal.FileChooser) on
// the session bus: one OpenFile call, then the Response signal of its request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ui/workspace/filechooser.h"

namespace workspace {

// The paths the user chose (empty when cancelled), no value when no portal
// answered (no session bus, or no portal on it), or an error of the portal.
// Blocks until the user is done or `ctx` ends (which closes the portal's
// dialog and counts as cancelled).
core::Result<std::optional<std::vector<std::string>>> PortalOpenFile(const core::Context& ctx,
                                                                     const FileChooserRequest& req);

// The local path of a "file://" URI, percent-decoded; empty for any other URI.
std::string pathFromFileURI(std::string_view uri);

}  // namespace workspace
