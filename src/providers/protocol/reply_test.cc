#include "providers/protocol/reply.h"

#include <gtest/gtest.h>

namespace zolvex::protocol {
namespace {

TEST(NormalizeStatusTest, MapsProviderWords) {
  struct Case {
    const char* word;
    const char* want;
  };
  const Case cases[] = {
      {" SUCCEEDED\n", "succeeded"},
      {"Canceled", "cancelled"},
      {"scheduing", "pending"},
      {"scheduling", ""},
      {"TASK_STATUS_FAIL", "failed"},
      {"in_progress", "processing"},
      {"expired", "failed"},
      {"finish", "succeeded"},
      {"aborted", "cancelled"},
      {"whatever", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeStatus(c.word), c.want) << c.word;
}

TEST(DecodeObjectTest, NullIsNoObjectAndOtherShapesFail) {
  auto null_body = DecodeObject("null");
  ASSERT_TRUE(null_body);
  EXPECT_FALSE(null_body->has_value());

  auto obj = DecodeObject(R"({"n":3,"list":[1,{"x":-2}]})");
  ASSERT_TRUE(obj && obj->has_value());
  EXPECT_TRUE((**obj).at("n").is_double());
  EXPECT_TRUE((**obj).at("list").as_array()[1].as_object().at("x").is_double());

  for (const char* bad : {"[1]", R"("s")", "{broken", ""}) {
    auto r = DecodeObject(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("protocol response is not JSON: "))
        << r.error().Text();
  }
}

TEST(ReplyHelpersTest, FirstStringSkipsNonTextAndBlanks) {
  json::object o{{"id", 12.0}, {"task_id", " t1 "}, {"blank", "  "}};
  EXPECT_EQ(FirstString(&o, {"id", "task_id"}), "t1");
  EXPECT_EQ(FirstString(&o, {"blank", "missing"}), "");
  EXPECT_EQ(FirstString(nullptr, {"id"}), "");
}

TEST(ReplyHelpersTest, CompactMapDropsOnlySystemZeroesAndBlanks) {
  json::object o{{"int0", 0},       {"neg", -3},   {"dbl0", 0.0},
                 {"blank", " "},    {"no", false}, {"empty", json::array()},
                 {"null", nullptr}, {"n", 2},      {"s", "x"}};
  json::object got = CompactMap(o);
  std::vector<std::string> keys;
  for (const auto& kv : got) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dbl0", "no", "empty", "n", "s"}));
  EXPECT_EQ(o.size(), 9u);
}

TEST(ReplyHelpersTest, MediaHelpers) {
  auto ref = [](std::string url, std::string data_url, std::string role) {
    MediaReference r;
    r.url = std::move(url);
    r.data_url = std::move(data_url);
    r.role = std::move(role);
    return r;
  };
  std::vector<MediaReference> refs = {ref("u1", "", "last_frame"), ref("", "d2", " first_frame "),
                                      ref(" ", "d3", "reference_image"), ref("", "", "")};
  VideoImages split = SplitVideoImages(refs);
  ASSERT_EQ(split.frames.size(), 2u);
  EXPECT_EQ(split.frames[0].data_url, "d2");
  EXPECT_EQ(split.frames[1].url, "u1");
  ASSERT_EQ(split.references.size(), 1u);
  ASSERT_EQ(split.others.size(), 1u);
  EXPECT_EQ(MediaValues(refs), (std::vector<std::string>{"u1", "d2", "d3"}));
  EXPECT_EQ(MediaRole(refs[1], "x"), "first_frame");
  EXPECT_EQ(MediaRole(refs[3], "reference_image"), "reference_image");

  EXPECT_EQ(DataMIME("data:;base64,AAAA"), "application/octet-stream");
  EXPECT_EQ(DataMIME("data:image/webp;base64,AAAA"), "image/webp");
  EXPECT_EQ(DataMIME("https://x/a;b"), "application/octet-stream");
  EXPECT_EQ(DataPayload("https://x/a,b"), "https://x/a,b");
  EXPECT_EQ(DataPayload("data:image/png;base64,QUJD,x"), "QUJD,x");
}

}  // namespace
}  // namespace zolvex::protocol
