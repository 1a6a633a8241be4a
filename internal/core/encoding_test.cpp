/*
 * Checks the encoders against fixed texts, decodes those texts back, and then feeds the decoders
 * input they must refuse. The refusals cover missing padding, stray bits, the wrong alphabet,
 * wrong letter case and odd lengths.
 */
#include "internal/core/encoding.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Encoding, Base64Variants) {
  struct Case {
    std::string in;
    std::string std_, stdRaw, url;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg=="},
      {"fo", "Zm8=", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std_);
    EXPECT_EQ(Base64Encode(c.in, B64::StdRaw), c.stdRaw);
    EXPECT_EQ(Base64Encode(c.in, B64::URL), c.url);
    auto d = Base64Decode(c.std_);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), c.in);
    // The unpadded text is decoded with its own variant, since padded mode would refuse "Zg" for
    // its length.
    auto r = Base64Decode(c.stdRaw, B64::StdRaw);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), c.in);
  }
  EXPECT_FALSE(Base64Decode("Zg"));    // padding required
  EXPECT_FALSE(Base64Decode("Zh=="));  // non-zero trailing bits
  EXPECT_FALSE(Base64Decode("Z g="));
  EXPECT_FALSE(Base64Decode("-_-_"));  // URL alphabet in standard mode
}

TEST(Encoding, Base32AndHex) {
  // RFC 4648 test vectors.
  EXPECT_EQ(Base32Encode(AsBytes("foobar")), "MZXW6YTBOI======");
  // Four bytes are 32 bits: six full groups and 2 bits over, hence seven characters.
  EXPECT_EQ(Base32Encode(AsBytes("foob"), false), "MZXW6YQ");
  auto d = Base32Decode("MZXW6YTBOI======");
  ASSERT_TRUE(d);
  EXPECT_EQ(AsText(*d), "foobar");
  EXPECT_EQ(AsText(*Base32Decode("GEZDGNBVGY3TQOJQ", false)), "1234567890");
  EXPECT_FALSE(Base32Decode("MZXW6YTBOI", true));
  // Four characters is an acceptable length, so it is the lower-case letters that cause the
  // refusal.
  EXPECT_FALSE(Base32Decode("mzxw", false));
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab")), "01ab");
  EXPECT_EQ(AsText(*HexDecode("01AB")), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_FALSE(HexDecode("abc"));
}

}  // namespace
}  // namespace core
