/*
 * Keeps window geometries in one JSON object file, one entry per key. Loading parses the whole
 * file, picks the entry and gives nothing back unless all four numbers pass their checks. Saving
 * parses the same file, emits it again with one entry replaced, and hands the text to an atomic
 * write. Both go through the same tolerant reader, so a missing or broken file counts as an empty
 * object.
 */
#include "internal/ui/shell/window_geometry.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "internal/core/atomicfile.h"
#include "internal/core/json.h"

namespace workspace {

namespace {

nlohmann::json readFile(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return nlohmann::json::object();
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto j = core::ParseJSONObject(text);
  return j ? std::move(*j) : nlohmann::json::object();
}

std::optional<int> intField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  // Checked while still a long long: 5000000000 is refused here, where the cast alone would turn
  // it into some other number.
  if (v < -100000 || v > 100000) return std::nullopt;
  return int(v);
}

void writeGeometry(core::JsonWriter& w, const WindowGeometry& g) {
  w.BeginObject();
  w.Key("x");
  w.Int(g.X);
  w.Key("y");
  w.Int(g.Y);
  w.Key("width");
  w.Int(g.Width);
  w.Key("height");
  w.Int(g.Height);
  w.Key("maximized");
  w.Bool(g.Maximized);
  w.EndObject();
}

}  // namespace

std::optional<WindowGeometry> LoadWindowGeometry(const std::string& file, std::string_view key, int minW, int minH) {
  auto root = readFile(file);
  auto it = root.find(std::string(key));
  if (it == root.end() || !it->is_object()) return std::nullopt;
  auto x = intField(*it, "x"), y = intField(*it, "y"), w = intField(*it, "width"), h = intField(*it, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  if (*w < minW || *h < minH || *w > 16384 || *h > 16384) return std::nullopt;
  WindowGeometry g{*x, *y, *w, *h, false};
  // Unlike the four numbers, a missing or non-boolean flag does not void the entry; the window
  // counts as not maximised.
  if (auto m = it->find("maximized"); m != it->end() && m->is_boolean()) g.Maximized = m->get<bool>();
  return g;
}

core::Status SaveWindowGeometry(const std::string& file, std::string_view key, const WindowGeometry& g) {
  auto root = readFile(file);
  // Other keys are copied back as they were; ours is replaced.
  core::JsonWriter w;
  w.BeginObject();
  bool wrote = false;
  for (auto& [k, v] : root.items()) {
    w.Key(k);
    if (k == key) {
      writeGeometry(w, g);
      wrote = true;
    } else {
      w.Raw(v.dump());
    }
  }
  // The key was not among the old entries, as in a new file, so it goes last.
  if (!wrote) {
    w.Key(key);
    writeGeometry(w, g);
  }
  w.EndObject();
  const std::string text = w.Take();
  if (auto written = core::WriteFileAtomic(file, text); !written) return core::Fail(written.error());
  return core::Ok();
}

}  // namespace workspace
