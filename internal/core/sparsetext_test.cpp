/*
 * Checks that SparseText can stand in for a string while staying one pointer wide. The tests cover
 * construction from each kind of text, then assignment, copying and moving, then comparison,
 * concatenation and streaming. Several checks compare addresses or hold a reference across
 * assignments, because the contract covers where the text lives as well as what it says.
 */
#include "internal/core/sparsetext.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

namespace core {
namespace {

TEST(SparseText, HoldsWhatItWasGivenAndIsOnePointerWide) {
  // Holds while the unique_ptr is the sole data member; another field or a virtual method would
  // break it.
  EXPECT_EQ(sizeof(SparseText), sizeof(void*));
  std::string text = "key-1";
  std::string_view view = "key-2";
  struct Case {
    const char* name;
    SparseText value;
    std::string want;
  } cases[] = {
      {"default", SparseText(), ""},
      {"empty literal", SparseText(""), ""},
      {"empty string", SparseText(std::string()), ""},
      {"empty view", SparseText(std::string_view()), ""},
      {"null pointer", SparseText(static_cast<const char*>(nullptr)), ""},
      {"literal", SparseText("folder-a"), "folder-a"},
      {"string", SparseText(text), "key-1"},
      {"view", SparseText(view), "key-2"},
      {"embedded zero", SparseText(std::string("a\0b", 3)), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.str(), c.want);
    EXPECT_EQ(c.value.empty(), c.want.empty());
    EXPECT_EQ(c.value.size(), c.want.size());
    EXPECT_EQ(std::string_view(c.value), c.want);
    // Binds to the held string itself through the conversion operator, without a temporary.
    const std::string& ref = c.value;
    EXPECT_EQ(ref, c.want);
    // Passing the size keeps the embedded zero row whole; c_str() alone would stop after "a".
    EXPECT_EQ(std::string(c.value.c_str(), c.value.size()), c.want);
  }
}

TEST(SparseText, AssignmentCopyAndMove) {
  SparseText a;
  a = "x";
  EXPECT_EQ(a, "x");
  a = "";  // text assigned away reads as empty everywhere
  // The heap string still exists here but is empty, so empty() has to test the text as well as the
  // pointer.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a, SparseText());
  a = std::string("y");
  a = {};
  EXPECT_TRUE(a.empty());

  // Copies of empty values share the one empty string: nothing is allocated.
  SparseText empty, cleared("z");
  cleared.clear();
  SparseText c1(empty), c2(cleared);
  // Equal addresses show that both values hold no string of their own and return the shared static
  // one.
  EXPECT_EQ(&c1.str(), &empty.str());
  // The source still owns a cleared heap string, yet the copy constructor looks at empty() and
  // allocates nothing.
  EXPECT_EQ(&c2.str(), &empty.str());
  c1 = cleared;
  // Assigning empty text to a value with a null pointer leaves the pointer null.
  EXPECT_EQ(&c1.str(), &empty.str());

  // Copies are deep.
  SparseText orig("host-dir");
  SparseText copy(orig);
  copy = "other";
  EXPECT_EQ(orig, "host-dir");
  orig = orig;  // self-assignment keeps the text
  EXPECT_EQ(orig, "host-dir");

  // A moved-from value is empty and usable.
  SparseText moved(std::move(orig));
  EXPECT_EQ(moved, "host-dir");
  EXPECT_TRUE(orig.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(orig.str(), "");
  orig = "again";
  EXPECT_EQ(orig, "again");
  // Both sides own a string here, so the texts are swapped and the source's is cleared.
  copy = std::move(moved);
  EXPECT_EQ(copy, "host-dir");
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  SparseText fresh;
  // The target owns nothing yet, so it takes over the pointer and leaves the source null.
  fresh = std::move(copy);
  EXPECT_EQ(fresh, "host-dir");
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)

  // A reference to held text follows later assignments, as for a string.
  SparseText held("first");
  const std::string& ref = held;
  // The character buffer may move as the text grows, but the std::string object that ref names
  // stays the same.
  held = "second, longer than the small-string buffer of std::string";
  EXPECT_EQ(ref, "second, longer than the small-string buffer of std::string");
  held = "";
  EXPECT_EQ(ref, "");
  SparseText source("third");
  // Taking over the source's pointer here would destroy the string that ref is bound to, which is
  // why the move swaps contents instead.
  held = std::move(source);
  EXPECT_EQ(ref, "third");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  // A source without a string clears the held text in place, so ref stays valid.
  held = SparseText();
  EXPECT_EQ(ref, "");
}

TEST(SparseText, ComparesAndConcatenatesLikeAString) {
  SparseText a("abc"), b("abd"), none;
  std::string s = "abc";
  std::string_view v = "abc";
  // Reversed forms such as s == a have no overload of their own; C++20 rewrites them as a == s.
  EXPECT_TRUE(a == s && s == a && a == v && v == a && a == "abc" && "abc" == a);
  EXPECT_TRUE(a != b && a != none && none == "" && none == std::string() && none == std::string_view());
  EXPECT_TRUE(a < b && none < a && a <= SparseText("abc") && b > a);
  EXPECT_EQ(a <=> SparseText(s), std::strong_ordering::equal);

  EXPECT_EQ(a + b, "abcabd");
  EXPECT_EQ(a + "/x", "abc/x");
  EXPECT_EQ("x/" + a, "x/abc");
  EXPECT_EQ(a + s, "abcabc");
  EXPECT_EQ(s + none, "abc");
  EXPECT_EQ(a + v, "abcabc");
  EXPECT_EQ(v + a, "abcabc");
  std::string built = "dir=";
  // std::string's own operators accept the value through its implicit conversions.
  built += a;
  EXPECT_EQ(built, "dir=abc");
  built = none;
  EXPECT_EQ(built, "");

  std::ostringstream out;
  out << '[' << a << none << ']';
  EXPECT_EQ(out.str(), "[abc]");
}

}  // namespace
}  // namespace core
