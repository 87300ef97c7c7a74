// The stored form of conversation documents: what a save keeps, drops and
// refuses, and that the same content always gives the same bytes.
#include "workbench/conversation/document.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/kernel/json.h"

namespace zolvex::conversation {
namespace {

// Turns a refusal into text beginning "error: " instead of reading an empty result, so a case that
// unexpectedly fails shows its reason in the EXPECT_EQ output.
std::string Stored(std::string_view path, std::string_view body) {
  auto got = NormalizeDocument(path, body);
  if (!got) return "error: " + got.error().Text();
  return got->stored;
}

// The reverse of Stored: an accepted body comes back as "stored: ..." and so can match no expected
// message. Status and reason are checked here once for the tables below. They use EXPECT because a
// fatal ASSERT can't be used in a function that returns a value.
std::string Refusal(std::string_view path, std::string_view body) {
  auto got = NormalizeDocument(path, body);
  if (got) return "stored: " + got->stored;
  const Error* e = got.error().As<Error>();
  if (e == nullptr) return "not a conversation error: " + got.error().Text();
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->reason, "invalid_argument");
  return e->message;
}

// The blanks around the id are trimmed before it is compared with the path, so " c1 " agrees with
// "c1". The list and the title are filled in although the body has neither.
TEST(ConversationDocumentTest, AnIDAloneGetsTheDefaultsInKeyOrder) {
  auto got = NormalizeDocument("c1", R"({"id":" c1 "})");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->id, "c1");
  EXPECT_EQ(got->stored, R"({"id":"c1","messages":[],"title":"新创作"})");
}

TEST(ConversationDocumentTest, MembersAreKeptNormalisedAndWrittenInOneForm) {
  struct Case {
    const char* body;
    const char* stored;
  };
  // The expected texts are compared byte for byte, so a row also fixes key order and number
  // spelling: 1e2 must come out as 100 and 2.0 as 2. Rows with upper-case or padded prefixes, such
  // as " DATA:", show that temporary media is recognised after trimming and lower-casing.
  const Case cases[] = {
      // Nested keys sorted, white space gone, numbers in their shortest form.
      {R"({ "title":"  标题 ", "id":"c1", "z":{"b":1.50,"a":[1e2, 2.0, -0.5]} })",
       R"({"id":"c1","messages":[],"title":"标题","z":{"a":[100,2,-0.5],"b":1.5}})"},
      // Null and blank optional members stay as they were.
      {R"({"id":"c1","zadavuId":"","messages":[{"id":"m1","role":" user ","mode":" ","taskIds":null}]})",
       R"({"id":"c1","messages":[{"id":"m1","mode":" ","role":"user","taskIds":null}],"title":"新创作","zadavuId":""})"},
      {R"({"id":"c1","zadavuId":null})",
       R"({"id":"c1","messages":[],"title":"新创作","zadavuId":null})"},
      {R"({"id":"c1","zadavuId":" z-1 ","messages":[{"id":" m1","role":"assistant","mode":" image "}]})",
       R"({"id":"c1","messages":[{"id":"m1","mode":"image","role":"assistant"}],"title":"新创作","zadavuId":"z-1"})"},
      // Repeated task ids keep their first place.
      {R"({"id":"c1","messages":[{"id":"m1","role":"user","taskIds":["t1"," t1 ","t2"]}]})",
       R"({"id":"c1","messages":[{"id":"m1","role":"user","taskIds":["t1","t2"]}],"title":"新创作"})"},
      // A token is no credential; thumbnails in data: form leave, notes keep them.
      {R"({"id":"c1","messages":[{"id":"m1","role":"user","token":"x","thumbnail_url":"data:image/png;base64,AA","note":"data:x"}]})",
       R"({"id":"c1","messages":[{"id":"m1","note":"data:x","role":"user","token":"x"}],"title":"新创作"})"},
      // Result lists keep only lasting addresses; a list under "url" keeps all.
      {R"({"id":"c1","resultUrls":["blob:x","https://a/b"," DATA:image/png;base64,AA"],"url":["blob:y"]})",
       R"({"id":"c1","messages":[],"resultUrls":["https://a/b"],"title":"新创作","url":["blob:y"]})"},
      // An attachment that can be restored loses its temporary address.
      {R"({"id":"c1","messages":[{"id":"m1","role":"user","attachments":[{"storageKey":"k","url":"blob:abc","name":"n"},{}]}]})",
       R"({"id":"c1","messages":[{"attachments":[{"name":"n","storageKey":"k"},{}],"id":"m1","role":"user"}],"title":"新创作"})"},
      {R"({"id":"c1","a":{"image_url":"blob:q","b":[{"src":"data:1","k":1}]},"_____________________u_r_l_":"Blob:z"})",
       R"({"a":{"b":[{"k":1}]},"id":"c1","messages":[],"title":"新创作"})"},
  };
  // The blank path leaves out the comparison with the body's id; that mismatch has its own row
  // among the refusals.
  for (const Case& c : cases) EXPECT_EQ(Stored("", c.body), c.stored) << c.body;
}

// One character over kMaxTitleChars, in a script where characters and bytes differ, so a limit
// counted in bytes would show.
TEST(ConversationDocumentTest, TitlesAreCutAtCharactersNotBytes) {
  std::string title;
  for (int i = 0; i < 121; ++i) title += "字";
  auto got = NormalizeDocument("", R"({"id":"c1","title":")" + title + "\"}");
  ASSERT_TRUE(got) << got.error().Text();
  auto doc = ParseJsonObject(got->stored);
  ASSERT_TRUE(doc);
  // The character takes three bytes in UTF-8: 121 of them are 363 bytes, and the kept 120 are 360.
  // A cut at 120 bytes would leave 40 characters.
  EXPECT_EQ(std::string((*doc)["title"].get_string()), title.substr(0, 120 * 3));
  EXPECT_EQ(Stored("", R"({"id":"c1","title":"   "})"),
            R"({"id":"c1","messages":[],"title":"新创作"})");
}

// The message is the part of a refusal that tells the cases apart, since status and reason are the
// same throughout. An absent id counts as invalid, while a blank one counts as missing.
TEST(ConversationDocumentTest, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* path;
    std::string body;
    const char* message;
  };
  // Made of plain letters, so its length is the reason for the refusal.
  const std::string long_id(81, 'a');
  // Ids are compared after trimming, which is why "m1" and " m1 " collide as duplicates. A
  // storageKey of blanks counts as no storage reference, so the attachment's "blob:" address is
  // refused instead of dropped.
  const Case cases[] = {
      {"", "  \n", "缺少对话内容"},
      {"", "{", "对话内容不是有效 JSON"},
      {"", "[1]", "对话内容必须是对象"},
      {"", R"({"id":5})", "对话标识无效"},
      {"", R"({})", "对话标识无效"},
      {"", R"({"id":"  "})", "缺少对话标识"},
      {"", R"({"id":")" + long_id + "\"}", "对话标识无效"},
      {"", R"({"id":"a b"})", "对话标识无效"},
      {"", R"({"id":"a/b"})", "对话标识无效"},
      {"", R"({"id":"é"})", "对话标识无效"},
      {"c2", R"({"id":"c1"})", "对话标识与路径不一致"},
      {"", R"({"id":"c1","title":3})", "对话标题无效"},
      {"", R"({"id":"c1","zadavuId":"x y"})", "画布标识无效"},
      {"", R"({"id":"c1","messages":{}})", "消息列表无效"},
      {"", R"({"id":"c1","messages":[1]})", "消息必须是对象"},
      {"", R"({"id":"c1","messages":[{"role":"user"}]})", "消息标识无效"},
      {"", R"({"id":"c1","messages":[{"id":"","role":"user"}]})", "缺少消息标识"},
      {"", R"({"id":"c1","messages":[{"id":"m1","role":"user"},{"id":" m1 ","role":"user"}]})",
       "消息标识重复"},
      {"", R"({"id":"c1","messages":[{"id":"m1","role":"system"}]})", "消息角色无效"},
      {"", R"({"id":"c1","messages":[{"id":"m1"}]})", "消息角色无效"},
      {"", R"({"id":"c1","messages":[{"id":"m1","role":"user","mode":"audio"}]})", "对话模式无效"},
      {"", R"({"id":"c1","messages":[{"id":"m1","role":"user","taskIds":"t1"}]})", "任务列表无效"},
      {"", R"({"id":"c1","messages":[{"id":"m1","role":"user","taskIds":[" "]}]})", "缺少任务标识"},
      {"", R"({"id":"c1","messages":[{"id":"m1","role":"user","taskIds":[1]}]})", "任务标识无效"},
      {"", R"({"id":"c1","messages":[{"id":"m1","role":"user","attachments":["x"]}]})",
       "附件必须是对象"},
      {"", R"({"id":"c1","messages":[{"id":"m1","role":"user","attachments":[{"url":"blob:x"}]}]})",
       "附件没有可恢复的存储引用"},
      {"",
       R"({"id":"c1","messages":[{"id":"m1","role":"user","attachments":[{"storageKey":" ","url":"blob:x"}]}]})",
       "附件没有可恢复的存储引用"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.path, c.body), c.message) << c.body;
}

// The key names vary in case, separators and surrounding blanks, so the match can't be a plain
// comparison of the spelling.
TEST(ConversationDocumentTest, CredentialsAnywhereRefuseTheWholeDocument) {
  for (const char* key :
       {"X-API-Key", "Authorization", "client_secret", "refreshToken", "Set-Cookie", " api-key "}) {
    // The key sits inside an object, a list and another object below a message's "data", so a
    // check of the top level or of known members alone would miss it.
    std::string body = std::string(R"({"id":"c1","messages":[{"id":"m1","role":"user",)") +
                       R"("data":{"deep":[{"headers":{")" + key + R"(":"v"}}]}}]})";
    EXPECT_EQ(Refusal("", body), "对话内容不能包含凭据") << key;
  }
  // Names close to the refused ones that must still be accepted. Widening the key match to
  // anything containing "token" or "secret" would break these.
  for (const char* key : {"token", "apiSecret", "idToken", "image-url"}) {
    std::string body = std::string(R"({"id":"c1",")") + key + R"(":"v"})";
    EXPECT_TRUE(NormalizeDocument("", body)) << key;
  }
}

TEST(ConversationDocumentTest, TheSizeLimitsHoldAtTheirBounds) {
  // Exactly the raw limit passes the raw test and then fails on the stored form.
  std::string filler(kMaxBodyBytes - 64, ' ');
  // The text around the filler is 20 bytes: 18 up to the opening quote of the value and 2 to close
  // it. The body is therefore exactly kMaxBodyBytes long, but its stored form is far above the 4
  // MiB of kMaxStoredBytes.
  std::string body = R"({"id":"c1","pad":")" + std::string(kMaxBodyBytes - 20, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  EXPECT_EQ(Refusal("", body), "对话内容过大");
  // The object is 11 bytes and the filler 64 short of the limit, so the resize adds the last 53
  // blanks. The blanks vanish from the stored form, which stays tiny.
  std::string padded = R"({"id":"c1"})" + filler;
  padded.resize(kMaxBodyBytes, ' ');
  EXPECT_EQ(Stored("", padded), R"({"id":"c1","messages":[],"title":"新创作"})");
  // One blank too many is refused although the content is unchanged: the raw limit counts the
  // bytes as sent.
  padded.push_back(' ');
  EXPECT_EQ(Refusal("", padded), "对话内容过大");
}

TEST(ConversationDocumentTest, DeepNestingIsStoredWithoutRecursion) {
  // Makes 8000 nested levels below the outer object, which both the parser and the writer of the
  // stored form have to take.
  const int depth = 4000;  // an object and a list per level
  std::string body = R"({"id":"c1","deep":)";
  for (int i = 0; i < depth; ++i) body += R"({"a":[)";
  body += "1";
  for (int i = 0; i < depth; ++i) body += "]}";
  body += "}";
  auto got = NormalizeDocument("", body);
  ASSERT_TRUE(got) << got.error().Text();
  // Looks for the two innermost levels, which shows that the bottom of the tree was written in
  // full.
  EXPECT_NE(got->stored.find(R"({"a":[{"a":[1]}]})"), std::string::npos);

  // Deeper than the parser takes: refused, never a crash.
  std::string deeper =
      R"({"id":"c1","deep":)" + std::string(20000, '[') + "1" + std::string(20000, ']') + "}";
  // Too much depth is reported with the same message as broken JSON.
  EXPECT_EQ(Refusal("", deeper), "对话内容不是有效 JSON");
}

// The two bodies differ in white space, in member order at both levels and in 1 against 1.0. Put
// relies on this equality to recognise a repeated save.
TEST(ConversationDocumentTest, OneContentGivesOneHash) {
  auto a = NormalizeDocument("", R"({"id":"c1","b":{"y":1,"x":[true,null]},"title":"t"})");
  auto b = NormalizeDocument(
      "c1", "{\n \"title\" : \"t\",\n \"b\":{\"x\":[true, null],\"y\":1.0},\"id\":\"c1\"}");
  ASSERT_TRUE(a && b);
  // Compared before the hashes, because a difference here prints the two texts, while differing
  // hashes would say nothing about the cause.
  EXPECT_EQ(a->stored, b->stored);
  EXPECT_EQ(DocumentHash(a->stored), DocumentHash(b->stored));
  EXPECT_EQ(DocumentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zolvex::conversation
