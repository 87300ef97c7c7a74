/*
 * Tests the chunk arithmetic, the JSON description, the session ids and the session files one by
 * one, then a whole session over a temporary folder. The session tests write chunk files directly,
 * without any upload code, and compare what Info and HasAllChunks make of them. Real files of up
 * to 8 MB are used because only a chunk's size on disk decides whether it counts.
 */
#include "library/resource/upload_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace zolvex::resource {
namespace {

struct ChunkCase {
  int64_t size;
  int64_t count;
  int64_t index;
  int64_t expected;
};

TEST(ChunkGeometryTest, CountsAndExpectedSizes) {
  constexpr int64_t M8 = kChunkSize;
  // One byte beyond a full chunk is the telling case: 8388609 bytes make two chunks, index 0 is
  // full, index 1 holds one byte, and the indexes 2 and -1 just outside expect zero.
  const ChunkCase cases[] = {
      {10, 1, 0, 10},     {M8, 1, 0, M8},    {M8 + 1, 2, 0, M8}, {M8 + 1, 2, 1, 1},
      {3 * M8, 3, 2, M8}, {M8 + 1, 2, 2, 0}, {M8 + 1, 2, -1, 0}, {1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " index " << c.index);
    EXPECT_EQ(ChunkCountFor(c.size), c.count);
    EXPECT_EQ(ExpectedChunkSize(c.size, c.count, c.index), c.expected);
  }
  EXPECT_EQ(ChunkCountFor(0), 0);
  EXPECT_EQ(kChunkSize, 8388608);
}

TEST(ChunkSessionMetaTest, WritesKeysInOrderAndReadsThemBack) {
  ChunkSessionMeta m{"abc",
                     "u1",
                     "片.mp4",
                     "video",
                     42,
                     640,
                     360,
                     1500,
                     "ident",
                     "2026-01-02",
                     true,
                     1,
                     FromUnixMillis(1767323045250)};
  std::string text = EncodeChunkSessionMeta(m);
  // Compares the whole text, so a renamed or moved key fails here even if decoding would still
  // work. The 250 milliseconds are written as .25, without the trailing zero.
  EXPECT_EQ(text,
            "{\"id\":\"abc\",\"userId\":\"u1\",\"fileName\":\"片.mp4\",\"kind\":\"video\","
            "\"size\":42,\"width\":640,\"height\":360,\"durationMs\":1500,\"identity\":\"ident\","
            "\"day\":\"2026-01-02\",\"reserved\":true,\"chunkCount\":1,"
            "\"createdAt\":\"2026-01-02T03:04:05.25Z\"}");
  auto back = DecodeChunkSessionMeta(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->user_id, "u1");
  EXPECT_EQ(back->identity, "ident");
  EXPECT_EQ(back->size, 42);
  EXPECT_EQ(back->width, 640);
  EXPECT_TRUE(back->reserved);
  EXPECT_EQ(back->created_at, m.created_at);
}

TEST(ChunkSessionMetaTest, RefusesWhatIsNotADescription) {
  // Covers text that is no JSON at all, JSON that is not an object, and a wrong type for a string,
  // an integer and a boolean field.
  for (std::string_view text :
       {"", "[]", "{\"userId\":5}", "{\"size\":\"10\"}", "{\"reserved\":\"yes\"}", "{broken"}) {
    EXPECT_FALSE(DecodeChunkSessionMeta(text)) << text;
  }
}

TEST(UploadSessionIDTest, RandomHexOrNanosecondsWhenTheSourceFails) {
  zolvex::testing::FakeClock clock;
  std::string id = NewUploadSessionID(clock);
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(NewUploadSessionID(clock), id);
  auto broken = [](std::span<uint8_t>) -> Status { return Fail("no entropy"); };
  // The fake clock stands still between the two reads, so the fallback id can be compared exactly.
  EXPECT_EQ(NewUploadSessionID(clock, broken), std::to_string(UnixNanos(clock.Now())));
}

TEST(SessionFileTest, WritesPrivateFilesAndRefusesBlankNames) {
  zolvex::testing::TempDir dir;
  ASSERT_TRUE(WriteSessionFile(dir.path().string(), "meta.json", "{}"));
  // Writing the same name again must replace the content. The later count of one directory entry
  // also shows that no temporary file stays behind.
  ASSERT_TRUE(WriteSessionFile(dir.path().string(), "meta.json", "{\"a\":1}"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(dir / "meta.json"), "{\"a\":1}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // One part is blank in each pair while the other is usable, so each check has to refuse by
  // itself.
  for (auto [folder, name] :
       {std::pair{std::string(" "), "meta.json"}, {dir.path().string(), ""}}) {
    auto st2 = WriteSessionFile(folder, name, "x");
    ASSERT_FALSE(st2);
    const AppError* e = FindAppError(st2.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(e->message, "上传会话无法创建");
  }
}

class SessionPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.id = "s1";
    // 16777221 bytes: two full chunks and a last one of 5 bytes.
    session_.size = 2 * kChunkSize + 5;
    session_.chunk_count = 3;
    session_.dir = dir_.path().string();
  }
  // Opening the stream truncates an existing file, so a second call for the same index replaces
  // the earlier chunk.
  void Chunk(int64_t index, int64_t bytes) {
    std::ofstream(session_.ChunkPath(index)) << std::string(static_cast<size_t>(bytes), 'x');
  }
  zolvex::testing::TempDir dir_;
  ChunkedUploadSession session_;
};

TEST_F(SessionPresenceTest, ListsOnlyChunksOfTheirExpectedSize) {
  Chunk(0, kChunkSize);
  Chunk(2, 5);
  EXPECT_EQ(session_.Info().received, (std::vector<int64_t>{0, 2}));
  EXPECT_FALSE(session_.HasAllChunks());

  Chunk(1, 7);  // wrong size: not received
  // A valid index in a second spelling must not stand in for chunk 1. The next two entries lie
  // outside the indexes 0 to 2, and one of them is a directory.
  std::ofstream(dir_ / "chunk-01") << "x";
  std::ofstream(dir_ / "chunk-9") << "x";
  std::filesystem::create_directory(dir_ / "chunk-3");
  EXPECT_EQ(session_.Info().received, (std::vector<int64_t>{0, 2}));
  EXPECT_FALSE(session_.HasAllChunks());

  // The replaced chunk counts at once, because each call reads the folder afresh and keeps no list
  // in the session.
  Chunk(1, kChunkSize);
  EXPECT_EQ(session_.Info().received, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(session_.HasAllChunks());
}

TEST_F(SessionPresenceTest, ALinkIsNoChunk) {
  session_.size = 5;
  session_.chunk_count = 1;
  // The target has exactly the 5 bytes expected of chunk 0, so the refusal can only come from the
  // link itself.
  std::ofstream(dir_ / "target") << "12345";
  std::filesystem::create_symlink(dir_ / "target", session_.ChunkPath(0));
  EXPECT_TRUE(session_.Info().received.empty());
  EXPECT_FALSE(session_.HasAllChunks());
}

TEST_F(SessionPresenceTest, ACompleteSessionListsEveryChunkAndDroppingRemovesTheFolder) {
  model::Resource r;
  r.id = "r1";
  session_.MarkComplete(r);
  EXPECT_TRUE(session_.finished.load());
  // No chunk file was written in this test, so the full list comes from the completed state alone.
  EXPECT_EQ(session_.Info().received, (std::vector<int64_t>{0, 1, 2}));
  ASSERT_TRUE(session_.WriteMeta());
  EXPECT_TRUE(PathExists(dir_ / "meta.json"));
  // DropFiles clears dir, so the path is copied first to check that the folder is gone.
  std::string folder = session_.dir;
  session_.DropFiles();
  EXPECT_TRUE(session_.dir.empty());
  EXPECT_FALSE(PathExists(folder));
  EXPECT_TRUE(session_.WriteMeta());  // nothing to write without a folder
}

}  // namespace
}  // namespace zolvex::resource
