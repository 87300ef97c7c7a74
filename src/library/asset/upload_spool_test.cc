#include "library/asset/upload_spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace zolvex::asset {
namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string ReadPart(const UploadPart& part) {
  auto body = part.open();
  EXPECT_TRUE(body) << body.error().Text();
  if (!body) return "";
  auto all = ReadAll(**body, size_t{1} << 30);
  EXPECT_TRUE(all) << all.error().Text();
  return all ? *all : "";
}

// Hands out its bytes, then fails with `failure`.
class FailingBody final : public Body {
 public:
  FailingBody(std::string head, Error failure) : head_(std::move(head)), failure_(failure) {}
  Result<size_t> Read(std::span<char> out) override {
    if (head_.empty()) return Fail(failure_);
    size_t n = std::min(out.size(), head_.size());
    head_.copy(out.data(), n);
    head_.erase(0, n);
    return n;
  }

 private:
  std::string head_;
  Error failure_;
};

class UploadSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_); }
  testing::TempDir dir_;
  fs::path data_ = dir_ / "data";
};

TEST_F(UploadSpoolTest, EveryOpenReadsTheWholeSpoolFromTheStart) {
  // Several read blocks, the last one short.
  std::string data = Pattern(3 * 65536 + 123);
  BytesBody source(data);
  auto part = SpoolUploadPart(data_.string(), source, "clip.mp4", "video/mp4");
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(part->file_name, "clip.mp4");
  EXPECT_EQ(part->content_type, "video/mp4");

  auto first = part->open();
  ASSERT_TRUE(first);
  char head[10];
  ASSERT_EQ(*(*first)->Read(head), 10u);
  // A second open does not share the first one's position.
  EXPECT_EQ(ReadPart(*part), data);
  EXPECT_EQ(std::string(head, 10), data.substr(0, 10));

  // A body outlives the part it came from.
  auto kept = part->open();
  ASSERT_TRUE(kept);
  part = Fail("dropped");
  auto rest = ReadAll(**kept, data.size());
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, data);
}

TEST_F(UploadSpoolTest, AnEmptyPartIsAnEmptyFile) {
  BytesBody source("");
  auto part = SpoolUploadPart(data_.string(), source, "empty.txt", "");
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->size, 0);
  EXPECT_EQ(ReadPart(*part), "");
}

TEST_F(UploadSpoolTest, TheClientsFileNameNeverBecomesAPath) {
  fs::create_directories(data_ / "tmp");
  for (std::string name : {"../../outside.bin", "/tmp/abs.bin", "tmp", ".upload-x"}) {
    BytesBody source("bytes");
    auto part = SpoolUploadPart(data_.string(), source, name, "");
    ASSERT_TRUE(part) << name << ": " << part.error().Text();
    EXPECT_EQ(part->file_name, name);
    EXPECT_EQ(ReadPart(*part), "bytes");
    // The spool has no name at all while it is open.
    EXPECT_TRUE(fs::is_empty(data_ / "tmp")) << name;
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "outside.bin"));
  EXPECT_FALSE(fs::exists(data_ / "outside.bin"));
  EXPECT_FALSE(fs::exists("/tmp/abs.bin"));
}

TEST_F(UploadSpoolTest, MakesTheWorkFolderBesideTheData) {
  BytesBody source("x");
  ASSERT_TRUE(SpoolUploadPart(data_.string(), source, "a", ""));
  ASSERT_TRUE(fs::is_directory(data_ / "tmp"));
  // 0750 before the umask: never writable by others or the group.
  auto perms = fs::status(data_ / "tmp").permissions();
  EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_all);
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_all), fs::perms::none);
  EXPECT_TRUE(fs::is_empty(data_ / "tmp"));
}

TEST_F(UploadSpoolTest, FolderFailuresNameTheirStep) {
  std::ofstream(data_ / "file") << "not a folder";
  fs::create_directories(data_ / "blocked");
  std::ofstream(data_ / "blocked" / "tmp") << "not a folder";
  struct Case {
    fs::path data_dir;
    std::string text;
    int err;
  } cases[] = {
      {dir_ / "missing", "create upload spool folder", ENOENT},
      {data_ / "file", "create upload spool folder", ENOTDIR},
      {data_ / "blocked", "create upload spool file", ENOTDIR},
  };
  for (const auto& c : cases) {
    BytesBody source("bytes");
    auto part = SpoolUploadPart(c.data_dir.string(), source, "a.bin", "");
    ASSERT_FALSE(part) << c.data_dir;
    EXPECT_TRUE(part.error().Text().starts_with(c.text + ": ")) << part.error().Text();
    EXPECT_TRUE(part.error().HasErrno(c.err)) << part.error().Text();
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(UploadSpoolTest, ASourceFailureComesBackAsItself) {
  const Error too_large = Error::New("request body too large");
  FailingBody source(Pattern(100000), too_large);
  auto part = SpoolUploadPart(data_.string(), source, "a.bin", "");
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().SameAs(too_large));
  EXPECT_TRUE(fs::is_empty(data_ / "tmp"));
}

// Exit codes of the child below.
constexpr int kRefused = 0;
constexpr int kStoredShort = 1;
constexpr int kOtherOutcome = 2;

int SpoolPastTheFileSizeLimit(const std::string& data_dir) {
  // The limit falls inside the last read block, so the write that crosses
  // it is short and only the next one fails.
  constexpr rlim_t kLimit = 150000;
  rlimit rl{};
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0) return kOtherOutcome;
  rl.rlim_cur = kLimit;
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return kOtherOutcome;
  std::signal(SIGXFSZ, SIG_IGN);
  BytesBody source(Pattern(3 * 65536));
  auto part = SpoolUploadPart(data_dir, source, "a.bin", "");
  if (part) return kStoredShort;
  bool write_failed =
      part.error().Text().starts_with("write upload spool file: ") && part.error().HasErrno(EFBIG);
  return write_failed ? kRefused : kOtherOutcome;
}

TEST_F(UploadSpoolTest, AFileSystemThatTakesNoMoreBytesFailsTheSpool) {
  // The file size limit is the file system saying "no more" on any disk:
  // the write that crosses it takes fewer bytes, the next is refused. The
  // limit is the process's, so a child of its own carries it.
  // The child runs this test again from its start, in a temporary folder
  // of its own, and ends without unwinding: it removes that folder itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string data_dir = data_.string();
  const fs::path own = dir_.path();
  auto spool_and_exit = [&] {
    const int outcome = SpoolPastTheFileSizeLimit(data_dir);
    std::error_code ec;
    fs::remove_all(own, ec);
    std::_Exit(outcome);
  };
  EXPECT_EXIT(spool_and_exit(), ::testing::ExitedWithCode(kRefused), "");
}

}  // namespace
}  // namespace zolvex::asset
