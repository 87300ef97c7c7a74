/*
 * Runs the project routes end to end, sending requests through curl to a real HTTP server on a
 * loopback port and checking the status, reason, message and data of the JSON answer. The fixture
 * builds the project service, the task service and the project reads over one store, hands them to
 * the route registration through a services object, and serves the result. Tests set up records
 * with small helpers that post to the routes and return ids, and a few rows are written straight
 * into the store. Calls within a test build on each other: later expectations rest on the
 * revisions, versions and links that earlier calls left behind. The two query parser tests need no
 * server and call the parsers directly.
 */
#include "app/handler/project_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/project/json.h"
#include "agents/project/project_reads.h"
#include "agents/project/service.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/testing/curl.h"
#include "store/repository/core/test_store.h"
#include "system/http/envelope.h"
#include "system/http/request.h"
#include "system/http/server.h"
#include "tasks/task/presentation.h"
#include "tasks/task/service.h"
#include "tasks/task/task_store.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

using test::kOwner;

// The workspace's side: the real project service, and a short-drama
// switch the test can turn off.
class ProjectAppService final : public test::TestService {
 public:
  using TestService::TestService;
  // Refuses just the one key while the switch is off and leaves other keys to the base class, so a
  // test can close the short-drama routes without changing how the rest of the service answers.
  Status RequireFeature(std::string_view key) override {
    if (key == "shortDrama" && short_drama_off) return Fail(Forbidden("当前工作区未开放此功能"));
    return TestService::RequireFeature(key);
  }
  // Atomic because the test thread sets it while the server is already running and handlers read
  // it on their request threads.
  std::atomic<bool> short_drama_off{false};
};

// The task rows as a client sees them, for the reads' task summaries.
class RowPresenter final : public task::Presenter {
 public:
  // Hands the row back unchanged and always engaged, so a task is never hidden from the reads by
  // the presenter.
  std::optional<model::Task> Task(const model::Task& task) const override { return task; }
  // Gives one summary for each task in the order received. An empty list gives an engaged, empty
  // vector, which is not the same as std::nullopt.
  std::optional<std::vector<task::Summary>> Summaries(
      const std::vector<model::Task>& tasks) const override {
    std::vector<task::Summary> out;
    for (const model::Task& t : tasks) out.push_back(task::SummaryForOutput(t));
    return out;
  }
};

// A store, the services over it and a running server for one test. The services object gets plain
// pointers to members of the fixture, so the fixture must keep those members alive for as long as
// the server can answer.
class ProjectRoutesTest : public repository::StoreTest {
 protected:
  // The base set-up comes first because the repository, the clock and the directory used below
  // belong to the base class. Serve comes last, once the services object is complete, since the
  // routes are registered from what it holds at that moment.
  void SetUp() override {
    StoreTest::SetUp();
    projects_.emplace(repo_);
    task::Dependencies d;
    d.present = std::make_shared<RowPresenter>();
    tasks_.emplace(std::make_shared<task::RepoStore>(repo_), std::move(d));
    // Takes the addresses of the values inside the two optionals, so both must be filled first.
    // Emplacing either one again later would call for rebuilding the reads as well.
    reads_.emplace(project::ProjectReads::Deps{&*projects_, &*tasks_});
    service_ = std::make_unique<ProjectAppService>(clock_);
    // A borrowed pointer: the fixture keeps ownership. A test may set it to null and call Serve
    // again to see the routes without a project service.
    service_->projects = &*projects_;
    service_->project_reads = &*reads_;
    service_->data_dir_ = dir_.path().string();
    service_->request_coordinator = std::make_shared<platform::Coordinator>(clock_);
    service_->provider_config = service_->ConfigStore();
    Serve(service_.get());
  }
  // Can be called again within a test. The old server goes first because it was started on the
  // router that the next line replaces; the new routes are then registered before the new server
  // listens. The function returns void because ASSERT_TRUE leaves through a plain return.
  void Serve(const Services* services) {
    server_.reset();
    router_.emplace();
    router_->Use(RequestCorrelationMiddleware());
    // Requests run as kOwner, the same user id that SeedLibraryMedia writes on its rows, so seeded
    // assets belong to the caller.
    router_->Use(WorkspaceMiddleware({kOwner, dir_.path().string()}));
    RegisterLocalApi(router_->NewGroup("/api"), services);
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. The port really taken is read back below to build the base address, which changes
    // with each Serve.
    auto server = http::Server::ListenTcp(*router_, 0);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api";
  }

  // One answer taken apart. The status stays 0 when the request itself failed, and "data" stays
  // empty when the envelope has no object there, so a test that then uses at() on it gets an
  // exception rather than a silent default.
  struct Answer {
    int status = 0;
    bj::object envelope;
    bj::object data;
    std::string Message() const { return Text("msg"); }
    std::string Reason() const { return Text("reason"); }
    // A missing member and one that is not a string both read as "", so comparing with an expected
    // non-empty text fails cleanly instead of throwing.
    std::string Text(std::string_view key) const {
      const bj::value* m = envelope.if_contains(key);
      return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
    }
  };
  // Sends one request and waits for its answer. No body and an empty body are different requests:
  // std::nullopt sends neither body nor content type, while "" sends the JSON content type with
  // zero bytes, which the tests use to reach the decoder's refusal.
  Answer Call(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> args = {"-X", method};
    if (body) {
      // The body goes through a file so that bodies of several megabytes need not fit on a command
      // line, and --data-binary keeps the bytes as they are. The file name is reused and
      // truncated, which suits calls made one after another.
      std::string file = (dir_.path() / "request-body").string();
      // The stream is a temporary, closed and flushed at the end of this statement, so curl finds
      // the whole body when it runs.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << *body;
      args.insert(args.end(),
                  {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
    }
    // A failed transfer is recorded without stopping the test, and the answer goes back with
    // status 0. The error text is only evaluated when the check fails, so asking for it here is
    // fine on success.
    auto a = testing::Curl(base_ + path, args);
    EXPECT_TRUE(a) << a.error().Text();
    Answer out;
    if (!a) return out;
    out.status = a->status;
    // Refusals pass through here as well, so each call also checks that the route answered a JSON
    // object, whatever its status.
    auto parsed = ParseJsonObject(a->body);
    EXPECT_TRUE(parsed) << a->body;
    if (parsed) out.envelope = std::move(*parsed);
    // Copied out of the envelope, so the answer keeps both and a test can print the whole envelope
    // when a check on the data fails.
    if (const bj::value* d = out.envelope.if_contains("data"); d != nullptr && d->is_object()) {
      out.data = d->as_object();
    }
    return out;
  }
  // Reads anything but a string as "". Helpers and tests use it for ids, and where an empty id
  // would lead to a misleading path they assert that it is not empty.
  static std::string Str(const bj::value& v) {
    return v.is_string() ? std::string(v.as_string()) : "";
  }

  // Checks the status without stopping the test and returns "" when the answer holds no project,
  // so the first failure reported is the create itself.
  std::string CreateProject(std::string name) {
    auto a = Call("POST", "/projects", WriteJson(bj::object{{"name", name}}));
    EXPECT_EQ(a.status, 200) << WriteJson(a.envelope);
    return a.data.contains("project") ? Str(a.data.at("project").at("id")) : "";
  }
  // Sends "sourceText" even when it is empty, so a chapter made without text still exercises that
  // member.
  std::string CreateUnit(const std::string& project, std::string title, std::string text = "") {
    auto a = Call("POST", "/projects/" + project + "/units",
                  WriteJson(bj::object{{"title", title}, {"sourceText", text}}));
    EXPECT_EQ(a.status, 200) << WriteJson(a.envelope);
    return a.data.contains("unit") ? Str(a.data.at("unit").at("id")) : "";
  }
  // The nested "revision" object gives the shot its first revision. A revision posted afterwards
  // is therefore version 2, which ShotsAnswerTheirFixedObjects relies on.
  std::string CreateShot(const std::string& project, const std::string& unit) {
    auto a = Call("POST", "/projects/" + project + "/shots",
                  WriteJson(bj::object{{"unitId", unit},
                                       {"title", "开场"},
                                       {"revision", bj::object{{"plotDescription", "林夏回头"}}}}));
    EXPECT_EQ(a.status, 200) << WriteJson(a.envelope);
    return a.data.contains("shot") ? Str(a.data.at("shot").at("id")) : "";
  }
  // A JSON object of exactly `size` bytes with the member `key` padded.
  static std::string BodyOfSize(size_t size, std::string_view key, std::string_view head = "") {
    // `head` has to be whole members ending in a comma, because it is placed right before the
    // padded key. For "description" with the head "name":"Big", the start is 29 bytes and the end
    // 2, so a body of 65537 bytes gets 65506 letters of padding.
    std::string start = "{" + std::string(head) + "\"" + std::string(key) + "\":\"";
    std::string end = "\"}";
    // `size` must be at least the length of the start and the end together, since the subtraction
    // is unsigned and would wrap round to a huge count.
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  }

  // Declaration order matters. Members are destroyed from the last to the first, so the server
  // goes before its router, the router before the services object, and the reads before the two
  // services they point to.
  std::optional<project::Service> projects_;
  std::optional<task::Service> tasks_;
  std::optional<project::ProjectReads> reads_;
  std::unique_ptr<ProjectAppService> service_;
  std::optional<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

TEST(ProjectQueryTest, PositiveQueryValues) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // A missing `want` marks a text that must be refused. Empty text takes the fallback 7, and a
  // leading plus is accepted, but spaces and fractions are not. The largest int64 value passes and
  // the next number up is refused, so overflow is neither wrapped nor cut.
  for (const Case& c : std::vector<Case>{{"", 7},
                                         {"1", 1},
                                         {"+5", 5},
                                         {"9223372036854775807", INT64_MAX},
                                         {"0", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"abc", std::nullopt},
                                         {" 2", std::nullopt},
                                         {"2 ", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"9223372036854775808", std::nullopt}}) {
    auto got = ParsePositiveQueryInt(c.text, 7);
    if (c.want) {
      // ASSERT here, because dereferencing the result on the next line needs a value. The branch
      // below needs an error in the same way.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), "查询参数必须是正整数") << c.text;
    }
  }
}

TEST(ProjectQueryTest, PaginationNamesTheValueThatFailedPageFirst) {
  // The parser needs nothing but the raw query, so a bare request with that one field filled is
  // enough. The 40 is the page size to fall back to.
  auto at = [](std::string query) {
    http::Request r;
    r.raw_query = std::move(query);
    return ParsePaginationQuery(r, 40);
  };
  auto fallback = at("");
  ASSERT_TRUE(fallback);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // template brackets. The same is done below for other braced values.
  EXPECT_EQ(*fallback, (std::pair<int64_t, int64_t>{1, 40}));
  auto set = at("page=3&pageSize=1000");
  ASSERT_TRUE(set);
  // A page size of 1000 passes through unchanged: this parser has no upper limit. The cuts seen in
  // AssetAndCandidatePagesTakeTheirFallbacksAndCuts come after it.
  EXPECT_EQ(*set, (std::pair<int64_t, int64_t>{3, 1000}));
  // Both values are bad here and the message names page; in the next check page is good, so the
  // message names pageSize.
  EXPECT_EQ(at("page=0&pageSize=x").error().Text(), "page 必须是正整数");
  EXPECT_EQ(at("page=2&pageSize=-4").error().Text(), "pageSize 必须是正整数");
}

TEST_F(ProjectRoutesTest, BodiesPastTheirCapAreRefusedBeforeTheService) {
  const std::string id = CreateProject("Pilot");
  // One byte past the 65536 cap for project records. The body is valid JSON with a name, so the
  // size is the only thing that can be refused.
  const std::string big = BodyOfSize(65537, "description", "\"name\":\"Big\",");
  auto refused = Call("POST", "/projects", big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.Reason(), "invalid_argument");
  EXPECT_EQ(refused.Message(), http::kBodyTooLargeMessage);
  // The same size is read where the cap is 2 MiB.
  auto unit = Call("POST", "/projects/" + id + "/units",
                   BodyOfSize(65537, "sourceText", "\"title\":\"长章\","));
  // The 65537 bytes refused above fit easily under the 2097152 allowed for a chapter, which shows
  // that the cap belongs to the route and not to the server as a whole.
  EXPECT_EQ(unit.status, 200) << WriteJson(unit.envelope);

  struct Case {
    std::string method, path;
    size_t size;
  };
  // Sizes sit one byte past the cap, such as 262145 against the 262144 of a reorder list and
  // 2097153 against the 2097152 of a chapter. The chapter "u" does not exist, yet the size is
  // still what gets answered.
  for (const Case& c : std::vector<Case>{
           {"POST", "/project-folders", 65537},
           {"PATCH", "/projects/" + id + "/folder", 65537},
           {"POST", "/projects/" + id + "/asset-folders", 32769},
           {"PUT", "/projects/" + id + "/units/u/shots", 2097153},
           {"PATCH", "/projects/" + id + "/units/reorder", 262145},
           // Before the path values: an unknown project answers the cap too.
           {"PATCH", "/projects/unknown", 65537},
       }) {
    // The padded member is "name" even where the route takes no such member, because the refusal
    // comes before the content counts.
    auto a = Call(c.method, c.path, BodyOfSize(c.size, "name"));
    EXPECT_EQ(a.status, 413) << c.path;
    EXPECT_EQ(a.Message(), http::kBodyTooLargeMessage) << c.path;
  }
  // An empty body is the decoder's refusal; {} reaches the service.
  EXPECT_EQ(Call("POST", "/projects", "").status, 400);
  auto empty = Call("POST", "/projects", "{}");
  EXPECT_EQ(empty.status, 400);
  // The text has to speak of the project, which tells the service's own refusal from the
  // decoder's, as both answer 400.
  EXPECT_NE(empty.Message().find("项目"), std::string::npos) << empty.Message();
}

TEST_F(ProjectRoutesTest, AMissingRecordIsNotFoundOnEveryGroup) {
  const std::string id = CreateProject("Pilot");
  const std::string unit = CreateUnit(id, "第一章");
  const std::string shot = CreateShot(id, unit);
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // Rows with a real project id reach the lookup of the child record; rows with an unknown project
  // stop earlier. The bodies are well formed so that a 400 does not get in first, and the
  // production-context row names a unitId because leaving it out is a refusal of its own on an
  // existing project.
  const std::vector<Case> cases = {
      {"GET", "/projects/unknown", std::nullopt},
      {"GET", "/projects/unknown/core", std::nullopt},
      {"GET", "/projects/unknown/overview", std::nullopt},
      {"GET", "/projects/unknown/units", std::nullopt},
      {"GET", "/projects/" + id + "/units/unknown", std::nullopt},
      {"GET", "/projects/unknown/canvases", std::nullopt},
      {"POST", "/projects/unknown/duplicate", std::nullopt},
      {"DELETE", "/projects/unknown", std::nullopt},
      {"GET", "/projects/unknown/assets", std::nullopt},
      {"GET", "/projects/unknown/asset-folders", std::nullopt},
      {"GET", "/projects/unknown/asset-candidates", std::nullopt},
      {"POST", "/projects/unknown/asset-candidates/c/dismiss", std::nullopt},
      {"POST", "/projects/" + id + "/asset-candidates/unknown/dismiss", std::nullopt},
      {"GET", "/projects/" + id + "/characters/unknown", std::nullopt},
      {"POST", "/projects/" + id + "/shots/unknown/revisions", "{}"},
      {"DELETE", "/projects/" + id + "/shots/unknown", std::nullopt},
      {"PATCH", "/projects/" + id + "/workflow-steps/unknown", R"({"status":"running"})"},
      {"POST", "/project-folders", R"({"name":"子","parentId":"unknown"})"},
      {"GET", "/projects/unknown/canvases/z1/production-context?unitId=u", std::nullopt},
  };
  for (const Case& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.path << " " << WriteJson(a.envelope);
    EXPECT_EQ(a.Reason(), "not_found") << c.path;
    // One shared text whatever kind of record is missing, so the answer does not tell which part
    // of the path was unknown.
    EXPECT_EQ(a.Message(), "请求的内容不存在") << c.path;
  }
  // The service's own not-found keeps its message.
  auto reference = Call("DELETE", "/projects/" + id + "/shots/" + shot + "/assets/none");
  // Project and shot both exist here and only the reference is missing. The exact text for this
  // case is checked in ALibraryAssetIsLinkedToProjectsAndAShotAndUnlinked.
  EXPECT_EQ(reference.status, 404);
  EXPECT_NE(reference.Message(), "请求的内容不存在");
}

TEST_F(ProjectRoutesTest, TheListIsWholeUnlessAPageIsAsked) {
  CreateProject("A");
  CreateProject("B");
  auto whole = Call("GET", "/projects");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.data.at("projects").as_array().size(), 2u);
  EXPECT_FALSE(whole.data.contains("page"));

  // The presence of the parameter switches paging on, not its value: an empty page counts as page
  // 1, with the default size of 50.
  auto paged = Call("GET", "/projects?page=");
  ASSERT_EQ(paged.status, 200) << WriteJson(paged.envelope);
  EXPECT_EQ(paged.data.at("page"), bj::value(1));
  EXPECT_EQ(paged.data.at("pageSize"), bj::value(50));
  EXPECT_EQ(paged.data.at("total"), bj::value(2));
  EXPECT_EQ(paged.data.at("hasMore"), bj::value(false));
  // The size alone also asks for a page. One of the two projects is returned from page 1, so more
  // remain.
  auto first = Call("GET", "/projects?pageSize=1");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.data.at("projects").as_array().size(), 1u);
  EXPECT_EQ(first.data.at("hasMore"), bj::value(true));

  // Unlike ParsePaginationQuery, the project list answers one text without the name of the
  // parameter, even when only pageSize is wrong.
  for (const char* q : {"?pageSize=0", "?page=-1", "?page=abc", "?page=1&pageSize=x"}) {
    auto a = Call("GET", std::string("/projects") + q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.Reason(), "invalid_argument") << q;
    EXPECT_EQ(a.Message(), "查询参数必须是正整数") << q;
  }
}

TEST_F(ProjectRoutesTest, ChaptersAnswerAsTheirRoutesSay) {
  const std::string id = CreateProject("Pilot");
  // The import does not echo the texts.
  auto imported = Call("POST", "/projects/" + id + "/units/import",
                       R"({"units":[{"title":"一","sourceText":"<b>你好</b>"},)"
                       R"({"title":"二","sourceText":"第二章的字"}]})");
  ASSERT_EQ(imported.status, 200) << WriteJson(imported.envelope);
  // A reference into the answer, so `imported` must stay alive as long as the units are used.
  const bj::array& units = imported.data.at("units").as_array();
  ASSERT_EQ(units.size(), 2u);
  for (const auto& u : units) EXPECT_EQ(u.at("sourceText"), bj::value(""));
  // The import keeps the order sent: `a` is the first chapter and `b` the second, which the
  // reorder below turns round.
  const std::string a = Str(units[0].at("id"));
  const std::string b = Str(units[1].at("id"));
  // The stored text is whole.
  auto one = Call("GET", "/projects/" + id + "/units/" + a);
  EXPECT_EQ(one.data.at("unit").at("sourceText"), bj::value("<b>你好</b>"));
  // The markup is not counted: of "<b>你好</b>" only the two characters count, giving 2.
  EXPECT_EQ(one.data.at("unit").at("wordCount"), bj::value(2));

  // The reorder route, not the update of a chapter called "reorder"; the
  // ids come back as sent.
  const std::string body = R"({"unitIds":[" )" + b + R"( ",")" + a + R"("]})";
  // The body holds " b " with spaces round the first id and `a` as it is. The service finds the
  // chapter in spite of the spaces, and the answer repeats them.
  auto reordered = Call("PATCH", "/projects/" + id + "/units/reorder", body);
  ASSERT_EQ(reordered.status, 200) << WriteJson(reordered.envelope);
  EXPECT_EQ(reordered.data.at("unitIds"), (bj::array{" " + b + " ", a}));
  auto list = Call("GET", "/projects/" + id + "/units");
  // Read back from the list, since the reorder's own answer merely echoes the request and would
  // not prove that anything was stored.
  EXPECT_EQ(Str(list.data.at("units").as_array()[0].at("id")), b);

  // An update without the text keeps it; the delete answers the chapter id.
  auto renamed = Call("PATCH", "/projects/" + id + "/units/" + a, R"({"title":"第一章"})");
  ASSERT_EQ(renamed.status, 200) << WriteJson(renamed.envelope);
  EXPECT_EQ(renamed.data.at("unit").at("sourceText"), bj::value("<b>你好</b>"));
  auto gone = Call("DELETE", "/projects/" + id + "/units/" + b);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.data, (bj::object{{"id", b}}));

  // The folder move answers the folder id as sent.
  auto folder = Call("POST", "/project-folders", R"({"name":"文件夹"})");
  ASSERT_EQ(folder.status, 200) << WriteJson(folder.envelope);
  const std::string folder_id = Str(folder.data.at("folder").at("id"));
  auto moved = Call("PATCH", "/projects/" + id + "/folder",
                    WriteJson(bj::object{{"folderId", " " + folder_id + " "}}));
  ASSERT_EQ(moved.status, 200) << WriteJson(moved.envelope);
  // The echo keeps the spaces while the project, read in the next check, holds the trimmed id. A
  // client should take the stored id from the project and not from this answer.
  EXPECT_EQ(moved.data, (bj::object{{"id", id}, {"folderId", " " + folder_id + " "}}));
  EXPECT_EQ(Call("GET", "/projects/" + id + "/core").data.at("project").at("folderId"),
            bj::value(folder_id));
}

TEST_F(ProjectRoutesTest, AnEditFromAStalePageIsAConflict) {
  const std::string id = CreateProject("Pilot");
  auto read = Call("GET", "/projects/" + id + "/core");
  const int64_t revision = read.data.at("project").at("revision").as_int64();
  // The first save moves the project past `revision`, so the second request carries a number that
  // was right when read and is now old.
  auto saved = Call("PATCH", "/projects/" + id,
                    WriteJson(bj::object{{"name", "第一版"}, {"revision", revision}}));
  ASSERT_EQ(saved.status, 200) << WriteJson(saved.envelope);
  auto stale = Call("PATCH", "/projects/" + id,
                    WriteJson(bj::object{{"name", "旧页面"}, {"revision", revision}}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.Reason(), "conflict");
  // The status alone would not show that the refused save left the row untouched, so the name is
  // read again.
  EXPECT_EQ(Call("GET", "/projects/" + id + "/core").data.at("project").at("name"),
            bj::value("第一版"));
}

// Two pages that read one chapter or shot: the second save, made from the
// revision both read, is refused and leaves the first one's text. A caller
// that sends no revision is held to what the route itself reads.
TEST_F(ProjectRoutesTest, AStaleChapterOrShotSaveIsAConflictAndKeepsTheNewerText) {
  const std::string id = CreateProject("Pilot");
  const std::string unit = CreateUnit(id, "第一章", "原文");
  const std::string shot = CreateShot(id, unit);
  const std::string unit_path = "/projects/" + id + "/units/" + unit;
  const std::string shot_path = "/projects/" + id + "/shots/" + shot;
  // Chapters are guarded by the revision number of the whole project. It is read after the chapter
  // and the shot are made, because creating them could have moved it.
  const int64_t read =
      Call("GET", "/projects/" + id + "/core").data.at("project").at("revision").as_int64();
  // Shots are guarded by the id of their current revision, a string, and not by the project's
  // number. Both guards are read here, before any save.
  const std::string current = Str(Call("GET", "/projects/" + id + "/units/" + unit + "/workspace")
                                      .data.at("shots")
                                      .as_array()[0]
                                      .at("currentRevisionId"));
  // Asks the server again at each call, so the checks see what is stored and not what a save
  // answered.
  auto StoredText = [&] { return Str(Call("GET", unit_path).data.at("unit").at("sourceText")); };
  auto StoredPlot = [&] {
    return Str(Call("GET", "/projects/" + id + "/units/" + unit + "/workspace")
                   .data.at("shots")
                   .as_array()[0]
                   .at("description"));
  };

  // Accepted with the revision just read, and this save is what makes `read` stale for the next
  // one.
  auto first = Call("PATCH", unit_path,
                    WriteJson(bj::object{{"sourceText", "甲页的字"}, {"revision", read}}));
  ASSERT_EQ(first.status, 200) << WriteJson(first.envelope);
  auto second = Call("PATCH", unit_path,
                     WriteJson(bj::object{{"sourceText", "乙页的字"}, {"revision", read}}));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Reason(), "conflict");
  EXPECT_EQ(second.Message(), "项目已被其他操作更新，请重新加载后再保存");
  EXPECT_EQ(StoredText(), "甲页的字");
  // The revision the chapter page reads after the refusal saves.
  const int64_t now =
      Call("GET", "/projects/" + id + "/core").data.at("project").at("revision").as_int64();
  // The text refused a moment ago goes through unchanged, so the revision was the sole reason for
  // the conflict.
  EXPECT_EQ(
      Call("PATCH", unit_path, WriteJson(bj::object{{"sourceText", "乙页的字"}, {"revision", now}}))
          .status,
      200);
  EXPECT_EQ(Call("PATCH", unit_path, R"({"sourceText":"无修订"})").status, 200);
  EXPECT_EQ(StoredText(), "无修订");
  // A revision sent as a string is a malformed request, answered 400 and not 409: it is not
  // converted, and not treated as absent either.
  EXPECT_EQ(Call("PATCH", unit_path, R"({"sourceText":"x","revision":"3"})").status, 400);

  // `current` still holds although the chapter was saved several times since it was read: those
  // saves move the project's number but not the shot's own revision.
  auto revised = Call(
      "POST", shot_path + "/revisions",
      WriteJson(bj::object{{"plotDescription", "甲页的镜头"}, {"expectedRevisionId", current}}));
  ASSERT_EQ(revised.status, 200) << WriteJson(revised.envelope);
  // The same old id is refused on both ways of writing a shot. In the last row an empty id says
  // that the page saw no revision, which is wrong for a shot that has one; leaving the member out,
  // as done at the end of this test, is accepted.
  const struct {
    const char* what;
    std::string path;
    bj::object body;
  } stale[] = {
      {"a new revision", shot_path + "/revisions",
       bj::object{{"plotDescription", "乙页的镜头"}, {"expectedRevisionId", current}}},
      {"a save of the shot", "/projects/" + id + "/shots",
       bj::object{{"id", shot},
                  {"title", "开场"},
                  {"revision", bj::object{{"plotDescription", "乙页的镜头"}}},
                  {"expectedRevisionId", current}}},
      {"a shot read with no revision", shot_path + "/revisions",
       bj::object{{"plotDescription", "乙页的镜头"}, {"expectedRevisionId", ""}}},
  };
  for (const auto& c : stale) {
    auto a = Call("POST", c.path, WriteJson(c.body));
    EXPECT_EQ(a.status, 409) << c.what << ": " << WriteJson(a.envelope);
    EXPECT_EQ(a.Reason(), "conflict") << c.what;
    // Checked after each refusal, so a write that answered 409 but still changed the shot would be
    // caught and named by its row.
    EXPECT_EQ(StoredPlot(), "甲页的镜头") << c.what;
  }
  // The id given by the accepted revision is what a page must send next. With it, the whole-shot
  // save that was refused above succeeds.
  const std::string newer = Str(revised.data.at("shot").at("currentRevisionId"));
  auto saved =
      Call("POST", "/projects/" + id + "/shots",
           WriteJson(bj::object{{"id", shot},
                                {"title", "开场"},
                                {"revision", bj::object{{"plotDescription", "乙页的镜头"}}},
                                {"expectedRevisionId", newer}}));
  EXPECT_EQ(saved.status, 200) << WriteJson(saved.envelope);
  // Sent without an expected revision right after another save moved the shot, and still accepted,
  // because the route then compares with what it reads itself.
  EXPECT_EQ(Call("POST", shot_path + "/revisions", R"({"plotDescription":"无修订"})").status, 200);
  EXPECT_EQ(StoredPlot(), "无修订");
}

// Two pages read the project at one revision; one writes, and the same
// write from the other is refused with the conflict, overwriting nothing
// and moving no revision, even where its stale request would have met
// another refusal (a move the step no longer allows, a chapter list made
// short by a chapter added since).
TEST_F(ProjectRoutesTest, EveryWriteFromAStalePageIsTheConflictAndOverwritesNothing) {
  const std::string id = CreateProject("Pilot");
  const std::string a = CreateUnit(id, "第一章", "原文");
  const std::string b = CreateUnit(id, "第二章", "原文");
  const std::string p = "/projects/" + id;
  // The workflow supplies the steps. Their ids are made by the service, so the step wanted is
  // found by its key.
  auto workflow = Call("POST", p + "/workflows", WriteJson(bj::object{{"unitId", a}}));
  ASSERT_EQ(workflow.status, 200) << WriteJson(workflow.envelope);
  std::string story;
  for (const auto& step : workflow.data.at("workflow").at("steps").as_array()) {
    if (step.at("stepKey") == bj::value("story")) story = Str(step.at("id"));
  }
  // Stops here because an empty id would turn the step's path into a different one, and the
  // failures below would mislead.
  ASSERT_FALSE(story.empty());
  std::string folders[2];
  for (int i = 0; i < 2; ++i) {
    auto f = Call("POST", "/project-folders",
                  WriteJson(bj::object{{"name", "文件夹" + std::to_string(i)}}));
    ASSERT_EQ(f.status, 200) << WriteJson(f.envelope);
    folders[i] = Str(f.data.at("folder").at("id"));
  }
  // Returns a copy of the project object. The answer it comes from is a temporary that is gone
  // when the lambda returns.
  auto Core = [&] { return Call("GET", p + "/core").data.at("project").as_object(); };
  auto StepStatus = [&] {
    // Kept in a named variable because the loop runs over a reference into it. Looping directly
    // over the result of Call would leave that reference dangling. Order does the same with its
    // answer.
    const Answer detail = Call("GET", p);
    for (const auto& w : detail.data.at("workflows").as_array()) {
      for (const auto& step : w.at("steps").as_array()) {
        if (Str(step.at("id")) == story) return Str(step.at("status"));
      }
    }
    // No match gives "", which cannot equal a real status, so a step that has vanished shows up as
    // a difference.
    return std::string();
  };
  // Titles joined in list order, for example "第二章;第一章;" after a swap, so both a changed order and
  // an added chapter change the text.
  auto Order = [&] {
    std::string out;
    const Answer units = Call("GET", p + "/units");
    for (const auto& u : units.data.at("units").as_array()) {
      out += Str(u.at("title")) + ";";
    }
    return out;
  };
  struct Write {
    std::string method;
    std::string path;
    bj::object body;  // "revision" is added
  };
  // The rows share one project and run in order, so a row starts from what the one before left. In
  // the first, the accepted move to running is what rules out skipping the step; in the last, the
  // added third chapter makes a list of two ids too short. `stored` reads the value that the stale
  // write tried to change.
  const struct {
    const char* what;
    Write first;  // from the other page, at the revision both read
    Write stale;
    std::function<std::string()> stored;
  } cases[] = {
      {"a step move the step no longer allows",
       {"PATCH", p + "/workflow-steps/" + story, {{"status", "running"}}},
       {"PATCH", p + "/workflow-steps/" + story, {{"status", "skipped"}}},
       StepStatus},
      {"a rename",
       {"PATCH", p, {{"name", "甲页的名字"}}},
       {"PATCH", p, {{"name", "乙页的名字"}}},
       [&] { return Str(Core().at("name")); }},
      {"an archive after a rename",
       {"PATCH", p, {{"name", "甲页又改了"}}},
       {"PATCH", p, {{"status", "archived"}}},
       [&] { return Str(Core().at("name")) + "/" + Str(Core().at("status")); }},
      {"a folder move",
       {"PATCH", p + "/folder", {{"folderId", folders[0]}}},
       {"PATCH", p + "/folder", {{"folderId", folders[1]}}},
       [&] { return Str(Core().at("folderId")); }},
      {"a chapter's text",
       {"PATCH", p + "/units/" + a, {{"sourceText", "甲页的字"}}},
       {"PATCH", p + "/units/" + a, {{"sourceText", "乙页的字"}}},
       [&] { return Str(Call("GET", p + "/units/" + a).data.at("unit").at("sourceText")); }},
      {"a chapter order",
       {"PATCH", p + "/units/reorder", {{"unitIds", bj::array{b, a}}}},
       {"PATCH", p + "/units/reorder", {{"unitIds", bj::array{a, b}}}},
       Order},
      {"a chapter order that misses a chapter added since",
       {"POST", p + "/units", {{"title", "第三章"}}},
       {"PATCH", p + "/units/reorder", {{"unitIds", bj::array{a, b}}}},
       Order},
  };
  for (const auto& c : cases) {
    // Read afresh for each row and then used for both writes, which is what makes them two pages
    // that opened at the same moment.
    const int64_t read = Core().at("revision").as_int64();
    // Adds the revision to a copy of the body, so the table stays as written and both requests
    // carry the same number.
    auto Send = [&](const Write& write) {
      bj::object body = write.body;
      body["revision"] = read;
      return Call(write.method, write.path, WriteJson(body));
    };
    auto first = Send(c.first);
    // Must succeed, because without this write the revision would not move and the second request
    // would not be stale at all.
    ASSERT_EQ(first.status, 200) << c.what << ": " << WriteJson(first.envelope);
    // Taken between the two writes: the value and the revision as the accepted write left them,
    // which the refused one must not change.
    const std::string after = c.stored();
    const int64_t written = Core().at("revision").as_int64();
    auto stale = Send(c.stale);
    EXPECT_EQ(stale.status, 409) << c.what << ": " << WriteJson(stale.envelope);
    EXPECT_EQ(stale.Reason(), "conflict") << c.what;
    // The text proves the order of the checks: a row whose request would also fail for its own
    // reason still gets the message about the newer revision.
    EXPECT_EQ(stale.Message(), "项目已被其他操作更新，请重新加载后再保存") << c.what;
    EXPECT_EQ(c.stored(), after) << c.what;
    EXPECT_EQ(Core().at("revision").as_int64(), written) << c.what;
  }
  // A move sent with the revision the page holds now is made; one that
  // sends none is held to what the route reads, as before.
  const int64_t now = Core().at("revision").as_int64();
  // The same target folder that was refused above, now with the current number, so the move itself
  // was allowed all along.
  auto fresh = Call("PATCH", p + "/folder",
                    WriteJson(bj::object{{"folderId", folders[1]}, {"revision", now}}));
  EXPECT_EQ(fresh.status, 200) << WriteJson(fresh.envelope);
  const Answer units = Call("GET", p + "/units");
  // Gathers all ids, the third chapter included, since a reorder has to name the whole list.
  bj::array all;
  for (const auto& u : units.data.at("units").as_array()) all.push_back(u.at("id"));
  EXPECT_EQ(Call("PATCH", p + "/units/reorder", WriteJson(bj::object{{"unitIds", all}})).status,
            200);
  // The step has been running since the first row of the table, and review is a move it allows
  // from there.
  EXPECT_EQ(Call("PATCH", p + "/workflow-steps/" + story, R"({"status":"review"})").status, 200);
  // Neither a string nor a fraction is taken as a revision: both are answered 400 as malformed,
  // not 409 as stale.
  EXPECT_EQ(Call("PATCH", p + "/folder", R"({"folderId":"","revision":"3"})").status, 400);
  EXPECT_EQ(Call("PATCH", p + "/workflow-steps/" + story, R"({"status":"running","revision":1.5})")
                .status,
            400);
}

TEST_F(ProjectRoutesTest, ShotsAnswerTheirFixedObjects) {
  const std::string id = CreateProject("Pilot");
  const std::string unit = CreateUnit(id, "第一章", "正文");
  const std::string shot = CreateShot(id, unit);
  auto revised = Call("POST", "/projects/" + id + "/shots/" + shot + "/revisions",
                      R"({"plotDescription":"第二版","durationMs":4000})");
  ASSERT_EQ(revised.status, 200) << WriteJson(revised.envelope);
  // CreateShot already stored the first revision, so this one is the second.
  EXPECT_EQ(revised.data.at("revision").at("version"), bj::value(2));
  EXPECT_EQ(revised.data.at("shot").at("description"), bj::value("第二版"));
  // The new revision becomes the shot's current one at once; no separate call selects it.
  EXPECT_EQ(revised.data.at("shot").at("currentRevisionId"), revised.data.at("revision").at("id"));

  auto workspace = Call("GET", "/projects/" + id + "/units/" + unit + "/workspace");
  ASSERT_EQ(workspace.status, 200) << WriteJson(workspace.envelope);
  EXPECT_EQ(workspace.data.at("shots").as_array().size(), 1u);

  auto gone = Call("DELETE", "/projects/" + id + "/shots/" + shot);
  ASSERT_EQ(gone.status, 200);
  // A shot's delete answers a fixed flag, where a chapter's delete answers the id. Clients cannot
  // treat the two alike.
  EXPECT_EQ(gone.data, (bj::object{{"deleted", true}}));

  // A storyboard of no shots is the service's 400.
  auto empty = Call("PUT", "/projects/" + id + "/units/" + unit + "/shots",
                    R"({"shots":[],"expectedRevision":1})");
  EXPECT_EQ(empty.status, 400);
}

TEST_F(ProjectRoutesTest, TheProductionRecordIsDecodedStrictly) {
  const std::string id = CreateProject("Pilot");
  // No canvas z1 is ever made. The refusals checked here do not depend on one, so the test needs
  // no more set-up than a project.
  const std::string path = "/projects/" + id + "/canvases/z1/production-context";
  // Refused in turn: an unknown member, a second JSON value after the first, a number where text
  // belongs, an array, nothing at all, and a body that is too long. The last is answered with the
  // same 400 as the others, not with the 413 of the routes in
  // BodiesPastTheirCapAreRefusedBeforeTheService.
  for (const std::string& body :
       {std::string(R"({"unitId":"u","taskId":"t","extra":"x"})"),
        std::string(R"({"unitId":"u"}{"taskId":"t"})"), std::string(R"({"unitId":1})"),
        std::string("[]"), std::string(""), BodyOfSize(16385, "taskId")}) {
    auto a = Call("POST", path, body);
    // Only the first 60 characters are printed, so a failure on the long body does not flood the
    // log.
    EXPECT_EQ(a.status, 400) << body.substr(0, 60);
    EXPECT_EQ(a.Reason(), "invalid_argument");
    EXPECT_EQ(a.Message(), "制作记录参数无效") << body.substr(0, 60);
  }
  // Without "resourceId" the route hands it on; the service decides.
  auto passed = Call("POST", path, R"({"unitId":"","shotId":"s","stepKey":"video","taskId":"t"})");
  // The empty unitId is a valid string to the decoder, so this 400 comes from a later check and
  // carries a different message.
  EXPECT_EQ(passed.status, 400);
  EXPECT_EQ(passed.Message(), "请选择制作章节");
  // The reading route has the same rule: without a unitId the query meets the same refusal as the
  // write.
  auto context = Call("GET", path + "?stepKey=video");
  EXPECT_EQ(context.status, 400);
  EXPECT_EQ(context.Message(), "请选择制作章节");
}

// A wrong proposal no longer holds the chapter's assets stage: dismissed,
// it stays stored for the record, leaves the pending list and the
// overview's count, and cannot be confirmed afterwards.
TEST_F(ProjectRoutesTest, ADismissedCandidateLeavesTheAssetsGateAndCannotBeConfirmed) {
  const std::string id = CreateProject("Pilot");
  const std::string unit = CreateUnit(id, "第一章", "林夏撑着红伞走进旧书店。");
  const std::string p = "/projects/" + id;
  auto workflow = Call("POST", p + "/workflows", WriteJson(bj::object{{"unitId", unit}}));
  ASSERT_EQ(workflow.status, 200) << WriteJson(workflow.envelope);
  std::string assets;
  for (const auto& step : workflow.data.at("workflow").at("steps").as_array()) {
    if (step.at("stepKey") == bj::value("assets")) assets = Str(step.at("id"));
  }
  ASSERT_FALSE(assets.empty());
  // Three proposals, so that one can be confirmed, one dismissed early and one left pending until
  // the end.
  auto created = Call(
      "POST", p + "/asset-candidates",
      WriteJson(bj::object{
          {"candidates",
           bj::array{bj::object{{"unitId", unit}, {"name", "红伞"}, {"category", "prop"}},
                     bj::object{{"unitId", unit}, {"name", "旧书店"}, {"category", "environment"}},
                     bj::object{{"unitId", unit}, {"name", "雨声"}, {"category", "other"}}}},
          {"source", "chapter_analysis"}}));
  ASSERT_EQ(created.status, 200) << WriteJson(created.envelope);
  // Refers into `created`, which must outlive it. The ids below are taken by position, so this
  // relies on the rows coming back in the order sent.
  const auto& rows = created.data.at("candidates").as_array();
  ASSERT_EQ(rows.size(), 3u);
  const std::string umbrella = Str(rows[0].at("id"));
  const std::string shop = Str(rows[1].at("id"));
  const std::string rain = Str(rows[2].at("id"));
  // Read again for each move, because moves and decisions change the number and an old one would
  // be answered with a conflict instead of the refusal under test.
  auto Revision = [&] { return Call("GET", p + "/core").data.at("project").at("revision"); };
  auto Move = [&](const std::string& status) {
    return Call("PATCH", p + "/workflow-steps/" + assets,
                WriteJson(bj::object{{"status", status}, {"revision", Revision()}}));
  };
  // The step is first walked through ready and running, so the refused completion below is due to
  // the pending proposals and not to a step taken out of order.
  ASSERT_EQ(Move("ready").status, 200);
  ASSERT_EQ(Move("running").status, 200);
  auto held = Move("completed");
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(held.Message(), "仍有待确认资产，不能完成资产拆分阶段");

  const bj::value before = Revision();
  auto dismissed = Call("POST", p + "/asset-candidates/" + rain + "/dismiss");
  ASSERT_EQ(dismissed.status, 200) << WriteJson(dismissed.envelope);
  EXPECT_EQ(Str(dismissed.data.at("candidate").at("id")), rain);
  EXPECT_EQ(Str(dismissed.data.at("candidate").at("status")), "dismissed");
  // One dismissal moves the project's revision by exactly one, so pages that hold the older number
  // find out about it.
  EXPECT_EQ(Revision().to_number<int64_t>(), before.to_number<int64_t>() + 1);
  // A repeat (an answer the page lost) is answered as it stands and moves
  // nothing.
  auto again = Call("POST", p + "/asset-candidates/" + rain + "/dismiss");
  ASSERT_EQ(again.status, 200) << WriteJson(again.envelope);
  EXPECT_EQ(Str(again.data.at("candidate").at("status")), "dismissed");
  // Still one above the start and not two: the repeated dismissal succeeded without writing.
  // Retrying after a lost answer therefore does not make other pages stale.
  EXPECT_EQ(Revision().to_number<int64_t>(), before.to_number<int64_t>() + 1);
  auto confirm_dismissed =
      Call("POST", p + "/asset-candidates/" + rain + "/confirm", R"({"assetId":""})");
  // A dismissal is final, so confirming afterwards is refused as already handled, and the stage
  // cannot gain an asset that was turned down.
  EXPECT_EQ(confirm_dismissed.status, 400);
  EXPECT_EQ(confirm_dismissed.Message(), "资产候选已处理");

  // One pending proposal still holds the stage.
  ASSERT_EQ(
      Call("POST", p + "/asset-candidates/" + umbrella + "/confirm", R"({"assetId":""})").status,
      200);
  // At this point rain is dismissed and the umbrella confirmed, but the shop is still pending, and
  // one is enough to hold the stage.
  auto still = Move("completed");
  EXPECT_EQ(still.status, 400);
  EXPECT_EQ(still.Message(), "仍有待确认资产，不能完成资产拆分阶段");
  // The other direction is closed too: a confirmed proposal cannot be dismissed. Only repeating a
  // dismissal is answered as a success.
  auto dismiss_confirmed = Call("POST", p + "/asset-candidates/" + umbrella + "/dismiss");
  EXPECT_EQ(dismiss_confirmed.status, 400);
  EXPECT_EQ(dismiss_confirmed.Message(), "资产候选已处理");
  ASSERT_EQ(Call("POST", p + "/asset-candidates/" + shop + "/dismiss").status, 200);
  // With two dismissed and one confirmed nothing is pending, so the completion refused twice
  // before now goes through.
  auto done = Move("completed");
  EXPECT_EQ(done.status, 200) << WriteJson(done.envelope);

  // Kept for the record, out of the pending list and the count.
  auto pending = Call("GET", p + "/asset-candidates?status=pending_confirmation");
  ASSERT_EQ(pending.status, 200);
  EXPECT_TRUE(pending.data.at("candidates").as_array().empty());
  auto kept = Call("GET", p + "/asset-candidates?status=dismissed");
  ASSERT_EQ(kept.status, 200);
  // Rain and the shop. The confirmed umbrella is in neither this list nor the pending one.
  EXPECT_EQ(kept.data.at("total"), bj::value(2));
  auto overview = Call("GET", p + "/overview");
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.data.at("metrics").at("pendingCandidateCount"), bj::value(0));
  // A name once turned down is not proposed again.
  auto repeat =
      Call("POST", p + "/asset-candidates",
           WriteJson(bj::object{
               {"candidates",
                bj::array{bj::object{{"unitId", unit}, {"name", "雨声"}, {"category", "other"}}}},
               {"source", "chapter_analysis"}}));
  // Answered as a success with an empty list, so an analysis that proposes the same name again
  // needs no error handling.
  ASSERT_EQ(repeat.status, 200) << WriteJson(repeat.envelope);
  EXPECT_TRUE(repeat.data.at("candidates").as_array().empty());
}

TEST_F(ProjectRoutesTest, AssetAndCandidatePagesTakeTheirFallbacksAndCuts) {
  const std::string id = CreateProject("Pilot");
  auto plain = Call("GET", "/projects/" + id + "/assets");
  ASSERT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.data.at("assets").is_array());
  EXPECT_FALSE(plain.data.contains("page"));
  // Sizes left out fall back to 40, and sizes too large are cut without an error to a limit of
  // each list: 200 becomes 80 for assets, 1000 becomes 200 for candidates and 500 becomes 100 for
  // canvases. Clients should read the size from the answer and not assume their own.
  EXPECT_EQ(Call("GET", "/projects/" + id + "/assets?page=1").data.at("pageSize"), bj::value(40));
  EXPECT_EQ(Call("GET", "/projects/" + id + "/assets?pageSize=200").data.at("pageSize"),
            bj::value(80));
  EXPECT_EQ(Call("GET", "/projects/" + id + "/asset-candidates?pageSize=1000").data.at("pageSize"),
            bj::value(200));
  // The leniency covers large sizes only; a page of 0 is still refused.
  EXPECT_EQ(Call("GET", "/projects/" + id + "/asset-candidates?page=0").status, 400);
  EXPECT_EQ(Call("GET", "/projects/" + id + "/canvases?pageSize=500").data.at("pageSize"),
            bj::value(100));
  auto receipts = Call("GET", "/projects/" + id + "/chapter-apply-receipts");
  ASSERT_EQ(receipts.status, 200);
  // No receipts means an empty array under its key, not a null or a missing member.
  EXPECT_EQ(receipts.data, (bj::object{{"receipts", bj::array{}}}));

  // A character with a built-in voice.
  auto character = Call("POST", "/projects/" + id + "/characters",
                        R"({"name":"林夏","definition":{"age":"二十"}})");
  ASSERT_EQ(character.status, 200) << WriteJson(character.envelope);
  const std::string asset = Str(character.data.at("asset").at("id"));
  auto voices = Call("GET", "/voice-profiles");
  ASSERT_EQ(voices.status, 200);
  std::string alloy;
  // The voice is looked up by its name so that the test does not depend on the id the service
  // gives it.
  for (const auto& p : voices.data.at("profiles").as_array()) {
    if (p.at("name") == bj::value("Alloy")) alloy = Str(p.at("id"));
  }
  ASSERT_FALSE(alloy.empty());
  auto voiced = Call("PUT", "/projects/" + id + "/characters/" + asset + "/voice",
                     WriteJson(bj::object{{"voiceProfileId", alloy}}));
  ASSERT_EQ(voiced.status, 200) << WriteJson(voiced.envelope);
  // Assigning the profile is enough to make the character's voice ready; no further call is
  // needed.
  EXPECT_EQ(voiced.data.at("character").at("voiceStatus"), bj::value("ready"));
  auto deleted_folder = Call("POST", "/projects/" + id + "/asset-folders", R"({"name":"场景"})");
  ASSERT_EQ(deleted_folder.status, 200) << WriteJson(deleted_folder.envelope);
  const std::string folder = Str(deleted_folder.data.at("folder").at("id"));
  EXPECT_EQ(Call("DELETE", "/projects/" + id + "/asset-folders/" + folder).data,
            (bj::object{{"id", folder}}));
}

// A library asset of the owner, as the library stores an upload or a
// generation's output, and the stored image or clip it shows.
void SeedLibraryMedia(const repository::Repository& repo, const Clock& clock, const std::string& id,
                      const std::string& kind, const std::string& title) {
  model::Resource res;
  // The resource id is always "res-" and the asset id, and tests build on that: "out-1" is
  // attached to a character as "res-out-1".
  res.id = "res-" + id;
  res.user_id = kOwner;
  res.kind = kind;
  res.status = "ready";
  res.provider = "local";
  res.object_key = "objects/" + res.id;
  // Only "image" gets an image type; any other kind passed in is stored as a video clip.
  res.mime_type = kind == "image" ? "image/png" : "video/mp4";
  res.created_at = res.updated_at = clock.Now();
  // ASSERT_TRUE returns from this helper, not from the test. A failure is still reported, but the
  // calling test runs on.
  ASSERT_TRUE(repository::Create(repo, res));
  model::Asset a;
  a.id = id;
  a.user_id = kOwner;
  a.kind = kind;
  a.category = "material";
  a.status = "confirmed";
  a.title = title;
  // The payload names the resource through its storage key, for example "resource:res-lib-1",
  // which ties the asset to the stored file. The text is joined by hand, so ids given to this
  // helper must not need JSON escaping.
  a.payload_json = R"({"data":{"storageKey":"resource:)" + res.id + R"("},"source":"生成任务"})";
  a.created_at = a.updated_at = clock.Now();
  ASSERT_TRUE(repository::Create(repo, a));
}

// Keeps the order of the list, so comparing the result with a vector checks order as well as
// content. A value that is not an array, or an entry without a string id, throws and fails the
// test.
std::vector<std::string> IDs(const bj::value& list) {
  std::vector<std::string> out;
  for (const bj::value& v : list.as_array()) out.emplace_back(v.at("id").as_string());
  return out;
}

// The ids of a project list's entries.
std::vector<std::string> ProjectIDs(const bj::value& list) {
  // Entries of the project list hold the project one level down, under "project", so IDs would not
  // find the id here.
  std::vector<std::string> out;
  for (const bj::value& v : list.as_array()) out.emplace_back(v.at("project").at("id").as_string());
  return out;
}

// What the library page does with an asset: links it to projects (and
// reads which projects hold it), ties its version to a shot of a chapter,
// and unlinks both again, each refusal in the routes' words.
TEST_F(ProjectRoutesTest, ALibraryAssetIsLinkedToProjectsAndAShotAndUnlinked) {
  const std::string pilot = CreateProject("Pilot");
  const std::string sequel = CreateProject("Sequel");
  SeedLibraryMedia(repo_, clock_, "lib-1", "image", "雨夜街口");
  EXPECT_EQ(ProjectIDs(Call("GET", "/projects?assetId=lib-1").data.at("projects")),
            std::vector<std::string>{});

  // Categories are matched exactly: "Prop" is refused where "prop" is accepted just below.
  auto bad =
      Call("POST", "/projects/" + pilot + "/assets", R"({"assetId":"lib-1","category":"Prop"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Message(), "不支持的资产业务分类");
  auto linked =
      Call("POST", "/projects/" + pilot + "/assets", R"({"assetId":"lib-1","category":"prop"})");
  ASSERT_EQ(linked.status, 200) << WriteJson(linked.envelope);
  EXPECT_EQ(linked.data.at("asset").at("category"), bj::value("prop"));
  EXPECT_EQ(linked.data.at("asset").at("versionCount"), bj::value(1));
  // Shots are tied to a version of an asset, not to the asset, so this id is what the shot's
  // request needs later.
  const std::string version = Str(linked.data.at("asset").at("primaryVersionId"));
  ASSERT_FALSE(version.empty());
  // The category may be left out when linking; the second project takes the asset without one.
  ASSERT_EQ(Call("POST", "/projects/" + sequel + "/assets", R"({"assetId":"lib-1"})").status, 200);
  // The id is sent with a space on either side, encoded as %20, and is trimmed before the search.
  auto holding = ProjectIDs(Call("GET", "/projects?assetId=%20lib-1%20").data.at("projects"));
  // Both sides are sorted because the ids are made by the service and the order of the two
  // projects is not under test.
  std::sort(holding.begin(), holding.end());
  std::vector<std::string> both{pilot, sequel};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(holding, both);
  // Shown on the project's page.
  EXPECT_EQ(IDs(Call("GET", "/projects/" + pilot + "/assets").data.at("assets")),
            std::vector<std::string>{"lib-1"});

  // Tied to a shot of a chapter, shown in the chapter's workspace.
  const std::string unit = CreateUnit(pilot, "第一章");
  const std::string shot = CreateShot(pilot, unit);
  const std::string shot_assets = "/projects/" + pilot + "/shots/" + shot + "/assets";
  auto role = Call("POST", shot_assets,
                   WriteJson(bj::object{{"assetVersionId", version}, {"role", "hero"}}));
  // The version is valid here, so the refusal is about the role alone; the next request differs
  // only in that.
  EXPECT_EQ(role.status, 400);
  EXPECT_EQ(role.Message(), "不支持的镜头素材用途");
  auto tied = Call("POST", shot_assets,
                   WriteJson(bj::object{{"assetVersionId", version}, {"role", "reference"}}));
  ASSERT_EQ(tied.status, 200) << WriteJson(tied.envelope);
  // The id of the tie itself, distinct from the asset and the version. Untying from the shot goes
  // by this id.
  const std::string reference = Str(tied.data.at("reference").at("id"));
  auto workspace = Call("GET", "/projects/" + pilot + "/units/" + unit + "/workspace");
  ASSERT_EQ(workspace.status, 200) << WriteJson(workspace.envelope);
  EXPECT_EQ(IDs(workspace.data.at("shotReferences")), std::vector<std::string>{reference});
  // Leads from the tie through the version back to the library asset, so the workspace can show it
  // without a second request.
  EXPECT_EQ(workspace.data.at("shotReferences").at(0).at("asset").at("id"), bj::value("lib-1"));
  // Of another project's library only through that project.
  auto foreign = Call("POST", "/projects/" + pilot + "/shots/" + shot + "/assets",
                      WriteJson(bj::object{{"assetVersionId", "nope"}, {"role", "reference"}}));
  EXPECT_EQ(foreign.status, 404);

  // The project keeps an asset its shots use.
  auto used = Call("DELETE", "/projects/" + pilot + "/assets/lib-1");
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(used.Message(), "素材仍被项目镜头引用，请先解除镜头用途");
  // The order is fixed: the shot's tie has to go first, and only then does the project let go of
  // the asset.
  auto untied = Call("DELETE", shot_assets + "/" + reference);
  ASSERT_EQ(untied.status, 200) << WriteJson(untied.envelope);
  EXPECT_EQ(untied.data, (bj::object{{"unlinked", true}}));
  auto again = Call("DELETE", shot_assets + "/" + reference);
  // Untying twice is a 404, unlike a repeated dismissal of a candidate, which succeeds.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Message(), "镜头资产引用不存在");
  auto unlinked = Call("DELETE", "/projects/" + pilot + "/assets/lib-1");
  ASSERT_EQ(unlinked.status, 200) << WriteJson(unlinked.envelope);
  EXPECT_EQ(unlinked.data, (bj::object{{"id", "lib-1"}}));
  // Unlinking from one project leaves the other's link alone, and the library asset itself stays.
  EXPECT_EQ(ProjectIDs(Call("GET", "/projects?assetId=lib-1").data.at("projects")),
            std::vector<std::string>{sequel});
  EXPECT_EQ(IDs(Call("GET", "/projects/" + pilot + "/assets").data.at("assets")),
            std::vector<std::string>{});
  // An asset of no project, or none at all, is in none.
  EXPECT_EQ(ProjectIDs(Call("GET", "/projects?assetId=unknown").data.at("projects")),
            std::vector<std::string>{});
}

// A character's card edited (name and definition) and read back; a
// generated image attached as the character's next version, which the
// chapter's workspace then shows; and the refusals on the way.
TEST_F(ProjectRoutesTest, ACharacterIsEditedAndAGenerationBecomesItsNextVersion) {
  const std::string id = CreateProject("Pilot");
  auto made = Call("POST", "/projects/" + id + "/characters",
                   R"({"name":"林夏","definition":{"appearance":"短发"}})");
  ASSERT_EQ(made.status, 200) << WriteJson(made.envelope);
  const std::string asset = Str(made.data.at("asset").at("id"));
  const std::string path = "/projects/" + id + "/characters/" + asset;
  // Replaces the appearance given at creation and adds two members. It is kept as an object
  // because later checks compare the stored definition with it as a whole.
  const bj::object definition{{"appearance", "短发，左眉有疤"},
                              {"clothing", "深色风衣"},
                              {"consistencyPrompt", "同一张脸，同一件风衣"}};
  auto edited = Call("PATCH", path,
                     WriteJson(bj::object{{"name", "林夏（成年）"}, {"definition", definition}}));
  ASSERT_EQ(edited.status, 200) << WriteJson(edited.envelope);
  // Creation made version 1, and the edit adds a version instead of changing the first.
  EXPECT_EQ(edited.data.at("character").at("version"), bj::value(2));
  auto read = Call("GET", path);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.data.at("asset").at("title"), bj::value("林夏（成年）"));
  EXPECT_EQ(read.data.at("character").at("definition"), bj::value(definition));
  // A name of spaces counts as empty and is refused, so no version is added.
  auto nameless = Call("PATCH", path, R"({"name":"  ","definition":{}})");
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(nameless.Message(), "角色名称不能为空");

  // A chapter whose shot uses the character.
  const std::string unit = CreateUnit(id, "第一章");
  const std::string shot = CreateShot(id, unit);
  // Ties the shot to version 2, the current one at this point. That matters at the end, when the
  // workspace is expected to show a later version.
  ASSERT_EQ(Call("POST", "/projects/" + id + "/shots/" + shot + "/assets",
                 WriteJson(bj::object{{"assetVersionId", read.data.at("character").at("versionId")},
                                      {"role", "reference"}}))
                .status,
            200);

  // A canvas result's image becomes the character's next version.
  SeedLibraryMedia(repo_, clock_, "out-1", "image", "生成图片");
  // A clip with the same set-up as the image, to show that the refusal below is about the kind of
  // resource.
  SeedLibraryMedia(repo_, clock_, "clip-1", "video", "生成视频");
  const std::string images = path + "/representations";
  auto clip =
      Call("PUT", images, R"({"representations":[{"role":"primary","resourceId":"res-clip-1"}]})");
  EXPECT_EQ(clip.status, 400);
  EXPECT_EQ(clip.Message(), "角色形象资源不可用");
  auto attached =
      Call("PUT", images, R"({"representations":[{"role":"primary","resourceId":"res-out-1"}]})");
  ASSERT_EQ(attached.status, 200) << WriteJson(attached.envelope);
  // Version 3 and not more: neither the nameless edit nor the refused clip left a version behind.
  EXPECT_EQ(attached.data.at("character").at("version"), bj::value(3));
  EXPECT_EQ(attached.data.at("character").at("representations").at(0).at("resourceId"),
            bj::value("res-out-1"));
  // Attaching an image carries the edited definition over to the new version, so the character's
  // description is not lost.
  EXPECT_EQ(attached.data.at("character").at("definition"), bj::value(definition));
  EXPECT_EQ(attached.data.at("asset").at("versionCount"), bj::value(3));
  auto workspace = Call("GET", "/projects/" + id + "/units/" + unit + "/workspace");
  ASSERT_EQ(workspace.status, 200) << WriteJson(workspace.envelope);
  const bj::array& assets = workspace.data.at("assets").as_array();
  ASSERT_EQ(assets.size(), 1u);
  // The shot was tied to version 2, yet the workspace shows version 3: it follows the character's
  // current version and not the one tied.
  EXPECT_EQ(assets[0].at("character").at("version"), bj::value(3));

  // A character whose current version is gone cannot be edited.
  Exec("UPDATE assets SET primary_version_id = 'gone' WHERE id = ?", {asset});
  // The request is valid in itself, with a name and a definition, so what is refused is the
  // version that can no longer be found.
  auto lost = Call("PATCH", path, R"({"name":"林夏","definition":{}})");
  EXPECT_EQ(lost.status, 400);
  EXPECT_EQ(lost.Reason(), "invalid_argument");
  EXPECT_EQ(lost.Message(), "角色当前版本不可用");
  auto lost_images =
      Call("PUT", images, R"({"representations":[{"role":"primary","resourceId":"res-out-1"}]})");
  EXPECT_EQ(lost_images.Message(), "角色当前版本不可用");
}

TEST_F(ProjectRoutesTest, EveryRouteIsRefusedWhileShortDramaIsOff) {
  const std::string id = CreateProject("Pilot");
  // Set after the project is made and with the server already running, so the feature is looked up
  // at each request and not once at registration.
  service_->short_drama_off = true;
  // A sample from the different groups, reads and deletes alike. The ids "s" and "z" do not exist
  // and still get 403, so the feature is checked before any record is looked up.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/projects"},
           {"GET", "/project-folders"},
           {"GET", "/voice-profiles"},
           {"GET", "/projects/" + id},
           {"DELETE", "/projects/" + id},
           {"GET", "/projects/" + id + "/assets"},
           {"DELETE", "/projects/" + id + "/shots/s"},
           {"GET", "/projects/" + id + "/canvases/z/production-context"},
       }) {
    auto a = Call(method, path);
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.Message(), "当前工作区未开放此功能") << path;
  }
  // The project's own DELETE was among the requests, so the remaining row shows that the refusal
  // came before the write.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(ProjectRoutesTest, WithoutTheProjectServiceThePathsAreUnavailable) {
  // Clearing the pointer is not enough by itself: which routes exist is decided at registration,
  // so the router and the server have to be built again.
  service_->projects = nullptr;
  Serve(service_.get());
  // One path from several of the groups. The project p1 was never made, but with no service to ask
  // the answer is 503 and not 404.
  for (const char* path :
       {"/projects", "/projects/p1/units", "/project-folders", "/voice-profiles"}) {
    auto a = Call("GET", path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.Reason(), "unavailable") << path;
  }
}

}  // namespace
}  // namespace zolvex::handler
