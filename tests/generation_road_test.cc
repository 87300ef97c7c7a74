// One canvas image generation through the whole headless program: the
// workspace backend runs in its own process (the harness mode), reached
// over loopback through its bridge as the desktop page reaches it, with an
// OpenAI-style image provider on loopback. The channel is saved through
// the model configuration route, the task is admitted by POST /api/tasks,
// and the program's own dispatcher, provider road, terminal writer, inline
// ingest and delivery put the image into the asset library.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Sha256Hex;
using testing::Within;

// A 1x1 PNG.
constexpr char kRoadPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

class GenerationRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.ok()); }
  void Start() { ASSERT_TRUE(program_.Start()) << "no configuration line"; }
  void Stop() { program_.Stop(); }
  testing::CurlAnswer Api(const std::string& method, const std::string& path,
                          const std::string& body = {}) {
    auto a = program_.Api(method, path, body);
    EXPECT_NE(a.status, 0) << method << " " << path;
    return a;
  }
  static bj::object Data(const testing::CurlAnswer& a) {
    bj::object data = testing::ProgramHarness::Data(a);
    EXPECT_FALSE(data.empty()) << a.body;
    return data;
  }
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }

  size_t ImagePosts() {
    size_t n = 0;
    for (const FakeRequest& r : provider_.Requests()) {
      n += r.method == "POST" && r.path == "/v1/images/generations";
    }
    return n;
  }

  // The harness sets the program's folders before the provider's threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
};

TEST_F(GenerationRoadTest, ACanvasImageTaskEndsAsOneAssetOfTheLibrary) {
  // The page links the node to the task once the task is admitted; the
  // provider answers only after that save, as a real provider is slower
  // than the page.
  std::atomic<bool> node_linked = false;
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    Within(std::chrono::seconds(20), [&] { return node_linked.load(); });
    return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kRoadPng +
                                       R"("}],"usage":{"total_tokens":3}})");
  });
  Start();

  // The channel on the fake provider, saved as the settings page saves it.
  auto config = Api("GET", "/workspace/model-config");
  ASSERT_EQ(config.status, 200) << config.body;
  const int64_t revision = Data(config)["revision"].to_number<int64_t>();
  auto saved = Api("PUT", "/workspace/model-config",
                   R"({"expectedRevision":)" + std::to_string(revision) +
                       R"(,"config":{"channels":[{"id":"fake-images","name":"Fake images",)"
                       R"("baseUrl":")" +
                       provider_.URL("/v1") + R"(","apiKey":"sk-road","apiFormat":"openai"}]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto canvas = Api("PUT", "/zadavu-projects/c1",
                    R"({"project":{"id":"c1","revision":0,"title":"镜头",)"
                    R"("nodes":[{"id":"n1","type":"image"}],"connections":[]}})");
  ASSERT_EQ(canvas.status, 200) << canvas.body;

  // A request that names the saved channel by its address and still
  // carries a key, as older callers send it: admission uses the stored key.
  const std::string body =
      R"({"projectId":"c1","type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1",)"
      R"("input":{"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiKey":"sk-road","apiFormat":"openai","model":"gpt-image-1"},)"
      R"("headers":[{"name":"Authorization","value":"Bearer road-header-secret"}],)"
      R"("metadata":{"clientOperationId":"canvas-op-0001","nodeId":"n1","source":"zadavu"}}})";
  auto created = Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(Data(created)["id"].as_string());
  ASSERT_FALSE(task.empty());
  auto linked = Api("PUT", "/zadavu-projects/c1",
                    R"({"project":{"id":"c1","revision":1,"title":"镜头","nodes":[{"id":"n1",)"
                    R"("type":"image","metadata":{"taskId":")" +
                        task + R"(","status":"generating"}}],"connections":[]}})");
  ASSERT_EQ(linked.status, 200) << linked.body;
  const std::string linked_revision = Query("SELECT revision FROM zadavu_projects WHERE id = 'c1'");
  node_linked = true;

  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    const std::string status = Query("SELECT status FROM tasks WHERE id = ?", {task});
    return status == "succeeded" || status == "failed" || status == "cancelled";
  }));
  ASSERT_EQ(Query("SELECT status || ':' || progress FROM tasks WHERE id = ?", {task}),
            "succeeded:100")
      << Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
  const std::string asset_id = "generation_" + Sha256Hex("materialize:" + task + ":0");
  const std::string version_id = Sha256Hex("version:" + task).substr(0, 32);
  // Delivery follows the completion on the worker.
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset_id}) == "1";
  }));
  // The image came inline, so nothing was being retrieved: the stage the
  // completion wrote stands.
  EXPECT_EQ(Query("SELECT stage FROM tasks WHERE id = ?", {task}), "任务完成");
  auto assets = Api("GET", "/assets");
  ASSERT_EQ(assets.status, 200) << assets.body;
  EXPECT_NE(assets.body.find(asset_id), std::string::npos) << assets.body;
  // The list shows assets without their versions; the stored asset names
  // the version delivery made.
  EXPECT_EQ(Query("SELECT primary_version_id FROM assets WHERE id = ?", {asset_id}), version_id);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM asset_versions WHERE id = ? AND asset_id = ?",
                  {version_id, asset_id}),
            "1");
  EXPECT_EQ(ImagePosts(), 1u);

  // The page reads the task back as delivered. The image came inline, so
  // the view keeps the completion's stage; "生成完成" is shown only for a
  // result that had to be fetched.
  auto view = Api("GET", "/tasks/" + task);
  ASSERT_EQ(view.status, 200) << view.body;
  bj::object shown = Data(view);
  EXPECT_EQ(shown["status"], "succeeded");
  EXPECT_EQ(shown["progress"], 100);
  EXPECT_EQ(shown["resultState"], "READY");
  EXPECT_EQ(shown["stage"], "任务完成");
  ASSERT_TRUE(shown["outcome"].is_object()) << view.body;
  EXPECT_EQ(shown["outcome"].as_object()["phase"], "ready");
  auto listed_tasks = Api("GET", "/tasks?projectId=c1");
  ASSERT_EQ(listed_tasks.status, 200) << listed_tasks.body;
  EXPECT_NE(listed_tasks.body.find(R"("resultState":"READY")"), std::string::npos)
      << listed_tasks.body;
  auto by_operation = Api("GET", "/tasks/by-operation/canvas-op-0001?projectId=c1");
  ASSERT_EQ(by_operation.status, 200) << by_operation.body;
  EXPECT_EQ(Data(by_operation)["id"], bj::value(task));
  // The stored input holds the key and the header value sealed; no read
  // gives either back, sealed or clear.
  const std::string stored = Query("SELECT input_json FROM tasks WHERE id = ?", {task});
  ASSERT_NE(stored.find("enc:v1:"), std::string::npos) << stored;
  ASSERT_EQ(stored.find("road-header-secret"), std::string::npos) << stored;
  auto logs = Api("GET", "/tasks/" + task + "/logs");
  ASSERT_EQ(logs.status, 200) << logs.body;
  for (const testing::CurlAnswer* a : {&view, &listed_tasks, &by_operation, &logs}) {
    for (const char* secret : {"sk-road", "road-header-secret", "enc:v1:"}) {
      EXPECT_EQ(a->body.find(secret), std::string::npos) << secret << " in " << a->body;
    }
  }
  EXPECT_EQ(Api("GET", "/tasks/unknown").status, 404);
  // The node shows the delivered image by its asset and stored resource, in
  // one save after the page's.
  const std::string resource_id =
      Query("SELECT resource_id FROM asset_representations WHERE task_id = ?", {task});
  ASSERT_FALSE(resource_id.empty());
  ASSERT_TRUE(Within(std::chrono::seconds(60),
                     [&] {
                       return Query(
                                  "SELECT status FROM task_effects WHERE task_id = ? AND kind = ?",
                                  {task, std::string("task_bind_settled")}) == "settled";
                     }))
      << Query(
             "SELECT group_concat(kind || ':' || status || ':' || reason || ':' || last_error) "
             "FROM task_effects WHERE task_id = ?",
             {task});
  auto node_value = [&](const std::string& key) {
    return Query("SELECT json_extract(payload_json, '$.nodes[0].metadata." + key +
                 "') FROM zadavu_projects WHERE id = 'c1'");
  };
  const std::string bound_revision = Query("SELECT revision FROM zadavu_projects WHERE id = 'c1'");
  EXPECT_EQ(std::stoll(bound_revision), std::stoll(linked_revision) + 1);
  EXPECT_EQ(node_value("assetId"), asset_id);
  EXPECT_EQ(node_value("storageKey"), "resource:" + resource_id);
  EXPECT_EQ(node_value("mimeType"), "image/png");
  EXPECT_EQ(node_value("taskId"), task);
  EXPECT_EQ(Query("SELECT status FROM task_effects WHERE task_id = ? AND kind = ? AND node_id = ?",
                  {task, std::string("zadavu_bind"), std::string("n1")}),
            "settled");

  // The same request again is the same task, and nothing is sent.
  auto again = Api("POST", "/tasks", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Data(again)["id"], bj::value(task));

  // Delivering the task again, as the start of the next run does for
  // every succeeded task, adds no row.
  const std::string rows_before = Query(
      "SELECT (SELECT COUNT(*) FROM assets) || '/' || (SELECT COUNT(*) FROM "
      "asset_versions) || '/' || (SELECT COUNT(*) FROM resources)");
  Stop();
  Start();
  auto listed = Api("GET", "/assets");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Query("SELECT (SELECT COUNT(*) FROM assets) || '/' || (SELECT COUNT(*) FROM "
                  "asset_versions) || '/' || (SELECT COUNT(*) FROM resources)"),
            rows_before);
  EXPECT_EQ(ImagePosts(), 1u);
  // Binding again on the next run changes nothing in the canvas.
  EXPECT_EQ(Query("SELECT revision FROM zadavu_projects WHERE id = 'c1'"), bound_revision);
  Stop();
}

// The page marks a node with its request's operation before it asks and
// links the task it got after the answer; a page reloaded or closed between
// the two leaves the node "generating" under that operation but naming the
// task of its earlier picture. The new picture still lands in it.
TEST_F(GenerationRoadTest, APictureLandsInTheNodeWaitingForItsRequestThoughItsLinkWasNeverSaved) {
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kRoadPng +
                                       R"("}],"usage":{"total_tokens":3}})");
  });
  Start();
  auto config = Api("GET", "/workspace/model-config");
  ASSERT_EQ(config.status, 200) << config.body;
  auto saved = Api("PUT", "/workspace/model-config",
                   R"({"expectedRevision":)" +
                       std::to_string(Data(config)["revision"].to_number<int64_t>()) +
                       R"(,"config":{"channels":[{"id":"fake-images","name":"Fake images",)"
                       R"("baseUrl":")" +
                       provider_.URL("/v1") + R"(","apiKey":"sk-road","apiFormat":"openai"}]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto canvas = Api("PUT", "/zadavu-projects/c2",
                    R"({"project":{"id":"c2","revision":0,"title":"镜头","nodes":[{"id":"n1",)"
                    R"("type":"image","metadata":{"taskId":"earlier-task","status":"generating",)"
                    R"("clientOperationId":"canvas-op-second","storageKey":"resource:earlier",)"
                    R"("prompt":"第二版"}}],"connections":[]}})");
  ASSERT_EQ(canvas.status, 200) << canvas.body;

  auto created = Api(
      "POST", "/tasks",
      R"({"projectId":"c2","type":"zadavu_image","prompt":"第二版","model":"gpt-image-1",)"
      R"("input":{"mode":"image","prompt":"第二版","config":{"baseUrl":")" +
          provider_.URL("/v1") +
          R"(","apiFormat":"openai","model":"gpt-image-1"},)"
          R"("metadata":{"clientOperationId":"canvas-op-second","nodeId":"n1","source":"zadavu"}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(Data(created)["id"].as_string());
  auto node_value = [&](const std::string& key) {
    return Query("SELECT json_extract(payload_json, '$.nodes[0].metadata." + key +
                 "') FROM zadavu_projects WHERE id = 'c2'");
  };
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return node_value("taskId") == task; }))
      << Query("SELECT status || ' ' || error FROM tasks WHERE id = ?", {task}) << " / "
      << Query(
             "SELECT group_concat(kind || ':' || status || ':' || reason || ':' || last_error) "
             "FROM task_effects WHERE task_id = ?",
             {task});
  const std::string resource_id =
      Query("SELECT resource_id FROM asset_representations WHERE task_id = ?", {task});
  ASSERT_FALSE(resource_id.empty());
  EXPECT_EQ(node_value("storageKey"), "resource:" + resource_id);
  EXPECT_EQ(node_value("status"), "success");
  Stop();
}

// A count above what the model's document allows never reaches the
// provider: the page caps its form, and admission holds every other caller
// (this API, the operations, the workflows) to the same limit in words. The
// channel's document is the one the configuration keeps, whatever document
// the request brings; a count within it is sent as asked.
TEST_F(GenerationRoadTest, ACountAboveTheModelsLimitIsRefusedAndNeverSent) {
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    const std::string one = std::string(R"({"b64_json":")") + kRoadPng + R"("})";
    return FakeResponse::Text(200, R"({"data":[)" + one + "," + one + "]}");
  });
  Start();
  auto config = Api("GET", "/workspace/model-config");
  ASSERT_EQ(config.status, 200) << config.body;
  const int64_t revision = Data(config)["revision"].to_number<int64_t>();
  // The limit as a user writes it: a partial document, saved completed.
  auto saved =
      Api("PUT", "/workspace/model-config",
          R"({"expectedRevision":)" + std::to_string(revision) +
              R"(,"config":{"channels":[{"id":"fake-images","name":"Fake images","baseUrl":")" +
              provider_.URL("/v1") +
              R"(","apiKey":"sk-road","apiFormat":"openai","models":["img-2"],"modelProfiles":[)"
              R"({"model":"img-2","capability":"image","protocol":"openai-image",)"
              R"("capabilityConfig":{"version":1,"image":{"maxOutputs":2}}}]}]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(
      program_.SaveCanvas("c2", 0, R"([{"id":"n1","type":"image"},{"id":"n2","type":"image"}])"));

  // As the page sends it: the channel by its id, the count as text.
  auto request = [&](const std::string& node, const std::string& count,
                     const std::string& own_document) {
    return R"({"projectId":"c2","type":"zadavu_image","prompt":"two foxes","model":"img-2",)"
           R"("input":{"mode":"image","prompt":"two foxes","config":{"model":"img-2",)"
           R"("channelId":"fake-images","apiFormat":"openai","count":")" +
           count + R"(")" + own_document + R"(},"metadata":{"clientOperationId":"count-op-)" +
           node + count + R"(","nodeId":")" + node + R"(","source":"zadavu"}}})";
  };
  const std::string wider = R"(,"capabilityConfig":{"version":1,"image":{"maxOutputs":10}})";
  for (const std::string& own : {std::string(), wider}) {
    SCOPED_TRACE(own);
    auto refused = Api("POST", "/tasks", request("n1", "5", own));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find(R"("msg":"当前图片模型单次最多生成 2 张")"), std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find(R"("reason":"invalid_argument")"), std::string::npos)
        << refused.body;
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM tasks"), "0");

  auto created = Api("POST", "/tasks", request("n2", "2", ""));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(Data(created)["id"].as_string());
  EXPECT_EQ(program_.WaitForEnded(task), "succeeded")
      << Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
  ASSERT_EQ(ImagePosts(), 1u);
  for (const FakeRequest& r : provider_.Requests()) {
    if (r.path != "/v1/images/generations") continue;
    auto body = bj::parse(r.body);
    EXPECT_EQ(body.at("n"), 2) << r.body;
  }
  Stop();
}

// A plug-in registry setting that cannot be read (here a few bytes that are
// not JSON) must not keep the workspace closed: the program starts with the
// user's plug-ins paused and its own shipped ones running, keeps the value
// aside under its own key, says so on the plug-ins page with the way back,
// and a generation goes to the provider on the built-in road. The pause
// holds over restarts until the administrator recovers the plug-ins.
TEST_F(GenerationRoadTest, ADamagedPluginRegistryPausesTheUsersPluginsAndStillGenerates) {
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kRoadPng + R"("}]})");
  });
  Start();
  Stop();
  Query(
      "INSERT OR REPLACE INTO system_settings (key, value_json, created_at, updated_at) "
      "VALUES ('plugin_registry', '{\"plug', datetime('now'), datetime('now'))");
  ASSERT_EQ(Query("SELECT value_json FROM system_settings WHERE key = 'plugin_registry'"),
            "{\"plug");
  Start();

  EXPECT_EQ(Query("SELECT value_json FROM system_settings WHERE key = 'plugin_registry_damaged'"),
            "{\"plug");
  auto plugins = Api("GET", "/plugins");
  ASSERT_EQ(plugins.status, 200) << plugins.body;
  bj::object page = Data(plugins);
  ASSERT_TRUE(page["notice"].is_string()) << plugins.body;
  const std::string notice(page["notice"].as_string());
  EXPECT_NE(notice.find("恢复插件"), std::string::npos) << plugins.body;
  EXPECT_NE(notice.find("已上传的插件文件都已保留"), std::string::npos) << plugins.body;
  EXPECT_TRUE(page.contains("recovery")) << plugins.body;
  // The program's own plug-ins are not the user's data: they run on.
  bool shipped_on = false;
  for (const bj::value& p : page["plugins"].as_array()) {
    const bj::object& v = p.as_object();
    if (v.at("manifest").at("id") == "zolvex-plugin-eagle-asset-connector") {
      shipped_on = v.at("status") == "enabled";
    }
  }
  EXPECT_TRUE(shipped_on) << plugins.body;

  ASSERT_TRUE(program_.SaveChannel("fake-images", provider_.URL("/v1"), "sk-road"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  auto created =
      Api("POST", "/tasks",
          R"({"projectId":"c1","type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1",)"
          R"("input":{"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
              provider_.URL("/v1") +
              R"(","apiFormat":"openai","model":"gpt-image-1"},)"
              R"("metadata":{"nodeId":"n1","source":"zadavu"}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(Data(created)["id"].as_string());
  EXPECT_EQ(program_.WaitForEnded(task), "succeeded")
      << Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
  EXPECT_EQ(ImagePosts(), 1u);

  // The next start still pauses the plug-ins and says so; once recovered,
  // the start after says nothing more.
  Stop();
  Start();
  auto again = Api("GET", "/plugins");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(Data(again).contains("notice")) << again.body;
  auto recovered = Api("POST", "/plugins/registry/recover", "{}");
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  Stop();
  Start();
  auto after = Api("GET", "/plugins");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_FALSE(Data(after).contains("notice")) << after.body;
  Stop();
}

// A count of two on one image node: one request asks the provider for two
// pictures, both reach the library, the node shows the first and a node of
// its own beside it the second, and the call is recorded as making two.
TEST_F(GenerationRoadTest, ACountOfTwoMakesTwoPicturesInTheLibraryAndOnTheCanvas) {
  provider_.Handle("/v1/images/generations", [&](const FakeRequest& r) {
    const int64_t n = bj::parse(r.body).as_object().at("n").to_number<int64_t>();
    bj::array data;
    for (int64_t i = 0; i < n; ++i) data.push_back(bj::object{{"b64_json", kRoadPng}});
    return FakeResponse::Text(200, bj::serialize(bj::object{{"data", data}}));
  });
  Start();
  ASSERT_TRUE(program_.SaveChannel("fake-images", provider_.URL("/v1"), "sk-road"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  const std::string body =
      R"({"projectId":"c1","type":"zadavu_image","prompt":"two foxes","model":"gpt-image-1",)"
      R"("input":{"mode":"image","prompt":"two foxes","config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiKey":"sk-road","apiFormat":"openai","model":"gpt-image-1","count":"2"},)"
      R"("metadata":{"clientOperationId":"canvas-op-count2","nodeId":"n1","source":"zadavu"}}})";
  auto created = Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(Data(created)["id"].as_string());
  // The page links the node to its task once the task is admitted.
  ASSERT_TRUE(program_.SaveCanvas("c1", 1,
                                  R"([{"id":"n1","type":"image","metadata":{"taskId":")" + task +
                                      R"(","status":"generating"}}])"));
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(60)), "succeeded")
      << Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
  ASSERT_EQ(ImagePosts(), 1u);
  const FakeRequest sent = [&] {
    for (const FakeRequest& r : provider_.Requests()) {
      if (r.path == "/v1/images/generations") return r;
    }
    return FakeRequest{};
  }();
  EXPECT_EQ(bj::parse(sent.body).as_object().at("n"), 2);

  std::vector<std::string> assets;
  for (int i = 0; i < 2; ++i) {
    assets.push_back("generation_" + Sha256Hex("materialize:" + task + ":" + std::to_string(i)));
  }
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id IN (?, ?)", {assets[0], assets[1]}) == "2";
  })) << Query("SELECT COUNT(*) FROM assets");
  auto node_asset = [&](const std::string& node) {
    return Query(
        "SELECT json_extract(n.value, '$.metadata.assetId') FROM zadavu_projects p, "
        "json_each(p.payload_json, '$.nodes') n WHERE p.id = 'c1' AND "
        "json_extract(n.value, '$.id') = ?",
        {node});
  };
  const std::string second_node = "image-output-" + task + "-1";
  ASSERT_TRUE(
      Within(std::chrono::seconds(60),
             [&] { return node_asset("n1") == assets[0] && node_asset(second_node) == assets[1]; }))
      << node_asset("n1") << " / " << node_asset(second_node);
  EXPECT_EQ(Query("SELECT media_count FROM api_call_logs WHERE task_id = ? AND request_kind = "
                  "'create'",
                  {task}),
            "2");
  Stop();
}

}  // namespace
}  // namespace zolvex
