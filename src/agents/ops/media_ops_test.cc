/*
 * Drives the media operations end to end against an in-memory domain, real ffmpeg fixtures and a
 * private temporary folder. A test puts canvases, assets and resource records into the fake domain
 * and sends JSON arguments through the same handlers the registry uses. It then compares a
 * "code/reason" string or the returned JSON. The domain counts how often a source is opened, which
 * lets tests prove that a refusal came before any bytes were read. Fixture files are shared by the
 * tests, while the temporary folder and the read deadline are process-wide settings that the test
 * fixture puts back after each test.
 */
#include "agents/ops/media_ops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "agents/ops/default_table.h"
#include "agents/ops/error.h"
#include "agents/ops/journal.h"
#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "base/kernel/temp_folder.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediaread/command.h"
#include "store/sqldb/db.h"

namespace zolvex::ops {
namespace {

namespace fs = std::filesystem;

// A stream that gives nothing until it is closed.
class StalledStream final : public editing::SourceStream {
 public:
  // Waits with no timeout of its own, so only a Close from another thread lets it return. It then
  // reports an error and not zero bytes, so the cut is not mistaken for a normal end of the data.
  Result<size_t> Read(char*, size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return zolvex::Fail("stream closed");
  }
  // Sets the flag under the same mutex the reader waits on, so a Close that comes before the Read
  // is seen too: the wait checks the flag first and returns at once.
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Pairs what the domain records about a resource with the bytes it really serves. The two are
// independent, so a test can record a size or type that the file does not have.
struct StoredMedia {
  model::Resource record;
  std::string file;  // empty: the stream stalls
};

// Lookups ignore the user id, and an unknown id gives the no-rows error, which the operations turn
// into their own refusals. The maps are public so that tests can fill or bend the records
// directly.
class MediaDomain : public Domain, public MediaSourceOpener {
 public:
  std::map<std::string, std::string> canvases;
  std::map<std::string, model::Asset> assets;
  std::map<std::string, StoredMedia> media;
  int opens = 0;

  // Deriving from the opener interface is not enough: the operations find the capability through
  // the ports, so it has to be offered here.
  Ports OfferedPorts() override { return {.media_opener = this}; }

  Result<std::string> UserZadavuProject(std::string_view, std::string_view id) override {
    auto it = canvases.find(std::string(id));
    if (it == canvases.end()) return zolvex::Fail(sqldb::kErrNoRows);
    return it->second;
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<model::Asset> OwnedAsset(std::string_view, std::string_view id) override {
    auto it = assets.find(std::string(id));
    if (it == assets.end()) return zolvex::Fail(sqldb::kErrNoRows);
    return it->second;
  }
  Result<model::Resource> OwnedReadyResource(std::string_view, std::string_view id) override {
    auto it = media.find(std::string(id));
    if (it == media.end()) return zolvex::Fail(sqldb::kErrNoRows);
    return it->second.record;
  }
  Result<std::unique_ptr<editing::SourceStream>> OpenMediaResource(const Context&, std::string_view,
                                                                   std::string_view id) override {
    // Counted before anything else happens, so even a stream that later stalls or fails shows up.
    // A test expecting 0 therefore proves that the refusal needed the records alone.
    ++opens;
    const StoredMedia& m = media.at(std::string(id));
    if (m.file.empty()) return std::unique_ptr<editing::SourceStream>(new StalledStream);
    return editing::OpenFileStream(m.file);
  }

  // A canvas whose node n-<id> references each resource by "resourceId".
  void Add(const std::string& id, const std::string& file, std::string mime,
           std::string kind = "") {
    model::Resource r;
    r.id = id;
    r.mime_type = std::move(mime);
    r.kind = std::move(kind);
    r.status = "ready";
    // A stalling resource has no file to measure, so it records a small nonzero size that stays
    // far below the size limit and lets the call get as far as opening the stream.
    r.size = file.empty() ? 10 : static_cast<int64_t>(fs::file_size(file));
    media[id] = {r, file};
    boost::json::object doc;
    // Reads canvas c1 back, appends one node and writes it again, so several calls build up one
    // canvas. Starting from an empty node list covers the first call. Adding an id twice replaces
    // the record but leaves two nodes with the same id.
    auto parsed = ParseJsonObject(canvases.contains("c1") ? canvases["c1"] : "{\"nodes\":[]}");
    doc = *parsed;
    doc["nodes"].get_array().push_back(
        boost::json::object{{"id", "n-" + id}, {"type", "video"}, {"resourceId", id}});
    canvases["c1"] = WriteJson(doc);
  }
};

// Adds a reviewer to the same stored media. It keeps each clip it is handed, so a test can compare
// the reported hash with the bytes sent, or show that a refused call never reached the model.
class MediaReviewDomain : public MediaDomain, public MediaReviewer {
 public:
  std::vector<mediaread::MediaPart> reviewed;
  Ports OfferedPorts() override { return {.media_opener = this, .media_reviewer = this}; }
  Result<MediaReviewObservation> ReviewMedia(const Context&, const mediaread::MediaPart& clip,
                                             std::string_view) override {
    reviewed.push_back(clip);
    return MediaReviewObservation{"tirk-zelo-vl-1.0-flash", "req-1", "一个彩色测试画面",
                                  boost::json::object{{"total_tokens", 10}}};
  }
};

class MediaFiles {
 public:
  // The function-local static encodes the clips once, on first use, for all tests of the process.
  // A failed encoding is reported in whichever test happens to ask first.
  static MediaFiles& Get() {
    static MediaFiles f;
    return f;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  MediaFiles() {
    EXPECT_EQ(testing::MakeVideoFixture(Path("v12.mp4"), 12, 160, 120, 10, "libx264", true), "");
    EXPECT_EQ(testing::MakeVideoFixture(Path("v20.mp4"), 20, 160, 120, 10, "libx264", true), "");
    EXPECT_EQ(testing::MakeVideoFixture(Path("mute.mp4"), 3, 160, 120, 10, "libx264", false), "");
    EXPECT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "testsrc=s=64x48:d=1", "-frames:v",
                                            "1", Path("small.png")}),
              "");
    // Media only by its record, never by its content: it serves the case where the format has to
    // be refused.
    std::ofstream(Path("notes.txt")) << "plain words, not media\n";
    // A PNG header of 8192 x 4097 pixels and no rows after it.
    const std::string png(
        "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x20\0\0\0\x10\x01\x08\x02\0\0\0"
        "\x9e\xf7\x2b\xf9\0\0\0\x02IDAT\x78\x9c\x62\xa4\x91\x2b\0\0\0\0IEND\xae\x42\x60\x82",
        59);
    // Binary mode matters, because the signature holds line-end bytes that a text stream may
    // translate on some platforms. The explicit length above is needed too, since the bytes
    // contain zeros that would end a C string early.
    std::ofstream(Path("huge.png"), std::ios::binary) << png;
  }
  testing::TempDir dir_;
};

class MediaOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old folder has to be saved before it is replaced, or TearDown would have nothing to go
    // back to. A folder per test keeps work folders of other runs out of the leak check.
    old_tmp_ = ProcessTempDir();
    SetProcessTempDir(tmp_.path().string());
  }
  void TearDown() override {
    SetProcessTempDir(old_tmp_);
    // Restores the default for every test, because the deadline is shared by the process and a
    // shortened one would make later tests fail while they copy real files.
    SetMediaReadDeadline(std::chrono::seconds(90));
  }

  // Serialises the arguments so that the handlers decode them as they would a real call. Canvas c1
  // is filled in unless the test names another one, and media.review goes to its own handler
  // because RunMedia serves only the three reads.
  Result<boost::json::value> Call(Domain& domain, std::string_view op, boost::json::object args) {
    OpContext ctx;
    ctx.user_id = "u1";
    ctx.domain = &domain;
    if (!args.contains("zadavuId")) args["zadavuId"] = "c1";
    const std::string params = WriteJson(args);
    if (op == "media.review") return RunMediaReview(ctx, params);
    return RunMedia(ctx, op, params);
  }

  // Nothing of a call remains in the temporary folder.
  bool NoWorkFolders() const {
    // Looks for the name prefix of the work folders and not for an empty directory, so unrelated
    // temporary files do not fail a test.
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("zolvex-media-")) return false;
    }
    return true;
  }

  testing::TempDir tmp_;
  std::string old_tmp_;
};

// Success gives an empty string and an operation error gives "code/reason". Any other error comes
// back in parentheses, so a plain failure that slipped through untranslated cannot match an
// expected refusal.
std::string MediaReason(const Result<boost::json::value>& r) {
  if (r) return "";
  const Error* e = FindOpError(r.error());
  return e ? e->code + "/" + e->reason : "(" + r.error().Text() + ")";
}

std::string MediaMessage(const Result<boost::json::value>& r) {
  const Error* e = r ? nullptr : FindOpError(r.error());
  return e ? e->message : "";
}

TEST_F(MediaOpsTest, OverviewGivesTheVersionThatLaterReadsMustPresent) {
  MediaDomain d;
  d.Add("r12", MediaFiles::Get().Path("v12.mp4"), "video/mp4");
  // An overview takes no notice of the expected version: "old" matches nothing, yet the call
  // succeeds and hands out the current one.
  auto overview = Call(d, "media.overview", {{"nodeId", "n-r12"}, {"expectedVersion", "old"}});
  ASSERT_TRUE(overview) << MediaReason(overview);
  const auto& o = overview->as_object();
  const std::string version(o.at("source").at("version").as_string());
  // The version is a SHA-256 in hex: 32 bytes, two digits each, 64 characters.
  EXPECT_EQ(version.size(), 64u);
  EXPECT_EQ(o.at("durationMs").as_int64(), 12'000);
  std::vector<int64_t> at;
  for (const auto& part : o.at("content").as_array()) {
    const auto& src = part.at("source").as_object();
    EXPECT_EQ(src.at("timestampKind").as_string(), "requested_seek");
    EXPECT_EQ(src.at("version").as_string(), version);
    at.push_back(src.at("startMs").as_int64());
  }
  // The 12 s clip gives three frames, each at the middle of a third: the thirds are 4,000 ms long,
  // so the middles lie at 2,000, 6,000 and 10,000 ms.
  EXPECT_EQ(at, (std::vector<int64_t>{2'000, 6'000, 10'000}));

  auto missing = Call(d, "media.inspect", {{"nodeId", "n-r12"}, {"endMs", 1000}});
  EXPECT_EQ(MediaReason(missing), "invalid_argument/media_version_required");
  auto stale =
      Call(d, "media.inspect",
           {{"nodeId", "n-r12"}, {"expectedVersion", std::string(64, 'a')}, {"endMs", 1000}});
  // An ASSERT, because the lines below dereference the operation error and would crash if the call
  // had succeeded. The details carry the current version, so a caller can see what it should have
  // presented.
  ASSERT_EQ(MediaReason(stale), "conflict/stale_media_version");
  EXPECT_EQ(MediaMessage(stale), "素材内容已变化，请重新读取 overview");
  EXPECT_EQ(FindOpError(stale.error())->details.at("currentVersion").as_string(), version);

  // The longer clip keeps the end of the file out of the question: 0 to 15,001 ms fits inside 20
  // s, so only the 15 s limit, passed by one millisecond, can refuse it.
  d.Add("r20", MediaFiles::Get().Path("v20.mp4"), "video/mp4");
  auto v20 = Call(d, "media.overview", {{"nodeId", "n-r20"}});
  ASSERT_TRUE(v20);
  const std::string v20_version(v20->at("source").at("version").as_string());
  auto too_long = Call(
      d, "media.inspect",
      {{"nodeId", "n-r20"}, {"expectedVersion", v20_version}, {"startMs", 0}, {"endMs", 15'001}});
  EXPECT_EQ(MediaReason(too_long), "invalid_argument/media_interval_too_long");
  EXPECT_EQ(MediaMessage(too_long), "每次查看或听取最多 15 秒");
  EXPECT_TRUE(NoWorkFolders());
}

TEST_F(MediaOpsTest, ReferencesResolveToExactlyOneResource) {
  MediaDomain d;
  // Each node shows one shape of reference: the same id twice, two different ids, an id with
  // spaces, a file route inside a URL, and plain text that refers to nothing. The bare string at
  // the end must be passed over without spoiling the rest.
  d.canvases["c1"] = R"({"nodes":[
    {"id":"same","resourceId":"r1","metadata":{"storageKey":"resource:r1"}},
    {"id":"pair","resourceId":"r1","mask":{"resourceId":"r2"}},
    {"id":"padded","resourceId":" r3 "},
    {"id":"route","content":"http://127.0.0.1:1/api/resources/r4/file"},
    {"id":"text","content":"just words"},
    "not a node"]})";
  d.canvases["c2"] = R"({"nodes":[{"id":"elsewhere","resourceId":"r9"}]})";
  d.assets["a1"].payload_json = R"({"items":[{"storageKey":"resource:r5"}]})";
  d.assets["bad"].payload_json = "{not json";
  // The last field is the resource id on success, or "code/reason". "same" resolves because its
  // two references name one id, while "pair" needs the caller to choose. "padded" matches only
  // with its spaces, since ids are compared as written. A node that exists only on canvas c2 is
  // denied on c1, and the missing canvas c9 refuses even an asset that exists.
  struct Case {
    std::string zadavu, node, asset, resource, want;
  } cases[] = {
      {"c1", "same", "", "", "r1"},
      {"c1", "pair", "", "", "invalid_argument/media_resource_required"},
      {"c1", "pair", "", "r2", "r2"},
      {"c1", "pair", "", "r7", "permission_denied/media_not_referenced"},
      {"c1", "padded", "", "r3", "permission_denied/media_not_referenced"},
      {"c1", "padded", "", " r3 ", " r3 "},
      {"c1", "route", "", "", "r4"},
      {"c1", "text", "", "", "invalid_argument/media_resource_required"},
      {"c1", "elsewhere", "", "", "permission_denied/node_not_in_zadavu"},
      {"c1", "same", "a1", "", "invalid_argument/invalid_media_target"},
      {"c1", "", "", "", "invalid_argument/invalid_media_target"},
      {"  ", "same", "", "", "invalid_argument/invalid_media_target"},
      {"c1", "", "a1", "", "r5"},
      {"c1", "", "a9", "", "not_found/asset_not_found"},
      {"c1", "", "bad", "", "precondition_failed/media_reference_unreadable"},
      {"c9", "", "a1", "", "not_found/not_found"},
  };
  for (const Case& c : cases) {
    OpContext ctx;
    ctx.user_id = "u1";
    ctx.domain = &d;
    auto r = ResolveMediaResource(ctx, c.zadavu, c.node, c.asset, c.resource);
    std::string got = r ? *r : "";
    if (!r) {
      const Error* e = FindOpError(r.error());
      got = e ? e->code + "/" + e->reason : r.error().Text();
    }
    EXPECT_EQ(got, c.want) << c.zadavu << "/" << c.node << "/" << c.asset << "/" << c.resource;
  }
  auto ids = ReferencedMediaResourceIDs(d.canvases["c1"]);
  ASSERT_TRUE(ids);
  // Ids come out in byte order, so the one starting with a space stands before "r1", and r1
  // appears once although three references name it.
  EXPECT_EQ(*ids, (std::vector<std::string>{" r3 ", "r1", "r2", "r4"}));
  auto none = ReferencedMediaResourceIDs(R"({"a":[1,{"b":"c"}]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ReferencedMediaResourceIDs("not json"));
}

TEST_F(MediaOpsTest, RefusalsBeforeAndDuringTheCopy) {
  MediaDomain d;
  MediaFiles& f = MediaFiles::Get();
  d.Add("big", f.Path("v12.mp4"), "video/mp4");
  // Only the record claims 300 MiB; the file behind it is small. The refusal must therefore come
  // from the recorded size, above the 256 MiB limit, before the source is opened.
  d.media["big"].record.size = int64_t{300} << 20;
  d.Add("text", f.Path("notes.txt"), "text/plain");
  d.Add("video", f.Path("v12.mp4"), "video/mp4");
  d.Add("huge", f.Path("huge.png"), "image/png");
  d.Add("blob", f.Path("small.png"), "application/octet-stream");

  auto big = Call(d, "media.overview", {{"nodeId", "n-big"}});
  EXPECT_EQ(MediaReason(big), "precondition_failed/media_too_large");
  EXPECT_EQ(MediaMessage(big), "当前媒体检查支持 256 MiB 以内的素材");
  EXPECT_EQ(d.opens, 0);
  auto crop_video = Call(d, "media.inspect",
                         {{"nodeId", "n-video"},
                          {"expectedVersion", "x"},
                          {"imageCrop", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}});
  // The version "x" is wrong as well, but the crop is refused first, from the recorded video type
  // alone.
  EXPECT_EQ(MediaReason(crop_video), "invalid_argument/invalid_image_crop");
  EXPECT_EQ(MediaMessage(crop_video), "局部图片检查仅适用于图片素材");
  EXPECT_EQ(d.opens, 0);

  auto text = Call(d, "media.overview", {{"nodeId", "n-text"}});
  EXPECT_EQ(MediaReason(text), "unsupported/media_format_unsupported");
  EXPECT_EQ(MediaMessage(text), "当前检查支持常见图片、MP4、WebM、WAV、MP3、OGG 和 FLAC 文件");

  auto huge = Call(d, "media.overview", {{"nodeId", "n-huge"}});
  // 8192 x 4097 is 33,562,624 pixels, above the 32 million the message names. The file holds no
  // usable rows, so the dimensions in the header have to be enough to refuse it.
  EXPECT_EQ(MediaReason(huge), "precondition_failed/media_too_large");
  EXPECT_EQ(MediaMessage(huge), "图片像素超过 3200 万上限");

  // Recorded as bytes of no known type, recognised as a picture.
  auto blob = Call(d, "media.overview", {{"nodeId", "n-blob"}});
  ASSERT_TRUE(blob) << MediaReason(blob);
  EXPECT_EQ(blob->at("image").at("view").as_string(), "original");
  EXPECT_EQ(blob->at("durationMs").as_int64(), 0);

  // Forwards the canvas and resource lookups, so the reference resolves as usual, but offers no
  // ports. The refusal can then only come from the missing opener.
  struct NoOpener : Domain {
    MediaDomain* inner;
    Result<std::string> UserZadavuProject(std::string_view u, std::string_view z) override {
      return inner->UserZadavuProject(u, z);
    }
    Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
      return zolvex::Fail(sqldb::kErrNoRows);
    }
    Result<model::Resource> OwnedReadyResource(std::string_view u, std::string_view r) override {
      return inner->OwnedReadyResource(u, r);
    }
  } plain;
  plain.inner = &d;
  EXPECT_EQ(MediaReason(Call(plain, "media.overview", {{"nodeId", "n-video"}})),
            "unsupported/media_unavailable");
  EXPECT_TRUE(NoWorkFolders());
}

TEST_F(MediaOpsTest, CropsOnlyForZeroIntervalFramesOfAPicture) {
  MediaDomain d;
  d.Add("png", MediaFiles::Get().Path("small.png"), "image/png");
  // The whole picture is a valid crop, so the cases that use it fail for their mode, interval or
  // operation. The other one fails for its shape: 0.5 + 0.5000001 runs past the right edge at 1.
  const boost::json::object whole{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
  const boost::json::object outside{{"x", 0.5}, {"y", 0}, {"width", 0.5000001}, {"height", 1}};
  struct Case {
    std::string op;
    boost::json::object args;
  } cases[] = {
      {"media.inspect", {{"mode", "video"}, {"imageCrop", whole}}},
      {"media.inspect", {{"startMs", 1}, {"imageCrop", whole}}},
      {"media.check", {{"imageCrop", whole}}},
      {"media.overview", {{"imageCrop", whole}}},
      {"media.inspect", {{"imageCrop", outside}}},
  };
  for (Case& c : cases) {
    c.args["nodeId"] = "n-png";
    // Any nonblank text will do here, because the crop is judged before the version is compared
    // with the bytes.
    c.args["expectedVersion"] = "x";
    EXPECT_EQ(MediaReason(Call(d, c.op, c.args)), "invalid_argument/invalid_image_crop")
        << c.op << " " << WriteJson(c.args);
  }
  EXPECT_EQ(d.opens, 0);
  auto overview = Call(d, "media.overview", {{"nodeId", "n-png"}});
  ASSERT_TRUE(overview);
  auto crop = Call(d, "media.inspect",
                   {{"nodeId", "n-png"},
                    {"expectedVersion", overview->at("source").at("version")},
                    {"imageCrop", {{"x", 0.5}, {"y", 0.5}, {"width", 0.5}, {"height", 0.5}}}});
  ASSERT_TRUE(crop) << MediaReason(crop);
  EXPECT_EQ(crop->at("image").at("view").as_string(), "crop");
  // Crop values are fractions of the picture: half of 64 x 48 is 32 x 24.
  EXPECT_EQ(crop->at("image").at("width").as_int64(), 32);
  EXPECT_EQ(crop->at("image").at("height").as_int64(), 24);
  EXPECT_EQ(crop->at("content").as_array()[0].at("mimeType").as_string(), "image/png");

  // An attachment check reads the resolved resource's type.
  auto mime = ValidateMediaReference(&d, "u1", "c1", "n-png", "", "");
  ASSERT_TRUE(mime) << mime.error().Text();
  EXPECT_EQ(*mime, "image/png");
  EXPECT_FALSE(ValidateMediaReference(&d, "u1", "c1", "n-none", "", ""));
}

TEST_F(MediaOpsTest, AStalledSourceEndsAtTheDeadlineAndLeavesNothing) {
  MediaDomain d;
  d.Add("slow", "", "video/mp4");
  // Must be set before the call. The stream never ends by itself, so the call returns only because
  // the deadline closes it, and 300 ms keeps the test short.
  SetMediaReadDeadline(std::chrono::milliseconds(300));
  auto r = Call(d, "media.overview", {{"nodeId", "n-slow"}});
  EXPECT_EQ(MediaReason(r), "precondition_failed/media_read_failed");
  EXPECT_EQ(MediaMessage(r), "媒体读取失败");
  EXPECT_TRUE(NoWorkFolders());
}

TEST_F(MediaOpsTest, EvidenceIsCheckedAndMerged) {
  MediaDomain d;
  d.Add("v", MediaFiles::Get().Path("v12.mp4"), "video/mp4");
  using E = boost::json::object;
  // None of these calls may open the source. They cover modes that are repeated or too many, an
  // interval without an end, and evidence on an operation other than the overview. A span of
  // 15,001 ms has its own reason, invalid_media_interval.
  struct Case {
    std::string op;
    boost::json::object evidence;
    std::string want;
  } cases[] = {
      {"media.overview",
       E{{"startMs", 0}, {"endMs", 1000}, {"modes", {"frames", "video", "audio", "frames"}}},
       "invalid_argument/invalid_media_evidence"},
      {"media.overview", E{{"startMs", 0}, {"modes", {"frames"}}},
       "invalid_argument/invalid_media_evidence"},
      {"media.overview", E{{"startMs", 0}, {"endMs", 1000}, {"modes", {"frames", "frames"}}},
       "invalid_argument/invalid_media_evidence"},
      {"media.overview", E{{"startMs", 0}, {"endMs", 15'001}, {"modes", {"frames"}}},
       "invalid_argument/invalid_media_interval"},
      {"media.inspect", E{{"startMs", 0}, {"endMs", 1000}, {"modes", {"frames"}}},
       "invalid_argument/invalid_media_evidence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediaReason(Call(d, c.op, {{"nodeId", "n-v"}, {"evidence", c.evidence}})), c.want)
        << WriteJson(c.evidence);
  }
  EXPECT_EQ(d.opens, 0);
  auto merged = Call(
      d, "media.overview",
      {{"nodeId", "n-v"},
       {"evidence",
        E{{"startMs", 0}, {"endMs", 10'000}, {"modes", {"frames", "audio"}}, {"checks", true}}}});
  ASSERT_TRUE(merged) << MediaReason(merged);
  const auto& content = merged->at("content").as_array();
  // Pictures come first and the one audio part last, hence index 4 for the WAV. The checks add no
  // part of their own; they show up as fields beside the content and as "check" at the end of the
  // evidence list.
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0].at("mimeType").as_string(), "image/jpeg");
  EXPECT_EQ(content[4].at("mimeType").as_string(), "audio/wav");
  EXPECT_EQ(WriteJson(merged->at("evidence")), R"(["frames","audio","check"])");
  EXPECT_TRUE(merged->as_object().contains("meanDb"));
  EXPECT_TRUE(merged->as_object().contains("silenceDetection"));
  EXPECT_TRUE(merged->as_object().contains("note"));
}

TEST_F(MediaOpsTest, ReviewChecksFirstAndHandsOverOneClip) {
  MediaReviewDomain d;
  MediaFiles& f = MediaFiles::Get();
  d.Add("v", f.Path("v12.mp4"), "video/mp4");
  d.Add("mute", f.Path("mute.mp4"), "video/mp4");
  auto version = [&](const std::string& node) {
    auto o = Call(d, "media.overview", {{"nodeId", node}});
    EXPECT_TRUE(o);
    return std::string(o->at("source").at("version").as_string());
  };
  const std::string v = version("n-v");
  const std::string mute = version("n-mute");
  auto args = [&](std::string node, std::string ver, int64_t start, int64_t end,
                  std::string question) {
    return boost::json::object{{"nodeId", node},
                               {"expectedVersion", ver},
                               {"startMs", start},
                               {"endMs", end},
                               {"question", question}};
  };
  std::string q4000;
  // Each character takes three bytes in UTF-8, so this is 4,000 characters but 12,000 bytes. It is
  // accepted further down and refused with one more character, which shows that the limit counts
  // characters.
  for (int i = 0; i < 4000; ++i) q4000 += "问";
  // The third case spans 20,001 - 5,000 = 15,001 ms, one over the limit, and the fourth is an
  // empty interval. The stale version and the silent clip pass the handler's own checks and are
  // refused by the inspection it runs.
  struct Case {
    boost::json::object a;
    std::string want;
  } cases[] = {
      {args("n-v", v, 0, 1000, "   "), "invalid_argument/invalid_media_review"},
      {args("n-v", v, 0, 1000, q4000 + "问"), "invalid_argument/invalid_media_review"},
      {args("n-v", v, 5'000, 20'001, "ok?"), "invalid_argument/invalid_media_review"},
      {args("n-v", v, 5'000, 5'000, "ok?"), "invalid_argument/invalid_media_review"},
      {args("n-v", " ", 0, 1000, "ok?"), "invalid_argument/invalid_media_review"},
      {args("n-v", std::string(64, 'b'), 0, 1000, "ok?"), "conflict/stale_media_version"},
      {args("n-mute", mute, 0, 1000, "ok?"), "invalid_argument/media_no_audio"},
  };
  // Picks the mute clip's row by position, so rows added before it have to move this index. In the
  // default video mode that clip would not be refused for lacking sound.
  cases[6].a["mode"] = "audio";
  for (const Case& c : cases) {
    EXPECT_EQ(MediaReason(Call(d, "media.review", c.a)), c.want) << WriteJson(c.a).substr(0, 120);
  }
  auto frames = args("n-v", v, 0, 1000, "ok?");
  frames["mode"] = "frames";
  EXPECT_EQ(MediaReason(Call(d, "media.review", frames)), "invalid_argument/invalid_media_mode");
  EXPECT_TRUE(d.reviewed.empty());

  auto review = Call(d, "media.review", args("n-v", v, 1'000, 3'000, q4000));
  ASSERT_TRUE(review) << MediaReason(review);
  ASSERT_EQ(d.reviewed.size(), 1u);
  EXPECT_EQ(d.reviewed[0].mime_type, "video/mp4");
  const auto& o = review->as_object();
  EXPECT_FALSE(o.contains("hasVideo"));
  EXPECT_TRUE(o.at("hasAudio").as_bool());
  // The hash belongs to the clip that was cut and sent, not to the stored source, so it must match
  // the decoded bytes and differ from the version.
  EXPECT_EQ(o.at("mediaSHA256").as_string(), d.reviewed[0].sha256);
  auto bytes = Base64DecodePadded(d.reviewed[0].data);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(mediaread::Sha256Hex(*bytes), d.reviewed[0].sha256);
  EXPECT_NE(o.at("mediaSHA256").as_string(), v);
  EXPECT_EQ(o.at("source").at("startMs").as_int64(), 1'000);
  EXPECT_EQ(o.at("review").at("requestId").as_string(), "req-1");
  // Nine bytes are three characters of three bytes each. That is enough to tell the two notes
  // apart, as the audio note differs at the third character.
  EXPECT_EQ(o.at("note").as_string().subview().substr(0, 9), "指定片");
  EXPECT_TRUE(NoWorkFolders());

  // Without a reviewer nothing else is looked at, not even the reference.
  MediaDomain plain;
  EXPECT_EQ(MediaReason(Call(plain, "media.review", args("n-none", v, 0, 1000, "ok?"))),
            "unsupported/media_review_unavailable");
}

TEST_F(MediaOpsTest, TheDefaultTableRunsTheMediaHandlers) {
  Registry registry(Store(), nullptr);
  RegisterDefaultOps(registry);
  MediaDomain d;
  d.Add("v", MediaFiles::Get().Path("v12.mp4"), "video/mp4");
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  const Op* op = registry.Find("media.overview");
  ASSERT_NE(op, nullptr);
  // Calls the handler through the table with raw JSON, so a wrong binding of the operation id
  // would show here. The three parts are the overview's frames.
  auto r = op->handler(ctx, R"({"zadavuId":"c1","nodeId":"n-v"})");
  ASSERT_TRUE(r) << MediaReason(r);
  EXPECT_EQ(r->at("content").as_array().size(), 3u);
}

}  // namespace
}  // namespace zolvex::ops
