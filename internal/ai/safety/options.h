// Command-line options read the way glibc's getopt_long reads them, from one
// table per program that the risk rating and the elevation check share:
// short options clustered ("-abc"), a short option's value attached
// ("-ofile") or in the next argument, long options as "--name=value" or
// "--name value", a long option abbreviated to any prefix that names one
// option only, "--" ending the options, and optional values only attached.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace safety::options {

enum class Arg { none, required, optional };

struct Long {
  std::string_view name;  // without the leading "--"
  Arg arg;
  char id;  // the short option it stands for, or a tag of its own
};

struct Table {
  // getopt's option string: letters, ':' after one that takes a value,
  // "::" after one whose value is optional.
  std::string_view shorts;
  std::span<const Long> longs;
  // Options end at the first operand (a '+' optstring, as env, sudo, xargs
  // and awk use); otherwise they are read among the operands, as GNU
  // getopt permutes them (sed, grep).
  bool inOrder = true;
};

struct Value {
  std::size_t arg;  // the argument that holds it
  std::string_view text;
};

struct Item {
  enum Kind {
    option,
    operand,
    // An unknown option, an abbreviation that fits several options, or a
    // value given to a long option that takes none: the program refuses it.
    unknown,
  };
  Kind kind = operand;
  char id = 0;                // option: its letter or tag
  std::string_view longName;  // the long option's full name when given as one
  std::size_t arg = 0;        // where the option or operand stands
  std::optional<Value> value;
  bool missing = false;  // a required value was not there (the program refuses it)
};

// Reads the arguments one item at a time.
class Reader {
 public:
  Reader(const Table& table, std::span<const std::string_view> args) : t_(table), args_(args) {}

  // The next option or operand, in the order they stand; nothing at the end.
  std::optional<Item> Next();
  // Takes the next argument whole as a value (mawk's "-W exec file").
  std::optional<Value> TakeArgument();
  // Everything after what was read is an operand.
  void EndOptions() { ended_ = true; }
  // Where the next argument to read stands.
  std::size_t Position() const { return i_; }

 private:
  std::optional<Item> shortOption();
  Item longOption();
  void nextValue(Item& it);

  const Table& t_;
  std::span<const std::string_view> args_;
  std::size_t i_ = 0;
  std::size_t cluster_ = 0;  // inside a cluster of short options: the next letter
  bool ended_ = false;
};

// The long option that `key` names, exactly or as an abbreviation that fits
// one option (names that fit several but stand for the same option count as
// one); nullptr when none or several fit.
const Long* MatchLong(std::string_view key, std::span<const Long> longs);

// The index of the first operand (after "--" when that ends the options),
// or args.size(): where a wrapper's command starts.
std::size_t FirstOperand(const Table& table, std::span<const std::string_view> args);

}  // namespace safety::options
