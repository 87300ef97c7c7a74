// The public appearance route answered by the real service over a real
// workspace database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "appearance/service.h"
#include "handler/handler_test_support.h"
#include "http/in_process.h"
#include "kernel/json.h"
#include "repository/catalogue/settings_store.h"
#include "repository/core/test_store.h"

namespace zolvex::appearance {
namespace {

namespace bj = boost::json;

// Each Get builds a new workspace and router over the fixture's one repository, so a second
// request shows what the test has stored since, with no service object carried over.
class PublicAppearanceRouteTest : public repository::StoreTest {
 protected:
  http::InProcessResponse Get() {
    handler::test::TestWorkspace ws(true, [&](handler::RuntimeDependencies& deps) {
      deps.appearance = NewRepositoryService(repo_, dir_.path(), &clock_);
    });
    http::InProcessRequest in;
    in.target = "/api/public/appearance";
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(ws.router, in);
  }
};

TEST_F(PublicAppearanceRouteTest, AnswersTheSettingUncached) {
  auto res = Get();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  auto body = ParseJsonObject(res.body);
  ASSERT_TRUE(body) << res.body;
  const bj::object& setting = body->at("data").at("appearance").as_object();
  // The test has stored no setting yet, so these are the values the service falls back on.
  EXPECT_EQ(setting.at("revision"), "builtin");
  EXPECT_EQ(setting.at("skinId"), "classic");
  EXPECT_EQ(setting.at("logoUrl"), "/logo.svg");

  // A stored value that does not parse must surface as an error and not as the built-in setting,
  // which would hide the damaged row.
  model::SystemSetting row;
  row.key = "appearance";
  row.value_json = "not json";
  ASSERT_TRUE(repository::SaveSystemSetting(repo_, row));
  res = Get();
  // A plain failure: the HTTP layer answers it as an internal error.
  EXPECT_EQ(res.status, 500);
  // The no-store header belongs to the successful answer only; a missing header reads as an empty
  // string.
  EXPECT_EQ(res.headers.Get("Cache-Control"), "");
}

}  // namespace
}  // namespace zolvex::appearance
