/*
 * Runs the delivery pass against a repository of the test fixture, with a scripted download port
 * and a clock the tests move by hand. A test stores a task row, hands it to a Deliverer and then
 * reads the rows, the stage and the settled mark back through the repository, so it checks what
 * was committed and not only the returned status. The fixture shares one store and one media
 * double among the Deliverers it makes, while the recovery cursor lives in each Deliverer.
 * Download attempts and task reads are counted by the two doubles below, which is how the tests
 * tell a skipped step from a repeated one.
 */
#include "tasks/taskdelivery/deliverer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>
#include <set>

#include "base/kernel/json.h"
#include "library/asset/service_test_support.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/tasks/task_effect_store.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/output_identity.h"
#include "tasks/taskdelivery/delivery_stages.h"
#include "tasks/taskdelivery/projection.h"

namespace zolvex::taskdelivery {
namespace {

// The task id whose stable ids are spelled out below (sha256 computed
// outside this code).
constexpr char kTask[] = "T-delivery-1";
// This and the version id belong to output index 0 of kTask. A different kTask means both have to
// be computed again.
constexpr char kAssetOfTask[] =
    "generation_5723eaa8d651f78d1db81239e64a225c04747eb7b824cacd15b15a6437cbdc8d";
constexpr char kVersionOfTask[] = "19ad3f8c7d9fee945bc6a9a5c5dae0cd";

// Persists remote artifacts as the download would, from bytes it is given
// per address; any other address fails with `failure`.
class ScriptedMedia final : public Media {
 public:
  // The service is borrowed and must outlive this object. In the fixture it does, since media_ is
  // a member of the derived class and is destroyed before the members of the base.
  explicit ScriptedMedia(asset::Service* service) : service_(service) {}
  Result<model::Resource> PersistRemoteArtifact(std::string_view user_id, std::string_view,
                                                std::string_view ref,
                                                std::string_view identity) const override {
    {
      // The attempt is noted before the address is looked up, so failed downloads count as well.
      // The lock covers this list only; a test changes bodies and failure between deliveries, not
      // during one.
      std::lock_guard lock(mu_);
      identities.push_back(std::string(identity));
    }
    // An exact match on the whole address, query included. A test makes a failing link succeed by
    // adding its bytes later.
    auto it = bodies.find(std::string(ref));
    if (it == bodies.end()) return Fail(failure);
    // Storing goes through the service under the identity, so the double has the port's property
    // that one identity yields one resource. The lambda borrows `it` and must not be kept beyond
    // this call.
    return service_->RecoverOwned(user_id, identity, [&]() -> Result<asset::RecoveredArtifact> {
      asset::RecoveredArtifact a;
      a.kind = "image";
      a.file_name = "a.png";
      a.mime_type = "image/png";
      a.size = static_cast<int64_t>(it->second.size());
      a.body = std::make_unique<asset::BytesBody>(it->second);
      return a;
    });
  }
  std::map<std::string, std::string> bodies;
  Error failure = Error::New("download failed");
  // Mutable, as is the list below, because the port's method is const and still has to record its
  // calls.
  mutable std::mutex mu_;
  mutable std::vector<std::string> identities;

 private:
  asset::Service* service_;
};

// Forwards to the repository store and records which tasks' outputs were
// read, which is what a delivery pass does first for every task it visits.
class VisitLog final : public Store, public DeliveryRecords {
 public:
  explicit VisitLog(std::shared_ptr<RepoStore> inner) : inner_(std::move(inner)) {}
  // Returns the log itself and not the inner store's records, otherwise reads made through
  // Records() would go past the log.
  const DeliveryRecords* Records() const override { return this; }
  // The inner store picks the store it passes to fn, and it knows nothing of this wrapper. Reads
  // made inside the transaction are therefore not logged.
  Status WithTx(const std::function<Status(const Store&)>& fn) const override {
    return inner_->WithTx(fn);
  }
  // The id is logged before the read, so a failed read still counts as a visit. One task may
  // appear several times in a row if its outputs are read more than once.
  Result<std::vector<model::Result>> GenerationOutputResults(std::string_view id) const override {
    std::lock_guard lock(mu_);
    visits.push_back(std::string(id));
    return inner_->GenerationOutputResults(id);
  }
  // The batch read is passed on without being logged; visits holds single-task reads only.
  Result<std::vector<model::Result>> GenerationOutputResultsForTasks(
      const std::vector<std::string>& ids) const override {
    return inner_->GenerationOutputResultsForTasks(ids);
  }
  Result<std::vector<model::AssetRepresentation>> AssetRepresentationsForTask(
      std::string_view id) const override {
    return inner_->AssetRepresentationsForTask(id);
  }
  Result<model::Resource> ResourceForUser(std::string_view u, std::string_view id) const override {
    return inner_->ResourceForUser(u, id);
  }
  Result<model::Resource> Resource(std::string_view id) const override {
    return inner_->Resource(id);
  }
  Result<model::Asset> Asset(std::string_view id) const override { return inner_->Asset(id); }
  Result<model::AssetVersion> AssetVersion(std::string_view id) const override {
    return inner_->AssetVersion(id);
  }
  Status CommitOwned(const OwnedDelivery& d) const override { return inner_->CommitOwned(d); }
  Result<std::vector<model::Task>> SucceededTasksForDelivery(std::string_view after,
                                                             int n) const override {
    return inner_->SucceededTasksForDelivery(after, n);
  }
  Status MarkDeliverySettled(std::string_view u, std::string_view t) const override {
    return inner_->MarkDeliverySettled(u, t);
  }
  Status RecordDeliveryAttemptFailure(std::string_view u, std::string_view t,
                                      std::string_view e) const override {
    return inner_->RecordDeliveryAttemptFailure(u, t, e);
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> visits;

 private:
  std::shared_ptr<RepoStore> inner_;
};

// Adds a store, a media double and task helpers to the asset service fixture, whose repository,
// service and clock it uses.
class DelivererTest : public asset::ServiceTest {
 protected:
  void SetUp() override {
    // The base has to be set up first, because the lines below already use repo_ and service_.
    ServiceTest::SetUp();
    // Stands in for the step that makes a task's input public. The prefix is a marker: an input {}
    // is stored as public:{}, which shows that the text went through this function.
    store_ = std::make_shared<RepoStore>(repo_, [](std::string_view input) -> Result<std::string> {
      return "public:" + std::string(input);
    });
    media_ = std::make_shared<ScriptedMedia>(service_.get());
  }
  // Deliverer holds a mutex and can be neither copied nor moved. Returning the temporary directly
  // works through guaranteed copy elision; a named local would not compile. Each call also starts
  // with an empty recovery cursor.
  Deliverer Make(bool with_media = false) {
    return Deliverer(store_, with_media ? media_ : nullptr, &clock_);
  }
  // A ready image resource of user "u".
  model::Resource Image(const std::string& bytes = "png-bytes") {
    asset::BytesBody body(bytes);
    auto r =
        service_->IngestUpload("u", Facts("image", "image/png", bytes.size(), "a.png"), &body, {});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. On failure the caller gets an empty resource and the test goes
    // on.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
  // The defaults describe a succeeded image task that still waits for its results and is bound to
  // node n1. The returned task is the local object and not a row read back, so after a delivery it
  // still carries the old stage and input.
  model::Task PutTask(std::string id, std::string result, std::string type = "zadavu_image",
                      std::string input = R"({"metadata":{"nodeId":"n1","source":"zadavu"}})",
                      std::string stage = std::string(kStageFetchingResults),
                      std::string status = "succeeded", std::string user = "u") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = std::move(user);
    t.type = std::move(type);
    t.status = std::move(status);
    t.stage = std::move(stage);
    t.prompt = "a red fox";
    t.result_json = std::move(result);
    t.input_json = std::move(input);
    t.progress = 100;
    auto st = repository::Create(repo_, t);
    EXPECT_TRUE(st) << st.error().Text();
    return t;
  }
  int64_t Rows(std::string_view table) {
    // A table name cannot be a bound SQL parameter, so it is formatted into the statement; the
    // callers pass literals.
    return Count(fmt::format("SELECT COUNT(*) FROM {}", table));
  }
  // Gives an empty list when the load fails, so a test that indexes the result relies on a row
  // being there.
  std::vector<task::CanonicalOutput> Stored(std::string_view task_id) {
    auto got = Make().LoadedOutputs(task_id);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<task::CanonicalOutput>{};
  }
  bool Settled(std::string_view task_id) {
    // A failed read also counts as not settled, so a false here does not tell the two apart.
    auto got = repository::IsTaskEffectSettled(
        repo_, {.task_id = task_id, .kind = model::kTaskEffectDeliverySettled});
    return got && *got;
  }

  std::shared_ptr<RepoStore> store_;
  std::shared_ptr<ScriptedMedia> media_;
};

TEST_F(DelivererTest, DeliversAnOutputOnceUnderItsStableIds) {
  const model::Resource image = Image();
  const model::Task t = PutTask(kTask, R"({"images":[{"resourceId":")" + image.id + R"("}]})");
  Deliverer d = Make();
  ASSERT_TRUE(d.Deliver(t));

  // Looked up by the spelled-out id and not through MaterializedAssetID. A change in how ids are
  // derived would leave existing rows behind under their old ids, and it shows up here.
  auto asset = repository::Asset(repo_, kAssetOfTask);
  ASSERT_TRUE(asset) << asset.error().Text();
  EXPECT_EQ(asset->user_id, "u");
  EXPECT_EQ(asset->primary_version_id, kVersionOfTask);
  EXPECT_EQ(asset->title, "生成图片");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_versions WHERE id = ? AND asset_id = ?",
                  {kVersionOfTask, kAssetOfTask}),
            1);
  auto doc = ParseJsonObject(asset->payload_json);
  ASSERT_TRUE(doc);
  const json::object& data = doc->at("data").as_object();
  EXPECT_EQ(data.at("dataUrl").as_string(), "/api/resources/" + image.id + "/file");
  EXPECT_FALSE(data.contains("durationMs"));
  EXPECT_EQ(data.at("width").as_int64(), 1);  // an unmeasured size is written as 1
  EXPECT_EQ(doc->at("metadata").as_object().at("nodeId").as_string(), "n1");

  std::vector<task::CanonicalOutput> outputs = Stored(kTask);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].materialized_asset_id, kAssetOfTask);
  // The key is built from the task id and the output index, here "materialize:T-delivery-1:0".
  EXPECT_EQ(outputs[0].effect_key, std::string("materialize:") + kTask + ":0");
  ASSERT_TRUE(outputs[0].target_binding);
  EXPECT_EQ(outputs[0].target_binding->node_id, "n1");
  // The last commit finished the stage and stored the public input.
  model::Task after = *repository::LoadTaskByID(repo_, kTask);
  EXPECT_EQ(after.stage, "生成完成");
  EXPECT_EQ(after.input_json, "public:" + t.input_json);
  EXPECT_TRUE(Settled(kTask));

  // One output gives one row in each of the four tables. The same counts after two more deliveries
  // show that repeating adds nothing.
  const std::vector<int64_t> before = {Rows("assets"), Rows("asset_versions"),
                                       Rows("asset_representations"), Rows("results")};
  EXPECT_EQ(before, (std::vector<int64_t>{1, 1, 1, 1}));
  // First the reloaded task, whose stage is already finished, then the copy from before the
  // delivery, which still claims to be fetching results.
  ASSERT_TRUE(d.Deliver(after));
  ASSERT_TRUE(d.Deliver(t));  // the stale copy finds the same rows
  EXPECT_EQ((std::vector<int64_t>{Rows("assets"), Rows("asset_versions"),
                                  Rows("asset_representations"), Rows("results")}),
            before);
}

TEST_F(DelivererTest, AVideoAssetNamesItsFileAndDuration) {
  asset::MediaFacts facts = Facts("video", "video/mp4", 9, "v.mp4");
  facts.width = 640;
  facts.height = 360;
  facts.duration_ms = 4200;
  asset::BytesBody body("mp4-bytes");
  auto video = service_->IngestUpload("u", facts, &body, {});
  ASSERT_TRUE(video) << video.error().Text();
  const model::Task t =
      PutTask("T-video", R"({"video":{"resourceId":")" + video->id + R"("}})", "zadavu_video");
  ASSERT_TRUE(Make().Deliver(t));
  auto asset = repository::Asset(repo_, task::MaterializedAssetID("T-video", 0));
  ASSERT_TRUE(asset) << asset.error().Text();
  EXPECT_EQ(asset->title, "生成视频");
  auto doc = ParseJsonObject(asset->payload_json);
  ASSERT_TRUE(doc);
  const json::object& data = doc->at("data").as_object();
  EXPECT_EQ(data.at("url").as_string(), "/api/resources/" + video->id + "/file");
  EXPECT_FALSE(data.contains("dataUrl"));
  // Compared with what the service stored and not with the 4200 given above, so the test holds
  // whatever the upload step makes of the facts. The width follows the same idea, with 1 in place
  // of an unknown size.
  EXPECT_EQ(data.at("durationMs").as_int64(), video->duration_ms);
  EXPECT_EQ(data.at("width").as_int64(), video->width > 0 ? video->width : 1);
  EXPECT_EQ(doc->at("source").as_string(), "生成任务");
}

TEST_F(DelivererTest, AResultWithoutMediaIsSettledAsUnsupported) {
  struct Case {
    std::string result, reason;
  };
  int n = 0;
  // Three ways to have no usable medium: an object without media fields, text that is not JSON,
  // and an image field of the wrong type. Each still leaves one row at index 0, so the failure is
  // on record and the task can settle.
  for (const Case& c : std::vector<Case>{{"{}", "missing_media_outputs"},
                                         {"not json", "invalid_result_json"},
                                         {R"({"image":7})", "unusable_image"}}) {
    const std::string id = "T-unsupported-" + std::to_string(n++);
    const model::Task t = PutTask(id, c.result);
    ASSERT_TRUE(Make().Deliver(t)) << c.result;
    std::vector<task::CanonicalOutput> outputs = Stored(id);
    ASSERT_EQ(outputs.size(), 1u) << c.result;
    EXPECT_EQ(outputs[0].output_index, 0);
    EXPECT_EQ(outputs[0].materialization_error_code, "unsupported_result_shape");
    // There is no link to keep in these cases, so the field carries the reason instead.
    EXPECT_EQ(outputs[0].provider_artifact_ref, c.reason);
    EXPECT_TRUE(Settled(id)) << c.result;
    EXPECT_EQ(repository::LoadTaskByID(repo_, id)->stage, "生成完成");
  }
  EXPECT_EQ(Rows("assets"), 0);
  // A text task without media has nothing to write.
  const model::Task text = PutTask("T-text", R"({"text":"hi"})", "zadavu_text");
  // Unlike the media tasks above, this one leaves no failure row: having no medium is normal for
  // it, and its delivery settles at once.
  ASSERT_TRUE(Make().Deliver(text));
  EXPECT_TRUE(Stored("T-text").empty());
  EXPECT_TRUE(Settled("T-text"));
}

TEST_F(DelivererTest, TasksThatAreNotDeliverableAreLeftAlone) {
  const model::Resource image = Image();
  const std::string result = R"({"image":"resource:)" + image.id + R"("})";
  const model::Task failed =
      PutTask("T-failed", result, "zadavu_image", "{}", "任务失败", "failed");
  // This task did succeed; it is the stage "delivery_paused" alone that holds it back. It has to
  // stay unsettled, since settling would end a delivery that has not happened.
  const model::Task paused = PutTask("T-paused", result, "zadavu_image", "{}", "delivery_paused");
  ASSERT_TRUE(Make().Deliver(failed));
  ASSERT_TRUE(Make().Deliver(paused));
  EXPECT_EQ(Rows("results"), 0);
  EXPECT_FALSE(Settled("T-paused"));
}

TEST_F(DelivererTest, ForeignResourcesAssetsAndUnfetchableLinksSettleWithoutAnAsset) {
  asset::BytesBody other_body("theirs");
  auto theirs =
      service_->IngestUpload("other", Facts("image", "image/png", 6, "b.png"), &other_body, {});
  ASSERT_TRUE(theirs);
  const model::Task foreign_resource =
      PutTask("T-foreign-res", R"({"image":"resource:)" + theirs->id + R"("})");
  ASSERT_TRUE(Make().Deliver(foreign_resource));
  // The resource exists but belongs to "other" while the task belongs to "u". Trying again cannot
  // change the owner, so the output is settled with its code.
  EXPECT_EQ(Stored("T-foreign-res")[0].materialization_error_code, "resource_foreign");
  EXPECT_TRUE(Settled("T-foreign-res"));

  const model::Resource image = Image();
  const model::Task foreign_asset =
      PutTask("T-foreign-asset", R"({"image":"resource:)" + image.id + R"("})");
  // Another user's asset is planted under the very id this delivery will derive. As inserts keep
  // an existing row, the delivery has to notice the owner, or the output would point at an asset
  // of someone else.
  model::Asset squatter;
  squatter.id = task::MaterializedAssetID("T-foreign-asset", 0);
  squatter.user_id = "other";
  ASSERT_TRUE(repository::Create(repo_, squatter));
  ASSERT_TRUE(Make().Deliver(foreign_asset));
  EXPECT_EQ(Stored("T-foreign-asset")[0].materialization_error_code, "asset_foreign");
  EXPECT_TRUE(Settled("T-foreign-asset"));

  const model::Task blob = PutTask("T-blob", R"({"image":"blob:https://page.example/1"})");
  // A media port is supplied on purpose: the empty identities list below then proves that a blob:
  // link is refused before any download is tried, and not merely for want of a port.
  ASSERT_TRUE(Make(true).Deliver(blob));
  std::vector<task::CanonicalOutput> out = Stored("T-blob");
  EXPECT_EQ(out[0].materialization_error_code, "unsupported_result_shape");
  EXPECT_EQ(out[0].provider_artifact_ref, "blob:https://page.example/1");
  EXPECT_TRUE(media_->identities.empty());
}

TEST_F(DelivererTest, AFailedDownloadKeepsTheOtherOutputsAndWaitsItsTurn) {
  // Only the first address has bytes; the second one falls through to `failure`, whose text
  // carries a signed link so that its removal can be checked below.
  media_->bodies["https://cdn.example/0.png"] = "first-png";
  media_->failure = Error::New(
      "远程资源下载失败：https://cdn.example/1.png?X-Amz-Signature=abcdef0123456789abcdef");
  const model::Task t = PutTask(
      "T-partial", R"({"images":["https://cdn.example/0.png","https://cdn.example/1.png"]})");
  Deliverer d = Make(true);
  Status st = d.Deliver(t);
  // The error is returned although the first output was committed. A failed status here does not
  // mean that nothing was written.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().find("远程资源下载失败") != std::string::npos);
  std::vector<task::CanonicalOutput> out = Stored("T-partial");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].materialized_asset_id.empty());
  EXPECT_EQ(out[1].materialization_error_code, "persist_failed");
  EXPECT_EQ(media_->identities, (std::vector<std::string>{"T-partial:0", "T-partial:1"}));
  EXPECT_FALSE(Settled("T-partial"));
  EXPECT_EQ(repository::LoadTaskByID(repo_, "T-partial")->stage, kStageFetchingResults);

  // The failure waits 15 s, and its stored text lost the signed query.
  auto effect = repository::FirstRecord<model::TaskEffect>(
      repo_, "WHERE task_id = ? AND kind = 'delivery_settled'",
      std::vector<sqldb::Value>{sqldb::Value("T-partial")});
  // The first check covers a failed read, the second a missing row.
  ASSERT_TRUE(effect && *effect);
  EXPECT_EQ((*effect)->status, "pending");
  EXPECT_EQ((*effect)->attempts, 1);
  // The clock has not moved since the delivery, so the time can be compared exactly.
  EXPECT_EQ((*effect)->next_attempt_at, clock_.Now() + std::chrono::seconds(15));
  EXPECT_NE((*effect)->last_error.find("远程资源下载失败"), std::string::npos);
  EXPECT_EQ((*effect)->last_error.find("abcdef0123456789"), std::string::npos)
      << (*effect)->last_error;

  // The retry downloads only what is missing and finishes the delivery.
  media_->bodies["https://cdn.example/1.png"] = "second-png";
  // Deliver does not wait for the back-off: the clock still stands where it was, yet the download
  // runs. Only the missing output is fetched, so two attempts become three.
  ASSERT_TRUE(d.Deliver(t));
  EXPECT_EQ(media_->identities.size(), 3u);
  EXPECT_TRUE(Settled("T-partial"));
  EXPECT_EQ(Rows("assets"), 2);
}

// A link that answers a page (the media port says so) waits its back-off
// once like any failed download; the next page from it settles the output
// without an asset, shows why as the task's stage and ends the retries.
TEST_F(DelivererTest, ALinkThatAnswersAPageTwiceInARowIsSettledForGood) {
  const std::string text = "图片结果无效：text/html";
  media_->bodies["https://cdn.example/0.png"] = "first-png";
  // The identity marks the error as a page answer while its text stays as it was. The delivery
  // decides by the identity, and the text is what the user gets to see.
  media_->failure = Error::WithIdentity(Error::New(text), kErrArtifactNotMedia);
  const model::Task t =
      PutTask("T-page", R"({"images":["https://cdn.example/0.png","https://cdn.example/login"]})");
  Deliverer d = Make(true);
  Status first = d.Deliver(t);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), text);
  // By output index: the rows' ids are digests.
  auto by_index = [&] {
    // Sorted so that out[0] is the good image and out[1] the page in the checks that follow.
    std::vector<task::CanonicalOutput> got = Stored("T-page");
    std::sort(got.begin(), got.end(),
              [](const auto& a, const auto& b) { return a.output_index < b.output_index; });
    return got;
  };
  std::vector<task::CanonicalOutput> out = by_index();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].materialized_asset_id.empty());
  EXPECT_EQ(out[1].materialization_error_code, "result_not_media");
  EXPECT_FALSE(Settled("T-page"));
  model::Task row = *repository::LoadTaskByID(repo_, "T-page");
  EXPECT_EQ(row.stage, kStageFetchingResults);
  EXPECT_EQ(task::ResultState(row.status, out, false), "FAILED_RETRYABLE");

  // The recovery pass waits out the back-off on the clock.
  ASSERT_TRUE(d.RecoverIncomplete(0));
  EXPECT_EQ(media_->identities.size(), 2u);
  // Exactly the 15 s of the first back-off, which shows that a task is due at that very moment and
  // not only after it.
  clock_.Advance(std::chrono::seconds(15));
  // This second page returns no error, because the output now has a terminal outcome. The third
  // identity is again "T-page:1"; the good image is not fetched a second time.
  ASSERT_TRUE(d.RecoverIncomplete(0));
  EXPECT_EQ(media_->identities, (std::vector<std::string>{"T-page:0", "T-page:1", "T-page:1"}));
  out = by_index();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].materialization_error_code, "unsupported_result_shape");
  EXPECT_EQ(out[1].provider_artifact_ref, "https://cdn.example/login");
  EXPECT_TRUE(Settled("T-page"));
  row = *repository::LoadTaskByID(repo_, "T-page");
  // The task stays succeeded, as the generation itself did. The failure shows in the stage, which
  // holds the error's text instead of the usual finished one, and in the projected result state.
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.stage, text);
  const Projection seen = Project(out, std::nullopt, false, row);
  EXPECT_EQ(seen.result_state, "FAILED_PERMANENT");
  EXPECT_EQ(seen.stage, text);
  EXPECT_EQ(seen.outcome.phase, "failed");
  EXPECT_EQ(seen.outcome.regenerate, "confirm");

  // Long after any back-off, neither the recovery pass nor a direct call downloads again: attempts
  // stay at three and the first image remains the only asset.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(d.RecoverIncomplete(0));
  ASSERT_TRUE(d.Deliver(row));
  EXPECT_EQ(media_->identities.size(), 3u);
  EXPECT_EQ(Rows("assets"), 1);
}

TEST_F(DelivererTest, WorkflowOutputsKeepOnlyTheirResultRows) {
  const model::Resource image = Image();
  const model::Task t = PutTask("T-flow", R"({"image":"resource:)" + image.id + R"("})",
                                "zadavu_image", R"({"workflowStepId":"step-1"})");
  ASSERT_TRUE(Make().Deliver(t));
  EXPECT_EQ(Rows("results"), 1);
  EXPECT_EQ(Rows("assets"), 0);
  // The result row exists but the task stays open, so the recovery listing goes on returning it.
  // The paging test below depends on this.
  EXPECT_FALSE(Settled("T-flow"));
  EXPECT_EQ(Stored("T-flow")[0].resource_id, image.id);
}

TEST_F(DelivererTest, RecoveryPagesThroughPendingTasksAndStartsOver) {
  const model::Resource image = Image();
  for (int i = 1; i <= 5; ++i) {
    // Workflow tasks are used because a delivery leaves them unsettled. Tasks that settle would
    // drop out of the listing, and the fourth pass could not meet the first two again.
    PutTask(fmt::format("T-page-{}", i), R"({"image":"resource:)" + image.id + R"("})",
            "zadavu_image", R"({"workflowStepId":"step"})");
  }
  auto log = std::make_shared<VisitLog>(store_);
  // One Deliverer serves all four passes, since the cursor is its member. With pages of two, the
  // passes see 1-2, 3-4 and then 5 alone; that short page resets the cursor, so the fourth sees
  // 1-2 again.
  Deliverer d(log, nullptr, &clock_);
  std::vector<std::vector<std::string>> passes;
  for (int pass = 0; pass < 4; ++pass) {
    log->visits.clear();
    ASSERT_TRUE(d.RecoverIncomplete(2));
    std::vector<std::string> seen;
    for (const std::string& id : log->visits) {
      // Drops adjacent repeats, so the comparison is about which tasks a pass visits and not how
      // often it reads each.
      if (seen.empty() || seen.back() != id) seen.push_back(id);
    }
    passes.push_back(seen);
  }
  EXPECT_EQ(passes, (std::vector<std::vector<std::string>>{{"T-page-1", "T-page-2"},
                                                           {"T-page-3", "T-page-4"},
                                                           {"T-page-5"},
                                                           {"T-page-1", "T-page-2"}}));
}

TEST_F(DelivererTest, StoredOutputReadersAndViews) {
  model::Result good, bad;
  good.id = "r1";
  good.task_id = "T-a";
  good.payload = R"({"outputIndex":0,"mediaType":"image","targetBinding":{"nodeId":" "}})";
  bad.id = "r2";
  bad.task_id = "T-b";
  // An unfinished array does not parse. The error must stay with T-b and leave the outputs of T-a
  // readable.
  bad.payload = "[";
  StoredOutputs stored = DecodeStoredOutputsByTask({good, bad});
  ASSERT_EQ(stored.outputs.size(), 1u);
  EXPECT_EQ(stored.errors.count("T-b"), 1u);
  std::vector<model::TaskOutput> views = ModelTaskOutputs(stored.outputs["T-a"]);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_FALSE(views[0].target_binding);  // a blank binding is left out

  // Without a store, reads give an empty success and Deliver returns without error, even for a
  // task that would otherwise get a failure row.
  Deliverer none(nullptr, nullptr, &clock_);
  auto empty = none.LoadedOutputsForTasks({"T-a"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->outputs.empty());
  const model::Task t = PutTask("T-none", "{}");
  EXPECT_TRUE(none.Deliver(t));
  // A RepoStore without a repository refuses the transaction. The callback itself returns Ok, so
  // the failure can only come from the store.
  EXPECT_FALSE(RepoStore().WithTx([](const Store&) -> Status { return Ok(); }));
}

}  // namespace
}  // namespace zolvex::taskdelivery
