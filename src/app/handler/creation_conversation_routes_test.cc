// The creation conversation routes over the real conversation service on a
// real workspace file, called as the page calls them.
#include "app/handler/creation_conversation_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app/handler/business_catalog.h"
#include "app/handler/handler_test_support.h"
#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"
#include "store/repository/creation/creation_conversation_store.h"
#include "system/http/in_process.h"
#include "workbench/conversation/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Used both for the workspace and for reading rows straight from the store, so the two must agree.
constexpr char kConversationOwner[] = "ws-1";

// An answer taken apart for the checks. Reason and Msg give "" for a missing or non-text member,
// so a comparison fails plainly. Data throws when "data" is missing or no object, so the status is
// best asserted before it is used.
struct ConversationAnswer {
  int status = 0;
  bj::object body;
  std::string Reason() const {
    const bj::value* r = body.if_contains("reason");
    return r && r->is_string() ? std::string(r->get_string()) : "";
  }
  std::string Msg() const {
    const bj::value* m = body.if_contains("msg");
    return m && m->is_string() ? std::string(m->get_string()) : "";
  }
  const bj::object& Data() const { return body.at("data").as_object(); }
};

// Runs the whole local API over the store of StoreTest, so a call passes the same routing and
// middleware for every test here.
class ConversationRoutesTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // Has to come first: the lines below use the clock, the repository and the directory of the
    // base.
    StoreTest::SetUp();
    service_ = std::make_unique<test::TestService>(clock_);
    service_->request_coordinator = std::make_shared<platform::Coordinator>(clock_);
    conversations_ =
        std::make_shared<conversation::Service>(conversation::Service::New(&repo_, clock_));
    // Set before RegisterLocalApi, because the route handlers keep the service pointer they are
    // given at registration.
    service_->conversations = conversations_;
    router_.Use(RequestCorrelationMiddleware());
    router_.Use(WorkspaceMiddleware({kConversationOwner, dir_.path().string()}));
    RegisterLocalApi(router_.NewGroup("/api"), service_.get());
  }

  // Adds "/api" to the target and names a content type only when there is a body. An answer that
  // is no JSON object fails the test and leaves `body` empty.
  ConversationAnswer Call(std::string method, std::string target, std::string body = {}) {
    http::InProcessRequest req;
    req.method = std::move(method);
    req.target = "/api" + target;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    http::InProcessResponse res = http::CallInProcess(router_, std::move(req));
    ConversationAnswer a;
    a.status = res.status;
    auto parsed = ParseJsonObject(res.body);
    EXPECT_TRUE(parsed) << res.body;
    if (parsed) a.body = std::move(*parsed);
    return a;
  }
  // The sum shows both a new row and a second save of an old one: one conversation saved once
  // gives 1. SUM over no rows is NULL, which COALESCE turns into 0.
  int64_t Revisions() {
    return Count("SELECT COALESCE(SUM(revision), 0) FROM creation_conversations");
  }

  // Members are destroyed in reverse order, so the router and its handlers go before the services
  // record they point to.
  std::unique_ptr<test::TestService> service_;
  std::shared_ptr<conversation::Service> conversations_;
  http::Router router_;
};

TEST_F(ConversationRoutesTest, ASaveIsStoredOnceAndGuardedByItsRevision) {
  // The id is padded and both title and messages are left out, so the answer shows the trimming
  // and the defaults.
  const std::string body = R"({"expectedRevision":0,"document":{"id":" c1 "}})";
  ConversationAnswer first = Call("PUT", "/creation-conversations/c1", body);
  ASSERT_EQ(first.status, 200) << bj::serialize(first.body);
  EXPECT_EQ(first.Data().at("revision").as_int64(), 1);
  EXPECT_EQ(bj::serialize(first.Data().at("document")),
            R"({"id":"c1","messages":[],"title":"新创作"})");
  // Read past the routes, to show that the completed document is what was stored and not just what
  // was answered.
  auto row = repository::CreationConversation(repo_, kConversationOwner, "c1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->document, R"({"id":"c1","messages":[],"title":"新创作"})");
  EXPECT_FALSE(first.Data().contains("deleted"));

  // The row is at revision 1 by now, yet the same body at revision 0 is answered 200 and the
  // revision stays 1. A page that missed the first answer can thus send its save again.
  ConversationAnswer again = Call("PUT", "/creation-conversations/c1", body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Data().at("revision").as_int64(), 1);
  EXPECT_EQ(Revisions(), 1);

  // The same old revision 0 with another title is a real conflict, since its content differs from
  // what is saved.
  ConversationAnswer other =
      Call("PUT", "/creation-conversations/c1",
           R"({"expectedRevision":0,"document":{"id":"c1","title":"另一个"}})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.Reason(), "conflict");
  EXPECT_EQ(other.Msg(), "对话已更新，当前草稿未覆盖已保存内容");
  EXPECT_EQ(other.body.at("code").as_int64(), 409);

  // c2 has no row yet, so a save that claims to have read it at revision 5 is refused as well.
  ConversationAnswer ahead =
      Call("PUT", "/creation-conversations/c2", R"({"expectedRevision":5,"document":{"id":"c2"}})");
  EXPECT_EQ(ahead.status, 409);
  EXPECT_EQ(ahead.Reason(), "conflict");

  ConversationAnswer read = Call("GET", "/creation-conversations/c1");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.Data().at("id").as_string(), "c1");
  ConversationAnswer list = Call("GET", "/creation-conversations");
  ASSERT_EQ(list.status, 200);
  // Only c1 is listed, so the refused save of c2 left no conversation behind.
  EXPECT_EQ(list.Data().at("conversations").as_array().size(), 1u);
  EXPECT_TRUE(list.Data().at("deletedIds").as_array().empty());
}

TEST_F(ConversationRoutesTest, BadBodiesAndDocumentsAreRefusedWithTheirMessages) {
  struct Case {
    std::string body;
    const char* message;
  };
  // The first four bodies fail in DecodeWriteBody and share one message. The others decode and are
  // refused by the service, each with its own. The credential case hides its key inside an array
  // within "data", so a look at the top members alone would miss it.
  const Case cases[] = {
      {"", "请求体无效"},
      {"[]", "请求体无效"},
      {R"({"expectedRevision":"1","document":{"id":"c1"}})", "请求体无效"},
      {R"({"expectedRevision":1.5,"document":{"id":"c1"}})", "请求体无效"},
      {R"({"expectedRevision":0})", "缺少对话内容"},
      {R"({"expectedRevision":-1,"document":{"id":"c1"}})", "对话版本无效"},
      {R"({"expectedRevision":0,"document":{"id":"c2"}})", "对话标识与路径不一致"},
      {R"({"expectedRevision":0,"document":{"id":"c1","messages":[{"id":"m1","role":"user","data":{"x":[{"X-API-Key":"k"}]}}]}})",
       "对话内容不能包含凭据"},
      {R"({"expectedRevision":0,"document":{"id":"c1","messages":[{"id":"m1","role":"user","attachments":[{"url":"blob:abc"}]}]}})",
       "附件没有可恢复的存储引用"},
  };
  for (const Case& c : cases) {
    ConversationAnswer a = Call("PUT", "/creation-conversations/c1", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.Reason(), "invalid_argument") << c.body;
    EXPECT_EQ(a.Msg(), c.message) << c.body;
  }
  std::string big = R"({"expectedRevision":0,"document":{"id":"c1","pad":")";
  // Fills the body to exactly one byte over the limit, leaving 3 bytes for the closing quote and
  // braces. The opening is 51 bytes, so 5242881 - 51 - 3 = 5242827 letters are added. The result
  // is well-formed JSON, so its size alone decides.
  big += std::string(kConversationBodyLimit + 1 - big.size() - 3, 'x');
  big += "\"}}";
  ASSERT_EQ(big.size(), static_cast<size_t>(kConversationBodyLimit + 1));
  ConversationAnswer too_big = Call("PUT", "/creation-conversations/c1", big);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.Msg(), "请求体过大或无法读取");
  // Covers all refusals above at once: none of them saved a row.
  EXPECT_EQ(Revisions(), 0);

  // Stored without the temporary address once a storage reference restores it.
  ConversationAnswer kept = Call(
      "PUT", "/creation-conversations/c1",
      R"({"expectedRevision":0,"document":{"id":"c1","messages":[{"id":"m1","role":"user","token":"t","attachments":[{"storageKey":"k","url":"blob:abc"}],"resultUrls":["blob:x","https://a/b"," DATA:image/png;base64,AA"]}]}})");
  ASSERT_EQ(kept.status, 200) << bj::serialize(kept.body);
  // The attachment loses its blob address but keeps its storage key. Of the three result addresses
  // only the https one stays; " DATA:" is dropped too, so neither the leading space nor the
  // capitals hide it.
  EXPECT_EQ(
      bj::serialize(kept.Data().at("document").at("messages")),
      R"([{"attachments":[{"storageKey":"k"}],"id":"m1","resultUrls":["https://a/b"],"role":"user","token":"t"}])");
}

TEST_F(ConversationRoutesTest, DeletionTakesItsRevisionFromTheQuery) {
  // Not a number, so the handler itself answers and the service is not asked.
  ConversationAnswer bad = Call("DELETE", "/creation-conversations/x?expectedRevision=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Msg(), "对话版本无效");

  // x was never saved, yet its deletion at revision 0 succeeds and leaves a deleted record, which
  // the calls below meet.
  ConversationAnswer tomb = Call("DELETE", "/creation-conversations/x?expectedRevision=0");
  ASSERT_EQ(tomb.status, 200) << bj::serialize(tomb.body);
  EXPECT_TRUE(tomb.Data().at("deleted").as_bool());
  EXPECT_FALSE(tomb.Data().contains("document"));
  // A deleted conversation shows up by its id in the list, while reading it answers 404.
  ConversationAnswer list = Call("GET", "/creation-conversations");
  EXPECT_EQ(bj::serialize(list.Data().at("deletedIds")), R"(["x"])");
  ConversationAnswer gone = Call("GET", "/creation-conversations/x");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Msg(), "创作对话不存在");
  ConversationAnswer write =
      Call("PUT", "/creation-conversations/x", R"({"expectedRevision":1,"document":{"id":"x"}})");
  EXPECT_EQ(write.status, 409);
  // A stale revision answers 409 too; only the reason tells a page that the conversation is gone
  // for good.
  EXPECT_EQ(write.Reason(), "conversation_deleted");
  EXPECT_EQ(write.Msg(), "对话已删除，无法再写入");

  // No value passes 0; a padded one is read as its number.
  ASSERT_EQ(
      Call("PUT", "/creation-conversations/c1", R"({"expectedRevision":0,"document":{"id":"c1"}})")
          .status,
      200);
  // c1 is at revision 1, so the 0 that stands for a missing value is a conflict.
  EXPECT_EQ(Call("DELETE", "/creation-conversations/c1").status, 409);
  // %20 decodes to a space, so the handler gets " 1 ", trims it to 1 and matches the row. The
  // deletion itself then raises the revision to 2.
  ConversationAnswer padded = Call("DELETE", "/creation-conversations/c1?expectedRevision=%201%20");
  EXPECT_EQ(padded.status, 200) << bj::serialize(padded.body);
  EXPECT_EQ(padded.Data().at("revision").as_int64(), 2);
}

// Builds the catalog from the registered routes, so a renamed path or a dropped route changes the
// ids expected here.
TEST_F(ConversationRoutesTest, TheFourRoutesAreOpenToOutsideAgents) {
  BusinessCatalog catalog(router_.Routes());
  std::vector<std::string> found;
  for (const auto& t : catalog.Tools()) {
    if (t.id.find("creation_conversations") != std::string::npos) found.push_back(t.id);
  }
  // Sorted so that the comparison does not hang on the order in which the catalog lists its tools.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"business_delete_creation_conversations_id",
                                             "business_get_creation_conversations",
                                             "business_get_creation_conversations_id",
                                             "business_put_creation_conversations_id"}));
}

TEST_F(ConversationRoutesTest, WithoutAStoreEveryRouteAnswersUnavailable) {
  // The two ways to be without a store: no service at all, and a service made over a null
  // repository, whose Available() must say no.
  for (std::shared_ptr<conversation::Service> s :
       {std::shared_ptr<conversation::Service>(),
        std::make_shared<conversation::Service>(conversation::Service::New(nullptr, clock_))}) {
    // No services record either: the store is judged before the user.
    http::Router router;
    Services bare;
    bare.conversations = s;
    RegisterLocalApi(router.NewGroup("/api"), &bare);
    for (auto [method, path] : {std::pair{"GET", "/api/creation-conversations"},
                                {"GET", "/api/creation-conversations/c1"},
                                {"PUT", "/api/creation-conversations/c1"},
                                {"DELETE", "/api/creation-conversations/c1"}}) {
      // No body is set, yet PUT answers 503 and not 400, because readiness is judged before the
      // body is read.
      http::InProcessRequest req;
      req.method = method;
      req.target = path;
      http::InProcessResponse res = http::CallInProcess(router, req);
      EXPECT_EQ(res.status, 503) << method << " " << path;
      auto body = ParseJsonObject(res.body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["reason"], "unavailable");
      EXPECT_EQ((*body)["msg"], "创作对话存储不可用");
    }
  }
}

}  // namespace
}  // namespace zolvex::handler
