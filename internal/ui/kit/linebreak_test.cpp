#include "internal/ui/kit/linebreak.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

namespace workspace {
namespace {

// One unit per ASCII character, two per any other (the width of an ideograph
// next to Latin letters).
float cells(std::string_view s) {
  float w = 0;
  for (int32_t i = 0; i < int32_t(s.size());) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, int32_t(s.size()), c);
    w += c < 0x80 ? 1 : 2;
  }
  return w;
}

TEST(BreakLines, Table) {
  struct Case {
    const char* name;
    const char* text;
    float width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"fits", "当前存在 2 个会话", 40, {"当前存在 2 个会话"}},
      // The question mark stays with the text before it, spaces or not.
      {"chinese question", "当前存在 2 个运行中的传输，确定要关闭吗？", 38,
       {"当前存在 2 个运行中的传输，确定要关闭", "吗？"}},
      // ... and no word ("存在", "覆盖", "跳过") is parted.
      {"chinese stop and comma", "文件已存在。是否覆盖，还是跳过？", 10, {"文件已", "存在。是否", "覆盖，还是", "跳过？"}},
      {"closing bracket", "请选择「服务器」后重试", 14, {"请选择「服务", "器」后重试"}},
      {"opening bracket stays with its text", "请选择「服务器」", 8, {"请选择", "「服务", "器」"}},
      {"japanese long mark", "コピーしました", 4, {"コ", "ピー", "しま", "した"}},
      {"japanese small kana hang", "ちょっと待って", 4, {"ちょっ", "と", "待っ", "て"}},
      {"japanese stop", "接続しました。次へ", 12, {"接続しまし", "た。次へ"}},
      {"mixed latin and cjk", "连接到 server-01 失败", 10, {"连接到", "server-01", "失败"}},
      {"latin words", "the quick brown fox", 10, {"the quick", "brown fox"}},
      {"long token cut", "abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
      {"long path", "/var/log/nginx/access.log.1", 12, {"/var/log/", "nginx/", "access.log.1"}},
      {"line feeds kept", "第一行\n\n第三行", 40, {"第一行", "", "第三行"}},
      {"narrower than one character", "中文", 1, {"中", "文"}},
      // A number keeps its unit; a Chinese word is not parted.
      {"number and unit", "已传输 50.7 MiB", 14, {"已传输", "50.7 MiB"}},
      {"number and measure word", "当前存在 12 个会话", 12, {"当前存在", "12 个会话"}},
      {"chinese word whole", "端口已被占用", 10, {"端口已被", "占用"}},
      {"word longer than the line", "占用", 2, {"占", "用"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BreakLines(c.text, c.width, cells), c.want) << c.name;
    for (const auto& line : BreakLines(c.text, c.width, cells)) {
      if (line.empty()) continue;
      UChar32 first = 0;
      int32_t i = 0;
      U8_NEXT(reinterpret_cast<const uint8_t*>(line.data()), i, int32_t(line.size()), first);
      EXPECT_FALSE(ClosingPunctuation(char32_t(first))) << c.name << ": " << line;
    }
  }
}

}  // namespace
}  // namespace workspace

#include "internal/ui/kit/primitives.h"

namespace workspace {
namespace {

// Secondary columns give way in their stated order; the name keeps its room.
TEST(FitColumns, DropInTheStatedOrder) {
  const std::vector<ListColumn> cols = {{60, 3}, {70, 1}, {45, 2}};  // size, permissions, time
  using V = std::vector<bool>;
  EXPECT_EQ(fitColumns(600, 200, 6, cols), (V{true, true, true}));
  EXPECT_EQ(fitColumns(380, 200, 6, cols), (V{true, false, true}));
  EXPECT_EQ(fitColumns(300, 200, 6, cols), (V{true, false, false}));
  EXPECT_EQ(fitColumns(200, 200, 6, cols), (V{false, false, false}));
}

}  // namespace
}  // namespace workspace
