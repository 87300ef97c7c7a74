// The plug-ins the repository ships in plugin-packages/, read by the
// runtime's own opening as the program reads them: every package file and
// shipped folder must parse, validate and load its providers, each official
// interface the generation code routes to must resolve to a declarative
// adapter, and each package file must be the packing of its sources under
// official/ (scripts/pack-plugins), so an edited manifest that was not
// packed again fails here rather than shipping the old one.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/runtime.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/plugin_package.h"
#include "providers/protocol/registry.h"
#include "providers/protocol/value.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Set by the build to the repository's own folder, so these tests read the real shipped files and
// not a temporary copy.
const fs::path kShippedRoot = ZX_PLUGIN_PACKAGES_DIR;

// The interfaces the image and video runners look up in the official
// plug-ins, each with the plug-in that carries it.
struct ShippedInterface {
  const char* plugin;
  // The name the registry resolves, which may differ from the plug-in that carries it:
  // "zolvex-plugin-jq8v" carries "jq8v-seedance-video".
  const char* protocol;
  // Must equal the one category in the adapter's metadata.
  const char* capability;
};
// One test uses this table twice: the plug-in column for what must be listed and enabled, the
// protocol column for what must resolve. A new row is covered by both.
constexpr ShippedInterface kShippedInterfaces[] = {
    {"volcengine-ark-image", "volcengine-ark-image", "image"},
    {"volcengine-ark-agent-plan-image", "volcengine-ark-agent-plan-image", "image"},
    {"grok-image", "grok-image", "image"},
    {"xai-video", "xai-video", "video"},
    {"gemini-veo", "gemini-veo", "video"},
    {"volcengine-ark-video", "volcengine-ark-video", "video"},
    {"volcengine-ark-agent-plan-video", "volcengine-ark-agent-plan-video", "video"},
    {"newapi-channel-2", "newapi-channel-2", "video"},
    {"newapi-channel-1", "newapi-channel-1", "video"},
    {"newapi", "newapi", "video"},
    {"volcengine-jimeng-video", "volcengine-jimeng-video", "video"},
    {"zolvex-plugin-jq8v", "jq8v-seedance-video", "video"},
    {"minimax-video", "minimax-video", "video"},
    {"novita-video", "novita-video", "video"},
    {"agnes-video", "agnes-video", "video"},
    {"openai-audio", "openai-audio", "audio"},
};

std::vector<fs::path> PackageFiles() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kShippedRoot)) {
    if (e.is_regular_file() && e.path().extension() == ".zolvex-plugin") out.push_back(e.path());
  }
  // The iteration order of a directory is unspecified; sorting keeps the order of the traces the
  // same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

class ShippedPackagesTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Set before any test calls Open(), so the runtime finds the shipped folder through the same
    // look-up hook that a program would fill.
    places_.official_dir = []() -> Result<fs::path> { return kShippedRoot; };
  }
};

TEST_F(ShippedPackagesTest, EveryPackageFileMatchesItsSourcesAndLoads) {
  const std::vector<fs::path> files = PackageFiles();
  // Without this an empty folder would let the loop below pass without checking anything.
  ASSERT_FALSE(files.empty()) << kShippedRoot;
  std::set<std::string> sources;
  for (const auto& e : fs::directory_iterator(kShippedRoot / "official")) {
    if (e.is_directory()) sources.insert(e.path().filename().string());
  }
  std::set<std::string> packed;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    // One name ties three things together: "grok-image.zolvex-plugin" must hold the manifest id
    // "grok-image" and have its source in official/grok-image/manifest.json.
    const std::string stem = file.stem().string();
    packed.insert(stem);
    auto bytes = ReadFileLimited(file, protocol::kPluginPackageMaxBytes);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    auto package = protocol::ParsePluginPackage(*bytes);
    ASSERT_TRUE(package) << package.error().Text();
    EXPECT_EQ(package->manifest.metadata.id, stem);
    auto source = ReadFileLimited(kShippedRoot / "official" / stem / "manifest.json",
                                  protocol::kPluginManifestMaxBytes);
    ASSERT_TRUE(source) << source.error().Text();
    // A byte comparison, so even a change of white space in the source manifest calls for packing
    // again.
    EXPECT_EQ(package->files.at("manifest.json"), *source)
        << "packed manifest differs from its source; run scripts/pack-plugins";
    // Parsing the package does not yet build its providers. Loading them from the raw manifest
    // does, and a package file without a single provider fails.
    auto providers = protocol::LoadInstalledProviders(package->manifest_raw);
    ASSERT_TRUE(providers) << providers.error().Text();
    EXPECT_FALSE(providers->empty());
  }
  // Compared as whole sets, so it fails in both directions: a source folder that was never packed
  // and a package whose source folder is gone.
  EXPECT_EQ(packed, sources) << "a source folder without its package file, or the reverse";
}

TEST_F(ShippedPackagesTest, TheShippedFoldersParseAsPackages) {
  for (std::string_view id : kBundledPluginIDs) {
    const fs::path dir = kShippedRoot / std::string(id);
    // A listed id may have no folder in the repository and is then skipped. The market is the
    // exception: it is parsed after the loop without this check and has to be there.
    if (!fs::exists(dir)) continue;
    SCOPED_TRACE(std::string(id));
    auto package = protocol::ParsePluginPackageDir(dir.string());
    ASSERT_TRUE(package) << package.error().Text();
    EXPECT_EQ(package->manifest.metadata.id, id);
    // Only loading is required here. Unlike the package files above, a shipped folder may come
    // without providers.
    EXPECT_TRUE(protocol::LoadInstalledProviders(package->manifest_raw));
  }
  auto market = protocol::ParsePluginPackageDir((kShippedRoot / "zolvex-plugin-market").string());
  ASSERT_TRUE(market) << market.error().Text();
  // Exactly one skill root is expected, and the entry names the folder that holds the skills, so
  // the skill's own folder is joined on below.
  ASSERT_EQ(market->skill_dirs.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(market->skill_dirs[0]) / "plugin-market" / "SKILL.md"));
}

TEST_F(ShippedPackagesTest, TheRuntimeOpensOnTheFolderWithEveryInterfaceDeclared) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  std::map<std::string, View> by_id;
  // The list is a temporary, so its views can be moved into the map. The id in the same call is
  // still intact when it is copied, because std::move is only a cast and a pair builds its key
  // before its value.
  for (View& v : rt->List()) by_id.emplace(v.manifest.id, std::move(v));
  // The market is added by hand because no row of the interface table names it. The set also
  // absorbs plug-ins that would be named twice.
  std::set<std::string> expected = {"zolvex-plugin-market"};
  for (const ShippedInterface& s : kShippedInterfaces) expected.insert(s.plugin);
  // Checks that the expected plug-ins are present, not that they are the only ones; a further
  // shipped plug-in does not fail here.
  for (const std::string& id : expected) {
    SCOPED_TRACE(id);
    auto it = by_id.find(id);
    ASSERT_NE(it, by_id.end());
    EXPECT_EQ(it->second.source, "official");
    EXPECT_EQ(it->second.status, "enabled");
    EXPECT_EQ(it->second.error, "");
  }
  auto registry = rt->Registry();
  ASSERT_TRUE(registry);
  for (const ShippedInterface& s : kShippedInterfaces) {
    SCOPED_TRACE(s.protocol);
    protocol::AdapterPtr adapter = registry->Resolve(s.protocol);
    ASSERT_TRUE(adapter);
    const protocol::Metadata md = adapter->Metadata();
    // "declarative" means the manifest alone describes the calls. An interface turned into a
    // module would still resolve but fail here.
    EXPECT_EQ(md.execution, "declarative");
    EXPECT_TRUE(md.enabled);
    // The size is asserted first, so that index 0 exists and a second category is noticed.
    ASSERT_EQ(md.categories.size(), 1u);
    EXPECT_EQ(md.categories[0], s.capability);
  }
}

// MiniMax and Novita read pictures inline, as Agnes does: a local first
// frame or character picture goes as a data address instead of being
// refused for want of a public one.
TEST_F(ShippedPackagesTest, MiniMaxNovitaAndAgnesTakePicturesInline) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto registry = rt->Registry();
  ASSERT_TRUE(registry);
  for (const char* id : {"minimax-video", "novita-video", "agnes-video"}) {
    SCOPED_TRACE(id);
    protocol::AdapterPtr adapter = registry->Resolve(id);
    ASSERT_TRUE(adapter);
    const auto transport = adapter->Metadata().media_transport;
    // Asserted before at(), which throws on a missing key. The metadata is only the promise; the
    // wire cases with a "data:" first frame show the same pictures arriving in the request body.
    ASSERT_TRUE(transport.contains("image"));
    EXPECT_EQ(transport.at("image"), "inline");
  }
}

TEST_F(ShippedPackagesTest, TheMarketCarriesAValidRegistryCopy) {
  // The answer is plain text and not a Result, so emptiness has to be looked at before the content
  // is judged.
  const std::string bytes = ReadLocalCuratedRegistryBaseline({}, places_);
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(ValidCuratedRegistryPayload(bytes));
  // A shipped copy without a time never outranks a fetched registry.
  auto decoded = DecodeCuratedRegistry(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->updated_at, "");
}

// What one shipped interface sends and reads. `body` lists the members of
// the create body to compare (canonical JSON, so 6 equals 6.0).
struct WireCase {
  const char* name;
  const char* protocol;
  // Edits a request that already has the capability "video" and the prompt "p". A case only states
  // what differs, and the image cases overwrite the capability.
  std::function<void(protocol::GenerationRequest&)> request;
  const char* method;
  const char* path;
  // The default prefix travels apart from the path: for the Ark video interface "/api/v3" is
  // expected here and "/contents/generations/tasks" as the path. It is empty for interfaces
  // without one.
  const char* path_prefix;
  // Members not listed are not checked. A member given as null has to be missing from the body or
  // null, which is how a case says that something must not be sent.
  const char* body;
  const char* create_reply;
  // Compared only for interfaces that are polled; the synchronous ones leave it empty.
  const char* task_id;
  const char* poll_path;  // "" for a synchronous interface
  const char* poll_reply;
  const char* status;
  const char* media_url;     // first result address, image or video
  const char* message = "";  // the reply's message, checked when given
};

// Builds a picture the way a request carries it: a "data:" address goes to data_url and anything
// else to url. The conditional yields one of the two fields as the target of the assignment.
// Testing `value` in the same statement works because std::move by itself does not empty it.
protocol::MediaReference Image(std::string value, std::string role = "") {
  protocol::MediaReference m;
  m.kind = "image";
  (value.starts_with("data:") ? m.data_url : m.url) = std::move(value);
  m.role = std::move(role);
  return m;
}

const WireCase kWireCases[] = {
    {"xai start frame", "xai-video",
     [](protocol::GenerationRequest& r) {
       // The part before "::" is dropped, so the body names only "grok-imagine-video". The case
       // sets no duration or size, and the body carries 6 seconds, 16:9 and 720p. The task id
       // "r/1" must be escaped to "r%2F1", or its slash would add a path segment.
       r.model = "xai::grok-imagine-video";
       r.images = {Image("https://m.example/a.png", "first_frame")};
     },
     "POST", "/v1/videos/generations", "",
     R"({"model":"grok-imagine-video","prompt":"p","duration":6,"aspect_ratio":"16:9",
         "resolution":"720p","image":{"url":"https://m.example/a.png"},"reference_images":null})",
     R"({"request_id":"r/1"})", "r/1", "/v1/videos/r%2F1",
     R"({"status":"done","video":{"url":"https://v.example/x.mp4","duration":6}})", "succeeded",
     "https://v.example/x.mp4"},
    {"xai references", "xai-video",
     [](protocol::GenerationRequest& r) {
       r.model = "grok-imagine-video";
       r.duration = 10;
       r.aspect_ratio = "9:16";
       // Without a role the pictures become references, in the order given, and "image" must stay
       // out. With the role first_frame in the case before, it is the other way round.
       r.images = {Image("https://m.example/a.png"), Image("https://m.example/b.png")};
     },
     "POST", "/v1/videos/generations", "",
     R"({"duration":10,"aspect_ratio":"9:16","image":null,
         "reference_images":[{"url":"https://m.example/a.png"},{"url":"https://m.example/b.png"}]})",
     R"({"request_id":"r2"})", "r2", "/v1/videos/r2", R"({"status":"pending"})", "pending", ""},
    {"gemini veo", "gemini-veo",
     [](protocol::GenerationRequest& r) {
       // The model is part of the path here and not of the body.
       r.model = "veo-3.0-generate-001";
       r.duration = 8;
       r.aspect_ratio = "16:9";
       // The data address is taken apart: "data:image/png;base64,AAAA" becomes the type
       // "image/png" and the data "AAAA". The task id is a whole operation name, and its slashes
       // stay as they are in the poll path, unlike xAI's id.
       r.images = {Image("data:image/png;base64,AAAA")};
     },
     "POST", "/v1beta/models/veo-3.0-generate-001:predictLongRunning", "",
     R"({"instances":[{"prompt":"p","image":{"inlineData":{"mimeType":"image/png","data":"AAAA"}}}],
         "parameters":{"aspectRatio":"16:9","durationSeconds":8}})",
     R"({"name":"models/veo-3.0-generate-001/operations/op1"})",
     "models/veo-3.0-generate-001/operations/op1",
     "/v1beta/models/veo-3.0-generate-001/operations/op1",
     R"({"name":"models/veo-3.0-generate-001/operations/op1","done":true,"response":{
         "generateVideoResponse":{"generatedSamples":[{"video":{"uri":"https://g.example/v"}}]}}})",
     "succeeded", "https://g.example/v"},
    {"gemini veo still running", "gemini-veo",
     [](protocol::GenerationRequest& r) { r.model = "veo-3.0-fast-generate-001"; }, "POST",
     "/v1beta/models/veo-3.0-fast-generate-001:predictLongRunning", "",
     R"({"instances":[{"prompt":"p"}],"parameters":{}})",
     R"({"name":"models/veo-3.0-fast-generate-001/operations/op2"})",
     "models/veo-3.0-fast-generate-001/operations/op2",
     "/v1beta/models/veo-3.0-fast-generate-001/operations/op2",
     R"({"name":"models/veo-3.0-fast-generate-001/operations/op2"})", "processing", ""},
    {"gemini veo refused", "gemini-veo",
     [](protocol::GenerationRequest& r) { r.model = "veo-3.0-generate-001"; }, "POST",
     "/v1beta/models/veo-3.0-generate-001:predictLongRunning", "", "{}",
     R"({"name":"models/veo-3.0-generate-001/operations/op3"})",
     "models/veo-3.0-generate-001/operations/op3",
     "/v1beta/models/veo-3.0-generate-001/operations/op3",
     R"({"done":true,"error":{"code":3,"message":"prompt blocked"}})", "failed", ""},
    {"ark video", "volcengine-ark-video",
     [](protocol::GenerationRequest& r) {
       r.model = "doubao-seedance-1-0-pro-250528";
       r.duration = 5;
       // The text comes first in the content and the picture follows with its role. A watermark
       // and generated audio that were not asked for must not be sent at all.
       r.images = {Image("https://m.example/a.png", "first_frame")};
     },
     "POST", "/contents/generations/tasks", "/api/v3",
     R"({"model":"doubao-seedance-1-0-pro-250528","content":[{"type":"text","text":"p"},
         {"type":"image_url","image_url":{"url":"https://m.example/a.png"},"role":"first_frame"}],
         "ratio":"16:9","resolution":"720p","duration":5,"watermark":null,"generate_audio":null})",
     R"({"id":"cgt-1"})", "cgt-1", "/contents/generations/tasks/cgt-1",
     R"({"id":"cgt-1","status":"succeeded","content":{"video_url":"https://ark.example/v.mp4"}})",
     "succeeded", "https://ark.example/v.mp4"},
    {"ark video refused", "volcengine-ark-video",
     [](protocol::GenerationRequest& r) { r.model = "doubao-seedance-1-0-pro-250528"; }, "POST",
     "/contents/generations/tasks", "/api/v3", R"({"content":[{"type":"text","text":"p"}]})",
     R"({"id":"cgt-2"})", "cgt-2", "/contents/generations/tasks/cgt-2",
     R"({"id":"cgt-2","status":"failed","error":{"code":"OutputVideoSensitiveContentDetected",
         "message":"sensitive"}})",
     "failed", ""},
    {"ark plan video", "volcengine-ark-agent-plan-video",
     [](protocol::GenerationRequest& r) { r.model = "doubao-seedance-1-0-lite-t2v"; }, "POST",
     "/contents/generations/tasks", "/api/plan/v3", R"({"duration":5})", R"({"id":"cgt-3"})",
     "cgt-3", "/contents/generations/tasks/cgt-3", R"({"id":"cgt-3","status":"running"})",
     "processing", ""},
    {"partner seedance", "jq8v-seedance-video",
     [](protocol::GenerationRequest& r) { r.model = "seedance-1-0-pro"; }, "POST",
     "/contents/generations/tasks", "/api/v3", R"({"model":"seedance-1-0-pro"})", R"({"id":"p-1"})",
     "p-1", "/contents/generations/tasks/p-1", R"({"id":"p-1","status":"queued"})", "pending", ""},
    {"newapi video generations", "newapi-channel-2",
     [](protocol::GenerationRequest& r) {
       r.model = "veo3";
       // The order is deliberate: the first frame comes second. "image" and "image_url" must pick
       // it by its role, while "image_urls" keeps the order of the request.
       r.images = {Image("https://m.example/r.png", "reference_image"),
                   Image("https://m.example/f.png", "first_frame")};
     },
     "POST", "/v1/video/generations", "",
     R"({"model":"veo3","prompt":"p","seconds":"6","aspect_ratio":"16:9",
         "image":"https://m.example/f.png","image_url":"https://m.example/f.png",
         "image_urls":["https://m.example/r.png","https://m.example/f.png"],"resolution":null})",
     R"({"task_id":"t1","status":"queued"})", "t1", "/v1/video/generations/t1",
     R"({"task_id":"t1","status":"succeeded","url":"https://n.example/v.mp4"})", "succeeded",
     "https://n.example/v.mp4"},
    {"newapi media task", "newapi-channel-1",
     [](protocol::GenerationRequest& r) {
       r.model = "wan2.5-i2v";
       // Listed members are compared whole, so "parameters" must hold exactly these four entries,
       // the watermark among them. The content holds only the text although the request has a
       // picture.
       r.watermark = true;
       r.images = {Image("https://m.example/a.png")};
     },
     "POST", "/v1/videos", "",
     R"({"model":"wan2.5-i2v","parameters":{"resolution":"720P","ratio":"16:9","duration":5,
         "watermark":true},"content":[{"type":"text","text":"p"}]})",
     R"({"task_id":"m1","status":"submitted"})", "m1", "/v1/videos/m1",
     R"({"task_id":"m1","status":"success","data":[{"url":"https://n.example/m.mp4"}]})",
     "succeeded", "https://n.example/m.mp4"},
    {"openai videos", "newapi",
     [](protocol::GenerationRequest& r) {
       r.model = "sora-2";
       // The number 8 goes out as the text "8", and SameJson would not accept a number in its
       // place.
       r.duration = 8;
       // A pixel size given as the aspect ratio is sent as "size", unchanged.
       r.aspect_ratio = "1280x720";
     },
     "POST", "/v1/videos", "", R"({"model":"sora-2","prompt":"p","seconds":"8","size":"1280x720"})",
     R"({"id":"video_1","object":"video","status":"queued"})", "video_1", "/v1/videos/video_1",
     R"({"id":"video_1","object":"video","status":"in_progress","progress":40})", "processing", ""},
    {"minimax start frame", "minimax-video",
     [](protocol::GenerationRequest& r) {
       r.model = "MiniMax-Hailuo-02";
       // The request sets a ratio, but together with a start frame it must not be sent; the body
       // lists it as null.
       r.aspect_ratio = "16:9";
       // Beside a first frame, the picture without a role is sent as a reference_image.
       r.images = {Image("https://m.example/a.png", "first_frame"),
                   Image("https://m.example/b.png")};
       // The resolution comes from the extra fields and reaches the body as written.
       r.extra["resolution"] = "1080P";
     },
     "POST", "/v2/video_generation", "",
     R"({"model":"MiniMax-Hailuo-02","prompt":"p","duration":6,"resolution":"1080P",
         "aspect_ratio":null,"content":[{"type":"text","text":"p"},
         {"type":"image_url","image_url":{"url":"https://m.example/a.png"},"role":"first_frame"},
         {"type":"image_url","image_url":{"url":"https://m.example/b.png"},"role":"reference_image"}]})",
     R"({"task_id":"mm-1","base_resp":{"status_code":0,"status_msg":"success"}})", "mm-1",
     "/v2/query/video_generation/mm-1",
     R"({"task_id":"mm-1","status":"Success","file":{"download_url":"https://mm.example/v.mp4"},
         "base_resp":{"status_code":0,"status_msg":"success"}})",
     "succeeded", "https://mm.example/v.mp4"},
    {"minimax local first frame inline", "minimax-video",
     [](protocol::GenerationRequest& r) {
       r.model = "MiniMax-Hailuo-02";
       // The local picture passes through unchanged as the "url" of the content entry. The reply's
       // "Queueing" reads as pending.
       r.images = {Image("data:image/png;base64,AAAA", "first_frame")};
     },
     "POST", "/v2/video_generation", "",
     R"({"content":[{"type":"text","text":"p"},
         {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"},"role":"first_frame"}]})",
     R"({"task_id":"mm-5"})", "mm-5", "/v2/query/video_generation/mm-5",
     R"({"task_id":"mm-5","status":"Queueing"})", "pending", ""},
    {"minimax duration from the request's extra", "minimax-video",
     [](protocol::GenerationRequest& r) {
       r.model = "MiniMax-Hailuo-02";
       r.duration = 6;
       // When both are set the extra field wins: 10 is sent, not the 6 from the request itself.
       r.extra["duration"] = 10;
     },
     "POST", "/v2/video_generation", "",
     R"({"duration":10,"content":[{"type":"text","text":"p"}]})", R"({"task_id":"mm-2"})", "mm-2",
     "/v2/query/video_generation/mm-2", R"({"task_id":"mm-2","status":"Queueing"})", "pending", ""},
    {"minimax address in a content object", "minimax-video",
     [](protocol::GenerationRequest& r) { r.model = "MiniMax-Hailuo-02"; }, "POST",
     "/v2/video_generation", "", "{}", R"({"task_id":"mm-4"})", "mm-4",
     "/v2/query/video_generation/mm-4",
     R"({"data":{"status":"finished","content":{"video_url":" https://mm.example/c.mp4 "}}})",
     "succeeded", "https://mm.example/c.mp4"},
    {"minimax failed", "minimax-video",
     [](protocol::GenerationRequest& r) { r.model = "MiniMax-Hailuo-02"; }, "POST",
     "/v2/video_generation", "", R"({"model":"MiniMax-Hailuo-02"})", R"({"task_id":"mm-3"})",
     "mm-3", "/v2/query/video_generation/mm-3",
     R"({"task_id":"mm-3","status":"Fail","base_resp":{"status_code":1026,"status_msg":"sensitive"}})",
     "failed", "", "sensitive"},
    {"novita image to video", "novita-video",
     [](protocol::GenerationRequest& r) {
       r.model = "kling-v2.1-i2v";
       r.aspect_ratio = "9:16";
       // Only one picture is sent, and it is the first in the list even though its role is
       // last_frame. The task id "n/1 a" goes into a query, so the slash becomes %2F and the blank
       // a plus sign.
       r.images = {Image("https://m.example/a.png", "last_frame"),
                   Image("https://m.example/b.png")};
     },
     "POST", "/v3/video/create", "",
     R"({"model_name":"kling-v2.1-i2v","prompt":"p","duration":5,"aspect_ratio":"9:16",
         "image_url":"https://m.example/a.png"})",
     R"({"task_id":"n/1 a"})", "n/1 a", "/v3/async/task-result?task_id=n%2F1+a",
     R"({"task":{"task_id":"n/1 a","status":"TASK_STATUS_SUCCEED"},
         "videos":[{"video_url":"https://nv.example/v.mp4","video_url_ttl":"3600"}]})",
     "succeeded", "https://nv.example/v.mp4"},
    {"novita local first frame inline", "novita-video",
     [](protocol::GenerationRequest& r) {
       r.model = "kling-v2.1-i2v";
       // The data address goes into the same "image_url" member as a public address would.
       r.images = {Image("data:image/png;base64,AAAA", "first_frame")};
     },
     "POST", "/v3/video/create", "",
     R"({"model_name":"kling-v2.1-i2v","image_url":"data:image/png;base64,AAAA"})",
     R"({"task_id":"n4"})", "n4", "/v3/async/task-result?task_id=n4",
     R"({"task":{"task_id":"n4","status":"TASK_STATUS_QUEUED"}})", "pending", ""},
    {"novita text only, queued", "novita-video",
     [](protocol::GenerationRequest& r) {
       r.model = "kling-v2.1-t2v";
       // A ratio of blanks counts as not set, so the body carries 16:9.
       r.aspect_ratio = "  ";
     },
     "POST", "/v3/video/create", "", R"({"duration":5,"aspect_ratio":"16:9","image_url":null})",
     R"({"task_id":"n2"})", "n2", "/v3/async/task-result?task_id=n2",
     R"({"task":{"task_id":"n2","status":"TASK_STATUS_QUEUED"}})", "pending", ""},
    {"novita failed", "novita-video", [](protocol::GenerationRequest& r) { r.model = "m"; }, "POST",
     "/v3/video/create", "", "{}", R"({"task_id":"n3"})", "n3", "/v3/async/task-result?task_id=n3",
     R"({"task":{"task_id":"n3","status":"TASK_STATUS_FAILED","reason":"blocked"}})", "failed", "",
     "blocked"},
    {"agnes 2.5 key frames", "agnes-video",
     [](protocol::GenerationRequest& r) {
       r.model = "agnes-video-2.5";
       // Sent as the text "10" in "seconds".
       r.duration = 10;
       // Written with a multiplication sign instead of an "x", and reduced to a ratio: 1280 and
       // 720 divided by 80 give 16:9.
       r.aspect_ratio = "1280×720";
       // Another spelling of a size the interface knows: the body must say "2K".
       r.resolution = "1440P";
       // The roles decide and not the order. The marked picture is the first frame, and the
       // unmarked one ahead of it becomes the last frame, which selects the keyframe mode and
       // keeps "images" out.
       r.images = {Image("data:image/png;base64,AAAA"),
                   Image("data:image/png;base64,BBBB", "first_frame")};
     },
     "POST", "/v1/videos", "",
     R"({"model":"agnes-video-2.5","prompt":"p","mode":"keyframe","seconds":"10","size":"2K",
         "aspect_ratio":"16:9","n":1,"first_frame":"data:image/png;base64,BBBB",
         "last_frame":"data:image/png;base64,AAAA","images":null,"seed":null})",
     R"({"video_id":"ag 1","status":"queued"})", "ag 1",
     "/agnesapi?video_id=ag+1&model_name=agnes-video-2.5",
     R"({"video_id":"ag 1","status":"completed","metadata":{"url":"https://ag.example/v.mp4"}})",
     "succeeded", "https://ag.example/v.mp4"},
    {"agnes 2.5 text only", "agnes-video",
     [](protocol::GenerationRequest& r) { r.model = "agnes-video-2.5-flash"; }, "POST",
     "/v1/videos", "",
     R"({"model":"agnes-video-2.5-flash","mode":"text","seconds":"5","size":"720P",
         "aspect_ratio":"16:9","n":1,"first_frame":null})",
     R"({"video_id":"ag2"})", "ag2", "/agnesapi?video_id=ag2&model_name=agnes-video-2.5-flash",
     R"({"video_id":"ag2","status":"generating"})", "processing", ""},
    {"agnes 2.5 references, address at the top", "agnes-video",
     [](protocol::GenerationRequest& r) {
       r.model = "agnes-video-2.5";
       // 720 by 1280 divided by 80 gives 9:16.
       r.aspect_ratio = "720x1280";
       // The role selects the reference mode, so the picture goes into "images" and not into
       // "first_frame".
       r.images = {Image("data:image/png;base64,AAAA", "reference_image")};
       protocol::MediaReference clip;
       clip.kind = "video";
       clip.url = "https://m.example/c.mp4";
       // Videos are sent as objects with a "url", while the pictures beside them are plain
       // strings.
       r.videos = {clip};
     },
     "POST", "/v1/videos", "",
     R"({"mode":"reference","aspect_ratio":"9:16","images":["data:image/png;base64,AAAA"],
         "videos":[{"url":"https://m.example/c.mp4"}],"first_frame":null,"audios":null})",
     R"({"video_id":"ag3","status":"pending"})", "ag3",
     "/agnesapi?video_id=ag3&model_name=agnes-video-2.5",
     R"({"status":"success","url":"https://ag.example/top.mp4"})", "succeeded",
     "https://ag.example/top.mp4"},
    {"agnes v2.0 key frames, failed", "agnes-video",
     [](protocol::GenerationRequest& r) {
       r.model = "agnes-video-v2.0";
       // This model counts frames instead of seconds: 5 seconds at 24 frames and one more make
       // 121.
       r.duration = 5;
       // Two pictures without roles are taken as key frames and go together under "extra_body";
       // the top-level "image" must then be missing. The failed reply carries its text in
       // "detail", which has to come back as the message.
       r.images = {Image("data:image/png;base64,AAAA"), Image("data:image/png;base64,BBBB")};
     },
     "POST", "/v1/videos", "",
     R"({"model":"agnes-video-v2.0","prompt":"p","frame_rate":24,"num_frames":121,
         "extra_body":{"image":["data:image/png;base64,AAAA","data:image/png;base64,BBBB"],
         "mode":"keyframes"},"image":null,"seconds":null,"size":null,"n":null})",
     R"({"video_id":"ag4","status":"queued"})", "ag4",
     "/agnesapi?video_id=ag4&model_name=agnes-video-v2.0",
     R"({"video_id":"ag4","status":"error","detail":"nsfw"})", "failed", "", "nsfw"},
    {"agnes finished without an address", "agnes-video",
     [](protocol::GenerationRequest& r) {
       r.model = "agnes-video-v2.0";
       // By the same sum 20 seconds would be 481 frames, but the body must carry 441.
       r.duration = 20;
       // A single picture goes into the top-level "image" and there is no "extra_body". The reply
       // claims success without an address, which has to be reported as failed, as there is
       // nothing to fetch.
       r.images = {Image("https://m.example/a.png")};
     },
     "POST", "/v1/videos", "",
     R"({"image":"https://m.example/a.png","num_frames":441,"frame_rate":24,"extra_body":null})",
     R"({"video_id":"ag5"})", "ag5", "/agnesapi?video_id=ag5&model_name=agnes-video-v2.0",
     R"({"video_id":"ag5","status":"succeeded"})", "failed", "", "Agnes 完成响应没有返回视频 URL"},
    {"seedream", "volcengine-ark-image",
     [](protocol::GenerationRequest& r) {
       // Overwrites the "video" that the test puts in before calling this function.
       r.capability = "image";
       r.model = "doubao-seedream-4-0-250828";
       // The size word comes in through the aspect ratio and goes out as "size".
       r.aspect_ratio = "2K";
       // The mask is left out of "image", and the other two keep their order, one as an address
       // and one inline.
       r.images = {Image("https://m.example/a.png"), Image("data:image/png;base64,BBBB"),
                   Image("data:image/png;base64,CCCC", "mask")};
       // The option is text, the body needs a boolean: "true" becomes true.
       r.output.options["watermark"] = "true";
     },
     "POST", "/images/generations", "/api/v3",
     R"({"model":"doubao-seedream-4-0-250828","prompt":"p","size":"2K",
         "image":["https://m.example/a.png","data:image/png;base64,BBBB"],
         "response_format":"b64_json","watermark":true})",
     R"({"data":[{"url":"https://ark.example/i.jpeg","size":"2048x2048"}]})", "", "", "",
     "succeeded", "https://ark.example/i.jpeg"},
    {"seedream on the plan", "volcengine-ark-agent-plan-image",
     [](protocol::GenerationRequest& r) {
       r.capability = "image";
       // With nothing chosen the watermark is sent as false and not left out, while picture and
       // size are missing. The reply holds the picture itself, so the case succeeds with an empty
       // address.
       r.model = "doubao-seedream-4-0-250828";
     },
     "POST", "/images/generations", "/api/plan/v3",
     R"({"image":null,"size":null,"watermark":false})", R"({"data":[{"b64_json":"iVBORw0KGgo="}]})",
     "", "", "", "succeeded", ""},
    {"grok images", "grok-image",
     [](protocol::GenerationRequest& r) {
       r.capability = "image";
       r.model = "grok-2-image";
       // The count becomes "n". The reply may hold an address even though the body asked for
       // b64_json.
       r.image_count = 2;
     },
     "POST", "/v1/images/generations", "",
     R"({"model":"grok-2-image","prompt":"p","n":2,"response_format":"b64_json"})",
     R"({"data":[{"url":"https://x.example/i.png"}]})", "", "", "", "succeeded",
     "https://x.example/i.png"},
};

TEST_F(ShippedPackagesTest, EachInterfaceBuildsItsProvidersRequestsAndReadsItsReplies) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto registry = rt->Registry();
  const Context ctx = Context::Background();
  // Plays one whole exchange per row without a network: build the create request, parse a canned
  // reply, and for polled interfaces build and parse the poll with the id from that reply.
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    protocol::AdapterPtr adapter = registry->Resolve(c.protocol);
    ASSERT_TRUE(adapter);
    protocol::RequestContext create;
    create.request.capability = "video";
    create.request.prompt = "p";
    // Runs after the defaults so that a case can replace them.
    c.request(create.request);
    auto spec = adapter->BuildCreate(ctx, create);
    ASSERT_TRUE(spec) << spec.error().Text();
    EXPECT_EQ(spec->method, c.method);
    // Path and prefix are compared apart, because a prefix merged into the path would otherwise go
    // unnoticed.
    EXPECT_EQ(spec->path, c.path);
    EXPECT_EQ(spec->default_path_prefix, c.path_prefix);
    EXPECT_TRUE(spec->Validate()) << spec->Validate().error().Text();
    auto parsed = ParseJson(c.body);
    ASSERT_TRUE(parsed) << c.body;
    auto want = protocol::ValueFromJson(*parsed);
    ASSERT_TRUE(want);
    for (const auto& member : want->AsObject()) {
      // A missing member is compared as a null value, which makes a null in the table mean "not
      // sent". With 6 in the table and no such member in the body, the check fails.
      const protocol::Value* got = spec->body.Find(member.key);
      EXPECT_TRUE(protocol::SameJson(got ? *got : protocol::Value(), member.value))
          << member.key << " in " << protocol::ValueJsonText(spec->body);
    }

    auto created = adapter->ParseCreate(ctx, c.create_reply);
    ASSERT_TRUE(created) << created.error().Text();
    protocol::PollContext poll;
    poll.model = create.request.model;
    // The original request goes along because a poll may need more than the id: the Agnes poll
    // address also names the model.
    poll.request = create.request;
    poll.task_id = created->task_id;
    // Starts from the create reply, which is the final answer of a synchronous interface. A poll
    // replaces all three values below.
    std::string status = created->status;
    std::string message = created->message;
    std::optional<protocol::Result> result = created->result;
    // Looks at the first character, since comparing the pointer with "" would compare addresses
    // and not text.
    if (*c.poll_path != '\0') {
      EXPECT_EQ(created->task_id, c.task_id);
      auto poll_spec = adapter->BuildPoll(ctx, poll);
      ASSERT_TRUE(poll_spec) << poll_spec.error().Text();
      EXPECT_EQ(poll_spec->method, "GET");
      EXPECT_EQ(poll_spec->path, c.poll_path);
      // The canned replies differ in shape on purpose. One from MiniMax nests its status under
      // "data" and has blanks around the address, which must come back trimmed.
      auto polled = adapter->ParsePoll(ctx, poll, c.poll_reply);
      ASSERT_TRUE(polled) << polled.error().Text();
      status = polled->status;
      message = polled->message;
      result = polled->result;
    }
    EXPECT_EQ(status, c.status);
    std::string url;
    if (result && !result->videos.empty()) url = result->videos[0].url;
    // Stays empty when the result holds inline data, which matches the empty address in the table.
    if (result && !result->images.empty()) url = result->images[0].url;
    EXPECT_EQ(url, c.media_url);
    if (*c.message != '\0') {
      EXPECT_EQ(message, c.message);
    }
  }
}

// Jimeng is an action API: every request is a signed POST to the origin,
// the action in the query, and a reply whose code says whether it worked.
TEST_F(ShippedPackagesTest, JimengSubmitsAndQueriesByAction) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  protocol::AdapterPtr jimeng = rt->Registry()->Resolve("volcengine-jimeng-video");
  ASSERT_TRUE(jimeng);
  auto* media_auth = jimeng->Capabilities().media_auth;
  // A null pointer here would mean that the adapter offers no signing for media, so it is asserted
  // before its type and service are read.
  ASSERT_NE(media_auth, nullptr);
  EXPECT_EQ(media_auth->MediaAuth().type, "volcengine-v4");
  EXPECT_EQ(media_auth->MediaAuth().service, "cv");
  const Context ctx = Context::Background();
  protocol::RequestContext create;
  create.request.capability = "video";
  create.request.model = "jimeng_t2v_v30";
  create.request.prompt = "p";
  // Becomes 241 frames in the body: 10 seconds at 24 frames and one more.
  create.request.duration = 10;
  create.request.aspect_ratio = "9:16";
  auto spec = jimeng->BuildCreate(ctx, create);
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(spec->method, "POST");
  EXPECT_EQ(spec->path, "/");
  EXPECT_TRUE(spec->origin_path);
  // A query value is a list, so this also requires that the action is given exactly once.
  EXPECT_EQ(spec->query["Action"], std::vector<std::string>{"CVSync2AsyncSubmitTask"});
  EXPECT_EQ(spec->query["Version"], std::vector<std::string>{"2022-08-31"});
  // The complete body as text with its keys sorted. Unlike the wire cases, a member too many fails
  // here.
  EXPECT_EQ(protocol::ValueJsonText(spec->body),
            R"({"aspect_ratio":"9:16","frames":241,"prompt":"p","req_key":"jimeng_t2v_v30"})");

  auto created = jimeng->ParseCreate(
      ctx, R"({"code":10000,"data":{"task_id":"7392616336519610409"},"message":"Success"})");
  ASSERT_TRUE(created) << created.error().Text();
  // The id is a string of 19 digits and has to stay one; as a floating-point number it would lose
  // its last digits.
  EXPECT_EQ(created->task_id, "7392616336519610409");
  EXPECT_EQ(created->status, "pending");
  protocol::PollContext poll;
  poll.model = create.request.model;
  poll.request = create.request;
  poll.task_id = created->task_id;
  auto poll_spec = jimeng->BuildPoll(ctx, poll);
  ASSERT_TRUE(poll_spec) << poll_spec.error().Text();
  // The poll is a POST as well, with the id in the body, which is why this interface is not a row
  // of the wire table that expects GET.
  EXPECT_EQ(poll_spec->method, "POST");
  EXPECT_EQ(poll_spec->query["Action"], std::vector<std::string>{"CVSync2AsyncGetResult"});
  EXPECT_EQ(protocol::ValueJsonText(poll_spec->body),
            R"({"req_key":"jimeng_t2v_v30","task_id":"7392616336519610409"})");
  struct Reply {
    const char* body;
    const char* status;
    const char* url;
  };
  // The code alone does not decide: "expired" comes with the success code 10000 and is still
  // failed. A refusal with another code and null data must be read as a failed task and not as a
  // parse error.
  const Reply replies[] = {
      {R"({"code":10000,"data":{"status":"in_queue"}})", "pending", ""},
      {R"({"code":10000,"data":{"status":"generating"}})", "processing", ""},
      {R"({"code":10000,"data":{"status":"done","video_url":"https://j.example/v.mp4"}})",
       "succeeded", "https://j.example/v.mp4"},
      {R"({"code":10000,"data":{"status":"expired"}})", "failed", ""},
      {R"({"code":50411,"data":null,"message":"Pre Img Risk Not Pass"})", "failed", ""},
  };
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.body);
    auto polled = jimeng->ParsePoll(ctx, poll, r.body);
    ASSERT_TRUE(polled) << polled.error().Text();
    EXPECT_EQ(polled->status, r.status);
    std::string url =
        polled->result && !polled->result->videos.empty() ? polled->result->videos[0].url : "";
    EXPECT_EQ(url, r.url);
  }
}

TEST_F(ShippedPackagesTest, RequestsAnInterfaceCannotServeAreRefusedBeforeSending) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto registry = rt->Registry();
  struct Refusal {
    const char* protocol;
    // Here only the pictures and their roles vary; the prompt and the model are the same in every
    // row.
    std::vector<protocol::MediaReference> images;
    const char* text;
  };
  const Refusal cases[] = {
      {"xai-video",
       {Image("https://m.example/a.png", "first_frame"),
        Image("https://m.example/b.png", "last_frame")},
       "xAI 视频协议最多支持 1 张起始图，不支持尾帧输入"},
      {"xai-video",
       {Image("https://m.example/a.png", "first_frame"),
        Image("https://m.example/b.png", "reference_image")},
       "xAI 视频协议不能同时混用首尾帧和角色参考图"},
      {"gemini-veo",
       {Image("data:image/png;base64,AAAA", "reference_image")},
       "Gemini Veo 当前不支持角色或风格参考图生视频，请改用支持 reference_to_video 的模型"},
      {"grok-image",
       {Image("https://m.example/a.png")},
       "Grok Images 接口只支持文生图，请去掉参考图后重试"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.text);
    protocol::RequestContext create;
    // The string_view makes this a comparison of the text. Two plain char pointers would be
    // compared by address.
    create.request.capability = c.protocol == std::string_view("grok-image") ? "image" : "video";
    create.request.model = "m";
    create.request.prompt = "p";
    create.request.images = c.images;
    // Nothing is sent in this test: the refusal has to come from building the request.
    auto spec = registry->Resolve(c.protocol)->BuildCreate(Context::Background(), create);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().Text(), c.text);
  }
  // The Ark video limits.
  protocol::RequestContext many;
  many.request.capability = "video";
  many.request.model = "doubao-seedance-1-0-pro-250528";
  // Ten pictures are one more than the limit of nine. They share one address, so the limit counts
  // entries and not different pictures.
  for (int i = 0; i < 10; ++i) many.request.images.push_back(Image("https://m.example/i.png"));
  auto spec = registry->Resolve("volcengine-ark-video")->BuildCreate(Context::Background(), many);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().Text(), "火山方舟全模态参考最多支持 9 张图片、3 个视频和 3 个音频");
}

// The video interfaces' own refusals, each said before anything is sent.
TEST_F(ShippedPackagesTest, TheVendorVideoRulesRefuseWhatTheVendorCannotTake) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto registry = rt->Registry();
  // One video and one audio reference, captured by reference in some of the cases below. They are
  // declared ahead of the table and live until the loop has run.
  protocol::MediaReference clip;
  clip.kind = "video";
  clip.url = "https://m.example/c.mp4";
  protocol::MediaReference voice;
  voice.kind = "audio";
  voice.url = "https://m.example/v.mp3";
  struct Refusal {
    const char* protocol;
    // A function and not a list of pictures, because these rules also depend on the model, the
    // operation, the resolution and the extra fields.
    std::function<void(protocol::GenerationRequest&)> request;
    const char* text;
  };
  // Model names are matched exactly: "Agnes-Video-2.5" is refused as unknown, while
  // "agnes-video-2.5" goes on to the later rules. Each Agnes row changes as little as it takes to
  // meet the one rule it names.
  const Refusal cases[] = {
      {"novita-video",
       [](protocol::GenerationRequest& r) {
         // The blanks around the second role must not hide it; it still counts as a reference
         // picture.
         r.images = {Image("https://m.example/a.png", "first_frame"),
                     Image("https://m.example/b.png", " reference_image ")};
       },
       "Novita 视频当前不支持角色或风格参考图生视频，请改用支持 reference_to_video 的模型"},
      {"agnes-video", [](protocol::GenerationRequest& r) { r.model = "Agnes-Video-2.5"; },
       "Agnes 不支持该模型，请使用 agnes-video-v2.0、agnes-video-2.5 或 agnes-video-2.5-flash"},
      {"agnes-video",
       [&](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5";
         r.images = {Image("https://m.example/a.png", "first_frame")};
         // Sound is reference material, so together with a first frame it mixes two modes.
         r.audios = {voice};
       },
       "Agnes 2.5 不能同时混用首尾帧和角色、视频或音频参考素材"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5";
         // The capital letter is enough for a refusal, since the modes are matched exactly.
         r.extra["mode"] = "Keyframe";
       },
       "Agnes 2.5 mode 必须是 text、keyframe 或 reference"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5";
         r.resolution = "1080p";
       },
       "Agnes Video 2.5 分辨率必须是 720P、960P 或 2K"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5";
         // Divided by 40 this is 64:27, which is close to 21:9 but not equal to it. The ratio is
         // not rounded to the nearest one allowed.
         r.aspect_ratio = "2560x1080";
       },
       "Agnes Video 2.5 画幅必须是 21:9、16:9、4:3、1:1、3:4 或 9:16"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5";
         // The blanks around the "x" make the size unreadable, whereas "720x1280" and "1280×720"
         // are accepted in the wire cases.
         r.aspect_ratio = "1280 x 720";
       },
       "Agnes Video 2.5 画幅必须是 21:9、16:9、4:3、1:1、3:4 或 9:16"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5-flash";
         // 960P is allowed for agnes-video-2.5 itself, so this row shows that the flash model has
         // a narrower list of its own.
         r.resolution = "960p";
       },
       "Agnes Video 2.5 Flash 仅支持 720P"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5-flash";
         // Six pictures without roles, one more than the five allowed for the flash model.
         for (int i = 0; i < 6; ++i) r.images.push_back(Image("https://m.example/i.png"));
       },
       "Agnes Video 2.5 Flash 最多支持 5 张参考图"},
      {"agnes-video",
       [&](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5-flash";
         r.videos = {clip};
       },
       "Agnes Video 2.5 Flash 不支持参考视频"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5";
         // The operation selects the keyframe mode although no mode is given. Three pictures are
         // then one too many.
         r.operation = "image_to_video";
         for (int i = 0; i < 3; ++i) r.images.push_back(Image("https://m.example/i.png"));
       },
       "Agnes 2.5 keyframe 模式需要 1 到 2 张图片，且不接受音视频参考"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5";
         // A mode named in the extra fields is taken at its word: the picture does not switch it,
         // it contradicts it.
         r.extra["mode"] = "text";
         r.images = {Image("https://m.example/a.png")};
       },
       "Agnes 2.5 text 模式不接受参考媒体"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-2.5";
         // Selects the reference mode with nothing to refer to. The same operation on
         // agnes-video-v2.0 in the last row is refused for a different reason, as that model lacks
         // the mode.
         r.operation = "reference_to_video";
       },
       "Agnes 2.5 reference 模式至少需要一种参考媒体"},
      {"agnes-video",
       [&](protocol::GenerationRequest& r) {
         r.model = "agnes-video-v2.0";
         r.videos = {clip};
       },
       "Agnes Video V2.0 不支持参考视频或音频"},
      {"agnes-video",
       [](protocol::GenerationRequest& r) {
         r.model = "agnes-video-v2.0";
         r.operation = "reference_to_video";
       },
       "Agnes Video V2.0 不支持角色或风格参考图模式，请改用 Agnes Video 2.5"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.text);
    protocol::RequestContext create;
    create.request.capability = "video";
    create.request.model = "m";
    create.request.prompt = "p";
    c.request(create.request);
    auto spec = registry->Resolve(c.protocol)->BuildCreate(Context::Background(), create);
    // The streamed body is evaluated only when the assertion fails, and that is exactly when
    // `spec` holds a request that can be printed.
    ASSERT_FALSE(spec) << protocol::ValueJsonText(spec->body);
    EXPECT_EQ(spec.error().Text(), c.text);
  }
}

// Speech: one POST of the text with the chosen voice, format, speed and
// instructions; the reply is the audio itself.
TEST_F(ShippedPackagesTest, SpeechSendsTheVoiceAndReadsTheAudioItself) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  protocol::AdapterPtr speech = rt->Registry()->Resolve("openai-audio");
  ASSERT_TRUE(speech);
  struct Case {
    const char* voice;
    const char* format;
    const char* speed;
    // Null leaves the field out of the request altogether, which is not the same as the empty
    // voice in the second row, which is set but must not be sent.
    const char* instructions;
    const char* body;
  };
  const Case cases[] = {
      {" nova ", "WAV", "1.25", "calm and slow",
       R"({"input":"p","instructions":"calm and slow","model":"gpt-4o-mini-tts",)"
       R"("response_format":"wav","speed":1.25,"voice":"nova"})"},
      // Nothing chosen: no voice and no instructions are sent, mp3 at 1x.
      {"", "", "", nullptr,
       R"({"input":"p","model":"gpt-4o-mini-tts","response_format":"mp3","speed":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    protocol::RequestContext create;
    create.request.capability = "audio";
    // The part before "::" is cut off; the body names "gpt-4o-mini-tts".
    create.request.model = "openai::gpt-4o-mini-tts";
    create.request.prompt = "p";
    create.request.extra["audioVoice"] = c.voice;
    // The test itself fills in "mp3" here and "1" below for an empty column, so the second row
    // shows how those values are passed on and not a default of the adapter.
    create.request.extra["audioFormat"] = *c.format ? c.format : "mp3";
    create.request.extra["audioSpeed"] = *c.speed ? c.speed : "1";
    if (c.instructions) create.request.extra["audioInstructions"] = c.instructions;
    auto spec = speech->BuildCreate(Context::Background(), create);
    ASSERT_TRUE(spec) << spec.error().Text();
    EXPECT_EQ(spec->method, "POST");
    EXPECT_EQ(spec->path, "/v1/audio/speech");
    EXPECT_EQ(spec->content_type, "application/json");
    // Compared as complete text with sorted keys. In the first row " nova " is trimmed, "WAV"
    // becomes "wav" and the text "1.25" becomes a number.
    EXPECT_EQ(protocol::ValueJsonText(spec->body), c.body);
  }
  // The length is given because the literal contains zero bytes: without it the string would end
  // after four characters. Ten bytes make up the header of an ID3 tag, which marks the reply as
  // MP3.
  const std::string mp3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + "frames";
  auto created = speech->ParseCreate(Context::Background(), mp3);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->status, "succeeded");
  ASSERT_TRUE(created->result);
  // The reply has no JSON around it, so the raw bytes have to become one audio entry with its type
  // taken from the content.
  ASSERT_EQ(created->result->audios.size(), 1u);
  EXPECT_EQ(created->result->audios[0].mime_type, "audio/mpeg");
  EXPECT_TRUE(created->result->audios[0].data_url.starts_with("data:audio/mpeg;base64,"));
  // Opus comes in an Ogg stream, which is audio here.
  auto opus = speech->ParseCreate(Context::Background(), std::string("OggS\x00\x02rest", 10));
  ASSERT_TRUE(opus) << opus.error().Text();
  ASSERT_TRUE(opus->result);
  // Only the first bytes differ from the MP3 reply, so the type must come from the data and not
  // from the format in the request.
  EXPECT_EQ(opus->result->audios.at(0).mime_type, "audio/ogg");
}

}  // namespace
}  // namespace zolvex::plugins
