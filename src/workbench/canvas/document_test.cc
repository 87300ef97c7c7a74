#include "workbench/canvas/document.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/time_text.h"

namespace zolvex::canvas {
namespace {

TEST(DocumentTest, RawMembersKeepNestedTextAndNumbers) {
  auto m = ParseRawObject(
      R"( { "b" : { "n" : 1.0, "big": 123456789012345678901234567890 , "s":"a b\"}" },
            "a": [1, 2 ,{"x":[]}], "b2": -0.0e1, "a":"last" } )");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(
      EncodeRawObject(*m),
      R"({"a":"last","b":{"n":1.0,"big":123456789012345678901234567890,"s":"a b\"}"},"b2":-0.0e1})");
  EXPECT_TRUE(ParseRawObject("null").error().Is(kErrNotObject));
  EXPECT_TRUE(ParseRawObject("[1]").error().Is(kErrNotObject));
  EXPECT_FALSE(ParseRawObject("{\"a\":1,}"));
  EXPECT_FALSE(ParseRawObject("{\"a\":1} x"));
}

// A string ends at the first quote not escaped by an odd run of backslashes
// right before it; the runs here are of zero to four backslashes, at the
// start of a string, in its middle and at its end.
TEST(DocumentTest, RawMembersEndStringsAtTheUnescapedQuote) {
  for (const char* value :
       {R"("")", R"("\\")", R"("\"")", R"("\\\"")", R"("\\\\")", R"("a\\\\\"b\\")", R"("\"\\\\\\")",
        R"("x\\\"y\"z")", R"(["\\",",\"]",{"k\\":"\\\\"}])"}) {
    const std::string doc = std::string(R"({"a":)") + value + R"(,"k\"ey":"v\\","z":1})";
    auto m = ParseRawObject(doc);
    ASSERT_TRUE(m) << doc << ": " << m.error().Text();
    EXPECT_EQ((*m)["a"], value) << doc;
    EXPECT_EQ((*m)["k\"ey"], R"("v\\")") << doc;
    EXPECT_EQ((*m)["z"], "1") << doc;
    EXPECT_EQ(m->size(), 3u) << doc;
  }
  EXPECT_EQ(RawArrayLength(R"(["\\", "\"", "a,\\\"b", "\\\\"])"), 4);
}

TEST(DocumentTest, GraphArrays) {
  for (const char* doc : {R"({})", R"({"nodes":{},"connections":null})", R"({"nodes":"x"})"}) {
    auto m = ParseRawObject(doc);
    ASSERT_TRUE(m);
    EnsureGraphArrays(*m);
    EXPECT_EQ((*m)["nodes"], "[]") << doc;
    EXPECT_EQ((*m)["connections"], "[]") << doc;
  }
  EXPECT_EQ(RawArrayLength(R"([1, {"a":[2,3]}, "x,y", [] ])"), 4);
  EXPECT_EQ(RawArrayLength("[]"), 0);
  EXPECT_EQ(RawArrayLength("{}"), std::nullopt);
}

TEST(DocumentTest, ComparisonFormIgnoresBookkeepingAndKeyOrder) {
  auto a = ComparisonForm(
      R"({"revision":3,"viewport":{"x":1},"updatedAt":"t1","createdAt":"c","n":{"b":1.50,"a":[{"z":1,"y":2}]}})");
  auto b = ComparisonForm(
      R"({"n":{"a":[{"y":2,"z":1}],"b":1.50},"revision":4,"viewport":{"x":9},"remoteContentHash":"h"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, R"({"n":{"a":[{"y":2,"z":1}],"b":1.50}})");
  // Numbers compare as written: 1.5 and 1.50 differ.
  EXPECT_NE(*ComparisonForm(R"({"n":1.5})"), *ComparisonForm(R"({"n":1.50})"));
  // Nested bookkeeping-named keys are content.
  EXPECT_NE(*ComparisonForm(R"({"n":{"revision":1}})"), *ComparisonForm(R"({"n":{"revision":2}})"));
}

TEST(DocumentTest, ClientTimesAndRowForm) {
  auto t = ParseClientTime(" 2025-03-01T08:00:00.5+08:00 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRfc3339(*t), "2025-03-01T00:00:00.5Z");
  EXPECT_TRUE(ParseClientTime("2025-03-01T00:00:00Z"));
  for (const char* bad : {"", "yesterday", "2025-03-01", "2025-03-01 00:00:00"}) {
    EXPECT_FALSE(ParseClientTime(bad)) << bad;
  }
  model::ZadavuProject row;
  row.id = "z";
  row.title = "T";
  row.revision = 7;
  row.payload_json = R"({"id":"other","revision":1,"nodes":{},"keep":1.0})";
  auto form = RowForm(row);
  ASSERT_TRUE(form);
  EXPECT_EQ(
      *form,
      R"({"connections":[],"createdAt":"1970-01-01T00:00:00Z","folderId":"","id":"z","keep":1.0,"nodes":[],"projectId":"","revision":7,"title":"T","updatedAt":"1970-01-01T00:00:00Z"})");
  // Whatever a stored document is when it does not read as an object, the
  // reader refuses it as the stored data's fault (a 400), not as its own.
  for (const char* stored : {"null", "", "{\"id\":\"z\",\"nodes\":[", "[1]", "7", "{} trailing"}) {
    row.payload_json = stored;
    auto bad = RowForm(row);
    ASSERT_FALSE(bad) << stored;
    const AppError* app = FindAppError(bad.error());
    ASSERT_NE(app, nullptr) << stored << ": " << bad.error().Text();
    EXPECT_EQ(app->status, 400) << stored;
    EXPECT_EQ(app->message, "画布数据格式错误") << stored;
  }
}

// Stored documents and the comparison form of history are compared as text.
// The stored form writes its top-level keys again with the kernel's escaping
// (a key "\u00e9" comes back as the character) and keeps values as they came;
// the comparison form writes every key and string again ("\/" as "/").
TEST(DocumentTest, EncodedAndComparisonFormsKeepTheirBytes) {
  auto m = ParseRawObject(R"({"k\"ey":"v\/\u00e9","caf\u00e9":1,"\u0001":[ ],"<&>":{}})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(EncodeRawObject(*m),
            "{\"\\u0001\":[],\"<&>\":{},\"caf\xc3\xa9\":1,\"k\\\"ey\":\"v\\/\\u00e9\"}");
  EXPECT_EQ(EncodeRawObject({}), "{}");
  auto c = ComparisonForm(
      R"({"z":"v\/\u00e9\u2028","k\"ey":[{"b":"\t","a":null}],"revision":1,"e":{},"l":[]})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*c,
            "{\"e\":{},\"k\\\"ey\":[{\"a\":null,\"b\":\"\\t\"}],\"l\":[],"
            "\"z\":\"v/\xc3\xa9\\u2028\"}");
}

// The value comparison of history agrees with comparing comparison forms.
TEST(DocumentTest, SameComparisonContentAgreesWithComparisonForms) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"({"n":{"b":1,"a":[1,"x"]}})", R"({"n":{"b":1,"a":[1,"x"]}})", true},
      {R"({"n":{"b":1,"a":[{"z":1,"y":2}]}})", R"({"n":{"a":[{"y":2,"z":1}],"b":1}})", true},
      {R"({"n":1,"revision":3,"viewport":{"x":1},"updatedAt":"t","createdAt":"c"})",
       R"({"n":1,"revision":4,"remoteContentHash":"h"})", true},
      {R"({"n":{"revision":1}})", R"({"n":{"revision":2}})", false},
      {R"({"n":1.5})", R"({"n":1.50})", false},
      {R"({"n":["\u0041","\/","caf\u00e9"]})", R"({"n":["A","/","café"]})", true},
      {R"({"n":{"caf\u00e9":1,"k\"":2}})", R"({"n":{"k\"":2,"café":1}})", true},
      {R"({"n":{"a":1,"a":2}})", R"({"n":{"a":2}})", true},
      {R"({"n":{"a":1,"a":2}})", R"({"n":{"a":1}})", false},
      {R"({"n":[1,2]})", R"({"n":[2,1]})", false},
      {R"({"n":[1,2]})", R"({"n":[1,2,3]})", false},
      {R"({"n":{"a":1}})", R"({"n":{"a":1,"b":null}})", false},
      {R"({"n":1})", R"({"n":1,"m":1})", false},
      {R"({"n":"1"})", R"({"n":1})", false},
      {R"({"n":null})", R"({"n":{}})", false},
      {R"({"n":[]})", R"({"n":{}})", false},
      {R"({"n":true})", R"({"n":false})", false},
      {R"({"n":{"x":[{"t":"a\"b"}]}})", R"({"n":{"x":[{"t":"a\"c"}]}})", false},
      {R"({"n":{"x":[{"t":"a\"b"}]},"z":[[]]})", R"({"z":[[]],"n":{"x":[{"t":"a\u0022b"}]}})",
       true},
  };
  for (const Case& c : cases) {
    auto a = ParseRawObject(c.a);
    auto b = ParseRawObject(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    auto fa = ComparisonForm(EncodeRawObject(*a));
    auto fb = ComparisonForm(EncodeRawObject(*b));
    ASSERT_TRUE(fa && fb);
    EXPECT_EQ(*fa == *fb, c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameComparisonContent(*a, *b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameComparisonContent(*b, *a), c.same) << c.b << " / " << c.a;
  }
}

// The member views of the save read and write a document as the copying
// members do: the same values, the same text written back, the same
// refusals, and the array lengths counted while scanning equal to a count
// of the value alone.
TEST(DocumentTest, MemberViewsAgreeWithRawMembers) {
  const char* docs[] = {
      R"({})",
      R"( { "b" : { "n" : 1.0, "s":"a b\"}" }, "a": [1, 2 ,{"x":[]}], "a":"last" } )",
      R"({"nodes":[ ],"connections":[[],[1]],"e":[{"k":[1,2]},"x,y"],"n":[ "a" , "b" ]})",
      R"({"k\"ey":"v\/\u00e9","caf\u00e9":1,"\u0001":[ ],"<&>":{},"t":true,"z":null})",
      R"({"nodes":{"a":1},"connections":"x","deep":[[[["\\"]]]],"s":"\\\"","w":-0.0e1 })",
      "{\"tab\":\t[1,\n2]\r\n}",
  };
  for (const char* doc : docs) {
    auto raw = ParseRawObject(doc);
    auto views = ParseRawObjectViews(doc);
    ASSERT_TRUE(raw) << doc;
    ASSERT_TRUE(views) << doc << ": " << views.error().Text();
    ASSERT_EQ(views->members().size(), raw->size()) << doc;
    for (const auto& [key, value] : *raw) {
      const std::string_view* v = views->Find(key);
      ASSERT_NE(v, nullptr) << doc << " " << key;
      EXPECT_EQ(*v, value) << doc << " " << key;
      EXPECT_EQ(views->ArrayLength(key), RawArrayLength(value)) << doc << " " << key;
    }
    const std::string encoded = EncodeRawObject(*raw);
    EXPECT_EQ(EncodeRawMemberViews(*views), encoded) << doc;
    // The scan of a text known to be valid gives the same views.
    auto valid = ParseValidRawObjectViews(doc);
    ASSERT_TRUE(valid) << doc;
    ASSERT_EQ(valid->members().size(), views->members().size()) << doc;
    for (const auto& [key, member] : views->members()) {
      const std::string_view* v = valid->Find(key);
      ASSERT_NE(v, nullptr) << doc << " " << key;
      EXPECT_EQ(*v, member.text) << doc << " " << key;
      EXPECT_EQ(valid->ArrayLength(key), views->ArrayLength(key)) << doc << " " << key;
    }
    EXPECT_EQ(EncodeRawMemberViews(*valid), encoded) << doc;
    EXPECT_EQ(EncodedRawMemberViewsSize(*views), encoded.size()) << doc;
    EXPECT_TRUE(EncodesAs(*views, encoded)) << doc;
    EXPECT_FALSE(EncodesAs(*views, encoded + " ")) << doc;
    EXPECT_FALSE(EncodesAs(*views, encoded.substr(0, encoded.size() - 1))) << doc;
    std::string changed = encoded;
    changed[changed.size() / 2] ^= 1;
    EXPECT_FALSE(EncodesAs(*views, changed)) << doc;
    // A buffer that held a longer text is written over.
    std::string buffer(3 * encoded.size() + 64, 'x');
    EncodeRawMemberViewsInto(*views, buffer);
    EXPECT_EQ(buffer, encoded) << doc;

    // The row form, written from the views, is RowForm's.
    model::ZadavuProject row;
    row.id = "z";
    row.title = "T \"q\"";
    row.project_id = "p";
    row.revision = 4;
    row.payload_json = doc;
    auto form = RowForm(row);
    ASSERT_TRUE(form) << doc;
    ApplyRowFields(*views, row);
    EXPECT_EQ(EncodeRawMemberViews(*views), *form) << doc;
  }
  for (const char* bad : {"null", "[1]", "{\"a\":1,}", "{\"a\":1} x", "", "{\"a\":tru}"}) {
    auto raw = ParseRawObject(bad);
    auto views = ParseRawObjectViews(bad);
    ASSERT_FALSE(raw) << bad;
    ASSERT_FALSE(views) << bad;
    EXPECT_EQ(views.error().Text(), raw.error().Text()) << bad;
    EXPECT_EQ(views.error().Is(kErrNotObject), raw.error().Is(kErrNotObject)) << bad;
  }
}

// Views taken of a record see its values and are changed apart from it, and
// a value set on the record is kept by it, not by the text it was read from.
TEST(DocumentTest, MemberViewsKeepSetValuesAndCopyApart) {
  std::string text = R"({"a":[1,2],"b":"x"})";
  auto views = ParseRawObjectViews(text);
  ASSERT_TRUE(views);
  views->Set("c", std::string("{\"k\":1}"));
  views->Set("c", std::string("[3]"));
  views->SetView("d", "true");
  views->Erase("b");
  RawMemberViews copy = views->Views();
  copy.Set("a", "0");
  copy.Erase("c");
  EXPECT_EQ(EncodeRawMemberViews(*views), R"({"a":[1,2],"c":[3],"d":true})");
  EXPECT_EQ(EncodeRawMemberViews(copy), R"({"a":0,"d":true})");
  EXPECT_EQ(views->ArrayLength("a"), 2);
  EXPECT_EQ(views->ArrayLength("c"), 1);
  EXPECT_EQ(views->ArrayLength("d"), std::nullopt);
  EXPECT_EQ(views->ArrayLength("missing"), std::nullopt);
  RawMemberViews moved = std::move(*views);
  EXPECT_EQ(EncodeRawMemberViews(moved), R"({"a":[1,2],"c":[3],"d":true})");
}

// The value comparison of history gives the same answers on member views.
TEST(DocumentTest, SameComparisonContentOfViewsAgreesWithRawMembers) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"n":{"b":1,"a":[{"z":1,"y":2}]}})", R"({"n":{"a":[{"y":2,"z":1}],"b":1}})"},
      {R"({"n":[1, 2],"revision":3,"viewport":{}})", R"({"n":[1,2],"revision":4})"},
      {R"({"n":[1,[2,{"a":"\u0041"}],3]})", R"({"n":[1,[2,{"a":"A"}],3]})"},
      {R"({"n":[1,[2,{"a":"B"}],3]})", R"({"n":[1,[2,{"a":"A"}],3]})"},
      {R"({"n":[1,2]})", R"({"n":[1,2,3]})"},
      {R"({"n":[[1],[2]]})", R"({"n":[[1],[2],[]]})"},
      {R"({"n":[]})", R"({"n":[ ]})"},
      {R"({"n":1})", R"({"m":1})"},
      {R"({"n":{"a":1,"a":2}})", R"({"n":{"a":2}})"},
  };
  for (const auto& [a, b] : cases) {
    auto ra = ParseRawObject(a), rb = ParseRawObject(b);
    auto va = ParseRawObjectViews(a), vb = ParseRawObjectViews(b);
    ASSERT_TRUE(ra && rb && va && vb) << a << " / " << b;
    EXPECT_EQ(SameComparisonContent(*va, *vb), SameComparisonContent(*ra, *rb)) << a << " / " << b;
    EXPECT_EQ(SameComparisonContent(*vb, *va), SameComparisonContent(*rb, *ra)) << b << " / " << a;
  }
}

}  // namespace
}  // namespace zolvex::canvas
