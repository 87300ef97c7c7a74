#include "agents/assistantturns/written_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel/json.h"

namespace zolvex::assistantturns {
namespace {

// A text is taken exactly when the writer writes it back unchanged from
// its parse: the writer itself is the judge of every case.
TEST(WrittenDocumentTest, TakesExactlyTheWritersOwnTexts) {
  const std::vector<std::string> texts = {
      R"({})",
      R"({"a":1})",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"nodes":[{"id":"n1","x":-1.5,"y":1e-7,"z":12345678901234567890}]})",
      R"({"s":"é \" \\ \n \t \u0001 \u001f / \u2028"})",
      R"({"big":1e+300,"small":5e-324,"neg":-0.0,"zero":0})",
      R"({"a": 1})",
      R"( {"a":1})",
      R"({"a":1} )",
      R"({"a":1.0})",
      R"({"a":1.50})",
      R"({"a":1E2})",
      R"({"a":-0})",
      R"({"a":123456789012345678901234567890})",
      R"({"a":"\u0062"})",
      R"({"a":"\/"})",
      R"({"a":"\u00e9"})",
      R"({"a":"\U0001"})",
      R"({"\u0061":1})",
      R"({"a":1,"a":2})",
      R"({"a":{"b":1,"b":1}})",
      R"({"a":[{"k":1,"k":1}]})",
      R"([{"a":1}])",
      R"("text")",
      R"(1)",
      R"({"a":1)",
      R"({"a":1}{})",
      R"({"a":1,})",
      R"({"a":1/*c*/})",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto parsed = ParseJson(text);
    const bool writers = parsed && parsed->is_object() && WriteJson(*parsed) == text;
    EXPECT_EQ(ReadWrittenDocument(text).has_value(), writers);
  }
  // And every text the writer writes, including long strings read in parts.
  boost::json::object doc;
  doc["long"] = std::string(100000, 'x') + "\"\\\n" + std::string(70000, 'y');
  doc["nested"] = boost::json::array{boost::json::object{{"a", boost::json::array{1, 2.5, "z"}}}};
  doc["text"] = "\u00e9\u4e2d\x01\x7f";
  const std::string written = WriteJson(doc);
  EXPECT_TRUE(ReadWrittenDocument(written).has_value());

  // A character the writer escapes, at each place in a string, in texts
  // that escape it and that do not.
  for (size_t at = 0; at <= 17; ++at) {
    for (const std::string ch : {R"(\u2028)", R"(\u00e9)", R"(\u0001)", R"(\")", "/", R"(\/)",
                                 "\xc3\xa9", "\x7f", "\xe2\x80\xa8"}) {
      const std::string escaped =
          R"({"s":")" + std::string(at, 'a') + ch + std::string(17 - at, 'b') + R"("})";
      auto parsed = ParseJson(escaped);
      ASSERT_TRUE(parsed) << escaped;
      const std::string own = WriteJson(*parsed);
      SCOPED_TRACE(own);
      EXPECT_TRUE(ReadWrittenDocument(own).has_value());
      EXPECT_EQ(ReadWrittenDocument(escaped).has_value(), own == escaped);
    }
  }
}

TEST(WrittenDocumentTest, KeepsTheMembersAndTheGraphListsEntries) {
  const std::string text =
      R"({"id":"z1","nodes":[{"id":"n1","t":{"id":"inner"}},{"t":1,"id":"n\"2"},)"
      R"({"id":7},{"x":"id"},[1],"n4",{"t":"a","id":{"id":"n5"}}],)"
      R"("connections":[],"timeline":[{"id":"t1"}],"meta":{"nodes":[{"id":"x"}]}})";
  auto doc = ReadWrittenDocument(text);
  ASSERT_TRUE(doc);
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& m : doc->members) members.emplace_back(m.key, std::string(m.value.In(text)));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"id", R"("z1")"},
      {"nodes", R"([{"id":"n1","t":{"id":"inner"}},{"t":1,"id":"n\"2"},{"id":7},{"x":"id"},)"
                R"([1],"n4",{"t":"a","id":{"id":"n5"}}])"},
      {"connections", "[]"},
      {"timeline", R"([{"id":"t1"}])"},
      {"meta", R"({"nodes":[{"id":"x"}]})"},
  };
  EXPECT_EQ(members, want);

  ASSERT_TRUE(doc->nodes);
  struct Entry {
    std::string text;
    std::optional<std::string> id;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> nodes;
  for (const auto& e : *doc->nodes) nodes.push_back({std::string(e.text.In(text)), e.id});
  const std::vector<Entry> want_nodes = {
      {R"({"id":"n1","t":{"id":"inner"}})", "n1"},
      {R"({"t":1,"id":"n\"2"})", "n\"2"},
      {R"({"id":7})", std::nullopt},
      {R"({"x":"id"})", std::nullopt},
      {"[1]", std::nullopt},
      {R"("n4")", std::nullopt},
      {R"({"t":"a","id":{"id":"n5"}})", std::nullopt},
  };
  EXPECT_EQ(nodes, want_nodes);
  ASSERT_TRUE(doc->connections);
  EXPECT_TRUE(doc->connections->empty());

  // Graph lists that are missing or no arrays are unset.
  auto plain = ReadWrittenDocument(R"({"nodes":{"id":"n1"}})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->nodes);
  EXPECT_FALSE(plain->connections);
}

}  // namespace
}  // namespace zolvex::assistantturns
