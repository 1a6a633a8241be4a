// The main() of every test binary: GoogleTest's, after making the source and
// build folders known to the tests through the environment (unless the
// caller already set them), so a test binary run by hand finds its fixtures
// and the built executable just as it does under ctest.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_PATH, 0);
  setenv("VELMORA_BINARY_DIR", VELMORA_BINARY_DIR_PATH, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
