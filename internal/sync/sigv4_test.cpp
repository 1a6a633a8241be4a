#include "internal/sync/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velsync {
namespace {

using namespace std::chrono;

system_clock::time_point at(int y, int mo, int d) {
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
}

// AWS's documented example: GET /test.txt with a Range header.
TEST(SigV4, DocumentedGetObjectExample) {
  S3Config cfg;
  cfg.Region = "us-east-1";
  cfg.AccessKeyID = "AKIAIOSFODNN7EXAMPLE";
  cfg.SecretKey = vault::SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  HttpRequest req;
  req.method = "GET";
  req.url = *ParseEndpoint("https://examplebucket.s3.amazonaws.com/test.txt");
  req.Set("Range", "bytes=0-9");
  SignV4(req, "", at(2013, 5, 24), cfg);
  EXPECT_EQ(req.Values("Authorization").at(0),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(req.Values("X-Amz-Date").at(0), "20130524T000000Z");
  EXPECT_EQ(req.Values("X-Amz-Content-Sha256").at(0),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  S3Config cfg;
  cfg.Region = "eu-west-1";
  cfg.AccessKeyID = "AK";
  cfg.SecretKey = vault::SecretString("SK");
  for (bool withToken : {false, true}) {
    cfg.SessionToken = vault::SecretString(withToken ? "tok en" : "");
    HttpRequest req;
    req.method = "PUT";
    req.url = *ParseEndpoint("http://127.0.0.1:9000/b/k");
    req.Set("Content-Type", "application/json");
    req.Set("If-None-Match", "*");
    req.Set("User-Agent", "not signed");
    SignV4(req, "{}", at(2024, 1, 2), cfg);
    std::string auth = req.Values("Authorization").at(0);
    EXPECT_EQ(req.Values("X-Amz-Security-Token").size(), withToken ? 1u : 0u);
    EXPECT_NE(auth.find(withToken ? "SignedHeaders=content-type;host;if-none-match;x-amz-content-sha256;x-amz-date;"
                                    "x-amz-security-token,"
                                  : "SignedHeaders=content-type;host;if-none-match;x-amz-content-sha256;x-amz-date,"),
              std::string::npos)
        << auth;
    EXPECT_NE(auth.find("/20240102/eu-west-1/s3/aws4_request"), std::string::npos);
  }
}

TEST(SigV4, URIEncoding) {
  EXPECT_EQ(AwsURIEncode("my dir/é~-._", true), "my%20dir/%C3%A9~-._");
  EXPECT_EQ(AwsURIEncode("a/b+c=d", false), "a%2Fb%2Bc%3Dd");
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
}

}  // namespace
}  // namespace velsync
