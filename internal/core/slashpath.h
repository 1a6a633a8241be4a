// Lexical work on slash-separated paths (remote paths, paths inside
// commands), never touching a file system.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The shortest equivalent path: repeated slashes collapsed, "." elements
// dropped, ".." taking back the element before it (and dropped right after
// the root), no trailing slash; "" becomes ".".
std::string CleanSlashPath(std::string_view p);

}  // namespace core
