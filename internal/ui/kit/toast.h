// A toast: a short notice drawn over the window's bottom edge.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace workspace {

enum class ToastKind { Info, Success, Error, Loading };

struct ToastNotice {
  std::string ID;
  ToastKind Kind;
  std::string Text;
  // Kept on screen until closed: the user opened its details.
  bool Pinned = false;
};

inline constexpr std::size_t kMaxToasts = 5;
inline constexpr std::chrono::milliseconds kToastLife{2600};

}  // namespace workspace
