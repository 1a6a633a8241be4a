// What a frame changes on the window's picture: each draw command of the
// toolkit's draw data known by a digest of what it draws and the rectangle
// it may touch, and the rectangle where two frames' commands differ.
#pragma once

#include <cstdint>
#include <vector>

#include <imgui.h>

namespace workspace {

// One draw command as far as the picture goes: a digest of its texture,
// clip rectangle, vertices and triangles (not of where they sit in the
// buffers, so a command keeps its digest when one before it grows), and the
// pixels it may touch (its vertices' bounds, widened to whole pixels, within
// its clip rectangle), in the toolkit's coordinates (x0, y0, x1, y1).
struct DrawnCommand {
  std::uint64_t digest = 0;
  ImVec4 rect;
};

bool EmptyRect(const ImVec4& r);
ImVec4 Unite(const ImVec4& a, const ImVec4& b);
ImVec4 Intersect(const ImVec4& a, const ImVec4& b);

std::vector<DrawnCommand> DrawnCommands(const ImDrawData* d);

// Where a frame of `now` differs from one of `before`: the rectangles of the
// commands between their common start and their common end, on both sides.
// Empty when both draw the same picture.
ImVec4 DamageBetween(const std::vector<DrawnCommand>& before, const std::vector<DrawnCommand>& now);
// The same, for a caller that has their common start already (`head`, from CommonHead).
ImVec4 DamageBetween(const std::vector<DrawnCommand>& before, const std::vector<DrawnCommand>& now, std::size_t head);

// How many commands at the start of `now` draw what those of `before` drew.
std::size_t CommonHead(const std::vector<DrawnCommand>& before, const std::vector<DrawnCommand>& now);

}  // namespace workspace
