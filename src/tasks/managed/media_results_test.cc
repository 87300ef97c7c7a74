/*
 * Drives a media client against a fake managed service and a fake storage host, and checks the
 * result objects, downloaded files and errors it gives back. Each test first registers answers or
 * stored objects on the fakes, then calls the client, then reads the requests the fakes recorded.
 * The fixture shares the fakes, a fake clock, a temporary folder and a log that the client's
 * observe hook fills under a mutex. Error texts are compared in full, so a changed message fails a
 * test just as a changed rule does. Several tests also check that requests reaching storage carry
 * no authorization header.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The error_code form of the iterator yields no entries for a folder that doesn't exist, instead
// of throwing. An emptiness check therefore passes both for a folder that was never created and
// for one that holds nothing.
std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// Tops the encoder's output up with '=' to a multiple of four characters. The 16 PNG bytes used
// below need 22 characters, so two '=' bring them to 24; output that is already padded passes
// through unchanged.
std::string PaddedBase64(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// The default type suits the receipt documents; tests that store media pass their own. The other
// fields keep their defaults, so a test that wants a cut transfer sets those on the returned
// object.
testing::FakeStorageHost::Object StoredObject(std::string bytes,
                                              std::string type = "application/json") {
  testing::FakeStorageHost::Object o;
  o.bytes = std::move(bytes);
  o.content_type = std::move(type);
  return o;
}

// Clients made here hold a hook that captures the fixture and, by default, a pointer to its clock.
// They must not outlive it, which holds while tests keep them in local variables.
class MediaResultsTest : public ::testing::Test {
 protected:
  // An empty expected_kind places no demand on an upscale result. Without a clock argument the
  // client gets the fixture's fake one, the same clock NowSeconds reads, so receipt expiry is
  // judged against the time the test used.
  std::unique_ptr<MediaClient> Client(std::string expected_kind = "",
                                      const Clock* clock = nullptr) {
    generation::MediaClientSettings s;
    s.base_url = service_.Origin() + "/v1";
    s.api_key = "sk-canary-77";
    s.allow_http_test = true;
    s.expected_output_kind = std::move(expected_kind);
    // Appends the Location header to the address when a response head is present, so a search of
    // the log also covers redirect targets.
    s.hooks.observe = [this](const outbound::HttpRequest& r, const Context&,
                             const outbound::HttpResponse* head, std::string_view, TimePoint,
                             const std::optional<Error>&) {
      // The stall test calls the client from an async thread, so the hook can run off the test's
      // main thread.
      std::lock_guard lock(mu_);
      observed_.push_back(r.url + (head ? " " + head->headers.Get("Location") : ""));
    };
    MediaClientOptions o;
    o.clock = clock ? clock : &clock_;
    return std::make_unique<MediaClient>(std::move(s), o);
  }
  // Builds a task that is already completed, so Result can be called on it without any query. The
  // fixed task_id is what the LastTaskID check expects later.
  MediaTask Task(std::string type, std::vector<MediaOutput> outputs) {
    MediaTask t;
    t.task_ref = "ref-1";
    t.media_type = std::move(type);
    t.status = "completed";
    t.task_id = "up-9";
    t.outputs = std::move(outputs);
    return t;
  }
  // Receipts state their expiry in whole seconds. On the fake clock, NowSeconds() + 60 is still
  // valid while NowSeconds() itself already counts as expired.
  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }

  testing::FakeClock clock_;
  testing::FakeManagedService service_;
  testing::FakeStorageHost storage_;
  testing::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> observed_;
};

TEST_F(MediaResultsTest, ImageOutputsGiveDataUrlsAndLayersOnlyWithExtraKeys) {
  auto c = Client();
  const std::string a = storage_.URL("/a.png"), b = storage_.URL("/b.png");
  auto plain = c->Result(Context::Background(), false,
                         Task("image", {MediaOutput{"image", a, {}}, MediaOutput{"image", b, {}}}));
  ASSERT_TRUE(plain) << plain.error().Text();
  // The whole text is compared, so the key order and the absence of an imageLayers key are part of
  // the check.
  EXPECT_EQ(json::serialize(*plain),
            R"({"mode":"image","images":[{"dataUrl":")" + a + R"("},{"dataUrl":")" + b + R"("}]})");

  // Extra keys on one output are enough to give every image a layer. The second image has none and
  // gets an entry holding only its index.
  auto layered = c->Result(
      Context::Background(), false,
      Task("image", {MediaOutput{"image", a, {{"seed", 7}}}, MediaOutput{"image", b, {}}}));
  ASSERT_TRUE(layered);
  EXPECT_EQ(json::serialize(layered->at("imageLayers")),
            R"([{"imageIndex":0,"seed":7},{"imageIndex":1}])");

  // One output of another kind fails the whole result; it isn't dropped from the list.
  auto wrong =
      c->Result(Context::Background(), false, Task("image", {MediaOutput{"video", a, {}}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "媒体结果类型不匹配");
}

TEST_F(MediaResultsTest, ReceiptDocumentsAreCheckedBeforeUse) {
  // The explicit length is needed because the literal contains NUL bytes: 8 signature bytes, 4
  // length bytes and 4 type bytes make 16. Without it the string would end after the first 8.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Decodes as base64 without trouble but isn't an image, so only a look at the decoded bytes can
  // refuse it.
  const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj";
  storage_.PutObject("/r/png.json",
                     StoredObject(R"({"data":[{"b64_json":")" + PaddedBase64(png) +
                                  R"(","revised_prompt":"cat"}],"usage":{"n":1},"created":5})"));
  storage_.PutObject("/r/pdf.json",
                     StoredObject(R"({"data":[{"b64_json":")" + PaddedBase64(pdf) + R"("}]})"));
  auto c = Client();
  // The task has no outputs, so whatever Result returns must come from the receipt document.
  auto receipt_task = [&](std::string path, int64_t expires) {
    MediaTask t = Task("image", {});
    t.result_receipt = MediaReceipt{"openai-image-response", storage_.URL(path), expires};
    return t;
  };

  auto ok = c->Result(Context::Background(), true, receipt_task("/r/png.json", NowSeconds() + 60));
  ASSERT_TRUE(ok) << ok.error().Text();
  // Neither the document nor its stored type names PNG, so the type in the data URL has to come
  // from the decoded bytes.
  EXPECT_TRUE(json::value_to<std::string>(ok->at("images").at(0).at("dataUrl"))
                  .starts_with("data:image/png;base64,"));
  // Only the leftover top-level key lands in metadata; data and usage are kept out of it.
  EXPECT_EQ(json::serialize(ok->at("metadata")), R"({"created":5})");
  EXPECT_EQ(json::serialize(ok->at("usage")), R"({"n":1})");
  // The other keys of a data item become its layer, while b64_json stays out because the image
  // already carries those bytes.
  EXPECT_EQ(json::serialize(ok->at("imageLayers")), R"([{"imageIndex":0,"revised_prompt":"cat"}])");

  auto not_image =
      c->Result(Context::Background(), true, receipt_task("/r/pdf.json", NowSeconds() + 60));
  ASSERT_FALSE(not_image);
  EXPECT_EQ(not_image.error().Text(), "历史图片结果不是可识别的图片");

  // The expiry equals the current second, which already counts as expired: the bound is exclusive.
  auto expired = c->Result(Context::Background(), true, receipt_task("/r/png.json", NowSeconds()));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "历史图片回执已过期或格式不受支持，请重新查询原任务");

  // The same valid receipt is refused when the second argument is false, and with no outputs there
  // is no link to fall back on.
  auto refused =
      c->Result(Context::Background(), false, receipt_task("/r/png.json", NowSeconds() + 60));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "新媒体任务未返回可保存的图片链接");
}

TEST_F(MediaResultsTest, SingleOutputsMatchTheirTask) {
  const std::string url = storage_.URL("/out.bin");
  // This client insists on a video, so an image coming out of the upscale task is a mismatch. The
  // second client sets no kind and accepts the same output.
  auto c = Client("video");
  auto mismatch =
      c->Result(Context::Background(), false, Task("upscale", {MediaOutput{"image", url, {}}}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "超分结果与原素材类型不一致");
  // The task ID is recorded even though the result was refused.
  EXPECT_EQ(c->LastTaskID(), "up-9");

  auto any = Client();
  auto image =
      any->Result(Context::Background(), false, Task("upscale", {MediaOutput{"image", url, {}}}));
  ASSERT_TRUE(image);
  // An upscaled image is given under "url", whereas outputs of an image task are given under
  // "dataUrl".
  EXPECT_EQ(json::serialize(*image), R"({"mode":"image","images":[{"url":")" + url + R"("}]})");

  // Of the extra keys only duration survives. The identifiers and dataUrl are dropped, so an
  // output can't set these fields in the result.
  MediaTask video = Task(
      "video",
      {MediaOutput{"video",
                   url,
                   {{"resourceId", "r"}, {"storageKey", "k"}, {"dataUrl", "d"}, {"duration", 5}}}});
  // A JSON null usage is treated like a missing one: the expected text has no usage key.
  video.usage = json::value(nullptr);
  auto v = any->Result(Context::Background(), false, video);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::serialize(*v),
            R"({"mode":"video","video":{"url":")" + url + R"(","duration":5}})");

  auto wrong =
      any->Result(Context::Background(), false, Task("video", {MediaOutput{"image", url, {}}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "媒体结果类型不匹配");
  // Audio needs exactly one output. Two are refused even though both name the same address.
  auto two =
      any->Result(Context::Background(), false,
                  Task("audio", {MediaOutput{"audio", url, {}}, MediaOutput{"audio", url, {}}}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "媒体任务未返回唯一可保存的结果");
}

// Returns the 32 raw digest bytes, not hex. Comparing digests keeps a failed check from printing
// the whole 200000-byte video.
std::string Sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

TEST_F(MediaResultsTest, AHandOffToStorageResumesOnTheNextCallWithoutTheKey) {
  std::string video(200000, '\0');
  // Since 31 is odd, the pattern runs through all 256 byte values before it repeats. Joining the
  // parts at a wrong offset, unless off by a multiple of 256, changes the digest.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 31 + 7);
  // Both attempts of the first call are cut.
  testing::FakeStorageHost::Object cut = StoredObject(video, "video/mp4");
  cut.cut_after = 40000;
  cut.cut_first = 2;
  storage_.PutObject("/signed/v.mp4", cut);
  service_.Script("GET /v1/videos/v1/content",
                  {testing::ManagedAnswer::Redirect(
                      302, storage_.URL("/signed/v.mp4") + "?X-Amz-Signature=s3cr3t")});
  // The real clock lets any pause between attempts pass by itself; this test never advances the
  // fake one.
  auto c = Client("", &RealClock());
  const fs::path folder = dir_.path() / "downloads";

  // The path lacks the /content ending, yet the request must reach the scripted /content route.
  // The second call spells the ending out and must still find the same partial file.
  auto first = c->DownloadStorageToFile(Context::Background(), "/videos/v1",
                                        "视频结果重定向次数过多", folder.string(), 0);
  ASSERT_FALSE(first);
  int64_t partial = 0;
  for (const auto& name : FolderEntries(folder)) {
    if (name.ends_with(".part")) partial = static_cast<int64_t>(fs::file_size(folder / name));
  }
  // With nothing kept, the Range check below would have no resume to test.
  ASSERT_GT(partial, 0);

  auto second = c->DownloadStorageToFile(Context::Background(), "/videos/v1/content",
                                         "视频结果重定向次数过多", folder.string(), 0);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->size, static_cast<int64_t>(video.size()));
  EXPECT_EQ(Sha256(ReadFile(second->path).value()), Sha256(video));

  auto gets = storage_.Server().Requests();
  ASSERT_FALSE(gets.empty());
  // The last request must start at the size measured between the two calls: if 40000 bytes were
  // kept, it asks for "bytes=40000-".
  EXPECT_EQ(gets.back().Header("Range"), "bytes=" + std::to_string(partial) + "-");
  for (const auto& r : gets) {
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("X-NoltAPI-Media-Protocol"));
  }
  // The service got the key; the log never saw the signature.
  EXPECT_EQ(service_.Requests("GET /v1/videos/v1/content").at(0).Header("Authorization"),
            "Bearer sk-canary-77");
  std::lock_guard lock(mu_);
  for (const auto& line : observed_) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(MediaResultsTest, WithoutAFolderTheHandOffIsFollowedAndStreamed) {
  storage_.PutObject("/signed/a.mp4", StoredObject(std::string(5000, 'q'), "video/mp4"));
  service_.Script("GET /v1/videos/a/content",
                  {testing::ManagedAnswer::Redirect(302, storage_.URL("/signed/a.mp4?sig=x"))});
  auto c = Client();
  // A folder name made only of blanks counts as no folder, and the limit of 0 doesn't refuse the
  // 5000 bytes.
  auto got = c->DownloadStorageToFile(Context::Background(), "/videos/a", "m", "  ", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size, 5000);
  EXPECT_EQ(got->mime_type, "video/mp4");
  EXPECT_TRUE(fs::path(got->path).filename().string().starts_with("zolvex-content-"));
  EXPECT_TRUE(got->path.ends_with(".bin"));
  std::error_code ec;
  // The client was given no folder of the fixture, so the test removes the file itself. The error
  // code keeps a failed removal from throwing.
  fs::remove(got->path, ec);
  EXPECT_FALSE(storage_.Server().Requests().at(0).HasHeader("Authorization"));
}

TEST_F(MediaResultsTest, ContentReadsInMemoryFollowTheHandOffWithoutHeaders) {
  storage_.PutObject("/signed/v.mp4", StoredObject(std::string(3000, 'v'), "video/mp4"));
  storage_.PutObject("/signed/u.png", StoredObject(std::string(40, 'u'), "image/png"));
  service_.Script("GET /v1/videos/a/content",
                  {testing::ManagedAnswer::Redirect(302, storage_.URL("/signed/v.mp4?sig=x"))});
  service_.Script("GET /v1/media-upscale/tasks/up-1/content",
                  {testing::ManagedAnswer::Redirect(302, storage_.URL("/signed/u.png?sig=y")),
                   testing::ManagedAnswer::Redirect(302, storage_.URL("/signed/u.png?sig=y"))});
  service_.Script("GET /v1/video-subtitle-erase/tasks/er-1/content",
                  {testing::ManagedAnswer::Json(404, R"({"error":{"message":"无结果"}})")});
  auto c = Client();
  const Context ctx = Context::Background();

  // A cap of 0 or above 256 MiB reads up to 256 MiB.
  for (int64_t cap : {int64_t{0}, int64_t{1} << 30}) {
    LegacyBinaryAnswer video = c->LegacyVideoContent(ctx, "/videos/a/content", cap);
    ASSERT_FALSE(video.error) << video.error->Text();
    EXPECT_EQ(video.bytes, std::string(3000, 'v'));
    EXPECT_EQ(video.content_type, "video/mp4");
  }
  // An answer above the cap is an error, not a shortened body.
  LegacyBinaryAnswer small = c->LegacyVideoContent(ctx, "/videos/a/content", 100);
  ASSERT_TRUE(small.error);
  EXPECT_EQ(small.error->Text(), kMediaAnswerTooLarge);

  // The cap is inclusive: the 40-byte object passes at 40 and fails at 39.
  LegacyBinaryAnswer upscaled = c->LegacyUpscaleContent(ctx, "up-1", 40);
  ASSERT_FALSE(upscaled.error) << upscaled.error->Text();
  EXPECT_EQ(upscaled.bytes.size(), 40u);
  // The upscale cap is the caller's as given.
  LegacyBinaryAnswer tight = c->LegacyUpscaleContent(ctx, "up-1", 39);
  ASSERT_TRUE(tight.error);
  EXPECT_EQ(tight.error->Text(), kMediaAnswerTooLarge);

  LegacyBinaryAnswer erased = c->SubtitleEraseContent(ctx, "er-1", 1024);
  ASSERT_TRUE(erased.error);
  // The service's 404 keeps its type, so callers can read the status, and its message becomes the
  // error text.
  ASSERT_NE(erased.error->As<failure::MediaHTTPError>(), nullptr);
  EXPECT_EQ(erased.error->Text(), "无结果");

  // The unchanged request count shows that a malformed ID is refused before anything is sent.
  const size_t before = service_.Server().Requests().size();
  LegacyBinaryAnswer bad = c->SubtitleEraseContent(ctx, "../x", 1024);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Text(), "去字幕任务 ID 无效");
  EXPECT_EQ(service_.Server().Requests().size(), before);

  for (const auto& got : storage_.Server().Requests()) {
    EXPECT_FALSE(got.HasHeader("Authorization"));
    EXPECT_FALSE(got.HasHeader(kMediaProtocolHeader));
  }
  for (const auto& sent : service_.Server().Requests()) {
    EXPECT_FALSE(sent.HasHeader(kMediaProtocolHeader));
    EXPECT_FALSE(sent.HasHeader("X-Zolvex-Video-Delivery"));
  }
}

TEST_F(MediaResultsTest, StorageFetchesFollowAtMostNineRedirects) {
  for (int i = 1; i <= 12; ++i) {
    // The index is captured by value because the handler runs after the loop has moved on.
    service_.Server().Handle("/hop/" + std::to_string(i), [this, i](const testing::FakeRequest&) {
      // Hop 10 answers with the document. Starting at hop 1 takes nine redirects to get there,
      // from 1 to 2 up to 9 to 10, and hops 11 and 12 aren't reached.
      if (i == 10) {
        return testing::FakeResponse::Text(
            200, R"({"data":[{"url":")" + storage_.URL("/img.png") + R"("}]})");
      }
      return testing::FakeResponse::Redirect(
          302, service_.Server().URL("/hop/" + std::to_string(i + 1)));
    });
  }
  auto c = Client();
  MediaTask t = Task("image", {});
  t.result_receipt =
      MediaReceipt{"openai-image-response", service_.Server().URL("/hop/1"), NowSeconds() + 60};
  // Nine redirects reach the document.
  auto ok = c->Result(Context::Background(), true, t);
  ASSERT_TRUE(ok) << ok.error().Text();
  // Starting one hop earlier makes ten redirects, one more than allowed.
  t.result_receipt->url = service_.Server().URL("/hop/0");
  service_.Server().Handle("/hop/0", [this](const testing::FakeRequest&) {
    return testing::FakeResponse::Redirect(302, service_.Server().URL("/hop/1"));
  });
  auto refused = c->Result(Context::Background(), true, t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "历史回执重定向次数过多");
}

TEST_F(MediaResultsTest, TheLimitHoldsForDeclaredAndUndeclaredLengths) {
  const std::string body101(101, 'x');
  service_.Server().Handle("/v1/jobs/declared/content", [&](const testing::FakeRequest&) {
    return testing::FakeResponse::Text(200, body101);
  });
  service_.Server().Handle("/v1/jobs/undeclared/content", [&](const testing::FakeRequest&) {
    testing::FakeResponse r = testing::FakeResponse::Text(200, body101);
    // A chunked answer declares no length, so the limit of 100 can only be noticed by counting the
    // bytes as they arrive.
    r.chunked = true;
    return r;
  });
  service_.Server().Handle("/v1/jobs/exact/content", [&](const testing::FakeRequest&) {
    return testing::FakeResponse::Text(200, std::string(100, 'y'));
  });
  auto c = Client();
  const fs::path folder = dir_.path() / "limit";
  for (std::string job : {"declared", "undeclared"}) {
    auto r =
        c->DownloadStorageToFile(Context::Background(), "/jobs/" + job, "m", folder.string(), 100);
    ASSERT_FALSE(r) << job;
    EXPECT_EQ(r.error().Text(), "媒体服务控制响应过大") << job;
    // A refused download leaves neither a finished file nor a partial one.
    EXPECT_TRUE(FolderEntries(folder).empty()) << job;
  }
  // Exactly 100 bytes pass under a limit of 100, while the 101 bytes above did not.
  auto ok =
      c->DownloadStorageToFile(Context::Background(), "/jobs/exact", "m", folder.string(), 100);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size, 100);
  EXPECT_TRUE(fs::path(ok->path).filename().string().starts_with("zolvex-content-"));
  EXPECT_EQ(ok->mime_type, "text/plain");

  service_.Script("GET /v1/jobs/gone/content",
                  {testing::ManagedAnswer::Json(404, R"({"error":{"message":"没有结果"}})")});
  auto gone = c->DownloadStorageToFile(Context::Background(), "/jobs/gone", "m", "", 0);
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().As<failure::MediaHTTPError>(), nullptr);
  EXPECT_EQ(gone.error().Text(), "没有结果");
}

TEST_F(MediaResultsTest, AStalledBodyEndsAtTheIdleLimitAndLeavesNoFile) {
  // Set on the server's thread and read on the test's, hence atomic.
  std::atomic<bool> started{false};
  service_.Server().Handle("/v1/jobs/slow/content", [&](const testing::FakeRequest&) {
    testing::FakeResponse r;
    // Declares 1000 bytes but sends 10, so the client keeps waiting for the other 990.
    r.content_length = 1000;
    r.stream = [&](testing::ResponseWriter& w) {
      if (!w.Write(std::string(10, 'z'))) return;
      started = true;
      // Holds the connection open without sending more data, until the server stops or a write
      // fails.
      while (!w.stop_token().stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!w.Write("")) return;
      }
    };
    return r;
  });
  auto c = Client();
  const fs::path folder = dir_.path() / "stall";
  // The download blocks until the clock moves, so it needs its own thread while this one advances
  // the time.
  auto pending = std::async(std::launch::async, [&] {
    return c->DownloadStorageToFile(Context::Background(), "/jobs/slow", "m", folder.string(), 0);
  });
  // Waits at most about five seconds, 1000 rounds of 5 ms, for the first bytes to be written.
  for (int i = 0; i < 1000 && !started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started);
  // Advancing before the client sleeps on the clock could move time past a timer that isn't set
  // yet, and the download would then hang.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(60));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded)) << r.error().Text();
  // The cut storage transfer above keeps a .part file to resume from; this stalled body, sent by
  // the service itself, leaves nothing behind.
  EXPECT_TRUE(FolderEntries(folder).empty());
}

}  // namespace
}  // namespace zolvex::managed
