/*
 * Checks that a succeeded task's result becomes stored files, assets and output rows, by running
 * the application against its repository, a clock moved by hand and a local HTTP server. A task
 * enters either through a completion save or as a row inserted already succeeded; it is then
 * delivered by a direct call, a recovery pass or the running loop. The outcome is read back from
 * the tables, the log lines, the download cache and the number of requests the server saw.
 * Back-off and loop ticks are reached by advancing the clock. Where a delivery runs on another
 * thread, the test waits for a visible sign of progress before it acts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/testing/fake_http_server.h"
#include "library/resource/task_completions.h"
#include "providers/generation/image/local_mask.h"
#include "providers/generation/json_map.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/generation_delivery_store.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/service.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/download_control.h"
#include "tasks/taskdelivery/inline_ingest.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

// The helpers return values, so they report trouble with EXPECT and hand back an empty value: a
// fatal ASSERT can only be used in a function returning void. A test that goes on after such a
// failure is already marked failed.
class DeliveryGlueTest : public testsupport::AppServiceTest {
 protected:
  // SHA-256 of the text as 64 lowercase hex digits. The tests use it to work out for themselves
  // the ids and upload keys that delivery derives, so a change in how those are built shows up
  // here as a missing row.
  static std::string DigestHex(std::string_view text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
      // High four bits first: the byte 0xA5 gives 10 and then 5, written "a5".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  }
  // A small real PNG as a data URL.
  static std::string PngDataURL(uint8_t shade) {
    // Four by three pixels of four channels make 48 bytes, all set to the shade. The odd size is
    // deliberate in use: resource rows are later looked up by width 4 and height 3, which shows
    // the image was really measured.
    generation::RgbaImage img{4, 3, std::vector<uint8_t>(4 * 3 * 4, shade)};
    auto url = generation::LocalMaskPNG(img);
    EXPECT_TRUE(url) << url.error().Text();
    return url ? *url : "";
  }
  // A canvas image task of u1 as the dispatcher hands it to its run.
  model::Task Running(const std::string& id) {
    // The row is created before the task is returned, so a completion save or a reload by id has
    // something to find. The task is still running: a test must save its completion before it can
    // be delivered.
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusRunning);
    t.prompt = "a red fox";
    t.input_json = R"({"metadata":{"nodeId":"n1","source":"zadavu"}})";
    t.trace_id = "0af7651916cd43dd8448eb211c80319c";
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  // A task of u1 that succeeded before this process, with its result.
  // A PNG answer of 1 MiB that sends its first `sent` bytes and then holds
  // the connection until the server stops.
  static testing::FakeHandler HeldPng(size_t sent) {
    // The announced length is 1,048,576 bytes but only `sent` of them are written, so the client
    // keeps waiting for the rest. That holds a download open for as long as a test needs to pause
    // or close it.
    return [sent](const testing::FakeRequest&) {
      testing::FakeResponse resp;
      resp.headers = {{"Content-Type", "image/png"}, {"ETag", "\"p1\""}};
      resp.content_length = 1 << 20;
      resp.stream = [sent](testing::ResponseWriter& w) {
        // With zero no write is made at all: the client gets the headers and not one byte of the
        // body.
        if (sent > 0) (void)w.Write(std::string(sent, 'p'));
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true and nobody notifies, so only the server's stop token ends
        // this wait. Waiting on a stop token needs condition_variable_any; the plain
        // condition_variable has no such overload.
        cv.wait(lock, w.stop_token(), [] { return false; });
      };
      return resp;
    };
  }
  // Inserts the finished row directly instead of saving a completion, so nothing has delivered it
  // or woken the loop. The result text is stored exactly as given, which lets a test leave data
  // URLs or provider links in it.
  model::Task Succeeded(const std::string& id, const std::string& result) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusSucceeded);
    t.stage = "任务完成";
    t.progress = 100;
    t.input_json = "{}";
    t.result_json = result;
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  // Gives the task as the database holds it now, to compare a delivery from the stored row with
  // one from a copy the test kept.
  model::Task Reloaded(const std::string& id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }
  // The task's stored outputs, as their rows hold them.
  std::vector<json::object> Outputs(const std::string& task_id) {
    std::vector<json::object> out;
    auto rows = repository::GenerationOutputResults(repo_, task_id);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    for (const model::Result& r : *rows) {
      auto o = ParseJsonObject(r.payload);
      EXPECT_TRUE(o) << r.payload;
      // A row that does not parse is reported and left out, so the list can be shorter than the
      // table. Callers check the size, or rely on a delivery having run, before they take the
      // first element.
      if (o) out.push_back(std::move(*o));
    }
    return out;
  }
  // Row counts in a fixed order: assets, versions, representations, results, resources. Comparing
  // two such lists shows whether a repeated delivery added anything anywhere.
  std::vector<int64_t> DeliveryRows() {
    return {Count("SELECT COUNT(*) FROM assets"), Count("SELECT COUNT(*) FROM asset_versions"),
            Count("SELECT COUNT(*) FROM asset_representations"),
            Count("SELECT COUNT(*) FROM results"), Count("SELECT COUNT(*) FROM resources")};
  }
  model::Resource UploadedImage(Application& svc) {
    // Nine bytes that are no decodable picture; the kind, type and size the upload is given come
    // from the facts below. It serves where a result only has to name a resource that already
    // exists.
    const std::string data = "png bytes";
    asset::BytesBody body(data);
    asset::MediaFacts facts;
    facts.kind = "image";
    facts.file_name = "still.png";
    facts.media_type = "image/png";
    facts.size = static_cast<int64_t>(data.size());
    auto r = svc.ResourceService().UploadLocalFile("u1", facts, &body, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
};

// Follows one image along the whole normal path: the run stores the inline picture, the completion
// is saved, and the woken loop materializes the asset. Each step is then repeated to show that its
// ids depend only on the task and the output index.
TEST_F(DeliveryGlueTest, ACompletedInlineImageIsDeliveredOnceUnderItsStableIds) {
  auto svc = Make(WithoutDispatcher);
  runtime().StartWorker();
  // The loops (provider cancellation, delivery recovery, resource deletion)
  // have run their start pass and sleep: whatever happens now comes from
  // the completion's wake-up, not from a tick.
  ASSERT_TRUE(clock_.WaitForSleepers(4));

  model::Task t = Running("T-inline");
  json::object raw{{"images", json::array{json::object{{"url", PngDataURL(200)}}}}};
  // Ingest swaps the data URL for a resource address before the result is saved, so the saved JSON
  // carries a short link and a resource id rather than the picture itself.
  auto stored = svc->Generation().PersistTaskGeneratedMediaResult(generation::JsonMap(raw), t);
  ASSERT_TRUE(stored) << stored.error().Text();
  const json::object& image = stored->get()->at("images").as_array()[0].as_object();
  const std::string resource_id(image.at("resourceId").as_string());
  EXPECT_EQ(image.at("url").as_string(), "/api/resources/" + resource_id + "/file");
  // The same result ingested again (a run repeated after a crash) stores no
  // second file.
  auto again = svc->Generation().PersistTaskGeneratedMediaResult(generation::JsonMap(raw), t);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->get()->at("images").as_array()[0].as_object().at("resourceId"),
            json::value(resource_id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);

  ASSERT_TRUE(svc->Completions()->Save(t, WriteJson(*stored->get()), "", false));
  // The id is computed from the task id and output index: for output 0 of T-inline the digest is
  // taken of "materialize:T-inline:0". A second delivery therefore arrives at the same asset.
  const std::string asset_id = "generation_" + DigestHex("materialize:T-inline:0");
  // The loop delivers on its own thread, so the asset is polled for. The clock has not been
  // advanced, which leaves the wake-up as the cause.
  ASSERT_TRUE(testsupport::Eventually([&] { return bool(repository::Asset(repo_, asset_id)); }));
  auto asset = repository::Asset(repo_, asset_id);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->user_id, "u1");
  // The version id is the first 32 of the digest's 64 hex digits, and it is built from the task id
  // alone.
  EXPECT_EQ(asset->primary_version_id, DigestHex("version:T-inline").substr(0, 32));
  std::vector<json::object> outputs = Outputs("T-inline");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].at("materializedAssetId"), json::value(asset_id));
  EXPECT_EQ(outputs[0].at("resourceId"), json::value(resource_id));
  // The worker is stopped before the rows are counted, so no pass of the loop can run between the
  // two counts.
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));

  // Delivering it again, from the stored row or from the run's own copy,
  // adds no row.
  const std::vector<int64_t> before = DeliveryRows();
  EXPECT_EQ(before, (std::vector<int64_t>{1, 1, 1, 1, 1}));
  ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(Reloaded("T-inline")));
  ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(t));
  EXPECT_EQ(DeliveryRows(), before);
}

// A result with nothing to store must still leave a record, or the task would look as if its
// delivery had never been tried. Both ways of having no media are covered.
TEST_F(DeliveryGlueTest, AResultWithoutUsableMediaGetsOneUnsupportedOutput) {
  auto svc = Make();
  // "{}" is valid JSON that names no media, while the second text is not JSON at all. They share
  // one error code and are told apart by the reference.
  const struct {
    const char* id;
    const char* result;
    const char* reference;
  } cases[] = {
      {"T-empty", "{}", "missing_media_outputs"},
      {"T-text", "the provider said no", "invalid_result_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    model::Task t = Running(c.id);
    ASSERT_TRUE(svc->Completions()->Save(t, c.result, "", false));
    // The save updates the caller's task as well: it went in running and comes back succeeded,
    // which the delivery below relies on.
    ASSERT_EQ(t.status, "succeeded");
    ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(t));
    // The second delivery starts from the reloaded row and must find the output already recorded;
    // the size check below would otherwise see two.
    ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(Reloaded(c.id)));
    std::vector<json::object> outputs = Outputs(c.id);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].at("outputIndex"), json::value(0));
    EXPECT_EQ(outputs[0].at("materializationErrorCode"), json::value("unsupported_result_shape"));
    EXPECT_EQ(outputs[0].at("providerArtifactRef"), json::value(c.reference));
    EXPECT_FALSE(outputs[0].contains("materializedAssetId"));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
}

// Here the data URL reaches delivery still inside the saved result, as the ingest step was not run
// for it. Delivery has to decode and store the picture itself.
TEST_F(DeliveryGlueTest, AnInlineOutputLeftInAResultIsStoredUnderItsDeliveryIdentity) {
  auto svc = Make();
  const model::Task t = Succeeded("T-data", R"({"images":[{"url":")" + PngDataURL(90) + R"("}]})");
  ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(t));
  auto asset = repository::Asset(repo_, "generation_" + DigestHex("materialize:T-data:0"));
  ASSERT_TRUE(asset) << asset.error().Text();
  // Filed under "<task>:<index>" (the store keeps its digest): a delivery
  // repeated after a crash finds this file instead of decoding and storing
  // a second one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE upload_key = ? AND status = 'ready' AND "
                  "width = 4 AND height = 3",
                  {DigestHex("T-data:0")}),
            1);
  // Removing the output rows makes delivery do its work again while the file and asset are still
  // there, like a crash after storing but before recording. Both counts staying at one shows the
  // old file and asset were reused.
  Exec("DELETE FROM results");
  ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(t));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 1);
}

TEST_F(DeliveryGlueTest, AProviderLinkIsDownloadedIntoTheTasksResources) {
  // The server hands out a real PNG because the stored resource is checked for its measured width
  // and height; arbitrary bytes would not have them.
  auto png = taskdelivery::DecodeInlineDataURL(PngDataURL(200));
  ASSERT_TRUE(png) << png.error().Text();
  testing::FakeHttpServer host;
  host.Handle("/out.png", [&](const testing::FakeRequest&) {
    testing::FakeResponse resp;
    resp.body = png->bytes;
    resp.headers = {{"Content-Type", "image/png"}, {"ETag", "\"p1\""}};
    return resp;
  });
  auto svc = Make();
  const std::string url = host.URL("/out.png");
  const model::Task t = Succeeded("T-link", R"({"images":[{"url":")" + url + R"("}]})");
  ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(t));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE user_id = 'u1' AND kind = 'image' AND "
                  "mime_type = 'image/png' AND width = 4 AND height = 3"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 1);
  std::vector<json::object> outputs = Outputs("T-link");
  ASSERT_EQ(outputs.size(), 1u);
  // Once stored, the output refers to the resource and no longer to the provider's link.
  EXPECT_THAT(json::value_to<std::string>(outputs[0].at("providerArtifactRef")),
              ::testing::StartsWith("resource:"));
  // Delivered again, the stored file is found under its key.
  ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(t));
  // Still a single request after two deliveries: the second one did not go back to the provider.
  EXPECT_EQ(host.RequestCount(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
}

// The answer stalls after 1024 bytes, so the delivery can end only because the pause cancels it.
TEST_F(DeliveryGlueTest, PausingASucceededTaskStopsItsRunningDownload) {
  testing::FakeHttpServer host;
  host.Handle("/out.png", HeldPng(1024));
  auto svc = Make();
  const model::Task t =
      Succeeded("T-slow", R"({"images":[{"url":")" + host.URL("/out.png") + R"("}]})");
  Status delivered;
  // The delivery blocks inside the download and so needs a thread of its own. Its status is
  // written there and may be read only after the join.
  std::jthread delivery([&] { delivered = svc->TaskOutputs()->DeliverSucceededTask(t); });
  // Pausing before the request has reached the server could meet a download that has not begun,
  // and the test would then prove nothing about stopping one.
  ASSERT_TRUE(host.WaitForRequests(1));
  auto paused = svc->GenerationDownloads().Pause(t, model::kTaskStageDeliveryPaused);
  ASSERT_TRUE(paused) << paused.error().Text();
  delivery.join();
  EXPECT_FALSE(delivered);
  auto row = repository::LoadTaskByID(repo_, "T-slow", "u1");
  ASSERT_TRUE(row);
  // A pause touches the stage only. The task itself stays succeeded, since the generation is done
  // and just its file is missing.
  EXPECT_EQ(row->status, model::kTaskStatusSucceeded);
  EXPECT_EQ(row->stage, model::kTaskStageDeliveryPaused);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  // The partial stays for the resume.
  EXPECT_EQ(host.RequestCount(), 1u);
  // Resume is given the reloaded row, which carries the paused stage; the earlier copy of the task
  // does not.
  auto resumed = svc->GenerationDownloads().Resume(*row);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->stage, "正在取回结果");
}

TEST_F(DeliveryGlueTest, AProviderLinkThatFailsWaitsForALaterAttempt) {
  testing::FakeHttpServer host;
  host.SetDefault(
      [](const testing::FakeRequest&) { return testing::FakeResponse::Text(404, "no"); });
  auto svc = Make();
  const std::string url = host.URL("/out.png");
  const model::Task t = Succeeded("T-link", R"({"images":[{"url":")" + url + R"("}]})");
  Status st = svc->TaskOutputs()->DeliverSucceededTask(t);
  ASSERT_FALSE(st);
  std::vector<json::object> outputs = Outputs("T-link");
  ASSERT_EQ(outputs.size(), 1u);
  // The output row exists although nothing was stored. It keeps the provider's link as its
  // reference, so a later attempt still knows what to fetch.
  EXPECT_EQ(outputs[0].at("materializationErrorCode"), json::value("persist_failed"));
  EXPECT_EQ(outputs[0].at("providerArtifactRef"), json::value(url));
  // The attempt is recorded, so the recovery pass waits its back-off
  // instead of retrying on every tick.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects WHERE task_id = 'T-link' AND kind = "
                  "'delivery_settled' AND status = 'pending' AND attempts = 1 AND last_error "
                  "LIKE '%404%'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(host.RequestCount(), 1u);
}

// A result link that answers a sign-in page is the host's answer, not a
// passing fault: it is asked once more after the back-off, and when the
// same page comes again the output is settled for good, with the reason in
// words as the task's stage and a new generation offered. Nothing of the
// page stays in the download cache.
TEST_F(DeliveryGlueTest, ALinkThatAnswersAPageIsAskedOnceMoreThenSettledForGood) {
  testing::FakeHttpServer host;
  host.Handle("/out.png", [](const testing::FakeRequest&) {
    testing::FakeResponse resp;
    resp.body = "<!doctype html><html><body><form>Sign in</form></body></html>";
    resp.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return resp;
  });
  auto svc = Make();
  const std::string url = host.URL("/out.png");
  const model::Task t = Succeeded("T-page", R"({"images":[{"url":")" + url + R"("}]})");
  // The type is quoted without its parameters: "text/html; charset=utf-8" from the server appears
  // as "text/html". The same sentence is expected as the error, the recorded last error and
  // finally the stage.
  const std::string refusal = "图片结果无效：text/html";
  auto cache_files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code form a cache folder that does not exist gives an empty list instead of
    // an exception.
    for (const auto& e :
         std::filesystem::directory_iterator(dir_.path() / "cache" / "artifact-downloads", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };
  auto view = [&] {
    auto v = svc->TaskService().Get("u1", "T-page");
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : model::Task{};
  };

  Status first = svc->TaskOutputs()->DeliverSucceededTask(t);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), refusal);
  std::vector<json::object> outputs = Outputs("T-page");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].at("materializationErrorCode"), json::value("result_not_media"));
  // After the first page the failure still counts as retryable, and the effect stays pending with
  // one attempt.
  EXPECT_EQ(view().result_state, "FAILED_RETRYABLE");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects WHERE task_id = 'T-page' AND kind = "
                  "'delivery_settled' AND status = 'pending' AND attempts = 1 AND last_error = ?",
                  {refusal}),
            1);
  EXPECT_THAT(cache_files(), ::testing::IsEmpty());

  // Within the back-off the recovery pass leaves the task alone.
  ASSERT_TRUE(svc->GenerationDeliverer().RecoverIncomplete(0));
  EXPECT_EQ(host.RequestCount(), 1u);

  // Fifteen seconds carries the clock past the first back-off. The pass then reports success even
  // though the link failed again, because an output settled for good leaves nothing owed.
  clock_.Advance(std::chrono::seconds(15));
  ASSERT_TRUE(svc->GenerationDeliverer().RecoverIncomplete(0));
  EXPECT_EQ(host.RequestCount(), 2u);
  outputs = Outputs("T-page");
  ASSERT_EQ(outputs.size(), 1u);
  // The code moves from result_not_media, which waits for another try, to
  // unsupported_result_shape, which is final. The link is kept as the reference.
  EXPECT_EQ(outputs[0].at("materializationErrorCode"), json::value("unsupported_result_shape"));
  EXPECT_EQ(outputs[0].at("providerArtifactRef"), json::value(url));
  const model::Task settled = view();
  // The generation did succeed, so the status stays so; the lost file shows in the result state,
  // the stage and the outcome.
  EXPECT_EQ(settled.status, "succeeded");
  EXPECT_EQ(settled.result_state, "FAILED_PERMANENT");
  EXPECT_EQ(settled.stage, refusal);
  ASSERT_TRUE(settled.outcome);
  EXPECT_EQ(settled.outcome->phase, "failed");
  EXPECT_EQ(settled.outcome->regenerate, "confirm");
  EXPECT_EQ(settled.outcome->reason, "result_unrecoverable");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects WHERE task_id = 'T-page' AND kind = "
                  "'delivery_settled' AND status = 'settled'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_THAT(cache_files(), ::testing::IsEmpty());

  // Settled: no later pass, nor a delivery asked for again, fetches it.
  clock_.Advance(std::chrono::minutes(30));
  // Half an hour is far beyond any wait seen here, so an unchanged request count means the task is
  // settled and not merely waiting.
  ASSERT_TRUE(svc->GenerationDeliverer().RecoverIncomplete(0));
  ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(Reloaded("T-page")));
  EXPECT_EQ(host.RequestCount(), 2u);
  EXPECT_EQ(view().stage, refusal);
}

// Only pages in a row settle an output: another answer between them (here
// a missing file) starts their count again.
TEST_F(DeliveryGlueTest, AnotherFailureBetweenTwoPagesStartsTheirCountAgain) {
  // Counted in the server's handler and read by the test, hence atomic. Call 2 answers 404; calls
  // 1, 3 and 4 answer the page.
  std::atomic<int> calls = 0;
  testing::FakeHttpServer host;
  host.Handle("/out.png", [&](const testing::FakeRequest&) {
    if (++calls == 2) return testing::FakeResponse::Text(404, "gone for now");
    testing::FakeResponse resp;
    resp.body = "<html><body>Sign in</body></html>";
    resp.headers = {{"Content-Type", "text/html"}};
    return resp;
  });
  auto svc = Make();
  const model::Task t =
      Succeeded("T-mixed", R"({"images":[{"url":")" + host.URL("/out.png") + R"("}]})");
  std::vector<std::string> codes;
  ASSERT_FALSE(svc->TaskOutputs()->DeliverSucceededTask(t));
  // Each round notes the code left by the previous attempt, then moves past its back-off and tries
  // again. The waits double because the attempts go on adding up, even where the count of pages
  // starts over.
  for (int wait : {15, 30, 60}) {
    codes.push_back(
        json::value_to<std::string>(Outputs("T-mixed")[0].at("materializationErrorCode")));
    clock_.Advance(std::chrono::seconds(wait));
    (void)svc->GenerationDeliverer().RecoverIncomplete(0);
  }
  // The fourth attempt's code is read after the loop. Traced: page, 404, page, page. The third
  // answer is the first page of a new row and stays retryable; the fourth is the second in that
  // row and settles the output.
  codes.push_back(
      json::value_to<std::string>(Outputs("T-mixed")[0].at("materializationErrorCode")));
  EXPECT_EQ(codes, (std::vector<std::string>{"result_not_media", "persist_failed",
                                             "result_not_media", "unsupported_result_shape"}));
  EXPECT_EQ(calls.load(), 4);
}

// Closing the program while a result's answer has come but none of its
// bytes leaves no empty partial in the download cache.
TEST_F(DeliveryGlueTest, ClosingBeforeTheFirstByteLeavesNoPartial) {
  testing::FakeHttpServer host;
  // Zero bytes sent: the headers arrive, the files are created, and the body never starts.
  host.Handle("/out.png", HeldPng(0));
  auto svc = Make();
  const model::Task t =
      Succeeded("T-held", R"({"images":[{"url":")" + host.URL("/out.png") + R"("}]})");
  const std::filesystem::path cache = dir_.path() / "cache" / "artifact-downloads";
  auto files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };
  Status delivered;
  std::jthread delivery([&] { delivered = svc->TaskOutputs()->DeliverSucceededTask(t); });
  // The answer's head has made the partial and its sidecar.
  ASSERT_TRUE(testsupport::Eventually([&] { return files().size() == 2; }));
  // Closing cancels the running download through the cancel callback it registered with the
  // runtime, which frees the delivery thread for the join.
  runtime().CloseDownloads();
  delivery.join();
  EXPECT_FALSE(delivered);
  // Both files are gone, the partial and its sidecar: with no bytes received there is nothing a
  // later attempt could continue from.
  EXPECT_THAT(files(), ::testing::IsEmpty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
}

TEST_F(DeliveryGlueTest, TheRecoveryLoopDeliversAtItsTickAndLogsWhatItCouldNot) {
  testing::FakeHttpServer host;
  host.SetDefault(
      [](const testing::FakeRequest&) { return testing::FakeResponse::Text(404, "no"); });
  auto svc = Make(WithoutDispatcher);
  runtime().StartWorker();
  // Waiting until the loops sleep ensures their start passes are over before the two rows exist.
  // Otherwise a start pass might deliver them, or the advance below might come before a loop is
  // waiting on the clock.
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  // Written without a completion save: no wake-up, only the tick finds it.
  const model::Resource image = UploadedImage(*svc);
  // One task names a stored resource and can be completed; the other has a link that answers 404.
  // The failure of one must not keep the other from its asset.
  Succeeded("T-tick", R"({"images":[{"resourceId":")" + image.id + R"("}]})");
  Succeeded("T-link", R"({"images":[{"url":")" + host.URL("/out.png") + R"("}]})");
  const std::string asset_id = "generation_" + DigestHex("materialize:T-tick:0");
  EXPECT_FALSE(repository::Asset(repo_, asset_id));

  // Thirty seconds is the slow loop's period, and the slow job is the one that runs the delivery
  // recovery.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(testsupport::Eventually([&] { return bool(repository::Asset(repo_, asset_id)); }));
  // The expected text stops at the task id, so the test depends on which task and worker are named
  // and not on the wording of the failure.
  const std::string want =
      "generation delivery recovery paused: worker_id=" + runtime().WorkerID() +
      " error=task T-link";
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const std::string& line : Lines()) {
      if (line.find(want) != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
}

// Without a database there is no delivery, binding or completion save to
// hand a task to, and the deliverer refuses its recovery.
TEST_F(DeliveryGlueTest, AWorkspaceWithoutADatabaseDeliversNothing) {
  // The deliverer is built even without a repository, over an empty one, so asking for it below is
  // valid; its recovery answers with an error. The other three are null and callers have to check
  // for that.
  auto svc = Make([](ServiceOptions& o) { o.repo.reset(); });
  EXPECT_EQ(svc->TaskOutputs(), nullptr);
  EXPECT_EQ(svc->Completions(), nullptr);
  EXPECT_EQ(svc->OutputBinding(), nullptr);
  EXPECT_FALSE(svc->GenerationDeliverer().RecoverIncomplete(0));
}

}  // namespace
}  // namespace zolvex::app
