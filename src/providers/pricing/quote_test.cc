/*
 * Feeds raw JSON tables through Normalize, quotes hand-built targets against them and compares the
 * resulting sentences, amounts and JSON. The exact Chinese texts are part of what is checked, so a
 * change of wording or rounding in quote.cc shows up here. The summary test builds its estimates
 * directly and needs no table.
 */
#include "providers/pricing/quote.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"

namespace zolvex::pricing {
namespace {

// A table that does not normalize records a failure naming the raw text, and the empty Table keeps
// the rest of the test from reading an absent optional.
Table TableOf(const char* raw) {
  std::optional<Table> t = Normalize(raw);
  EXPECT_TRUE(t) << raw;
  return t.value_or(Table{});
}

Target ImageTarget(std::string size, std::string quality, int64_t count, int64_t refs) {
  Target t;
  t.kind = "image";
  t.size = std::move(size);
  t.quality = std::move(quality);
  t.count = count;
  t.reference_images = refs;
  return t;
}

Target VideoTarget(std::string resolution, double seconds, int64_t count = 1,
                   int64_t ref_videos = 0) {
  Target t;
  t.kind = "video";
  t.resolution = std::move(resolution);
  t.seconds = seconds;
  t.count = count;
  t.reference_videos = ref_videos;
  return t;
}

TEST(QuoteTest, ImageTable) {
  Table t = TableOf(
      R"({"mode":"per_request","image_price_table":{"output":{"high":{"2K":0.3}},"reference":0.05}})");
  // Without a standard row no reference is free, so all 3 are charged: 0.3 * 2 + 0.05 * 3 = 0.75.
  Estimate e = Quote(t, ImageTarget("2048x2048", "high", 2, 3));
  EXPECT_EQ(e.text, "预计 ¥0.75（2K 高质量 ¥0.3/张 × 2 张 + 参考图 3 张 × ¥0.05）");
  EXPECT_EQ(e.amount->ToString(), "0.75");

  Table standard = TableOf(
      R"({"mode":"per_request","image_price_table":{"output":{"standard":{"1K":0.1,"2K":0.2}},"reference":0.05}})");
  // The empty quality resolves to the sole row, standard. 1920 by 1080 is under the default pixel
  // limit, so the tier is 1K; one of the two references is free, leaving 0.1 + 0.05.
  Estimate s = Quote(standard, ImageTarget("1920×1080", "", 1, 2));
  EXPECT_EQ(s.text, "预计 ¥0.15（1K ¥0.1/张 × 1 张 + 参考图 1 张 × ¥0.05）");

  Table plain = TableOf(
      R"({"mode":"per_request","image_price_table":{"output":{"high":{"1K":0.1,"4K":0.5}}}})");
  // The shorter side sets the tier: 1024 is still 1K, 2049 is already past 2K.
  EXPECT_EQ(Quote(plain, ImageTarget("1536x1024", "high", 1, 0)).amount->ToString(), "0.1");
  EXPECT_EQ(Quote(plain, ImageTarget("2049x4000", "high", 1, 0)).amount->ToString(), "0.5");
  EXPECT_EQ(Quote(plain, ImageTarget("2K", "high", 1, 0)).text, "2K 高质量 暂无价格");
  Target layers = ImageTarget("4K", "", 1, 0);
  layers.layers = true;
  EXPECT_EQ(Quote(plain, layers).text, "图层拆分暂无价格");
}

TEST(QuoteTest, PerRequestIsExact) {
  Table t = TableOf(R"({"mode":"per_request","per_request_cny":0.30005})");
  Estimate e = Quote(t, ImageTarget("", "", 5, 0));
  ASSERT_TRUE(e.amount);
  EXPECT_EQ(e.amount->ToString(), "1.5003");  // binary floating point would give 1.5002
  // The amount uses the full unit price, 0.30005 * 5 = 1.50025, rounded to 1.5003. The sentence
  // rounds for display alone, the unit price to 0.3001 and the total to 1.5.
  EXPECT_EQ(e.text, "预计 ¥1.5（¥0.3001/张 × 5 张）");
  EXPECT_EQ(
      WriteJson(EstimateToJson(e)),
      R"({"amount":1.5003,"label":"预计 ¥1.5","basis":"¥0.3001/张 × 5 张","text":"预计 ¥1.5（¥0.3001/张 × 5 张）"})");
}

TEST(QuoteTest, Video) {
  Table t = TableOf(R"({"mode":"per_request","per_second_cny":{"720p":0.5}})");
  EXPECT_EQ(Quote(t, VideoTarget("720", 5)).text, "预计 ¥2.5（720p ¥0.5/秒 × 5 秒）");
  Estimate three = Quote(t, VideoTarget("720", 5, 3));
  EXPECT_EQ(three.basis, "每个 720p ¥0.5/秒 × 5 秒，共 3 个");
  EXPECT_EQ(three.amount->ToString(), "7.5");
  // A reference video with no input price leaves the cost open; the explicit zero in the next
  // table brings back the amount 0.5 * 5.
  Estimate with_ref = Quote(t, VideoTarget("720p", 5, 1, 1));
  EXPECT_TRUE(with_ref.variable);
  EXPECT_FALSE(with_ref.amount);
  Table free_ref = TableOf(
      R"({"mode":"per_request","per_second_cny":{"720p":0.5},"video_input_per_second_cny":{"720p":0}})");
  EXPECT_EQ(Quote(free_ref, VideoTarget("720p", 5, 1, 1)).amount->ToString(), "2.5");
  EXPECT_EQ(Quote(t, VideoTarget("720p", 0)).text, "时长由模型决定，按实际时长结算");
  // The resolution is checked before the seconds, so this text wins although both are missing.
  EXPECT_EQ(Quote(t, VideoTarget("", 0)).text, "分辨率未定，暂无价格");
  EXPECT_EQ(Quote(t, VideoTarget("1080p", 5)).text, "1080p 暂无价格");

  Table official = TableOf(
      R"({"mode":"video_tokens","video_official":[{"resolution":"1080p","output_per_second_cny":1.2,"input_per_second_cny":0}]})");
  Estimate approx = Quote(official, VideoTarget("1080P", 2.5, 2));
  EXPECT_TRUE(approx.approx);
  EXPECT_EQ(approx.text, "约 ¥6（每个 1080p ¥1.2/秒 × 2.5 秒，共 2 个，按 Token 折算）");

  Table invoice = TableOf(
      R"({"mode":"per_request","per_second_cny":{"720p":0.5},"reference_invoice":{"usd_cny":7.2,"reserve_usd":1}})");
  Target ref_image = VideoTarget("720p", 5);
  ref_image.reference_images = 1;
  Estimate reserve = Quote(invoice, ref_image);
  // One output reserves 7.2 * 1 * 1.5.
  EXPECT_EQ(reserve.reserve->ToString(), "10.8");
  EXPECT_EQ(reserve.text, "参考生成先扣 ¥10.8，出账后按实际美元账单 × 7.2 × 1.5 结算");
}

TEST(QuoteTest, AudioAndReservation) {
  Table t = TableOf(R"({"mode":"tokens","input_cny":2})");
  Target audio;
  audio.kind = "audio";
  audio.characters = 500;
  Estimate e = Quote(t, audio);
  EXPECT_EQ(e.amount->ToString(), "0.001");
  EXPECT_EQ(e.text, "约 ¥0.001（500 字 × ¥2/百万字）");
  audio.characters = 0;
  EXPECT_EQ(Quote(t, audio).text, "台词为空，暂无价格");

  Table inv = TableOf(R"({"mode":"per_request","invoice_billing":{"reservation_cny":5}})");
  // The kind other has no quoting function, yet it gets the reservation because the invoice is
  // handled first.
  for (const char* kind : {"image", "video", "audio", "other"}) {
    Target any;
    any.kind = kind;
    any.count = 2;
    Estimate r = Quote(inv, any);
    EXPECT_EQ(r.label, "先扣 ¥10") << kind;
    EXPECT_FALSE(r.amount);
    EXPECT_EQ(r.reserve->ToString(), "10");
  }
  EXPECT_EQ(Quote(std::nullopt, audio).text, "暂无价格");
}

TEST(QuoteTest, OverflowHasNoPrice) {
  // Ten times 9e37 is beyond what Decimal can hold, and the quote then reports no price instead of
  // an amount.
  Table t = TableOf(R"({"mode":"per_request","per_request_cny":9e37})");
  Estimate e = Quote(t, ImageTarget("", "", 10, 0));
  EXPECT_FALSE(e.amount);
  EXPECT_EQ(e.text, "暂无价格");
}

TEST(QuoteTest, Summaries) {
  Estimate a, b, none;
  a.amount = *Decimal::FromText("0.75");
  b.amount = *Decimal::FromText("2.5");
  Summary s = Summarize({a, b, none});
  EXPECT_EQ(s.text, "预计费用：已知部分¥3.25，另有 1 项暂无价格");
  EXPECT_EQ(s.priced, 2);
  EXPECT_EQ(s.unknown, 1);
  // With nothing priced the amount is written as 0, not null; null is left for an invalid sum.
  Summary empty = Summarize({none});
  EXPECT_EQ(empty.text, "预计费用：暂无价格，按所选渠道实际计费");
  EXPECT_EQ(
      WriteJson(SummaryToJson(empty)),
      R"({"amount":0,"priced":0,"unknown":1,"text":"预计费用：暂无价格，按所选渠道实际计费"})");
  b.approx = true;
  EXPECT_EQ(Summarize({a, b}).text, "预计费用：约 ¥3.25");
}

}  // namespace
}  // namespace zolvex::pricing
