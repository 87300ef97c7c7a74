#include "system/outbound/request_signing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/kernel/random.h"

namespace zolvex::outbound {
namespace {

TimePoint May24th2013() {
  using namespace std::chrono;
  return sys_days{year{2013} / May / 24};
}

TEST(RequestSigningTest, CanonicalHeadersSkipTransportHeaders) {
  HttpRequest req;
  req.url = "https://Host.Example:8443/a";
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("X-Amz-Date", "  20260102T030405Z ");
  req.headers.Add("User-Agent", "zolvex");
  req.headers.Add("X-Multi", " a   b ");
  req.headers.Add("x-multi", "c");
  CanonicalHeaders h = SignatureCanonicalHeaders(req);
  EXPECT_EQ(h.signed_headers, "content-type;host;x-amz-date;x-multi");
  EXPECT_EQ(h.block,
            "content-type:application/json\nhost:host.example:8443\n"
            "x-amz-date:20260102T030405Z\nx-multi:a b,c\n");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RequestSigningTest, PublishedSigningKeyExample) {
  EXPECT_EQ(HexEncode(AWSV4SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                      "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(RequestSigningTest, CanonicalPath) {
  // get-space and get-utf8 as S3 signs them (once encoded) ...
  EXPECT_EQ(AWSV4CanonicalPath("/example%20space/", "s3"), "/example%20space/");
  EXPECT_EQ(AWSV4CanonicalPath("/%E1%88%B4", "s3"), "/%E1%88%B4");
  // ... and as every other service does: each segment encoded again.
  EXPECT_EQ(AWSV4CanonicalPath("/example%20space/", "service"), "/example%2520space/");
  EXPECT_EQ(AWSV4CanonicalPath("/model/anthropic.claude-3:0/invoke", "bedrock"),
            "/model/anthropic.claude-3%3A0/invoke");
  EXPECT_EQ(AWSV4CanonicalPath("", "bedrock"), "/");
}

// The signed GET of Amazon's S3 documentation (a ranged read of
// "/test.txt" in "examplebucket").
TEST(RequestSigningTest, PublishedObjectStorageExample) {
  HttpRequest req;
  req.url = "https://examplebucket.s3.amazonaws.com/test.txt";
  req.headers.Set("Range", "bytes=0-9");
  SignAWSV4(req, AWSV4Signing{
                     .access_key_id = "AKIAIOSFODNN7EXAMPLE",
                     .secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                     .region = "us-east-1",
                     .service = "s3",
                     .payload_hash = Sha256Hex(""),
                     .time = May24th2013(),
                     .escape_path = false,
                 });
  EXPECT_EQ(req.headers.Get("X-Amz-Date"), "20130524T000000Z");
  EXPECT_EQ(req.headers.Get("X-Amz-Content-Sha256"), Sha256Hex(""));
  EXPECT_EQ(req.headers.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// Without the signer's own escaping the path is signed byte for byte as it
// is sent; with it, S3's canonical form is signed.
TEST(RequestSigningTest, PathSignedAsSent) {
  auto sign = [](const char* url, bool escape) {
    HttpRequest req;
    req.method = "PUT";
    req.url = url;
    SignAWSV4(req, AWSV4Signing{.access_key_id = "AK",
                                .secret_access_key = "SK",
                                .region = "auto",
                                .service = "s3",
                                .payload_hash = Sha256Hex("x"),
                                .time = May24th2013(),
                                .escape_path = escape});
    return req.headers.Get("Authorization");
  };
  // "%7e" and "~" are one canonical path, but not one path as sent.
  EXPECT_EQ(sign("https://h/b/%7ekey", true), sign("https://h/b/~key", true));
  EXPECT_NE(sign("https://h/b/%7ekey", false), sign("https://h/b/~key", false));
  EXPECT_EQ(sign("https://h/b/~key", false), sign("https://h/b/~key", true));
}

}  // namespace
}  // namespace zolvex::outbound
