/*
 * Runs reference uploads of a real MediaClient against a fake service and a fake storage host,
 * then checks the requests sent, the bytes stored, the error texts and the temporary files left. A
 * test fills the stored files, scripts the service's answers and only then calls the client, since
 * the answers must be in place when requests arrive. Tests that need bytes or cancellation at a
 * given moment swap the client's reference source for one of their own. The HEIC and icon tests
 * make their input with vips or ffmpeg and skip when that fails.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/procrun/runner.h"
#include "base/testing/fake_managed_service.h"
#include "providers/failure/errors.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Computed here rather than taken from the client, so a mistake in the client's hashing cannot
// hide in the expected value. Digits are lower case, as the client compares them.
std::string DigestHex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// The smallest PNG header the sniffer recognises.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

// Counts by the name patterns UploadReference and its converter use. A new pattern there must be
// added here, or files left behind under it go unnoticed.
int ReferenceTempFiles() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("zolvex-media-") || name.starts_with("zolvex-reference-") ||
        name.starts_with("zolvex-ref-img-")) {
      ++n;
    }
  }
  return n;
}

// Opens the test's stored files by key.
class StoredFiles final : public generation::MediaReferenceSource {
 public:
  explicit StoredFiles(const std::map<std::string, std::string>& stored) : stored_(stored) {}
  zolvex::Result<generation::OpenedMedia> Open(const Context&,
                                               std::string_view key) const override {
    auto it = stored_.find(std::string(key));
    if (it == stored_.end()) return Fail("no such file");
    generation::OpenedMedia m;
    // This reader is not a file body, so the client takes its copying path and makes a temporary
    // file, which the leak counts rely on.
    m.body = std::make_unique<platform::StringPayloadReader>(it->second);
    // Says nothing about the kind, so a type has to come from the reference's mime or from the
    // bytes.
    m.mime_type = "application/octet-stream";
    return m;
  }

 private:
  const std::map<std::string, std::string>& stored_;
};

// Keeps the bytes the client is about to send, which must be a PNG, and
// stops the upload there.
class StopBeforePNGIsSent final : public generation::MediaReferenceSourceWrapper {
 public:
  StopBeforePNGIsSent(std::shared_ptr<const generation::MediaReferenceSource> files,
                      std::string& kept)
      : MediaReferenceSourceWrapper(std::move(files)), kept_(kept) {}
  Status Inspect(const Context&, playback::ReaderAt& reader, int64_t size, std::string_view mime,
                 const generation::LocalMediaReference&) const override {
    // Sized first, because ReadAt fills an existing buffer. The string belongs to the test and is
    // reached through a reference, which lets this const method write to it.
    kept_.assign(static_cast<size_t>(size), '\0');
    EXPECT_TRUE(reader.ReadAt(kept_.data(), kept_.size(), 0));
    EXPECT_EQ(mime, "image/png");
    // Inspect comes before the session is created, so this error ends the call with no create
    // request, and the test recognises it by its text.
    return Fail("stop here");
  }

 private:
  std::string& kept_;
};

class MediaReferencesTest : public ::testing::Test {
 protected:
  // Temporary files go to a folder of this test, so counting them is not
  // disturbed by other programs.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied at once, since the pointer from getenv may not survive the setenv below.
    old_tmp_ = old ? old : "";
    // Built while TMPDIR still has its old value, and named by process id so that parallel runs do
    // not share a folder.
    tmp_ = fs::temp_directory_path() / ("zolvex-ref-test-" + std::to_string(::getpid()));
    // The folder must exist before TMPDIR names it, because temp_directory_path fails on a path
    // that is not a directory.
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // An empty old value stands for "was not set", so the variable is removed again instead of
    // being left empty.
    if (old_tmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    }
    fs::remove_all(tmp_);
  }
  // The fake hosts speak plain http, which allow_http_test admits; it also keeps UploadReference
  // from switching to its public-HTTPS context. The source reads stored_, which outlives the
  // client because fixture members are destroyed after the test body's locals.
  std::unique_ptr<MediaClient> Client() {
    generation::MediaClientSettings s;
    s.base_url = service_.Origin();
    s.api_key = "sk-canary-r3f";
    s.allow_http_test = true;
    s.hooks.reference_source = std::make_shared<StoredFiles>(stored_);
    return std::make_unique<MediaClient>(std::move(s));
  }
  // Scripts a session and a confirmation for `bytes` of `kind`; `sha`
  // overrides the confirmed digest.
  void ExpectUpload(const std::string& bytes, std::string kind, std::string mime,
                    std::string sha = "") {
    // The plan has a single part as large as the content, so one PUT carries everything and the
    // storage host can be compared with the whole input.
    const int64_t n = static_cast<int64_t>(bytes.size());
    json::object session{
        {"ticket", "tk-9"},
        {"multipart",
         json::object{{"part_bytes", n},
                      {"parts", json::array{json::object{
                                    {"number", 1},
                                    {"bytes", n},
                                    {"upload_url", storage_.URL("/ref/1") + "?sig=x"}}}}}}};
    service_.Script("POST /v1/media/uploads",
                    {testing::ManagedAnswer::Json(200, json::serialize(session))});
    // UploadReference checks kind, type, size and digest of this answer against what it sent, so
    // they must describe the content after any conversion.
    json::object confirmed{{"url", storage_.URL("/ref/done")},
                           {"kind", kind},
                           {"mime", mime},
                           {"bytes", n},
                           {"sha256", sha.empty() ? DigestHex(bytes) : sha}};
    service_.Script("POST /v1/media/uploads/complete",
                    {testing::ManagedAnswer::Json(200, json::serialize(confirmed))});
  }
  // Throws when fewer than i + 1 create requests were sent, so a missing request fails the test
  // here.
  json::object CreateBody(size_t i = 0) {
    return json::parse(service_.Requests("POST /v1/media/uploads").at(i).body).as_object();
  }

  std::string old_tmp_;
  fs::path tmp_;
  testing::FakeManagedService service_;
  testing::FakeStorageHost storage_;
  std::map<std::string, std::string> stored_;
};

TEST_F(MediaReferencesTest, ADataURLIsTypedByItsBytesAndUploaded) {
  auto c = Client();
  ExpectUpload(kPngBytes, "image", "image/png");
  generation::LocalMediaReference ref;
  ref.reference = {.kind = "image", .role = "reference", .url = ""};
  // The client decodes padded base64, so the text is filled up to a multiple of 4. The 32 bytes of
  // kPngBytes need 43 characters and one "=".
  std::string b64 = Base64Encode(kPngBytes);
  while (b64.size() % 4 != 0) b64 += '=';
  // Declares JPEG over PNG bytes on purpose: the create request must name the type found in the
  // bytes.
  ref.data_url = "data:image/jpeg;base64," + b64;
  auto url = c->UploadReference(Context::Background(), ref);
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(*url, storage_.URL("/ref/done"));
  const auto body = CreateBody();
  EXPECT_EQ(body.at("mime").as_string(), "image/png");
  EXPECT_EQ(body.at("sha256").as_string(), DigestHex(kPngBytes));
  EXPECT_EQ(storage_.Stored("/ref/1"), kPngBytes);
  EXPECT_EQ(ReferenceTempFiles(), 0);
}

// Each case stops at a check that runs before CreateUpload, so no answers are scripted and the
// service must see no create request.
TEST_F(MediaReferencesTest, RefusalsBeforeAnySession) {
  auto c = Client();
  struct Case {
    generation::LocalMediaReference ref;
    std::string error;
  };
  // The defaults leave a reference without data, key or limit. A max of 0 means no limit for
  // stored files, but refuses a web video.
  auto make = [](std::string kind, std::string role, std::string url, std::string data_url = "",
                 std::string key = "", int64_t max = 0, std::string mime = "") {
    generation::LocalMediaReference r;
    r.reference = {.kind = kind, .role = role, .url = url};
    r.data_url = data_url;
    r.storage_key = key;
    r.max_bytes = max;
    r.mime = mime;
    return r;
  };
  // One byte over the limit of 10 used below, the smallest overrun there is. Without a limit the
  // same bytes serve as content that is no audio.
  stored_["eleven"] = std::string(11, 'x');
  stored_["playlist"] = "#EXTM3U\n#EXT-X-VERSION:3\n";
  // The first three break the data URL in turn: marker in upper case, no marker, no comma. The
  // next ones try user information, a foreign scheme, a missing limit, nothing to read and an
  // oversized file. In the last, neither the bytes nor the declared application/octet-stream is
  // audio.
  for (const Case& k : std::vector<Case>{
           {make("image", "", "", "data:image/png;BASE64,AAAA"), "参考素材编码无效"},
           {make("image", "", "", "data:image/png,AAAA"), "参考素材编码无效"},
           {make("image", "", "", "data:image/png;base64AAAA"), "参考素材编码无效"},
           {make("video", "", "https://user:pw@cdn.example/v.mp4"),
            "参考素材需要可访问的 HTTPS 链接"},
           {make("video", "", "ftp://cdn.example/v.mp4"), "参考素材需要可访问的 HTTPS 链接"},
           {make("video", "", "https://cdn.example/v.mp4"), "参考素材缺少下载大小限制"},
           {make("video", "", ""), "参考素材无法读取"},
           {make("video", "", "", "", "eleven", 10), "参考素材超过当前模型文件大小限制"},
           // A playlist declared HEIC is not converted: its bytes are text.
           {make("image", "", "", "", "playlist", 0, "image/heic"), "参考素材格式与类型不一致"},
           {make("audio", "", "", "", "eleven", 0, ""), "参考素材格式与类型不一致"},
       }) {
    auto r = c->UploadReference(Context::Background(), k.ref);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().Text(), k.error);
  }
  // Counted over all cases together, so a single early create request would show.
  EXPECT_TRUE(service_.Requests("POST /v1/media/uploads").empty());
  EXPECT_EQ(ReferenceTempFiles(), 0);
}

TEST_F(MediaReferencesTest, WebImagesPassUnlessTheyAreTheSource) {
  auto c = Client();
  generation::LocalMediaReference ref;
  // Nothing is stored at this address yet and no session is scripted, so the call can succeed only
  // if the address is handed back without a download.
  ref.reference = {.kind = "image", .role = "first_frame", .url = storage_.URL("/web/a.png")};
  ref.max_bytes = 1000;
  auto passed = c->UploadReference(Context::Background(), ref);
  ASSERT_TRUE(passed) << passed.error().Text();
  EXPECT_EQ(*passed, ref.reference.url);

  storage_.PutObject("/web/a.png", {.bytes = kPngBytes, .content_type = "image/png"});
  ExpectUpload(kPngBytes, "image", "image/png");
  // The same address under the role "source" must now be fetched and uploaded, so the result is
  // the confirmed address instead of the one given.
  ref.reference.role = "source";
  auto uploaded = c->UploadReference(Context::Background(), ref);
  ASSERT_TRUE(uploaded) << uploaded.error().Text();
  EXPECT_EQ(*uploaded, storage_.URL("/ref/done"));

  ref.reference.url = storage_.URL("/web/missing.png");
  auto missing = c->UploadReference(Context::Background(), ref);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "参考素材无法下载或超过文件大小限制");

  // One byte above max_bytes of 1000. The expected text is the one for a refused answer head, so
  // the announced length stops the download before any body is written.
  storage_.PutObject("/web/long.mp4", {.bytes = std::string(1001, 'v')});
  ref.reference = {.kind = "video", .role = "reference", .url = storage_.URL("/web/long.mp4")};
  auto too_long = c->UploadReference(Context::Background(), ref);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(), "参考素材无法下载或超过文件大小限制");
  EXPECT_EQ(ReferenceTempFiles(), 0);
}

TEST_F(MediaReferencesTest, AConfirmationThatDiffersFailsAsTheCompleteStep) {
  auto c = Client();
  stored_["png"] = kPngBytes;
  std::string upper = DigestHex(kPngBytes);
  // The digest has the same value in another case, and the client compares text, so the
  // confirmation must fail. The cast to unsigned char is there because toupper is undefined for
  // negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ExpectUpload(kPngBytes, "image", "image/png", upper);
  generation::LocalMediaReference ref;
  // With a storage key set this address must not be touched; the content comes from stored_.
  ref.reference = {.kind = "image", .role = "", .url = "https://ignored.example/x.png"};
  ref.storage_key = "png";
  auto r = c->UploadReference(Context::Background(), ref);
  ASSERT_FALSE(r);
  // The plain text would not show where it failed. The typed error has to be reachable in the
  // chain and to name the stage and the attempt.
  const auto* u = r.error().As<generation::UploadError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->meta.stage, "complete");
  EXPECT_EQ(u->meta.attempt, 1);
  EXPECT_EQ(r.error().Text(), "参考素材未能确认，请重新提交");
  EXPECT_EQ(ReferenceTempFiles(), 0);
}

TEST_F(MediaReferencesTest, ACancelledUploadLeavesNoFile) {
  auto c = Client();
  // Three chunks of the client's 1 MiB copy buffer, so the copy is still under way when the second
  // read cancels.
  stored_["big"] = std::string(size_t{3} << 20, 'v');
  const Context ctx = Context::Background().WithCancel();
  // Cancelled while the stream is read.
  class CancellingReader final : public platform::PayloadReader {
   public:
    CancellingReader(const Context& c, std::string_view d) : ctx_(c), inner_(d) {}
    zolvex::Result<size_t> Read(char* buf, size_t n) override {
      // The second read still returns its data. CopyStream writes it and meets the cancellation at
      // the check before the next read, with a partly filled temporary file on disk that has to
      // go.
      if (++reads_ == 2) ctx_.Cancel();
      return inner_.Read(buf, n);
    }

   private:
    const Context& ctx_;
    platform::StringPayloadReader inner_;
    int reads_ = 0;
  };
  class CancellingFiles final : public generation::MediaReferenceSource {
   public:
    // Only a view of the text is kept; the string lies in the fixture's stored_, which outlives
    // both source and reader.
    CancellingFiles(const Context& c, std::string_view d) : ctx_(c), bytes_(d) {}
    zolvex::Result<generation::OpenedMedia> Open(const Context&, std::string_view) const override {
      generation::OpenedMedia m;
      m.body = std::make_unique<CancellingReader>(ctx_, bytes_);
      return m;
    }

   private:
    const Context& ctx_;
    std::string_view bytes_;
  };
  // The client looks up this hook on each call, so it can be replaced after construction.
  c->MutableSettings().hooks.reference_source =
      std::make_shared<CancellingFiles>(ctx, stored_["big"]);
  generation::LocalMediaReference ref;
  ref.reference = {.kind = "video", .role = "", .url = ""};
  ref.storage_key = "big";
  ref.mime = "video/mp4";
  auto r = c->UploadReference(ctx, ref);
  ASSERT_FALSE(r);
  // The caller must get the cancellation itself, not a read failure or a refusal of the material.
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().Text();
  EXPECT_EQ(ReferenceTempFiles(), 0);
  EXPECT_TRUE(service_.Requests("POST /v1/media/uploads").empty());
}

TEST_F(MediaReferencesTest, AHeicImageIsUploadedAsPNG) {
  // The folder's name matches none of the patterns ReferenceTempFiles counts, so the fixture
  // cannot disturb the final check.
  const fs::path dir =
      fs::temp_directory_path() / ("zolvex-heic-fixture-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  procrun::Options make;
  make.program = "vips";
  make.args = {"black", (dir / "b.png").string(), "8", "8"};
  auto made = procrun::Run(Context::Background(), make);
  procrun::Options enc;
  enc.program = "vips";
  enc.args = {"copy", (dir / "b.png").string(), (dir / "b.heic").string()};
  auto encoded = procrun::Run(Context::Background(), enc);
  auto heic = ReadFile(dir / "b.heic");
  // The image is already in memory, so the folder goes before the skip below can leave the test.
  fs::remove_all(dir);
  // A run that succeeds is not enough: the result must carry "ftyp" at byte 4, or the client would
  // not see it as HEIC. The size test comes first because substr throws when it starts past the
  // end.
  if (!made || !made->Succeeded() || !encoded || !encoded->Succeeded() || !heic ||
      heic->size() < 12 || heic->substr(4, 4) != "ftyp") {
    GTEST_SKIP() << "no HEIC encoder on this machine";
  }
  auto c = Client();
  stored_["heic"] = *heic;
  // The PNG's size and digest are only known after the conversion: script
  // a confirmation from what the create request says.
  service_.Script("POST /v1/media/uploads", {testing::ManagedAnswer::Json(500, "{}")});
  generation::LocalMediaReference ref;
  ref.reference = {.kind = "image", .role = "first_frame", .url = ""};
  ref.storage_key = "heic";
  ref.mime = "image/heic";
  std::string inspected;
  // A reference to the client's own setting, so assigning to it changes the client. The copy in
  // files keeps the original source for the second run.
  auto& source = c->MutableSettings().hooks.reference_source;
  const auto files = source;
  source = std::make_shared<StopBeforePNGIsSent>(files, inspected);
  auto r = c->UploadReference(Context::Background(), ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stop here");
  // Guards the comparison of the 8-byte PNG signature that follows.
  ASSERT_GE(inspected.size(), 8u);
  EXPECT_EQ(inspected.substr(0, 8), kPngBytes.substr(0, 8));

  source = files;
  // The confirmation is built from the PNG kept in the first run, so the test relies on the
  // conversion giving the same bytes twice.
  ExpectUpload(inspected, "image", "image/png");
  auto up = c->UploadReference(Context::Background(), ref);
  ASSERT_TRUE(up) << up.error().Text();
  // The first run stopped before its create request, so index 0 belongs to the second.
  const auto body = CreateBody();
  EXPECT_EQ(body.at("mime").as_string(), "image/png");
  EXPECT_EQ(body.at("bytes").as_int64(), static_cast<int64_t>(inspected.size()));
  EXPECT_EQ(body.at("sha256").as_string(), DigestHex(inspected));
  EXPECT_EQ(ReferenceTempFiles(), 0);
}

TEST_F(MediaReferencesTest, SubmissionUploadsEachReferenceUnderItsKindAndNumber) {
  // The length 12 is passed because the text begins with NULs. The literal is split because
  // "\x18f" would be read as one hex escape. The brand "isom" is not among those the client names
  // itself.
  const std::string video = std::string(
                                "\0\0\0\x18"
                                "ftypisom",
                                12) +
                            std::string(20, '\0');
  std::vector<testing::ManagedAnswer> sessions;
  std::vector<testing::ManagedAnswer> confirmations;
  std::vector<generation::LocalMediaReference> refs;
  int n = 0;
  // The second image has one byte more than the first, so size and digest differ and a
  // confirmation given to the wrong upload would be refused.
  for (auto [kind, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"image", kPngBytes}, {"image", kPngBytes + "x"}, {"video", video}}) {
    // Counts across all kinds, for the storage and result addresses; the number the client gives
    // starts again for each kind.
    ++n;
    const auto size = static_cast<int64_t>(bytes.size());
    const std::string put = storage_.URL("/ref/p" + std::to_string(n));
    sessions.push_back(testing::ManagedAnswer::Json(
        200, json::serialize(json::object{
                 {"ticket", "tk"},
                 {"multipart",
                  json::object{
                      {"part_bytes", size},
                      {"parts", json::array{json::object{
                                    {"number", 1}, {"bytes", size}, {"upload_url", put}}}}}}})));
    confirmations.push_back(testing::ManagedAnswer::Json(
        200, json::serialize(json::object{{"url", storage_.URL("/ref/u" + std::to_string(n))},
                                          {"kind", kind},
                                          {"mime", kind == "image" ? "image/png" : "video/mp4"},
                                          {"bytes", size},
                                          {"sha256", DigestHex(bytes)}})));
    generation::LocalMediaReference ref;
    ref.reference = {.kind = kind, .role = "reference", .url = ""};
    std::string b64 = Base64Encode(bytes);
    while (b64.size() % 4 != 0) b64 += '=';
    ref.data_url =
        std::string("data:") + (kind == "image" ? "image/png" : "video/mp4") + ";base64," + b64;
    refs.push_back(ref);
  }
  // Answers are listed in the order of refs. The client has to upload in that order, or the
  // confirmed digests would not match.
  service_.Script("POST /v1/media/uploads", sessions);
  service_.Script("POST /v1/media/uploads/complete", confirmations);
  const std::string out = service_.Origin() + "/files/v.mp4";
  service_.Script(
      "POST /v1/media/tasks",
      {testing::ManagedAnswer::Json(
          200, json::serialize(json::object{
                   {"task_ref", "tr-5"},
                   {"media_type", "video"},
                   {"status", "completed"},
                   {"outputs", json::array{json::object{{"kind", "video"}, {"url", out}}}}}))});
  // Keeps no record of the submission; both questions are answered with false.
  class NeverSent final : public generation::MediaStatePort {
   public:
    zolvex::Result<bool> Begin(const Context&, outbound::HttpRequest&) const override {
      return false;
    }
    zolvex::Result<bool> Sent(const Context&) const override { return false; }
  };
  auto c = Client();
  c->MutableSettings().state = std::make_shared<NeverSent>();
  std::vector<std::string> targets;
  // Notes the upload step each reference is inspected under.
  class Targets final : public generation::MediaReferenceSourceWrapper {
   public:
    Targets(std::shared_ptr<const generation::MediaReferenceSource> files,
            std::vector<std::string>& seen)
        : MediaReferenceSourceWrapper(std::move(files)), seen_(seen) {}
    Status Inspect(const Context& ctx, playback::ReaderAt&, int64_t, std::string_view,
                   const generation::LocalMediaReference&) const override {
      // Read from the context, so the kind and number must have been put there before Inspect is
      // called.
      const auto meta = generation::ClientUploadMetaFromContext(ctx);
      seen_.push_back(meta.kind + " " + std::to_string(meta.index));
      return Ok();
    }

   private:
    std::vector<std::string>& seen_;
  };
  // Wraps the source already set and replaces only Inspect with the note-taking one.
  c->MutableSettings().hooks.reference_source =
      std::make_shared<Targets>(c->Settings().hooks.reference_source, targets);
  generation::MediaRequest req;
  req.task_ref = "tr-5";
  req.media_type = "video";
  req.model = "v";
  req.operation = "generate";
  auto r = c->Execute(Context::Background(), refs, req);
  ASSERT_TRUE(r) << r.error().Text();
  // Numbering runs per kind: the images are 1 and 2, and the video after them is 1 again, not 3.
  EXPECT_EQ(targets, (std::vector<std::string>{"image 1", "image 2", "video 1"}));
  const auto body = json::parse(service_.Requests("POST /v1/media/tasks").at(0).body);
  const auto& sent_refs = body.at("input").at("references").as_array();
  ASSERT_EQ(sent_refs.size(), 3u);
  // The task must carry the address confirmed for the third upload, not the data URL that was
  // handed in.
  EXPECT_EQ(sent_refs[2].at("url").as_string(), storage_.URL("/ref/u3"));
  EXPECT_EQ(sent_refs[2].at("kind").as_string(), "video");
}

TEST_F(MediaReferencesTest, AnIconIsUploadedAsPNG) {
  // Lies inside the fixture's folder, so TearDown removes it even if the test ends early.
  const fs::path dir = tmp_ / "fixture";
  fs::create_directories(dir);
  procrun::Options make;
  make.program = "ffmpeg";
  // Draws a single red 16x16 frame; the .ico ending makes ffmpeg write an icon.
  make.args = {"-v",        "error", "-f",
               "lavfi",     "-i",    "color=red:s=16x16",
               "-frames:v", "1",     (dir / "i.ico").string()};
  auto made = procrun::Run(Context::Background(), make);
  auto ico = ReadFile(dir / "i.ico");
  fs::remove_all(dir);
  if (!made || !made->Succeeded() || !ico) GTEST_SKIP() << "ffmpeg cannot write an icon here";
  auto c = Client();
  stored_["ico"] = *ico;
  std::string png;
  c->MutableSettings().hooks.reference_source =
      std::make_shared<StopBeforePNGIsSent>(c->Settings().hooks.reference_source, png);
  generation::LocalMediaReference ref;
  ref.reference = {.kind = "image", .role = "mask", .url = ""};
  // No mime is set and the source declares application/octet-stream, so only the sniffed bytes can
  // lead to the conversion.
  ref.storage_key = "ico";
  // Ends in Inspect with "stop here", so no session has to be scripted.
  auto r = c->UploadReference(Context::Background(), ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stop here");
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), kPngBytes.substr(0, 8));
  EXPECT_EQ(ReferenceTempFiles(), 0);
}

TEST(ReferenceUploadLabelTest, NamesByRoleAndKind) {
  // Outer spaces are trimmed from the role, and the kind decides the label although the role
  // speaks of video.
  EXPECT_EQ(ReferenceUploadLabel("image", " reference_video "), "参考图片");
  EXPECT_EQ(ReferenceUploadLabel("audio", "source"), "源音频");
  // An empty role counts as a plain reference, and an unknown kind gets the general label.
  EXPECT_EQ(ReferenceUploadLabel("x", ""), "参考素材");
  EXPECT_EQ(ReferenceUploadLabel("image", "first_frame"), "首帧参考图");
  // A role the function does not know comes back as its own label, without the spaces.
  EXPECT_EQ(ReferenceUploadLabel("image", " 角色图 "), "角色图");
}

}  // namespace
}  // namespace zolvex::managed
