/*
 * Exercises the strict readers for video, image and pricing documents by feeding them JSON text
 * and inspecting the tree or refusal that comes back. The video and image tests start from one
 * valid seed document and change a member at a time, so an outcome can be laid to that member.
 * Pricing tests use whole literal documents, because there the question is which part survives. A
 * final randomised test damages the video seed and checks that whatever is accepted can be read
 * again.
 */
#include "providers/modelcatalog/catalog_capabilities.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "base/kernel/json.h"
#include "providers/modelcatalog/capability_config.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// A valid catalogue video capability with one member replaced (or removed
// when the replacement is empty).
std::string CatalogVideo(std::string_view key = "", std::string_view value = "") {
  // The seed carries three things the reader must clean up: a padded repeat of "16:9", a blank
  // ratio and the unknown member "extra". The refusal cases below lean on its other values, such
  // as maxImages 3 and the single operation, so changing them can alter what those cases prove.
  json::object o = *ParseJsonObject(R"({
    "references":{"maxImages":3,"maxVideos":1,"maxAudios":1,"maxImageBytes":31457280},
    "duration":{"selection":"range","min":4,"max":12,"step":1,"default":5},
    "generateAudio":{"supported":true,"default":false},
    "watermark":{"supported":false,"default":false},
    "ratios":["16:9"," 16:9","","9:16"],"defaultRatio":"16:9",
    "resolutions":["720p"],"defaultResolution":"720p",
    "operations":["text_to_video"],"defaultOperation":"text_to_video","extra":1})");
  if (!key.empty()) {
    // The replacement is parsed as JSON and dereferenced unchecked, so it must be valid JSON text:
    // a string needs its own quotes, as in "\"image_to_video\"".
    if (value.empty())
      o.erase(key);
    else
      o[key] = *ParseJson(value);
  }
  return WriteJson(o);
}

TEST(CatalogVideoCapabilityTest, AcceptsAndCleans) {
  auto out = NormalizeCatalogVideoCapability(CatalogVideo());
  ASSERT_TRUE(out);
  // " 16:9" is trimmed first and then dropped as a repeat, and the blank entry goes too, so four
  // entries become two in their original order.
  EXPECT_EQ(WriteJson(out->at("ratios")), R"(["16:9","9:16"])");
  EXPECT_FALSE(out->contains("extra"));
  // The result decodes as the video section and passes its rules.
  VideoCapabilityConfig v;
  ASSERT_TRUE(DecodeVideoCapabilityConfig(json::value(*out), v));
  EXPECT_TRUE(ValidateVideoCapabilityConfig(v));

  auto draft = NormalizeCatalogVideoCapability(
      CatalogVideo("draft", R"({"supported":true,"default":false})"));
  ASSERT_TRUE(draft);
  // A supported draft adds "draft_to_final" after the listed operations, although the document
  // never names it.
  EXPECT_EQ(WriteJson(draft->at("operations")), R"(["text_to_video","draft_to_final"])");
  auto no_draft = NormalizeCatalogVideoCapability(
      CatalogVideo("draft", R"({"supported":false,"default":true})"));
  // With supported false nothing is added, and the contradictory default of true does not cause a
  // refusal.
  EXPECT_EQ(WriteJson(no_draft->at("operations")), R"(["text_to_video"])");
  auto toggle = NormalizeCatalogVideoCapability(
      CatalogVideo("generateAudio", R"({"supported":true,"default":true,"x":1})"));
  ASSERT_TRUE(toggle);
  // The toggle keeps just "supported" and "default"; the stray "x" is dropped inside nested
  // objects as well as at the top level.
  EXPECT_EQ(toggle->at("generateAudio").as_object().size(), 2u);
}

TEST(CatalogVideoCapabilityTest, Refusals) {
  // Text that parses but is not an object is refused like empty text.
  for (std::string_view raw :
       {std::string_view("null"), std::string_view(""), std::string_view("[1]")})
    EXPECT_FALSE(NormalizeCatalogVideoCapability(raw)) << raw;
  // Limits come in near pairs with the seed or with AcceptedEdges. A range of 4 to 12 in steps of
  // 4 allows 4, 8 and 12, so a default of 6 is off the grid. An enum default of 6 is not among 5
  // and 10, and a repeated 5 is refused, not merged. minImages 4 exceeds maxImages 3. The count
  // 18446744073709551615 is past int64, and a null count is refused, not read as absent.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"generateAudio", R"({"supported":true})"},
      {"ratios", "[]"},  // default "16:9" without ratios
      {"defaultOperation", R"("image_to_video")"},
      {"operations", "[]"},
      {"duration", R"({"selection":"enum","values":[5,0],"default":5})"},
      {"duration", R"({"selection":"enum","values":[5,3601],"default":5})"},
      {"duration", R"({"selection":"enum","values":[5,5],"default":5})"},
      {"duration", R"({"selection":"enum","values":[5,10],"default":6})"},
      {"duration", R"({"selection":"range","min":4,"max":12,"step":4,"default":6})"},
      {"duration",
       R"({"selection":"range","min":2,"max":12,"step":1,"default":2,"fractionalMin":1.5})"},
      {"references", R"({"maxImages":3,"minImages":4})"},
      {"references", R"({"maxImages":1e400})"},
      {"references", R"({"maxImages":101})"},
      {"references", R"({"maxImageBytes":18446744073709551615})"},
      {"references", R"({"maxImages":null})"},
      {"operationReferences", R"({"image_to_video":{"maxImages":1}})"},
      {"operationReferences", R"({"text_to_video":{"minImages":4}})"},
      {"middleFrame", "null"},
      {"controls", R"({"damageLevels":["severe"]})"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(NormalizeCatalogVideoCapability(CatalogVideo(c.key, c.value)))
        << c.key << " " << c.value;
  // "draft_to_final" is appended after the operation references are read.
  std::string draft_refs =
      CatalogVideo("operationReferences", R"({"draft_to_final":{"maxImages":0}})");
  // CatalogVideo changes one member per call, so the second change is made on the parsed text.
  json::object o = *ParseJsonObject(draft_refs);
  o["draft"] = json::object{{"supported", true}, {"default", false}};
  EXPECT_FALSE(NormalizeCatalogVideoCapability(WriteJson(o)));
}

// These sit just across the line from the refusals above. The value -1 is allowed in an enum
// though 0 is not. With "continuous" set, the default of 6 need not fall on the step grid, and
// fractionalMin 1.5 becomes acceptable.
TEST(CatalogVideoCapabilityTest, AcceptedEdges) {
  for (
      const char* d :
      {R"({"selection":"enum","values":[5,10,-1],"default":5})",
       R"({"selection":"range","min":4,"max":12,"step":4,"default":6,"continuous":true})",
       R"({"selection":"range","min":2,"max":12,"step":1,"default":2,"continuous":true,"fractionalMin":1.5})"})
    EXPECT_TRUE(NormalizeCatalogVideoCapability(CatalogVideo("duration", d))) << d;
  // A maximum of 0 does not bound the minimum, so 0 with a minimum of 5 passes.
  EXPECT_TRUE(NormalizeCatalogVideoCapability(
      CatalogVideo("references", R"({"maxVideoDurationSeconds":0,"minVideoDurationSeconds":5})")));
  json::object empty_ratios = *ParseJsonObject(CatalogVideo("ratios", "[]"));
  empty_ratios["defaultRatio"] = "";
  EXPECT_TRUE(NormalizeCatalogVideoCapability(WriteJson(empty_ratios)));
}

TEST(CatalogVideoCapabilityTest, Versioned) {
  EXPECT_TRUE(NormalizeVersionedVideoCapability(CatalogVideo(), " v1 "));
  EXPECT_FALSE(NormalizeVersionedVideoCapability(CatalogVideo(), "  "));
  // maxAudios is left out, so two of the three required maximum counts are not enough.
  EXPECT_FALSE(NormalizeVersionedVideoCapability(
      CatalogVideo("references", R"({"maxImages":3,"maxVideos":1})"), "v1"));
}

std::string CatalogImage(std::string_view key = "", std::string_view value = "") {
  // "size" and "quality" have no "values" here, which is what the reader must supply. Unlike
  // CatalogVideo, this helper can replace a member but not remove one.
  json::object o = *ParseJsonObject(R"({
    "references":{"promptMaxChars":4000,"maxImages":4,"maxImageBytes":0,"maskSupported":false},
    "maxOutputs":4,
    "size":{"parameter":"none","allowCustom":false,"default":""},
    "quality":{"supported":false,"default":"auto"},
    "transparentBackground":{"supported":false},"responseFormat":{"supported":true},
    "outputFormat":{"supported":false},
    "sequentialGeneration":{"supported":true,"default":false,"x":1}})");
  if (!key.empty()) o[key] = *ParseJson(value);
  return WriteJson(o);
}

TEST(CatalogImageCapabilityTest, AdjustsAndRefuses) {
  auto out = NormalizeCatalogImageCapability(CatalogImage());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->at("size").as_object().at("values").as_array().empty());
  EXPECT_TRUE(out->at("quality").as_object().at("values").as_array().empty());
  EXPECT_EQ(out->at("sequentialGeneration").as_object().size(), 2u);
  // Five fixed outputs exceed the seed's maxOutputs of 4.
  EXPECT_FALSE(NormalizeCatalogImageCapability(CatalogImage("fixedOutputs", "5")));
  EXPECT_FALSE(NormalizeCatalogImageCapability(CatalogImage("maxOutputs", "0")));
  // "2:3" is not among the listed values, so it is refused as a default until allowCustom is true,
  // as the next check shows.
  EXPECT_FALSE(NormalizeCatalogImageCapability(CatalogImage(
      "size", R"({"parameter":"size","values":["1:1"],"allowCustom":false,"default":"2:3"})")));
  EXPECT_TRUE(NormalizeCatalogImageCapability(CatalogImage(
      "size", R"({"parameter":"size","values":["1:1"],"allowCustom":true,"default":"2:3"})")));
  EXPECT_FALSE(NormalizeCatalogImageCapability(""));
}

TEST(CatalogVideoPricingTest, PricedPartAndDisplayLines) {
  auto ok = NormalizeCatalogVideoPricing(
      R"({"currency":"CNY","mode":"seconds","rates":{"720p":{"output":0.6,"reference_video":0}},)"
      R"("reference_image":0.1,"free_reference_images":2,"display_lines":[" a ",""],"x":1})");
  ASSERT_TRUE(ok);
  // Comparing the written text also pins the member order. The display line is trimmed, the blank
  // one and "x" are dropped.
  EXPECT_EQ(
      WriteJson(*ok),
      R"({"currency":"CNY","mode":"seconds","rates":{"720p":{"output":0.6,"reference_video":0}},)"
      R"("reference_image":0.1,"free_reference_images":2,"display_lines":["a"]})");
  // Each document spoils the priced part in one place: a non-zero reference_video rate, a
  // reference_invoice, or a resolution key with a capital P. The display lines must outlive that.
  for (
      const char* raw :
      {R"({"currency":"CNY","mode":"seconds","rates":{"720p":{"output":0.6,"reference_video":0.1}},"display_lines":["x"]})",
       R"({"currency":"CNY","mode":"seconds","rates":{"720p":{"output":0.6,"reference_video":0}},"reference_invoice":{"usd_cny":4.9,"reserve_usd":1},"display_lines":["x"]})",
       R"({"currency":"CNY","mode":"seconds","rates":{"1080P":{"output":0.6,"reference_video":0}},"display_lines":["x"]})"}) {
    auto fallback = NormalizeCatalogVideoPricing(raw);
    ASSERT_TRUE(fallback) << raw;
    EXPECT_EQ(WriteJson(*fallback), R"({"display_lines":["x"]})");
  }
  // With no display lines to fall back on, a failed priced part leaves nothing to return.
  EXPECT_FALSE(NormalizeCatalogVideoPricing(
      R"({"currency":"CNY","mode":"seconds","rates":{"720":{"output":0.6,"reference_video":0}}})"));
  // A fractional free_reference_images refuses the whole document, display lines included, while
  // 13 in the same place loses just the priced part.
  EXPECT_FALSE(NormalizeCatalogVideoPricing(
      R"({"currency":"CNY","mode":"seconds","rates":{"720p":{"output":1,"reference_video":0}},"reference_image":0,"free_reference_images":1.5,"display_lines":["x"]})"));
  auto thirteen = NormalizeCatalogVideoPricing(
      R"({"currency":"CNY","mode":"seconds","rates":{"720p":{"output":1,"reference_video":0}},"reference_image":0,"free_reference_images":13,"display_lines":["x"]})");
  EXPECT_EQ(WriteJson(*thirteen), R"({"display_lines":["x"]})");
}

// Mangled documents must be refused or accepted in a shape that reads
// again, never crash.
TEST(CatalogVideoCapabilityTest, RandomisedInputIsRefusedSafely) {
  const std::string seed = CatalogVideo();
  const char kBytes[] = "{}[]\":,0123456789.-eE+ nulltrue";
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(1215);
  for (int round = 0; round < 300; ++round) {
    std::string s = seed;
    // One to four edits remove at most twelve bytes, so the text never becomes empty and the
    // modulo by its size stays valid.
    for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i) {
      size_t at = rng() % s.size();
      // The subtraction keeps the array's closing NUL out of the replacement bytes.
      if (rng() % 2)
        s[at] = kBytes[rng() % (sizeof kBytes - 1)];
      else
        s.erase(at, 1 + rng() % 3);
    }
    // Refusal is a fine outcome for a damaged document. An accepted one must give output that the
    // same reader accepts.
    if (auto out = NormalizeCatalogVideoCapability(s)) {
      EXPECT_TRUE(NormalizeCatalogVideoCapability(WriteJson(*out))) << s;
    }
  }
}

}  // namespace
}  // namespace zolvex::modelcatalog
