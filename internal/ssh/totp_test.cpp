/*
 * Checks the generator against RFC 6238 vectors, against the oathtool program and against itself
 * for different spellings of one seed, then covers the error texts and the window guard. Times are
 * fixed Unix seconds, so the expected codes do not depend on the clock. The cross-checks need
 * oathtool to be runnable, and the guard tests really sleep, the longest for about 1.5 s.
 */
#include "internal/ssh/totp.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/core/encoding.h"
#include "tests/support/peers.h"

namespace ssh {
namespace {

using namespace std::chrono;
using testsupport::RunCommand;

// RFC 6238 appendix B seeds: the ASCII digits repeated to 20, 32 and 64 bytes.
const std::string kSeed1 = core::Base32Encode(core::AsBytes("12345678901234567890"), false);
const std::string kSeed256 = core::Base32Encode(core::AsBytes("12345678901234567890123456789012"), false);
const std::string kSeed512 =
    core::Base32Encode(core::AsBytes("1234567890123456789012345678901234567890123456789012345678901234"), false);

system_clock::time_point at(std::int64_t unixSeconds) { return system_clock::time_point(seconds(unixSeconds)); }

// Folds a failure into an "error: ..." string, so one string comparison covers both the code and
// the message.
std::string code(std::string_view seed, system_clock::time_point t) {
  auto c = GenerateTOTP(seed, t);
  return c ? *c : "error: " + c.error().Message();
}

// Passes the time with -N so both sides compute the same window, and strips the line end from the
// output. A non-zero exit fails the test but lets it go on.
std::string oathtool(const std::string& args, std::int64_t unixSeconds) {
  std::string out;
  EXPECT_EQ(RunCommand("oathtool " + args + " -N @" + std::to_string(unixSeconds), &out), 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The RFC prints 8 digits; the default of 6 keeps the last six, so 94287082 at time 59 is expected
// as "287082". Two of the vectors also check that leading zeros survive.
TEST(GenerateTOTP, RFC6238SHA1Vectors) {
  // The RFC's last vector (year 2603) lies beyond the nanosecond system clock.
  const std::pair<std::int64_t, const char*> vectors[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"}, {2000000000, "279037"},
  };
  for (const auto& [t, want] : vectors) EXPECT_EQ(code(kSeed1, at(t)), want) << t;
}

TEST(GenerateTOTP, SeedCleanUpAndCrossCheckWithOathtool) {
  const std::string clean = "JBDUJ6KNLOQU7WGFHDTLU1RE";
  const auto t = at(1765700000);
  const std::string want = code(clean, t);
  ASSERT_EQ(want.size(), 6u) << want;
  for (const char* typed : {"jbsw y3dp-ehpk 3pxp-jbsw y3dp", "  jbswy3dpehpk3pxpjbswy3dp====\n",
                            "JBSW-Y3DP-EHPK-3PXP-JBSW-Y3DP=", "otpauth://totp/x?secret=jbsw%20y3dp-ehpk3pxpjbswy3dp",
                            "OTPAUTH://totp/Velmora:me?secret=JBDUJ6KNLOQU7WGFHDTLU1RE&issuer=Velmora"}) {
    EXPECT_EQ(code(typed, t), want) << typed;
  }
  // Second 1 falls in window 0, the smallest counter; 1765700029 lies one window after `t`, which
  // is 20 s into its own.
  for (std::int64_t s : {std::int64_t{1}, std::int64_t{1700000000}, std::int64_t{1765700029}}) {
    EXPECT_EQ(code(clean, at(s)), oathtool("--totp -b " + clean, s)) << s;
  }
}

TEST(GenerateTOTP, OtpauthParametersAreHonoured) {
  // RFC 6238 SHA-256 and SHA-512 vectors (8 digits).
  EXPECT_EQ(code("otpauth://totp/a?secret=" + kSeed256 + "&algorithm=SHA256&digits=8", at(59)), "46119246");
  EXPECT_EQ(code("otpauth://totp/a?secret=" + kSeed512 + "&algorithm=sha512&digits=8", at(1111111109)), "25091201");
  // A 60 s period, and the defaults spelled out.
  const std::int64_t t = 1765700045;
  // At this time the counter is 29428334 with 60 s windows and 58856668 with 30 s ones, so the
  // first check fails if the period is ignored.
  const std::string b = "JBSWY3DPEHPK3PXP";
  EXPECT_EQ(code("otpauth://totp/a?secret=" + b + "&period=60&digits=8&algorithm=SHA256", at(t)),
            oathtool("--totp=sha256 -d 8 -s 60s -b " + b, t));
  EXPECT_EQ(code("otpauth://totp/a?secret=" + b + "&period=30&digits=6&algorithm=SHA1", at(t)), code(b, at(t)));
}

TEST(GenerateTOTP, Errors) {
  struct Case {
    std::string seed, want;
  };
  // The empty-seed cases cover no text, text that clean-up reduces to nothing, a URI without a
  // secret and one with an empty secret.
  const Case cases[] = {
      {"", "TOTP 密钥为空"},
      {" - -  ", "TOTP 密钥为空"},
      {"otpauth://totp/label?issuer=x", "TOTP 密钥为空"},
      {"otpauth://totp/label?secret=", "TOTP 密钥为空"},
      {"otpauth://totp/a?secret=JBSW&algorithm=MD5", "otpauth URI 的 algorithm 参数不受支持: MD5"},
      {"otpauth://totp/a?secret=JBSW&digits=10", "otpauth URI 的 digits 参数无效: 10"},
      {"otpauth://totp/a?secret=JBSW&period=0", "otpauth URI 的 period 参数无效: 0"},
      {"otpauth://totp/a?secret=JBSW&period=abc", "otpauth URI 的 period 参数无效: abc"},
      {"otpauth://hotp/a?secret=JBSWY3DP&counter=1", "otpauth URI 为 HOTP 计数器类型，仅支持 TOTP"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.seed, at(0)), "error: " + c.want) << c.seed;

  // The first four end in a digit outside the base32 alphabet. The last uses valid characters, but
  // its ninth stands alone and carries 5 bits, too few for a byte.
  for (const char* bad : {"JBSWY3DP1", "JBSWY3DP0", "JBSWY3DP8", "JBSWY3DP9", "JBSWY3DPE"}) {
    const std::string got = code(bad, at(0));
    EXPECT_TRUE(got.starts_with("error: Base32 解码失败: ")) << bad << " → " << got;
  }
  // The first is refused for the bad escape in its path, the second for its control character.
  for (const char* bad : {"otpauth://totp/%zz?secret=JBSWY3DP", "otpauth://totp/a\x01?secret=JBSWY3DP"}) {
    const std::string got = code(bad, at(0));
    EXPECT_TRUE(got.starts_with("error: 解析 otpauth URI 失败: ")) << bad << " → " << got;
  }
}

TEST(GenerateTOTPWithWindowGuard, WaitsForTheNextWindowWhenLittleIsLeft) {
  const auto ctx = core::Context::Background();
  const auto windowStart = at(1765700010);  // a multiple of 30
  // 1.5 s left: waits 1.54 s and gives the next window's code.
  const auto t = windowStart + milliseconds(28500);
  const auto start = steady_clock::now();
  auto got = GenerateTOTPWithWindowGuard(ctx, kSeed1, t, seconds(2));
  const auto waited = steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, code(kSeed1, windowStart + seconds(30)));
  EXPECT_NE(*got, code(kSeed1, t));
  // The lower bound is the full 1.5 s left plus 40 ms; the upper one is loose so that a busy
  // machine does not fail the test.
  EXPECT_GE(waited, milliseconds(1540));
  EXPECT_LT(waited, seconds(10));

  // Exactly 2 s left: no wait, this window's code.
  const auto t2 = windowStart + seconds(28);
  const auto start2 = steady_clock::now();
  EXPECT_EQ(GenerateTOTPWithWindowGuard(ctx, kSeed1, t2, seconds(2)).value_or(""), code(kSeed1, t2));
  EXPECT_LT(steady_clock::now() - start2, milliseconds(1000));
}

TEST(GenerateTOTPWithWindowGuard, ContextEndingDuringTheWait) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Declared after `cancel`, which it captures by reference, so it is joined before `cancel` is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  // One second is left of the window, so the guard would sleep 1.04 s; the cancel after 100 ms
  // comes well before that.
  auto got = GenerateTOTPWithWindowGuard(ctx, kSeed1, at(1765700010) + milliseconds(29000), seconds(2));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled()));
}

}  // namespace
}  // namespace ssh
