/*
 * Walks an argument list from left to right and hands out one option or operand per call, with the
 * option's value where it has one. Next chooses between operand, long option and short cluster; i_
 * and cluster_ keep the place between calls, so three flags in -abc take three calls.
 */
#include "internal/ai/safety/options.h"

namespace safety::options {

const Long* MatchLong(std::string_view key, std::span<const Long> longs) {
  for (const auto& l : longs) {
    if (l.name == key) return &l;
  }
  const Long* found = nullptr;
  for (const auto& l : longs) {
    if (!l.name.starts_with(key)) continue;
    // Names that fit together must agree on id and arg: for tar, --recursi fits recursion and
    // recursive-unlink and gives the first, while --to fits to-command and to-stdout and gives
    // nullptr.
    if (found != nullptr && (found->id != l.id || found->arg != l.arg)) return nullptr;
    if (found == nullptr) found = &l;
  }
  return found;
}

std::optional<Item> Reader::Next() {
  if (cluster_ > 0) return shortOption();
  while (i_ < args_.size()) {
    const std::string_view a = args_[i_];
    // A lone "-" is an operand too, so it ends the options of an in-order table.
    if (ended_ || a.size() < 2 || a[0] != '-') {
      if (t_.inOrder) ended_ = true;
      Item it;
      it.arg = i_++;
      return it;
    }
    if (a == "--") {
      ended_ = true;
      ++i_;
      continue;
    }
    if (a[1] == '-') return longOption();
    cluster_ = 1;
    return shortOption();
  }
  return std::nullopt;
}

std::optional<Item> Reader::shortOption() {
  const std::string_view a = args_[i_];
  Item it;
  it.kind = Item::option;
  it.id = a[cluster_];
  it.arg = i_;
  std::string_view shorts = t_.shorts;
  if (shorts.starts_with('+')) shorts.remove_prefix(1);
  // ':' is a mark in shorts, not a letter, so "-:" must not match it.
  const std::size_t pos = it.id == ':' ? std::string_view::npos : shorts.find(it.id);
  Arg arg = Arg::none;
  if (pos == std::string_view::npos) {
    // arg stays none, so the letters after an unknown one are still read.
    it.kind = Item::unknown;
  } else if (shorts.substr(pos + 1).starts_with("::")) {
    arg = Arg::optional;
  } else if (shorts.substr(pos + 1).starts_with(':')) {
    arg = Arg::required;
  }
  const std::string_view rest = a.substr(cluster_ + 1);
  if (arg == Arg::none) {
    if (rest.empty()) {
      cluster_ = 0;
      ++i_;
    } else {
      ++cluster_;
    }
    return it;
  }
  // An option with a value ends the cluster.
  cluster_ = 0;
  ++i_;
  if (!rest.empty()) {
    it.value = Value{it.arg, rest};
  } else if (arg == Arg::required) {
    nextValue(it);
  }
  return it;
}

Item Reader::longOption() {
  const std::string_view a = args_[i_].substr(2);
  Item it;
  it.kind = Item::unknown;
  it.arg = i_++;
  const std::size_t eq = a.find('=');
  const Long* l = MatchLong(a.substr(0, eq), t_.longs);
  if (l == nullptr) return it;
  it.id = l->id;
  it.longName = l->name;
  if (eq != std::string_view::npos) {
    if (l->arg == Arg::none) return it;  // "--posix=1"
    it.kind = Item::option;
    it.value = Value{it.arg, a.substr(eq + 1)};
    return it;
  }
  it.kind = Item::option;
  if (l->arg == Arg::required) nextValue(it);
  return it;
}

// A required value not attached: the next argument, whatever it looks like.
void Reader::nextValue(Item& it) {
  if (i_ < args_.size()) {
    it.value = Value{i_, args_[i_]};
    ++i_;
  } else {
    it.missing = true;
  }
}

std::optional<Value> Reader::TakeArgument() {
  // Inside a cluster i_ still points at the cluster's own argument, so nothing may be taken.
  if (cluster_ > 0 || i_ >= args_.size()) return std::nullopt;
  const Value v{i_, args_[i_]};
  ++i_;
  return v;
}

std::size_t FirstOperand(const Table& table, std::span<const std::string_view> args) {
  Reader r(table, args);
  while (auto it = r.Next()) {
    if (it->kind == Item::operand) return it->arg;
  }
  return args.size();
}

}  // namespace safety::options
