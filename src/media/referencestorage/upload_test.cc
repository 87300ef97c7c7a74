/*
 * Runs uploads and the settings check against a FakeObjectStore, a server that recomputes each
 * signature itself, so key, signing, read-back and deletion are tested together over HTTP. Most
 * tests go through the fixture's helpers into UploadWith and CheckWith with a fake clock. Upload
 * and Check themselves are called where the real clock or the refusal of settings matters.
 * Failures are compared by their full message, so a changed wording in the implementation must be
 * changed here too. UploadReader and ObjectEndpointURL are also tested alone, without a server.
 */
#include "media/referencestorage/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/refused_port.h"
#include "base/testing/temp_dir.h"
#include "media/referencestorage/upload_test_support.h"
#include "system/outbound/request_signing.h"

namespace zolvex::referencestorage {
namespace {

// Random content gives each medium its own hash and so its own object key. A failure of
// RandomBytes is recorded by EXPECT_TRUE, but the text is still returned.
std::string RandomText(size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n)));
  return out;
}

// Writing the same name again replaces the content, which the table test below relies on.
std::filesystem::path WriteMedium(const testing::TempDir& dir, const std::string& name,
                                  const std::string& content) {
  std::filesystem::path path = dir / name;
  EXPECT_TRUE(WriteFileAtomic(path, content));
  return path;
}

// A picture's signature followed by noise: sniffed as PNG.
std::string PngLike(size_t size) { return std::string("\x89PNG\r\n\x1a\n", 8) + RandomText(size); }

// One progress call. The stage is copied into a string because the callback receives only a view.
struct Report {
  int64_t loaded;
  int64_t total;
  std::string stage;
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty store, an
// empty directory and a call list of its own.
class UploadTest : public ::testing::Test {
 protected:
  Result<std::string> UploadFile(const std::filesystem::path& file, const Config& config,
                                 const Progress* progress = nullptr) {
    return UploadWith(Context::Background(), StorageClient(std::chrono::seconds(30)), clock_, file,
                      progress, config);
  }
  Status CheckStore(const Context& ctx, const Config& config) {
    return CheckWith(ctx, StorageClient(std::chrono::seconds(30)), clock_, dir_.path(), config);
  }

  // Stands still unless a test advances it, so reports that depend on elapsed time are
  // predictable.
  testing::FakeClock clock_;
  testing::TempDir dir_;
  FakeObjectStore store_;
};

// The medium is 3008 bytes, longer than the 512 bytes read back, so the public read covers just a
// part of it.
TEST_F(UploadTest, StoresByContentAndReturnsThePublicAddress) {
  ASSERT_TRUE(store_.server.ok());
  const std::string content = PngLike(3000);
  const std::string key = ObjectKey(outbound::Sha256Hex(content));
  auto path = WriteMedium(dir_, "picture.bin", content);

  // The public entry point, with its real clock and client.
  std::vector<Progress> none;
  // The store takes the signing date from the request and does not compare it with a clock, so the
  // real clock here and the fake one below both pass.
  auto first = Upload(Context::Background(), path, none, store_.Settings());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, store_.Settings().public_base_url + "/zolvex/references/" +
                        outbound::Sha256Hex(content));
  EXPECT_EQ(store_.Object(key), content);
  EXPECT_EQ(store_.refused_signatures, 0);

  FakeRequest put = store_.server.Requests().front();
  EXPECT_EQ(put.method, "PUT");
  // The bucket is the first path element because the loopback host does not name it.
  EXPECT_EQ(put.path, std::string("/refs/") + key);
  // The file is called picture.bin, so the type can only come from its bytes.
  EXPECT_EQ(put.Header("Content-Type"), "image/png");
  EXPECT_EQ(put.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(put.Header("Authorization").find(kSecret), std::string::npos);

  // The same medium again: the same key, the same address.
  auto second = UploadFile(path, store_.Settings());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(store_.ObjectCount(), 1u);
  // The exact list also proves the order: the PUT has to come before its public read, and the
  // second upload sends the body again instead of skipping a known key.
  EXPECT_EQ(store_.Calls(), (std::vector<std::string>{"PUT /refs/" + key, "GET /public/" + key,
                                                      "PUT /refs/" + key, "GET /public/" + key}));
  FakeRequest read_back = store_.server.Requests()[1];
  EXPECT_EQ(read_back.Header("Range"), "bytes=0-511");
  // The read-back must work as it would for a stranger; a signed one could succeed on a private
  // bucket.
  EXPECT_FALSE(read_back.HasHeader("Authorization"));
}

// The count of one refused signature also shows that the upload is not retried after a 403.
TEST_F(UploadTest, WrongSecretIsRefusedByTheStore) {
  Config wrong = store_.Settings();
  wrong.secret_access_key = "not-the-secret";
  auto path = WriteMedium(dir_, "a.bin", PngLike(100));
  auto refused = UploadFile(path, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "对象存储拒绝上传（HTTP 403），请检查区域、密钥和存储桶权限");
  EXPECT_EQ(store_.refused_signatures, 1);
  EXPECT_EQ(store_.ObjectCount(), 0u);
  EXPECT_EQ(refused.error().Text().find("not-the-secret"), std::string::npos);
}

TEST_F(UploadTest, AnswersThatFailTheUpload) {
  testing::RefusedPort closed;
  const std::string closed_url = closed.URL("/public");

  // One failing upload: `intercept` replaces answers of the store, `edit` changes the settings,
  // and either may be null.
  struct Case {
    const char* name;
    std::string content;
    std::function<std::optional<FakeResponse>(const FakeRequest&)> intercept;
    std::function<void(Config&)> edit;
    std::string message;
  } cases[] = {
      {"redirected put", PngLike(64),
       [&](const FakeRequest& r) -> std::optional<FakeResponse> {
         // A 307 asks the client to repeat the PUT at the new place, so a client that followed it
         // would show up as a request for /elsewhere.
         if (r.method == "PUT") return FakeResponse::Redirect(307, store_.server.URL("/elsewhere"));
         return std::nullopt;
       },
       nullptr, "对象存储拒绝上传（HTTP 307），请检查区域、密钥和存储桶权限"},
      {"public read refused", PngLike(64),
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         // Only the GET is replaced; the PUT still reaches the store, hence a message that says
         // the medium was uploaded.
         if (r.method == "GET") return FakeResponse::Text(403, "AccessDenied");
         return std::nullopt;
       },
       nullptr, "素材已上传，但公网地址不可读取（HTTP 403），请检查公开读取设置"},
      {"public read of other bytes", PngLike(64),
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         // A fresh PngLike(64) has the same 72 bytes of length and the same 8-byte signature as
         // the upload and differs only in the noise. Comparing status, size or file type would not
         // notice it.
         if (r.method == "GET") return FakeResponse::Text(200, PngLike(64));
         return std::nullopt;
       },
       nullptr, "公网地址未返回上传的素材，请检查地址与存储桶的对应关系"},
      {"public read cut short", PngLike(64),
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         // These 4 bytes are a correct beginning of the 72 uploaded ones, so the length of the
         // answer has to count as well as its content.
         if (r.method == "GET") return FakeResponse::Text(206, "\x89PNG");
         return std::nullopt;
       },
       nullptr, "公网地址未返回上传的素材，请检查地址与存储桶的对应关系"},
      {"public address unreachable", PngLike(64), nullptr,
       [&](Config& c) { c.public_base_url = closed_url; },
       "素材已上传，但公网地址无法访问，请检查公开读取设置"},
      {"endpoint unreachable", PngLike(64), nullptr, [&](Config& c) { c.endpoint = closed.URL(); },
       "对象存储上传失败，请检查端点和网络"},
      {"empty file", "", nullptr, nullptr, "参考素材文件为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases; assigning a null function here removes the interception of
    // the case before.
    store_.intercept = c.intercept;
    Config config = store_.Settings();
    if (c.edit) c.edit(config);
    auto path = WriteMedium(dir_, "medium.bin", c.content);
    // Requests of earlier cases stay in the server's list, so the redirect check below starts at
    // this count.
    size_t before = store_.server.RequestCount();
    auto failed = UploadFile(path, config);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), c.message);
    for (size_t i = before; i < store_.server.RequestCount(); ++i) {
      EXPECT_NE(store_.server.Requests()[i].path, "/elsewhere") << "a redirect was followed";
    }
  }
}

// The file has 1,048,584 bytes so that it takes more than one read; if the first read took
// everything, its stage would already be "processing".
TEST_F(UploadTest, ProgressOfAWholeUpload) {
  const std::string content = PngLike(1 << 20);
  auto path = WriteMedium(dir_, "big.bin", content);
  const int64_t size = static_cast<int64_t>(content.size());
  std::mutex mu;
  std::vector<Report> reports;
  Progress observe = [&](int64_t loaded, int64_t total, std::string_view stage) {
    // Reports are appended from the caller's thread and from the one that sends the body.
    std::lock_guard lock(mu);
    reports.push_back({loaded, total, std::string(stage)});
  };
  auto uploaded = UploadFile(path, store_.Settings(), &observe);
  ASSERT_TRUE(uploaded) << uploaded.error().Text();
  EXPECT_EQ(store_.Object(ObjectKey(outbound::Sha256Hex(content))), content);

  // The clock stands still: "preparing", the first read, the last read,
  // and the storage's acceptance.
  ASSERT_EQ(reports.size(), 4u);
  // With no time passing, the reads between the first and the last stay silent, however many there
  // are. A read at the end of the file would report too and make five, so the count also requires
  // that the body is not read beyond its size.
  EXPECT_EQ(reports[0].stage, "preparing");
  EXPECT_EQ(reports[0].loaded, 0);
  EXPECT_EQ(reports[1].stage, "transferring");
  EXPECT_GT(reports[1].loaded, 0);
  EXPECT_LT(reports[1].loaded, size);
  EXPECT_EQ(reports[2].stage, "processing");
  EXPECT_EQ(reports[2].loaded, size);
  EXPECT_EQ(reports[3].stage, "processing");
  EXPECT_EQ(reports[3].loaded, size);
  for (const Report& r : reports) EXPECT_EQ(r.total, size);
}

// Ten reads of 1000 bytes happen at 0, 100, ... 900 ms. Reports fall at 0, 300 and 600 ms, with
// 1000, 4000 and 7000 bytes loaded, and at 900 ms, when the whole size is reached.
TEST(UploadReaderTest, ReportsAtMostEvery300Milliseconds) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto path = WriteMedium(dir, "ten.bin", std::string(10000, 'x'));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<Report> reports;
  UploadReader reader(fd, 10000, clock, [&](int64_t loaded, int64_t total, std::string_view stage) {
    reports.push_back({loaded, total, std::string(stage)});
  });
  char buf[1000];
  for (int i = 0; i < 10; ++i) {
    auto n = reader.Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1000u);
    // The time moves after the read, so read number i, counted from 0, sees i * 100 ms.
    clock.Advance(std::chrono::milliseconds(100));
  }
  // The end of the file reports once more.
  auto end = reader.Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(end);
  // Zero bytes mean the end, not an error; the loaded count stays at 10000 in the report this
  // causes.
  EXPECT_EQ(*end, 0u);
  ::close(fd);

  std::vector<std::pair<int64_t, std::string>> seen;
  for (const Report& r : reports) seen.emplace_back(r.loaded, r.stage);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, std::string>>{{1000, "transferring"},
                                                                {4000, "transferring"},
                                                                {7000, "transferring"},
                                                                {10000, "processing"},
                                                                {10000, "processing"}}));
}

TEST_F(UploadTest, CheckUploadsReadsAndDeletes) {
  ASSERT_TRUE(CheckStore(Context::Background(), store_.Settings()));
  EXPECT_EQ(store_.ObjectCount(), 0u);
  auto calls = store_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with("PUT /refs/zolvex/references/")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("GET /public/zolvex/references/")) << calls[1];
  // Dropping the three letters of "PUT" leaves the space and the path, so the deletion must name
  // exactly the object that was uploaded.
  EXPECT_EQ(calls[2], "DELETE" + calls[0].substr(3));
  FakeRequest put = store_.server.Requests()[0];
  EXPECT_TRUE(put.body.starts_with("\x89PNG\r\n\x1a\n")) << "not a PNG";
  EXPECT_EQ(put.Header("Content-Type"), "image/png");
  // The deletion has no body, but the hash header is still part of what is signed and must be the
  // hash of empty content.
  EXPECT_EQ(store_.server.Requests()[2].Header("X-Amz-Content-Sha256"), outbound::Sha256Hex(""));
  EXPECT_EQ(store_.refused_signatures, 0);
  // The temporary picture is gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // Two checks upload different pictures.
  ASSERT_TRUE(CheckStore(Context::Background(), store_.Settings()));
  // A check makes three calls, so index 3 is the PUT of the second one.
  EXPECT_NE(store_.Calls()[3], calls[0]);
}

// A 404 means the object is already absent, which is the goal of the cleanup.
TEST_F(UploadTest, CheckPassesWhenTheDeleteFindsNothing) {
  store_.delete_status = 404;
  EXPECT_TRUE(CheckStore(Context::Background(), store_.Settings()));
}

// With a wrong secret the PUT fails, yet the deletion is still tried and fails as well; both
// messages are joined by "；", the upload's first.
TEST_F(UploadTest, CheckReportsBothFailures) {
  Config wrong = store_.Settings();
  wrong.secret_access_key = "not-the-secret";
  Status s = CheckStore(Context::Background(), wrong);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "对象存储拒绝上传（HTTP 403），请检查区域、密钥和存储桶权限；"
            "存储测试文件未能清理（HTTP 403），请检查删除权限");

  // Now the secret is right, so upload and read-back pass and the deletion's message stands alone.
  store_.delete_status = 500;
  Status only_delete = CheckStore(Context::Background(), store_.Settings());
  ASSERT_FALSE(only_delete);
  EXPECT_EQ(only_delete.error().Text(), "存储测试文件未能清理（HTTP 500），请检查删除权限");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The context is cancelled before the check begins, so neither PUT nor GET reaches the server, but
// the deletion does. It is answered with 204, which leaves the upload's failure as the sole
// message.
TEST_F(UploadTest, CheckStillDeletesAfterTheCallerGaveUp) {
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  Status s = CheckStore(gone, store_.Settings());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "对象存储上传失败，请检查端点和网络");
  auto calls = store_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("DELETE /refs/zolvex/references/")) << calls[0];
}

// Uses the public entry points. Disabled settings give a different message for Upload and for
// Check, and the request count at the end covers all four calls.
TEST_F(UploadTest, SettingsThatCannotBeUsedSendNothing) {
  auto path = WriteMedium(dir_, "a.bin", PngLike(10));
  std::vector<Progress> none;
  Config off = store_.Settings();
  off.enabled = false;
  auto up = Upload(Context::Background(), path, none, off);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "尚未启用参考素材对象存储");
  Status check = Check(Context::Background(), dir_.path(), off);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "请先启用参考素材对象存储");

  Config bad = store_.Settings();
  bad.bucket = "ab";
  auto invalid = Upload(Context::Background(), path, none, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "请填写存储桶、区域和完整访问密钥");
  EXPECT_FALSE(Check(Context::Background(), dir_.path(), bad));
  EXPECT_EQ(store_.server.RequestCount(), 0u);
}

// The bucket is "media" throughout. Its match with the host ignores case but keeps the endpoint's
// spelling (MEDIA), and it needs a whole label: "mediafiles" does not count, so the bucket is
// added to the path. Ports are kept, and a final slash on the endpoint is not doubled.
TEST(ObjectAddressTest, EndpointForms) {
  struct Case {
    const char* endpoint;
    const char* expected;  // after the key "zolvex/references/k"; nullptr: error
  } cases[] = {
      // The endpoint already names the bucket.
      {"https://media.cos.ap-shanghai.myqcloud.com", "https://media.cos.ap-shanghai.myqcloud.com/"},
      {"https://MEDIA.s3.example.com/", "https://MEDIA.s3.example.com/"},
      // The two provider domains gain the bucket as their first label ...
      {"https://cos.ap-shanghai.myqcloud.com", "https://media.cos.ap-shanghai.myqcloud.com/"},
      {"https://oss-cn-hangzhou.aliyuncs.com/", "https://media.oss-cn-hangzhou.aliyuncs.com/"},
      {"https://oss-cn-hangzhou.aliyuncs.com:8443",
       "https://media.oss-cn-hangzhou.aliyuncs.com:8443/"},
      // ... unless they carry a path.
      {"https://cos.ap-shanghai.myqcloud.com/base",
       "https://cos.ap-shanghai.myqcloud.com/base/media/"},
      // Everything else is path style.
      {"https://s3.example.com", "https://s3.example.com/media/"},
      {"https://s3.example.com/", "https://s3.example.com/media/"},
      {"https://mediafiles.s3.example.com", "https://mediafiles.s3.example.com/media/"},
      {"http://127.0.0.1:9000/gateway/", "http://127.0.0.1:9000/gateway/media/"},
      {"not a url", nullptr},
  };
  for (const Case& c : cases) {
    Config config;
    config.endpoint = c.endpoint;
    config.bucket = "media";
    auto url = ObjectEndpointURL(ObjectKey("k"), config);
    if (c.expected == nullptr) {
      EXPECT_FALSE(url) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(url) << c.endpoint << ": " << url.error().Text();
    EXPECT_EQ(*url, std::string(c.expected) + "zolvex/references/k") << c.endpoint;
  }
}

}  // namespace
}  // namespace zolvex::referencestorage
