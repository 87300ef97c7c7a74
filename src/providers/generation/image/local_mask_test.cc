/*
 * Exercises local repainting from its small steps up to whole task runs. The first tests feed
 * hand-built RGBA pictures to the marking, encoding, result parsing and loading functions and
 * check bytes, names or error texts. The fixture tests store a source picture as a resource, send
 * a request with a mask through a lambda that plays the provider, and look at what the lambda
 * received and what came back. The last ones composite a finished result at task completion, where
 * the localMaskComposited member keeps the work from being done twice. Mask alpha 0 means repaint,
 * 255 means keep.
 */
#include "providers/generation/image/local_mask.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>

#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/media.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/runner_test_support.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/transport.h"
#include "store/model/task_records.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Pixels are four bytes in the order R, G, B, A, row after row without padding, so pixel (x, y)
// starts at (y * w + x) * 4. The sizes are widened to size_t before the multiplication so that the
// product is not computed in int.
RgbaImage Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

// A picture whose every pixel differs from its neighbours.
RgbaImage Pattern(int w, int h, uint32_t seed = 1) {
  // Solid sets alpha to 255 and the loop below leaves it alone, so the noise is fully opaque.
  RgbaImage img = Solid(w, h, 0, 0, 0);
  uint32_t v = seed;
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same picture on every run.
    // The lowest byte of v is not used, because the low bits of such a generator repeat after
    // short cycles.
    v = v * 1664525u + 1013904223u;
    img.pixels[i] = uint8_t(v >> 24);
    img.pixels[i + 1] = uint8_t(v >> 16);
    img.pixels[i + 2] = uint8_t(v >> 8);
  }
  return img;
}

// Smooth colour ramps: cheap to encode, distinct enough to compare.
RgbaImage Ramp(int w, int h) {
  RgbaImage img = Solid(w, h, 0, 0, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // Integer division keeps the ramp below 255: with w = 1920 the last column gets 1919 * 255 /
      // 1920 = 254.
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x + y) & 0xFF);
    }
  }
  return img;
}

// A PNG of w x h that holds only its header: decoding it would fail, so a
// refusal proves the size was judged first.
std::string HeaderOnlyPNG(uint32_t w, uint32_t h) {
  // PNG stores its integers with the most significant byte first.
  auto be = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The length 5 is explicit because three of these bytes are NUL and would cut the literal short.
  // They stand for 8 bits per channel, RGBA, and the zero compression, filter and interlace
  // methods.
  std::string ihdr = "IHDR" + be(w) + be(h) + std::string("\x08\x06\x00\x00\x00", 5);
  auto chunk = [&](const std::string& type_and_data) {
    // The CRC of a PNG chunk covers its type and data, but not the length field in front of them.
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()),
                                    static_cast<uInt>(type_and_data.size())));
    // The length field does not count the four type bytes: the header chunk holds 4 + 4 + 4 + 5 =
    // 17 bytes here, so 13 is written.
    return be(static_cast<uint32_t>(type_and_data.size() - 4)) + type_and_data + be(crc);
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk(ihdr) + chunk("IDAT") + chunk("IEND");
}

// Opaque everywhere except the painted rectangle (alpha `painted`).
RgbaImage Mask(int w, int h, int x0, int y0, int x1, int y1, uint8_t painted = 0) {
  RgbaImage m = Solid(w, h, 0, 0, 0);
  // The right and bottom bounds are exclusive: x0 = 600 and x1 = 900 paint the 300 columns 600 to
  // 899.
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) m.pixels[(size_t(y) * size_t(w) + size_t(x)) * 4 + 3] = painted;
  }
  return m;
}

Media Inline(const RgbaImage& img) {
  Media m;
  auto url = LocalMaskPNG(img);
  // A helper that returns a value cannot use ASSERT_TRUE, so a failed encoding is recorded here
  // and the empty string below avoids dereferencing it.
  EXPECT_TRUE(url);
  m.data_url = url ? *url : "";
  return m;
}

Result<RgbaImage> Decode(std::string_view data_url) {
  Media m;
  m.data_url = std::string(data_url);
  // A data URL carries its own bytes, so the loader gets by without a channel config and without a
  // network in the context.
  return LocalMaskImage(Context::Background(), nullptr, m);
}

TEST(LocalMaskTest, MarkingTintsOnlyThePaintedPixels) {
  RgbaImage source = Solid(3, 1, 255, 255, 255, 200);
  // Indexes 8 to 10 are the colour of the third pixel. Its alpha at index 11 stays 200, like that
  // of the other two.
  source.pixels[8] = source.pixels[9] = source.pixels[10] = 100;
  RgbaImage mask = Solid(3, 1, 0, 0, 0, 255);
  mask.pixels[3] = 0;     // fully repainted
  mask.pixels[11] = 128;  // a = 32896
  auto marked = MarkLocalMaskRegion(Context::Background(), source, mask);
  ASSERT_TRUE(marked) << marked.error().Text();
  // The tint pulls a painted pixel up to half way towards pure red, in step with how transparent
  // the mask is. The first goes from 255 to 127 in green and blue; the third, half painted, moves
  // about a quarter of the way, red from 100 to 139 and the others from 100 to 75. Source alpha is
  // kept at 200 throughout.
  const std::vector<uint8_t> want = {255, 127, 127, 200, 255, 255, 255, 200, 139, 75, 75, 200};
  EXPECT_EQ(marked->pixels, want);

  // With alpha 255 everywhere nothing is marked for repainting, which is an error and not an
  // unchanged copy.
  auto none = MarkLocalMaskRegion(Context::Background(), source, Solid(3, 1, 0, 0, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "请先涂抹需要重绘的区域");

  // The source and mask are the valid pair from above, so only the cancelled context can make this
  // call fail.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto stopped = MarkLocalMaskRegion(cancelled, source, mask);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kErrCanceled));
}

TEST(LocalMaskTest, ReferenceEncodingKeepsTransparencyAndPrefersSmallJPEG) {
  // Noise does not compress: its PNG is far above the limits.
  const RgbaImage opaque = Pattern(1200, 1200);
  // A second argument of 0 does not act as a limit of zero bytes: this JPEG comes out larger than
  // the one made under the limit of 1000 below.
  auto jpeg = LocalMaskReferenceBytes(opaque, 0);
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(jpeg->mime_type, "image/jpeg");
  EXPECT_EQ(jpeg->file_name, "selected-region.jpg");
  // A capability limit below the quality-92 size falls to quality 82, even
  // above the limit.
  auto tight = LocalMaskReferenceBytes(opaque, 1000);
  ASSERT_TRUE(tight);
  EXPECT_EQ(tight->mime_type, "image/jpeg");
  EXPECT_LT(tight->bytes.size(), jpeg->bytes.size());

  RgbaImage clear = opaque;
  // One alpha byte of 254 is enough to rule out JPEG, which has no alpha channel. The PNG is then
  // kept despite its size: 1200 * 1200 pixels of three noise bytes are 4,320,000 bytes, more than
  // the 4,194,304 compared against below.
  clear.pixels[3] = 254;
  auto png = LocalMaskReferenceBytes(clear, 0);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->mime_type, "image/png");
  EXPECT_EQ(png->file_name, "selected-region.png");
  EXPECT_GT(png->bytes.size(), size_t{4} << 20);

  // An opaque picture whose PNG is already small stays a PNG; opacity alone does not select JPEG.
  auto small = LocalMaskReferenceBytes(Solid(16, 16, 1, 2, 3), 0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->mime_type, "image/png");
}

TEST(LocalMaskTest, ResultImagesAreNormalised) {
  // A missing value and an empty array give the same error, while an entry whose url is only
  // spaces has its own error for a missing address.
  EXPECT_EQ(LocalMaskResultImages(nullptr).error().Text(), "局部重绘任务没有返回图片");
  json::value empty = json::array{};
  EXPECT_EQ(LocalMaskResultImages(&empty).error().Text(), "局部重绘任务没有返回图片");
  json::value blank = json::array{json::object{{"url", "  "}}};
  EXPECT_EQ(LocalMaskResultImages(&blank).error().Text(), "局部重绘结果缺少图片地址");
  // Addresses and storage keys come back trimmed, and the empty dataUrl beside the first url does
  // not get in its way.
  json::value items = json::array{json::object{{"url", " https://x/a.png "}, {"dataUrl", ""}},
                                  json::object{{"storageKey", " resource:r1 "}}};
  auto got = LocalMaskResultImages(&items);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].link, "https://x/a.png");
  EXPECT_EQ((*got)[1].storage_key, "resource:r1");
}

TEST(LocalMaskTest, OutsideResultLinksAreDownloaded) {
  auto png = MediaBytes(Inline(Pattern(5, 3)));
  ASSERT_TRUE(png);
  testing::FakeHttpServer server;
  std::vector<std::string> auth;
  server.Handle("/r.png", [&](const testing::FakeRequest& r) {
    // Every request for the picture leaves its Authorization header here, so the vector shows both
    // how many fetches were made and which of them carried credentials.
    auth.push_back(r.Header("Authorization"));
    testing::FakeResponse out = testing::FakeResponse::Text(200, png->bytes);
    out.headers = {{"Content-Type", "image/png"}};
    return out;
  });
  // Declared before the network that is given its address, so it is destroyed after it.
  outbound::OwnPorts ports;
  auto network = LoopbackNetwork(&ports);
  const Context ctx = WithProviderTransportEnv(Context::Background(),
                                               {.network = network.get(), .clock = &RealClock()});
  Media plain;
  plain.url = server.URL("/r.png");
  auto got = LocalMaskImage(ctx, nullptr, plain);
  ASSERT_TRUE(got) << got.error().Text();
  // The noise picture is 5 x 3, so matching sizes show that the served bytes were decoded.
  EXPECT_EQ(got->width, 5);
  EXPECT_EQ(got->height, 3);

  // A root-relative link of a provider result goes to the channel's base
  // with its credentials.
  Config config;
  config.base_url = server.URL("");
  config.api_key = "sk-test";
  Media relative;
  relative.url = "/r.png";
  got = LocalMaskImage(ctx, &config, relative);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->width, 5);
  ASSERT_EQ(auth.size(), 2u);
  // The absolute link was loaded without a config and sent no key; only the relative link,
  // resolved against base_url, carried one.
  EXPECT_EQ(auth[0], "");
  EXPECT_EQ(auth[1], "Bearer sk-test");
}

TEST(LocalMaskTest, PixelCapIsCheckedOnTheHeader) {
  Media m;
  // 8000 * 5001 is 40,008,000 pixels and is refused, while 8000 * 5000 = 40,000,000 further down
  // is still accepted by the size check.
  m.data_url = DataURL("image/png", HeaderOnlyPNG(8000, 5001));
  auto s = LocalMaskImage(Context::Background(), nullptr, m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "局部重绘图片像素数量超出处理范围");
  // Within the cap the same header goes on to the decoder, which fails.
  m.data_url = DataURL("image/png", HeaderOnlyPNG(8000, 5000));
  s = LocalMaskImage(Context::Background(), nullptr, m);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text(), "局部重绘图片像素数量超出处理范围");
  // A zero width is refused too; the test leaves open with which message.
  m.data_url = DataURL("image/png", HeaderOnlyPNG(0, 10));
  EXPECT_FALSE(LocalMaskImage(Context::Background(), nullptr, m));
}

// Adds a ready-made repaint request and a call context to the reference fixture. The context's
// user and resource port let the code under test read back what Store saved.
class LocalMaskRunTest : public ReferencePrepTest {
 protected:
  Input Request(const std::string& source_id, const RgbaImage& mask) {
    Input in;
    in.mode = "image";
    in.prompt = "换成蓝天";
    in.reference_images = {ResourceMedia(source_id)};
    in.mask = Inline(mask);
    // The padding checks that the mode is recognised after trimming. The nodeId next to it is an
    // unrelated member that must survive when the mode is removed.
    in.metadata.Mutable()["maskEditMode"] = " local-composite ";
    in.metadata.Mutable()["nodeId"] = "n1";
    return in;
  }
  Context Ctx() {
    CallRuntime rt;
    rt.resources = std::make_shared<AssetResourcePort>(service_.get(), true, "");
    rt.call.user_id = "u";
    return WithRuntime(Context::Background(), rt);
  }
};

TEST_F(LocalMaskRunTest, OpaqueMaskFailsBeforeTheProvider) {
  const RgbaImage source = Pattern(64, 48);
  const std::string id = Store(MediaBytes(Inline(source))->bytes);

  int calls = 0;
  ImageRunnerOf runner([&](const Context&, Input&) -> Result<JsonMap> {
    // Counting calls shows that a refused request never reached the provider.
    ++calls;
    return JsonMap();
  });
  auto r = RunLocalMaskImageTask(Ctx(), runner, Request(id, Solid(64, 48, 0, 0, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "本次请求准备失败：请先涂抹需要重绘的区域");
  EXPECT_NE(r.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_EQ(calls, 0);

  // This mask is fully transparent, so it does mark a region, and the width of 32 against 64 is
  // the only thing wrong with it.
  r = RunLocalMaskImageTask(Ctx(), runner, Request(id, Solid(32, 48, 0, 0, 0, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "本次请求准备失败：局部重绘蒙版尺寸必须与原图一致");
  Input no_mask = Request(id, Solid(64, 48, 0, 0, 0, 0));
  no_mask.mask.reset();
  r = RunLocalMaskImageTask(Ctx(), runner, no_mask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "本次请求准备失败：局部融合需要一张原图和一张蒙版");
}

TEST_F(LocalMaskRunTest, ResultOfAnotherSizeIsBlendedUnderTheMaskOnly) {
  const int w = 1920, h = 1080;
  // A ramp compresses well, so the marked reference stays a PNG, as the name check below expects;
  // large noise would have become a JPEG.
  const RgbaImage source = Ramp(w, h);
  Media encoded = Inline(source);
  const std::string id = Store(MediaBytes(encoded)->bytes);
  const RgbaImage mask = Mask(w, h, 600, 300, 900, 500);

  const std::string result_id = Store(MediaBytes(Inline(Solid(1024, 1024, 0, 0, 255)))->bytes);
  Input seen;
  ImageRunnerOf runner([&](const Context&, Input& request) -> Result<JsonMap> {
    // Copies the request as it stands when the provider is called, after preparation has rewritten
    // it.
    seen = request;
    JsonMap result;
    auto png = LocalMaskPNG(Solid(1024, 1024, 0, 0, 255));
    // The entry carries an inline picture and a storage key, and both lead to the same blue
    // square.
    result.Mutable()["images"] =
        json::array{json::object{{"dataUrl", *png}, {"storageKey", "resource:" + result_id}}};
    result.Mutable()["outputs"] = json::array{};
    result.Mutable()["mode"] = "image";
    return result;
  });
  auto r = RunLocalMaskImageTask(Ctx(), runner, Request(id, mask));
  ASSERT_TRUE(r) << r.error().Text();

  // What the provider saw: one marked reference, the fixed instruction,
  // no mask, no repaint marker.
  ASSERT_EQ(seen.reference_images.size(), 1u);
  EXPECT_EQ(seen.reference_images[0].name, "selected-region.png");
  EXPECT_TRUE(seen.reference_images[0].data_url.starts_with("data:image/png;base64,"));
  EXPECT_EQ(seen.reference_images[0].width, w);
  EXPECT_TRUE(seen.reference_images[0].storage_key.empty());
  EXPECT_FALSE(seen.mask.has_value());
  EXPECT_EQ(seen.prompt, std::string(kLocalMaskInstruction) + "换成蓝天");
  EXPECT_EQ(seen.metadata.get()->if_contains("maskEditMode"), nullptr);
  EXPECT_NE(seen.metadata.get()->if_contains("nodeId"), nullptr);

  const json::object& map = *r->get();
  EXPECT_EQ(map.at("localMaskComposited"), json::value(true));
  EXPECT_EQ(map.if_contains("outputs"), nullptr);
  EXPECT_EQ(map.at("mode"), json::value("image"));
  const json::array& images = map.at("images").as_array();
  ASSERT_EQ(images.size(), 1u);
  // Two members, mimeType and dataUrl, are all that is left: the provider's storageKey must not
  // survive, as it still names the picture before blending.
  EXPECT_EQ(images[0].as_object().size(), 2u);
  EXPECT_EQ(images[0].at("mimeType"), json::value("image/png"));
  auto out = Decode(images[0].at("dataUrl").as_string());
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->width, w);
  ASSERT_EQ(out->height, h);
  size_t differing_outside = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = (size_t(y) * w + size_t(x)) * 4;
      const bool inside = x >= 600 && x < 900 && y >= 300 && y < 500;
      if (inside) continue;
      // Differences are summed and checked once, since a separate expectation for each of some
      // eight million bytes would be slow and flood the log. Alpha is compared as well as colour.
      for (int c = 0; c < 4; ++c) differing_outside += out->pixels[i + c] != source.pixels[i + c];
    }
  }
  EXPECT_EQ(differing_outside, 0u);
  // Pixel (750, 400) is the middle of the painted rectangle. The ramp has red 750 * 255 / 1920 =
  // 99 and blue 1150 & 255 = 126 there, so 0 and 255 can only come from the provider's picture.
  const size_t centre = (size_t(400) * w + 750) * 4;
  EXPECT_EQ(out->pixels[centre + 2], 255);
  EXPECT_EQ(out->pixels[centre + 0], 0);

  // The completion of a result already composited leaves it alone.
  Input stored = Request(id, mask);
  auto again = FinalizeLocalMaskMap(Ctx(), EncodeInput(stored), json::serialize(map));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->done);
}

TEST_F(LocalMaskRunTest, StoredResultIsCompositedOnceAtCompletion) {
  const RgbaImage source = Pattern(40, 30, 3);
  Media encoded = Inline(source);
  const std::string id = Store(MediaBytes(encoded)->bytes);
  Input stored = Request(id, Mask(40, 30, 0, 0, 10, 10));
  json::object result{
      {"images", json::array{json::object{{"dataUrl", *LocalMaskPNG(Solid(20, 20, 9, 9, 9))}}}}};
  // Here no runner is involved: the source and mask come from the stored input, and the 20 x 20
  // result is blended into the 40 x 30 source.
  auto done = FinalizeLocalMaskMap(Ctx(), EncodeInput(stored), json::serialize(result));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->done);
  EXPECT_EQ(done->result.get()->at("localMaskComposited"), json::value(true));

  EXPECT_TRUE(LocalMaskCompositeRequested(EncodeInput(stored)));
  // The repaint marker is still in the metadata, so the mode alone switches compositing off. Input
  // that does not parse counts as not requested instead of raising an error.
  stored.mode = "video";
  EXPECT_FALSE(LocalMaskCompositeRequested(EncodeInput(stored)));
  EXPECT_FALSE(LocalMaskCompositeRequested("{not json"));
  auto skipped = FinalizeLocalMaskMap(Ctx(), EncodeInput(stored), json::serialize(result));
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->done);
}

TEST_F(LocalMaskRunTest, CompletionHookCompositesOnceAndPassesOthers) {
  const RgbaImage source = Pattern(24, 16, 5);
  const std::string id = Store(MediaBytes(Inline(source))->bytes);
  model::Task task;
  task.id = "t1";
  task.user_id = "u";
  task.type = "zadavu_image";
  task.input_json = EncodeInput(Request(id, Mask(24, 16, 2, 2, 6, 6)));
  const std::string raw = json::serialize(json::object{
      {"images", json::array{json::object{{"dataUrl", *LocalMaskPNG(Solid(8, 8, 1, 1, 1))}}}}});

  CallMeta bound;
  LocalMaskCompletionSteps steps;
  steps.decrypt_input = [](const model::Task& t) -> Result<std::string> { return t.input_json; };
  steps.bind_runtime = [&](const Context& ctx, const CallMeta& call) {
    bound = call;
    // The hook must hand over a context with a deadline, so that compositing cannot hold up a
    // completion forever.
    EXPECT_TRUE(ctx.Deadline().has_value());
    CallRuntime rt;
    rt.resources = std::make_shared<AssetResourcePort>(service_.get(), true, "");
    rt.call = call;
    return WithRuntime(ctx, rt);
  };
  auto stored = PrepareLocalMaskTaskCompletion(raw, steps, task);
  ASSERT_TRUE(stored) << stored.error().Text();
  // The call data given to bind_runtime is built from the task, whose id arrives as task_id.
  EXPECT_EQ(bound.task_id, "t1");
  EXPECT_NE(stored->find("\"localMaskComposited\":true"), std::string::npos);
  // Once composited, the result passes unchanged.
  auto again = PrepareLocalMaskTaskCompletion(*stored, steps, task);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *stored);
  // Other task types are not touched.
  task.type = "zadavu_video";
  // raw has no composited marker and the input still asks for a repaint, so the task type alone
  // makes the hook pass it through.
  EXPECT_EQ(*PrepareLocalMaskTaskCompletion(raw, steps, task), raw);
}

}  // namespace
}  // namespace zolvex::generation
