/*
 * Checks the product spec functions on small specs built in memory, with no database or fixture.
 * The helpers build a spec with one input range or one option, so each validation differs from an
 * accepted one in a single respect. Refusals are compared by their full message, which also shows
 * which check refused.
 */
#include "providers/modelcatalog/routing/product_spec.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// Success gives an empty text. The "plain: " prefix marks an error that is not an AppError, so
// comparing the message also proves the error's type.
std::string ProductMessage(const Status& s) {
  if (s) return "";
  const AppError* a = FindAppError(s.error());
  return a ? a->message : "plain: " + s.error().Text();
}

// The operations stay empty, which means unrestricted on both sides, so the tests of inputs and
// options get past the operations check. Video is the default because variants narrow only that
// capability.
CapabilitySpec ProductTestSpec(std::string capability = "video") {
  CapabilitySpec s;
  s.version = 1;
  s.capability = std::move(capability);
  return s;
}

OptionConstraint ProductTestValues(std::vector<json::value> v) {
  OptionConstraint c;
  c.values = std::move(v);
  return c;
}

// Passing std::nullopt as the step makes the range continuous; with a step only the grid points
// from lo upwards belong to it.
OptionConstraint ProductTestRange(double lo, double hi, std::optional<double> step) {
  OptionConstraint c;
  c.min = lo;
  c.max = hi;
  c.step = step;
  return c;
}

CapabilitySpec ProductTestInput(int64_t lo, int64_t hi) {
  CapabilitySpec s = ProductTestSpec();
  s.inputs["image"] = {lo, hi};
  return s;
}

CapabilitySpec ProductTestOption(std::string name, OptionConstraint c) {
  CapabilitySpec s = ProductTestSpec();
  s.options[name] = std::move(c);
  return s;
}

TEST(ProductSpecTest, VariantsNarrowVideoOptions) {
  model::ChannelModel cm;
  cm.capability = "video";
  cm.protocol = "comfyui";
  cm.model_key = "m";
  cm.capability_config_json = "";
  auto variant = [](std::string res, int seconds, bool enabled) {
    model::ChannelModelVariant v;
    v.resolution = res;
    v.video_seconds = seconds;
    v.enabled = enabled;
    return v;
  };
  // The disabled 4k variant must leave no trace: the resolutions become 720p and 1080p, and the
  // durations 5 and 10. The 480p set on the base is replaced, not extended.
  cm.variants = {variant("720p", 5, true), variant("1080p", 10, true), variant("4k", 5, false)};
  CapabilitySpec base = ProductTestSpec();
  base.options["vquality"] = ProductTestValues({json::value("480p")});
  CapabilitySpec narrowed = CapabilitySpecWithVariants(base, cm);
  ASSERT_EQ(narrowed.options.at("vquality").values.size(), 2u);
  EXPECT_EQ(narrowed.options.at("vquality").values[0], json::value("720p"));
  EXPECT_EQ(narrowed.options.at("vquality").values[1], json::value("1080p"));
  EXPECT_EQ(narrowed.options.at("videoSeconds").values.size(), 2u);
  // This variant opens both axes at once. The base spec is passed in again, so its own 480p comes
  // back as the only resolution, and no duration option is created.
  cm.variants.push_back(variant("*", 0, true));
  CapabilitySpec open = CapabilitySpecWithVariants(base, cm);
  EXPECT_EQ(open.options.at("vquality").values.size(), 1u);
  EXPECT_FALSE(open.options.contains("videoSeconds"));

  // The text is cut-off JSON, so decoding fails before any variant is looked at.
  cm.capability_config_json = "{oops";
  auto broken = ChannelModelCapabilitySpec(cm);
  ASSERT_FALSE(broken);
  EXPECT_EQ(FindAppError(broken.error())->message, "渠道模型能力配置无效，请先修复渠道模型");
}

TEST(ProductSpecTest, WildcardsTakeTheRouteValues) {
  CapabilitySpec product = ProductTestOption("size", ProductTestValues({json::value("*")}));
  std::vector<CapabilitySpec> routes{
      ProductTestOption("size", ProductTestValues({json::value("16:9"), json::value("1:1")})),
      ProductTestOption("size", ProductTestValues({json::value("1:1"), json::value("9:16")}))};
  CapabilitySpec out = CapabilitySpecWithRoutePresets(product, routes);
  std::vector<std::string> got;
  for (const auto& v : out.options.at("size").values) got.emplace_back(v.as_string());
  // The wildcard stays in front, then the route values follow in route order; 1:1 is offered by
  // both routes and appears once. The product passed in still has its single value afterwards.
  EXPECT_EQ(got, (std::vector<std::string>{"*", "16:9", "1:1", "9:16"}));
  EXPECT_EQ(product.options.at("size").values.size(), 1u);
}

TEST(ProductSpecTest, ImageSizeMerge) {
  CapabilitySpec a = ProductTestSpec("image"), b = ProductTestSpec("image");
  a.image_size = CapabilityImageSize{"size", false, {{"1024x1024", "1k", "1:1", 1024, 1024}}};
  b.image_size = CapabilityImageSize{
      "aspect_ratio",
      true,
      {{"1024x1024", "1k", "1:1", 1024, 1024}, {"2048x2048", "2k", "1:1", 2048, 2048}}};
  auto merged = MergeCapabilityImageSize({&a, &b});
  ASSERT_TRUE(merged);
  // The second spec's parameter wins although the first one already set "size". The shared 1k
  // preset is counted once, which leaves two.
  EXPECT_EQ(merged->parameter, "aspect_ratio");
  EXPECT_TRUE(merged->allow_custom);
  EXPECT_EQ(merged->presets.size(), 2u);
  CapabilitySpec product = ProductTestSpec("image");
  // The product names its own parameter, so "size" survives here, while the merge of the same two
  // routes above gave "aspect_ratio". Its empty preset list is filled from the routes.
  product.image_size = CapabilityImageSize{"size", false, {}};
  CapabilitySpec out = CapabilitySpecWithRoutePresets(product, {a, b});
  EXPECT_EQ(out.image_size->parameter, "size");
  EXPECT_EQ(out.image_size->presets.size(), 2u);
}

TEST(ProductSpecTest, InputCoverage) {
  CapabilitySpec product = ProductTestInput(0, 4);
  // The two ranges do not overlap, but 3 follows directly on 2, so every count from 0 to 4 is
  // accepted by some route.
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(
                product, {ProductTestInput(0, 2), ProductTestInput(3, 4)})),
            "");
  // No route accepts exactly 2 images, so the walk stops there although both ends of the range are
  // covered.
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(
                product, {ProductTestInput(0, 1), ProductTestInput(3, 4)})),
            "创作端输入范围超出供应线路能力：image");
  // A route without the input allows exactly none.
  EXPECT_EQ(
      ProductMessage(ValidateProductSpecWithinRoutes(ProductTestInput(0, 0), {ProductTestSpec()})),
      "");
}

TEST(ProductSpecTest, OptionCoverage) {
  // The product promises the nine values 4, 5, ... 12. The listed route lacks 7, 9 and 11, so the
  // check ends at 7; the range 2..15 with step 1 contains them all.
  CapabilitySpec product = ProductTestOption("videoSeconds", ProductTestRange(4, 12, 1));
  std::vector<json::value> listed;
  for (int v : {4, 5, 6, 8, 10, 12}) listed.emplace_back(v);
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(
                product, {ProductTestOption("videoSeconds", ProductTestValues(listed))})),
            "创作端参数超出供应线路能力：videoSeconds");
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(
                product, {ProductTestOption("videoSeconds", ProductTestRange(2, 15, 1))})),
            "");

  // With 1,000,001 points this range is over the limit for checking point by point, so the
  // decision rests on comparing ends and steps. Step 1 fits a route step of 1, but against a step
  // of 3 the quotient 1/3 is not whole.
  OptionConstraint wide = ProductTestRange(0, 1000000, 1);
  EXPECT_TRUE(OptionConstraintCovered(wide, "n",
                                      {ProductTestOption("n", ProductTestRange(0, 2000000, 1))}));
  EXPECT_FALSE(OptionConstraintCovered(wide, "n",
                                       {ProductTestOption("n", ProductTestRange(0, 2000000, 3))}));

  // Ranges that touch at 5 join into one. In the second case the values between 4 and 5 belong to
  // neither route; for integer inputs such neighbours would have been enough.
  OptionConstraint cont = ProductTestRange(1, 10, std::nullopt);
  EXPECT_TRUE(
      OptionConstraintCovered(cont, "n",
                              {ProductTestOption("n", ProductTestRange(1, 5, std::nullopt)),
                               ProductTestOption("n", ProductTestRange(5, 10, std::nullopt))}));
  EXPECT_FALSE(
      OptionConstraintCovered(cont, "n",
                              {ProductTestOption("n", ProductTestRange(1, 4, std::nullopt)),
                               ProductTestOption("n", ProductTestRange(5, 10, std::nullopt))}));
  EXPECT_FALSE(OptionConstraintCovered(cont, "n", {}));
}

TEST(ProductSpecTest, OperationsAndCapability) {
  CapabilitySpec product = ProductTestSpec();
  CapabilitySpec listing = ProductTestSpec();
  listing.operations = {"text_to_video"};
  // A product that leaves its operations open promises more than a route with a fixed list can do.
  // An empty route list is refused with the same message, because no open route is found.
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(product, {listing})),
            "创作端生成方式必须从供应线路支持的选项中选择");
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(product, {})),
            "创作端生成方式必须从供应线路支持的选项中选择");
  product.operations = {"Image_To_Video"};
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(product, {listing})),
            "创作端生成方式不受任何供应线路支持：Image_To_Video");
  // Operations match regardless of case and surrounding spaces, whereas the refusal above quotes
  // the product's own spelling.
  listing.operations.push_back(" image_to_video ");
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(product, {listing})), "");
  // The image route has no operations and would pass that check, so the refusal can only come from
  // comparing the capabilities, which happens first.
  EXPECT_EQ(ProductMessage(ValidateProductSpecWithinRoutes(product, {ProductTestSpec("image")})),
            "供应线路能力类型与前台模型不一致");
}

TEST(ProductSpecTest, DefaultOptions) {
  CapabilitySpec product = ProductTestSpec();
  product.options["videoSeconds"] = ProductTestValues({json::value(5), json::value(10)});
  product.options["vquality"] = ProductTestValues({json::value("*"), json::value("720p")});
  // The alias "duration" is stored under "videoSeconds", and the wildcard default turns into 720p,
  // the first concrete value listed for that option.
  auto d = DecodeLogicalDefaults(R"({"duration":5,"vquality":"*"})", product);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->at("videoSeconds"), json::value(5));
  EXPECT_EQ(d->at("vquality"), json::value("720p"));
  // Both values are allowed by themselves; the refusal is about naming one option twice.
  auto dup = DecodeLogicalDefaults(R"({"duration":5,"videoSeconds":10})", product);
  ASSERT_FALSE(dup);
  EXPECT_EQ(FindAppError(dup.error())->message, "默认参数存在重复别名：videoSeconds");
  auto outside = DecodeLogicalDefaults(R"({"videoSeconds":7})", product);
  ASSERT_FALSE(outside);
  EXPECT_EQ(FindAppError(outside.error())->message, "默认参数 videoSeconds 不在前台模型能力范围内");
  auto null_defaults = DecodeLogicalDefaults("null", product);
  ASSERT_TRUE(null_defaults);
  EXPECT_TRUE(null_defaults->empty());
  EXPECT_FALSE(DecodeLogicalDefaults("", product));
}

TEST(ProductSpecTest, FingerprintIgnoresOrder) {
  CapabilitySpec a = ProductTestSpec(), b = ProductTestSpec();
  a.operations = {"b", "a"};
  b.operations = {"a", "b"};
  a.options["size"] = ProductTestValues({json::value("9:16"), json::value("16:9")});
  b.options["size"] = ProductTestValues({json::value("16:9"), json::value("9:16")});
  EXPECT_EQ(CapabilityFingerprint(a), CapabilityFingerprint(b));
  // Order is ignored but content is not: one value fewer has to give another fingerprint.
  b.options["size"].values.pop_back();
  EXPECT_NE(CapabilityFingerprint(a), CapabilityFingerprint(b));
}

TEST(ProductSpecTest, LegacyIDs) {
  // The first id is trimmed before duplicates are looked for, so " old-1 " and "old-1" count as
  // one, and the empty id is dropped.
  EXPECT_EQ(DecodeLegacyModelIDs(R"([" old-1 ", "", "old-1", "old-2"])"),
            (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_TRUE(DecodeLegacyModelIDs(R"({"a":1})").empty());
  EXPECT_TRUE(DecodeLegacyModelIDs("").empty());
}

}  // namespace
}  // namespace zolvex::modelcatalog
