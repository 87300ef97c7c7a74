// The channel model lists against a provider on loopback: the list in
// order, the provider's refusal as the catalogue error, the stored key of a
// configured channel kept at its own origin, and the body the page sends.
#include "providers/generation/managed/channel_model_lists.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/testing/fake_http_server.h"

namespace zolvex::generation {
namespace {

constexpr char kListKey[] = "sk-list-canary-5d21";

// The request carries its own key, so the stored-key lookup returns early and these tests need no
// channel configuration.
ChannelModelsRequest ListRequest(const testing::FakeHttpServer& upstream) {
  ChannelModelsRequest request;
  request.base_url = upstream.URL("/v1");
  request.api_key = kListKey;
  request.api_format = "openai";
  return request;
}

testing::FakeResponse ModelsReply(std::string body) {
  testing::FakeResponse r = testing::FakeResponse::Text(200, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

TEST(ChannelModelListsTest, ChannelModelsAreListedOnceInOrder) {
  testing::FakeHttpServer upstream;
  upstream.Handle("/v1/models", [](const testing::FakeRequest&) {
    // The reply is out of order and repeats "b", so the expected a, b shows both the sorting and
    // the removal of duplicates.
    return ModelsReply(R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})");
  });
  // With empty Deps the constructor puts in the provider transport, so the request really reaches
  // the loopback server. The missing read_config only yields an error that the stored-key step
  // ignores.
  const ChannelModelLists lists({});
  auto items = lists.Fetch(Context::Background(), "u1", ListRequest(upstream));
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "a");
  EXPECT_EQ((*items)[1].id, "b");
  EXPECT_EQ(upstream.Requests().back().Header("Authorization"), std::string("Bearer ") + kListKey);

  auto again = lists.Fetch(Context::Background(), "u1", ListRequest(upstream));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(modelcatalog::CatalogModelIDs(*again), (std::vector<std::string>{"a", "b"}));
}

TEST(ChannelModelListsTest, ChannelModelFailureIsTheCatalogueError) {
  testing::FakeHttpServer upstream;
  upstream.Handle("/v1/models", [](const testing::FakeRequest&) {
    // The refusal body repeats the key, while the check below goes by the reason given to the 401,
    // not by the provider's text.
    return testing::FakeResponse::Text(401,
                                       std::string(R"({"error":"bad key )") + kListKey + R"("})");
  });
  const ChannelModelLists lists({});
  auto items = lists.Fetch(Context::Background(), "u1", ListRequest(upstream));
  ASSERT_FALSE(items);
  const AppError* app = FindAppError(items.error());
  // This has to be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(app, nullptr) << items.error().Text();
  EXPECT_EQ(app->reason, "catalog_auth_failed");

  // No user: the catalogue fetch's own refusal, before any request.
  const size_t sent = upstream.Requests().size();
  auto anonymous = lists.Fetch(Context::Background(), "", ListRequest(upstream));
  ASSERT_FALSE(anonymous);
  ASSERT_NE(FindAppError(anonymous.error()), nullptr);
  EXPECT_EQ(FindAppError(anonymous.error())->status, 401);
  // The unchanged count shows that the refusal came before any request was sent.
  EXPECT_EQ(upstream.Requests().size(), sent);
}

TEST(ChannelModelListsTest, AStoredKeyIsLentOnlyToItsChannelsOrigin) {
  testing::FakeHttpServer upstream;
  upstream.Handle("/v1/models", [](const testing::FakeRequest&) {
    return ModelsReply(R"({"data":[{"id":"m"}]})");
  });
  const std::string config = R"({"channels":[{"id":"c1","name":"One","apiKey":"sk-stored-1",)"
                             R"("baseUrl":")" +
                             upstream.URL("/v1") + R"(","enabled":true,"models":["m"]}]})";
  const ChannelModelLists lists({[config]() -> Result<std::string> { return config; }, {}});
  // No key and no credential reference are set, which together with the channel id is the case
  // where the stored key is looked up.
  ChannelModelsRequest home;
  home.base_url = upstream.URL("/v1");
  home.channel_id = "c1";
  ASSERT_TRUE(lists.Fetch(Context::Background(), "u1", home));
  EXPECT_EQ(upstream.Requests().back().Header("Authorization"), "Bearer sk-stored-1");

  // The same channel id at another origin (another port here) gets no key,
  // so the list is refused before anything is sent.
  std::vector<std::string> keys;
  // The recording sender stands in for the transport, so nothing connects to the other address and
  // each request that would have gone out leaves one entry in keys. It holds keys by reference, so
  // keys is declared first and outlives it.
  const ChannelModelLists recording(
      {[config]() -> Result<std::string> { return config; },
       [&keys](const Context&, outbound::HttpRequest request) -> Result<std::string> {
         keys.push_back(request.headers.Get("Authorization"));
         return std::string(R"({"data":[{"id":"m"}]})");
       }});
  ChannelModelsRequest away = home;
  away.base_url = "http://127.0.0.1:9/v1";
  // The lookup finds channel c1 but stops at the origin comparison, leaving the key empty.
  EXPECT_FALSE(recording.Fetch(Context::Background(), "u1", away));
  EXPECT_TRUE(keys.empty());
  // With a key of its own the request goes out with that key alone.
  away.api_key = "sk-own";
  ASSERT_TRUE(recording.Fetch(Context::Background(), "u1", away));
  EXPECT_EQ(keys, (std::vector<std::string>{"Bearer sk-own"}));
}

TEST(ChannelModelListsTest, TheBodyGivesTheRequestAndItsHeaders) {
  auto parsed = ChannelModelsRequestFromJson(
      boost::json::parse(R"({"baseUrl":"https://a.example/v1","apiKey":7,)"
                         R"("channelId":"c1","headers":[{"name":"x-a","value":"1"}]})")
          .as_object());
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->base_url, "https://a.example/v1");
  // The body gives the number 7 here, and a value that is not a text reads as empty instead of
  // failing the parse.
  EXPECT_EQ(parsed->api_key, "");
  EXPECT_EQ(parsed->channel_id, "c1");
  ASSERT_EQ(parsed->headers.size(), 1u);
  // Headers are stricter than the text members: an object in place of the list fails the whole
  // request.
  EXPECT_FALSE(ChannelModelsRequestFromJson(
      boost::json::parse(R"({"headers":{"not":"a list"}})").as_object()));
}

}  // namespace
}  // namespace zolvex::generation
