#include "internal/ui/shell/window_geometry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "internal/core/json.h"

namespace workspace {

namespace {

nlohmann::json readFile(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return nlohmann::json::object();
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

std::optional<int> intField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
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
  if (!wrote) {
    w.Key(key);
    writeGeometry(w, g);
  }
  w.EndObject();
  const std::string text = w.Take();
  const std::string tmp = file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail("write " + tmp + ": " + std::strerror(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Fail("write " + tmp + ": " + std::strerror(errno));
    }
    p += n;
    left -= std::size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return core::Fail("write " + tmp + ": " + std::strerror(errno));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return core::Fail("rename " + tmp + ": " + std::strerror(errno));
  }
  return core::Ok();
}

}  // namespace workspace
