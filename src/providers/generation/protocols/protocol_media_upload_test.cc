/*
 * Checks which upload hosts are accepted, how reference bytes are read and limited, and how whole
 * upload runs behave. The site, target and byte tests call the helpers directly with tables of
 * cases. The run tests share a fixture in which a local HTTP server records requests and answers
 * with numbered addresses, while a registered adapter supplies the upload declaration. Those tests
 * then look at both sides: what the server received and what became of the input.
 */
#include "providers/generation/protocols/protocol_media_upload.h"

#include <gtest/gtest.h>

#include "base/kernel/env.h"
#include "base/platform/payload_reader.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/fake_reply_test_support.h"
#include "providers/generation/media.h"
#include "providers/generation/protocols/protocol_send_test_support.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/protocol/registry.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

// The eight-byte PNG signature followed by filler, 72 bytes in all. That is enough to be
// recognised and accepted as an image by the code under test.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');

TEST(ProtocolUploadSiteTest, ManifestURLOnlyOnTheChannelsOwnSite) {
  struct Case {
    std::string channel;
    std::string manifest_base;
    std::string upload;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://example.com/v1", "", "https://upload.example.com/u?x=1", true},
      {"https://api.example.com", "", "https://example.com/u", true},
      {"https://API.Example.com:8443", "", "https://api.example.com/u", true},
      {"", "https://api.example.com", "https://upload.api.example.com/u", true},
      {"https://api.example.com", "", "https://upload.example.com/u", false},  // sibling
      {"https://api.example.com", "", "https://other.test/u", false},
      {"https://example.com", "", "http://upload.example.com/u", false},
      {"https://example.com", "", "https://127.0.0.1/u", false},
      {"https://example.com", "", "https://[::1]/u", false},
      {"https://printer.local", "", "https://up.printer.local/u", false},
      {"https://a.localhost", "", "https://localhost/u", false},
      {"https://intranet", "", "https://intranet/u", false},
      {"", "", "https://upload.example.com/u", false},
      // A public suffix is nobody's own site.
      {"https://api.example.co.uk", "", "https://co.uk/u", false},
      {"https://co.uk", "", "https://evil.co.uk/u", false},
      {"https://api.example.co.uk", "", "https://example.co.uk/u", true},
      {"https://alice.github.io", "", "https://github.io/u", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UseManifestUploadURL(c.channel, c.manifest_base, c.upload), c.want)
        << c.channel << " " << c.upload;
  }
}

TEST(ProtocolUploadSiteTest, Targets) {
  struct Case {
    std::string channel;
    std::string url;
    std::string path;
    std::string want_base;  // "error: ..." for a failure
    std::string want_path;
  };
  // The first two rows may use the manifest's host, so the base changes and its port is kept. The
  // next three fall back to the channel's base unchanged, with the declared path, trimmed, winning
  // over the URL's. The last two have no usable path.
  const std::vector<Case> cases = {
      {"https://example.com/v1", "https://upload.example.com:9443/files/up?sig=1", "",
       "https://upload.example.com:9443", "/files/up"},
      {"https://example.com/v1", "https://upload.example.com", "", "https://upload.example.com",
       "/"},
      {"https://api.example.com/v1", "https://upload.example.com/files/up?q=1", "",
       "https://api.example.com/v1", "/files/up"},
      {"https://api.example.com/v1", "https://10.0.0.2/files/up", "", "https://api.example.com/v1",
       "/files/up"},
      {"https://api.example.com/v1", "https://other.test/x", " /declared ",
       "https://api.example.com/v1", "/declared"},
      {"https://api.example.com/v1", "", "upload", "error: 参考素材上传路径无效", ""},
      {"https://api.example.com/v1", "", "", "error: 参考素材上传路径无效", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.path);
    Config config;
    config.base_url = c.channel;
    protocol::ManifestMediaUpload upload;
    upload.url = c.url;
    upload.path = c.path;
    auto target = ProtocolMediaUploadTarget(config, {}, upload);
    if (c.want_base.starts_with("error: ")) {
      ASSERT_FALSE(target);
      // Skips the seven characters of "error: " to leave the expected message.
      EXPECT_EQ(target.error().Text(), c.want_base.substr(7));
      continue;
    }
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_EQ(target->config.base_url, c.want_base);
    EXPECT_EQ(target->path, c.want_path);
  }
}

// Serves stored references from memory.
class MemoryResources final : public ResourcePort {
 public:
  std::map<std::string, std::string> files;
  mutable int opened = 0;
  // References are read through Open alone, so the other lookups fail instead of returning made-up
  // values.
  Result<ResourceInfo> Lookup(std::string_view, std::string_view) const override {
    return Fail("unused");
  }
  Result<OpenedResource> Open(std::string_view user_id,
                              std::string_view resource_id) const override {
    auto it = files.find(std::string(resource_id));
    // Files belong to "u1" only; another user gets the same error as for an unknown id.
    if (user_id != "u1" || it == files.end()) return Fail("资源不存在");
    ++opened;
    OpenedResource out;
    out.info.id = std::string(resource_id);
    out.info.mime_type = "image/png";
    out.body = std::make_unique<platform::StringPayloadReader>(it->second);
    return out;
  }
  Result<std::string> PublicURL(const ResourceInfo&, TimePoint) const override {
    return Fail("unused");
  }
  Result<std::string> HTTPSPublicURL(const ResourceInfo&, TimePoint) const override {
    return Fail("unused");
  }
  bool LocalMode() const override { return false; }
};

// Puts the port into the call runtime of a context, which is where ReadProtocolMediaUploadBytes
// looks for it.
Context WithResources(std::shared_ptr<const ResourcePort> resources) {
  CallRuntime runtime;
  runtime.resources = std::move(resources);
  return WithRuntime(Context::Background(), std::move(runtime));
}

// Only the key is set. With no type on the medium, the "image/png" reported by MemoryResources is
// used as the declared one.
Media Stored(std::string id) {
  Media m;
  m.storage_key = "resource:" + id;
  return m;
}

TEST(ProtocolUploadBytesTest, LimitsAndSources) {
  auto resources = std::make_shared<MemoryResources>();
  // Zero bytes pad the image to exactly 20 MiB (20971520 bytes), so "over" below exceeds the
  // default by a single byte.
  std::string exact = kPNG + std::string(kProtocolUploadDefaultMaxBytes - kPNG.size(), '\0');
  resources->files["exact"] = exact;
  resources->files["over"] = exact + "x";
  resources->files["empty"] = "";
  resources->files["text"] = "just words, not a picture";
  Context ctx = WithResources(resources);

  // A limit of 0 selects the default, and a file of exactly that size must still pass.
  auto ok = ReadProtocolMediaUploadBytes(ctx, "u1", "image", 0, Stored("exact"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->bytes.size(), size_t(kProtocolUploadDefaultMaxBytes));
  EXPECT_EQ(ok->mime_type, "image/png");

  Media declared_big = Stored("exact");
  // Declares 11 bytes against the limit of 10 used in the table, so the number alone is enough for
  // a refusal.
  declared_big.bytes = 11;
  struct Case {
    std::string name;
    Context ctx;
    std::string kind;
    int64_t limit;
    Media media;
    std::string want;
  };
  Media inline_empty;
  inline_empty.data_url = "data:image/png;base64,";
  Media bad_data;
  // The data URL is put in url, not data_url, to go through the fallback of InlineSource.
  bad_data.url = "data:nonsense";
  // Errors met while opening a resource carry the read-failure prefix, while size, emptiness and
  // decoding errors appear without it. The empty stored file is a video, which shows that the
  // emptiness check does not depend on the kind.
  const std::vector<Case> cases = {
      {"one byte over the default", ctx, "image", 0, Stored("over"), "参考素材超过服务商大小限制"},
      {"declared size over the limit", ctx, "image", 10, declared_big,
       "参考素材超过服务商大小限制"},
      {"no resource port", Context::Background(), "image", 0, Stored("exact"),
       "读取任务参考资源失败：资源端口未接入"},
      {"unknown resource", ctx, "image", 0, Stored("gone"), "读取任务参考资源失败：资源不存在"},
      {"empty stored file", ctx, "video", 0, Stored("empty"), "参考素材为空，请重新导入"},
      {"empty data url", ctx, "image", 0, inline_empty, "参考素材为空，请重新导入"},
      {"malformed data url", ctx, "image", 0, bad_data, "data URL 格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadProtocolMediaUploadBytes(c.ctx, "u1", c.kind, c.limit, c.media);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Declared in the data URL, judged with the bytes.
  Media inline_png;
  // The declared type is a generic one, so "image/png" in the result has to come from looking at
  // the bytes.
  inline_png.data_url = DataURL("application/octet-stream", kPNG);
  auto decoded = ReadProtocolMediaUploadBytes(ctx, "u1", "image", 0, inline_png);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->mime_type, "image/png");
  // Text bytes pass as audio but never as an image.
  EXPECT_TRUE(ReadProtocolMediaUploadBytes(ctx, "u1", "audio", 0, Stored("text")));
  // MemoryResources reports this file as "image/png" too, so the declared type alone does not get
  // it through.
  EXPECT_FALSE(ReadProtocolMediaUploadBytes(ctx, "u1", "image", 0, Stored("text")));
}

// A declared adapter whose only interest here is its upload endpoint.
using UploadAdapter = MetadataOnlyAdapter;

class ProtocolUploadRunTest : public ::testing::Test {
 protected:
  ProtocolUploadRunTest() {
    network_ = LoopbackNetwork(&ports_);
    transport_.clock = &clock_;
    sender_.send = LoopbackProtocolSend(network_.get());
    // The lock guards requests_ between this handler and the test body, which reads through
    // Requests().
    server_.SetDefault([this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      // The refusal comes with HTTP status 200, so it can only be recognised from the code in the
      // body.
      if (r.body.find("fail-me") != std::string::npos) {
        return FakeResponse::Text(200, R"({"code":500,"msg":"quota"})");
      }
      // The number is the count of requests so far: the first upload gets f1.png, the second
      // f2.png. This lets a test tell which reply ended up in which medium.
      return FakeResponse::Text(200, R"({"code":200,"data":{"url":"https://93.184.216.34/f)" +
                                         std::to_string(requests_.size()) + R"(.png"}})");
    });

    protocol::Metadata m;
    m.id = "upload-test";
    m.version = "1.0.0";
    m.execution = "declarative";
    protocol::ManifestMediaUpload up;
    // A sibling of the channel: only its path may be used.
    up.url = "https://upload.example.test/v2/files?sig=abc";
    // The spaces are deliberate input: the part must arrive named "image".
    up.field = " image ";
    up.url_paths = {"data.url"};
    up.error_paths = {"code"};
    // Declared as text while the reply holds the number 200, so the two forms have to match for an
    // upload to succeed.
    up.success_codes = {protocol::Value::Text("200")};
    up.message_paths = {"msg"};
    m.media_upload = up;
    auto registry = std::make_shared<protocol::Registry>();
    auto registered = registry->Register(std::make_shared<UploadAdapter>(m));
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(registered) << registered.error().Text();
    ctx_ = WithProtocolRegistry(Context::Background(), registry);

    // Equals the id registered above, which is how the adapter is found for this input.
    input_.config.interface_type = "upload-test";
    // The base has a path of its own, so a target of "/v2/files" proves that the upload path
    // starts at the origin.
    input_.config.base_url = server_.URL("/api");
    input_.config.api_key = "sk-test";
  }

  std::vector<FakeRequest> Requests() {
    // Returns a copy made under the lock, so callers can inspect it while the server keeps
    // running.
    std::lock_guard lock(mu_);
    return requests_;
  }

  static Media Inline(std::string_view tag) {
    Media m;
    // The tag follows the image bytes, which makes each upload recognisable in the request body.
    // "one" gives 72 + 3 = 75 bytes.
    m.data_url = DataURL("image/png", kPNG + std::string(tag));
    return m;
  }

  // Declared before network_, which was given its address, so it is destroyed after the network.
  outbound::OwnPorts ports_;
  FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  zolvex::testing::FakeClock clock_;
  TestProtocolSender sender_;
  ProtocolTransport transport_{.sender = &sender_};
  Context ctx_ = Context::Background();
  Input input_;
  std::mutex mu_;
  std::vector<FakeRequest> requests_;
};

TEST_F(ProtocolUploadRunTest, UploadsReferencesThenMaskToTheChannelsOrigin) {
  Media address;
  // Upper-case scheme and surrounding spaces: the address must be accepted and trimmed, with its
  // case kept and no upload made.
  address.url = "  HTTPS://93.184.216.34/already.png ";
  address.storage_key = "";
  input_.reference_images = {Inline("one"), address};
  input_.mask = Inline("mask");

  auto done = PrepareProtocolMediaUploads(ctx_, transport_, "u1", input_);
  ASSERT_TRUE(done) << done.error().Text();
  auto requests = Requests();
  // Three media but two requests, since the second image is already an address.
  ASSERT_EQ(requests.size(), 2u);
  for (const FakeRequest& r : requests) {
    // The channel's own origin with the declared path; no query, no sibling host.
    EXPECT_EQ(r.target, "/v2/files");
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test");
    EXPECT_NE(r.Header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
    EXPECT_NE(r.body.find("name=\"image\""), std::string::npos);
  }
  // The mask goes last, and the address in between sends nothing, so the mask is the second
  // request.
  EXPECT_NE(requests[1].body.find("mask"), std::string::npos);
  EXPECT_EQ(input_.reference_images[0].url, "https://93.184.216.34/f1.png");
  EXPECT_TRUE(input_.reference_images[0].data_url.empty());
  EXPECT_EQ(input_.reference_images[0].mime_type, "image/png");
  // The size is that of the decoded file, 75 bytes, not of the longer data URL or the multipart
  // body.
  EXPECT_EQ(input_.reference_images[0].bytes, int64_t(kPNG.size() + 3));
  EXPECT_EQ(input_.reference_images[1].url, "HTTPS://93.184.216.34/already.png");
  EXPECT_EQ(input_.mask->url, "https://93.184.216.34/f2.png");

  // A second pass finds only addresses and sends nothing.
  ASSERT_TRUE(PrepareProtocolMediaUploads(ctx_, transport_, "u1", input_));
  EXPECT_EQ(Requests().size(), 2u);
}

class UploadProgressLog final : public ReferenceProgressPort {
 public:
  // Flattens each report to "label:state:sent/total" so that a whole run can be compared as a
  // list. The port's methods are const, which is why the log and its mutex are mutable.
  void ReportReference(const ReferenceProgress& p) const override {
    std::lock_guard l(mu);
    seen.push_back(p.label + ":" + p.state + ":" + std::to_string(p.sent_bytes) + "/" +
                   std::to_string(p.total_bytes));
  }
  void ClearReference() const override {}
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;
};

TEST_F(ProtocolUploadRunTest, EachUploadReportsItsReferenceAndStep) {
  input_.reference_images = {Inline("one"), Inline("two")};
  CallRuntime rt;
  auto progress = std::make_shared<UploadProgressLog>();
  rt.reference_progress = progress;
  auto done = PrepareProtocolMediaUploads(WithRuntime(ctx_, rt), transport_, "u1", input_);
  ASSERT_TRUE(done) << done.error().Text();
  // Each upload starts, then its bytes are counted as the body leaves (the
  // multipart framing around the file is clamped to the file's size).
  const std::string one = std::to_string(input_.reference_images[0].bytes);
  const std::string two = std::to_string(input_.reference_images[1].bytes);
  // With 75-byte files the third entry reads "参考图片 1:transferring:75/75". Comparing the full list
  // also fixes the order and rules out extra reports: the second upload starts only after the
  // first has sent its bytes.
  const std::vector<std::string> want = {"参考图片 1:preparing:0/" + one,
                                         "参考图片 1:transferring:0/" + one,
                                         "参考图片 1:transferring:" + one + "/" + one,
                                         "参考图片 2:preparing:0/" + two,
                                         "参考图片 2:transferring:0/" + two,
                                         "参考图片 2:transferring:" + two + "/" + two};
  EXPECT_EQ(progress->seen, want);
}

TEST_F(ProtocolUploadRunTest, AFailureLeavesEveryReferenceAsItWas) {
  // The failing image comes second on purpose: one upload has already succeeded by then, and its
  // address must not show up in the input.
  input_.reference_images = {Inline("one"), Inline("fail-me"), Inline("three")};
  input_.mask = Inline("mask");
  const Input before = input_;

  auto done = PrepareProtocolMediaUploads(ctx_, transport_, "u1", input_);
  ASSERT_FALSE(done);
  // The general preparation error and the specific upload error must both be found in the same
  // returned error.
  EXPECT_TRUE(done.error().As<failure::RequestPreparationError>() != nullptr);
  const auto* upload = done.error().As<failure::ReferenceUploadError>();
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->meta.kind, "image");
  // Counted from 1, so the image at position 1 of the list is number 2.
  EXPECT_EQ(upload->meta.index, 2);
  EXPECT_EQ(upload->meta.stage, "put");
  EXPECT_TRUE(done.error().Is(failure::kErrZolvexSeedanceUploadUnavailable));
  EXPECT_NE(done.error().Text().find("quota"), std::string::npos) << done.error().Text();
  EXPECT_EQ(Requests().size(), 2u);  // the third and the mask were never sent
  ASSERT_EQ(input_.reference_images.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(input_.reference_images[i].data_url, before.reference_images[i].data_url);
    EXPECT_TRUE(input_.reference_images[i].url.empty());
  }
  EXPECT_EQ(input_.mask->data_url, before.mask->data_url);
}

TEST_F(ProtocolUploadRunTest, NothingToDoAndUnreachableAddresses) {
  // No references: no request.
  ASSERT_TRUE(PrepareProtocolMediaUploads(ctx_, transport_, "u1", input_));
  // An adapter without an upload declaration leaves references inline.
  Input other = input_;
  // No adapter is found under this name, so the call succeeds and the image keeps its data URL.
  other.config.interface_type = "no-such-protocol";
  other.reference_images = {Inline("one")};
  ASSERT_TRUE(PrepareProtocolMediaUploads(ctx_, transport_, "u1", other));
  EXPECT_FALSE(other.reference_images[0].data_url.empty());
  EXPECT_TRUE(Requests().empty());

  Media ftp;
  // Neither a stored file nor a data URL, and not http or https, so it is refused before anything
  // is sent.
  ftp.url = "ftp://93.184.216.34/a.png";
  input_.reference_videos = {ftp};
  auto done = PrepareProtocolMediaUploads(ctx_, transport_, "u1", input_);
  ASSERT_FALSE(done);
  // The text before the colon comes from the preparation error. The rest is the plain refusal,
  // without upload details, because no upload had begun.
  EXPECT_EQ(
      done.error().Text(),
      "本次请求准备失败：当前模型需要可访问的参考素材链接或本地素材，请重新导入。本次尚未开始生成");
  EXPECT_TRUE(done.error().As<failure::RequestPreparationError>() != nullptr);
}

}  // namespace
}  // namespace zolvex::generation
