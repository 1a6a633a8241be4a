// Which configuration lines ssh (OpenSSH 9.2's client) refuses, keyword by
// keyword: an unknown keyword, a missing or malformed value, words left
// over after the value. ssh reads no host of a configuration with such a
// line; the reader leaves the line out and names it on every row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace importer {

struct SSHLineCheck {
  enum class Verdict { Sound, Unknown, Refused };
  Verdict verdict = Verdict::Sound;
  std::string why;  // for Refused: what ssh objects to, naming the keyword as written
};

// `keyword` lower-cased, `written` as the line spells it; `args` the words
// of the value as ssh splits them (quotes removed, cut at a "#" word).
// ProxyJump, Host, Match and Include are checked by the reader itself: they
// are Sound here unless their value is missing.
SSHLineCheck checkSSHOption(std::string_view keyword, std::string_view written, const std::vector<std::string>& args);

// Whether `keyword` (lower-cased) is one ssh reads, under any name.
bool isSSHOption(std::string_view keyword);

}  // namespace importer
