/*
 * Covers both modes of the placeholder walk and the splitting of data URLs. Checking cases compare
 * the result with the input or the exact refusal; resolving cases compare the rewritten JSON.
 * Refusals go through one helper that also checks the error's status, code and reason, so a case
 * states just its message.
 */
#include "providers/protocol/placeholders.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"

namespace zolvex::protocol {
namespace {

json::value J(std::string_view text) { return *ParseJson(text); }

// The refusal message, checking that it is a 400 "invalid_argument".
std::string Refusal(const zolvex::Result<json::value>& r) {
  // An unexpected outcome comes back as a text in brackets, so the caller's comparison fails and
  // shows what happened instead.
  if (r) return "(no refusal)";
  const AppError* e = FindAppError(r.error());
  if (e == nullptr) return "(not an AppError) " + r.error().Text();
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->code, 400);
  EXPECT_EQ(e->reason, "invalid_argument");
  return e->message;
}

// One image has data and the other just an address. The second can replace a plain text but cannot
// fill an image part that needs inline data.
const MediaRef kPermittedData{"resource:r1", "data:image/png;base64,AAAA", ""};
const MediaRef kPermittedAddress{"resource:r2", "", "https://cdn.example/r2.png"};

TEST(PlaceholdersTest, CheckingModeRefusals) {
  struct Case {
    const char* name;
    std::vector<MediaRef> permitted;
    const char* value;
    const char* want;  // "" for success
  };
  // The key without prefix is refused although its value holds no placeholder, because checking
  // mode reads the permitted list before the value. The bare prefix is a placeholder too and needs
  // an entry of its own. An image_url part without an address passes, while an image block whose
  // source is base64 is refused for its source type, whatever the list holds.
  const Case cases[] = {
      {"inline data",
       {},
       R"({"parts":[{"inlineData":{"data":"x"}}]})",
       "规划图片不能持久化内嵌数据"},
      {"null inline data passes", {}, R"({"inlineData":null})", ""},
      {"key without prefix", {{"r1", "", ""}}, R"({"a":1})", "规划图片必须引用当前账号资源"},
      {"unknown placeholder", {}, R"(["resource:r9"])", "模型协议引用了未获准的图片"},
      {"bare prefix counts", {}, R"("resource:")", "模型协议引用了未获准的图片"},
      {"web address image",
       {kPermittedData},
       R"({"type":"image_url","image_url":{"url":"https://x/a.png"}})",
       "规划图片不在获准资源清单"},
      {"image part without address", {}, R"({"type":"image_url"})", ""},
      {"claude base64 block",
       {kPermittedData},
       R"({"type":"image","source":{"type":"base64","data":"AAAA"}})",
       "规划图片必须使用资源占位"},
      {"gemini file",
       {kPermittedData},
       R"({"fileData":{"fileUri":"gs://b/x"}})",
       "规划图片不在获准资源清单"},
      {"permitted parts",
       {kPermittedData},
       R"([{"type":"input_image","image_url":"resource:r1"},
           {"type":"image","source":{"type":"url","url":"resource:r1"}},
           {"fileData":{"fileUri":"resource:r1"}}])",
       ""},
  };
  for (const Case& c : cases) {
    json::value in = J(c.value);
    auto r = ResolveProtocolPlaceholders(c.permitted, in, false);
    if (*c.want == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      // The canonical form is compared because the result's numbers have become doubles.
      EXPECT_EQ(WriteCanonicalJson(*r), WriteCanonicalJson(in)) << c.name;
    } else {
      EXPECT_EQ(Refusal(r), c.want) << c.name;
    }
  }
}

TEST(PlaceholdersTest, ResolvingRewritesImagePartsAndLeavesTheCallersValue) {
  // The three parts take different paths: the URL source is replaced whole by a base64 source, the
  // image_url text becomes the address of r2, and fileData turns into inlineData while its
  // neighbour "n" stays.
  json::value in = J(R"({"messages":[{"content":[
      {"type":"image","source":{"type":"url","url":"resource:r1"}},
      {"type":"image_url","image_url":{"url":"resource:r2"}},
      {"fileData":{"fileUri":"resource:r1"},"n":2}]}]})");
  json::value before = in;
  auto r = ResolveProtocolPlaceholders({kPermittedData, kPermittedAddress}, in, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(WriteCanonicalJson(*r),
            R"({"messages":[{"content":[)"
            R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"image_url":{"url":"https://cdn.example/r2.png"},"type":"image_url"},)"
            R"({"inlineData":{"data":"AAAA","mimeType":"image/png"},"n":2}]}]})");
  // The input still holds its placeholders, so the rewriting happened on a copy.
  EXPECT_EQ(in, before);
}

TEST(PlaceholdersTest, ResolvingRefusals) {
  // This data URL is well formed, but its media type does not begin with "image/", so it has a
  // replacement and still cannot fill an image part.
  const MediaRef pdf{"resource:r3", "data:application/pdf;base64,AAAA", ""};
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  // A permitted image without usable data and an image missing from the list give different
  // messages; r9 fails at the lookup, before any data is examined.
  const Case cases[] = {
      {"url source with address only", R"({"type":"url","url":"resource:r2"})",
       "模型图片需要可读取的图片数据"},
      {"file reference with address only", R"({"fileData":{"fileUri":"resource:r2"}})",
       "模型图片需要可读取的图片数据"},
      {"pdf is no image", R"({"type":"url","url":"resource:r3"})", "模型图片需要可读取的图片数据"},
      {"unknown url source", R"({"type":"url","url":"resource:r9"})", "模型图片未获准"},
  };
  for (const Case& c : cases) {
    auto r =
        ResolveProtocolPlaceholders({kPermittedData, kPermittedAddress, pdf}, J(c.value), true);
    EXPECT_EQ(Refusal(r), c.want) << c.name;
  }
  // An image not yet read is refused only once a placeholder needs it.
  const MediaRef unread{"resource:r4", " ", ""};
  EXPECT_EQ(Refusal(ResolveProtocolPlaceholders({unread}, J(R"(["resource:r4"])"), true)),
            "规划图片尚未读取成功");
  // Neither the unread image nor the key "bad" matters, since the value names no placeholder and
  // is returned before the list is read.
  auto untouched = ResolveProtocolPlaceholders({unread, {"bad", "", ""}}, J(R"({"a":[1]})"), true);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(WriteJson(*untouched), R"({"a":[1]})");
}

TEST(PlaceholdersTest, SplitDataURL) {
  DataURLParts png = SplitDataURL("data:image/png;base64,AAAA");
  EXPECT_TRUE(png.is_image);
  EXPECT_EQ(png.media_type, "image/png");
  EXPECT_EQ(png.payload, "AAAA");
  // Each text misses one condition in turn: an image media type, the ";base64," marker and the
  // "data:" prefix.
  for (const char* bad :
       {"data:application/pdf;base64,AA", "data:image/png,AA", "https://x/a.png"}) {
    EXPECT_FALSE(SplitDataURL(bad).is_image) << bad;
  }
}

}  // namespace
}  // namespace zolvex::protocol
