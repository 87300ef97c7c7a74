/*
 * Checks which members of a JSON document TaskCodec seals, that opening restores them, and when a
 * document is left untouched. The main test runs one sample document against two tables of JSON
 * pointers, one for members that must change and one for members that must not. Several tests
 * point the codec at a data folder that does not exist and check that it stays absent, which
 * proves that no key was created.
 */
#include "base/localcrypto/task_codec.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <string>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/temp_dir.h"

namespace zolvex::localcrypto {
namespace {

// A parse failure is recorded and null is returned, so the test goes on without dereferencing an
// error.
json::value Parse(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::value();
}

// Strings come back without quotes and other values as JSON text, so the number 7 reads as "7" and
// both kinds can be compared as strings.
std::string At(const json::value& doc, std::string_view pointer) {
  const json::value& v = doc.at_pointer(pointer);
  return v.is_string() ? std::string(v.get_string()) : WriteJson(v);
}

constexpr char kInput[] = R"({
  "apiKey": "sk-1",
  "secretKey": "s2",
  "ApiKey": "other-case",
  "note": "sk-plain",
  "config": {"apiKey": "sk-3", "list": [{"secretKey": "s4"}, [{"apiKey": "sk-5"}]]},
  "channel": {"apiKey": "system", "secretKey": "system"},
  "numeric": {"apiKey": 5, "secretKey": {"apiKey": "inside-non-string"}},
  "blank": {"apiKey": ""},
  "headers": [
    {"name": "Content-Type", "value": "application/json"},
    {"name": "X-Channel", "value": "system"},
    {"name": "X-Empty", "value": ""},
    {"name": "X-Number", "value": 7},
    "loose text",
    {"name": "X-Deep", "value": {"apiKey": "not-a-header-string"}}
  ],
  "objectHeaders": {"headers": {"value": "kept"}},
  "deep": [[{"headers": [{"value": "v-deep"}], "apiKey": "sk-6"}]]
})";

// The second header is listed although its value is "system", because that word is exempt only
// under "apiKey" and "secretKey".
constexpr const char* kSealedPointers[] = {
    "/apiKey",
    "/secretKey",
    "/config/apiKey",
    "/config/list/0/secretKey",
    "/config/list/1/0/apiKey",
    "/headers/0/value",
    "/headers/1/value",
    "/deep/0/0/headers/0/value",
    "/deep/0/0/apiKey",
};

// These stay plain for different reasons: a name in other case, an exempt or empty value, a value
// that is not a string, or a "headers" member that is not an array.
constexpr const char* kPlainPointers[] = {
    "/ApiKey",
    "/note",
    "/channel/apiKey",
    "/channel/secretKey",
    "/numeric/apiKey",
    "/numeric/secretKey/apiKey",
    "/blank/apiKey",
    "/headers/0/name",
    "/headers/2/value",
    "/headers/3/value",
    "/headers/4",
    "/headers/5/value/apiKey",
    "/objectHeaders/headers/value",
};

TEST(TaskCodecTest, ProtectSealsExactlyTheSecretMembers) {
  testing::TempDir dir;
  TaskCodec codec{dir.path().string()};
  const json::value original = Parse(kInput);
  json::value doc = original;
  ASSERT_TRUE(codec.Protect(doc));
  for (const char* p : kSealedPointers) {
    EXPECT_TRUE(At(doc, p).starts_with("enc:v1:")) << p << " = " << At(doc, p);
    EXPECT_EQ(codec.Decrypt(At(doc, p)).value_or("?"), At(original, p)) << p;
  }
  for (const char* p : kPlainPointers) EXPECT_EQ(At(doc, p), At(original, p)) << p;

  // A second pass seals nothing again, and unsealing gives back the input.
  json::value again = doc;
  ASSERT_TRUE(codec.Protect(again));
  // Sealing a member again would change its text, so equality shows that the second pass skipped
  // every sealed value.
  EXPECT_EQ(again, doc);
  ASSERT_TRUE(codec.DecryptValue(doc));
  EXPECT_EQ(doc, original);
}

TEST(TaskCodecTest, ScalarsAndEmptyDocumentsNeedNoKey) {
  testing::TempDir tmp;
  TaskCodec codec{(tmp / "data").string()};
  // The last document does have an "apiKey", but "system" is never sealed, so no key is needed for
  // it either.
  for (const char* text : {R"("apiKey")", "5", "null", "{}", "[]", R"({"apiKey":"system"})"}) {
    json::value v = Parse(text);
    ASSERT_TRUE(codec.Protect(v)) << text;
    EXPECT_EQ(v, Parse(text));
  }
  EXPECT_FALSE(PathExists(tmp / "data"));
}

TEST(TaskCodecTest, DecryptPassesPlainTextThrough) {
  testing::TempDir tmp;
  TaskCodec codec{(tmp / "data").string()};
  // The prefix must match exactly from the first character, so a leading space or capital letters
  // make the text plain.
  for (const char* text : {"sk-plain", "", "system", " enc:v1:x", "ENC:V1:x"}) {
    EXPECT_EQ(codec.Decrypt(text).value_or("?"), text);
  }
  EXPECT_FALSE(PathExists(tmp / "data"));
  // With the right prefix the text is treated as sealed, and a failure is returned instead of the
  // input.
  EXPECT_FALSE(codec.Decrypt("enc:v1:***"));
  auto sealed = codec.Encrypt("sk-1");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(codec.Decrypt(*sealed).value_or("?"), "sk-1");
  auto key = codec.Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->begin(), key->end()), *ReadFile(tmp / "data" / ".settings-key"));
}

TEST(TaskCodecTest, FirstErrorEndsTheWalk) {
  testing::TempDir tmp;
  // A key file that cannot be used: nothing gets sealed.
  ASSERT_TRUE(MakeDirs(tmp / "bad", 0700));
  ASSERT_TRUE(WriteFileAtomic(tmp / "bad" / ".settings-key", std::string(31, 'k'),
                              {.mode = 0600, .sync = false}));
  TaskCodec bad{(tmp / "bad").string()};
  json::value doc = Parse(R"({"apiKey":"sk-1"})");
  auto st = bad.Protect(doc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrKeyLength));
  // A member is overwritten only after its seal has succeeded, so the plain value survives the
  // error.
  EXPECT_EQ(At(doc, "/apiKey"), "sk-1");

  // An unsealable member fails the whole unseal with its error.
  TaskCodec codec{(tmp / "good").string()};
  json::value sealed = Parse(R"({"a":{"apiKey":"sk-1"},"headers":[{"value":"enc:v1:AAAA"}]})");
  auto open = codec.DecryptValue(sealed);
  ASSERT_FALSE(open);
  // The plain "sk-1" asks for no key, so the error comes from the sealed header value, whose key
  // file does not exist yet.
  EXPECT_TRUE(open.error().HasErrno(ENOENT)) << open.error().Text();
  ASSERT_TRUE(codec.Key());
  // With the key in place the same header gets further and fails on its length, since "AAAA"
  // decodes to only 3 bytes.
  open = codec.DecryptValue(sealed);
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(kErrSealedLength));
}

TEST(TaskCodecTest, DecryptInputJsonLeavesUnsealedTextAlone) {
  testing::TempDir tmp;
  TaskCodec codec{(tmp / "data").string()};
  // Spacing, member order and "2.50" survive because text without the sealed prefix is never
  // parsed. That is also why invalid JSON is returned without an error.
  for (const char* text : {"", "   \n", "{ \"b\" : 1,\n  \"a\" : 2.50 }", "not json at all",
                           R"({"apiKey": "sk-plain"})"}) {
    EXPECT_EQ(codec.DecryptInputJSON(text).value_or("?"), text);
  }
  EXPECT_FALSE(PathExists(tmp / "data"));
}

TEST(TaskCodecTest, DecryptInputJsonRewritesCanonicallyKeepingIntegers) {
  testing::TempDir dir;
  TaskCodec codec{dir.path().string()};
  auto sealed = codec.Encrypt("sk-<live>&1");
  ASSERT_TRUE(sealed);
  // The sealed text holds only base64 characters and colons, so it can be placed between the
  // quotes without escaping. The first id is 2^53 + 1, which a double cannot hold, and the other
  // two are the limits of signed and unsigned 64-bit integers.
  std::string input = R"({
    "zeta": 1, "apiKey": ")" +
                      *sealed + R"(",
    "ids": [9007199254740993, -9223372036854775808, 18446744073709551615],
    "size": 12345678901234567, "ratio": 2.50, "big": 1e21, "prompt": "a<b>&c",
    "headers": [{"value": ")" +
                      *sealed + R"("}]
  })";
  auto out = codec.DecryptInputJSON(input);
  ASSERT_TRUE(out) << out.error().Text();
  // Integers keep all their digits, but other numbers are rewritten: 2.50 becomes 2.5 and 1e21
  // becomes 1e+21.
  EXPECT_EQ(
      *out,
      R"({"apiKey":"sk-\u003clive\u003e\u00261","big":1e+21,"headers":[{"value":"sk-\u003clive\u003e\u00261"}],)"
      R"("ids":[9007199254740993,-9223372036854775808,18446744073709551615],)"
      R"("prompt":"a\u003cb\u003e\u0026c","ratio":2.5,"size":12345678901234567,"zeta":1})");

  // This text lacks its closing brace and fails in parsing. The next one parses, but its value is
  // too short to open.
  EXPECT_FALSE(codec.DecryptInputJSON(R"({"apiKey":"enc:v1:AAAA")"));
  EXPECT_FALSE(codec.DecryptInputJSON(R"({"apiKey":"enc:v1:AAAA"})"));
}

TEST(TaskCodecTest, DeeplyNestedInputs) {
  testing::TempDir dir;
  TaskCodec codec{dir.path().string()};
  // The walk keeps its own stack, so this depth costs heap memory and not call frames.
  constexpr int kDepth = 3000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += R"({"next":)";
  text += R"({"apiKey":"sk-deep"})";
  for (int i = 0; i < kDepth; ++i) text += "}";
  json::value doc = Parse(text);
  ASSERT_TRUE(codec.Protect(doc));
  std::string sealed = WriteJson(doc);
  EXPECT_EQ(sealed.find("sk-deep"), std::string::npos);
  auto out = codec.DecryptInputJSON(sealed);
  ASSERT_TRUE(out) << out.error().Text();
  // The input was built without spaces and with one member per object, so it is already in
  // canonical form and must come back exactly.
  EXPECT_EQ(*out, text);
}

}  // namespace
}  // namespace zolvex::localcrypto
