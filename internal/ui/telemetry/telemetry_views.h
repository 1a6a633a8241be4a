// Drawing helpers shared by the performance dock and the server information
// dialog (UI thread, inside the frame's view pass).
#pragma once

#include <string>
#include <string_view>

#include "internal/ui/kit/frame.h"
#include "internal/ui/telemetry/telemetry.h"

namespace workspace {

// `c` with its alpha scaled by `alpha` (0 to 1).
theme::Color faded(theme::Color c, float alpha);
// The height of one line of text at `size` px.
float lineHeight(const Frame& f, float size);
// A rounded track `h` high, filled for `pct` per cent in the threshold colour.
void metricTrack(Frame& f, ImVec2 pos, float width, double pct, float h, const theme::Palette& p, float alpha = 1);
// Label at the left, monospace value at the right; returns the height.
float renderMetricLine(Frame& f, ImVec2 pos, float width, std::string_view label, std::string_view value, bool emph,
                       const theme::Palette& p, float alpha = 1);
// A metric line over a 4 px track; returns the height.
float renderMetricGauge(Frame& f, ImVec2 pos, float width, std::string_view label, std::string_view value, double pct,
                        const theme::Palette& p, float alpha = 1);
// The server information button's second line.
std::string serverInfoSubtitle(const Controller& c, const SessionTab& tab, const core::HostMetricsSnapshot& m);
float sessionDockHeight(const Frame& f);

}  // namespace workspace
