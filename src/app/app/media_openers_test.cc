/*
 * Checks both media openers against a real resource store holding one small audio file owned by
 * u1. The render test follows a stream from its untouched state, where it exposes the stored file,
 * through reading to closing, and then tries the refusals. The transcription test checks type and
 * bytes, then a foreign user and a cancelled context.
 */
#include "app/app/media_openers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app/app/application.h"
#include "app/app/service_test_support.h"

namespace zolvex::app {
namespace {

class MediaOpenersTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make();
    asset::BytesBody body("RIFF-audio-bytes");
    // The 16 is the byte length of the body above, "RIFF-audio-bytes".
    asset::MediaFacts facts{"audio", "voice.wav", "", 16, 0, 0, 0};
    auto stored = svc_->ResourceService().UploadLocalFile("u1", facts, &body, {"voice"});
    ASSERT_TRUE(stored) << stored.error().Text();
    stored_ = *stored;
  }
  std::unique_ptr<Application> svc_;
  model::Resource stored_;
};

// Reads to the end, which a zero-byte read signals. The small buffer forces several reads: with
// full ones, 16 bytes arrive as 5, 5, 5 and 1.
std::string Drain(editing::SourceStream& s) {
  std::string out;
  char buf[5];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(MediaOpenersTest, RenderSourcesAreTheUsersOwnResources) {
  auto opener = NewRenderSourceOpener(&svc_->ResourceService(), "u1");
  auto stream = opener->Open(Context::Background(), stored_.id);
  ASSERT_TRUE(stream) << stream.error().Text();
  // Unread, the stream names the stored file itself, for the renderer to
  // stage by a link; once read it names none.
  struct stat named {
  }, stored{};
  // The descriptor has to be checked before Drain, since the first read withdraws it.
  ASSERT_GE((*stream)->WholeFile(), 0);
  ASSERT_EQ(::fstat((*stream)->WholeFile(), &named), 0);
  ASSERT_EQ(::stat((dir_.path() / "resources" / stored_.object_key).c_str(), &stored), 0);
  // Inode and device together identify a file, so equality proves this is the stored file and not
  // a copy with equal bytes.
  EXPECT_EQ(named.st_ino, stored.st_ino);
  EXPECT_EQ(named.st_dev, stored.st_dev);
  EXPECT_EQ(Drain(**stream), "RIFF-audio-bytes");
  EXPECT_EQ((*stream)->WholeFile(), -1);
  ASSERT_TRUE((*stream)->Close());

  // Another user's job, an unknown id, and a file gone from disk all read
  // as a source that cannot be opened.
  std::filesystem::remove(dir_.path() / "resources" / stored_.object_key);
  // The last pair names the right owner and a real id, so it fails only because the file was
  // removed just above.
  for (auto [user, id] : {std::pair{"u2", stored_.id}, std::pair{"u1", std::string("missing")},
                          std::pair{"u1", stored_.id}}) {
    auto refused =
        NewRenderSourceOpener(&svc_->ResourceService(), user)->Open(Context::Background(), id);
    ASSERT_FALSE(refused) << user << " " << id;
    EXPECT_EQ(refused.error().Text(), editing::kUnreadableSourceMessage);
  }
}

TEST_F(MediaOpenersTest, TranscriptionMediaCarriesItsType) {
  TranscribeMediaOpener opener(&svc_->ResourceService(), "u1");
  auto media = opener.Open(Context::Background(), stored_.id);
  ASSERT_TRUE(media) << media.error().Text();
  EXPECT_EQ(media->mime_type, stored_.mime_type);
  auto bytes = asset::ReadAll(*media->body, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "RIFF-audio-bytes");

  auto other =
      TranscribeMediaOpener(&svc_->ResourceService(), "u2").Open(Context::Background(), stored_.id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), kUnreadableTranscribeMediaMessage);
  // The file still exists and belongs to u1, so only the cancellation can cause this failure, and
  // it must keep its own error instead of the unreadable message.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto cancelled = opener.Open(done, stored_.id);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kErrCanceled));
}

}  // namespace
}  // namespace zolvex::app
