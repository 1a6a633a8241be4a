// Remembered window geometry: the main window's position, size and maximised
// state kept under a key ("main-workspace") in a small JSON file of the data
// directory, written when the window closes and applied when it is created.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace workspace {

struct WindowGeometry {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

inline constexpr std::string_view kMainWindowGeometryKey = "main-workspace";

// The geometry stored under `key`; none when the file, the key or a sane
// size is missing (sizes below the minimum or above 16384 are refused).
std::optional<WindowGeometry> LoadWindowGeometry(const std::string& file, std::string_view key, int minW, int minH);
// Stores `g` under `key`, keeping the file's other keys; written through a
// temporary file and renamed, mode 0600.
core::Status SaveWindowGeometry(const std::string& file, std::string_view key, const WindowGeometry& g);

}  // namespace workspace
