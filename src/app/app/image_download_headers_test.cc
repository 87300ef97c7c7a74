#include "app/app/image_download_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "app/app/application.h"
#include "app/app/artifact_persistence.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/localcrypto/local_crypto.h"
#include "base/localcrypto/task_codec.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "library/asset/service.h"
#include "providers/generation/types.h"
#include "providers/protocol/registry.h"
#include "store/model/task_records.h"
#include "store/model/workspace_records.h"
#include "store/sqldb/db.h"
#include "store/sqldb/record.h"

namespace zolvex::app {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// A 1x1 PNG.
constexpr char kPngBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
    "\0\0\0\rIDATx\x9c\x63\xf8\x0f\0\x01\x01\x01\0\x18\xdd\x8d\xb0\0\0\0\0IEND\xae\x42\x60\x82";
const std::string kPng(kPngBytes, sizeof kPngBytes - 1);

FakeResponse Png(const FakeRequest&) {
  FakeResponse r;
  r.body = kPng;
  r.headers = {{"Content-Type", "image/png"}};
  return r;
}

// A protocol that fetches its media with a key header of its own.
class MediaKeyProtocol final : public protocol::Adapter, public protocol::MediaAuthAdapter {
 public:
  explicit MediaKeyProtocol(protocol::ManifestAuth auth) : auth_(std::move(auth)) {}
  protocol::Capabilities Capabilities() const override { return {.media_auth = this}; }
  protocol::Metadata Metadata() const override {
    protocol::Metadata m;
    m.id = "media-key";
    m.version = "1";
    return m;
  }
  Result<protocol::RequestSpec> BuildCreate(const Context&,
                                            const protocol::RequestContext&) const override {
    return Fail("unused");
  }
  Result<protocol::CreateResult> ParseCreate(const Context&, std::string_view) const override {
    return Fail("unused");
  }
  Result<protocol::RequestSpec> BuildPoll(const Context&,
                                          const protocol::PollContext&) const override {
    return Fail("unused");
  }
  Result<protocol::PollResult> ParsePoll(const Context&, const protocol::PollContext&,
                                         std::string_view) const override {
    return Fail("unused");
  }
  Result<protocol::RequestSpec> BuildCancel(const Context&,
                                            const protocol::PollContext&) const override {
    return Fail("unused");
  }
  protocol::ManifestAuth MediaAuth() const override { return auth_; }

 private:
  protocol::ManifestAuth auth_;
};

// A protocol without a say on its media.
class PlainProtocol final : public protocol::Adapter {
 public:
  protocol::Metadata Metadata() const override {
    protocol::Metadata m;
    m.id = "plain";
    m.version = "1";
    return m;
  }
  Result<protocol::RequestSpec> BuildCreate(const Context&,
                                            const protocol::RequestContext&) const override {
    return Fail("unused");
  }
  Result<protocol::CreateResult> ParseCreate(const Context&, std::string_view) const override {
    return Fail("unused");
  }
  Result<protocol::RequestSpec> BuildPoll(const Context&,
                                          const protocol::PollContext&) const override {
    return Fail("unused");
  }
  Result<protocol::PollResult> ParsePoll(const Context&, const protocol::PollContext&,
                                         std::string_view) const override {
    return Fail("unused");
  }
  Result<protocol::RequestSpec> BuildCancel(const Context&,
                                            const protocol::PollContext&) const override {
    return Fail("unused");
  }
};

class ImageDownloadHeadersTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make();
    provider_.SetDefault(Png);
    other_.SetDefault(Png);
  }

  std::string Seal(std::string_view secret) {
    auto sealed = localcrypto::TaskCodec{dir_.path().string()}.Encrypt(secret);
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed ? *sealed : "";
  }

  // A succeeded task of u1 whose stored input names the provider directly,
  // its key sealed the way admission stores it.
  void PutTask(std::string id, std::string input_json) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusSucceeded);
    t.input_json = std::move(input_json);
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  std::string DirectInput(std::string_view api_format = "openai",
                          std::string_view interface_type = "") {
    return R"({"mode":"image","config":{"baseUrl":")" + provider_.URL("/v1") +
           R"(","interfaceType":")" + std::string(interface_type) + R"(","apiFormat":")" +
           std::string(api_format) + R"(","apiKey":")" + Seal("sk-test") +
           R"(","headers":[{"name":"X-Channel-Tag","value":"c1"}]}})";
  }

  ImageDownloadHeaderPorts Ports() {
    ImageDownloadHeaderPorts p;
    p.repo = repo_;
    p.decrypt_task_input = [dir = dir_.path().string()](std::string_view text) {
      return localcrypto::TaskCodec{dir}.DecryptInputJSON(text);
    };
    p.decrypt_setting = [this](std::string_view sealed) {
      return localcrypto::Decrypt(svc_->DataDir(), sealed);
    };
    p.resolve_config = [this](const generation::Config& c) {
      return svc_->Generation().ResolveProviderConfig(c);
    };
    p.resolve_admitted_config = [this](const generation::Config& c) {
      return svc_->Generation().ResolveAdmittedProviderConfig(c);
    };
    return p;
  }

  DeliveryMediaDeps Deps() {
    DeliveryMediaDeps d;
    d.data_dir = dir_.path();
    d.resources = &svc_->ResourceService();
    d.max_bytes = []() -> Result<int64_t> { return int64_t{64} << 20; };
    d.clock = &download_clock_;
    d.download_headers = [ports = Ports()](std::string_view user, std::string_view key,
                                           std::string_view kind, std::string_view url) {
      return ImageDownloadHeaders(ports, user, key, kind, url);
    };
    return d;
  }

  std::unique_ptr<Application> svc_;
  testing::FakeClock download_clock_;
  FakeHttpServer provider_;
  FakeHttpServer other_;
};

TEST_F(ImageDownloadHeadersTest, OnlyTheProvidersOwnOriginReceivesItsKeyAndHeaders) {
  PutTask("T", DirectInput());
  auto at_provider = PersistRemoteGenerationArtifact("u1", "image", provider_.URL("/files/a.png"),
                                                     "T:0", std::chrono::minutes(1), Deps());
  ASSERT_TRUE(at_provider) << at_provider.error().Text();
  // The same host on another port is another origin.
  auto elsewhere = PersistRemoteGenerationArtifact("u1", "image", other_.URL("/b.png"), "T:1",
                                                   std::chrono::minutes(1), Deps());
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();

  const auto sent = provider_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(sent[0].Header("X-Channel-Tag"), "c1");
  const auto foreign = other_.Requests();
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_FALSE(foreign[0].HasHeader("Authorization"));
  EXPECT_FALSE(foreign[0].HasHeader("X-Channel-Tag"));
}

TEST_F(ImageDownloadHeadersTest, ARedirectToAnotherOriginLeavesTheKeyBehind) {
  PutTask("T", DirectInput());
  provider_.Handle("/moved.png", [this](const FakeRequest&) {
    return FakeResponse::Redirect(302, other_.URL("/landed.png"));
  });
  auto got = PersistRemoteGenerationArtifact("u1", "image", provider_.URL("/moved.png"), "T:0",
                                             std::chrono::minutes(1), Deps());
  ASSERT_TRUE(got) << got.error().Text();
  const auto first = provider_.Requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Header("Authorization"), "Bearer sk-test");
  const auto landed = other_.Requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].path, "/landed.png");
  EXPECT_FALSE(landed[0].HasHeader("Authorization"));
  EXPECT_FALSE(landed[0].HasHeader("X-Channel-Tag"));
}

TEST_F(ImageDownloadHeadersTest, TheHeaderSetFollowsTheTaskAndTheKind) {
  PutTask("direct", DirectInput());
  PutTask("claude", DirectInput("claude"));
  PutTask("managed",
          R"({"config":{"credentialRef":"zolvex","baseUrl":")" + provider_.URL("/") + R"("}})");
  PutTask("blank", "");
  PutTask("nochannel", R"({"config":{"apiKey":"sk-test"}})");
  // The submission's configuration sealed beside the input wins over it.
  auto cipher = localcrypto::Encrypt(
      dir_.path(), R"({"baseUrl":")" + provider_.URL("/") + R"(","apiKey":"sk-cipher"})");
  ASSERT_TRUE(cipher) << cipher.error().Text();
  PutTask("cipher", R"({"config":{},"imageDeliveryCipher":")" + *cipher + R"("})");

  const std::string here = provider_.URL("/a.png");
  struct Case {
    std::string key, kind, url;
    std::string header, want;  // want "" : no headers at all
  } cases[] = {
      {"direct:0", "image", here, "Authorization", "Bearer sk-test"},
      {"direct:0", " image ", here, "X-Channel-Tag", "c1"},
      {"claude:0", "image", here, "x-api-key", "sk-test"},
      {"cipher:0", "image", here, "Authorization", "Bearer sk-cipher"},
      {"direct:0", "video", here, "", ""},
      {"direct:0", "image", other_.URL("/a.png"), "", ""},
      {"direct:0", "image", "https://127.0.0.1:" + std::to_string(provider_.port()) + "/a.png", "",
       ""},
      {"managed:0", "image", here, "", ""},
      {"blank:0", "image", here, "", ""},
      {"nochannel:0", "image", here, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.kind + " " + c.url);
    auto got = ImageDownloadHeaders(Ports(), "u1", c.key, c.kind, c.url);
    ASSERT_TRUE(got) << got.error().Text();
    if (c.want.empty()) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->Get(c.header), c.want);
    }
  }

  auto no_colon = ImageDownloadHeaders(Ports(), "u1", "direct", "image", here);
  ASSERT_FALSE(no_colon);
  EXPECT_EQ(no_colon.error().Text(), "generation artifact identity is incomplete");
  // Another user's task is not found, and the download does not start.
  EXPECT_FALSE(ImageDownloadHeaders(Ports(), "u2", "direct:0", "image", here));
}

// A protocol that declares how its media are fetched is followed; one that
// declares nothing, or none resolving, leaves the API format's scheme.
TEST_F(ImageDownloadHeadersTest, AProtocolsMediaAuthenticationReplacesTheApiFormats) {
  protocol::ManifestAuth header_auth;
  header_auth.type = "header";
  header_auth.header = "X-Media-Key";
  header_auth.prefix = "k=";
  protocol::ManifestAuth broken = header_auth;
  broken.header.clear();
  auto registry = protocol::NewRegistry(
      {std::make_shared<MediaKeyProtocol>(header_auth), std::make_shared<PlainProtocol>()});
  ASSERT_TRUE(registry) << registry.error().Text();
  auto broken_registry = protocol::NewRegistry({std::make_shared<MediaKeyProtocol>(broken)});
  ASSERT_TRUE(broken_registry) << broken_registry.error().Text();
  PutTask("media", DirectInput("openai", "media-key"));
  PutTask("plain", DirectInput("openai", "plain"));
  PutTask("unknown", DirectInput("openai", "not-registered"));
  const std::string here = provider_.URL("/a.png");
  ImageDownloadHeaderPorts ports = Ports();
  ports.registry = *registry;

  auto media = ImageDownloadHeaders(ports, "u1", "media:0", "image", here);
  ASSERT_TRUE(media && media->has_value()) << (media ? "none" : media.error().Text());
  EXPECT_EQ((*media)->Get("X-Media-Key"), "k=sk-test");
  EXPECT_FALSE((*media)->Has("Authorization"));
  EXPECT_EQ((*media)->Get("X-Channel-Tag"), "c1");
  for (const char* key : {"plain:0", "unknown:0"}) {
    auto got = ImageDownloadHeaders(ports, "u1", key, "image", here);
    ASSERT_TRUE(got && got->has_value()) << key;
    EXPECT_EQ((*got)->Get("Authorization"), "Bearer sk-test") << key;
    EXPECT_FALSE((*got)->Has("X-Media-Key")) << key;
  }
  // Without the registry the protocol's declaration is not known.
  auto without = ImageDownloadHeaders(Ports(), "u1", "media:0", "image", here);
  ASSERT_TRUE(without && without->has_value());
  EXPECT_EQ((*without)->Get("Authorization"), "Bearer sk-test");
  // A declaration the drivers refuse fails the download's headers.
  ports.registry = *broken_registry;
  EXPECT_FALSE(ImageDownloadHeaders(ports, "u1", "media:0", "image", here));
}

// A task the creation service admitted keeps the stored system channel it
// was admitted on, and its result is fetched with that channel's key in
// the local workspace too; any other task naming a channel id there is
// still refused.
TEST_F(ImageDownloadHeadersTest, AnAdmittedCreationTaskFetchesWithItsStoredChannel) {
  ASSERT_TRUE(svc_->IsLocalMode());
  auto sealed = localcrypto::Encrypt(dir_.path(), "sk-channel");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  model::ModelChannel ch;
  ch.id = "ch1";
  ch.scope = "system";
  ch.enabled = true;
  ch.name = "渠道";
  ch.base_url = provider_.URL("/v1");
  ch.api_key = *sealed;
  ch.api_format = "openai";
  ch.models_json = R"(["img-1"])";
  ch.created_at = ch.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, ch));
  model::ChannelModel cm;
  cm.id = "cm1";
  cm.channel_id = "ch1";
  cm.model_key = "img-1";
  cm.capability = "image";
  cm.protocol = "openai-image";
  cm.enabled = true;
  cm.created_at = cm.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, cm));

  const std::string input = R"({"mode":"image","config":{"channelId":"ch1","model":"img-1"}})";
  PutTask("page", input);
  model::Task admitted;
  admitted.id = "creation";
  admitted.user_id = "u1";
  admitted.type = "zadavu_image";
  admitted.status = std::string(model::kTaskStatusSucceeded);
  admitted.input_json = input;
  admitted.creation_submission_id = "sub-1";
  ASSERT_TRUE(repository::Create(repo_, admitted));

  const std::string here = provider_.URL("/x.png");
  auto got = ImageDownloadHeaders(Ports(), "u1", "creation:0", "image", here);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Get("Authorization"), "Bearer sk-channel");
  auto stored = PersistRemoteGenerationArtifact("u1", "image", here, "creation:0",
                                                std::chrono::minutes(1), Deps());
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(provider_.Requests().size(), 1u);
  EXPECT_EQ(provider_.Requests()[0].Header("Authorization"), "Bearer sk-channel");

  auto refused = ImageDownloadHeaders(Ports(), "u1", "page:0", "image", here);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "本地工作区不支持系统渠道配置");
  EXPECT_EQ(provider_.Requests().size(), 1u);
}

}  // namespace
}  // namespace zolvex::app
