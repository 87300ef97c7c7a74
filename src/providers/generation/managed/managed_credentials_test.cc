/*
 * Exercises the credential functions with a fake connected account and with local configuration
 * given as JSON text. Passing a null account selects the legacy path, and passing nullptr as the
 * configuration stands for having no local reader. The cases cover the precedence of sources, what
 * is left untouched without a credential, how errors are reported and which origins may receive
 * the key.
 */
#include "providers/generation/managed/managed_credentials.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Always reports a credential, so each lookup through it ends in Resolve. Constructing it with a
// failed Result simulates an account whose credential cannot be read.
class StoredAccount final : public ManagedAccount {
 public:
  explicit StoredAccount(zolvex::Result<ManagedCredential> credential)
      : credential_(std::move(credential)) {}
  bool HasManagedCredential() const override { return true; }
  zolvex::Result<ManagedCredential> Resolve() const override { return credential_; }
  std::string Origin() const override { return "https://managed.example"; }

 private:
  zolvex::Result<ManagedCredential> credential_;
};

ManagedCredential Current() {
  return {.api_key = "sk-managed",
          .base_url = "https://managed.example/v1",
          .account_id = "acc-1",
          .token_id = "tok-1",
          .key_name = ""};
}

// The lambda captures the text by value, so the reader stays valid after the argument is gone.
LocalConfigBytes Legacy(std::string text) {
  return [text] { return zolvex::Result<std::string>(text); };
}

TEST(ManagedCredentialsTest, ManagedPayloadGetsTheCurrentKey) {
  StoredAccount account(Current());
  // The first config is marked by its channel id, the second by a padded credential reference
  // beside a foreign channel id. Both carry an old key that must be replaced.
  for (const char* config :
       {R"({"channelId":"zolvex","apiKey":"sk-old","model":"m"})",
        R"({"credentialRef":" zolvex ","channelId":"c7","apiKey":"sk-old"})"}) {
    SCOPED_TRACE(config);
    json::object payload{{"mode", "image"}, {"config", json::parse(config)}};
    ASSERT_TRUE(ResolveManagedZolvexSecrets(&payload, &account, nullptr));
    const json::object& got = payload.at("config").as_object();
    EXPECT_EQ(got.at("apiKey").as_string(), "sk-managed");
    EXPECT_EQ(got.at("baseUrl").as_string(), "https://managed.example/v1");
    EXPECT_EQ(got.at("credentialRef").as_string(), "zolvex");
    EXPECT_EQ(got.at("managedAccountId").as_string(), "acc-1");
    EXPECT_EQ(got.at("managedTokenId").as_string(), "tok-1");
    // The channel id survives just in the second config, where it is "c7" and not the managed
    // word.
    EXPECT_EQ(got.contains("channelId"), std::string(config).find("c7") != std::string::npos);
  }
}

TEST(ManagedCredentialsTest, NoCredentialLeavesThePayloadAlone) {
  json::object payload{{"config", json::object{{"channelId", "zolvex"}, {"apiKey", "sk-old"}}}};
  // A full copy is compared afterwards, so even a reordered value or a dropped old key in the
  // config would have to show up as a difference in content.
  json::object before = payload;
  ASSERT_TRUE(ResolveManagedZolvexSecrets(&payload, nullptr, Legacy(R"({"channels":[]})")));
  EXPECT_EQ(payload, before);
  // A numeric channel id must be read as the text "7" without throwing; it is not the marker, so
  // the call succeeds without a lookup.
  json::object other{{"config", json::object{{"channelId", 7}}}};
  ASSERT_TRUE(ResolveManagedZolvexSecrets(&other, nullptr, nullptr));
}

// The first channel is passed over for its id. The second has a blank base address, which trims to
// empty and is replaced by the default origin.
TEST(ManagedCredentialsTest, LegacyChannelWithoutBaseGetsTheDefaultOrigin) {
  auto found = LookupZolvexCredential(
      nullptr,
      Legacy(
          R"({"channels":[{"id":"other","apiKey":"x"},{"id":"zolvex","apiKey":"sk-l","baseUrl":" "}]})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->api_key, "sk-l");
  EXPECT_EQ(found->base_url, providerpreset::kManagedOrigin);
  EXPECT_TRUE(found->account_id.empty());
  EXPECT_TRUE(HasLegacyZolvexKey(" zolvex ", "", nullptr,
                                 Legacy(R"({"channels":[{"id":"zolvex","apiKey":"k"}]})")));
  // Text that does not parse counts as having no key rather than as a failure.
  EXPECT_FALSE(HasLegacyZolvexKey("zolvex", "", nullptr, Legacy("not json")));
}

// Checks both error routes: an existing AppError keeps its text behind the "not yet submitted"
// prefix, and a plain error is wrapped as a 400.
TEST(ManagedCredentialsTest, UnreadableSealedKeySaysNothingWasSent) {
  AppError sealed = NewAppError(500, "本地凭据无法读取");
  sealed.reason = "local_credential_failed";
  StoredAccount account{zolvex::Result<ManagedCredential>(Fail(sealed))};
  json::object payload{{"config", json::object{{"channelId", "zolvex"}}}};
  auto st = ResolveManagedZolvexSecrets(&payload, &account, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "尚未提交生成。本地凭据无法读取");

  StoredAccount plain{zolvex::Result<ManagedCredential>(Fail("revoked"))};
  auto lookup = LookupZolvexCredential(&plain, nullptr);
  ASSERT_FALSE(lookup);
  const AppError* app = FindAppError(lookup.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->reason, "invalid_argument");
}

TEST(ManagedCredentialsTest, RelayKeyOnlyForTheManagedOrigin) {
  StoredAccount account(Current());
  // A key given by the caller comes back with its surrounding spaces, even though the target is on
  // the managed origin.
  EXPECT_EQ(*ResolveCustomRelayKey("https://managed.example/v1", " sk-own ", &account, nullptr),
            " sk-own ");
  EXPECT_EQ(*ResolveCustomRelayKey("https://other.example/v1", "", &account, nullptr), "");
  // Host case and path do not matter for the origin, so this target gets the managed key.
  EXPECT_EQ(*ResolveCustomRelayKey("https://MANAGED.example/chat", "", &account, nullptr),
            "sk-managed");
}

TEST(ManagedCredentialsTest, ChannelModelsRequestTakesTheManagedKey) {
  StoredAccount account(Current());
  ChannelModelsRequest managed;
  managed.base_url = "x";
  managed.api_key = "old";
  managed.channel_id = "zolvex";
  ASSERT_TRUE(ResolveChannelModelsRequest(&managed, &account, nullptr));
  EXPECT_EQ(managed.api_key, "sk-managed");
  EXPECT_EQ(managed.credential_ref, "zolvex");
  // A request for channel "c1" has no marker and must keep its own key although an account is
  // connected.
  ChannelModelsRequest own;
  own.base_url = "x";
  own.api_key = "mine";
  own.channel_id = "c1";
  ASSERT_TRUE(ResolveChannelModelsRequest(&own, &account, nullptr));
  EXPECT_EQ(own.api_key, "mine");
}

TEST(ManagedCredentialsTest, CredentialOriginAndAnyValueText) {
  EXPECT_TRUE(SameCredentialOrigin("HTTPS://Api.Example", "https://api.example/v1"));
  // An explicit port 8443 makes a different origin from the same host without one.
  EXPECT_FALSE(SameCredentialOrigin("https://api.example:8443", "https://api.example"));
  EXPECT_FALSE(SameCredentialOrigin("https://u:p@api.example", "https://api.example"));
  // Equal addresses are still refused when the scheme is neither http nor https.
  EXPECT_FALSE(SameCredentialOrigin("ftp://api.example", "ftp://api.example"));
  json::value seven = 7, yes = true, text = "c";
  EXPECT_EQ(StringAnyValue(&seven), "7");
  EXPECT_EQ(StringAnyValue(&yes), "true");
  EXPECT_EQ(StringAnyValue(&text), "c");
  EXPECT_EQ(StringAnyValue(nullptr), "");
}

}  // namespace
}  // namespace zolvex::generation
