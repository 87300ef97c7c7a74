/*
 * Checks how a table of HTTP routes becomes a catalogue of tools for external callers, and how
 * stored configuration is masked for them. Most catalogue tests build it from the fixed list in
 * Routes() and look tools up by id or by matching a concrete request. The discovery test instead
 * uses a workspace's own router and reads the served list in process, once as a gateway caller,
 * once with no identity and once with the owner's token. The last test needs no catalogue: it
 * masks a configuration, marks which channels hold a key, and puts the stored secrets back.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/handler/business_catalog.h"
#include "app/handler/business_gateway.h"
#include "app/handler/handler_test_support.h"
#include "base/kernel/json.h"
#include "system/http/in_process.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Mixes routes that must become tools with near misses that must not, such as "/api/assetsx"
// beside "/api/assets". The list is deliberately not in id order, otherwise the sorting check
// below would prove nothing.
std::vector<http::RouteInfo> Routes() {
  return {
      {"POST", "/api/timeline/transcriptions"},
      {"POST", "/api/tasks"},
      {"GET", "/api/tasks"},
      {"GET", "/api/tasks/:id"},
      {"POST", "/api/tasks/:id/retry"},
      {"HEAD", "/api/tasks"},
      {"GET", "/api/resources/:id/media-ticket"},
      {"GET", "/api/resources/:id/file"},
      {"GET", "/api/skills/market/search"},
      {"POST", "/api/skills/market/publish"},
      {"GET", "/api/skills/market"},
      {"POST", "/api/plugins"},
      {"GET", "/api/plugins/:id/files/*filepath"},
      {"POST", "/api/skills/install"},
      {"GET", "/api/assetsx"},
      {"GET", "/api/assets"},
      {"DELETE", "/api/assets/:id"},
      {"PUT", "/api/workspace/model-config"},
      {"GET", "/api/features"},
      {"POST", "/api/ai/models"},
      {"DELETE", "/api/creation-conversations/:id"},
      {"POST", "/api/timeline/render-plan"},
      {"GET", "/api/resources"},
  };
}

// Searches by exact id. Null means that no tool has the id, which is the expected result for the
// routes that stay closed.
const BusinessTool* Find(const BusinessCatalog& c, std::string_view id) {
  for (const auto& t : c.Tools()) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

TEST(BusinessCatalogTest, OpenRoutesBecomeTools) {
  BusinessCatalog catalog(Routes());
  std::vector<std::string> ids;
  for (const auto& t : catalog.Tools()) ids.push_back(t.id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // An id is "business_", the lower-case method and the path after "/api", with slashes and dashes
  // turned into underscores and the colon of a parameter dropped: DELETE "/api/assets/:id" gives
  // "business_delete_assets_id".
  EXPECT_NE(Find(catalog, "business_post_timeline_transcriptions"), nullptr);
  EXPECT_NE(Find(catalog, "business_get_skills_market_search"), nullptr);
  EXPECT_NE(Find(catalog, "business_get_assets"), nullptr);
  EXPECT_NE(Find(catalog, "business_delete_assets_id"), nullptr);
  // These are the ids the closed routes would have had. "/api/skills/market" is closed although
  // "/api/skills/market/search" is open, so openness is not simply inherited along a path.
  for (const char* absent :
       {"business_head_tasks", "business_get_resources_id_media_ticket",
        "business_get_skills_market", "business_post_skills_market_publish",
        "business_post_plugins", "business_post_skills_install", "business_get_assetsx",
        "business_get_features", "business_get_plugins_id_files_*filepath"}) {
    EXPECT_EQ(Find(catalog, absent), nullptr) << absent;
  }
  // A sweep over the whole catalogue, which also catches a HEAD or media-ticket route that slipped
  // in under an id not listed above.
  for (const auto& t : catalog.Tools()) {
    EXPECT_NE(t.method, "HEAD");
    EXPECT_EQ(t.path.find("media-ticket"), std::string::npos);
  }
}

TEST(BusinessCatalogTest, GenerationToolAndSchemas) {
  BusinessCatalog catalog(Routes());
  const BusinessTool* tasks = Find(catalog, "business_post_tasks");
  ASSERT_NE(tasks, nullptr);
  bj::value json = bj::value_from(*tasks);
  EXPECT_EQ(json.at("submitsGeneration"), true);
  EXPECT_EQ(json.at("cost"), "selected-channel");
  // The summary joins three parts: the operation's title, the method with the path shown without
  // "/api", and the note that the call submits a generation billed by the chosen channel.
  EXPECT_EQ(json.at("summary"),
            "Create a generation task (POST /tasks)；提交生成，按所选渠道计费，由外部调用方审批");
  auto body = json.at("params").at("properties").at("body");
  // The schema is closed at the top level but open inside "input": an unknown field beside "input"
  // is not allowed, one within it is.
  EXPECT_EQ(body.at("properties").at("input"),
            (bj::value{{"type", "object"}, {"additionalProperties", true}}));
  EXPECT_EQ(body.at("additionalProperties"), false);

  const BusinessTool* one = Find(catalog, "business_get_tasks_id");
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->read_only);
  // The ":id" of the route pattern turns into a required path parameter named "id".
  EXPECT_EQ(one->params.at("properties").at("path").at("required"), (bj::array{"id"}));
  // For a read the key is left out altogether, not set to null.
  EXPECT_FALSE(bj::value_from(*one).as_object().contains("cost"));

  // The OpenAPI parameter (with its reference resolved) and the query table.
  auto query = Find(catalog, "business_get_tasks")->params.at("properties").at("query");
  // Defaults of query values are strings, "50" and not 50, because they travel as URL text.
  EXPECT_EQ(query.at("properties").at("pageSize").at("default"), "50");
  EXPECT_EQ(query.at("properties").at("pageSize").at("description"), "Items per page");
  EXPECT_EQ(query.at("properties").at("activeOnly").at("description"),
            "Only tasks still queued or running");
  // A query value the document does not describe comes from the table.
  auto resources = Find(catalog, "business_get_resources")->params.at("properties").at("query");
  EXPECT_EQ(resources.at("properties").at("pageSize").at("description"),
            "URL query value; validated by the existing business handler");
  EXPECT_EQ(resources.at("properties").at("pageSize").at("default"), "200");
  // A DELETE carries its revision in the query, and the schema makes it required there.
  auto del = Find(catalog, "business_delete_creation_conversations_id");
  EXPECT_EQ(del->params.at("properties").at("query").at("required"),
            (bj::array{"expectedRevision"}));
  // This route is a POST and still read-only, so the flag cannot be worked out from the method
  // alone.
  EXPECT_TRUE(Find(catalog, "business_post_timeline_render_plan")->read_only);
  EXPECT_EQ(Find(catalog, "business_put_workspace_model_config")
                ->params.at("properties")
                .at("body")
                .at("properties")
                .at("expectedRevision"),
            (bj::value{{"type", "integer"}}));
}

TEST(BusinessCatalogTest, Matching) {
  BusinessCatalog catalog(Routes());
  // An empty want means that no tool may match.
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/api/tasks/t1", "business_get_tasks_id"},
      {"GET", "/api/tasks", "business_get_tasks"},
      {"POST", "/api/tasks/t1/retry", "business_post_tasks_id_retry"},
      {"GET", "/api/tasks/..", ""},
      {"GET", "/api/tasks/a%2e", ""},
      {"GET", "/api/tasks/", ""},
      {"DELETE", "/api/tasks/t1", ""},
  };
  // A parameter takes one plain segment: "t1" matches, while "..", the percent escape in "a%2e"
  // and the empty segment after a trailing slash do not. The DELETE row has the path of a known
  // tool but a method for which Routes() has no entry.
  for (const auto& c : cases) {
    const BusinessTool* t = catalog.Match(c.method, c.path);
    EXPECT_EQ(t ? t->id : "", c.want) << c.method << " " << c.path;
  }
  // Routes() does not list this path, so the catalogue must supply the discovery tool itself.
  const BusinessTool* discovery = catalog.Match("GET", "/api/business/tools");
  ASSERT_NE(discovery, nullptr);
  EXPECT_TRUE(discovery->read_only);
}

TEST(BusinessCatalogTest, DiscoveryRoute) {
  test::TestWorkspace ws;
  BusinessCatalog catalog(ws.router.Routes());
  RegisterBusinessDiscovery(*ws.api, catalog, ws.service.DataDir());
  // Plays the gateway: a request with the test header is marked as an external principal with the
  // read-only flag set, which the answer reports as "readOnly". It is added after the routes and
  // still has to run for them.
  ws.router.Use([](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    if (r.Header("X-Test-Gateway") == "ro") WithExternalBusinessPrincipal(r, true);
    next(r, w);
  });
  auto call = [&](std::vector<std::pair<std::string, std::string>> headers) {
    http::InProcessRequest in;
    in.target = "/api/business/tools";
    in.headers = std::move(headers);
    in.headers.emplace_back("Host", "127.0.0.1");
    return http::CallInProcess(ws.router, in);
  };
  auto gateway = call({{"X-Test-Gateway", "ro"}});
  ASSERT_EQ(gateway.status, 200) << gateway.body;
  auto data = ParseJsonObject(gateway.body)->at("data").as_object();
  EXPECT_EQ(data.at("readOnly"), true);
  EXPECT_EQ(data.at("authentication"), "registered-client");
  EXPECT_EQ(data.at("approval"), "external-client");
  bool has_bootstrap = false, has_tasks = false;
  for (const auto& t : data.at("tools").as_array()) {
    // The flags are or-ed together, so entries after the match do not reset them.
    has_bootstrap |= t.at("id") == "business_get_workspace_bootstrap";
    has_tasks |= t.at("id") == "business_get_tasks";  // the task list is served
  }
  EXPECT_TRUE(has_bootstrap);
  EXPECT_TRUE(has_tasks);
  // Without the gateway mark the route wants the owner's token; a plain loopback call is refused.
  EXPECT_EQ(call({}).status, 403);
  auto token = *EnsureOwnerToken(ws.dir.path());
  EXPECT_EQ(call({{"X-Zolvex-Owner", token}}).status, 200);
}

TEST(ExternalConfigTest, SecretFieldsAndMasking) {
  // The same words are recognised in camel, snake and dashed spelling and in any case shown here.
  // "headers" counts as secret as a whole.
  for (const char* secret : {"apiKey", "api_key", "X-Api-Key", "clientSecret", "password", "token",
                             "Authorization", "headers", "deviceCode", "private-key"}) {
    EXPECT_TRUE(ExternalSecretField(secret)) << secret;
  }
  // "hasApiKey" and "maxTokens" contain a secret word, so a plain substring test would wrongly
  // mask them. The first is also the flag that the marking step writes.
  for (const char* plain : {"hasApiKey", "maxTokens", "baseUrl", "id"}) {
    EXPECT_FALSE(ExternalSecretField(plain)) << plain;
  }
  bj::value stored = *ParseJson(
      R"({"channels":[{"id":"c1","apiKey":"k","secretKey":" ","nested":{"password":"p"}}],"token":"t"})");
  bj::value masked = RedactExternalConfig(stored);
  // Marking needs the stored document as well, because every key in the masked one is already
  // blank. The flag appears on the channel only, not on the nested object or the root.
  MarkExternalCredentialState(masked, stored);
  EXPECT_EQ(
      WriteJson(masked),
      R"({"channels":[{"id":"c1","apiKey":"","secretKey":"","nested":{"password":""},"hasApiKey":true}],"token":""})");
  bj::value back = masked;
  ASSERT_TRUE(PreserveExternalConfigSecrets(back, stored));
  // The round trip must be exact: the secrets return, the stored " " stays a single space, and the
  // added "hasApiKey" is gone again.
  EXPECT_EQ(WriteJson(back), WriteJson(stored));
  bj::value replaced = *ParseJson(R"({"channels":[{"id":"c1","apiKey":"new"}]})");
  ASSERT_TRUE(PreserveExternalConfigSecrets(replaced, stored));
  // A key that is not blank replaces the stored one; only blank secrets are filled in.
  EXPECT_EQ(replaced.at("channels").at(0).at("apiKey"), "new");
  bj::value reformat = *ParseJson(R"({"channels":[{"id":"c1","apiKey":"","apiFormat":"claude"}]})");
  // The stored channel has no "apiFormat". A blank key sent together with a new format is refused,
  // so the stored key is not carried over to another protocol.
  EXPECT_FALSE(PreserveExternalConfigSecrets(reformat, stored));
}

}  // namespace
}  // namespace zolvex::handler
