#include "store/locator/locators.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "base/kernel/json.h"

namespace zolvex::locator {
namespace {

TEST(LocatorsTest, ResourceID) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"  resource:abc_1-2  ", "abc_1-2"},
      {"resource:", ""},
      {"resource:a/b", ""},
      {"resource:a.b", ""},
      {"Resource:abc", ""},
      {"/api/resources/r1/file?download=1", "r1"},
      {"http://127.0.0.1:8080/api/resources/r2/file", "r2"},
      {"/api/resources/", ""},
      {"/api/public/resources/r3/file", ""},
      {"/api/resources/r4#frag", "r4"},
      {"just-an-id", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResourceID(c.text), c.want) << c.text;
}

TEST(LocatorsTest, IDFromFileURLAndValidID) {
  EXPECT_EQ(IDFromFileURL("/api/resources/r1#top"), "r1");
  EXPECT_EQ(IDFromFileURL("/api/resources//file"), "");
  EXPECT_EQ(IDFromFileURL("/api/resources/a.b/file"), "a.b");  // not validated here
  EXPECT_EQ(ValidID(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(ValidID(std::string(81, 'a')), "");
  EXPECT_EQ(ValidID("a.b"), "");
  EXPECT_EQ(ValidID("résumé"), "");
  EXPECT_EQ(ValidID("  x  "), "x");
}

TEST(LocatorsTest, DocumentReferencedIDs) {
  const IDSet abc{"a", "b", "c"};
  struct Case {
    std::string document;
    IDSet want;
  };
  const Case cases[] = {
      {R"({"imageUrl":"resource:a","resourceId":"b","title":"resource:c"})", {"a", "b"}},
      {R"({"referenceUrls":["/api/resources/a/file","resource:b"]})", {"a", "b"}},
      {R"({"nodes":[{"data":{"resourceIds":["c"," b "]}}]})", {"b", "c"}},
      {"resource:a", {"a"}},
      {R"("resource:a")", {"a"}},
      {R"({"videoUrl":"\/api\/resources\/c\/file"})", {"c"}},
      {R"({"imageUrl":"resource:zzz"})", {}},
      {R"({"sampleResourceId":"a","other":"b"})", {"a"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto got = DocumentReferencedIDs(c.document, abc);
    ASSERT_TRUE(got) << c.document;
    EXPECT_EQ(*got, c.want) << c.document;
  }
  EXPECT_TRUE(DocumentReferencedIDs(R"({"imageUrl":"resource:a"})", {})->empty());
}

TEST(LocatorsTest, UnreadableDocumentsAreErrorsNotMisses) {
  const IDSet a{"a"};
  std::string deep(20000, '[');
  deep += R"("resource:a")";
  deep += std::string(20000, ']');
  const std::string unreadable[] = {
      deep,
      R"({"imageUrl":"resource:a")",  // cut short
      R"({"imageUrl":"resource:a","n":1e999})",
  };
  for (const auto& doc : unreadable) {
    auto got = DocumentReferencedIDs(doc, a);
    ASSERT_FALSE(got) << doc.substr(0, 40);
    EXPECT_TRUE(got.error().Is(kErrUnreadableReferenceDocument));
  }
  // Text that never was JSON stays one locator, and a document the
  // pre-check clears is not decoded at all.
  EXPECT_EQ(*DocumentReferencedIDs("resource:a trailing", a), IDSet{});
  EXPECT_EQ(*DocumentReferencedIDs(R"({"broken": )", a), IDSet{});
}

TEST(LocatorsTest, PreCheckNeverMissesWhatTheWalkFinds) {
  const IDSet ids{"a1", "b2"};
  const std::string documents[] = {
      R"({"imageUrl":"resource:a1"})",
      R"({"imageUrl":"http://h/api/resources/b2/file"})",
      R"({"resourceId" : "a1"})",
      R"({"referenceResourceIds": [ "x", "b2" ]})",
      R"({"resourceId":"\u0061\u0031"})",
      R"({"storageKey":"resource:\u0061\u0031"})",
      R"({"resourceIds":[{"nested":1},"a1"]})",
      "  resource:a1  ",
  };
  for (const std::string& d : documents) {
    EXPECT_TRUE(MayReferenceAnyResourceID(d, ids)) << d;
    IDSet found;
    if (CollectOwnedDocumentReferences(d, found)) {
      for (const std::string& id : found) {
        if (ids.contains(id)) {
          EXPECT_TRUE(DocumentReferencedIDs(d, ids)->contains(id)) << d;
        }
      }
    }
  }
  // Nothing that could name a candidate: no decode needed.
  EXPECT_FALSE(MayReferenceAnyResourceID(R"({"imageUrl":"resource:zz","resourceId":"q"})", ids));
  EXPECT_FALSE(MayReferenceAnyResourceID(R"({"resourceIds":["q","r"],"x":"a1"})", ids));
  // A bare id under an unrelated key is not a reference, even when the
  // scan says "maybe".
  EXPECT_TRUE(DocumentReferencedIDs(R"({"resourceIdx":"a1"})", ids)->empty());
}

// Documents pieced together from the fragments that matter to the scan
// (every locator key and id key, both locator forms, ids next to
// candidates, escapes, nesting, blanks): whenever the exact walk finds a
// candidate, the byte scan must have said "maybe".
TEST(LocatorsTest, PreCheckNeverMissesOnRandomDocuments) {
  const IDSet candidates{"a1", "b-2", "c_3"};
  const std::vector<std::string> ids = {"a1", "b-2", "c_3", "a", "a12", "zz", " a1 ", "b-2x"};
  const std::vector<std::string> keys = {
      "url",        "imageUrl",    "referenceUrls",    "storageKey",
      "resourceId", "resourceIds", "sampleResourceId", "referenceResourceIds",
      "title",      "ResourceIdx", "xresourceId",      "resource"};
  std::mt19937 rng(7);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto value = [&]() -> std::string {
    std::string id = pick(ids);
    switch (rng() % 6) {
      case 0:
        return "\"resource:" + id + "\"";
      case 1:
        return "\"http://h:1/api/resources/" + id + "/file?x=1\"";
      case 2:
        return "\"" + id + "\"";
      case 3:
        return "[\"" + id + "\", \"resource:" + pick(ids) + "\"]";
      case 4:
        return "{\"" + pick(keys) + "\" : \"resource:" + id + "\"}";
      default:
        return std::to_string(rng() % 100);
    }
  };
  int found_any = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string doc = "{";
    int members = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < members; ++m) {
      if (m) doc += rng() % 2 ? "," : " ,\n ";
      doc += "\"" + pick(keys) + "\"" + (rng() % 2 ? ":" : " : ") + value();
    }
    doc += "}";
    IDSet walked;
    ASSERT_TRUE(CollectOwnedDocumentReferences(doc, walked)) << doc;
    bool hit = false;
    for (const auto& id : walked) hit = hit || candidates.contains(id);
    if (!hit) continue;
    ++found_any;
    ASSERT_TRUE(MayReferenceAnyResourceID(doc, candidates)) << doc;
    auto got = DocumentReferencedIDs(doc, candidates);
    ASSERT_TRUE(got) << doc;
    EXPECT_FALSE(got->empty()) << doc;
    // What a document's kept rows say is what the search finds.
    auto all = AllDocumentReferencedIDs(doc);
    ASSERT_TRUE(all) << doc;
    IDSet within;
    for (const std::string& id : *all) {
      if (candidates.contains(id)) within.insert(id);
    }
    EXPECT_EQ(*got, within) << doc;
  }
  EXPECT_GT(found_any, 500);
}

// The rows kept of a document stand in for the document in every later
// search, so they must be exactly what the search would find among any
// candidates.
TEST(LocatorsTest, AllDocumentReferencedIDsIsWhatEverySearchFinds) {
  const std::vector<IDSet> searches = {{"a"}, {"a", "b", "c"}, {"b", "zzz"}, {"a1", "b-2"}};
  const std::string documents[] = {
      R"({"imageUrl":"resource:a","resourceId":"b","title":"resource:c"})",
      R"({"referenceUrls":["/api/resources/a/file","resource:b"]})",
      R"({"nodes":[{"data":{"resourceIds":["c"," b "]}}]})",
      R"({"resourceId":"a","resourceId":"b"})",  // the decoder keeps the last
      R"({"videoUrl":"\/api\/resources\/c\/file","storageKey":"resource:\u0061\u0031"})",
      R"({"resourceIds":[{"url":"resource:b-2"},"a1"],"resourceIdx":"a"})",
      R"({"sampleResourceId":"a","other":"b","referenceResourceIds":[["c"]]})",
      R"("resource:a")",
      "  resource:a1  ",
      "resource:a trailing",
      R"({"imageUrl":"resource:zzz","n":[1,2,{"x":null}]})",
      "",
      "42",
  };
  for (const std::string& d : documents) {
    auto all = AllDocumentReferencedIDs(d);
    ASSERT_TRUE(all) << d << ": " << all.error().Text();
    for (const IDSet& c : searches) {
      IDSet within;
      for (const std::string& id : *all) {
        if (c.contains(id)) within.insert(id);
      }
      auto searched = DocumentReferencedIDs(d, c);
      ASSERT_TRUE(searched) << d;
      EXPECT_EQ(*searched, within) << d;
    }
  }
  EXPECT_EQ(
      *AllDocumentReferencedIDs(R"({"nodes":[{"imageUrl":"resource:a"},{"resourceId":"q"}]})"),
      (IDSet{"a", "q"}));

  // An object or array that does not decode has no rows to stand in for
  // it: what it references is not known.
  std::string deep(20000, '[');
  deep += R"("resource:a")";
  deep += std::string(20000, ']');
  for (const std::string& d :
       {deep, std::string(R"({"imageUrl":"resource:a")"),
        std::string(R"({"imageUrl":"resource:a","n":1e999})"), std::string(R"({"broken": )")}) {
    auto all = AllDocumentReferencedIDs(d);
    ASSERT_FALSE(all) << d.substr(0, 40);
    EXPECT_TRUE(all.error().Is(kErrUnreadableReferenceDocument));
  }
}

TEST(LocatorsTest, CollectOwnedDocumentReferences) {
  IDSet out;
  EXPECT_TRUE(CollectOwnedDocumentReferences("   ", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(CollectOwnedDocumentReferences("{not json", out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(CollectOwnedDocumentReferences(
      R"({"a":{"coverUrl":"resource:x"},"b":[{"resourceId":"y"}],"n":12.5})", out));
  EXPECT_EQ(out, (IDSet{"x", "y"}));
}

TEST(LocatorsTest, FromDecodedValidatesOnlyRiskyNumbers) {
  // The given value is used as it is when the text's numbers are plain.
  const std::string plain = R"({"imageUrl":"resource:a","n":12})";
  auto other = ParseJson(R"({"imageUrl":"resource:b"})");
  ASSERT_TRUE(other);
  IDSet out;
  ASSERT_TRUE(CollectOwnedDocumentReferencesFromDecoded(plain, *other, out));
  EXPECT_EQ(out, (IDSet{"b"}));

  // An exponent beyond a double's range is the decoder's error.
  const std::string huge = R"({"imageUrl":"resource:a","n":1e400})";
  out.clear();
  EXPECT_FALSE(CollectOwnedDocumentReferencesFromDecoded(huge, *other, out));
  EXPECT_TRUE(out.empty());
  // A small exponent is checked and passes.
  const std::string small = R"({"imageUrl":"resource:a","n":1e3})";
  auto decoded = ParseJson(small);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(CollectOwnedDocumentReferencesFromDecoded(small, *decoded, out));
  EXPECT_EQ(out, (IDSet{"a"}));

  EXPECT_TRUE(ReferenceNumbersNeedValidation(std::string(309, '9')));
  EXPECT_FALSE(ReferenceNumbersNeedValidation(std::string(308, '9')));
  EXPECT_FALSE(ReferenceNumbersNeedValidation(R"({"k":"1e400"})"));
  EXPECT_TRUE(ReferenceNumbersNeedValidation(R"({"k":2E5})"));
}

TEST(LocatorsTest, DeepDocumentsDoNotExhaustTheStack) {
  std::string doc;
  for (int i = 0; i < 5000; ++i) doc += "[";
  doc += R"({"resourceId":"deep"})";
  for (int i = 0; i < 5000; ++i) doc += "]";
  EXPECT_EQ(DocumentReferencedIDs(doc, {"deep"}), (IDSet{"deep"}));
}

// The references of a text read in one pass are those of its decoded tree:
// the last of an object's members with one key counts, an array passes its
// key on (to nested arrays too, not into objects), a string split by escapes
// is read whole, and the top value is read as a locator.
TEST(LocatorsTest, CollectOwnedDocumentReferencesAgreesWithTheDecodedWalk) {
  std::vector<std::string> documents = {
      R"({"resourceId":"a","resourceId":"b"})",
      R"({"imageUrl":"resource:a","x":{"imageUrl":"resource:b"},"imageUrl":"resource:c"})",
      R"({"imageUrl":"resource:a","imageUrl":{"url":"resource:b"}})",
      R"({"resourceIds":["a",["b",{"resourceId":"c","k":"d"}],"e"]})",
      R"({"url":"resource:\u0061b","content":"http://h/api/resources/c\u0064/file"})",
      R"({"resourceIds":[{"resourceIds":"a"},"b"],"resourceIds":[]})",
      R"({"k":{"resourceId":"a"},"k":{"resourceId":"b"},"resourceId":" c "})",
      R"(["resource:a",{"url":"resource:b"}])",
      R"("resource:top")",
      R"("http://h/api/resources/top2/file")",
      R"({"a":[1,2.5,true,null,{"storageKey":"resource:s"}],"n":-0})",
      R"({"url":"resource:)" + std::string(5000, 'x') + R"("})",
      R"({"url":"resource:)" + std::string(3000, 'y') + R"(\u0041"})",
  };
  // Members drawn from keys that count and keys that do not, repeated so
  // that the same key comes back in one object.
  std::mt19937 rng(11);
  const char* keys[] = {"url", "resourceId", "resourceIds", "k", "storageKey"};
  const char* values[] = {R"("resource:a")",
                          R"("b")",
                          R"(["c","resource:d"])",
                          R"({"resourceId":"e"})",
                          R"({"url":"resource:f","url":"resource:g"})",
                          R"([["h"],{"k":"i"}])",
                          "7"};
  for (int round = 0; round < 300; ++round) {
    std::string doc = "{";
    const int members = 1 + static_cast<int>(rng() % 5);
    for (int m = 0; m < members; ++m) {
      if (m) doc += ",";
      doc += std::string("\"") + keys[rng() % 5] + "\":" + values[rng() % 7];
    }
    documents.push_back(doc + "}");
  }
  for (const std::string& doc : documents) {
    auto decoded = ParseJson(doc);
    ASSERT_TRUE(decoded) << doc;
    ASSERT_FALSE(ReferenceNumbersNeedValidation(doc)) << doc;
    IDSet walked, streamed;
    ASSERT_TRUE(CollectOwnedDocumentReferencesFromDecoded(doc, *decoded, walked)) << doc;
    ASSERT_TRUE(CollectOwnedDocumentReferences(doc, streamed)) << doc;
    EXPECT_EQ(streamed, walked) << doc;
  }
}

// What cannot be read fails as the decoder does and adds nothing, from a cut
// text to a number beyond a double's range found only after ids were seen.
TEST(LocatorsTest, CollectOwnedDocumentReferencesFailsWhole) {
  std::string deep(kJsonMaxDepth + 1, '[');
  deep += std::string(kJsonMaxDepth + 1, ']');
  const std::string unreadable[] = {
      R"({"url":"resource:a","n":1e400})",
      R"({"url":"resource:a","n":[-2E+999]})",
      R"({"url":"resource:a",)",
      R"({"url":"resource:a"} {"url":"resource:b"})",
      R"({"url":"resource:a",})",
      "{\"url\":\"resource:a\"} /* c */",
      deep,
  };
  for (const std::string& doc : unreadable) {
    IDSet out{"kept"};
    Status got = CollectOwnedDocumentReferences(doc, out);
    ASSERT_FALSE(got) << doc.substr(0, 40);
    auto decoded = ParseJson(doc);
    if (!decoded) {
      EXPECT_EQ(got.error().Text(), decoded.error().Text()) << doc.substr(0, 40);
    }
    EXPECT_EQ(out, IDSet{"kept"}) << doc.substr(0, 40);
  }
  IDSet out;
  ASSERT_TRUE(CollectOwnedDocumentReferences(R"({"url":"resource:a","n":1e300})", out));
  EXPECT_EQ(out, IDSet{"a"});
}

}  // namespace
}  // namespace zolvex::locator
