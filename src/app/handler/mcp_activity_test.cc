/*
 * Sends gateway-style requests through the in-process router and reads back the activity entries
 * they leave. For each test the fixture copies the store database, adds stub task and asset
 * routes, and puts two steps on the outer router: the first matches the request against the
 * catalogue and attaches client and tool, the second records the call. The list is fetched through
 * the same router with the owner token, so the assertions see the served JSON and not the stored
 * rows.
 */
#include "app/handler/mcp_activity.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/handler/handler_test_support.h"
#include "base/kernel/json.h"
#include "store/database/open.h"
#include "store/model/task_records.h"
#include "store/repository/core/test_store_database.h"
#include "store/sqldb/record.h"
#include "system/http/envelope.h"
#include "system/http/in_process.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The workspace database, the recorder on the router and an admitting
// stand-in for the outer router that marks every call of a catalogue tool.
class MCPActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(repository::CopyStoreDatabase(ws_.dir.path()));
    auto db = database::Open("", "", ws_.dir.path(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    repo_ = repository::Repository::New(db_.get(), ws_.clock);
    ws_.api->Post("/tasks", [](http::Request& r, http::ResponseWriter& w) {
      http::Ok(r, w, bj::object{{"id", "t-paid"}, {"status", "queued"}}, http::OkKind::kTask);
    });
    ws_.api->Get("/assets/:id",
                 [](http::Request& r, http::ResponseWriter& w) { http::Fail(r, w, 404); });
    // Built after the two stub routes are registered, so that both are among the routes the
    // catalogue is given.
    catalog_ = std::make_unique<BusinessCatalog>(ws_.router.Routes());
    RegisterMCPActivity(*ws_.api, repo_, "ws-1", ws_.service.DataDir(), nullptr);
    http::Router& outer = ws_.router;
    outer.Use([this](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
      if (const BusinessTool* tool = catalog_->Match(r.method, r.path)) {
        // A matched route whose tool has an empty id is still marked with the client, but with no
        // tool.
        WithMCPClient(r, "codex", tool->id.empty() ? nullptr : tool, ws_.clock);
      }
      next(r, w);
    });
    // The outer router admits and marks before the recorder runs.
    outer.Use(MCPActivityRecorder(
        "ws-1", [] { return int64_t{100}; }, repo_));
    // The stub for POST /tasks answers with this id. Its answer names no model, so the "gpt-image"
    // expected in the activity entry has to come from this row.
    model::Task t;
    t.id = "t-paid";
    t.user_id = "ws-1";
    t.provider = "openai";
    t.type = "image";
    t.model = "gpt-image";
    t.status = "queued";
    ASSERT_TRUE(sqldb::Insert(*db_, t));
  }

  // Returns only the HTTP status. The mcp value is sent as given: "1" leaves an entry, while
  // "true" does not.
  int Call(std::string method, std::string target, std::string mcp = "1") {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = std::move(target);
    in.headers = {{"Host", "127.0.0.1"}, {"X-Zolvex-MCP", mcp}};
    return http::CallInProcess(ws_.router, in).status;
  }
  bj::array List() {
    http::InProcessRequest in;
    in.target = "/api/agent-clients/activity";
    in.headers = {{"Host", "127.0.0.1"}, {"X-Zolvex-Owner", *EnsureOwnerToken(ws_.dir.path())}};
    auto res = http::CallInProcess(ws_.router, in);
    EXPECT_EQ(res.status, 200) << res.body;
    return ParseJsonObject(res.body)->at("data").as_array();
  }

  test::TestWorkspace ws_;
  std::unique_ptr<sqldb::Db> db_;
  repository::Repository repo_;
  std::unique_ptr<BusinessCatalog> catalog_;
};

TEST_F(MCPActivityTest, RecordsMarkedGatewayCalls) {
  EXPECT_EQ(Call("POST", "/api/tasks", "true"), 200);  // not marked
  EXPECT_EQ(Call("GET", "/api/assets/a1"), 404);
  EXPECT_EQ(Call("POST", "/api/tasks"), 200);
  EXPECT_EQ(Call("GET", "/api/workspace/bootstrap"), 200);
  bj::array rows = List();
  // Four calls leave three entries, since the first is dropped. This must be an ASSERT because the
  // rows are indexed below.
  ASSERT_EQ(rows.size(), 3u) << WriteJson(rows);
  // Newest first.
  EXPECT_EQ(rows[0].at("tool"), "business_get_workspace_bootstrap");
  EXPECT_EQ(rows[0].at("billing"), "none");
  EXPECT_EQ(rows[1].at("tool"), "business_post_tasks");
  EXPECT_EQ(rows[1].at("billing"), "tasks");
  EXPECT_EQ(rows[1].at("model"), "gpt-image");
  EXPECT_EQ(rows[2].at("tool"), "business_get_assets_id");
  EXPECT_EQ(rows[2].at("failed"), true);
  EXPECT_EQ(rows[2].at("client"), "codex");
  // A successful call leaves the key out instead of writing false.
  EXPECT_FALSE(rows[0].as_object().contains("failed"));
}

TEST_F(MCPActivityTest, ListNeedsTheOwnerOrTheDesktopPage) {
  http::InProcessRequest in;
  in.target = "/api/agent-clients/activity";
  in.headers = {{"Host", "127.0.0.1"}};
  EXPECT_EQ(http::CallInProcess(ws_.router, in).status, 403);
  // The owner token is valid here, yet the client header beside it still leads to a 403. The text
  // checked below shows which refusal was given.
  in.headers.emplace_back("X-Zolvex-Client", "c1");
  in.headers.emplace_back("X-Zolvex-Owner", *EnsureOwnerToken(ws_.dir.path()));
  auto res = http::CallInProcess(ws_.router, in);
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(res.body.find("外部客户端不能管理客户端凭据"), std::string::npos);
}

}  // namespace
}  // namespace zolvex::handler
