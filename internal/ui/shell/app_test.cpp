// The first font atlas must hold every character the interface's own texts
// use, or a label shows boxes until the full atlas arrives (and forever for
// a character outside the common set).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/shell/app.h"

namespace {

namespace fs = std::filesystem;

std::set<unsigned int> codePoints(const std::string& s, unsigned int from) {
  std::set<unsigned int> out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    unsigned int cp = 0;
    int n = ImTextCharFromUtf8(&cp, p, end);
    if (n <= 0) break;
    p += n;
    if (cp >= from) out.insert(cp);
  }
  return out;
}

TEST(InterfaceCharacters, CoverEveryCJKCharacterOfTheViews) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const auto have = codePoints(workspace::InterfaceCharacters(), 0x80);
  std::string missing;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(src) / "internal" / "ui")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with("_test.cpp")) continue;
    if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    for (unsigned int cp : codePoints(ss.str(), 0x2E80)) {
      if (have.count(cp) == 0) {
        char ch[5] = {};
        ImTextCharToUtf8(ch, cp);
        missing += std::string(" ") + ch + " (" + name + ")";
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << "add these to InterfaceCharacters():" << missing;
}

}  // namespace
