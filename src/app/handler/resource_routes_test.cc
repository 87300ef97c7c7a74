/*
 * Runs the resource routes end to end and checks status, headers and body of their answers. Tests
 * on the shared fixture store a resource, then ask for it through Curl, which shows headers and
 * ranges, or through Call, which is enough for JSON envelopes. Answers are compared with the
 * stored bytes and with the header's helpers for tags and extensions, which also have table tests
 * of their own. Several tests depend on order: a ready playback copy, a lowered policy, a dropped
 * table or a finished upload session changes what the same request answers afterwards.
 */
#include "app/handler/resource_routes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <fstream>

#include "app/handler/content_test_support.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/curl.h"
#include "base/testing/media_fixtures.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"
#include "system/http/envelope.h"
#include "system/http/http_date.h"
#include "system/http/in_process.h"
#include "system/http/server.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::ContentRoutesTest;
using test::kUser;

TEST_F(ContentRoutesTest, FileRouteServesRangesAndValidators) {
  std::string data = Bytes(1000);
  model::Resource r = Store(data, "video", "video/mp4", "clip.mp4");
  std::string path = "/resources/" + r.id + "/file";

  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes and matches substr(0, 100). The
  // headers checked here include the sandbox policy and nosniff, which must be present on a
  // partial answer too.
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
  // The tag is taken from a real answer and reused in the conditional requests below, so they test
  // the value a client would send back.
  std::string etag = part.Header("etag");
  EXPECT_EQ(etag, ResourceResponseETag(r));

  auto beyond = Curl(path, {"-r", "2000-3000"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("content-range"), "bytes */1000");

  // If-None-Match compares weakly: the W/ prefix is ignored, and the same tag gives 304 without a
  // body. "*" matches whatever version exists.
  auto weak = Curl(path, {"-H", "If-None-Match: W/" + etag});
  EXPECT_EQ(weak.status, 304);
  EXPECT_EQ(weak.body, "");
  EXPECT_EQ(Curl(path, {"-H", "If-None-Match: *"}).status, 304);

  // A validator of another version drops the range: the whole new file.
  auto stale = Curl(path, {"-r", "0-99", "-H", "If-Range: \"old\""});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, data);

  // Two ranges are honoured here as a multipart answer, unlike the asset route, where two ranges
  // count as none.
  auto two = Curl(path, {"-r", "0-1,10-11"});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.Header("content-type").starts_with("multipart/byteranges; boundary="));
}

TEST_F(ContentRoutesTest, EntityTags) {
  model::Resource r;
  r.id = "r1";
  r.size = 42;
  // The odd 3 s and 5 ns show that the fallback tag keeps full nanoseconds: midnight is 1767312000
  // s, so the tag ends in 1767312003 followed by 000000005. Rounding to seconds would let two
  // updates within one second share a tag.
  r.updated_at = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3s + 5ns;
  // Outer blanks and quotes are stripped before the tag is quoted again, so a tag stored with
  // quotes and one without give the same result. Quotes and backslashes inside are escaped, and a
  // tab becomes \x09, since a raw control byte must not reach a header. A stored value of two bare
  // quotes has nothing left after stripping and falls back to id, size and time, just like an
  // empty one.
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
  EXPECT_EQ(PlaybackETag("\"abc\""), "\"abc:pb\"");
}

TEST_F(ContentRoutesTest, ScriptCapableFilesAreDownloadsInASandbox) {
  // Kind and type decide together. SVG is a download even as an image, and a PNG is a download
  // when its kind is "file"; PNG with kind "image" is shown inline. The same SVG markup is stored
  // in each case, so the disposition can't come from looking at the bytes. The sandbox policy and
  // nosniff apply to both dispositions.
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
    model::Resource r = Store("<svg onload=alert(1)>", c.kind, c.mime, c.name);
    auto a = Curl("/resources/" + r.id + "/file");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-disposition"), c.disposition);
    EXPECT_EQ(a.Header("content-security-policy"), "sandbox");
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
  }
}

TEST_F(ContentRoutesTest, FileRouteRefusals) {
  // A resource the user does not have is not found in words on every route
  // that names one, never the service's fault.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/resources/nope/file"},
                                                        {"POST", "/resources/nope/playback"},
                                                        {"POST", "/resources/nope/media-ticket"}}) {
    SCOPED_TRACE(method + " " + path);
    auto unknown = Call(method, path);
    EXPECT_EQ(unknown.status, 404) << unknown.body;
    ExpectFailure(unknown.body, 404, "资源不存在");
  }
  model::Resource r = Store("abc", "image", "image/png", "a.png");
  // The record stays and its file goes, which must read differently from an unknown id: both are
  // 404, but the message says that the media file is lost. Call is used because the failure
  // envelope is what matters.
  ASSERT_TRUE(fs::remove(dir_ / "resources" / r.object_key));
  auto gone = Call("GET", "/resources/" + r.id + "/file");
  EXPECT_EQ(gone.status, 404);
  ExpectFailure(gone.body, 404, "本地媒体文件不存在或已丢失");
}

TEST_F(ContentRoutesTest, ClampedAssetReads) {
  // 10 MiB is well above the 4 MiB clamp, so a request can't get the whole file in one answer.
  std::string big = Bytes(10 << 20);
  model::Resource r = Store(big, "video", "video/mp4", "big.mp4");
  std::string path = "/resources/" + r.id + "/asset";

  // Without a range the file is refused rather than cut, because a shortened 200 would look like a
  // complete file. The 416 still reports the full size, so the client can start asking for ranges.
  auto whole = Curl(path);
  EXPECT_EQ(whole.status, 416);
  EXPECT_EQ(whole.Header("content-range"), "bytes */10485760");
  EXPECT_EQ(whole.body, "");

  // An open range is shortened to the clamp: 4194304 bytes from offset 0 end at byte 4194303.
  // Content-Range shows the real end, which tells the client where to continue.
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

  // HEAD answers as the ranged GET would: the length is that of the 10 bytes asked for, not of the
  // file.
  auto head = Curl(path, {"-I", "-r", "0-9"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("content-length"), "10");
  EXPECT_EQ(head.Header("content-range"), "bytes 0-9/10485760");

  // An unknown variant is refused instead of falling back to the original.
  auto thumb = Call("GET", path + "?variant=thumb");
  EXPECT_EQ(thumb.status, 400);
  ExpectFailure(thumb.body, 400, "不支持的素材变体");

  // Four bytes fit under the clamp, so no range is needed. The trailing name "anything.png"
  // selects no variant and the stored file is served.
  model::Resource small = Store("tiny", "image", "image/png", "a.png");
  auto tiny = Curl("/resources/" + small.id + "/asset/anything.png");
  EXPECT_EQ(tiny.status, 200);
  EXPECT_EQ(tiny.body, "tiny");
  EXPECT_EQ(tiny.Header("content-type"), "image/png");
}

TEST_F(ContentRoutesTest, MediaTickets) {
  model::Resource audio = Store("ID3....", "audio", "audio/x-m4a", "voice.m4a");
  // The time is read before the call and the expiry is compared exactly, so the test clock must
  // not move in between.
  TimePoint now = clock_.Now();
  auto issued = Call("POST", "/resources/" + audio.id + "/media-ticket");
  ASSERT_EQ(issued.status, 200) << issued.body;
  bj::object data = Envelope(issued.body)["data"].as_object();
  std::string ticket(data["ticket"].as_string());
  EXPECT_TRUE(RE2::FullMatch(ticket, "[0-9a-f]{64}")) << ticket;
  EXPECT_EQ(data["path"].as_string(), "/media/" + ticket + "/" + audio.id + ".m4a");
  EXPECT_EQ(data["expiresAt"].as_string(), FormatRfc3339(now + 20min));
  EXPECT_EQ(data["mimeType"], "audio/x-m4a");
  EXPECT_EQ(data["size"], 7);
  EXPECT_EQ(data["variant"], "original");
  // Looks the ticket up in the store itself: it has to be bound to both the resource and the user
  // who asked, which the answer alone doesn't show.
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

  // A missing body is accepted and means the original, as the first ticket above shows, but a body
  // that isn't JSON is refused.
  auto bad = Call("POST", "/resources/" + video.id + "/media-ticket", "not json");
  EXPECT_EQ(bad.status, 400);
  ExpectFailure(bad.body, 400, "无效的媒体票据请求");
  auto missing = Call("POST", "/resources/nope/media-ticket");
  EXPECT_EQ(missing.status, 404);
  ExpectFailure(missing.body, 404, "资源不存在");
}

TEST_F(ContentRoutesTest, PlaybackCopies) {
  std::string source = Bytes(1000);
  model::Resource video = Store(source, "video", "video/quicktime", "a.mov");
  // Computed from the source's record once. The copy's tag is derived from it with ":pb", so a
  // cached source can never be revalidated as the copy, or the other way round, though both share
  // one URL.
  std::string etag = ResourceResponseETag(video);
  std::string file = "/resources/" + video.id + "/file?variant=playback";
  std::string asset = "/resources/" + video.id + "/asset?variant=playback";

  // Not ready: the source file, with its own tag.
  auto before = Curl(file);
  EXPECT_EQ(before.body, source);
  EXPECT_EQ(before.Header("etag"), etag);
  EXPECT_EQ(before.Header("content-type"), "video/quicktime");
  EXPECT_EQ(Curl(asset).body, source);

  // 3 MiB stays below the 4 MiB clamp, so the asset route can send the whole copy without a range.
  // A larger copy would turn the 200 below into a 416.
  std::string copy = Bytes(3 << 20);
  ReadyCopy(video, copy);
  auto ready = Curl(file, {"-r", "10-19"});
  EXPECT_EQ(ready.status, 206);
  EXPECT_EQ(ready.body, copy.substr(10, 10));
  EXPECT_EQ(ready.Header("content-type"), "video/mp4");
  EXPECT_EQ(ready.Header("etag"), PlaybackETag(etag));
  EXPECT_EQ(Curl(file, {"-H", "If-None-Match: " + PlaybackETag(etag)}).status, 304);

  auto whole = Curl(asset);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, copy);
  EXPECT_EQ(whole.Header("content-type"), "video/mp4");
  // Size checks must use the copy, not the 1000-byte source: the open range ends at 3145727, the
  // copy's last byte. The next request starts at 3145728, one past it, and is refused.
  auto cut = Curl(asset, {"-r", "100-"});
  EXPECT_EQ(cut.status, 206);
  EXPECT_EQ(cut.Header("content-range"), "bytes 100-3145727/3145728");
  auto past = Curl(asset, {"-r", "3145728-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.Header("content-range"), "bytes */3145728");
  auto head = Curl(asset, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "3145728");

  // The variant is matched without regard to case. With a ready copy the type and the path's
  // extension become those of the MP4, while the source is a .mov.
  auto ticket =
      Call("POST", "/resources/" + video.id + "/media-ticket", R"({"variant":"PLAYBACK"})");
  bj::object t = Envelope(ticket.body)["data"].as_object();
  EXPECT_EQ(t["variant"], "playback");
  EXPECT_EQ(t["mimeType"], "video/mp4");
  EXPECT_TRUE(t["path"].as_string().ends_with(video.id + ".mp4"));
  EXPECT_EQ(t["size"], 1000);  // the stored file's size

  // Clearing drops the copy and counts it; the source remains, so the same playback URL goes back
  // to serving it.
  auto cleared = Call("DELETE", "/resources/playback-cache");
  EXPECT_EQ(Envelope(cleared.body)["data"], (bj::value{{"cleared", 1}}));
  EXPECT_EQ(Curl(file).body, source);
}

TEST_F(ContentRoutesTest, PreviewsAndPosters) {
  std::string png = (dir_ / "wide.png").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "testsrc=size=1200x600", "-frames:v", "1", png}),
            "");
  std::ifstream in(png, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  model::Resource image = Store(bytes, "image", "image/png", "wide.png");
  // The file name in the path selects the preview, without a variant parameter. Unlike the clamped
  // reads, which are no-store, a preview may be cached for a year as immutable.
  auto preview = Curl("/resources/" + image.id + "/asset/preview-1.webp");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_TRUE(preview.Header("content-type").starts_with("image/"));
  EXPECT_EQ(preview.Header("cache-control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(preview.Header("content-disposition"), "inline");
  EXPECT_EQ(preview.Header("content-security-policy"), "sandbox");
  EXPECT_EQ(preview.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(preview.Header("content-length"), std::to_string(preview.body.size()));
  EXPECT_LT(preview.body.size(), bytes.size());
  // A HEAD request must report the length a GET would have, so the preview's size has to be known
  // even though no body is sent.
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
  // JPEG data starts with the bytes FF D8, so this checks the real content and not just the
  // declared type.
  EXPECT_TRUE(poster.body.starts_with("\xff\xd8"));
  // An image has no poster. Any failure status is accepted here; the test fixes only that no
  // success is answered.
  auto no_poster = Call("GET", "/resources/" + image.id + "/asset/poster.jpg");
  EXPECT_GE(no_poster.status, 400);
}

// A known type wins over the key: video/quicktime gives .mov though the key ends in .mp4. Type
// names are trimmed and compared without case. For an unlisted type such as image/tiff the key's
// extension is used in lower case, unless it is too long (.abcdefg). A dot in a folder name
// doesn't count, and a backslash separates folders too, so "a\b.c\d" has no extension and the kind
// decides: .mp3.
TEST(MediaExtensionTest, TypeThenKeyThenKind) {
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

// The keys carry other extensions (.m4a, .oga) on purpose, to prove that the type is consulted
// first for these formats as well.
TEST(MediaExtensionTest, OggAndAacAreNamedAsTheStoreNamesThem) {
  struct Case {
    std::string mime, key, want;
  } cases[] = {
      {"audio/aac", "users/u/audio/2026/a.m4a", ".aac"},
      {"audio/ogg", "users/u/audio/2026/a.oga", ".ogg"},
      {"Audio/X-M4A", "", ".m4a"},
      {"audio/wave", "", ".wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MediaExtensionForResource(c.mime, c.key, "audio"), c.want) << c.mime;
  }
}

TEST_F(ContentRoutesTest, RecordsListAndStorageFailures) {
  model::Resource r = Store("abc", "image", "image/png", "a.png");
  auto one = Call("GET", "/resources/" + r.id);
  ASSERT_EQ(one.status, 200) << one.body;
  bj::object got = Envelope(one.body)["data"].as_object()["resource"].as_object();
  EXPECT_EQ(got["id"].as_string(), r.id);
  EXPECT_EQ(got["mimeType"], "image/png");
  // The upload key belongs to the stored record and must not appear in the public one.
  EXPECT_FALSE(got.contains("uploadKey"));

  auto list = Call("GET", "/resources?pageSize=5");
  EXPECT_EQ(Envelope(list.body)["data"].as_object()["resources"].as_array().size(), 1u);
  // Zero is refused rather than replaced by a default page size.
  auto bad_size = Call("GET", "/resources?pageSize=0");
  EXPECT_EQ(bad_size.status, 400);
  ExpectFailure(bad_size.body, 400, "查询参数必须是正整数");

  for (std::string query : {"", "?metadata=ensure"}) {
    auto unknown = Call("GET", "/resources/nope" + query);
    EXPECT_EQ(unknown.status, 404) << query;
  }
  // A broken store is the server's failure; its text stays out of the answer.
  Exec("DROP TABLE resources");
  // The table is dropped last because nothing in this test can read resources afterwards. The id
  // was valid a moment ago, so a 404 here would wrongly tell the user that the resource is gone.
  auto broken = Call("GET", "/resources/" + r.id);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.find("no such table"), std::string::npos) << broken.body;
  ExpectFailure(broken.body, 500, http::kDefaultFailureMessage);
  auto broken_copy = Call("POST", "/resources/" + r.id + "/playback");
  EXPECT_EQ(broken_copy.status, 500);
  ExpectFailure(broken_copy.body, 500, http::kDefaultFailureMessage);
}

TEST_F(ContentRoutesTest, WholeFileUploadThroughTheForm) {
  std::string data = Bytes(5000);
  std::string file = WriteFile("photo.bin", data);
  // Width comes before the file part and height after it, so the form has to be read to its end,
  // not just up to the file. The type comes from the part, not from the .bin name.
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

  // Lowered while the service runs, so the next upload must see the new limit. The file of 2097162
  // bytes is over 1 MB, whereas the 5000-byte uploads above were not.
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
  // One row remains after four uploads: the repeated key added none, and neither refusal left a
  // record behind.
  EXPECT_EQ(
      Envelope(Call("GET", "/resources").body)["data"].as_object()["resources"].as_array().size(),
      1u);
}

TEST_F(ContentRoutesTest, StorageUsageAndDocumentLimit) {
  Store(Bytes(300), "image", "image/png", "a.png");
  auto usage = Call("GET", "/resources/storage-usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  bj::object data = Envelope(usage.body)["data"].as_object();
  EXPECT_EQ(data["usage"].as_object()["usedBytes"], 300);
  EXPECT_EQ(data["zadavuDocumentMB"], 64);

  auto set = Call("PATCH", "/resources/storage-usage", R"({"zadavuDocumentMB":128})");
  EXPECT_EQ(Envelope(set.body)["data"].as_object()["zadavuDocumentMB"], 128);
  // An empty body, a missing field, a string and a fraction share one message, because none of
  // them holds an integer. 513 below is an integer just above the upper bound of 512, so it gets
  // the range message instead.
  for (std::string body :
       {"", "{}", R"({"zadavuDocumentMB":"1"})", R"({"zadavuDocumentMB":1.5})"}) {
    auto bad = Call("PATCH", "/resources/storage-usage", body);
    EXPECT_EQ(bad.status, 400) << body;
    ExpectFailure(bad.body, 400, "请填写有效的单画布容量上限");
  }
  auto range = Call("PATCH", "/resources/storage-usage", R"({"zadavuDocumentMB":513})");
  ExpectFailure(range.body, 400, "单画布容量上限必须是 0-512 MB 的整数（0 表示不限制）");
  EXPECT_EQ(Envelope(Call("DELETE", "/resources/playback-cache").body)["data"],
            (bj::value{{"cleared", 0}}));
}

TEST_F(ContentRoutesTest, ChunkedUploadSession) {
  // 20 MiB in chunks of 8388608 bytes makes two full chunks and one of 4194304, hence a count of 3
  // and valid indexes 0 to 2.
  const int64_t size = 20971520;
  std::string data = Bytes(static_cast<size_t>(size));
  // The key in the body is blank, so the one in the header counts. The restart further down sends
  // key-1 in the header alone and finds this session.
  std::string start =
      R"({"fileName":"long.mp4","kind":"video","size":20971520,"idempotencyKey":"  "})";
  auto opened = Curl("/resources/uploads", {"-H", "Content-Type: application/json", "-H",
                                            "X-Idempotency-Key: key-1", "--data-binary", start});
  ASSERT_EQ(opened.status, 200) << opened.body;
  bj::object info = Envelope(opened.body)["data"].as_object();
  EXPECT_EQ(info["chunkSize"], 8388608);
  EXPECT_EQ(info["chunkCount"], 3);
  EXPECT_EQ(info["received"], bj::array());
  std::string id(info["uploadId"].as_string());
  std::string chunks = "/resources/uploads/" + id + "/chunks/";

  // Captures chunks by reference, so assigning a new path later points the same helper at another
  // session. substr stops at the end of the data, which makes the last piece shorter without a
  // special case.
  auto put = [&](int index) {
    std::string piece = data.substr(static_cast<size_t>(index) * 8388608, 8388608);
    return Curl(chunks + std::to_string(index),
                {"-X", "PUT", "--data-binary", "@" + WriteFile("chunk", piece)});
  };
  // Chunks may arrive in any order, and sending one again gives the same answer, so a client can
  // retry after a lost reply.
  auto first = put(1);
  EXPECT_EQ(Envelope(first.body)["data"], (bj::value{{"index", 1}}));
  EXPECT_EQ(Envelope(put(1).body)["data"], (bj::value{{"index", 1}}));

  auto letter = Call("PUT", chunks + "x", "whatever");
  EXPECT_EQ(letter.status, 400);
  ExpectFailure(letter.body, 400, "非法的分片序号");
  auto outside = Call("PUT", chunks + "3", "whatever");
  EXPECT_EQ(outside.status, 400);
  ExpectFailure(outside.body, 400, "非法的分片序号");
  auto short_chunk = Call("PUT", chunks + "0", "too short");
  ExpectFailure(short_chunk.body, 400, "分片 0 上传不完整，请重试");
  // 8388610 bytes are two more than a chunk and one more than the body limit, so the body is too
  // long even for the reader, yet the answer still names the chunk.
  auto long_chunk = Call("PUT", chunks + "0", std::string(8388610, 'x'));
  EXPECT_EQ(long_chunk.status, 400);
  ExpectFailure(long_chunk.body, 400, "分片 0 超过大小限制");

  // Only chunk 1 is held, so completing is refused. The session survives this, and the resumed
  // list below shows that the short and the long chunk 0 were not kept.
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
  // Reads the last 10 bytes, which come from the short final chunk, to show that the pieces were
  // joined in index order although chunk 1 was sent first.
  auto tail =
      Curl("/resources/" + std::string(res["id"].as_string()) + "/file", {"-r", "20971510-"});
  EXPECT_EQ(tail.body, data.substr(20971510));

  auto unknown = Call("PUT", "/resources/uploads/nope/chunks/0", "x");
  EXPECT_EQ(unknown.status, 404);
  ExpectFailure(unknown.body, 404, "上传会话不存在或已过期，请重新导入");
  auto bad_body = Call("POST", "/resources/uploads", "[1]");
  EXPECT_EQ(bad_body.status, 400);
  auto wrong_type = Call("POST", "/resources/uploads", R"({"size":"big"})");
  EXPECT_EQ(wrong_type.status, 400);

  // A cancelled session's chunks leave the disk at once.
  auto dropped = Call("POST", "/resources/uploads",
                      R"({"fileName":"gone.mp4","kind":"video","size":20971520})");
  std::string gone(Envelope(dropped.body)["data"].as_object()["uploadId"].as_string());
  chunks = "/resources/uploads/" + gone + "/chunks/";
  ASSERT_EQ(put(0).status, 200);
  // Looks at the disk directly: the chunk must exist before the cancel, or its absence afterwards
  // would prove nothing.
  const fs::path folder = dir_ / "chunk-sessions" / gone;
  ASSERT_TRUE(fs::exists(folder / "chunk-0"));
  auto cancelled = Call("DELETE", "/resources/uploads/" + gone);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(Envelope(cancelled.body)["data"], (bj::value{{"cancelled", true}}));
  EXPECT_FALSE(fs::exists(folder));
  // A cancelled session is forgotten, so a second cancel is a 404. A completed one is still known
  // and answers 409, which tells the client that its file was saved.
  auto twice = Call("DELETE", "/resources/uploads/" + gone);
  EXPECT_EQ(twice.status, 404);
  ExpectFailure(twice.body, 404, "上传会话不存在或已过期，请重新导入");
  auto finished = Call("DELETE", "/resources/uploads/" + id);
  EXPECT_EQ(finished.status, 409);
  ExpectFailure(finished.body, 409, "上传已完成，文件已保存，无法取消");
}

TEST_F(ContentRoutesTest, GroupsWithoutThePortStayUnavailable) {
  test::TestWorkspace plain;  // its service offers no resource port
  // The lambda is called on the spot to build the request. The call goes straight to the router,
  // so the target carries the /api prefix itself.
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
