// Quoting a text for messages: double quotes with backslash escapes, so
// that control characters, invisible characters and bytes that are not
// UTF-8 can be seen in an error text.
#pragma once

#include <string>
#include <string_view>

namespace core {

// "\"...\"": `"` and `\` escaped, \a \b \f \n \r \t \v for those controls,
// other control bytes and each byte that is not part of valid UTF-8 as
// \xNN, characters that are not printable (format, separator and unassigned
// code points, spaces other than U+0020) as \uNNNN or \UNNNNNNNN; every other
// character as it is.
std::string Quote(std::string_view s);

}  // namespace core
