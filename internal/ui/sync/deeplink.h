// The browser sign-in callback link "velmora://auth/callback?state=…&code=…",
// read without any state of the program (the sign-in checks the state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace workspace {

struct AuthCallback {
  std::string State;
  std::string Code;
};

// The state and code of a sign-in callback link: scheme "velmora" and host
// "auth" in any case, path "/callback", no fragment, exactly one "state" and
// one non-empty "code" in a query of "&"-separated, percent-encoded pairs
// without ";". Anything else, or a link over 8 KiB, gives nothing.
std::optional<AuthCallback> ParseAuthCallbackURL(std::string_view url);

}  // namespace workspace
