/*
 * Drives the prompt settings and style profile routes over real HTTP: each test sends requests
 * with curl to a server on a loopback port and checks the status, the JSON envelope and the rows
 * left in the store. The fixture builds one stack per test, from the prompts service up to the
 * server, over one repository and one test clock, so a test can seed rows or read them back
 * beneath the routes. Call turns a request into an Answer, and the style profile helpers sit on
 * top of it. Tests of refusals also look at the store, since a status alone would not show that
 * nothing was written.
 */
#include "app/handler/prompt_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "app/handler/handler_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/testing/curl.h"
#include "library/prompts/service.h"
#include "store/model/catalogue_records.h"
#include "store/repository/catalogue/profile_store.h"
#include "store/repository/core/test_store.h"
#include "system/http/request.h"
#include "system/http/server.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

using test::kOwner;

// The application's side: the real prompts service of the workspace and a
// short-drama switch the test can turn off.
class PromptsAppService final : public test::TestService {
 public:
  using TestService::TestService;
  // Refuses one key, and only while the flag is set; any other key falls through to the base, so
  // the switch cannot change what other features answer.
  Status RequireFeature(std::string_view key) override {
    if (key == "shortDrama" && short_drama_off) {
      return Fail(Forbidden("当前工作区未开放此功能"));
    }
    return TestService::RequireFeature(key);
  }
  // Atomic because the test's thread sets it while handlers read it on their requests' threads.
  std::atomic<bool> short_drama_off{false};
};

class PromptRoutesTest : public repository::StoreTest {
 protected:
  // The base set-up comes first: everything below builds on its repository, clock and directory.
  void SetUp() override {
    StoreTest::SetUp();
    // An optional, so that the service can be built here, after the base set-up, and not when the
    // fixture is constructed.
    prompts_.emplace(repo_);
    ASSERT_TRUE(prompts_->EnsureDefaultPromptTemplates());
    service_ = std::make_unique<PromptsAppService>(clock_);
    // A borrowed pointer: prompts_ keeps the ownership, and a test may set this to null to take
    // the service away.
    service_->prompts = &*prompts_;
    service_->data_dir_ = dir_.path().string();
    service_->request_coordinator = std::make_shared<platform::Coordinator>(clock_);
    service_->provider_config = service_->ConfigStore();
    router_.Use(RequestCorrelationMiddleware());
    // The tests send no credentials; what they create belongs to kOwner because this middleware is
    // given that user.
    router_.Use(WorkspaceMiddleware({kOwner, dir_.path().string()}));
    // The routes are reached through the whole local API, not by calling the two register
    // functions directly, so the tests also show that they are wired in under "/api".
    RegisterLocalApi(router_.NewGroup("/api"), service_.get());
    // Port 0 lets the system pick a free port, which port() then tells, so runs side by side do
    // not collide.
    auto server = http::Server::ListenTcp(router_, 0);
    // GoogleTest skips the test body after a fatal failure in SetUp, so no test runs with a null
    // server_.
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api";
  }

  // When the request itself fails, status stays 0 and both objects stay empty, so a later check of
  // the status fails as well.
  struct Answer {
    int status = 0;
    bj::object envelope;
    bj::object data;
    // An absent or non-string "msg" reads as empty, so a malformed envelope fails a comparison
    // instead of throwing.
    std::string Message() const {
      const bj::value* m = envelope.if_contains("msg");
      return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
    }
    std::string Reason() const {
      const bj::value* m = envelope.if_contains("reason");
      return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
    }
  };
  // Sends one request and unpacks its answer. The body goes through one file that each call
  // overwrites, so calls within a test must follow one another. A transport failure or an answer
  // that is not a JSON object is recorded without stopping the test.
  Answer Call(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> args = {"-X", method};
    // An absent body adds no header and no data; a present but empty one sends the header with
    // zero bytes, which the empty body cases need.
    if (body) {
      std::string file = (dir_.path() / "request-body").string();
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before curl reads it.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << *body;
      args.insert(args.end(),
                  {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
    }
    auto a = testing::Curl(base_ + path, args);
    EXPECT_TRUE(a) << a.error().Text();
    Answer out;
    if (!a) return out;
    out.status = a->status;
    auto parsed = ParseJsonObject(a->body);
    EXPECT_TRUE(parsed) << a->body;
    if (parsed) out.envelope = std::move(*parsed);
    // Only an object is copied out. Otherwise `data` stays empty and its at() throws, so assert
    // the status before reading from it.
    if (const bj::value* d = out.envelope.if_contains("data"); d != nullptr && d->is_object()) {
      out.data = d->as_object();
    }
    return out;
  }

  // A complete style document in which only the title varies. Its revision 3 is the document's own
  // and does not carry over: a profile made from it starts at 1.
  static std::string StyleDoc(std::string_view title) {
    bj::object d{{"schemaVersion", 1},
                 {"presetId", "builtin-ink"},
                 {"title", title},
                 {"description", "淡墨"},
                 {"tags", bj::array{"国风"}},
                 {"prompt", "ink"},
                 {"coverUrl", "/covers/ink.png"},
                 {"assets", bj::array()},
                 {"source", "builtin"},
                 {"revision", 3}};
    return WriteJson(d);
  }
  // The document travels as text inside the body, so it is written as JSON twice; "profileJson"
  // must be a string, not an object.
  static std::string ProfileBody(std::string_view title) {
    return WriteJson(bj::object{{"profileJson", StyleDoc(title)}});
  }
  // Returns an empty string when the answer holds no id, so callers assert on the id before they
  // build paths from it.
  std::string CreateProfile(std::string_view title) {
    auto a = Call("POST", "/style-profiles", ProfileBody(title));
    EXPECT_EQ(a.status, 200) << WriteJson(a.envelope);
    const bj::value* id =
        a.data.contains("profile") ? a.data.at("profile").as_object().if_contains("id") : nullptr;
    return id != nullptr && id->is_string() ? std::string(id->as_string()) : "";
  }
  // Keeps the order of the answer, because the tests compare it exactly to check the sorting.
  std::vector<std::string> ListedIds() {
    auto a = Call("GET", "/style-profiles");
    EXPECT_EQ(a.status, 200);
    std::vector<std::string> ids;
    if (!a.data.contains("profiles")) return ids;
    for (const auto& p : a.data.at("profiles").as_array()) {
      ids.emplace_back(p.as_object().at("id").as_string());
    }
    return ids;
  }

  // The order matters: members are destroyed in reverse, so the server goes before the router it
  // serves, then the service the routes use, then the prompts service that one points to.
  std::optional<prompts::Service> prompts_;
  std::unique_ptr<PromptsAppService> service_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

TEST_F(PromptRoutesTest, PromptTemplateSettingsSaveListAndReset) {
  auto listed = Call("GET", "/settings/prompt-templates");
  ASSERT_EQ(listed.status, 200) << WriteJson(listed.envelope);
  auto preferences = listed.data.at("preferences").as_array();
  ASSERT_FALSE(preferences.empty());
  bool found = false;
  for (const auto& p : preferences) {
    const auto& o = p.as_object();
    // With nothing saved the key is absent altogether, not null.
    EXPECT_FALSE(o.contains("customization"));
    if (o.at("definition").as_object().at("operation") == "skill_draft") found = true;
  }
  EXPECT_TRUE(found);

  // The mode is taken without its surrounding spaces, and the unknown field "extra" is ignored,
  // not refused.
  auto saved = Call("PATCH", "/settings/prompt-templates/skill_draft",
                    R"({"mode":" append ","content":"多写对白","extra":1})");
  ASSERT_EQ(saved.status, 200) << WriteJson(saved.envelope);
  auto c = saved.data.at("customization").as_object();
  EXPECT_EQ(c.at("userId"), kOwner);
  EXPECT_EQ(c.at("operation"), "skill_draft");
  EXPECT_EQ(c.at("mode"), "append");
  EXPECT_EQ(c.at("content"), "多写对白");

  auto again = Call("GET", "/settings/prompt-templates");
  // Counted over all rows, so a save that reached another operation as well would show here.
  int customised = 0;
  for (const auto& p : again.data.at("preferences").as_array()) {
    if (p.as_object().contains("customization")) ++customised;
  }
  EXPECT_EQ(customised, 1);

  auto reset = Call("DELETE", "/settings/prompt-templates/skill_draft");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.data.at("ok"), true);
  // Resetting what is no longer there still succeeds.
  EXPECT_EQ(Call("DELETE", "/settings/prompt-templates/skill_draft").status, 200);
  // A reset deletes the row; it does not leave a blank one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_prompt_customizations"), 0);
}

// An operation whose templates are all switched off compiles from its
// built-in text; the settings row serves that text, so a page rendering
// the operation itself renders what compilation would.
TEST_F(PromptRoutesTest, ARowWithoutAnActiveTemplateServesTheBuiltInText) {
  Exec("UPDATE prompt_templates SET enabled = 0 WHERE operation = 'storyboard_video'");
  auto listed = Call("GET", "/settings/prompt-templates");
  ASSERT_EQ(listed.status, 200) << WriteJson(listed.envelope);
  // Points into `listed`, which must outlive it; the loop takes references because a copied row
  // would be gone after its turn.
  const bj::object* video = nullptr;
  for (const auto& p : listed.data.at("preferences").as_array()) {
    const bj::object& row = p.as_object();
    const std::string op(row.at("definition").at("operation").as_string());
    // Rows with an active template carry the text too, and it stands beside the definition, not
    // within it.
    ASSERT_TRUE(row.contains("defaultContent")) << op;
    EXPECT_FALSE(row.at("definition").as_object().contains("defaultContent")) << op;
    if (op == "storyboard_video") video = &row;
  }
  ASSERT_NE(video, nullptr);
  // "template" is present and null here, unlike "customization", which is left out when there is
  // none.
  EXPECT_TRUE(video->at("template").is_null());
  const std::string served(video->at("defaultContent").as_string());
  EXPECT_NE(served.find("【台词与声音】\n{{声音}}"), std::string::npos) << served;
  // Each variable filled with its own placeholder leaves the text as the
  // fallback stands.
  std::map<std::string, std::string> same;
  // A label 声音 would map to "{{声音}}", so compiling puts back just what it replaced and the two
  // texts can be compared byte for byte.
  for (const auto& v : video->at("definition").at("variables").as_array()) {
    const std::string label(v.at("label").as_string());
    same[label] = "{{" + label + "}}";
  }
  auto compiled = prompts_->CompilePrompt(kOwner, "storyboard_video", same);
  ASSERT_TRUE(compiled) << compiled.error().Text();
  // The empty id shows that no stored template was used, so the comparison below is with the
  // built-in text.
  EXPECT_EQ(compiled->template_id, "");
  EXPECT_EQ(compiled->content, served);
}

TEST_F(PromptRoutesTest, PromptTemplateRefusalsStoreNothing) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string message;  // empty: a binding error, whose text is the decoder's
  };
  // 12001 letters are one past the limit, in a body still far below the byte cap. The last body is
  // 65536 letters plus 30 bytes of JSON around them, 65566 against a cap of 65536, so its size is
  // refused before the character limit is reported.
  const Case cases[] = {
      {"DELETE", "/settings/prompt-templates/nope", std::nullopt, "不支持的提示词模板类型"},
      {"PATCH", "/settings/prompt-templates/nope", R"({"mode":"append","content":"x"})",
       "不支持的提示词模板类型"},
      {"PATCH", "/settings/prompt-templates/skill_draft", R"({"mode":"loud","content":"x"})",
       "不支持的提示词定制方式"},
      {"PATCH", "/settings/prompt-templates/skill_draft", R"({"mode":"rewrite","content":" "})",
       "请填写个人提示词要求"},
      {"PATCH", "/settings/prompt-templates/skill_draft",
       R"({"mode":"append","content":")" + std::string(12001, 'a') + R"("})",
       "个人提示词最多 12000 个字符"},
      {"PATCH", "/settings/prompt-templates/skill_draft", "", ""},
      {"PATCH", "/settings/prompt-templates/skill_draft", "[1]", ""},
      {"PATCH", "/settings/prompt-templates/skill_draft", R"({"mode":3})", ""},
      {"PATCH", "/settings/prompt-templates/skill_draft",
       R"({"mode":"append","content":")" + std::string(65536, 'a') + R"("})",
       http::kBodyTooLargeMessage},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    // A body over its cap is too large; the other refusals are bad requests.
    EXPECT_EQ(a.status, c.message == http::kBodyTooLargeMessage ? 413 : 400)
        << c.path << " " << c.body.value_or("").substr(0, 40);
    // The reason is the same for 400 and 413; only the status and the message tell them apart.
    EXPECT_EQ(a.Reason(), "invalid_argument") << WriteJson(a.envelope);
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_prompt_customizations"), 0);
}

TEST_F(PromptRoutesTest, StyleProfilesCreateEditFavourUseAndDelete) {
  std::string first = CreateProfile("水墨");
  // Sets the two creation times apart; with equal times the order checked below would rest on a
  // tie.
  clock_.Advance(std::chrono::seconds(1));
  std::string second = CreateProfile("泼墨");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{second, first}));

  auto listed = Call("GET", "/style-profiles");
  auto list = listed.data.at("profiles").as_array();
  auto p = list[0].as_object();
  EXPECT_EQ(p.at("userId"), kOwner);
  // Name, cover and tags are lifted out of the style document into fields of their own, the tags
  // still as JSON text.
  EXPECT_EQ(p.at("name"), "泼墨");
  EXPECT_EQ(p.at("coverUrl"), "/covers/ink.png");
  EXPECT_EQ(p.at("tagsJson"), R"(["国风"])");
  EXPECT_EQ(p.at("revision"), 1);
  EXPECT_EQ(p.at("favorite"), false);
  EXPECT_FALSE(p.contains("lastUsedAt"));
  EXPECT_TRUE(p.at("profileJson").is_string());

  // Favouring the older one puts it first; unfavouring puts it back.
  auto fav = Call("PATCH", "/style-profiles/" + first + "/favorite", R"({"favorite":true})");
  ASSERT_EQ(fav.status, 200) << WriteJson(fav.envelope);
  EXPECT_EQ(fav.data, (bj::object{{"id", first}, {"favorite", true}}));
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{first, second}));
  // Makes the edit below the newest change, so that the order afterwards shows the favourite
  // outranking time.
  clock_.Advance(std::chrono::seconds(1));
  auto edited = Call("PATCH", "/style-profiles/" + second, ProfileBody("焦墨"));
  ASSERT_EQ(edited.status, 200) << WriteJson(edited.envelope);
  EXPECT_EQ(edited.data.at("profile").as_object().at("name"), "焦墨");
  // The edit counts the profile's revision from 1 to 2, whatever revision the document states.
  EXPECT_EQ(edited.data.at("profile").as_object().at("revision"), 2);
  // A newer edit does not lift a profile above a favourite.
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{first, second}));
  // Once the other is the favourite, the one unfavoured follows it, however
  // recently it changed.
  ASSERT_EQ(Call("PATCH", "/style-profiles/" + second + "/favorite", R"({"favorite":true})").status,
            200);
  clock_.Advance(std::chrono::seconds(1));
  auto unfav = Call("PATCH", "/style-profiles/" + first + "/favorite", R"({"favorite":false})");
  ASSERT_EQ(unfav.status, 200);
  EXPECT_EQ(unfav.data, (bj::object{{"id", first}, {"favorite", false}}));
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{second, first}));

  auto used = Call("POST", "/style-profiles/" + first + "/use");
  ASSERT_EQ(used.status, 200);
  EXPECT_EQ(used.data, (bj::object{{"id", first}}));
  auto after_use = Call("GET", "/style-profiles");
  for (const auto& v : after_use.data.at("profiles").as_array()) {
    // Comparing two flags checks both directions: the used profile must have the key and the other
    // must lack it.
    EXPECT_EQ(v.as_object().contains("lastUsedAt"), v.as_object().at("id") == bj::value(first));
  }

  auto gone = Call("DELETE", "/style-profiles/" + first);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.data, (bj::object{{"id", first}}));
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{second}));
}

TEST_F(PromptRoutesTest, ProfilesOfAnotherUserCountAsMissing) {
  // Put straight into the store, because requests through the routes act as kOwner.
  model::StyleProfile foreign;
  foreign.id = "foreign";
  foreign.user_id = "someone-else";
  foreign.name = "别人的";
  foreign.revision = 1;
  ASSERT_TRUE(repository::CreateStyleProfile(repo_, foreign));

  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // The last id was never stored at all. It must get the same answer as the foreign one, so a
  // caller cannot tell the two apart.
  const Case cases[] = {
      {"PATCH", "/style-profiles/foreign", ProfileBody("水墨")},
      {"PATCH", "/style-profiles/foreign/favorite", R"({"favorite":true})"},
      {"POST", "/style-profiles/foreign/use", std::nullopt},
      {"DELETE", "/style-profiles/foreign", std::nullopt},
      {"DELETE", "/style-profiles/never-made", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(a.Reason(), "not_found");
    EXPECT_EQ(a.Message(), "请求的内容不存在");
  }
  EXPECT_TRUE(ListedIds().empty());
  // Read back as its real owner: the refused requests neither changed the row nor removed it.
  auto stored = repository::StyleProfileForUser(repo_, "someone-else", "foreign");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "别人的");
  EXPECT_FALSE(stored->favorite);
  EXPECT_FALSE(stored->last_used_at.has_value());
}

TEST_F(PromptRoutesTest, StyleProfileBodiesAreDecodedUnderTheirCaps) {
  std::string id = CreateProfile("水墨");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string name, method, path, body, message;  // empty message: the decoder's own
  };
  // The padding alone is as long as the cap, so the rest takes the body past it. The profile
  // inside is valid, which leaves size as the only ground for refusal.
  std::string over_cap = WriteJson(bj::object{{"profileJson", StyleDoc("水墨")},
                                              {"pad", std::string(kStyleProfileBodyLimit, 'x')}});
  std::string favourite_over_cap = WriteJson(
      bj::object{{"favorite", true}, {"pad", std::string(kStyleProfileFavoriteBodyLimit, 'x')}});
  // A title of 81 characters is one past the limit, tried on both create and edit because each
  // takes a title.
  const Case cases[] = {
      {"title of 81 characters", "POST", "/style-profiles", ProfileBody(std::string(81, 'a')),
       "风格名称最多 80 个字"},
      {"edit to 81 characters", "PATCH", "/style-profiles/" + id, ProfileBody(std::string(81, 'a')),
       "风格名称最多 80 个字"},
      {"empty body", "POST", "/style-profiles", "", ""},
      {"profile past 320 KiB", "POST", "/style-profiles", over_cap, http::kBodyTooLargeMessage},
      {"profile not text", "POST", "/style-profiles", R"({"profileJson":{}})", ""},
      {"favourite empty", "PATCH", "/style-profiles/" + id + "/favorite", "", ""},
      {"favourite not a flag", "PATCH", "/style-profiles/" + id + "/favorite",
       R"({"favorite":"yes"})", ""},
      {"favourite past 64 KiB", "PATCH", "/style-profiles/" + id + "/favorite", favourite_over_cap,
       http::kBodyTooLargeMessage},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.message == http::kBodyTooLargeMessage ? 413 : 400) << c.name;
    EXPECT_EQ(a.Reason(), "invalid_argument") << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message) << c.name;
    } else {
      // The decoder's wording is left open; the answer must only say something.
      EXPECT_FALSE(a.Message().empty()) << c.name;
    }
  }
  // Revision 1 shows that no refused edit was counted, and the flag that no refused favourite got
  // through.
  auto stored = repository::StyleProfileForUser(repo_, kOwner, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1);
  EXPECT_EQ(stored->name, "水墨");
  EXPECT_FALSE(stored->favorite);
}

TEST_F(PromptRoutesTest, TheTwoHundredFirstProfileIsRefused) {
  // Fills the user's allowance directly in the store, ids p0 to p199, so that the one request
  // below is the 201st profile.
  for (int i = 0; i < prompts::kMaxStyleProfilesPerUser; ++i) {
    model::StyleProfile p;
    p.id = "p" + std::to_string(i);
    p.user_id = kOwner;
    p.name = "s";
    p.revision = 1;
    ASSERT_TRUE(repository::CreateStyleProfile(repo_, p));
  }
  auto a = Call("POST", "/style-profiles", ProfileBody("水墨"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Reason(), "invalid_argument");
  EXPECT_EQ(a.Message(), "我的风格最多保存 200 个");
  // Exactly the limit: the refused profile left no row, and no older one was dropped to make room.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM style_profiles"), prompts::kMaxStyleProfilesPerUser);
}

TEST_F(PromptRoutesTest, StyleProfilesAnswerForbiddenWhileShortDramaIsOff) {
  // Created while the feature is still on, so the refusals below cannot come from a missing
  // profile.
  std::string id = CreateProfile("水墨");
  ASSERT_FALSE(id.empty());
  // Takes effect from the next request, since RequireFeature reads the flag each time it is
  // called.
  service_->short_drama_off = true;
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // Reading the list is refused just like changing it.
  const Case cases[] = {
      {"GET", "/style-profiles", std::nullopt},
      {"POST", "/style-profiles", ProfileBody("泼墨")},
      {"PATCH", "/style-profiles/" + id, ProfileBody("泼墨")},
      {"PATCH", "/style-profiles/" + id + "/favorite", R"({"favorite":true})"},
      {"POST", "/style-profiles/" + id + "/use", std::nullopt},
      {"DELETE", "/style-profiles/" + id, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(a.Reason(), "forbidden");
  }
  // The prompt settings are not behind the switch.
  EXPECT_EQ(Call("GET", "/settings/prompt-templates").status, 200);
  // Checked in the store because the list route itself now refuses.
  auto stored = repository::StyleProfileForUser(repo_, kOwner, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "水墨");
  EXPECT_FALSE(stored->favorite);
  EXPECT_FALSE(stored->last_used_at.has_value());
  // Still one row: the refused create added none and the refused delete removed none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM style_profiles"), 1);
}

// Without a prompts service the routes answer "unavailable", never
// pretending to have saved.
TEST_F(PromptRoutesTest, WithoutAPromptsServiceTheRoutesAreUnavailable) {
  // Set after the routes were registered, so this also shows that they look the service up per
  // request and keep no pointer of their own.
  service_->prompts = nullptr;
  EXPECT_EQ(Call("GET", "/settings/prompt-templates").status, 503);
  EXPECT_EQ(Call("POST", "/style-profiles", ProfileBody("水墨")).status, 503);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM style_profiles"), 0);
}

}  // namespace
}  // namespace zolvex::handler
