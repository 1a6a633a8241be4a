/*
 * Saves and loads window geometry against a real file in a fresh temporary directory. The steps
 * form one sequence, each working on the file the step before left behind, so their order matters.
 */
#include "internal/ui/shell/window_geometry.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace workspace {
namespace {

namespace fs = std::filesystem;

TEST(WindowGeometry, RoundTripKeepsOtherKeysAndRefusesNonsense) {
  char tmpl[] = "/tmp/velmora-geom-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const std::string file = (dir / "window-state.json").string();
  EXPECT_FALSE(LoadWindowGeometry(file, kMainWindowGeometryKey, 390, 520));  // no file yet

  std::ofstream(file) << R"({"other":{"x":1},"main-workspace":{"x":5}})";
  EXPECT_FALSE(LoadWindowGeometry(file, kMainWindowGeometryKey, 390, 520));  // incomplete entry
  // A negative position is valid, as only the size has a minimum.
  WindowGeometry g{-20, 40, 1280, 800, true};
  ASSERT_TRUE(SaveWindowGeometry(file, kMainWindowGeometryKey, g));
  EXPECT_EQ(LoadWindowGeometry(file, kMainWindowGeometryKey, 390, 520), g);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "other" came first in the input but is second here, because the parsed object iterates its
  // keys in sorted order. The fields inside the entry keep the order in which they are written.
  EXPECT_EQ(text, R"({"main-workspace":{"x":-20,"y":40,"width":1280,"height":800,"maximized":true},"other":{"x":1}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The state file is alone in its directory, so the save left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file).parent_path()), fs::directory_iterator()), 1);

  // In turn: a width of 300 under the minimum of 390, a height over 16384, a width given as a
  // string, and text that is not JSON.
  for (const char* bad : {R"({"main-workspace":{"x":0,"y":0,"width":300,"height":800}})",
                          R"({"main-workspace":{"x":0,"y":0,"width":800,"height":99999}})",
                          R"({"main-workspace":{"x":0,"y":0,"width":"800","height":600}})", "not json"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(LoadWindowGeometry(file, kMainWindowGeometryKey, 390, 520)) << bad;
  }
  // A broken file is replaced by a valid one on the next save.
  ASSERT_TRUE(SaveWindowGeometry(file, kMainWindowGeometryKey, WindowGeometry{0, 0, 800, 600, false}));
  EXPECT_EQ(LoadWindowGeometry(file, kMainWindowGeometryKey, 390, 520), (WindowGeometry{0, 0, 800, 600, false}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace workspace
