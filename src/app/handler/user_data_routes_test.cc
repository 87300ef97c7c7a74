/*
 * Drives the asset, folder and drawing routes through the fixture's Call and checks the status and
 * JSON body that come back. The handlers work on a SQL store the test can reach: records are
 * seeded through repo_ or canvas_, limits changed with service_->SetPolicy, and a table broken
 * with Exec. Successful answers are unwrapped by Data; refusals go through ExpectFailure, whose
 * number is the code in the body, not the HTTP status. Steps within a test build on one another,
 * so moving a call changes what later ones find.
 */
#include "app/handler/user_data_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/handler/content_test_support.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using test::ContentRoutesTest;
using test::kUser;

// Pastes id and title into the JSON unescaped, so neither may hold a quote or a backslash.
std::string TextAssetDoc(const std::string& id, const std::string& title = "t") {
  return R"({"id":")" + id + R"(","kind":"text","title":")" + title +
         R"(","coverUrl":"","tags":[],"data":{"content":"hello"}})";
}

// Unwraps the envelope's "data" by value. A body that is not an object fails the test and yields
// an empty object; a body with no "data" key makes at() throw. Indexing the result with a missing
// key gives null, so a comparison fails where as_object() or as_array() would throw.
bj::object Data(const std::string& body) {
  auto parsed = ParseJsonObject(body);
  EXPECT_TRUE(parsed) << body;
  if (!parsed || !parsed->at("data").is_object()) return {};
  return parsed->at("data").as_object();
}

TEST_F(ContentRoutesTest, AssetSaveReadListAndDelete) {
  auto saved = Call("PUT", "/assets/a1", R"({"asset":)" + TextAssetDoc("a1") + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Data(saved.body)["asset"].as_object()["id"], "a1");

  auto one = Call("GET", "/assets/a1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Data(one.body)["asset"].as_object()["title"], "t");

  // Three ways for the body's id to miss the path's: another letter case, no id, and an id that is
  // a number. All share one refusal text.
  struct Refusal {
    std::string path, body;
  } mismatches[] = {
      {"/assets/a1", R"({"asset":)" + TextAssetDoc("A1") + "}"},
      {"/assets/a1", R"({"asset":{"kind":"text"}})"},
      {"/assets/a1", R"({"asset":{"id":7}})"},
  };
  for (const auto& m : mismatches) {
    auto r = Call("PUT", m.path, m.body);
    EXPECT_EQ(r.status, 400) << m.body;
    ExpectFailure(r.body, 400, "素材 ID 与请求路径不一致");
  }
  EXPECT_EQ(Call("PUT", "/assets/a1", "not json").status, 400);

  // No query: the summaries; any filter key: a page.
  auto summaries = Data(Call("GET", "/assets").body);
  ASSERT_EQ(summaries["assets"].as_array().size(), 1u);
  EXPECT_EQ(summaries["assets"].as_array()[0].as_object()["id"], "a1");
  // An empty page value counts as page 1, while page=0 below is refused.
  auto page = Data(Call("GET", "/assets?page=").body);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["pageSize"], 40);
  EXPECT_EQ(page["total"], 1);
  // a1 was never marked a favourite, yet it is counted: favorite=0 does not ask for favourites.
  auto off = Data(Call("GET", "/assets?favorite=0").body);
  EXPECT_EQ(off["total"], 1);
  auto zero = Call("GET", "/assets?page=0");
  EXPECT_EQ(zero.status, 400);
  ExpectFailure(zero.body, 400, "page 必须是正整数");

  // Four ids give one asset: repeats do not repeat it, and an unknown id is left out without
  // failing the batch.
  auto batch = Call("POST", "/assets/batch", R"({"ids":["a1"," a1 ","a1","missing"]})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(Data(batch.body)["assets"].as_array().size(), 1u);

  auto snapshot = Data(Call("GET", "/user-data/snapshot").body);
  EXPECT_EQ(snapshot["assets"].as_array().size(), 1u);
  EXPECT_TRUE(snapshot["projects"].is_array());

  // The asset is not archived, so the expected status does not hold; the read after it proves that
  // the refusal deleted nothing.
  auto refused = Call("DELETE", "/assets/a1?expectedStatus=archived");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(Call("GET", "/assets/a1").status, 200);
  EXPECT_EQ(Data(Call("DELETE", "/assets/a1").body)["id"], "a1");
  EXPECT_EQ(Call("GET", "/assets/a1").status, 404);
  // Saved again so that the row exists when the table is dropped; the 500 below then comes from
  // the store and not from a missing asset.
  ASSERT_EQ(Call("PUT", "/assets/a1", R"({"asset":)" + TextAssetDoc("a1") + "}").status, 200);

  auto unknown = Call("GET", "/assets/nope");
  EXPECT_EQ(unknown.status, 404);
  // A broken store is a logged 500 whose text stays out of the answer.
  Exec("DROP TABLE assets");
  auto broken = Call("GET", "/assets/a1");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.find("no such table"), std::string::npos) << broken.body;
}

TEST_F(ContentRoutesTest, AssetFoldersAndMoves) {
  ASSERT_EQ(Call("PUT", "/assets/a1", R"({"asset":)" + TextAssetDoc("a1") + "}").status, 200);
  auto made = Call("POST", "/asset-folders", R"({"name":"角色"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Copied into a string because the object Data returns is gone at the end of the statement.
  std::string id(Data(made.body)["folder"].as_object()["id"].as_string());
  auto twin = Call("POST", "/asset-folders", R"({"name":"角色"})");
  ExpectFailure(twin.body, 400, "已存在同名素材分类");
  auto renamed = Call("PATCH", "/asset-folders/" + id, R"({"name":"场景"})");
  EXPECT_EQ(Data(renamed.body)["folder"].as_object()["name"], "场景");
  EXPECT_EQ(Data(Call("GET", "/asset-folders").body)["folders"].as_array().size(), 1u);

  auto moved =
      Call("PATCH", "/assets/folder", R"({"assetIds":["a1","a1"],"folderId":")" + id + R"("})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The answer echoes the ids as sent, duplicate included, while the folder's total below counts
  // the asset once. The extra parentheses keep the comma in the array from splitting the macro's
  // arguments.
  EXPECT_EQ(Data(moved.body)["assetIds"], (bj::array{"a1", "a1"}));
  auto filtered = Data(Call("GET", "/assets?folderId=" + id).body);
  EXPECT_EQ(filtered["total"], 1);
  // An empty folderId is still a filter: a1 sits in the new folder, so the total is 0 and not 1.
  auto none = Data(Call("GET", "/assets?folderId=").body);
  EXPECT_EQ(none["total"], 0);

  auto gone = Call("DELETE", "/asset-folders/" + id);
  EXPECT_EQ(Data(gone.body)["id"].as_string(), id);
  EXPECT_EQ(Call("POST", "/asset-folders", "[]").status, 400);
}

// The library page's reads of one folder of 130 assets: each page in turn
// with its total, a search finding an asset of the third page (by a word,
// and by two characters), and each filter of the route giving as many
// assets as the side count the same answer carries for it.
TEST_F(ContentRoutesTest, TheLibraryPagePagesSearchesAndCountsAsItsFiltersSay) {
  auto made = Call("POST", "/asset-folders", R"({"name":"第一季"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string folder(Data(made.body)["folder"].as_object()["id"].as_string());
  for (int i = 0; i < 130; ++i) {
    model::Asset a;
    a.id = fmt::format("a{:03d}", i);
    a.user_id = kUser;
    a.folder_id = folder;
    // Multiples of 15 match both tests and become video, which gives 44 videos, 17 audios and 69
    // images.
    a.kind = i % 3 == 0 ? "video" : i % 5 == 0 ? "audio" : "image";
    a.category = "material";
    a.status = "confirmed";
    a.title = i == 100 ? "雨夜街口 独白" : fmt::format("镜头 {}", i);
    a.payload_json = fmt::format(
        R"({{"folderId":"{}","id":"{}","kind":"{}","metadata":{{"favorite":{},"projectName":"{}"}},"source":"{}","title":"{}"}})",
        folder, a.id, a.kind, i % 10 == 0 ? "true" : "false", i % 6 == 0 ? "项目甲" : "",
        i % 4 == 1 ? "生成任务" : "上传", a.title);
    // Newest first by index; the last thirty changed over a month ago.
    a.created_at = a.updated_at = clock_.Now() - std::chrono::minutes(i) -
                                  (i >= 100 ? std::chrono::hours(24 * 40) : std::chrono::hours(0));
    // Written straight to the repository, past the save route, so the columns and the payload's
    // copies of folder, kind and title have to be kept equal by hand here.
    ASSERT_TRUE(repository::Create(repo_, a));
  }
  // Keeps the answer's order, so comparing the result with a list checks the sorting too.
  auto ids = [](const bj::object& page) {
    std::vector<std::string> out;
    for (const bj::value& a : page.at("assets").as_array())
      out.emplace_back(a.at("id").as_string());
    return out;
  };
  const std::string in_folder = "/assets?folderId=" + folder;
  auto third = Data(Call("GET", in_folder + "&page=3&pageSize=40").body);
  // Page 3 of 40 skips 80 assets and shows a080 to a119; 120 of the 130 are then seen, so hasMore
  // is still true.
  std::vector<std::string> want;
  for (int i = 80; i < 120; ++i) want.push_back(fmt::format("a{:03d}", i));
  EXPECT_EQ(ids(third), want);
  EXPECT_EQ(third["total"], 130);
  EXPECT_EQ(third["hasMore"], true);
  auto fourth = Data(Call("GET", in_folder + "&page=4&pageSize=40").body);
  EXPECT_EQ(ids(fourth).size(), 10u);
  EXPECT_EQ(fourth["hasMore"], false);
  // A page past the end is an empty list, not an error.
  EXPECT_EQ(ids(Data(Call("GET", in_folder + "&page=5&pageSize=40").body)).size(), 0u);

  // "雨夜街口" and "雨夜", as the page sends them.
  for (const char* q : {"%E9%9B%A8%E5%A4%9C%E8%A1%97%E5%8F%A3", "%E9%9B%A8%E5%A4%9C"}) {
    auto found = Data(Call("GET", in_folder + "&q=" + q).body);
    EXPECT_EQ(ids(found), std::vector<std::string>{"a100"}) << q;
    EXPECT_EQ(found["total"], 1) << q;
  }
  // Matches number 1, the ten from 10 to 19 and the 29 from 101 to 129, which makes 40; a100 has
  // another title.
  auto words = Data(Call("GET", in_folder + "&q=%E9%95%9C%E5%A4%B4%201&pageSize=5").body);
  EXPECT_EQ(words["total"], 40);  // 镜头 1, 1x and 1xx but 100
  EXPECT_EQ(ids(words).front(), "a001");

  auto all = Data(Call("GET", in_folder).body);
  EXPECT_EQ(all["folderCounts"].as_object()[folder], 130);
  struct Case {
    std::string query;
    int64_t count;  // the side count the filter's total must equal
  };
  const Case cases[] = {
      {"kind=video", all["kindCounts"].as_object()["video"].as_int64()},
      {"kind=audio", all["kindCounts"].as_object()["audio"].as_int64()},
      {"favorite=1", all["favoriteTotal"].as_int64()},
      {"recent=true", all["recentTotal"].as_int64()},
      {"generated=1", all["generatedTotal"].as_int64()},
      {"project=%E9%A1%B9%E7%9B%AE%E7%94%B2",
       all["projectCounts"].as_object()["项目甲"].as_int64()},
      {"folderId=" + folder, all["folderCounts"].as_object()[folder].as_int64()},
  };
  // These queries, but for the last, name no folder, while the counts come from the folder's own
  // answer. They agree because every asset of this test is in that folder; one seeded outside it
  // could break the match.
  for (const Case& c : cases) {
    auto page = Data(Call("GET", "/assets?" + c.query).body);
    EXPECT_EQ(page["total"], c.count) << c.query;
    // Without this, a filter and a count that both gave 0 would pass as equal.
    EXPECT_GT(c.count, 0) << c.query;
  }
  // Fixed numbers from the seeding: every tenth of 130 is 13, indexes 0 to 99 are 100, and every
  // sixth is 22.
  EXPECT_EQ(all["favoriteTotal"], 13);
  EXPECT_EQ(all["recentTotal"], 100);
  EXPECT_EQ(all["projectCounts"].as_object()["项目甲"], 22);
}

TEST_F(ContentRoutesTest, CanvasLibraryFolders) {
  // The folder document carries no id here; the path supplies it. An id that is present must equal
  // the path's.
  auto saved = Call("PUT", "/zadavu-folders/f1", R"({"folder":{"name":"短剧"}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Data(saved.body)["folder"].as_object()["id"], "f1");
  EXPECT_FALSE(Data(saved.body)["folder"].as_object().contains("coverResourceId"));
  auto other = Call("PUT", "/zadavu-folders/f1", R"({"folder":{"id":"f2","name":"x"}})");
  ExpectFailure(other.body, 400, "文件夹 ID 与请求路径不一致");
  // A numeric id is a format error here, unlike the asset route, which reports it as a mismatch.
  auto bad = Call("PUT", "/zadavu-folders/f1", R"({"folder":{"id":5}})");
  ExpectFailure(bad.body, 400, "文件夹数据格式错误");
  EXPECT_EQ(Call("PUT", "/zadavu-folders/f1", "{}").status, 400);
  // 9000 bytes exceed kCanvasFolderBodyLimit, 8192, so the size answers with 413 before the blank
  // text can fail as JSON with 400.
  EXPECT_EQ(Call("PUT", "/zadavu-folders/f1", std::string(9000, ' ')).status, 413);
  EXPECT_EQ(Data(Call("GET", "/zadavu-folders").body)["folders"].as_array().size(), 1u);
  EXPECT_EQ(Data(Call("DELETE", "/zadavu-folders/f1").body)["id"], "f1");
  auto unknown = Call("DELETE", "/zadavu-folders/f9");
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(ContentRoutesTest, DrawingBoards) {
  // The drawing routes need an existing project; the last check shows 404 for an unknown one.
  ASSERT_TRUE(canvas_->UpsertUserZadavuProject(kUser, R"({"id":"z1","revision":0})"));
  const std::string path = "/zadavu-projects/z1/drawings/d1";
  // Revision 0 creates the board, and the store answers with revision 1, which the next write has
  // to name.
  auto made = Call("PUT", path, R"({"drawing":{"revision":0,"snapshot":{"elements":[1.0]}}})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Data(made.body)["drawing"].as_object()["revision"], 1);
  auto list = Data(Call("GET", "/zadavu-projects/z1/drawings").body)["drawings"].as_array();
  ASSERT_EQ(list.size(), 1u);
  // The list leaves the snapshots out; only the read of one board carries its content.
  EXPECT_FALSE(list[0].as_object().contains("snapshot"));
  auto one = Data(Call("GET", path).body)["drawing"].as_object();
  EXPECT_TRUE(one.contains("snapshot"));

  // The board is at revision 1 by now, so naming 0 again is a conflict (409). Naming no revision
  // at all is a different refusal, 428.
  auto stale = Call("PUT", path, R"({"drawing":{"revision":0,"snapshot":{}}})");
  EXPECT_EQ(stale.status, 409);
  auto missing = Call("PUT", path, R"({"drawing":{"snapshot":{}}})");
  EXPECT_EQ(missing.status, 428);
  EXPECT_EQ(Call("PUT", path, R"({"drawing":[1]})").status, 400);
  ExpectFailure(Call("PUT", path, "{").body, 400, "画板数据格式错误");

  // Over the structured-data allowance: the quota refusal, not a format error.
  auto policy = platform::SelfUseRuntimePolicy();
  policy.resource.structured_data_mb = 1;
  service_->SetPolicy(policy);
  std::string body =
      R"({"drawing":{"revision":1,"snapshot":")" + std::string((1 << 20) + 65536, 'x') + R"("}})";
  // The snapshot alone is 1048576 + 65536 = 1114112 bytes, over the 1 MB allowance. The body names
  // the current revision, 1, so a conflict cannot hide the quota refusal.
  auto over = Call("PUT", path, body);
  EXPECT_EQ(over.status, 403);
  ExpectFailure(over.body, 40301, "账号画布和素材数据已达到 1MB 上限，请先删除不需要的内容");

  EXPECT_EQ(Data(Call("DELETE", path).body)["id"], "d1");
  EXPECT_EQ(Call("GET", path).status, 404);
  EXPECT_EQ(Call("GET", "/zadavu-projects/zz/drawings").status, 404);
}

TEST_F(ContentRoutesTest, CanvasWritesShareOneRateBudget) {
  auto policy = platform::DefaultRuntimePolicy();
  // Two folder writes use up the minute's budget, and the drawing write is the third against the
  // same count.
  policy.request.zadavu_write_per_minute = 2;
  service_->SetPolicy(policy);
  EXPECT_EQ(Call("PUT", "/zadavu-folders/f1", R"({"folder":{}})").status, 200);
  EXPECT_EQ(Call("PUT", "/zadavu-folders/f2", R"({"folder":{}})").status, 200);
  // This test creates no project z1, yet the answer is 429 and not 404: the budget is checked
  // before the project is looked up.
  auto third = Call("PUT", "/zadavu-projects/z1/drawings/d1", R"({"drawing":{"revision":0}})");
  EXPECT_EQ(third.status, 429);
}

}  // namespace
}  // namespace zolvex::handler
