// Answers to keyboard-interactive questions: a TOTP code from the host's seed
// for a question that asks for one, the stored password for a password
// question, and anything else through the caller's question function.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace ssh {

// The caller's question function already bound to the hop's name: takes the
// server's question and whether the answer may be echoed.
using BoundQuestionFunc = std::function<core::Result<std::string>(const std::string& question, bool echo)>;

// Called with the server's name and instruction (ignored), its questions and
// echo flags; returns one answer per question, or an error that aborts the
// keyboard-interactive method. Safe to call from any thread, several times in
// one handshake: the TOTP code and the password are each given at most once.
using KeyboardInteractiveFunc = std::function<core::Result<std::vector<std::string>>(
    const std::string& name, const std::string& instruction, const std::vector<std::string>& questions,
    const std::vector<bool>& echos)>;

// `ctx` is the hop's context; it bounds the TOTP window wait. The seed and the
// password are kept only by the returned function and wiped with it.
KeyboardInteractiveFunc BuildKeyboardInteractiveContext(std::string totpPromptHint, std::string totpSeed,
                                                        core::Context ctx, std::string password, BoundQuestionFunc ask);

}  // namespace ssh
