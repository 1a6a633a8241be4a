// The storage peers of the sync tests, checked with outside clients so that a
// fault in our own signer cannot hide behind a matching fault in the server.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sync_peers.h"

namespace testsupport {
namespace {

// Builds a prefix of shell assignments, so the trailing space matters: the command is appended
// straight after it. The secret is a parameter rather than read from the peer, which lets a caller
// sign with a wrong one. Pointing both config files at /dev/null and disabling the metadata lookup
// keeps credentials or settings of the host machine out of the result.
std::string awsEnv(const S3TestPeer& s3, const std::string& secret) {
  return "AWS_ACCESS_KEY_ID='" + s3.options().accessKey + "' AWS_SECRET_ACCESS_KEY='" + secret +
         "' AWS_DEFAULT_REGION=" + s3.options().region +
         " AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null ";
}

TEST(S3TestServer, AwsCliAndCurlSignaturesAreVerified) {
  S3TestPeer s3;
  TempDir tmp;
  WriteFile(tmp / "obj.json", "{\"a\":1}");
  const std::string aws = "/usr/bin/aws --endpoint-url " + s3.endpoint() + " s3api ";
  // The space and the non-ASCII letter make both signer and server percent-encode the path the
  // same way; the single quotes keep the shell from splitting the key.
  const std::string bucket = " --bucket " + s3.options().bucket + " --key 'my dir/é.json' ";
  std::string out;
  ASSERT_EQ(RunCommand(awsEnv(s3, s3.options().secretKey) + aws + "put-object" + bucket + "--body " +
                           (tmp / "obj.json").string() + " 2>&1",
                       &out),
            0)
      << out;
  ASSERT_EQ(
      RunCommand(awsEnv(s3, s3.options().secretKey) + aws + "get-object" + bucket + (tmp / "got").string() + " 2>&1",
                 &out),
      0)
      << out;
  EXPECT_EQ(ReadFile(tmp / "got"), "{\"a\":1}");
  // Only the secret differs from the successful get above, so the failure comes from the signature
  // check. The 2>&1 brings the CLI's error text into `out` for the search below.
  EXPECT_NE(
      RunCommand(awsEnv(s3, "wrong-secret") + aws + "get-object" + bucket + (tmp / "got2").string() + " 2>&1", &out),
      0);
  EXPECT_NE(out.find("SignatureDoesNotMatch"), std::string::npos) << out;

  // curl's own SigV4 signer; it does not send the payload hash itself.
  const std::string url = s3.endpoint() + "/" + s3.options().bucket + "/my%20dir/%C3%A9.json";
  // Returns just the HTTP status as text, since the body goes to /dev/null; curl's own exit code
  // is ignored.
  auto curl = [&](const std::string& secret, const std::string& extra) {
    std::string code;
    RunCommand("curl -s -o /dev/null -w '%{http_code}' --aws-sigv4 'aws:amz:" + s3.options().region + ":s3' --user '" +
                   s3.options().accessKey + ":" + secret + "' " + extra + " '" + url + "'",
               &code);
    return code;
  };
  EXPECT_EQ(curl(s3.options().secretKey, "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD'"), "200");
  EXPECT_EQ(curl("wrong-secret", "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD'"), "403");
  EXPECT_EQ(curl(s3.options().secretKey, ""), "403");  // payload hash missing from the signed headers
  const std::string put =
      "-X PUT --data-binary @" + (tmp / "obj.json").string() + " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
  // Relies on the object stored by put-object above: because the key exists, a create-only write
  // must fail, and so must a replacement naming another ETag.
  EXPECT_EQ(curl(s3.options().secretKey, put + "-H 'If-None-Match: *'"), "412");
  EXPECT_EQ(curl(s3.options().secretKey, put + "-H 'If-Match: \"stale\"'"), "412");
  // The quoted value has to equal the stored object's current ETag, which the two refused writes
  // before it left unchanged.
  EXPECT_EQ(curl(s3.options().secretKey, put + "-H 'If-Match: \"bb6cb5c68df4652941caf652a366f2d8\"'"), "200");
  // A payload hash that does not match the body is refused.
  EXPECT_EQ(curl(s3.options().secretKey, "-X PUT --data-binary @" + (tmp / "obj.json").string() +
                                             " -H 'x-amz-content-sha256: " + std::string(64, 'a') + "'"),
            "400");
}

TEST(S3TestServer, FaultModes) {
  S3TestPeer s3;
  const std::string url = s3.endpoint() + "/" + s3.options().bucket + "/k";
  // The status is written after the response body with a space in front, so a plain success yields
  // " 200" and an error yields its XML followed by the code. Each call is a create-only write to
  // the same key.
  auto put = [&]() {
    std::string out;
    RunCommand(
        "curl -s -w ' %{http_code}' -X PUT --data-binary x -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "
        "-H 'If-None-Match: *' --aws-sigv4 'aws:amz:us-east-1:s3' --user '" +
            s3.options().accessKey + ":" + s3.options().secretKey + "' '" + url + "'",
        &out);
    return out;
  };
  s3.SetMode("{\"put_status\": 501}");
  EXPECT_NE(put().find(" 501"), std::string::npos);
  s3.SetMode("{\"put_not_implemented\": true}");
  std::string r = put();
  EXPECT_NE(r.find("<Code>NotImplemented</Code>"), std::string::npos) << r;
  EXPECT_NE(r.find(" 400"), std::string::npos);
  s3.SetMode("{\"put_conflicts\": 1}");
  // The single conflict is used up by the first put. The second succeeds despite If-None-Match: *,
  // which shows that none of the failed puts before it stored the object.
  EXPECT_NE(put().find(" 409"), std::string::npos);
  EXPECT_NE(put().find(" 200"), std::string::npos);
  s3.SetMode("{\"weak_etags\": true}");
  std::string headers;
  // Reads the object stored by the last put; -D - sends the response headers to stdout while the
  // body is dropped.
  RunCommand(
      "curl -s -D - -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --aws-sigv4 "
      "'aws:amz:us-east-1:s3' --user '" +
          s3.options().accessKey + ":" + s3.options().secretKey + "' '" + url + "'",
      &headers);
  EXPECT_NE(headers.find("ETag: W/\""), std::string::npos) << headers;
}

TEST(ApacheDav, BasicAuthAndConditionalWrites) {
  ApacheDavPeer dav;
  auto curl = [&](const std::string& args) {
    std::string code;
    RunCommand("curl -s -o /dev/null -w '%{http_code}' " + args, &code);
    return code;
  };
  const std::string creds = "--user '" + dav.user() + ":" + dav.password() + "' ";
  EXPECT_EQ(curl("-X PUT --data-binary x " + dav.url("/dav/a.json")), "401");
  // Gets 201 only because the unauthenticated PUT above created nothing; the next PUT then meets
  // an existing file and gets 412.
  EXPECT_EQ(curl(creds + "-X PUT --data-binary x -H 'If-None-Match: *' " + dav.url("/dav/a.json")), "201");
  EXPECT_EQ(curl(creds + "-X PUT --data-binary y -H 'If-None-Match: *' " + dav.url("/dav/a.json")), "412");
  // The parent /dav/x/ does not exist, and MKCOL does not create intermediate collections, hence
  // 409.
  EXPECT_EQ(curl(creds + "-X MKCOL " + dav.url("/dav/x/y/")), "409");
  // No credentials are sent under /open/; repeating the same MKCOL gives 405 because the
  // collection now exists.
  EXPECT_EQ(curl("-X MKCOL " + dav.url("/open/c/")), "201");
  EXPECT_EQ(curl("-X MKCOL " + dav.url("/open/c/")), "405");
}

}  // namespace
}  // namespace testsupport
