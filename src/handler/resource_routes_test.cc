/*
 * Runs the resource routes against a real resource store, chunked uploads and playback service in
 * a temporary directory, with small adapters standing in for the application service. Tests plant
 * media through Store or upload it over HTTP, then send requests either with curl to a listening
 * server or in process to the same router. Both ways share one router and store, so a row or file
 * changed directly by a test shows in the next answer. Where playback is concerned, ReadyCopy
 * plays the part of the transcoder.
 */
#include "handler/resource_routes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <fstream>

#include "asset/service_test_support.h"
#include "handler/handler_test_support.h"
#include "http/http_date.h"
#include "http/in_process.h"
#include "http/server.h"
#include "kernel/json.h"
#include "kernel/time_text.h"
#include "repository/core/test_store.h"
#include "repository/resources/resource_store.h"
#include "testing/curl.h"
#include "testing/media_fixtures.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "ws-1";  // the owner of the test workspace

// The playback copies' store as far as reading copies goes.
class CopyReads final : public playback::Store, public playback::CacheStore {
 public:
  // Holds the repository by value and lends it to the free repository functions, so reads see the
  // same rows that the resource store writes.
  explicit CopyReads(const repository::Repository& repo) : repo_(repo) {}
  // The transcoding half is inert: claims and finishes answer false and the releases succeed
  // without touching a row. No transcode can be won through this store, so a copy becomes ready
  // only when a test writes the row itself.
  Result<bool> ClaimPlaybackTranscode(std::string_view) override { return false; }
  Result<bool> FinishPlaybackTranscode(std::string_view, std::string_view, std::string_view,
                                       std::string_view) override {
    return false;
  }
  Result<bool> MarkPlaybackNone(std::string_view) override { return false; }
  Status ReleasePlaybackTranscodeClaim(std::string_view) override { return Ok(); }
  Status ResetStuckPlaybackTranscodes() override { return Ok(); }
  Result<model::Resource> ResourceForUser(std::string_view user, std::string_view id) override {
    return repository::ResourceForUser(repo_, user, id);
  }
  Result<std::vector<model::Resource>> PlaybackCopiesForUser(std::string_view user) override {
    return repository::PlaybackCopiesForUser(repo_, user);
  }
  // Unlike the stubs above, this reaches the real rows, so a copy that a test marked ready can be
  // taken back.
  Status ResetPlaybackCopy(std::string_view user, std::string_view id,
                           std::string_view key) override {
    return repository::ResetPlaybackCopy(repo_, user, id, key);
  }

 private:
  repository::Repository repo_;
};

// The application's side of the resource routes over the real resource
// store and chunked uploads of the fixture.
class ContentService final : public test::TestService,
                             public ResourceRouteService,
                             public ChunkedUploadService {
 public:
  using TestService::TestService;

  Result<std::vector<model::Resource>> Resources(std::string_view user, int count) override {
    return store->Resources(user, count);
  }
  Result<model::Resource> UploadLocalResource(std::string_view user, const asset::UploadPart* part,
                                              std::string_view kind, int width, int height,
                                              int64_t duration_ms,
                                              const std::vector<std::string>& keys) override {
    return store->UploadLocalResource(user, part, kind, width, height, duration_ms, keys);
  }
  asset::Service* ResourceService() override { return store; }
  playback::Service* PlaybackService() override { return copies; }
  Result<resource::AccountFileStorageUsage> AccountFileStorageUsage(
      std::string_view user) override {
    // The policy is fetched on each call, so one that a test sets halfway through counts from the
    // next request on.
    ZX_ASSIGN_OR_RETURN(auto policy, RuntimePolicy());
    return resource::FileStorageUsage(*repo, user, policy);
  }
  // Answers the record as it stands and starts no transcoding, which keeps the playback state
  // entirely in the test's hands.
  Result<model::Resource> PrepareResourcePlayback(std::string_view user,
                                                  std::string_view id) override {
    return store->Resource(user, id);
  }
  int64_t ZadavuDocumentLimitMB() override { return document_mb; }
  Result<int64_t> UpdateZadavuDocumentLimitMBBy(std::string_view, int64_t mb) override {
    // Both ends are allowed: 0 and 512 are stored, 513 and -1 are refused and leave document_mb as
    // it was.
    if (mb < 0 || mb > 512)
      return Fail(NewAppError(400, "单画布容量上限必须是 0-512 MB 的整数（0 表示不限制）"));
    document_mb = mb;
    return mb;
  }
  Result<resource::ChunkedUploadSessionInfo> StartChunkedResourceUpload(
      std::string_view user, const resource::ChunkedUploadStart& request) override {
    return chunks->StartChunkedUpload(user, request);
  }
  Status PutChunkedResourceUpload(std::string_view user, std::string_view upload_id, int64_t index,
                                  asset::Body* body) override {
    return chunks->PutChunkedUpload(user, upload_id, index, body);
  }
  Result<model::Resource> CompleteChunkedResourceUpload(std::string_view user,
                                                        std::string_view upload_id) override {
    return chunks->CompleteChunkedUpload(user, upload_id);
  }

  // Borrowed from the fixture, which must set all four pointers before the first request; the
  // methods above that use repo, store and chunks dereference them unchecked.
  const repository::Repository* repo = nullptr;
  asset::Service* store = nullptr;
  resource::ChunkedUploads* chunks = nullptr;
  playback::Service* copies = nullptr;
  // The starting limit that the storage usage test expects to read before it changes it.
  int64_t document_mb = 64;
};

// Owns the whole stack under test. SetUp builds it from the bottom up: quota, store, uploads,
// service, playback copies, router and finally the server, because each layer takes pointers to
// those below it.
class ResourceRoutesTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // One mutex shared by the quota and the lifecycle, so that both take the same lock around
    // storage.
    storage_lock_ = std::make_shared<std::mutex>();
    asset::FileQuotaOptions q;
    q.store = asset::RepositoryQuotaStore(repo_);
    // These limits are the store's own and stay fixed; a policy set on the service doesn't change
    // them. A test that lowers the service's upload limit therefore exercises a different check.
    q.policy = []() -> Result<asset::FileQuotaPolicy> {
      asset::FileQuotaPolicy p;
      p.resource_upload_mb = 64;
      p.generated_file_mb = 64;
      p.daily_upload_mb = 2048;
      p.stored_file_gb = 20;
      return p;
    };
    q.storage_lock = storage_lock_;
    q.clock = &clock_;
    q.log = [](const std::string&) {};
    asset::ServiceOptions o;
    o.repo = &repo_;
    o.blobs = asset::FileStore::New(dir_.path().string());
    o.quota = std::make_shared<asset::FileQuota>(std::move(q));
    o.lifecycle = std::make_shared<asset::TestLifecycle>(storage_lock_);
    o.local_storage = true;
    o.data_dir = dir_.path().string();
    o.clock = &clock_;
    store_ = std::make_unique<asset::Service>(std::move(o));
    chunks_ = std::make_unique<resource::ChunkedUploads>(store_.get(), [](const std::string&) {});
    service_ = std::make_unique<ContentService>(clock_);
    service_->repo = &repo_;
    service_->store = store_.get();
    service_->chunks = chunks_.get();
    copy_reads_ = std::make_unique<CopyReads>(repo_);
    playback::ServiceOptions po;
    // The playback service looks under the same directory as the store, which is what lets
    // ReadyCopy place a file where the service finds it.
    po.data_dir = dir_.path().string();
    po.store = copy_reads_.get();
    po.log = [](const std::string&) {};
    copies_ = std::make_unique<playback::Service>(std::move(po));
    service_->copies = copies_.get();
    service_->data_dir_ = dir_.path().string();
    deps_.request_coordinator = std::make_shared<test::CoordinatorPort>(clock_);
    router_.Use(RequestCorrelationMiddleware());
    // The workspace is the one that Store files its resources under; with another id the per-user
    // lookups would miss the planted rows.
    router_.Use(WorkspaceMiddleware({kUser, dir_.path().string()}));
    RegisterDesktopZadavuAPI(router_.NewGroup("/api"), service_.get(), deps_);
    // Port 0 lets the system choose a free port, so runs side by side don't collide. The base
    // address can only be put together afterwards, from the port the server reports.
    auto server = http::Server::ListenTcp(router_, 0);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api";
  }

  // Plants a resource straight in the store, past the upload routes and their checks, so kind and
  // type can be combined freely. On failure it records the error and returns an empty record, and
  // the test goes on with a blank id.
  model::Resource Store(const std::string& data, std::string kind, std::string mime,
                        std::string name) {
    asset::BytesBody body(data);
    asset::MediaFacts f;
    f.kind = std::move(kind);
    f.media_type = std::move(mime);
    f.size = static_cast<int64_t>(data.size());
    f.file_name = std::move(name);
    auto r = store_->StoreGenerated(kUser, f, &body);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
  // Goes through a real socket, so status line, headers and body are what a client receives. A
  // curl run that fails is recorded here and yields an empty answer, which later checks then
  // report too.
  testing::CurlAnswer Curl(const std::string& path, std::vector<std::string> args = {}) {
    auto a = testing::Curl(base_ + path, args);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : testing::CurlAnswer{};
  }
  // Runs the router without a socket, for answers where only status and JSON matter. No client
  // fills in a Host header here, so a loopback one is added after the caller's headers.
  http::InProcessResponse Call(std::string method, std::string target, std::string body = {},
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = "/api" + target;
    in.body = std::move(body);
    in.headers = std::move(headers);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(router_, in);
  }
  // Returns a copy that callers can index with []. Indexing a missing member yields null instead
  // of failing, and as_object() on that null throws, so a wrong answer still ends the test with an
  // error.
  static bj::object Envelope(const std::string& text) {
    auto parsed = ParseJsonObject(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::object();
  }
  // Compares the code and message inside the body; the HTTP status is a separate value that
  // callers check themselves.
  static void ExpectFailure(const std::string& body, int code, const std::string& msg) {
    bj::object e = Envelope(body);
    EXPECT_EQ(e["code"], code) << body;
    EXPECT_EQ(e["msg"], bj::value(msg)) << body;
  }
  // Marks the resource's playback copy ready and writes its bytes.
  void ReadyCopy(const model::Resource& r, const std::string& bytes) {
    // The row's object key and the file name under "playback" must be the same text, since that
    // key is the only link between the two.
    std::string key = r.id + ".mp4";
    fs::create_directories(dir_ / "playback");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the row below announces them.
    std::ofstream(dir_ / "playback" / key, std::ios::binary) << bytes;
    Exec("UPDATE resources SET playback_status = 'ready', playback_object_key = ? WHERE id = ?",
         {key, r.id});
  }
  // The prefix keeps these client-side files apart from what the store writes into the same
  // directory. A second call with the same name overwrites the first file.
  std::string WriteFile(const std::string& name, const std::string& data) {
    fs::path p = dir_ / ("client-" + name);
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  // Members are destroyed in reverse order, so the server goes first, then the router, and only
  // then the services and the store they point to. Keep a new member below whatever it borrows
  // from.
  std::shared_ptr<std::mutex> storage_lock_;
  std::unique_ptr<asset::Service> store_;
  std::unique_ptr<resource::ChunkedUploads> chunks_;
  std::unique_ptr<CopyReads> copy_reads_;
  std::unique_ptr<playback::Service> copies_;
  std::unique_ptr<ContentService> service_;
  RuntimeDependencies deps_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

// The pattern repeats every 251 bytes and holds each value once per round: 0, 7, 14 and so on,
// with index 36 giving 252 % 251 = 1. Two slices therefore agree only if their offsets differ by a
// multiple of 251, which makes a range served from a wrong offset show up.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

TEST_F(ResourceRoutesTest, FileRouteServesRangesAndValidators) {
  std::string data = Bytes(1000);
  model::Resource r = Store(data, "video", "video/mp4", "clip.mp4");
  std::string path = "/resources/" + r.id + "/file";

  // Both ends of a byte range are included, so 0-99 is 100 bytes, matching substr(0, 100).
  auto part = Curl(path, {"-r", "0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(part.body, data.substr(0, 100));
  EXPECT_EQ(part.Header("content-type"), "video/mp4");
  EXPECT_EQ(part.Header("cache-control"), "private, no-cache");
  EXPECT_EQ(part.Header("accept-ranges"), "bytes");
  EXPECT_EQ(part.Header("content-disposition"), "inline");
  EXPECT_EQ(part.Header("content-security-policy"), "sandbox");
  EXPECT_EQ(part.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(part.Header("last-modified"), http::FormatHttpDate(r.updated_at));
  std::string etag = part.Header("etag");
  EXPECT_EQ(etag, ResourceResponseETag(r));

  // The range starts behind the last byte, 999, so nothing can be served; the answer names the
  // size so that a client can correct itself.
  auto beyond = Curl(path, {"-r", "2000-3000"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("content-range"), "bytes */1000");

  // If-None-Match compares weakly, so the W/ prefix mustn't prevent a match with the strong tag.
  // The star matches whatever version exists.
  auto weak = Curl(path, {"-H", "If-None-Match: W/" + etag});
  EXPECT_EQ(weak.status, 304);
  EXPECT_EQ(weak.body, "");
  EXPECT_EQ(Curl(path, {"-H", "If-None-Match: *"}).status, 304);

  // A validator of another version drops the range: the whole new file.
  auto stale = Curl(path, {"-r", "0-99", "-H", "If-Range: \"old\""});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, data);

  // Two separate ranges come back as one multipart answer here, whereas the asset route treats the
  // same request as having no range.
  auto two = Curl(path, {"-r", "0-1,10-11"});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.Header("content-type").starts_with("multipart/byteranges; boundary="));
}

TEST_F(ResourceRoutesTest, EntityTags) {
  model::Resource r;
  r.id = "r1";
  r.size = 42;
  // This is 1767312003 seconds after the epoch plus 5 nanoseconds, which gives the digits
  // 1767312003000000005 in the built tag. Dropping the nanoseconds anywhere would let two quick
  // writes share a tag.
  r.updated_at = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3s + 5ns;
  // A stored tag is trimmed and quoted once: text already in quotes keeps them, inner quotes and
  // backslashes are escaped, and a tab becomes \x09. An empty tag, bare or quoted, falls back to
  // id, size and update time.
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {" \"abc\" ", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"a\tb", "\"a\\x09b\""},
      {"", "\"r1-42-1767312003000000005\""},
      {"\"\"", "\"r1-42-1767312003000000005\""},
  };
  for (const auto& c : cases) {
    r.e_tag = c.stored;
    EXPECT_EQ(ResourceResponseETag(r), c.want) << c.stored;
  }
  // The suffix goes inside the closing quote, so the result is still a valid tag and differs from
  // the source's.
  EXPECT_EQ(PlaybackETag("\"abc\""), "\"abc:pb\"");
}

TEST_F(ResourceRoutesTest, ScriptCapableFilesAreDownloadsInASandbox) {
  // The first two rows are attachments by type, the third by kind: the same image/png is inline as
  // an "image" but a download as a "file".
  struct Case {
    std::string kind, mime, name, disposition;
  } cases[] = {
      {"image", "image/svg+xml", "logo.svg", "attachment"},
      {"file", "text/html", "page.html", "attachment"},
      {"file", "image/png", "shot.png", "attachment"},
      {"image", "image/png", "shot.png", "inline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + " " + c.kind);
    // Each case stores the same markup, even under image/png, so the differences come from the
    // declared kind and type and not from the content. The sandbox policy and nosniff are expected
    // on inline answers too.
    model::Resource r = Store("<svg onload=alert(1)>", c.kind, c.mime, c.name);
    auto a = Curl("/resources/" + r.id + "/file");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-disposition"), c.disposition);
    EXPECT_EQ(a.Header("content-security-policy"), "sandbox");
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
  }
}

TEST_F(ResourceRoutesTest, FileRouteRefusals) {
  auto unknown = Call("GET", "/resources/nope/file");
  EXPECT_EQ(unknown.status, 404);
  ExpectFailure(unknown.body, 404, "资源不存在");
  model::Resource r = Store("abc", "image", "image/png", "a.png");
  // Deletes the file but leaves the row, so the lookup succeeds and opening fails. The ASSERT also
  // proves that the file was at this path; otherwise the case below would test nothing.
  ASSERT_TRUE(fs::remove(dir_ / "resources" / r.object_key));
  auto gone = Call("GET", "/resources/" + r.id + "/file");
  EXPECT_EQ(gone.status, 404);
  ExpectFailure(gone.body, 404, "本地媒体文件不存在或已丢失");
}

TEST_F(ResourceRoutesTest, ClampedAssetReads) {
  // 10 << 20 is 10485760 bytes, well above the 4 MiB that one ranged answer of this route carries.
  std::string big = Bytes(10 << 20);
  model::Resource r = Store(big, "video", "video/mp4", "big.mp4");
  std::string path = "/resources/" + r.id + "/asset";

  // Without a range the large file is refused rather than cut, and the header tells the client the
  // size it needs for asking in pieces.
  auto whole = Curl(path);
  EXPECT_EQ(whole.status, 416);
  EXPECT_EQ(whole.Header("content-range"), "bytes */10485760");
  EXPECT_EQ(whole.body, "");

  // An open-ended range is cut to 4 MiB: 4194304 bytes, so the last index is 4194303. The total
  // after the slash still gives the full size, from which a client sees that more is left.
  auto open = Curl(path, {"-r", "0-"});
  EXPECT_EQ(open.status, 206);
  EXPECT_EQ(open.Header("content-range"), "bytes 0-4194303/10485760");
  EXPECT_EQ(open.body, big.substr(0, 4194304));
  EXPECT_EQ(open.Header("cache-control"), "no-store");
  EXPECT_EQ(open.Header("content-disposition"), "inline");
  EXPECT_EQ(open.Header("content-security-policy"), "sandbox");

  // Two ranges count as none, and a large file without a range is refused.
  EXPECT_EQ(Curl(path, {"-r", "0-1,5-6"}).status, 416);
  // variant=original wins over the poster file name.
  auto named = Curl(path + "/poster.jpg?variant=original", {"-r", "100-199"});
  EXPECT_EQ(named.status, 206);
  EXPECT_EQ(named.body, big.substr(100, 100));

  // A HEAD with a range describes the part, 10 bytes for 0-9, and not the whole file.
  auto head = Curl(path, {"-I", "-r", "0-9"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("content-length"), "10");
  EXPECT_EQ(head.Header("content-range"), "bytes 0-9/10485760");

  auto thumb = Call("GET", path + "?variant=thumb");
  EXPECT_EQ(thumb.status, 400);
  ExpectFailure(thumb.body, 400, "不支持的素材变体");

  // Small files are sent whole without a range. The name after /asset/ is free here and doesn't
  // affect which file is served or its type.
  model::Resource small = Store("tiny", "image", "image/png", "a.png");
  auto tiny = Curl("/resources/" + small.id + "/asset/anything.png");
  EXPECT_EQ(tiny.status, 200);
  EXPECT_EQ(tiny.body, "tiny");
  EXPECT_EQ(tiny.Header("content-type"), "image/png");
}

TEST_F(ResourceRoutesTest, MediaTickets) {
  model::Resource audio = Store("ID3....", "audio", "audio/x-m4a", "voice.m4a");
  // The expiry below is compared exactly, which works because the store runs on this same clock.
  // Reading it before the request fixes the expected value at 20 minutes later.
  TimePoint now = clock_.Now();
  auto issued = Call("POST", "/resources/" + audio.id + "/media-ticket");
  ASSERT_EQ(issued.status, 200) << issued.body;
  bj::object data = Envelope(issued.body)["data"].as_object();
  std::string ticket(data["ticket"].as_string());
  // 64 lower-case hex digits, the form of 32 bytes.
  EXPECT_TRUE(RE2::FullMatch(ticket, "[0-9a-f]{64}")) << ticket;
  EXPECT_EQ(data["path"].as_string(), "/media/" + ticket + "/" + audio.id + ".m4a");
  EXPECT_EQ(data["expiresAt"].as_string(), FormatRfc3339(now + 20min));
  EXPECT_EQ(data["mimeType"], "audio/x-m4a");
  EXPECT_EQ(data["size"], 7);
  EXPECT_EQ(data["variant"], "original");
  // Looks into the store directly, because the answer alone can't show which resource and user the
  // ticket is bound to.
  auto held = store_->tickets().Lookup(ticket);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->resource_id, audio.id);
  EXPECT_EQ(held->user_id, kUser);

  // A video without a ready copy stays "original" even when playback is asked.
  model::Resource video = Store("mp4", "video", "video/quicktime", "a.mov");
  auto asked =
      Call("POST", "/resources/" + video.id + "/media-ticket", R"({"variant":"PLAYBACK"})");
  bj::object v = Envelope(asked.body)["data"].as_object();
  EXPECT_EQ(v["variant"], "original");
  EXPECT_EQ(v["path"].as_string().ends_with(video.id + ".mov"), true);

  // A body may be absent, as in the first request of this test, but one that is present has to
  // parse.
  auto bad = Call("POST", "/resources/" + video.id + "/media-ticket", "not json");
  EXPECT_EQ(bad.status, 400);
  ExpectFailure(bad.body, 400, "无效的媒体票据请求");
  auto missing = Call("POST", "/resources/nope/media-ticket");
  EXPECT_EQ(missing.status, 404);
  ExpectFailure(missing.body, 404, "资源不存在");
}

TEST_F(ResourceRoutesTest, PlaybackCopies) {
  // The source has 1000 bytes and the copy planted later 3 MiB, so lengths tell the two apart.
  std::string source = Bytes(1000);
  model::Resource video = Store(source, "video", "video/quicktime", "a.mov");
  std::string etag = ResourceResponseETag(video);
  std::string file = "/resources/" + video.id + "/file?variant=playback";
  std::string asset = "/resources/" + video.id + "/asset?variant=playback";

  // Not ready: the source file, with its own tag.
  auto before = Curl(file);
  EXPECT_EQ(before.body, source);
  EXPECT_EQ(before.Header("etag"), etag);
  EXPECT_EQ(before.Header("content-type"), "video/quicktime");
  EXPECT_EQ(Curl(asset).body, source);

  std::string copy = Bytes(3 << 20);
  ReadyCopy(video, copy);
  // Bytes gives both files the same opening, so at this offset it is the type and the tag that
  // show the copy was served.
  auto ready = Curl(file, {"-r", "10-19"});
  EXPECT_EQ(ready.status, 206);
  EXPECT_EQ(ready.body, copy.substr(10, 10));
  EXPECT_EQ(ready.Header("content-type"), "video/mp4");
  EXPECT_EQ(ready.Header("etag"), PlaybackETag(etag));
  // The tag is derived from the source's, so a client holding the copy can revalidate it while the
  // plain source tag stays distinct.
  EXPECT_EQ(Curl(file, {"-H", "If-None-Match: " + PlaybackETag(etag)}).status, 304);

  // At 3145728 bytes the copy is sent whole without a range, unlike the 10 MiB file in the
  // clamping test.
  auto whole = Curl(asset);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, copy);
  EXPECT_EQ(whole.Header("content-type"), "video/mp4");
  // From 100 to the end is 3145628 bytes, below the 4 MiB cut, so the range runs to the last
  // index.
  auto cut = Curl(asset, {"-r", "100-"});
  EXPECT_EQ(cut.status, 206);
  EXPECT_EQ(cut.Header("content-range"), "bytes 100-3145727/3145728");
  // The size itself is the first index past the end, the smallest start that must be refused.
  auto past = Curl(asset, {"-r", "3145728-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.Header("content-range"), "bytes */3145728");
  auto head = Curl(asset, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "3145728");

  auto ticket =
      Call("POST", "/resources/" + video.id + "/media-ticket", R"({"variant":"PLAYBACK"})");
  bj::object t = Envelope(ticket.body)["data"].as_object();
  EXPECT_EQ(t["variant"], "playback");
  EXPECT_EQ(t["mimeType"], "video/mp4");
  EXPECT_TRUE(t["path"].as_string().ends_with(video.id + ".mp4"));
  EXPECT_EQ(t["size"], 1000);  // the stored file's size

  auto cleared = Call("DELETE", "/resources/playback-cache");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Envelope(cleared.body)["data"], (bj::value{{"cleared", 1}}));
  // Once the cache is cleared, asking for the playback variant falls back to the source, as it did
  // before a copy existed.
  EXPECT_EQ(Curl(file).body, source);
}

TEST_F(ResourceRoutesTest, PreviewsAndPosters) {
  std::string png = (dir_ / "wide.png").string();
  // The fixture helpers answer with an empty text on success, so a failure prints their message
  // here. The image is made large enough for a preview to come out smaller than it.
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "testsrc=size=1200x600", "-frames:v", "1", png}),
            "");
  std::ifstream in(png, std::ios::binary);
  // The parentheses around the first iterator matter: without them this line would declare a
  // function instead of reading the file.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  model::Resource image = Store(bytes, "image", "image/png", "wide.png");
  auto preview = Curl("/resources/" + image.id + "/asset/preview-1.webp");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_TRUE(preview.Header("content-type").starts_with("image/"));
  // A preview may be cached for a year without asking again, whereas the file route wants
  // revalidation on each use.
  EXPECT_EQ(preview.Header("cache-control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(preview.Header("content-disposition"), "inline");
  EXPECT_EQ(preview.Header("content-security-policy"), "sandbox");
  EXPECT_EQ(preview.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(preview.Header("content-length"), std::to_string(preview.body.size()));
  EXPECT_LT(preview.body.size(), bytes.size());
  // A HEAD must still report the preview's real length, so a zero here would mean that the preview
  // was never measured.
  auto head = Curl("/resources/" + image.id + "/asset?variant=preview&w=300", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.Header("content-length"), "0");

  std::string clip = (dir_ / "clip.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(clip, 1.0, 320, 240, 10, "libx264", false), "");
  std::ifstream vin(clip, std::ios::binary);
  std::string video_bytes((std::istreambuf_iterator<char>(vin)), std::istreambuf_iterator<char>());
  model::Resource video = Store(video_bytes, "video", "video/mp4", "clip.mp4");
  auto poster = Curl("/resources/" + video.id + "/asset/poster.jpg");
  ASSERT_EQ(poster.status, 200) << poster.body;
  EXPECT_EQ(poster.Header("content-type"), "image/jpeg");
  // JPEG data begins with these two bytes, so this checks the content and not just the declared
  // type.
  EXPECT_TRUE(poster.body.starts_with("\xff\xd8"));
  // Only a failure is required here; the exact status is left open.
  auto no_poster = Call("GET", "/resources/" + image.id + "/asset/poster.jpg");
  EXPECT_GE(no_poster.status, 400);
}

TEST(MediaExtensionTest, TypeThenKeyThenKind) {
  // A recognised type wins, even over a differing key: video/quicktime with x.mp4 gives .mov. For
  // image/tiff the key's ending is used in lower case, .TIFF becoming .tiff. An ending as long as
  // .abcdefg, or a dot in a directory name, doesn't count, and the kind decides, with .bin for
  // "file".
  struct Case {
    std::string mime, key, kind, want;
  } cases[] = {
      {"audio/x-m4a", "", "audio", ".m4a"},
      {" IMAGE/JPG ", "", "image", ".jpg"},
      {"video/quicktime", "x.mp4", "video", ".mov"},
      {"image/tiff", "users/u/image/2026/a.TIFF", "image", ".tiff"},
      {"image/tiff", "users/u/image/2026/a.abcdefg", "image", ".jpg"},
      {"image/tiff", "users/u.dir/image/file", "image", ".jpg"},
      {"", "a\\b.c\\d", "audio", ".mp3"},
      {"", "", "video", ".mp4"},
      {"", "", "file", ".bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MediaExtensionForResource(c.mime, c.key, c.kind), c.want) << c.mime << " " << c.key;
  }
}

TEST_F(ResourceRoutesTest, RecordsListAndStorageFailures) {
  model::Resource r = Store("abc", "image", "image/png", "a.png");
  auto one = Call("GET", "/resources/" + r.id);
  ASSERT_EQ(one.status, 200) << one.body;
  bj::object got = Envelope(one.body)["data"].as_object()["resource"].as_object();
  EXPECT_EQ(got["id"].as_string(), r.id);
  EXPECT_EQ(got["mimeType"], "image/png");
  // The upload key is internal to the store and mustn't reach the page.
  EXPECT_FALSE(got.contains("uploadKey"));

  auto list = Call("GET", "/resources?pageSize=5");
  EXPECT_EQ(Envelope(list.body)["data"].as_object()["resources"].as_array().size(), 1u);
  auto bad_size = Call("GET", "/resources?pageSize=0");
  EXPECT_EQ(bad_size.status, 400);
  ExpectFailure(bad_size.body, 400, "query parameter must be a positive integer");

  // The variant that asks for metadata must answer an unknown id just like the plain read.
  for (std::string query : {"", "?metadata=ensure"}) {
    auto unknown = Call("GET", "/resources/nope" + query);
    EXPECT_EQ(unknown.status, 404) << query;
  }
  // A broken store is the server's failure; its text stays out of the answer.
  Exec("DROP TABLE resources");
  auto broken = Call("GET", "/resources/" + r.id);
  EXPECT_EQ(broken.status, 500);
  // The database's own wording would reveal the inner layout, so the page gets the general message
  // instead.
  EXPECT_EQ(broken.body.find("no such table"), std::string::npos) << broken.body;
  ExpectFailure(broken.body, 500, http::kDefaultFailureMessage);
}

TEST_F(ResourceRoutesTest, WholeFileUploadThroughTheForm) {
  std::string data = Bytes(5000);
  std::string file = WriteFile("photo.bin", data);
  // The fields stand on both sides of the file on purpose: width comes before it, kind and height
  // after. All must be read whatever their place in the form.
  auto up = Curl("/resources", {"-F", "width=640", "-F", "file=@" + file + ";type=video/mp4", "-F",
                                "kind=video", "-F", "height=480", "-H", "X-Idempotency-Key: same"});
  ASSERT_EQ(up.status, 200) << up.body;
  bj::object res = Envelope(up.body)["data"].as_object()["resource"].as_object();
  EXPECT_EQ(res["size"], 5000);
  EXPECT_EQ(res["width"], 640);
  EXPECT_EQ(res["height"], 480);
  EXPECT_EQ(res["kind"], "video");
  std::string id(res["id"].as_string());
  EXPECT_EQ(Curl("/resources/" + id + "/file").body, data);
  // The same key answers the same row.
  auto again = Curl("/resources", {"-F", "file=@" + file + ";type=video/mp4", "-F", "kind=video",
                                   "-H", "X-Idempotency-Key: same"});
  EXPECT_EQ(Envelope(again.body)["data"].as_object()["resource"].as_object()["id"].as_string(), id);

  // Lowers only the service's policy; the store's quota still allows 64 MB. The file of 2 MiB and
  // 10 bytes would pass there, so the refusal comes from the service's limit.
  auto policy = platform::SelfUseRuntimePolicy();
  policy.resource.resource_upload_mb = 1;
  service_->SetPolicy(policy);
  std::string large = WriteFile("large.bin", Bytes((2 << 20) + 10));
  auto refused = Curl("/resources", {"-F", "file=@" + large});
  EXPECT_EQ(refused.status, 400);
  ExpectFailure(refused.body, 400, "单个上传文件必须小于 1MB");
  auto no_file = Curl("/resources", {"-F", "kind=video"});
  EXPECT_EQ(no_file.status, 400);
  ExpectFailure(no_file.body, 400, "请选择要上传的文件");
  // The repeated upload and both refused ones left no rows behind, so only the first remains.
  EXPECT_EQ(
      Envelope(Call("GET", "/resources").body)["data"].as_object()["resources"].as_array().size(),
      1u);
}

TEST_F(ResourceRoutesTest, StorageUsageAndDocumentLimit) {
  Store(Bytes(300), "image", "image/png", "a.png");
  auto usage = Call("GET", "/resources/storage-usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  bj::object data = Envelope(usage.body)["data"].as_object();
  EXPECT_EQ(data["usage"].as_object()["usedBytes"], 300);
  EXPECT_EQ(data["zadavuDocumentMB"], 64);

  auto set = Call("PATCH", "/resources/storage-usage", R"({"zadavuDocumentMB":128})");
  EXPECT_EQ(Envelope(set.body)["data"].as_object()["zadavuDocumentMB"], 128);
  // An empty body, a missing field, a text and a fraction all fail while decoding, with one
  // message. The 513 below is a proper integer, so it gets as far as the service and fails there
  // with the message about the range.
  for (std::string body :
       {"", "{}", R"({"zadavuDocumentMB":"1"})", R"({"zadavuDocumentMB":1.5})"}) {
    auto bad = Call("PATCH", "/resources/storage-usage", body);
    EXPECT_EQ(bad.status, 400) << body;
    ExpectFailure(bad.body, 400, "请填写有效的单画布容量上限");
  }
  auto range = Call("PATCH", "/resources/storage-usage", R"({"zadavuDocumentMB":513})");
  ExpectFailure(range.body, 400, "单画布容量上限必须是 0-512 MB 的整数（0 表示不限制）");
  // Clearing with no copies present is a success with a count of 0.
  EXPECT_EQ(Envelope(Call("DELETE", "/resources/playback-cache").body)["data"],
            (bj::value{{"cleared", 0}}));
}

TEST_F(ResourceRoutesTest, ChunkedUploadSession) {
  // 20 MiB in chunks of 8388608 bytes (8 MiB) makes three: 8, 8 and 4 MiB.
  const int64_t size = 20971520;
  std::string data = Bytes(static_cast<size_t>(size));
  std::string start =
      R"({"fileName":"long.mp4","kind":"video","size":20971520,"idempotencyKey":"  "})";
  // The body's key is only blanks, so the one in the header has to be used. The restart further
  // down sends key-1 in the header alone and must reach this same session.
  auto opened = Curl("/resources/uploads", {"-H", "Content-Type: application/json", "-H",
                                            "X-Idempotency-Key: key-1", "--data-binary", start});
  ASSERT_EQ(opened.status, 200) << opened.body;
  bj::object info = Envelope(opened.body)["data"].as_object();
  EXPECT_EQ(info["chunkSize"], 8388608);
  EXPECT_EQ(info["chunkCount"], 3);
  EXPECT_EQ(info["received"], bj::array());
  std::string id(info["uploadId"].as_string());
  std::string chunks = "/resources/uploads/" + id + "/chunks/";

  auto put = [&](int index) {
    // For index 2 the offset is 16777216 and substr stops at the end of the data, giving the last
    // 4194304 bytes without a special case.
    std::string piece = data.substr(static_cast<size_t>(index) * 8388608, 8388608);
    return Curl(chunks + std::to_string(index),
                {"-X", "PUT", "--data-binary", "@" + WriteFile("chunk", piece)});
  };
  // Chunks may arrive in any order, so the middle one goes first. Sending it again gives the same
  // answer, which lets a client retry after a lost reply.
  auto first = put(1);
  EXPECT_EQ(Envelope(first.body)["data"], (bj::value{{"index", 1}}));
  EXPECT_EQ(Envelope(put(1).body)["data"], (bj::value{{"index", 1}}));

  auto letter = Call("PUT", chunks + "x", "whatever");
  EXPECT_EQ(letter.status, 400);
  ExpectFailure(letter.body, 400, "非法的分片序号");
  // With three chunks the valid indexes are 0 to 2, so 3 is the first one outside.
  auto outside = Call("PUT", chunks + "3", "whatever");
  EXPECT_EQ(outside.status, 400);
  ExpectFailure(outside.body, 400, "非法的分片序号");
  // The refused piece mustn't count as received: the resumed session below still lists chunk 1
  // alone.
  auto short_chunk = Call("PUT", chunks + "0", "too short");
  ExpectFailure(short_chunk.body, 400, "分片 0 上传不完整，请重试");

  // A premature completion is refused but doesn't end the session, since the remaining chunks are
  // accepted afterwards.
  auto early = Call("POST", "/resources/uploads/" + id + "/complete");
  EXPECT_EQ(early.status, 400);
  ExpectFailure(early.body, 400, "上传文件不完整，请重新导入");

  // A restart with the same key finds the session and what it holds.
  auto again = Call("POST", "/resources/uploads",
                    R"({"fileName":"long.mp4","kind":"video","size":20971520})",
                    {{"X-Idempotency-Key", "key-1"}});
  bj::object resumed = Envelope(again.body)["data"].as_object();
  EXPECT_EQ(resumed["uploadId"].as_string(), id);
  EXPECT_EQ(resumed["received"], (bj::array{1}));

  put(0);
  put(2);  // the last chunk carries the 4 MiB left
  auto done = Call("POST", "/resources/uploads/" + id + "/complete");
  ASSERT_EQ(done.status, 200) << done.body;
  bj::object res = Envelope(done.body)["data"].as_object()["resource"].as_object();
  EXPECT_EQ(res["size"], size);
  // The last 10 bytes lie in the short final chunk, so they match only if the chunks were joined
  // in index order and not in the order of arrival.
  auto tail =
      Curl("/resources/" + std::string(res["id"].as_string()) + "/file", {"-r", "20971510-"});
  EXPECT_EQ(tail.body, data.substr(20971510));

  auto unknown = Call("PUT", "/resources/uploads/nope/chunks/0", "x");
  EXPECT_EQ(unknown.status, 404);
  ExpectFailure(unknown.body, 404, "上传会话不存在或已过期，请重新导入");
  // Valid JSON that isn't an object is refused, as is a field of the wrong type below.
  auto bad_body = Call("POST", "/resources/uploads", "[1]");
  EXPECT_EQ(bad_body.status, 400);
  auto wrong_type = Call("POST", "/resources/uploads", R"({"size":"big"})");
  EXPECT_EQ(wrong_type.status, 400);
}

TEST_F(ResourceRoutesTest, GroupsWithoutThePortStayUnavailable) {
  test::TestWorkspace plain;  // its service offers no resource port
  // The path is a real file route, so 503 shows that the group answers for itself as unavailable;
  // a path that nobody had registered would not be told apart from a missing resource.
  auto r = http::CallInProcess(plain.router, [] {
    http::InProcessRequest in;
    in.method = "GET";
    in.target = "/api/resources/x/file";
    return in;
  }());
  EXPECT_EQ(r.status, 503);
}

}  // namespace
}  // namespace zolvex::handler
