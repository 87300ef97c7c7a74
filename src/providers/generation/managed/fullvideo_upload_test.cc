/*
 * Runs PrepareFullVideoReferences against a fake provider on a local HTTP server and checks what
 * it sends, what it writes back into the input and which errors it returns. The fixture's handlers
 * play the upload protocol of create, chunk PUTs and complete; a test shapes their answers by
 * setting create_reply_ or put_status_ before the call. Received chunks are recorded under mu_ and
 * read back through Chunks(), while whole requests come from server_.Requests().
 * TrustedFullVideoAssetSource is checked on its own at the end with a table of links.
 */
#include "providers/generation/managed/fullvideo_upload.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/transport.h"
#include "system/outbound/request_signing.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

// Assigning the header list replaces whatever headers Text() had set, so JSON is the one content
// type sent.
FakeResponse JsonReply(int status, const json::value& body) {
  FakeResponse r = FakeResponse::Text(status, json::serialize(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Provider F: one upload session per create, chunks kept by index.
class FullVideoUploadTest : public ReferencePrepTest {
 protected:
  void SetUp() override {
    ReferencePrepTest::SetUp();
    // The network is given the address of ports_, so ports_ has to live as long as network_ does.
    network_ = LoopbackNetwork(&ports_);
    server_.Handle("/v1/media/uploads", [this](const FakeRequest& r) {
      json::object create = json::parse(r.body).as_object();
      std::lock_guard lock(mu_);
      declared_sha_ = std::string(create.at("sha256").as_string());
      declared_size_ = create.at("size").as_int64();
      json::object reply = create_reply_;
      // Hash and size are echoed from the create request unless the scripted reply has its own, so
      // a test can leave them out and still get a receipt that matches its data.
      if (!reply.contains("sha256")) reply["sha256"] = declared_sha_;
      if (!reply.contains("bytes")) reply["bytes"] = declared_size_;
      return JsonReply(200, reply);
    });
    // Catches everything except the create path, since chunk and complete paths contain the upload
    // id: a PUT is a chunk, a path ending in /complete closes the upload, and the rest gets a 404.
    server_.SetDefault([this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      if (r.method == "PUT") {
        // Path and body are joined so that one string comparison checks both the chunk index and
        // its bytes. The chunk is recorded before the status is chosen, so a refused chunk is
        // counted too.
        chunks_.push_back(r.path + "=" + r.body);
        return put_status_ == 200 ? FakeResponse::Text(200, "")
                                  : FakeResponse::Text(put_status_, R"({"error":"busy"})");
      }
      if (r.path.ends_with("/complete")) {
        json::object reply = complete_reply_;
        if (!reply.contains("sha256")) reply["sha256"] = declared_sha_;
        if (!reply.contains("bytes")) reply["bytes"] = declared_size_;
        return JsonReply(200, reply);
      }
      return FakeResponse::Text(404, "no route");
    });
    // Built here and not at the member's declaration because the source link contains the server's
    // port. The link lies on the provider's own host, as the asset source check demands when no
    // other origin is configured.
    complete_reply_ = {{"id", "up-1"},
                       {"status", "complete"},
                       {"type", "video"},
                       {"mime_type", "video/mp4"},
                       {"source", Base() + "/v1/media/assets/a1"},
                       {"duration", 4.5678}};
  }

  // The host is a made-up name under the reserved .test domain, so requests reach server_ through
  // network_ and not through real name lookup. There is no /v1 here; the upload code adds it to
  // the paths.
  std::string Base() const { return "http://provider.test:" + std::to_string(server_.port()); }

  // Starts from the runtime that WithPorts built and changes just the user and task ids, so the
  // ports already in it are kept. The returned context borrows network_ as a raw pointer and must
  // not outlive the fixture.
  Context Call() {
    Context ctx = WithPorts(true);
    CallRuntime rt = RuntimeFromContext(ctx).first;
    rt.call.user_id = "u";
    rt.call.task_id = "t1";
    return WithProviderTransportEnv(WithRuntime(ctx, rt),
                                    {.network = network_.get(), .clock = &RealClock()});
  }

  // A request that passes the interface and model checks, so a test has to change just the part it
  // is about.
  Input VideoInput(std::vector<Media> videos) {
    Input in;
    in.mode = "video";
    in.config.interface_type = "full-video";
    in.config.model = "sd-native-full-2.0";
    in.config.base_url = Base();
    in.config.api_key = "sk-f";
    in.reference_videos = std::move(videos);
    return in;
  }

  // The stored bytes are reached by resource key, and the MIME type set here is the one expected
  // in the create request.
  Media StoredVideo(const std::string& data) {
    Media m = ResourceMedia(Store(data));
    m.mime_type = "video/mp4";
    return m;
  }

  // Copies under the lock, because the handlers append to the same vector while they serve
  // requests.
  std::vector<std::string> Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

  // Declared before network_, so it is destroyed after it.
  outbound::OwnPorts ports_;
  FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  std::mutex mu_;
  json::object create_reply_;
  json::object complete_reply_;
  std::vector<std::string> chunks_;
  std::string declared_sha_;
  int64_t declared_size_ = 0;
  int put_status_ = 200;
};

TEST_F(FullVideoUploadTest, SendsOnlyTheChunksTheProviderLacks) {
  // Ten bytes in chunks of 4 make "0123", "4567" and "89" with indexes 0 to 2. The provider
  // reports index 1 as held, so 0 and 2 must be sent, the last one with 2 bytes.
  create_reply_ = {
      {"id", "up-1"}, {"status", "pending"}, {"chunk_size", 4}, {"received", json::array{1}}};
  Context ctx = Call();
  Input in = VideoInput({StoredVideo("0123456789")});
  const OwnedFullVideoMediaReader reader(ctx, "u");
  Status s = PrepareFullVideoReferences(ctx, &in, &reader);
  ASSERT_TRUE(s) << s.error().Text();

  EXPECT_EQ(Chunks(), (std::vector<std::string>{"/v1/media/uploads/up-1/chunks/0=0123",
                                                "/v1/media/uploads/up-1/chunks/2=89"}));
  std::vector<FakeRequest> seen = server_.Requests();
  // One create, two chunk PUTs and one complete, in that order; the indexes used below depend on
  // it.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(json::parse(seen[0].body),
            json::parse(R"({"size":10,"sha256":")" + outbound::Sha256Hex("0123456789") +
                        R"(","mime_type":"video/mp4"})"));
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-f");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[3].path, "/v1/media/uploads/up-1/complete");

  const Media& got = in.reference_videos[0];
  EXPECT_EQ(got.url, Base() + "/v1/media/assets/a1");
  // The link replaces the local reference: a leftover storage key or inline data would leave two
  // sources for one media.
  EXPECT_TRUE(got.storage_key.empty());
  EXPECT_TRUE(got.data_url.empty());
  EXPECT_EQ(got.bytes, 10);
  EXPECT_EQ(got.mime_type, "video/mp4");
  // 4.5678 seconds become 4567 ms: the fraction is cut, as rounding would give 4568.
  EXPECT_EQ(got.duration_ms, 4567);
}

TEST_F(FullVideoUploadTest, AFileTheProviderHoldsSendsNoChunk) {
  // A create reply that is already complete carries the full receipt, so the upload ends after
  // this one request with neither chunks nor a complete call.
  create_reply_ = complete_reply_;
  Context ctx = Call();
  Input in = VideoInput({StoredVideo("held-bytes")});
  const OwnedFullVideoMediaReader reader(ctx, "u");
  Status s = PrepareFullVideoReferences(ctx, &in, &reader);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_TRUE(Chunks().empty());
  EXPECT_EQ(in.reference_videos[0].url, Base() + "/v1/media/assets/a1");
}

TEST_F(FullVideoUploadTest, RefusedReceiptsLeaveTheInputAndSayNothingWasSent) {
  struct Case {
    const char* name;
    json::object create;
    json::object complete;
    std::string want;
  };
  // These three start from the complete receipt and break one field each. Used as the create
  // reply, they reach the receipt checks without a chunk being sent.
  json::object foreign = complete_reply_;
  foreign["source"] = "https://cdn.elsewhere.test/v1/media/assets/a1";
  json::object wrong_kind = complete_reply_;
  wrong_kind["type"] = "image";
  json::object no_duration = complete_reply_;
  no_duration.erase("duration");
  // The chunk rows rest on the 10-byte source: with chunks of 4 the valid indexes are 0 to 2, so 3
  // is out of range. 16777217 is one byte over kFullVideoMaxChunkBytes.
  const Case cases[] = {
      {"chunk size 0",
       {{"id", "u1"}, {"status", "pending"}, {"chunk_size", 0}},
       {},
       "素材上传回执无效"},
      {"chunk size over 16 MiB",
       {{"id", "u1"}, {"status", "pending"}, {"chunk_size", 16777217}},
       {},
       "素材上传回执无效"},
      {"id with a slash",
       {{"id", "u/1"}, {"status", "pending"}, {"chunk_size", 4}},
       {},
       "素材上传回执无效"},
      {"repeated chunk",
       {{"id", "u1"}, {"status", "pending"}, {"chunk_size", 4}, {"received", json::array{0, 0}}},
       {},
       "素材上传分片回执无效"},
      {"chunk out of range",
       {{"id", "u1"}, {"status", "pending"}, {"chunk_size", 4}, {"received", json::array{3}}},
       {},
       "素材上传分片回执无效"},
      {"source on a foreign host", foreign, {}, "素材上传未通过完整性校验"},
      {"kind differs", wrong_kind, {}, "素材上传未通过完整性校验"},
      {"no duration", no_duration, {}, "服务商未确认参考音视频时长"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create_reply_ = c.create;
    Context ctx = Call();
    Media stored = StoredVideo("0123456789");
    Input in = VideoInput({stored});
    const OwnedFullVideoMediaReader reader(ctx, "u");
    Status s = PrepareFullVideoReferences(ctx, &in, &reader);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
    EXPECT_NE(s.error().As<failure::RequestPreparationError>(), nullptr);
    // A refusal must leave the reference as it was, still pointing at the stored resource and
    // without a link.
    EXPECT_EQ(in.reference_videos[0].storage_key, stored.storage_key);
    EXPECT_TRUE(in.reference_videos[0].url.empty());
  }
}

TEST_F(FullVideoUploadTest, AFailedChunkIsAPreparationFailure) {
  create_reply_ = {{"id", "up-1"}, {"status", "pending"}, {"chunk_size", 4}};
  put_status_ = 503;
  Context ctx = Call();
  Input in = VideoInput({StoredVideo("0123456789")});
  const OwnedFullVideoMediaReader reader(ctx, "u");
  Status s = PrepareFullVideoReferences(ctx, &in, &reader);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().As<failure::RequestPreparationError>(), nullptr);
  // A failed upload happens before the generation request is sent, so it must not be reported as a
  // submission with unknown outcome. The HTTP error stays reachable in the chain with its status.
  EXPECT_EQ(s.error().As<failure::SubmissionUnknownError>(), nullptr);
  const auto* http = s.error().As<failure::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status_code, 503);
  // The source has three chunks, so a single recorded PUT shows that the upload stops at the first
  // failure and does not repeat the chunk.
  EXPECT_EQ(Chunks().size(), 1u);
}

TEST_F(FullVideoUploadTest, LinksCountsAndModels) {
  Media https_image;
  https_image.url = "https://cdn.example/a.png";
  Media https_video;
  https_video.url = "https://cdn.example/a.mp4";
  Media plain_http;
  plain_http.url = "http://cdn.example/a.mp4";
  Media oversized;
  oversized.storage_key = "resource:big";
  // One byte over kFullVideoMediaMaxBytes. Nothing is stored under this key, so the size message
  // must come from the declared size.
  oversized.bytes = 100000001;
  struct Case {
    const char* name;
    std::string model;
    std::vector<Media> images;
    std::vector<Media> videos;
    std::string want;  // empty: passes
  };
  // The same 13 images fail on 2.0, whose limit is 12, and pass on 2.5, so the count limit depends
  // on the model.
  const Case cases[] = {
      {"13 references on 2.0",
       "sd-native-full-2.0",
       std::vector<Media>(13, https_image),
       {},
       "当前模型最多支持 12 个参考素材"},
      {"13 references on 2.5", "原生不卡人脸-全参2.5", std::vector<Media>(13, https_image), {}, ""},
      {"other model", "seedance-1.0", {https_image}, {}, "此协议仅支持全参 2.0 / 2.5"},
      {"linked video without duration",
       "sd-native-full-2.0",
       {},
       {https_video},
       "参考音视频缺少真实时长"},
      {"plain http link", "sd-native-full-2.0", {}, {plain_http}, "无法读取参考素材，请重新导入"},
      {"declared too large", "sd-native-full-2.0", {}, {oversized}, "参考素材超过服务商大小限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Call();
    Input in = VideoInput(c.videos);
    in.config.model = c.model;
    in.reference_images = c.images;
    const OwnedFullVideoMediaReader reader(ctx, "u");
    Status s = PrepareFullVideoReferences(ctx, &in, &reader);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
      EXPECT_EQ(in.reference_images[0].url, https_image.url);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
    }
  }
  // Holds for the whole table: accepted links pass through without an upload, and the refusals
  // come before the provider is contacted.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Other interfaces are left alone.
  Input other = VideoInput({plain_http});
  // The plain http link was refused above and no reader is given, so success means the interface
  // type is checked before the references are looked at.
  other.config.interface_type = "openai-video";
  EXPECT_TRUE(PrepareFullVideoReferences(Call(), &other, nullptr));
}

TEST_F(FullVideoUploadTest, TrustedAssetSources) {
  struct Case {
    std::string base;
    std::string source;
    std::string origin;
    bool want;
  };
  // With an empty origin the source must match the base URL's scheme and host and lie under the
  // asset path; user info or a fragment rules it out. A configured origin may have outer spaces
  // and a final slash, but a path or query makes it unusable.
  const Case cases[] = {
      {"https://f.example/v1", "https://f.example/v1/media/assets/a", "", true},
      {"https://f.example", "http://f.example/v1/media/assets/a", "", false},
      {"http://f.example:81", "http://f.example:81/v1/media/assets/a", "", true},
      {"https://f.example", "https://f.example/v2/a", "", false},
      {"https://f.example", "https://u:p@f.example/v1/media/assets/a", "", false},
      {"https://f.example", "https://f.example/v1/media/assets/a#x", "", false},
      {"https://f.example", "https://cdn.example/v1/media/assets/a", "", false},
      {"https://f.example", "https://cdn.example/v1/media/assets/a", " https://cdn.example/ ",
       true},
      {"https://f.example", "https://cdn.example/v1/media/assets/a", "https://cdn.example/x",
       false},
      {"https://f.example", "https://cdn.example/v1/media/assets/a", "https://cdn.example?q=1",
       false},
      {"https://f.example", "https://cdn.example/v1/media/assets/a", "http://cdn.example", false},
      // Plain http on an origin that resolves to a local address.
      {"https://f.example", "http://cdn.example:8080/v1/media/assets/a", "http://cdn.example:8080",
       true},
  };
  Context ctx = Call();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " / " + c.origin);
    EXPECT_EQ(TrustedFullVideoAssetSource(ctx, c.base, c.source, c.origin), c.want);
  }
}

}  // namespace
}  // namespace zolvex::generation
