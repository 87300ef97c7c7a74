/*
 * Pins down how price tables are read, written and refused. Most cases feed JSON text to Normalize
 * or ParseCatalog, or a parsed object to FromVideoQuote, and then look at single fields of the
 * result. Two of them also send a table through TableToJson and back through Normalize, so reading
 * and writing are held to the same form.
 */
#include "providers/pricing/table.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "base/kernel/json.h"

namespace zolvex::pricing {
namespace {

// Each text is refused for a reason of its own, such as an unknown mode, a blank resolution key, a
// number given as text, a fractional image count or a reservation of zero. 1e400 is beyond the
// range of a double.
TEST(PriceTableTest, Refusals) {
  for (
      const char* raw :
      {"", "null", R"({"mode":"seconds","per_request_cny":1})",
       R"({"mode":"per_request","reference_invoice":{"usd_cny":7,"reserve_usd":1}})",
       R"({"mode":"per_request","per_second_cny":{"  ":0.5}})",
       R"({"mode":"per_request","video_official":[{"resolution":"720p","output_per_second_cny":0,"input_per_second_cny":0}]})",
       R"({"mode":"per_request","video_official":[{"resolution":"720p","output_per_second_cny":1,"input_per_second_cny":-1}]})",
       R"({"mode":"per_request","image_price_table":{"output":{"high":{}}}})",
       R"({"mode":"per_request","per_request_cny":1e400})",
       R"({"mode":"per_request","per_request_cny":"1"})",
       R"({"mode":"per_request","per_request_cny":-1})",
       R"({"mode":"per_request","per_request_cny":1,"free_reference_images":1.5})",
       R"({"mode":"tokens","invoice_billing":{"reservation_cny":0}})", "[1]", "{"}) {
    EXPECT_FALSE(Normalize(raw)) << raw;
  }
}

TEST(PriceTableTest, ValidTablesAndCanonicalKeys) {
  // Zero is a valid price and differs from no price: the field is set and its sign is 0, while the
  // -1 among the refusals gives no table.
  auto free = Normalize(R"({"mode":"per_request","per_request_cny":0})");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->per_request->sign(), 0);
  // Blanks around the mode are trimmed and an unknown key does not cause a refusal.
  EXPECT_TRUE(Normalize(R"({"mode":" tokens ","input_cny":2,"unknown_key":[1]})"));
  auto video =
      Normalize(R"({"mode":"per_request","per_second_cny":{"720":0.5," 1080P ":1,"2K":2}})");
  ASSERT_TRUE(video);
  // Three keys in and three out shows that none was dropped or merged when "720" became "720p" and
  // " 1080P " became "1080p".
  EXPECT_EQ(video->per_second.size(), 3u);
  EXPECT_TRUE(video->per_second.contains("720p"));
  EXPECT_TRUE(video->per_second.contains("1080p"));
  EXPECT_TRUE(video->per_second.contains("2k"));
  auto image = Normalize(
      R"({"mode":"per_request","image_price_table":{"output":{" High ":{" 2k ":0.3}},"default_size":" 2k ","auto_quality":" HIGH "}})");
  ASSERT_TRUE(image);
  // Qualities are folded to lower case and size tiers to upper case, but default_size is only
  // trimmed, so " 2k " stays "2k" there.
  EXPECT_EQ(image->image->output.at("high").at("2K").ToString(), "0.3");
  EXPECT_EQ(image->image->default_size, "2k");
  EXPECT_EQ(image->image->auto_quality, "high");
  // The encoded table reads back to the same table.
  std::string once = WriteJson(TableToJson(*image));
  auto again = Normalize(once);
  ASSERT_TRUE(again);
  EXPECT_EQ(WriteJson(TableToJson(*again)), once);
}

TEST(PriceTableTest, FromVideoQuote) {
  auto seconds =
      ParseJsonObject(R"({"mode":"seconds","rates":{"720p":{"output":0.6,"reference_video":0}}})");
  auto t = FromVideoQuote(*seconds);
  ASSERT_TRUE(t);
  // A quote by "seconds" becomes a per_request table with per_second prices, and one by "tokens"
  // becomes video_tokens. "seconds" itself is not a mode that Normalize accepts.
  EXPECT_EQ(t->mode, "per_request");
  EXPECT_EQ(t->kind, "video");
  EXPECT_EQ(t->per_second.at("720p").ToString(), "0.6");
  auto tokens = ParseJsonObject(
      R"({"mode":"tokens","rates":{"1080p":{"output":12,"reference_video":0}},"reference_image":0.1,"free_reference_images":2})");
  auto k = FromVideoQuote(*tokens);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->mode, "video_tokens");
  ASSERT_EQ(k->video_tokens.size(), 1u);
  EXPECT_EQ(k->video_tokens[0].input.sign(), 0);
  EXPECT_EQ(k->free_reference_images, 2);
  EXPECT_FALSE(FromVideoQuote(*ParseJsonObject(R"({"mode":"tokens","rates":{}})")));
  EXPECT_FALSE(FromVideoQuote(
      *ParseJsonObject(R"({"mode":"minutes","rates":{"720p":{"output":1,"reference_video":0}}})")));
  EXPECT_FALSE(FromVideoQuote({}));
}

TEST(PriceTableTest, Catalog) {
  auto entries = ParseCatalog(R"({"success":true,"data":{"currency":"CNY","models":[
      {"model_name":" a ","mode":"per_request","per_request_cny":0.30005},
      {"mode":"per_request"},
      {"model_name":"b","mode":"tokens"},
      {"model_name":"b","mode":"per_request","per_request_cny":1}]}})");
  ASSERT_TRUE(entries);
  // Four models give two entries: the one without a name is skipped, and the second "b" replaces
  // the first, which the search for per_request_cny below confirms.
  ASSERT_EQ(entries->size(), 2u);
  auto a = Normalize(entries->at("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->per_request->ToString(), "0.30005");
  EXPECT_NE(entries->at("b").find("per_request_cny"), std::string::npos);
  EXPECT_FALSE(ParseCatalog(R"({"success":true,"data":{"currency":"USD","models":[]}})"));
  EXPECT_FALSE(ParseCatalog(R"({"success":false,"data":{"currency":"CNY","models":[]}})"));
  EXPECT_FALSE(ParseCatalog("not json"));
}

// Mangled tables must be refused or normalised, never crash.
TEST(PriceTableTest, RandomisedInputIsRefusedSafely) {
  const std::string seed_table =
      R"({"mode":"per_request","per_request_cny":0.3,"per_second_cny":{"720p":0.5},)"
      R"("image_price_table":{"output":{"high":{"2K":0.3}},"reference":0.05},)"
      R"("video_official":[{"resolution":"720","output_per_second_cny":1,"input_per_second_cny":0}],)"
      R"("invoice_billing":{"reservation_cny":5}})";
  const char kBytes[] = "{}[]\":,0123456789.-eE+ nulltrue\\x";
  // The fixed seed makes every run produce the same mangled texts, so a failure can be repeated.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 300; ++round) {
    std::string s = seed_table;
    int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      // At most four edits remove three characters each, far fewer than the seed table has, so
      // s.size() is not zero here.
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          // The size less one keeps the terminating null of the array out of the choice.
          s[at] = kBytes[rng() % (sizeof kBytes - 1)];
          break;
        case 1:
          s.erase(at, 1 + rng() % 3);
          break;
        default:
          s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]);
          break;
      }
    }
    // Either outcome is accepted; only a table that was read has to survive being written and read
    // again.
    std::optional<Table> t = Normalize(s);
    if (t) {
      EXPECT_TRUE(Normalize(WriteJson(TableToJson(*t)))) << s;
    }
  }
}

}  // namespace
}  // namespace zolvex::pricing
