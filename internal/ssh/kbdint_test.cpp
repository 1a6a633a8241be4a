#include "internal/ssh/kbdint.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/ssh/totp.h"

namespace ssh {
namespace {

const std::string kSeed = "JBSWY3DPEHPK3PXP";

// The codes the answerer may give now: the guard may move to the next window.
std::set<std::string> currentCodes() {
  const auto now = std::chrono::system_clock::now();
  return {GenerateTOTP(kSeed, now).value(), GenerateTOTP(kSeed, now + std::chrono::seconds(3)).value()};
}

struct Asked {
  std::vector<std::pair<std::string, bool>> questions;
  BoundQuestionFunc fn() {
    return [this](const std::string& q, bool echo) -> core::Result<std::string> {
      questions.emplace_back(q, echo);
      return "asked:" + q;
    };
  }
};

TEST(KeyboardInteractive, PasswordThenCodeThenTheQuestionFunction) {
  Asked asked;
  auto answer = BuildKeyboardInteractiveContext("", kSeed, core::Context::Background(), "pw", asked.fn());
  auto first = answer("", "", {"Password:", "Verification code:"}, {false, false});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0], "pw");
  EXPECT_TRUE(currentCodes().contains((*first)[1])) << (*first)[1];
  EXPECT_TRUE(asked.questions.empty());

  // The code and the password are each given once per handshake.
  auto second = answer("", "", {"Verification code:", "Password:"}, {true});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (std::vector<std::string>{"asked:Verification code:", "asked:Password:"}));
  ASSERT_EQ(asked.questions.size(), 2u);
  EXPECT_TRUE(asked.questions[0].second);   // echo flag passed through
  EXPECT_FALSE(asked.questions[1].second);  // fewer echo flags than questions → false
}

TEST(KeyboardInteractive, WhichQuestionsAreTOTPLike) {
  struct Case {
    std::string hint, question;
    bool totp;  // answered with the code (else with the password or the question function)
  };
  const Case cases[] = {
      {"", "One-time password (OATH) for `me':", false},  // contains none of the words
      {"", "One-time password:", false},
      {"", "Verification code: ", true},
      {"", "Enter your OTP", true},
      {"", "Google Authenticator code:", true},
      {"", "RSA TOKEN:", true},
      {"", "请输入动态口令:", true},
      {"", "验证码：", true},
      {"PIN", "Enter PIN:", true},
      {"pin", "Enter PIN:", true},
      {"", "Enter PIN:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint + " / " + c.question);
    Asked asked;
    auto answer = BuildKeyboardInteractiveContext(c.hint, kSeed, core::Context::Background(), "pw", asked.fn());
    auto got = answer("", "", {c.question}, {false});
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    if (c.totp) {
      EXPECT_TRUE(currentCodes().contains(got->front())) << got->front();
    } else if (c.question.find("assword") != std::string::npos) {
      EXPECT_EQ(got->front(), "pw");
    } else {
      EXPECT_EQ(got->front(), "asked:" + c.question);
    }
  }
}

TEST(KeyboardInteractive, FallBacks) {
  // No question function: unmatched questions get the empty answer.
  auto none = BuildKeyboardInteractiveContext("", "", core::Context::Background(), "", nullptr);
  EXPECT_EQ(none("", "", {"Name:", "Verification code:", "Password:"}, {}).value(),
            (std::vector<std::string>{"", "", ""}));

  // A bad seed answers a code question as if there were no seed; 密码 is a password question.
  Asked asked;
  auto bad = BuildKeyboardInteractiveContext("", "not base32 !", core::Context::Background(), "pw", asked.fn());
  EXPECT_EQ(bad("", "", {"验证码:", "请输入密码:"}, {}).value(), (std::vector<std::string>{"asked:验证码:", "pw"}));

  // An error from the question function ends the call with that error.
  const core::Error refused("用户取消");
  auto failing = BuildKeyboardInteractiveContext(
      "", "", core::Context::Background(), "pw",
      [&](const std::string&, bool) -> core::Result<std::string> { return std::unexpected(refused); });
  auto got = failing("", "", {"Password:", "Name:"}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(refused));
}

}  // namespace
}  // namespace ssh
