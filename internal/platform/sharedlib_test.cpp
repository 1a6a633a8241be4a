/*
 * Checks the lazy loader against the C library, a library name that does not exist, and libcurl
 * through its function table.
 */
#include "internal/platform/sharedlib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/platform/libcurl.h"

namespace {

TEST(SharedLibrary, OpensOnceBindsWhatIsThereAndNamesWhatIsNot) {
  platform::SharedLibrary c("libc.so.6");
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.Open());  // a second call reuses the first opening
  decltype(&std::strlen) len = nullptr;
  ASSERT_TRUE(c.Bind(len, "strlen"));
  EXPECT_EQ(len("velmora"), 7u);
  void (*none)() = nullptr;
  EXPECT_FALSE(c.Bind(none, "velmora_no_such_function"));

  platform::SharedLibrary missing("libvelmora-missing.so.9");
  auto st = missing.Open();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("cannot load libvelmora-missing.so.9"), std::string::npos)
      << st.error().Message();
  // The null handle must not reach dlsym, where glibc takes it as the default search scope and
  // would find strlen in the running program.
  EXPECT_EQ(missing.Symbol("strlen"), nullptr);
}

TEST(SharedLibrary, LibcurlLoadsWithEveryFunctionItsCallersUse) {
  ASSERT_TRUE(platform::LoadCurl());
  CURLU* u = platform::curl().url();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(platform::curl().url_set(u, CURLUPART_URL, "https://example.org:8443/a/b?c=d", 0), CURLUE_OK);
  char* host = nullptr;
  // The host comes back as a string allocated by libcurl, so it is released with libcurl's own
  // free below.
  ASSERT_EQ(platform::curl().url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.org");
  platform::curl().free(host);
  platform::curl().url_cleanup(u);
}

}  // namespace
