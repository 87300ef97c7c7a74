#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "library/resource/task_completions.h"
#include "providers/generation/image/local_mask.h"
#include "providers/generation/json_map.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/output_identity.h"
#include "tasks/taskbinding/output_binder.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "tasks/taskdelivery/deliverer.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

class GeneratedMediaTest : public testsupport::AppServiceTest {
 protected:
  static std::string Png(int w, int h, uint8_t shade, uint8_t alpha = 255) {
    generation::RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4, shade)};
    for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = alpha;
    auto url = generation::LocalMaskPNG(img);
    EXPECT_TRUE(url) << url.error().Text();
    return url ? *url : "";
  }
  model::Task Task(const std::string& id, const std::string& status, const std::string& input,
                   const std::string& result = "") {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = status;
    t.input_json = input;
    t.result_json = result;
    t.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  void Policy(int generated_file_mb) {
    Exec("INSERT OR REPLACE INTO system_settings (key, value_json) VALUES ('runtime_policy', ?)",
         {R"({"resource":{"generatedFileMB":)" + std::to_string(generated_file_mb) + "}}"});
  }
  // A ready 8x6 PNG resource of u1.
  model::Resource Image(Application& svc, uint8_t shade) {
    const std::string url = Png(8, 6, shade);
    auto bytes = Base64DecodePadded(std::string_view(url).substr(url.find(',') + 1));
    EXPECT_TRUE(bytes);
    asset::BytesBody body(bytes ? *bytes : "");
    asset::MediaFacts facts;
    facts.kind = "image";
    facts.file_name = "shade.png";
    facts.media_type = "image/png";
    facts.size = bytes ? static_cast<int64_t>(bytes->size()) : 0;
    auto r = svc.ResourceService().UploadLocalFile("u1", facts, &body, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
};

TEST_F(GeneratedMediaTest, IngestIsOneSpanOfTheTasksTrace) {
  auto svc = Make();
  const model::Task t = Task("T-span", "running", "{}");
  json::object good{{"image", json::object{{"dataUrl", Png(2, 2, 10)}}}};
  ASSERT_TRUE(svc->Generation().PersistTaskGeneratedMediaResult(generation::JsonMap(good), t));
  json::object bad{{"image", json::object{{"dataUrl", "data:image/png;base64,@@@@"}}}};
  auto refused = svc->Generation().PersistTaskGeneratedMediaResult(generation::JsonMap(bad), t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);

  supporttrace::SnapshotResult snap = diagnostics().TraceSnapshot(
      "u1", clock_.Now() - std::chrono::hours(1), clock_.Now() + std::chrono::hours(1));
  std::vector<supporttrace::Event> ends;
  for (const supporttrace::Event& e : snap.snapshot.events) {
    if (e.name == "generation.persist" && e.phase == "end") ends.push_back(e);
  }
  ASSERT_EQ(ends.size(), 2u);
  for (const supporttrace::Event& e : ends) {
    EXPECT_EQ(e.trace_id, t.trace_id);
    EXPECT_EQ(e.fields.task_id, "T-span");
  }
  EXPECT_EQ(ends[0].status, "ok");
  EXPECT_EQ(ends[1].status, "error");
  EXPECT_EQ(ends[1].fields.reason, "operation_failed");
}

TEST_F(GeneratedMediaTest, TheSizeLimitIsThePolicyOfEachCall) {
  // Outside the local mode the stored policy applies.
  auto svc = Make([](ServiceOptions& o) { o.mode = ""; });
  const std::string big =
      "data:image/png;base64," + std::string((1536 * 1024 / 3) * 4, 'A');  // 1.5 MiB decoded
  json::object raw{{"image", json::object{{"dataUrl", big}}}};
  const model::Task t = Task("T-big", "running", "{}");
  const model::Task done =
      Task("T-big-done", "succeeded", "{}", R"({"images":[{"url":")" + big + R"("}]})");

  Policy(1);
  auto refused = svc->Generation().PersistTaskGeneratedMediaResult(generation::JsonMap(raw), t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "单个生成资源超过 1MB");
  // The delivery decodes inline outputs within the same limit.
  Status delivered = svc->TaskOutputs()->DeliverSucceededTask(done);
  ASSERT_FALSE(delivered);
  EXPECT_NE(delivered.error().Text().find("单个生成资源超过 1MB"), std::string::npos)
      << delivered.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);

  Policy(2);
  EXPECT_EQ(*svc->Generation().GeneratedMediaMaxBytes(), 2 * 1048576);
  ASSERT_TRUE(svc->Generation().PersistTaskGeneratedMediaResult(generation::JsonMap(raw), t));
  ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(done));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 2);
}

TEST_F(GeneratedMediaTest, ACompletedLocalRepaintStoresItsCompositeAsAResource) {
  auto svc = Make();
  // An 8x6 source repainted inside (2,2)-(6,5); the provider answered with
  // a 4x4 image.
  generation::RgbaImage mask{8, 6, std::vector<uint8_t>(8 * 6 * 4, 0)};
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool painted = x >= 2 && x < 6 && y >= 2 && y < 5;
      mask.pixels[(size_t(y) * 8 + size_t(x)) * 4 + 3] = painted ? 0 : 255;
    }
  }
  json::object input{
      {"mode", "image"},
      {"prompt", "换成蓝天"},
      {"referenceImages", json::array{json::object{{"dataUrl", Png(8, 6, 40)}}}},
      {"mask", json::object{{"dataUrl", *generation::LocalMaskPNG(mask)}}},
      {"metadata", json::object{{"maskEditMode", "local-composite"}, {"nodeId", "n1"}}}};
  model::Task t = Task("T-mask", "running", WriteJson(input));
  const std::string raw =
      WriteJson(json::object{{"images", json::array{json::object{{"dataUrl", Png(4, 4, 250)}}}}});

  ASSERT_TRUE(svc->Completions()->Save(t, raw, "", false));
  auto saved = ParseJsonObject(repository::LoadTaskByID(repo_, "T-mask")->result_json);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("localMaskComposited"), json::value(true));
  const json::object& image = saved->at("images").as_array()[0].as_object();
  const std::string id(image.at("resourceId").as_string());
  EXPECT_EQ(image.at("dataUrl").as_string(), "/api/resources/" + id + "/file");
  // Stored at the source's size under the task's durable identity (the
  // store keeps its digest).
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = ? AND upload_key = ? AND width = 8 "
                  "AND height = 6",
                  {id, task::Sha256Hex("T-mask:inline:/images/0")}),
            1);

  // Any other completion stores its result as it came.
  model::Task plain = Task("T-plain", "running", "{}");
  ASSERT_TRUE(svc->Completions()->Save(plain, raw, "", false));
  EXPECT_EQ(repository::LoadTaskByID(repo_, "T-plain")->result_json, raw);
}

class SeedreamNodesTest : public GeneratedMediaTest {
 protected:
  // The canvas z1 with two image nodes that asked for a task each.
  void Canvas() {
    auto node = [](const char* id, const char* task, int y) {
      return json::object{{"id", id},
                          {"type", "image"},
                          {"title", "R"},
                          {"position", json::object{{"x", 100}, {"y", y}}},
                          {"width", 300},
                          {"height", 200},
                          {"metadata", json::object{{"taskId", task}}}};
    };
    json::object doc{{"id", "z1"},
                     {"title", "T"},
                     {"revision", 0},
                     {"nodes", json::array{node("root", "T-sd", 50), node("one", "T-one", 2000)}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  model::Task SeedreamTask(const std::string& id, const std::string& node,
                           const std::vector<model::Resource>& images) {
    json::array list;
    for (const model::Resource& r : images) list.push_back(json::object{{"resourceId", r.id}});
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.model = "doubao-seedream-4-0-250828";
    t.project_id = "z1";
    t.status = "succeeded";
    t.stage = "任务完成";
    t.input_json = R"({"metadata":{"nodeId":")" + node + R"("}})";
    t.result_json = WriteJson(json::object{{"images", std::move(list)}});
    EXPECT_TRUE(repository::Create(repo_, t));
    // Delivered without the binding pass that follows a delivery, which
    // would prepare the nodes before the test has shaped the outputs.
    EXPECT_TRUE(svc_->GenerationDeliverer().Deliver(t));
    return t;
  }
  int64_t Revision() { return *canvas().UserZadavuProjectRevision("u1", "z1"); }
  std::map<std::string, json::object> Nodes() {
    std::map<std::string, json::object> out;
    auto doc = canvas().LoadZadavuDoc("u1", "z1");
    EXPECT_TRUE(doc) << doc.error().Text();
    if (!doc) return out;
    for (const json::value& n : doc->at("nodes").as_array()) {
      out[std::string(n.at("id").as_string())] = n.as_object();
    }
    return out;
  }
  std::unique_ptr<Application> svc_;
};

TEST_F(SeedreamNodesTest, EachFurtherImageGetsANodeOfItsOwnInIndexOrder) {
  svc_ = Make();
  Canvas();
  std::vector<model::Resource> images;
  for (uint8_t shade : {10, 20, 30, 40, 50}) images.push_back(Image(*svc_, shade));

  // One image has nothing to spread out.
  const model::Task one = SeedreamTask("T-one", "one", {images[4]});
  const int64_t before = Revision();
  ASSERT_TRUE(svc_->OutputBinding()->PrepareSeedreamOutputNodes(one));
  EXPECT_EQ(Revision(), before);

  const model::Task t = SeedreamTask("T-sd", "root", {images[0], images[1], images[2], images[3]});
  // Output 3's asset was edited to show another file: it keeps that file and
  // gets no node.
  Exec(
      "UPDATE assets SET payload_json = ? WHERE id = ?",
      {R"({"data":{"storageKey":"resource:someone-else"}})", task::MaterializedAssetID("T-sd", 3)});
  ASSERT_TRUE(svc_->OutputBinding()->PrepareSeedreamOutputNodes(t));

  std::map<std::string, json::object> nodes = Nodes();
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_FALSE(nodes.contains("image-output-T-sd-3"));
  const json::object& root = nodes["root"].at("metadata").as_object();
  EXPECT_EQ(root.at("generationOutputNodeIds"),
            (json::array{"root", "image-output-T-sd-1", "image-output-T-sd-2"}));
  EXPECT_EQ(root.at("storageKey"), json::value("resource:" + images[0].id));
  for (int k : {1, 2}) {
    SCOPED_TRACE(k);
    const json::object& m =
        nodes["image-output-T-sd-" + std::to_string(k)].at("metadata").as_object();
    EXPECT_EQ(m.at("taskOutputIndex"), json::value(k));
    EXPECT_EQ(m.at("storageKey"), json::value("resource:" + images[size_t(k)].id));
    EXPECT_EQ(m.at("assetId"), json::value(task::MaterializedAssetID("T-sd", k)));
    EXPECT_EQ(m.at("generationEffectKeys"),
              (json::array{"attach-node:T-sd:image-output-T-sd-" + std::to_string(k) + ":" +
                           std::to_string(k)}));
  }
  // A task that is not a Seedream canvas task places nothing.
  model::Task other = t;
  other.model = "gpt-image-1";
  const int64_t placed = Revision();
  ASSERT_TRUE(svc_->OutputBinding()->PrepareSeedreamOutputNodes(other));
  EXPECT_EQ(Revision(), placed);
}

}  // namespace
}  // namespace zolvex::app
