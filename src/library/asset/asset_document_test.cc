/*
 * Runs the document functions on literal JSON and compares exact results: the message of a
 * refusal, the columns and payload of an accepted row, the bytes of the client form. The payload
 * guard comes first, then refused documents, accepted ones, and what clients receive. A fake clock
 * supplies the time, so defaulted times can be compared for equality. Messages are matched whole,
 * so rewording one means changing it here too.
 */
#include "library/asset/asset_document.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"

namespace zolvex::asset {
namespace {

std::string MessageOf(const Error& e) {
  const AppError* a = FindAppError(e);
  return a ? a->message : "not an AppError: " + e.Text();
}

// The extra text lands after the data object, at the top level, so when not empty it must begin
// with a comma.
std::string ImageDoc(std::string extra = "") {
  return R"({"kind":"image","title":"t","coverUrl":"","tags":[],"data":{"dataUrl":"",)"
         R"("storageKey":"resource:r1","width":0,"height":2,"bytes":3,"mimeType":"image/png"})" +
         extra + "}";
}

TEST(AssetDocumentTest, PayloadGuardSizeAndInlineMedia) {
  // 4 MB means 4 * 1024 * 1024 = 4194304 bytes, and that length still passes; one byte more is
  // refused. Spaces alone are not JSON, yet the guard accepts them, since syntax is not its
  // concern.
  std::string exact(4194304, ' ');
  EXPECT_TRUE(ValidateSyncedPayloadWithLimit(exact, "素材", 4));
  auto over = ValidateSyncedPayloadWithLimit(exact + " ", "素材", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(MessageOf(over.error()), "素材数据超过 4MB，请先把媒体文件保存到资源存储");
  const AppError* a = FindAppError(over.error());
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->reason, "invalid_argument");
  EXPECT_TRUE(ValidateSyncedPayloadWithLimit(exact + " ", "画布", 0));

  struct Case {
    std::string payload;
    bool refused;
  } cases[] = {
      {R"({"tags":[" DATA:IMAGE/png;base64,AAA"]})", true},
      {R"({"a":{"b":["x","data:Video/mp4;base64,AA"]}})", true},
      {R"({"note":"\u0064ata:audio/wav;base64,AA"})", true},  // escape hides the prefix
      {R"({"data:image/png":"plain text"})", false},          // member names are not values
      {R"({"url":"https://example.com/data:image/x"})", false},
      {R"({"note":"data:text/plain,hello"})", false},
      {R"({"broken": "data:image/png)", false},  // does not parse: the caller reports it
  };
  for (const Case& c : cases) {
    auto s = ValidateSyncedPayloadWithLimit(c.payload, "素材", 4);
    EXPECT_EQ(!s, c.refused) << c.payload;
    if (!s) {
      EXPECT_EQ(MessageOf(s.error()), "素材数据包含内嵌媒体，请先上传到资源存储");
    }
  }
}

TEST(AssetDocumentTest, InlineMediaIsFoundWhereverItsHintFalls) {
  // The scan reads the payload in blocks; an escape or a prefix cut by a
  // block end is found all the same. Each hint's telling byte is moved
  // over the block ends the scan may use.
  struct Hint {
    std::string text;
    size_t key;  // offset of the byte the scan looks for
  } hints[] = {
      {R"(\u0064ata:image/png;base64,AA)", 0},
      {"data:image/png;base64,AA", 10},
      {"DATA:VIDEO/mp4;base64,AA", 10},
  };
  const std::string head = R"({"pad":")";
  const std::string mid = R"(","note":")";
  for (const Hint& h : hints) {
    for (size_t block_end : {4096u, 16384u, 32768u, 65536u}) {
      for (size_t at = block_end - 12; at < block_end + 12; ++at) {
        // The padding is what is left of the target offset after the fixed text and the hint's
        // lead. For at = 4084 and key 10 it is 4084 - 8 - 10 - 10 = 4056 spaces, so the hint
        // starts at 4074 and its slash sits at 4084.
        const std::string doc =
            head + std::string(at - head.size() - mid.size() - h.key, ' ') + mid + h.text + "\"}";
        // Guards the test's own arithmetic: a misplaced hint would still be refused, and the block
        // ends would go untested.
        ASSERT_EQ(doc[at], h.text[h.key]);
        auto s = ValidateSyncedPayloadWithLimit(doc, "画布", 0);
        EXPECT_FALSE(s) << h.text << " at " << at;
      }
    }
  }
}

TEST(AssetDocumentTest, DeepDocumentIsAnAnswer) {
  std::string deep(10000, '[');
  deep += R"("data:image/png;base64,AA")";
  deep += std::string(10000, ']');
  auto s = ValidateSyncedPayloadWithLimit(deep, "画布", 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(MessageOf(s.error()), "画布数据包含内嵌媒体，请先上传到资源存储");
  // The escape spells a plain letter A, so there is no inline media to report whether or not text
  // this deep parses, and the guard answers Ok.
  std::string deeper(20000, '[');
  EXPECT_TRUE(
      ValidateSyncedPayloadWithLimit(deeper + "\"\\u0041\"" + std::string(20000, ']'), "画布", 4));
}

// The order of the checks is tested too: the image with title 5 also has no source in its data,
// yet the title is reported. Kinds are matched by case, so "Image" is unknown. Absent tags get one
// message, null or string tags another. The two id cases are one character over their limits.
TEST(AssetDocumentTest, DocumentRefusals) {
  struct Case {
    std::string doc;
    std::string message;
  } cases[] = {
      {"[]", "素材数据格式错误"},
      {R"({"kind":"Image","title":"","coverUrl":"","tags":[],"data":{}})", "不支持的素材类型"},
      {R"({"kind":"image","title":5,"coverUrl":"","tags":[],"data":{}})", "素材数据格式错误"},
      {R"({"kind":"text","title":"","coverUrl":"","data":{"content":""}})", "素材缺少 tags 字段"},
      {R"({"kind":"text","title":"","coverUrl":"","tags":null,"data":{"content":""}})",
       "素材 tags 必须是字符串数组"},
      {R"({"kind":"text","title":"","coverUrl":"","tags":"a","data":{"content":""}})",
       "素材 tags 必须是字符串数组"},
      {R"({"kind":"text","title":"","coverUrl":"","tags":[],"data":{}})", "素材缺少 content 字段"},
      {R"({"kind":"text","title":"","coverUrl":"","tags":[],"data":[]})",
       "素材字段 data 必须是对象"},
      {R"({"kind":"text","title":"","tags":[],"data":{"content":""}})", "素材缺少 coverUrl 字段"},
      {R"({"kind":"entity","title":"","coverUrl":"","tags":[],"data":{"definition":null}})",
       "素材字段 definition 必须是对象"},
      {R"({"kind":"image","title":"","coverUrl":"","tags":[],"data":{"dataUrl":" "}})",
       "图片素材缺少 dataUrl 或 storageKey"},
      {R"({"kind":"video","title":"","coverUrl":"","tags":[],"data":{"url":3}})",
       "素材字段 url 必须是字符串"},
      {R"({"kind":"video","title":"","coverUrl":"","tags":[],"data":{"url":"u","width":null}})",
       "素材字段 width 必须是数字"},
      {R"({"kind":"video","title":"","coverUrl":"","tags":[],"data":{"url":"u","width":-1}})",
       "素材字段 width 必须是非负数字"},
      {R"({"kind":"audio","title":"","coverUrl":"","tags":[],"data":{"url":"u","bytes":1,"mimeType":" "}})",
       "素材字段 mimeType 不能为空"},
      {R"({"kind":"model","title":"","coverUrl":"","tags":[],"data":{"url":"u","bytes":1,"mimeType":"m"}})",
       "素材缺少 fileName 字段"},
      {R"({"id":")" + std::string(81, 'a') +
           R"(","kind":"text","title":"","coverUrl":"","tags":[],"data":{"content":""}})",
       "素材 ID 不能超过 80 个字符"},
      {R"({"primaryVersionId":")" + std::string(37, 'a') +
           R"(","kind":"text","title":"","coverUrl":"","tags":[],"data":{"content":""}})",
       "素材主版本 ID 不能超过 36 个字符"},
  };
  testing::FakeClock clock;
  for (const Case& c : cases) {
    auto row = AssetFromJSON("u1", c.doc, clock);
    ASSERT_FALSE(row) << c.doc;
    EXPECT_EQ(MessageOf(row.error()), c.message) << c.doc;
  }
}

TEST(AssetDocumentTest, RowFromDocument) {
  testing::FakeClock clock;
  std::string id80;
  // This character takes three bytes in UTF-8, so the id is 240 bytes but 80 characters; the limit
  // must count characters.
  for (int i = 0; i < 80; ++i) id80 += "素";
  // The padded id, kind, title and folderId come out trimmed in the row. A null coverUrl is
  // accepted, and a storageKey is enough without a dataUrl.
  auto row = AssetFromJSON(
      "u1",
      R"({"zeta":{"b":1.50,"a":2},"id":"  )" + id80 +
          R"(  ","kind":" image ","title":" T ","coverUrl":null,"tags":[],"folderId":" f ",)"
          R"("updatedAt":"2026-03-01T10:00:00.5+02:00","data":{"storageKey":"resource:r1",)"
          R"("width":0,"height":2,"bytes":3,"mimeType":"image/png"}})",
      clock);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->id, id80);
  EXPECT_EQ(row->kind, "image");
  EXPECT_EQ(row->title, "T");
  EXPECT_EQ(row->folder_id, "f");
  EXPECT_EQ(row->status, "confirmed");
  // With no createdAt in the document the clock's time is used; updatedAt is converted to UTC,
  // 10:00 at +02:00 becoming 08:00.
  EXPECT_EQ(row->created_at, clock.Now());
  EXPECT_EQ(FormatRfc3339(row->updated_at), "2026-03-01T08:00:00.5Z");
  // Top-level members sorted, nested values byte for byte, "id" the final id.
  auto doc = ParseJsonObject(row->payload_json);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("id").as_string(), id80);
  EXPECT_NE(row->payload_json.find(R"("zeta":{"b":1.50,"a":2})"), std::string::npos);
  EXPECT_LT(row->payload_json.find("\"coverUrl\""), row->payload_json.find("\"data\""));

  // A blank id counts as none: a new one is made, and row and payload must agree on it.
  auto fresh = AssetFromJSON("u1", ImageDoc(R"(,"id":"  ")"), clock);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->id.empty());
  EXPECT_EQ(ParseJsonObject(fresh->payload_json)->at("id").as_string(), fresh->id);
}

TEST(AssetDocumentTest, ClientForm) {
  testing::FakeClock clock;
  model::Asset row;
  row.created_at = clock.Now();
  row.payload_json = "  ";
  EXPECT_EQ(ClientAssetPayload(row, clock), "");
  row.payload_json = " not json ";
  EXPECT_EQ(ClientAssetPayload(row, clock), "not json");

  // The locator is trimmed around and after its prefix, leaving r9 for the cover path. Zero width
  // and absent height both become 1, and createdAt comes from the row.
  row.payload_json =
      R"({"kind":"image","data":{"dataUrl":"","storageKey":" resource: r9 ","width":0}})";
  auto out = ParseJsonObject(ClientAssetPayload(row, clock));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("coverUrl").as_string(), "/api/resources/r9/file");
  EXPECT_EQ(out->at("data").at("width").as_int64(), 1);
  EXPECT_EQ(out->at("data").at("height").as_int64(), 1);
  EXPECT_TRUE(out->at("tags").as_array().empty());
  EXPECT_EQ(out->at("createdAt").as_string(), FormatRfc3339(clock.Now()));

  // The locator's prefix is matched by case, so this one yields an empty cover; existing tags are
  // kept.
  row.payload_json = R"({"kind":"image","data":{"storageKey":"Resource:r9"},"tags":["x"]})";
  out = ParseJsonObject(ClientAssetPayload(row, clock));
  EXPECT_EQ(out->at("coverUrl").as_string(), "");
  EXPECT_EQ(out->at("tags").as_array().size(), 1u);
}

// Stored payloads and the client form are compared as text by the page and
// by history, so their bytes are fixed: top-level members sorted by their
// decoded names, each written again with the kernel's escaping, values as
// they came.
TEST(AssetDocumentTest, StoredAndClientFormsKeepTheirBytes) {
  testing::FakeClock clock;
  auto row =
      AssetFromJSON("u1",
                    R"({ "title" : " T\u00e9 " , "kind":"text","coverUrl":"","tags":[ "1" , "2" ],)"
                    R"("caf\u00e9":"<b>","a\"q":{"z":1.50} ,"data":{"content":"x"},"id":"a1"})",
                    clock);
  ASSERT_TRUE(row) << row.error().Text();
  // Names are decoded and written again, so the escaped e-acute in a name becomes raw UTF-8, while
  // the title value keeps its escape and its spaces. Space between members goes; space inside the
  // tags array stays.
  EXPECT_EQ(
      row->payload_json,
      "{\"a\\\"q\":{\"z\":1.50},\"caf\xc3\xa9\":\"<b>\",\"coverUrl\":\"\","
      "\"data\":{\"content\":\"x\"},\"id\":\"a1\",\"kind\":\"text\",\"tags\":[ \"1\" , \"2\" ],"
      "\"title\":\" T\\u00e9 \"}");

  model::Asset stored;
  stored.created_at = *ParseTime("2026-12-15T03:04:05Z");
  stored.updated_at = stored.created_at;
  stored.payload_json = R"( {"kind":"image","z":"\u2028","data":{"width":2,"height":0}} )";
  // A data object that needed a change is written again with its members sorted: height, raised
  // from 0 to 1, now precedes width. The untouched z keeps its escape.
  EXPECT_EQ(ClientAssetPayload(stored, clock),
            R"({"coverUrl":"","createdAt":"2026-12-15T03:04:05Z","data":{"height":1,"width":2},)"
            R"("kind":"image","tags":[],"updatedAt":"2026-12-15T03:04:05Z","z":"\u2028"})");
}

}  // namespace
}  // namespace zolvex::asset
