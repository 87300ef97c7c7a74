/*
 * Exercises the redaction and restoring of configuration secrets on small JSON documents parsed by
 * one helper. Name matching, redaction, the full round trip and the id inspection have tests of
 * their own, while a table of cases drives PreserveSecrets, each case naming either the document
 * it must give or the error it must fail with. Redaction and restoring change their argument in
 * place, so a test that needs the earlier state compares with a separate value.
 */
#include "providers/workspace/secrets.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::workspace {
namespace {

// Text that does not parse is recorded as a failure and gives a null value, so the test runs on.
// EXPECT_TRUE is used because the fatal ASSERT macros need a function that returns void.
json::value J(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::value();
}

TEST(SecretKeyTest, NamesThatHoldCredentials) {
  // Spelling is levelled before the comparison: " api-key " becomes "apikey" and "Pass_Word"
  // becomes "password". "refresh_token" becomes "refreshtoken" and matches by its ending, not as a
  // whole name.
  for (std::string_view name :
       {"apiKey", "api_key", "APIKEY", " api-key ", "secretKey", "token", "accessToken",
        "refresh_token", "secret", "clientSecret", "password", "Pass_Word", "privateKey",
        "private-key", "secretAccessKey", "Authorization"}) {
    EXPECT_TRUE(IsSecretKey(name)) << name;
  }
  // These are near misses. "tokens" and "maxTokens" end with "tokens", not "token", so the ending
  // rule leaves number settings alone, and "accessKey" is an identifier that is not on the list
  // although "secretKey" is.
  for (std::string_view name : {"accessKey", "name", "baseUrl", "tokens", "maxTokens", "keyId"}) {
    EXPECT_FALSE(IsSecretKey(name)) << name;
  }
}

TEST(RedactTest, EverySecretBecomesTheMarkerAndNothingElse) {
  // The input mixes the edge cases: a token of 0 is neither null nor "" and so counts as a secret,
  // an empty secretKey stays empty, and an object under "authorization" is replaced as a whole.
  // "Headers" with a capital is not a headers list, so its value stays readable.
  json::value v = J(R"({"channels":[{"id":"a","apiKey":"k1","token":0,"secretKey":"",
    "password":"p","api-key":"h","name":"n","nested":{"authorization":{"x":1}},
    "headers":[{"name":"X-Key","value":"v"},{"name":"Empty","value":""},{"name":"N"}],
    "Headers":[{"name":"kept","value":"plain"}],"accessKey":"ak","apiKey2":null}]})");
  RedactSecrets(v);
  json::value want = J(R"({"channels":[{"id":"a","apiKey":"__ZOLVEX_REDACTED__",
    "token":"__ZOLVEX_REDACTED__","secretKey":"","password":"__ZOLVEX_REDACTED__",
    "api-key":"__ZOLVEX_REDACTED__","name":"n","nested":{"authorization":"__ZOLVEX_REDACTED__"},
    "headers":[{"name":"X-Key","value":"__ZOLVEX_REDACTED__"},{"name":"Empty","value":""},{"name":"N"}],
    "Headers":[{"name":"kept","value":"plain"}],"accessKey":"ak","apiKey2":null}]})");
  EXPECT_EQ(v, want) << WriteJson(v);
  // The check for markers must agree with the redaction about where a secret stands.
  EXPECT_TRUE(ContainsRedactedSecret(v));
}

// The stored document holds a secret of each shape: plain members, a header value, and a nested
// token that is the number 7 and must come back as a number, not as text.
TEST(PreserveTest, RedactThenPreserveGivesTheStoredConfigurationBack) {
  const json::value stored = J(R"({"channels":[
    {"id":"a","baseUrl":"https://a.example/v1","apiKey":"k1","password":"pw",
     "headers":[{"name":"Authorization","value":"Bearer x"}],"opts":{"token":7}},
    {"id":"b","baseUrl":"http://b.example:8080","secretKey":"s2"}],"assistantModel":"m"})");
  json::value incoming = stored;
  RedactSecrets(incoming);
  // Without this check a redaction that did nothing would let the final comparison pass.
  ASSERT_NE(incoming, stored);
  Status st = PreserveSecrets(incoming, &stored);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(incoming, stored);
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct PreserveCase {
  const char* name;
  const char* incoming;
  const char* stored;
  const char* want;  // nullptr: the error below
  // Read only when want is null; the rows that expect a document leave it null.
  const Error* error;
};

class PreserveTableTest : public ::testing::TestWithParam<PreserveCase> {};

// After a refusal only the error is compared, because the incoming value may be half restored by
// then.
TEST_P(PreserveTableTest, RestoresOrRefuses) {
  const PreserveCase& c = GetParam();
  json::value in = J(c.incoming);
  json::value stored = J(c.stored);
  Status st = PreserveSecrets(in, &stored);
  if (c.want != nullptr) {
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(in, J(c.want)) << WriteJson(in);
  } else {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(*c.error)) << st.error().Text();
  }
}

// Only the addresses are taken here, so the rows can name the errors without copying them.
const Error* const kUnmatched = &ErrProviderConfigUnmatchedSecret;
const Error* const kIdentity = &ErrProviderConfigInvalidIdentity;

// With ids, order does not matter: incoming a, b against stored b, a gives a the key "ka", not the
// "kb" at its index. Without ids the index decides, so the second entry gets "k1". Ids on one side
// only are refused instead of falling back to the index, and the number 7 does not match the text
// "7". Bad ids fail only when a marker has to be placed. An explicit :443 equals plain https,
// while :8443 counts as a move and also refuses a header value.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreserveTableTest,
    ::testing::Values(
        PreserveCase{"keeps_stored_key", R"({"apiKey":"__ZOLVEX_REDACTED__"})",
                     R"({"apiKey":"k1"})", R"({"apiKey":"k1"})", nullptr},
        PreserveCase{"nothing_stored", R"({"apiKey":"__ZOLVEX_REDACTED__"})", R"({})", nullptr,
                     kUnmatched},
        PreserveCase{"stored_empty", R"({"apiKey":"__ZOLVEX_REDACTED__"})", R"({"apiKey":""})",
                     nullptr, kUnmatched},
        PreserveCase{"stored_marker", R"({"apiKey":"__ZOLVEX_REDACTED__"})",
                     R"({"apiKey":"__ZOLVEX_REDACTED__"})", nullptr, kUnmatched},
        PreserveCase{"matched_by_id",
                     R"({"c":[{"id":"a","apiKey":"__ZOLVEX_REDACTED__"},{"id":"b"}]})",
                     R"({"c":[{"id":"b","apiKey":"kb"},{"id":"a","apiKey":"ka"}]})",
                     R"({"c":[{"id":"a","apiKey":"ka"},{"id":"b"}]})", nullptr},
        PreserveCase{"matched_by_position", R"({"c":[{"x":1},{"apiKey":"__ZOLVEX_REDACTED__"}]})",
                     R"({"c":[{"apiKey":"k0"},{"apiKey":"k1"}]})",
                     R"({"c":[{"x":1},{"apiKey":"k1"}]})", nullptr},
        PreserveCase{"ids_against_no_ids", R"({"c":[{"id":"a","apiKey":"__ZOLVEX_REDACTED__"}]})",
                     R"({"c":[{"apiKey":"k0"}]})", nullptr, kUnmatched},
        PreserveCase{"duplicate_ids",
                     R"({"c":[{"id":"a","apiKey":"__ZOLVEX_REDACTED__"},{"id":"a"}]})",
                     R"({"c":[{"id":"a","apiKey":"k"}]})", nullptr, kIdentity},
        PreserveCase{"numeric_id", R"({"c":[{"id":7,"apiKey":"__ZOLVEX_REDACTED__"}]})",
                     R"({"c":[{"id":"7","apiKey":"k"}]})", nullptr, kIdentity},
        PreserveCase{"bad_ids_without_marker_pass", R"({"c":[{"id":7},{"id":""},{"id":7}]})",
                     R"({"c":[]})", R"({"c":[{"id":7},{"id":""},{"id":7}]})", nullptr},
        PreserveCase{
            "header_name_ignores_case",
            R"({"headers":[{"name":"Authorization","value":"__ZOLVEX_REDACTED__"}]})",
            R"({"headers":[{"name":"x","value":"no"},{"name":"authorization","value":"tok"}]})",
            R"({"headers":[{"name":"Authorization","value":"tok"}]})", nullptr},
        PreserveCase{"header_without_stored",
                     R"({"headers":[{"name":"A","value":"__ZOLVEX_REDACTED__"}]})",
                     R"({"headers":[{"name":"B","value":"x"}]})", nullptr, kUnmatched},
        PreserveCase{
            "marker_under_other_name_is_text",
            R"({"note":"__ZOLVEX_REDACTED__","Headers":[{"value":"__ZOLVEX_REDACTED__"}]})",
            R"({})",
            R"({"note":"__ZOLVEX_REDACTED__","Headers":[{"value":"__ZOLVEX_REDACTED__"}]})",
            nullptr},
        // A kept key never follows a changed address: another host, scheme
        // or port refuses it; path, letter case and an explicit default
        // port do not count as a move.
        PreserveCase{
            "same_origin_other_path",
            R"({"c":[{"id":"a","baseUrl":"HTTPS://API.example.com:443/v2","apiKey":"__ZOLVEX_REDACTED__"}]})",
            R"({"c":[{"id":"a","baseUrl":"https://api.example.com/v1","apiKey":"k"}]})",
            R"({"c":[{"id":"a","baseUrl":"HTTPS://API.example.com:443/v2","apiKey":"k"}]})",
            nullptr},
        PreserveCase{
            "moved_host",
            R"({"c":[{"id":"a","baseUrl":"https://evil.example","apiKey":"__ZOLVEX_REDACTED__"}]})",
            R"({"c":[{"id":"a","baseUrl":"https://api.example.com","apiKey":"k"}]})", nullptr,
            kUnmatched},
        PreserveCase{
            "moved_scheme",
            R"({"c":[{"id":"a","baseUrl":"http://api.example.com","apiKey":"__ZOLVEX_REDACTED__"}]})",
            R"({"c":[{"id":"a","baseUrl":"https://api.example.com","apiKey":"k"}]})", nullptr,
            kUnmatched},
        PreserveCase{
            "moved_port_header",
            R"({"c":[{"id":"a","baseUrl":"https://api.example.com:8443","headers":[{"name":"k","value":"__ZOLVEX_REDACTED__"}]}]})",
            R"({"c":[{"id":"a","baseUrl":"https://api.example.com","headers":[{"name":"k","value":"v"}]}]})",
            nullptr, kUnmatched},
        PreserveCase{"address_removed", R"({"c":[{"id":"a","apiKey":"__ZOLVEX_REDACTED__"}]})",
                     R"({"c":[{"id":"a","baseUrl":"https://api.example.com","apiKey":"k"}]})",
                     nullptr, kUnmatched}),
    [](const ::testing::TestParamInfo<PreserveCase>& info) { return info.param.name; });

// The stored channel has no address to compare with, so the managed origin stands in for it: the
// key is kept there and refused anywhere else.
TEST(PreserveTest, ManagedChannelStoredWithoutAddressKeepsItsKeyAtTheManagedOrigin) {
  const std::string origin = providerpreset::kManagedOrigin;
  json::value stored = J(R"({"channels":[{"id":"zolvex","apiKey":"managed"}]})");
  json::value in = J(R"({"channels":[{"id":"zolvex","apiKey":"__ZOLVEX_REDACTED__"}]})");
  // The address is added at run time from the constant, so the test follows the constant when it
  // changes.
  in.at("channels").at(0).as_object()["baseUrl"] = origin;
  ASSERT_TRUE(PreserveSecrets(in, &stored));
  EXPECT_EQ(in.at("channels").at(0).at("apiKey"), "managed");

  // The id and the stored value are the same as above, so the refusal can only come from the other
  // address.
  json::value elsewhere = J(R"({"channels":[{"id":"zolvex","baseUrl":"https://x.example",
    "apiKey":"__ZOLVEX_REDACTED__"}]})");
  Status st = PreserveSecrets(elsewhere, &stored);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrProviderConfigUnmatchedSecret));
}

TEST(IdentityTest, InspectReportsValidDuplicateAndInvalid) {
  // The number 3 and the object without an "id" count neither as valid nor as invalid.
  ArrayIdentity a = InspectArrayIdentity(J(R"([{"id":"x"},{"id":"y"},3,{"n":1}])").as_array());
  EXPECT_TRUE(a.has_valid);
  EXPECT_FALSE(a.duplicate);
  EXPECT_FALSE(a.invalid);
  // An "id" of null is invalid, unlike a missing one, and the repeated "x" is found although
  // another entry stands between the two.
  ArrayIdentity b = InspectArrayIdentity(J(R"([{"id":"x"},{"id":null},{"id":"x"}])").as_array());
  EXPECT_TRUE(b.duplicate);
  EXPECT_TRUE(b.invalid);
}

}  // namespace
}  // namespace zolvex::workspace
