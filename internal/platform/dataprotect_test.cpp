#include "internal/platform/dataprotect.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/core/encoding.h"

namespace platform {
namespace {

TEST(DataProtect, RoundTripAndForeignBlobs) {
  const std::string key(32, '\x5a');
  auto blob = ProtectData(core::AsBytes(key));
  ASSERT_TRUE(blob) << blob.error().Message();
  auto plain = UnprotectData(blob->span());
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->view(), key);

  // An empty payload survives too.
  auto empty = ProtectData({});
  ASSERT_TRUE(empty);
  auto back = UnprotectData(empty->span());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());

  // Raw bytes, a truncated marker or a blob from elsewhere are refused
  // without echoing their content.
  for (const std::string& bad : {std::string(), key, std::string("VLMDP"), std::string("VLMDP2\nxyz")}) {
    auto r = UnprotectData(core::AsBytes(bad));
    ASSERT_FALSE(r) << "accepted: " << bad;
    EXPECT_EQ(r.error().Message().find('\x5a'), std::string::npos);
  }
}

}  // namespace
}  // namespace platform
