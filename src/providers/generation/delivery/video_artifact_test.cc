/*
 * Tests the byte checks on short made-up inputs, and the full hand-over on real clips and files
 * written to the fixture's directory. Call builds the context with the port, user and task that
 * decide whether a result is stored or inlined. The tests then follow a file to each of its ends:
 * stored, refused and removed, failed in the store, inlined, or too large to inline.
 */
#include "providers/generation/delivery/video_artifact.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/kernel/files.h"
#include "base/testing/media_fixtures.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_test_support.h"
#include "providers/generation/media.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The first bytes of an ISO media file, enough for the sniffer.
std::string Mp4Head() {
  // The length is given because the literal holds zero bytes and would end at the first one. 24 is
  // also the box size in the leading four bytes, 0x18. The literal is split after \x18 because the
  // f of "ftyp" is a hex digit and would join the escape.
  return std::string(
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0mp42isom",
      24);
}

TEST(ValidateVideoArtifactTest, JudgesTheBytesBeforeTheDeclaredType) {
  struct Case {
    std::string bytes;
    std::string declared;
    std::string refusal;  // empty: accepted
  };
  // The refusals name the type found in the bytes even when "video/mp4" was declared. The JSON
  // body is sniffed as text/plain, so it is the text/ rule that refuses it, not the json one.
  const Case cases[] = {
      {Mp4Head(), "video/mp4", ""},
      // A generic declaration is replaced by what the bytes show.
      {Mp4Head(), "application/octet-stream", ""},
      {Mp4Head(), "", ""},
      {"", "video/mp4", "视频结果无效：text/plain"},
      {"<!doctype html><html><body>expired</body></html>", "video/mp4", "视频结果无效：text/html"},
      {R"({"error":{"code":"expired"}})", "video/mp4", "视频结果无效：text/plain"},
      {std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'), "video/mp4",
       "视频结果无效：image/png"},
      {"ID3\x03" + std::string(64, '\0'), "video/mp4", "视频结果无效：audio/mpeg"},
      // Bytes the sniffer cannot place must come with a video type.
      {std::string(64, '\x01'), "video/webm", ""},
      {std::string(64, '\x01'), "application/octet-stream",
       "视频结果无效：application/octet-stream"},
  };
  for (const Case& c : cases) {
    Status got = ValidateVideoArtifact(c.bytes, c.declared);
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted result.
      EXPECT_TRUE(got) << c.declared << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.refusal;
      EXPECT_EQ(got.error().Text(), c.refusal);
    }
  }
}

class PersistVideoTest : public asset::ServiceTest {
 protected:
  void SetUp() override {
    // The parent goes first because the store is built on service_.
    ServiceTest::SetUp();
    store_ = std::make_shared<VideoStoreResources>(service_.get());
  }

  // The default user and task satisfy HasGeneratedVideoFileStore, so a test can blank one of them
  // and leave the rest valid.
  Context Call(std::shared_ptr<const ResourcePort> resources, std::string user = "u",
               std::string task = "t1") {
    CallRuntime rt;
    rt.resources = std::move(resources);
    rt.call.user_id = std::move(user);
    rt.call.task_id = std::move(task);
    return WithRuntime(Context::Background(), rt);
  }

  // A real H.264 clip made by ffmpeg.
  std::string Clip(const std::string& name) {
    // The 1.0, 320 and 240 given here come back as durationMs, width and height in the storing
    // test.
    std::string path = (dir_ / name).string();
    std::string err = testing::MakeVideoFixture(path, 1.0, 320, 240, 25, "libx264", false);
    // EXPECT, because a gtest ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(err, "");
    return path;
  }

  std::string FileWith(const std::string& name, const std::string& data) {
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(WriteFileAtomic(path, data));
    return path;
  }

  std::shared_ptr<VideoStoreResources> store_;
};

TEST_F(PersistVideoTest, StoresTheFileUnderTheTaskSlotForTheUser) {
  std::string path = Clip("result.mp4");
  std::string bytes = *ReadFile(path);
  // The generic type must give way to what the bytes show. The slot has a colon of its own, which
  // makes the key "t1:video:2".
  auto out = PersistDownloadedVideoFile(Call(store_), path, "application/octet-stream", "video:2");
  ASSERT_TRUE(out) << out.error().Text();
  std::string id(out->at("resourceId").as_string());
  EXPECT_EQ(out->at("storageKey").as_string(), "resource:" + id);
  EXPECT_EQ(out->at("url").as_string(), "/api/resources/" + id + "/file");
  EXPECT_EQ(out->at("mimeType").as_string(), "video/mp4");
  EXPECT_EQ(out->at("bytes").to_number<int64_t>(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(out->at("width").to_number<int64_t>(), 320);
  EXPECT_EQ(out->at("height").to_number<int64_t>(), 240);
  // An encoded clip need not last exactly one second, so 50 ms either way are allowed.
  EXPECT_NEAR(out->at("durationMs").to_number<double>(), 1000, 50);

  auto stored = store_->stored();
  ASSERT_GE(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, "t1:video:2");
  EXPECT_EQ(stored[0].user_id, "u");
  auto row = service_->Resource("u", id);
  ASSERT_TRUE(row) << row.error().Text();
  // The identity makes a repeated store of the same slot answer the same
  // resource; another slot is another resource.
  fs::copy_file(path, dir_ / "again.mp4");
  auto again = PersistDownloadedVideoFile(Call(store_), (dir_ / "again.mp4").string(), "video/mp4",
                                          "video:2");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->at("resourceId").as_string(), id);
  auto other =
      PersistDownloadedVideoFile(Call(store_), (dir_ / "again.mp4").string(), "video/mp4", "video");
  ASSERT_TRUE(other) << other.error().Text();
  // The bytes are the same and only the slot differs, so the id follows the key, not the content.
  EXPECT_NE(other->at("resourceId").as_string(), id);
  auto opened = service_->Open("u", id);
  ASSERT_TRUE(opened);
  // One byte more than the file, for two reasons: a body that is too long shows up as a different
  // length, and the read after the last byte still has room, so its 0 means the end.
  std::string kept(bytes.size() + 1, '\0');
  size_t got = 0;
  while (true) {
    auto n = opened->body->Read(std::span<char>(kept.data() + got, kept.size() - got));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  kept.resize(got);
  EXPECT_EQ(kept, bytes);
  // The caller still owns the downloaded file.
  EXPECT_TRUE(PathExists(path));
}

TEST_F(PersistVideoTest, RefusedResultsAreRemovedAndNeverStored) {
  struct Case {
    std::string name;
    std::string data;
    std::string refusal;
  };
  // The second case depends on ffprobe being there; without it the sniff alone would accept the
  // file.
  const Case cases[] = {
      {"page.mp4", "<html><head><title>Login</title></head></html>", "视频结果无效：text/html"},
      // Looks like MP4 to the sniffer, yet ffprobe finds no video in it.
      {"fake.mp4", Mp4Head() + std::string(4000, '\x07'), "视频结果无效：video/mp4"},
  };
  for (const Case& c : cases) {
    std::string path = FileWith(c.name, c.data);
    auto out = PersistDownloadedVideoFile(Call(store_), path, "video/mp4", "video");
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.refusal);
    // A refusal must not look like a failed save, and polling must not retry it, since the same
    // bytes would be refused again.
    EXPECT_EQ(out.error().As<failure::VideoPersistError>(), nullptr);
    EXPECT_FALSE(failure::RetryableVideoPollError(Context::Background(), out.error()).retryable);
    EXPECT_FALSE(PathExists(path)) << c.name;
  }
  EXPECT_TRUE(store_->stored().empty());
  EXPECT_TRUE(service_->Resources("u", 10)->empty());

  // Stopped by its size before the sniff, so the text names no type.
  std::string empty = FileWith("empty.mp4", "");
  auto out = PersistDownloadedVideoFile(Call(store_), empty, "video/mp4", "video");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "视频结果内容为空");
}

TEST_F(PersistVideoTest, FailedStoreIsAPersistErrorOfTheTask) {
  // Makes the store fail, so a valid clip passes the checks and the error comes from saving. The
  // store's "disk full" ends the text, after the task id.
  store_->fail = true;
  std::string path = Clip("result.mp4");
  auto out = PersistDownloadedVideoFile(Call(store_), path, "video/mp4", "video");
  ASSERT_FALSE(out);
  const failure::VideoPersistError* e = out.error().As<failure::VideoPersistError>();
  ASSERT_NE(e, nullptr) << out.error().Text();
  EXPECT_EQ(e->task_id, "t1");
  EXPECT_EQ(out.error().Text(), "视频结果保存失败（任务 t1）：disk full");
}

TEST_F(PersistVideoTest, WithoutAStoreSmallResultsAreInlined) {
  std::string path = Clip("inline.mp4");
  std::string bytes = *ReadFile(path);
  // This port offers no generated-video store, so the inline branch is taken although user and
  // task are set.
  auto plain = std::make_shared<AssetResourcePort>(service_.get(), true, "http://ws.test");
  // With no declared type, "video/mp4" has to come from the bytes.
  auto out = PersistDownloadedVideoFile(Call(plain), path, "", "video");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->at("mimeType").as_string(), "video/mp4");
  EXPECT_EQ(out->at("dataUrl").as_string(), DataURL("video/mp4", bytes));
  EXPECT_EQ(out->size(), 2u);

  // The same clip grown past 64 MiB with zeros after its last box.
  ASSERT_EQ(::truncate(path.c_str(), 70'000'000), 0);
  // 70,000,000 bytes exceed the limit of 67,108,864. The clip at the start is intact and passes
  // the video checks, so the size is what refuses it.
  auto big = PersistDownloadedVideoFile(Call(plain), path, "video/mp4", "video");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "视频结果过大，缺少本地资源写入端口");
}

// One thing is missing in each false case: the runtime, the port, the port's store, the user, or
// the task. A user of one blank counts as missing because the ids are trimmed.
TEST_F(PersistVideoTest, StoreNeedsThePortUserAndTask) {
  auto plain = std::make_shared<AssetResourcePort>(service_.get(), true, "http://ws.test");
  EXPECT_TRUE(HasGeneratedVideoFileStore(Call(store_)));
  EXPECT_FALSE(HasGeneratedVideoFileStore(Context::Background()));
  EXPECT_FALSE(HasGeneratedVideoFileStore(Call(nullptr)));
  EXPECT_FALSE(HasGeneratedVideoFileStore(Call(plain)));
  EXPECT_FALSE(HasGeneratedVideoFileStore(Call(store_, " ", "t1")));
  EXPECT_FALSE(HasGeneratedVideoFileStore(Call(store_, "u", "")));
}

}  // namespace
}  // namespace zolvex::generation
