/*
 * Builds errors as shared immutable nodes linked to their causes; identity is the node's address,
 * so copies of an Error still match while equal texts do not.
 */
#include "internal/core/error.h"

namespace core {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

// Walks from this error down the causes, comparing nodes.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error WrapText(const Error& inner, std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::make_shared<const Error>(inner)}));
}

Error Wrap(const Error& inner, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + inner.Message().size());
  text.append(context).append(": ").append(inner.Message());
  return WrapText(inner, std::move(text));
}

}  // namespace core
