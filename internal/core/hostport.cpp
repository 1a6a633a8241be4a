#include "internal/core/hostport.h"

namespace core {

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  const auto i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hp.front() == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // missing port or too many colons
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(host, hp.substr(i + 1));
}

}  // namespace core
