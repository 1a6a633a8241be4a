// The desktop program run as a command under Xvfb for GUI tests: finding the
// build, a private display per run, and screenshot mode ("--smoke-shot") with
// the picture loaded back for pixel checks.
//
// Needs only the built executable, not the desktop libraries, so it is usable
// from any integration test (unlike gui_shot.h, which runs the desktop
// in-process).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "internal/ui/theme/palette.h"
#include "tests/support/peers.h"

namespace guicli {

namespace fs = std::filesystem;

// The build folder: from the environment, else three levels above this binary.
inline std::string BinaryDir() {
  if (const char* d = std::getenv("VELMORA_BINARY_DIR")) return d;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("build") : exe.parent_path().parent_path().parent_path().string();
}

inline std::string Velmora() { return BinaryDir() + "/cmd/velmora/velmora"; }

// Fails the calling test unless the executable and xvfb-run are there.
inline void RequireDesktop() {
  ASSERT_TRUE(fs::exists(Velmora())) << "velmora executable not built: " << Velmora();
  ASSERT_EQ(testsupport::RunCommand("command -v xvfb-run"), 0) << "Xvfb (xvfb-run) is not installed; run scripts/setup";
}

// Runs `args` (a shell command) under an Xvfb display of its own. ctest runs
// test binaries side by side, where "xvfb-run -a" may race for one number:
// each process takes a block of eight numbers from its pid and each call the
// next one in the block; a display that is taken is retried with the next.
inline int RunUnderXvfb(const std::string& args, std::string* out) {
  static int counter = 0;
  int rc = -1;
  for (int attempt = 0; attempt < 5; attempt++) {
    int display = 300 + int(getpid() % 400) * 8 + (counter++ % 8);
    rc = testsupport::RunCommand(
        "xvfb-run -n " + std::to_string(display) + " -s '-screen 0 1920x1080x24 -nolisten tcp' " + args, out);
    if (out->find("Xvfb failed to start") == std::string::npos && out->find("already active") == std::string::npos) {
      return rc;
    }
  }
  return rc;
}

// A test process's server logs, removed when the process ends with every
// test passed. A failure's message points at them, so then they stay. Kept
// in a static declared before the server's own, so the server has stopped
// writing by the time they go.
struct LogsOfPassingRun {
  fs::path path;
  ~LogsOfPassingRun() {
    if (path.empty() || ::testing::UnitTest::GetInstance()->Failed()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Starts one Xvfb for the whole test process and points DISPLAY at it.
// Returns an error text, empty on success.
inline std::string EnsureDisplay() {
  static std::mutex mu;
  static LogsOfPassingRun logs;
  static std::unique_ptr<testsupport::Process> xvfb;
  static std::string err;
  std::lock_guard l(mu);
  if (xvfb && xvfb->Running()) return {};
  if (!fs::exists("/usr/bin/Xvfb")) return "Xvfb is not installed; run scripts/setup";
  fs::path logDir = fs::temp_directory_path() / ("velmora-xvfb-" + std::to_string(getpid()));
  fs::create_directories(logDir);
  logs.path = logDir;
  // Xvfb picks a free display itself and writes its number once it accepts
  // clients, so no other server (another test's xvfb-run) can be mistaken
  // for ours. It must not reset when its last client leaves: the next
  // desktop of the same test would find no server for a moment.
  for (int attempt = 0; attempt < 3; attempt++) {
    fs::path log = logDir / ("xvfb-" + std::to_string(attempt) + ".log");
    fs::remove(log);
    auto p = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1920x1080x24",
                                 "-nolisten", "tcp"},
        log);
    int display = -1;
    for (int i = 0; i < 200 && p->Running() && display < 0; i++) {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = std::stoi(line);
      }
      if (display < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (display < 0) continue;
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    xvfb = std::move(p);
    return {};
  }
  return "Xvfb did not start (logs in " + logDir.string() + ")";
}

// An RGBA picture, top row first; empty (w == 0) when it could not be read.
struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  theme::Color At(int x, int y) const {
    const unsigned char* p = &px[(std::size_t(y) * w + x) * 4];
    return theme::Color{p[0], p[1], p[2], p[3]};
  }
  // Whether the pixel is within `tol` of `want` on every channel.
  bool Near(int x, int y, theme::Color want, int tol = 3) const {
    theme::Color got = At(x, y);
    return std::abs(got.R - want.R) <= tol && std::abs(got.G - want.G) <= tol && std::abs(got.B - want.B) <= tol;
  }
  // Pixels in [x0,x1)×[y0,y1) within `tol` of `want`.
  int CountNear(int x0, int y0, int x1, int y1, theme::Color want, int tol = 3) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(h, y1); y++) {
      for (int x = std::max(0, x0); x < std::min(w, x1); x++) n += Near(x, y, want, tol);
    }
    return n;
  }
};

inline Image LoadPNG(const fs::path& path) {
  Image img;
  int comp = 0;
  unsigned char* data = stbi_load(path.c_str(), &img.w, &img.h, &comp, 4);
  if (data == nullptr) {
    img.w = img.h = 0;
    return img;
  }
  img.px.assign(data, data + std::size_t(img.w) * img.h * 4);
  stbi_image_free(data);
  return img;
}

// One run of screenshot mode: the exit code, the output and the picture.
struct Shot : Image {
  std::string name;
  int rc = -1;
  std::string output;
};

// Where the running test keeps its pictures: <build>/screenshots/<suite>.<test>,
// so that tests running side by side never write or remove each other's files.
inline fs::path TestShotDir() {
  fs::path dir = fs::path(BinaryDir()) / "screenshots";
  if (const auto* t = ::testing::UnitTest::GetInstance()->current_test_info()) {
    dir /= std::string(t->test_suite_name()) + "." + t->name();
  }
  fs::create_directories(dir);
  return dir;
}

// Captures `scene` at w×h to <test's screenshot folder>/<name>.png, with the
// data folder `dataDir` when given.
inline Shot RunShot(const std::string& name, const std::string& scene, int w, int h, const std::string& dataDir = "") {
  fs::path out = TestShotDir() / (name + ".png");
  fs::remove(out);
  std::string cmd = "'" + Velmora() + "' --smoke-shot '" + out.string() + "' --smoke-scene " + scene +
                    " --smoke-size " + std::to_string(w) + "x" + std::to_string(h);
  if (!dataDir.empty()) cmd += " --data-dir '" + dataDir + "'";
  Shot s;
  s.name = name;
  s.rc = RunUnderXvfb(cmd, &s.output);
  static_cast<Image&>(s) = LoadPNG(out);
  return s;
}

// Expects `got` within 2 of `want` on every channel, naming `where` otherwise.
inline void ExpectNear(theme::Color got, theme::Color want, const std::string& where) {
  auto d = [](int a, int b) { return std::abs(a - b); };
  EXPECT_TRUE(d(got.R, want.R) <= 2 && d(got.G, want.G) <= 2 && d(got.B, want.B) <= 2)
      << where << ": got " << int(got.R) << "," << int(got.G) << "," << int(got.B) << " want " << int(want.R) << ","
      << int(want.G) << "," << int(want.B);
}

}  // namespace guicli
