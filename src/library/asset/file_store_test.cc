/*
 * Runs the key, extension, media type, upload key and byte range functions as plain calls, and the
 * store against a real directory tree in a temporary folder. Store cases share a fixture that puts
 * the root next to a folder named "outside" holding one file, so a write or delete that left the
 * root would show there. After a store call, tests often look at the disk directly as well as at
 * the returned status. Errors are compared by identity with Is, or by text where the wording
 * itself is fixed.
 */
#include "library/asset/file_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/kernel/files.h"
#include "base/kernel/media_types.h"
#include "base/testing/temp_dir.h"

namespace zolvex::asset {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a missing object fails the comparison with its
// expected text instead of throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Noon with tm_isdst at -1 lets mktime work out daylight saving. An hour's shift either way stays
// on the same local day, and the day is all that an object key shows.
TimePoint LocalDate(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A body that fails after its first bytes.
class BrokenBody final : public Body {
 public:
  // The first call has to succeed, so that the failure reaches the store in the middle of a copy
  // and not before it. The span must have room for at least one byte.
  Result<size_t> Read(std::span<char> out) override {
    if (calls_++ == 0) {
      out[0] = 'x';
      return size_t{1};
    }
    return Fail("connection reset");
  }

 private:
  int calls_ = 0;
};

// The space and the slash in the user id both become "-", so the id stays one path segment. The
// name's extension comes out in lower case, and the regex stands for the new id, which differs on
// each run.
TEST(ObjectKeyTest, LayoutFollowsUserKindDateAndExtension) {
  std::string key = ObjectKey("a b/c", "image", "Photo.PNG", "", LocalDate(2024, 3, 5));
  EXPECT_TRUE(std::regex_match(key, std::regex("users/a-b-c/image/2024/03/05/[0-9a-f]{32}\\.png")))
      << key;
  // A user id with no allowed character leaves no empty segment behind.
  std::string bare = ObjectKey("///", "file", "", "", LocalDate(2024, 3, 5));
  // "///" turns into "---" and is then trimmed to nothing. The segment is left out, as
  // "users//file" would be a different layout.
  EXPECT_TRUE(bare.starts_with("users/file/2024/03/05/")) << bare;
}

// In the name rows, " Photo.JPG " wins by its trimmed, lower-cased extension. The dot in
// "a.b/clip" belongs to a folder, so the type decides once its parameter is cut. The underscore
// rules out "p_g", and with no type given the kind supplies ".mp3".
TEST(FileExtensionTest, Rules) {
  struct Case {
    std::string name, type, kind, want;
  } cases[] = {
      {"clip", "image/jpg", "image", ".png"},  // no entry, substring gives bin
      {"clip", "video/mpeg", "video", ".mp3"},
      {" Photo.JPG ", "", "image", ".jpg"},
      {"a.b/clip", "image/webp; q=1", "image", ".webp"},
      {"x." + std::string(11, 'a'), "video/mp4", "video", ".mp4"},  // too long a name extension
      {"x.p_g", "", "audio", ".mp3"},
      {"", "audio/mp4", "audio", ".m4a"},
      {"", "application/x-unknown", "file", ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExtension(c.name, c.type, c.kind), c.want) << c.name;
  EXPECT_EQ(ExtensionFromMimeType("audio/x-m4a"), "m4a");
  EXPECT_EQ(ExtensionFromMimeType("IMAGE/PNG"), "bin");  // case-sensitive tests
}

// Every type the store names a file for reads back as the same type, with
// the name the other roads give it: "x.ogg" and "x.aac" stay Ogg and AAC.
TEST(FileExtensionTest, NamesEveryTableTypeAsItReadsBack) {
  // Walking the table itself means a new entry is covered as soon as it is added. The kind passed
  // is "file", whose fallback is ".bin", so a type without an extension of its own cannot pass by
  // way of a media kind's default.
  for (const MediaTypeEntry& e : MediaTypeTable()) {
    SCOPED_TRACE(std::string(e.type));
    EXPECT_EQ(MediaTypeByExtension(e.extension), e.type);
    const std::string named = FileExtension("", e.type, "file");
    EXPECT_EQ(named, ExtensionOfMediaType(e.type));
    EXPECT_EQ(MediaTypeByExtension(named), e.type);
  }
  // Without a body or a declared type, the name is all that is left to decide by.
  EXPECT_EQ(DetectUploadedMimeType(nullptr, "x.ogg", ""), "audio/ogg");
  EXPECT_EQ(DetectUploadedMimeType(nullptr, "x.aac", ""), "audio/aac");
  EXPECT_EQ(FileExtension("clip", "audio/ogg", "audio"), ".ogg");
  EXPECT_EQ(FileExtension("clip", "audio/aac", "audio"), ".aac");
}

TEST(DetectUploadedMimeTypeTest, DeclaredThenSniffedThenName) {
  EXPECT_EQ(DetectUploadedMimeType(nullptr, "", "image/png; charset=binary"), "image/png");
  // The length is given because the bytes contain zeros, at which a plain literal would end. It
  // counts 8 for the signature, 4 for the chunk length and 4 for "IHDR".
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  BytesBody body(png);
  // A declared application/octet-stream says nothing about the content, so the bytes are sniffed,
  // and they win over the name "x.bin".
  EXPECT_EQ(DetectUploadedMimeType(&body, "x.bin", "application/octet-stream"), "image/png");
  char first;
  ASSERT_EQ(*body.Read(std::span<char>(&first, 1)), 1u);  // left at its start
  EXPECT_EQ(first, '\x89');
  EXPECT_EQ(DetectUploadedMimeType(nullptr, "x.unknownext", ""), "application/octet-stream");
  EXPECT_EQ(DetectUploadedMimeType(nullptr, "x.MP4", ""), "video/mp4");
  // An empty body is not the same as no body: it is sniffed and counts as text, while a null body
  // with an unknown name gives application/octet-stream.
  BytesBody empty("");
  EXPECT_EQ(DetectUploadedMimeType(&empty, "", ""), "text/plain");
}

// A known kind is taken after trimming and lower-casing. An unknown one such as "clip" falls back
// to the prefix of the media type, which is compared with case, so "Image/png" ends as "file".
TEST(NormalizeKindTest, Cases) {
  EXPECT_EQ(NormalizeKind("  VIDEO ", ""), "video");
  EXPECT_EQ(NormalizeKind("clip", "audio/mpeg"), "audio");
  EXPECT_EQ(NormalizeKind("", "Image/png"), "file");
}

TEST(UploadKeyTest, TrimmedSha256) {
  auto a = NormalizedUploadKey({"key-1"});
  // Trimming comes before hashing, so a client that resends its key with stray white space still
  // lands on the same upload.
  auto b = NormalizedUploadKey({"  key-1\t"});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_FALSE(NormalizedUploadKey({}));
  EXPECT_FALSE(NormalizedUploadKey({"   "}));
  // A usable key comes back as given, not hashed. Only a blank first key is replaced, by one new
  // id of 32 characters.
  EXPECT_EQ(EnsureUploadIdentity({"k"}), std::vector<std::string>{"k"});
  auto fresh = EnsureUploadIdentity({" "});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].size(), 32u);
}

TEST(ByteRangeTest, Normalize) {
  EXPECT_EQ(NormalizeSingleByteRange("bytes=0-99"), "bytes=0-99");
  EXPECT_EQ(NormalizeSingleByteRange("  bytes=5- "), "bytes=5-");
  // Space around the whole header is trimmed, but space inside the range is refused, as are
  // several ranges, other units and a range without any number.
  for (std::string bad :
       {"bytes=-", "bytes=0-1,2-3", "bytes= 1-2", "items=0-1", "bytes=1", "bytes=a-2"})
    EXPECT_EQ(NormalizeSingleByteRange(bad), "") << bad;
  // Apart from its length this header is well formed: 6 bytes of "bytes=", 121 digits and 2 more
  // for "-1".
  EXPECT_EQ(NormalizeSingleByteRange("bytes=" + std::string(121, '1') + "-1"), "");  // 129 bytes
}

// With 10 bytes the last index is 9, so 3-100 is cut to 3-9. A suffix of 4 starts at 10 - 4 = 6,
// and a suffix longer than the object covers all of it. Starting at 10 is already past the end,
// and a number too large for int64_t must give no range instead of a wrapped one.
TEST(ByteRangeTest, ParseAgainstSize) {
  struct Case {
    std::string range;
    int64_t size;
    std::optional<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {"bytes=3-100", 10, std::pair{3, 9}}, {"bytes=-4", 10, std::pair{6, 9}},
      {"bytes=-40", 10, std::pair{0, 9}},   {"bytes=10-", 10, std::nullopt},
      {"bytes=5-3", 10, std::nullopt},      {"bytes=-0", 10, std::nullopt},
      {"bytes=0-", 0, std::nullopt},        {"bytes=99999999999999999999-", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseNormalizedByteRange(c.range, c.size);
    // An assertion, because the next step dereferences both optionals and relies on them being
    // filled together.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.range;
    if (got) {
      EXPECT_EQ(std::pair(got->first, got->last), *c.want) << c.range;
    }
  }
}

class FileStoreTest : public ::testing::Test {
 protected:
  // The root itself is not created here, so each test also starts from a store whose folder does
  // not exist yet.
  void SetUp() override {
    store_ = FileStore::New(dir_.path().string());
    fs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside" / "secret.png") << "secret";
  }
  fs::path Root() const { return dir_ / "resources"; }
  // Declared before store_, so the store is destroyed first and the folder it works in goes after
  // it.
  testing::TempDir dir_;
  std::shared_ptr<FileStore> store_;
};

// "a/../../x" starts inside the root and still climbs out of it. The key with a zero byte is built
// with its length, since as a plain literal it would be the valid key "a". All four operations
// must refuse a bad key alike.
TEST_F(FileStoreTest, InvalidKeys) {
  for (const std::string& key :
       std::vector<std::string>{"", "  ", ".", "..", "../x", "a/../../x", "/etc/passwd", "a\\b",
                                std::string("a\0b", 3)}) {
    BytesBody body("x");
    auto w = store_->Write(key, &body);
    ASSERT_FALSE(w) << key;
    EXPECT_EQ(w.error().Text(), "local resource object key is invalid") << key;
    EXPECT_TRUE(store_->Open(key).error().Is(kErrObjectKeyInvalid));
    EXPECT_TRUE(store_->Exists(key).error().Is(kErrObjectKeyInvalid));
    EXPECT_TRUE(store_->Delete(key).error().Is(kErrObjectKeyInvalid));
  }
}

TEST_F(FileStoreTest, WriteOpenExistsDelete) {
  BytesBody body("hello");
  ASSERT_TRUE(store_->Write("users/u/image/2024/01/02/x.png", &body));
  fs::path file = Root() / "users/u/image/2024/01/02/x.png";
  EXPECT_EQ(Slurp(file), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto opened = store_->Open("users/u/image/2024/01/02/x.png");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*(*opened)->Size(), 5);
  EXPECT_TRUE(store_->Exists("users/u/image/2024/01/02/x.png"));
  // A folder at the key is reported as such and not as a missing object, which a caller could take
  // for already deleted.
  EXPECT_EQ(store_->Exists("users/u/image/2024/01/02").error().Text(),
            "local resource path points to a directory");
  BytesBody again("bye");
  ASSERT_TRUE(store_->Write("users/u/image/2024/01/02/x.png", &again));
  // The second text is shorter than the first, so any tail of "hello" left in the file would show.
  EXPECT_EQ(Slurp(file), "bye");
  ASSERT_TRUE(store_->Delete("users/u/image/2024/01/02/x.png"));
  EXPECT_FALSE(fs::exists(file));
  auto missing = store_->Open("users/u/image/2024/01/02/x.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// A file its producer gives up is moved into place, published like a
// written one; any other file body is copied and its file left alone.
TEST_F(FileStoreTest, AHandedOverFileIsMovedAndAnyOtherCopied) {
  for (bool handed_over : {true, false}) {
    const fs::path source = dir_ / (handed_over ? "download" : "upload");
    std::ofstream(source) << "frames";
    // The descriptor goes to the body below; this test never closes it itself.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The path argument is what marks the file as given up. With the descriptor alone the source
    // must survive the write.
    auto body = handed_over ? std::make_unique<FileBody>(fd, source.string())
                            : std::make_unique<FileBody>(fd);
    const std::string key = std::string("users/u/video/") + source.filename().string() + ".mp4";
    ASSERT_TRUE(store_->Write(key, body.get()));
    EXPECT_EQ(Slurp(Root() / key), "frames") << handed_over;
    struct stat st {};
    ASSERT_EQ(::stat((Root() / key).c_str(), &st), 0);
    // A moved file brings its old mode along, so this holds for both roads only if the mode is set
    // on the moved file too.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << handed_over;
    EXPECT_EQ(fs::exists(source), !handed_over);
    for (auto& e : fs::directory_iterator(Root() / "users/u/video")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zolvex-resource-")) << e.path();
    }
  }
}

// Deleting an absent object counts as success, and the folders named in its key must not be
// created on the way.
TEST_F(FileStoreTest, DeleteOfMissingCreatesOnlyTheRoot) {
  ASSERT_TRUE(store_->Delete("users/u/a/b.png"));
  EXPECT_TRUE(fs::is_directory(Root()));
  EXPECT_TRUE(fs::is_empty(Root()));
}

TEST_F(FileStoreTest, FailedWriteLeavesNothing) {
  BrokenBody body;
  auto w = store_->Write("users/u/x.png", &body);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Text(), ::testing::StartsWith("write local resource: "));
  // The iterator throws if "users/u" is absent, so the loop also shows that the parent folder
  // stays after a failed write while no partial or temporary file does.
  for (auto& e : fs::directory_iterator(Root() / "users/u")) {
    ADD_FAILURE() << e.path();
  }
  EXPECT_TRUE(store_->Write("users/u/y.png", nullptr).error().Is(kErrBodyNil));
}

TEST_F(FileStoreTest, LinkInsideRootToOutsideIsRefused) {
  fs::create_directories(Root() / "users");
  fs::create_directory_symlink(dir_ / "outside", Root() / "users" / "evil");
  const std::string key = "users/evil/secret.png";
  auto open = store_->Open(key);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "local resource path escapes its root");
  EXPECT_TRUE(store_->Exists(key).error().Is(kErrPathEscapesRoot));
  BytesBody body("changed");
  EXPECT_TRUE(store_->Write(key, &body).error().Is(kErrPathEscapesRoot));
  BytesBody deeper("new");
  // Here the parent is missing as well, so the write would have to create "sub" through the link.
  // This covers the making of folders, not just the opening of files.
  EXPECT_TRUE(store_->Write("users/evil/sub/new.png", &deeper).error().Is(kErrPathEscapesRoot));
  EXPECT_TRUE(store_->Delete(key).error().Is(kErrPathEscapesRoot));
  EXPECT_EQ(Slurp(dir_ / "outside" / "secret.png"), "secret");
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "sub"));
  // Exactly the one file from SetUp may be there; a temporary file left beside it would raise the
  // count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator{}), 1);
}

// The last component is the link this time. Reads and deletes refuse it, and the link stays, while
// a write renames over the name and so never touches the link's target.
TEST_F(FileStoreTest, LinkAtObjectPathIsNotFollowed) {
  fs::create_directories(Root() / "users");
  fs::create_symlink(dir_ / "outside" / "secret.png", Root() / "users" / "x.png");
  EXPECT_TRUE(store_->Open("users/x.png").error().Is(kErrPathEscapesRoot));
  EXPECT_TRUE(store_->Exists("users/x.png").error().Is(kErrPathEscapesRoot));
  EXPECT_TRUE(store_->Delete("users/x.png").error().Is(kErrPathEscapesRoot));
  EXPECT_TRUE(fs::is_symlink(Root() / "users" / "x.png"));
  // A write replaces the link itself.
  BytesBody body("mine");
  ASSERT_TRUE(store_->Write("users/x.png", &body));
  EXPECT_FALSE(fs::is_symlink(Root() / "users" / "x.png"));
  EXPECT_EQ(Slurp(dir_ / "outside" / "secret.png"), "secret");
}

TEST_F(FileStoreTest, ARootRemovedWhileInUseIsOpenedAgain) {
  BytesBody first("one");
  ASSERT_TRUE(store_->Write("a.png", &first));
  // The store's kept descriptor follows the folder to its new name. The next write must notice
  // that the path no longer leads there and make a new root, or "b.png" would land in "moved".
  fs::rename(Root(), dir_ / "moved");
  BytesBody second("two");
  ASSERT_TRUE(store_->Write("b.png", &second));
  EXPECT_EQ(Slurp(Root() / "b.png"), "two");
  EXPECT_FALSE(fs::exists(dir_ / "moved" / "b.png"));
  fs::remove_all(dir_ / "moved");
  EXPECT_TRUE(store_->Exists("b.png"));
  // The kept descriptor now refers to a removed folder, and a read has to report a plain missing
  // object.
  fs::remove_all(Root());
  EXPECT_TRUE(IsNotFound(store_->Open("b.png").error()));
}

TEST_F(FileStoreTest, RootThroughALinkIsResolvedOnce) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "data");
  auto store = FileStore::New((dir_ / "data").string());
  // "data" exists and is resolved through the link, while "resources" does not exist yet and is
  // appended as written.
  EXPECT_EQ(store->root(), (fs::canonical(dir_ / "real") / "resources").string());
  BytesBody body("x");
  ASSERT_TRUE(store->Write("a.png", &body));
  EXPECT_TRUE(fs::exists(dir_ / "real" / "resources" / "a.png"));
}

TEST(ErrorConstructorsTest, Messages) {
  EXPECT_EQ(UnreadableAssetDocument("version").message,
            "素材版本数据无法解析，已停止删除以避免误删文件");
  // The index appears in the text as passed, with no shift between counting from 0 and from 1.
  EXPECT_EQ(UploadChunkIncomplete(3).message, "分片 3 上传不完整，请重试");
  EXPECT_EQ(UploadChunkTooLarge(4).status, 400);
}

}  // namespace
}  // namespace zolvex::asset
