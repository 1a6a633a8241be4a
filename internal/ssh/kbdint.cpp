#include "internal/ssh/kbdint.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>

#include "internal/core/secret.h"
#include "internal/ssh/totp.h"

namespace ssh {

namespace {

struct AnswerState {
  std::string hint;  // lower-cased
  std::string seed;
  core::Context ctx;
  std::string password;
  BoundQuestionFunc ask;
  std::atomic<bool> totpUsed{false};
  std::atomic<bool> passwordUsed{false};

  ~AnswerState() {
    core::Wipe(seed);
    core::Wipe(password);
  }
};

// ASCII lower-casing: the Chinese markers are compared byte for byte.
std::string lowerASCII(const std::string& s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isTOTPQuestion(const std::string& q, const std::string& hint) {
  if (!hint.empty() && q.find(hint) != std::string::npos) return true;
  for (const char* word : {"verification", "otp", "totp", "authenticator", "token", "动态", "验证码"}) {
    if (q.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

KeyboardInteractiveFunc BuildKeyboardInteractiveContext(std::string totpPromptHint, std::string totpSeed,
                                                        core::Context ctx, std::string password,
                                                        BoundQuestionFunc ask) {
  auto st = std::make_shared<AnswerState>();
  st->hint = lowerASCII(totpPromptHint);
  st->seed = std::move(totpSeed);
  st->ctx = std::move(ctx);
  st->password = std::move(password);
  st->ask = std::move(ask);
  return [st](const std::string&, const std::string&, const std::vector<std::string>& questions,
              const std::vector<bool>& echos) -> core::Result<std::vector<std::string>> {
    std::vector<std::string> answers;
    answers.reserve(questions.size());
    auto wipeAll = [&] {
      for (auto& a : answers) core::Wipe(a);
      answers.clear();
    };
    for (std::size_t i = 0; i < questions.size(); ++i) {
      const std::string q = lowerASCII(questions[i]);
      if (isTOTPQuestion(q, st->hint) && !st->seed.empty() && !st->totpUsed.exchange(true)) {
        auto code =
            GenerateTOTPWithWindowGuard(st->ctx, st->seed, std::chrono::system_clock::now(), std::chrono::seconds(2));
        if (code) {
          answers.push_back(std::move(*code));
          continue;
        }
      }
      if ((q.find("password") != std::string::npos || q.find("密码") != std::string::npos) && !st->password.empty() &&
          !st->passwordUsed.exchange(true)) {
        answers.push_back(st->password);
        continue;
      }
      if (st->ask) {
        const bool echo = i < echos.size() && echos[i];
        auto answer = st->ask(questions[i], echo);
        if (!answer) {
          wipeAll();
          return std::unexpected(answer.error());
        }
        answers.push_back(std::move(*answer));
        continue;
      }
      answers.emplace_back();
    }
    return answers;
  };
}

}  // namespace ssh
