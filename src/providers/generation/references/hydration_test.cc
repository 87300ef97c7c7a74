/*
 * Covers a reference medium's way from request to provider form in two layers. The first tests
 * call the policy functions alone and compare whole policy structs; the later ones store real
 * bytes through the fixture, build a context with ports, hydrate a medium in place and check both
 * the fields that were filled and those that were cleared. Error texts are compared literally or
 * by prefix, so rewording a message means changing it here too. The last test joins the transport
 * check and hydration on the shipped registry, where the two have to agree.
 */
#include "providers/generation/references/hydration.h"

#include <gtest/gtest.h>

#include "base/kernel/base64.h"
#include "providers/failure/errors.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/references/reference_transport.h"
#include "providers/generation/registry.h"

namespace zolvex::generation {
namespace {

// The return is positional: direct_link_only, require_url, prefer_url, prefer_https_url,
// keep_storage_key. Policy(0, 1, 1, 0, 0) therefore means "must be a link, public link preferred".
// Reordering the struct's fields would still compile and silently change what every expectation in
// these tests means.
MediaHydrationPolicy Policy(bool direct, bool require, bool prefer, bool https, bool keep) {
  return {direct, require, prefer, https, keep};
}

// One request shape and the policy it must give. Fields of the input not listed here stay at their
// defaults, so no transport map or base_url influences these rows.
struct PolicyCase {
  const char* name;
  std::string mode;
  std::string interface_type;
  std::string credential_ref;
  bool mask;
  MediaHydrationPolicy want;
};

TEST(HydrationPolicyTest, RequestPolicyByChannel) {
  // The padded " newapi-channel-1 " must still be recognised, otherwise it would not differ from
  // plain "newapi" as expected. The two "newapi" rows differ in the mask alone: without one a link
  // is required, with one every flag is off.
  const PolicyCase cases[] = {
      {"managed image", "image", "openai-image", "zolvex", false, Policy(0, 0, 0, 0, 1)},
      {"managed audio", "audio", "", "zolvex", false, Policy(0, 0, 0, 0, 1)},
      {"full video", "video", "full-video", "", false, Policy(0, 0, 0, 0, 1)},
      {"ark video", "video", "volcengine-ark-video", "", false, Policy(0, 0, 0, 1, 0)},
      {"ark plan video", "video", "volcengine-ark-agent-plan-video", "", false,
       Policy(0, 0, 0, 1, 0)},
      {"newapi channel 1", "image", " newapi-channel-1 ", "", false, Policy(0, 0, 0, 0, 0)},
      {"newapi", "image", "newapi", "", false, Policy(0, 1, 1, 0, 0)},
      {"minimax video", "video", "minimax-video", "", false, Policy(0, 0, 1, 0, 0)},
      {"novita video", "video", "novita-video", "", false, Policy(0, 0, 1, 0, 0)},
      {"newapi with mask", "image", "newapi", "", true, Policy(0, 0, 0, 0, 0)},
      {"xai prefers only", "video", "xai-video", "", false, Policy(0, 0, 1, 0, 0)},
      {"openai image", "image", "openai-image", "", false, Policy(0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    Input in;
    in.mode = c.mode;
    in.config.interface_type = c.interface_type;
    in.config.credential_ref = c.credential_ref;
    // An empty medium is enough, so it is the presence of a mask that changes the policy, not its
    // content.
    if (c.mask) in.mask = Media{};
    EXPECT_EQ(MediaHydrationPolicyFor(Context::Background(), in), c.want) << c.name;
  }
}

TEST(HydrationPolicyTest, KindPolicyFollowsTransportMap) {
  Input in;
  in.mode = "image";
  in.config.interface_type = "openai-image";
  in.config.reference_media_transport = {{"image", "url"}, {"video", "link"}, {"audio", "inline"}};
  // Both preferences start out set so that the results show what each transport clears as well as
  // what it sets. "url" drops prefer_https_url and adds require_url, "link" adds direct_link_only
  // on top of that, and "inline" clears both preferences.
  const MediaHydrationPolicy base = Policy(0, 0, 1, 1, 0);
  const Context ctx = Context::Background();
  EXPECT_EQ(MediaPolicyForKind(ctx, "image", base, in), Policy(0, 1, 1, 0, 0));
  EXPECT_EQ(MediaPolicyForKind(ctx, "video", base, in), Policy(1, 1, 1, 0, 0));
  EXPECT_EQ(MediaPolicyForKind(ctx, "audio", base, in), Policy(0, 0, 0, 0, 0));
  // The mask travels as file bytes of the edit request.
  EXPECT_EQ(MediaPolicyForKind(ctx, "mask", base, in), Policy(0, 0, 0, 0, 0));
  // Elsewhere the mask follows the image transport.
  in.config.interface_type = "newapi";
  EXPECT_EQ(MediaPolicyForKind(ctx, "mask", base, in), Policy(0, 1, 1, 0, 0));
  // A channel's own map is not consulted.
  in.config.channel_id = "ch-1";
  EXPECT_EQ(MediaPolicyForKind(ctx, "image", base, in), base);
  // Keeping storage keys wins over everything.
  EXPECT_EQ(MediaPolicyForKind(ctx, "image", Policy(0, 0, 0, 0, 1), in), Policy(0, 0, 0, 0, 1));
}

TEST(HydrationPolicyTest, BytePlusVideoAlwaysNeedsLinks) {
  Input in;
  in.mode = "video";
  in.config.interface_type = "volcengine-ark-video";
  in.config.base_url = "https://ark.ap-southeast.bytepluses.com/api/v3";
  // The map asks for inline data, yet the expected policy requires a link: with this base_url the
  // address outranks the map. The incoming prefer_https_url is replaced by prefer_url as well.
  in.config.reference_media_transport = {{"video", "inline"}};
  EXPECT_EQ(MediaPolicyForKind(Context::Background(), "video", Policy(0, 0, 0, 1, 0), in),
            Policy(0, 1, 1, 0, 0));
}

class HydrateTest : public ReferencePrepTest {};

TEST_F(HydrateTest, LocalResourceIsInlinedWithSniffedType) {
  // Eight signature bytes and four filler characters make the 12 bytes expected below. The
  // explicit length keeps the count visible; the content is no decodable picture, so image/png has
  // to come from the signature.
  const std::string png("\x89PNG\r\n\x1a\n0000", 12);
  const std::string id = Store(png);
  Context ctx = WithPorts(true);
  Media m = ResourceMedia(id);
  ASSERT_TRUE(HydrateOne(ctx, clock_, "u", &m, {}));
  EXPECT_EQ(m.mime_type, "image/png");
  EXPECT_EQ(m.data_url, "data:image/png;base64," + Base64Encode(png));
  EXPECT_EQ(m.bytes, 12);
  // Inlining fills data_url beside the storage key and does not replace the key.
  EXPECT_EQ(m.storage_key, "resource:" + id);
}

TEST_F(HydrateTest, InlineLimitIsExactAndReadIsBounded) {
  // The limit is inclusive: 1,048,576 bytes pass under a limit of 1 << 20, and the one byte
  // appended for the second resource is enough to be refused.
  const std::string exact(1 << 20, 'a');
  const std::string id = Store(exact);
  const std::string big = Store(exact + "b");
  Context ctx = WithPorts(true, "https://ws.example", std::make_shared<UploadLimit>(1 << 20));
  Media ok = ResourceMedia(id);
  ASSERT_TRUE(HydrateOne(ctx, clock_, "u", &ok, {}));
  EXPECT_EQ(ok.bytes, 1 << 20);

  Media over = ResourceMedia(big);
  auto s = HydrateOne(ctx, clock_, "u", &over, {});
  ASSERT_FALSE(s);
  auto* user = s.error().As<failure::PreparationUserError>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->category, "input_too_large");
  EXPECT_EQ(user->reason, "任务参考资源超过 1MB");
  // A refused medium must not be left with a truncated data address.
  EXPECT_TRUE(over.data_url.empty());
}

TEST_F(HydrateTest, DefaultLimitIs64MiB) {
  // 67,108,865 bytes, one over kDefaultResourceUploadBytes. No limits port is passed to WithPorts
  // here, so the default applies.
  const std::string id = Store(std::string((int64_t{64} << 20) + 1, 'v'));
  Context ctx = WithPorts(true);
  Media m = ResourceMedia(id);
  auto s = HydrateOne(ctx, clock_, "u", &m, {});
  ASSERT_FALSE(s);
  auto* user = s.error().As<failure::PreparationUserError>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->reason, "任务参考资源超过 64MB");
}

TEST_F(HydrateTest, PresentInlineDataIsNotReadAgain) {
  const std::string id = Store("hello");
  Context ctx = WithPorts(true);
  Media m = ResourceMedia(id);
  // The leading space belongs to the case: the field still counts as filled, and the string comes
  // back untouched, space included.
  m.data_url = " data:text/plain;base64,aGk=";
  m.mime_type = "text/plain";
  ASSERT_TRUE(HydrateOne(ctx, clock_, "u", &m, {}));
  // No open means the stored "hello" was never read; bytes staying 0 shows that the size is not
  // filled in on this path either.
  EXPECT_EQ(resources_->opens.load(), 0);
  EXPECT_EQ(m.bytes, 0);
  EXPECT_EQ(m.data_url, " data:text/plain;base64,aGk=");
}

TEST_F(HydrateTest, LocalLinksNeedTheReferenceStorage) {
  const std::string id = Store("video bytes");
  // Enabled from the start, so the first refusal below can only come from direct_link_only and not
  // from a storage that is switched off.
  storage_->enabled = true;
  Context ctx = WithPorts(true);

  // "link" never copies out, and a local workspace has no public link.
  Media link = ResourceMedia(id);
  auto s = HydrateOne(ctx, clock_, "u", &link, Policy(1, 1, 1, 0, 0));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "当前模型协议要求公网素材地址，本地工作区请改用支持内嵌素材的模型");
  EXPECT_TRUE(storage_->uploads.empty());

  // "url" copies the resource out through the enabled storage.
  Media url = ResourceMedia(id);
  // Stale inline data is planted to show that a medium sent as a link loses it; otherwise the
  // request would carry both forms.
  url.data_url = "data:text/plain;base64,aGk=";
  ASSERT_TRUE(HydrateOne(ctx, clock_, "u", &url, Policy(0, 1, 1, 0, 0)));
  EXPECT_EQ(url.url, "https://bucket.example/" + id);
  EXPECT_TRUE(url.data_url.empty());
  EXPECT_EQ(url.bytes, 11);
  ASSERT_EQ(storage_->uploads.size(), 1u);
  // The recorded entry joins owner and resource id, which proves that the owner given to
  // HydrateOne reaches the storage port.
  EXPECT_EQ(storage_->uploads[0], "u/" + id);

  // A storage that cannot tell whether it is enabled fails before sending.
  storage_->enabled_error = Error::New("settings unreadable");
  Media broken = ResourceMedia(id);
  s = HydrateOne(ctx, clock_, "u", &broken, Policy(0, 1, 1, 0, 0));
  ASSERT_FALSE(s);
  // The one error must be found under both types, the general preparation failure and the
  // storage-specific one, so code matching either keeps working.
  EXPECT_NE(s.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(s.error().As<failure::ReferenceStoragePreparationError>(), nullptr);
}

TEST_F(HydrateTest, PublicWorkspaceGivesExpiringLinks) {
  const std::string id = Store("abc");
  Context ctx = WithPorts(false);
  // Whole seconds since the epoch, 14,400 after the clock's time. The links are compared exactly,
  // so clock_ has to give the same second here and during hydration.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           (clock_.Now() + std::chrono::hours(4)).time_since_epoch())
                           .count();
  const std::string want = "https://ws.example/r/" + id + "?expires=" + std::to_string(expires);

  Media https = ResourceMedia(id);
  ASSERT_TRUE(HydrateOne(ctx, clock_, "u", &https, Policy(0, 0, 0, 1, 0)));
  EXPECT_EQ(https.url, want);

  Media required = ResourceMedia(id);
  // A required link is met by the workspace's own public address, so no copy to the reference
  // storage is needed to get the same URL.
  ASSERT_TRUE(HydrateOne(ctx, clock_, "u", &required, Policy(0, 1, 1, 0, 0)));
  EXPECT_EQ(required.url, want);
  EXPECT_EQ(required.bytes, 3);

  // Without an HTTPS address the preference falls through to inlining.
  Context plain = WithPorts(false, "http://ws.example");
  Media inlined = ResourceMedia(id);
  ASSERT_TRUE(HydrateOne(plain, clock_, "u", &inlined, Policy(0, 0, 0, 1, 0)));
  EXPECT_TRUE(inlined.url.empty());
  // The three bytes of "abc" are YWJj in base64. A mere preference may end in inline data; with
  // require_url that would not be allowed.
  EXPECT_EQ(inlined.data_url, "data:text/plain;base64,YWJj");
}

TEST_F(HydrateTest, ResourceStateRefusals) {
  const std::string id = Store("abc");
  Context ctx = WithPorts(true);
  // Only the row changes; the bytes were stored before. The refusal therefore rests on the
  // recorded status and not on missing content.
  Exec("UPDATE resources SET status = 'uploading' WHERE id = ?", {id});
  // Keeping the key does not skip the readiness check.
  Media keep = ResourceMedia(id);
  auto s = HydrateOne(ctx, clock_, "u", &keep, Policy(0, 0, 0, 0, 1));
  ASSERT_FALSE(s);
  auto* user = s.error().As<failure::PreparationUserError>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->category, "input_inaccessible");
  EXPECT_EQ(user->reason, "任务参考资源尚未上传完成");

  // The status returns to ready first, so the provider value alone causes the refusal. Upper case
  // and padding do not get it past the check.
  Exec("UPDATE resources SET status = 'ready', provider = ' S3 ' WHERE id = ?", {id});
  s = HydrateOne(ctx, clock_, "u", &keep, {});
  ASSERT_FALSE(s);
  user = s.error().As<failure::PreparationUserError>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->reason, "本地工作区检测到旧的远程素材记录");

  // An unknown id fails with the lookup's own cause after the prefix, hence the comparison by
  // prefix. The background context further down has no resource port at all, and there the full
  // text is fixed.
  Media missing = ResourceMedia("nope");
  s = HydrateOne(ctx, clock_, "u", &missing, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("读取任务参考资源失败：")) << s.error().Text();

  Media no_port = ResourceMedia(id);
  s = HydrateOne(Context::Background(), clock_, "u", &no_port, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "读取任务参考资源失败：资源端口未接入");
}

TEST_F(HydrateTest, ManagedRequestKeepsKeysAndDropsInlineData) {
  const std::string id = Store("abcd");
  Context ctx = WithPorts(true);
  Input in;
  in.mode = "image";
  // This reference alone selects keep_storage_key, as in the first rows of the policy table; the
  // policy is computed from the input below and not written by hand.
  in.config.credential_ref = "zolvex";
  in.reference_images = {ResourceMedia(id)};
  in.reference_images[0].data_url = "data:image/png;base64,AA==";
  in.reference_images[0].url = "https://x.example/a.png";
  ASSERT_TRUE(HydrateMedia(ctx, clock_, "u", &in, MediaHydrationPolicyFor(ctx, in)));
  EXPECT_EQ(in.reference_images[0].storage_key, "resource:" + id);
  EXPECT_TRUE(in.reference_images[0].data_url.empty());
  EXPECT_TRUE(in.reference_images[0].url.empty());
  // The size is still filled in, 4 for "abcd", although no data is inlined.
  EXPECT_EQ(in.reference_images[0].bytes, 4);
}

TEST_F(HydrateTest, FailedItemIsNamedByKindAndPosition) {
  const std::string id = Store("abc");
  Context ctx = WithPorts(true);
  Input in;
  in.mode = "video";
  in.reference_images = {ResourceMedia(id)};
  // Positions count from 1 within each kind. The missing resource is the third video, so the error
  // says 3; counting the image before it would give 4.
  in.reference_videos = {ResourceMedia(id), ResourceMedia(id), ResourceMedia("gone")};
  auto s = HydrateMedia(ctx, clock_, "u", &in, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("参考视频 3：读取任务参考资源失败："))
      << s.error().Text();
  // What was hydrated before the failure keeps its new form.
  EXPECT_FALSE(in.reference_videos[1].data_url.empty());
  EXPECT_TRUE(HydrateMedia(ctx, clock_, "u", nullptr, {}));
}

TEST_F(HydrateTest, LocalDataRefusedWhereLinksAreRequired) {
  Media m;
  // A data address can also sit in the url field, here behind spaces. It must be treated as local
  // data and not pass as a link just because url is filled.
  m.url = "  data:image/png;base64,AA==";
  auto s = HydrateOne(Context::Background(), clock_, "u", &m, Policy(0, 1, 1, 0, 0));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "当前渠道暂不支持直接使用本地素材，请使用可访问的 HTTPS "
            "素材链接，或选择支持本地素材的渠道");
  m.url = "https://x.example/a.png";
  // A real HTTPS link satisfies the same policy with no ports in the context, since nothing has to
  // be read from the workspace.
  EXPECT_TRUE(HydrateOne(Context::Background(), clock_, "u", &m, Policy(0, 1, 1, 0, 0)));
  EXPECT_TRUE(HydrateOne(Context::Background(), clock_, "u", nullptr, {}));
}

// The shipped MiniMax and Novita interfaces, as the program loads them,
// take a local picture (a first frame, a character's sheet) inline as a
// data address of its own bytes; a clip given to MiniMax as a reference
// still needs an address the vendor can fetch.
TEST_F(HydrateTest, ShippedMiniMaxAndNovitaTakeALocalPictureInline) {
  auto registry = BuildOfficialRegistry(ZX_PLUGIN_PACKAGES_DIR, "");
  ASSERT_TRUE(registry) << registry.error().Text();
  const std::string png("\x89PNG\r\n\x1a\nface", 12);
  const std::string id = Store(png);
  for (const char* iface : {"minimax-video", "novita-video"}) {
    SCOPED_TRACE(iface);
    const Context ctx = WithProtocolRegistry(WithPorts(true), *registry);
    Input in;
    in.mode = "video";
    in.config.interface_type = iface;
    in.reference_images = {ResourceMedia(id)};
    // Runs on the same input that is hydrated next: a picture admitted here must then really come
    // out as inline data.
    ASSERT_TRUE(ValidateMediaTransport(ctx, in));
    ASSERT_TRUE(HydrateMedia(ctx, clock_, "u", &in, MediaHydrationPolicyFor(ctx, in)));
    EXPECT_EQ(in.reference_images[0].data_url, "data:image/png;base64," + Base64Encode(png));
    EXPECT_TRUE(in.reference_images[0].url.empty());
  }
  const Context ctx = WithProtocolRegistry(WithPorts(true), *registry);
  Input clip;
  clip.mode = "video";
  clip.config.interface_type = "minimax-video";
  // The clip reuses the picture's resource. Only the list it sits in differs, so the refusal comes
  // from the kind of reference and not from its bytes.
  clip.reference_videos = {ResourceMedia(id)};
  EXPECT_FALSE(ValidateMediaTransport(ctx, clip));
}

}  // namespace
}  // namespace zolvex::generation
