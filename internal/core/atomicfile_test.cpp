/*
 * Checks WriteFileAtomic on a real file system, giving each case its own scratch directory. The
 * table test prepares a target, applies the case's options, writes "new", and then compares the
 * directory listing, the content and the mode with what the case expects. A second test looks at
 * the errors, both from a custom MakeError and in the default text.
 */
#include "internal/core/atomicfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace core {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    // A mutable string, since mkdtemp writes the generated name over the X's in place.
    std::string t = (fs::temp_directory_path() / "velmora-atomic-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string at(const std::string& name) const { return (path / name).string(); }
  // The directory's entries, sorted.
  std::vector<std::string> names() const {
    // Hidden entries are listed too, so a leftover ".a.json.XXXXXX" temporary would show up in the
    // comparison.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t modeOf(const std::string& p) {
  // Masks off the file type bits; 0 stands for a file that cannot be read by stat.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WriteFileAtomic, Cases) {
  // Computed from the running process's mask, so the nullopt case does not depend on the
  // environment: 0644 under 022, 0600 under 077.
  const mode_t plain = 0666 & ~CurrentUmask();
  using Setup = std::function<void(AtomicWriteOptions&)>;
  struct Case {
    std::string name;
    bool existing;  // "old" is there first
    Setup setup;
    bool ok;
    std::string wantName;  // the name given, and the file holding "new"
    mode_t wantMode;
    std::vector<std::string> wantNames;  // the directory afterwards
  } cases[] = {
      {"a.json", false, {}, true, "a.json", 0600, {"a.json"}},
      {"a.json", true, {}, true, "a.json", 0600, {"a.json"}},
      {"b.desktop", true, [](AtomicWriteOptions& o) { o.Mode = std::nullopt; }, true, "b.desktop", plain, {"b.desktop"}},
      {"c.txt", true, [](AtomicWriteOptions& o) { o.Mode = 0640; }, true, "c.txt", 0640, {"c.txt"}},
      {"d.txt", true, [](AtomicWriteOptions& o) { o.BeforeCommit = [] { return Status(Fail("changed")); }; }, false,
       "", 0, {"d.txt"}},
      {"e.key", true, [](AtomicWriteOptions& o) { o.Replace = false; }, false, "", 0, {"e.key"}},
      {"f.key", false, [](AtomicWriteOptions& o) { o.Replace = false; }, true, "f.key", 0600, {"f.key"}},
      {"g.vlb", true,
       [](AtomicWriteOptions& o) {
         // "g.vlb" is taken, so the first call has n = 2 and "g-2.vlb" is free; the empty text
         // past 3 would end the search.
         o.Replace = false;
         o.Alternative = [](int n) { return n <= 3 ? "g-" + std::to_string(n) + ".vlb" : ""; };
       },
       true, "g-2.vlb", 0600, {"g-2.vlb", "g.vlb"}},
      {"h/x.json", false, {}, false, "", 0, {}},
  };
  for (auto& c : cases) {
    Dir d;
    const std::string target = d.at(c.name);
    if (c.existing) {
      // The old file gets mode 0644, which differs from the 0600 and 0640 expected later, so a
      // mode carried over from it would be noticed.
      std::ofstream(target) << "old";
      ::chmod(target.c_str(), 0644);
    }
    AtomicWriteOptions opts;
    if (c.setup) c.setup(opts);
    auto r = WriteFileAtomic(target, "new", opts);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : r.error().Message());
    EXPECT_EQ(d.names(), c.wantNames) << c.name;  // no temporary left either way
    // Failing cases have an empty `wantName`, so this covers them as well as the case that moved
    // to another name: the existing file must keep its content.
    if (c.existing && c.wantName != c.name) {
      EXPECT_EQ(readAll(target), "old") << c.name;
    }
    if (!c.ok) continue;
    EXPECT_EQ(*r, d.at(c.wantName)) << c.name;
    EXPECT_EQ(readAll(*r), "new") << c.name;
    EXPECT_EQ(modeOf(*r), c.wantMode) << c.name;
  }
}

TEST(WriteFileAtomic, ErrorsNameTheStep) {
  Dir d;
  std::ofstream(d.at("all.vlb")) << "x";
  std::ofstream(d.at("all-2.vlb")) << "x";
  AtomicWriteOptions o;
  o.Replace = false;
  // Both names exist: "all.vlb" fails, n = 2 gives "all-2.vlb", which fails too, and n = 3 gives
  // the empty text, so the last EEXIST is what gets reported.
  o.Alternative = [](int n) { return n == 2 ? std::string("all-2.vlb") : std::string(); };
  o.MakeError = [](std::string_view op, const std::string&, int err) {
    return Error(std::string(op) + "/" + std::to_string(err));
  };
  auto r = WriteFileAtomic(d.at("all.vlb"), "new", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rename/" + std::to_string(EEXIST));
  // The directory "no" does not exist, so making the temporary file is the step that fails, and
  // without MakeError the default text starts with its name.
  auto missing = WriteFileAtomic(d.at("no/such.json"), "new");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("create ")) << missing.error().Message();
}

}  // namespace
}  // namespace core
