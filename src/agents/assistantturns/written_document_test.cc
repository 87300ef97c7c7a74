/*
 * Holds the two readers of written_document.h to the JSON writer and to each other. One test
 * computes for many texts whether parsing and writing gives the same bytes back, and expects
 * ReadWrittenDocument to accept just those. The next turns the spans of both readers into owned
 * strings and compares them, so acceptance, members, entries and ids must agree. The last compares
 * one document with results written out by hand. Spans are offsets, so a result has to be looked
 * up in the text it was read from.
 */
#include "agents/assistantturns/written_document.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel/json.h"

namespace zolvex::assistantturns {
namespace {

// A text is taken exactly when the writer writes it back unchanged from
// its parse: the writer itself is the judge of every case.
TEST(WrittenDocumentTest, TakesExactlyTheWritersOwnTexts) {
  // No verdict stands beside a text, because the loop below computes it; a new case needs just its
  // text. Both kinds are mixed here, such as a number in the writer's form next to the same number
  // spelled another way.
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
    // A failed parse or a root that is no object makes this false before anything is written, so
    // `[{"a":1}]` has to be refused even if it would be written back unchanged. A repeated key
    // cannot survive the round trip, since the parsed object holds one value per key.
    const bool writers = parsed && parsed->is_object() && WriteJson(*parsed) == text;
    EXPECT_EQ(ReadWrittenDocument(text).has_value(), writers);
  }
  // And every text the writer writes, including long strings read in parts.
  boost::json::object doc;
  // The three characters that need escaping sit between two long plain runs, so a reader has to
  // carry its place in the text across both runs and the escapes.
  doc["long"] = std::string(100000, 'x') + "\"\\\n" + std::string(70000, 'y');
  doc["nested"] = boost::json::array{boost::json::object{{"a", boost::json::array{1, 2.5, "z"}}}};
  // Mixes two-byte and three-byte characters with a control character that JSON requires to be
  // escaped and with 0x7f, which JSON lets stand as it is.
  doc["text"] = "\u00e9\u4e2d\x01\x7f";
  const std::string written = WriteJson(doc);
  EXPECT_TRUE(ReadWrittenDocument(written).has_value());

  // A character the writer escapes, at each place in a string, in texts
  // that escape it and that do not.
  for (size_t at = 0; at <= 17; ++at) {
    // The raw literals hold a backslash sequence as typed characters, while the last three entries
    // are the bytes of the characters themselves.
    for (const std::string ch : {R"(\u2028)", R"(\u00e9)", R"(\u0001)", R"(\")", "/", R"(\/)",
                                 "\xc3\xa9", "\x7f", "\xe2\x80\xa8"}) {
      // The filler is 17 letters in total, so only the position changes: at 2 the string is `aa`,
      // the character, then 15 times `b`; at 17 the character stands right before the closing
      // quote.
      const std::string escaped =
          R"({"s":")" + std::string(at, 'a') + ch + std::string(17 - at, 'b') + R"("})";
      auto parsed = ParseJson(escaped);
      ASSERT_TRUE(parsed) << escaped;
      // The writer's own spelling has to be taken without condition. The spelling built above is
      // taken just when it happens to be that same text.
      const std::string own = WriteJson(*parsed);
      SCOPED_TRACE(own);
      EXPECT_TRUE(ReadWrittenDocument(own).has_value());
      EXPECT_EQ(ReadWrittenDocument(escaped).has_value(), own == escaped);
    }
  }
}

// The one-pass scan and the parser's road give the same answer for every
// text: the texts the scan takes, those it leaves to the parser (escapes,
// deep nesting, numbers past plain integers) and those neither takes.
struct ReadEntry {
  // An entry with its span replaced by the bytes it names, so two results compare by content. An
  // unset id and an empty id stay different under the defaulted comparison.
  std::string text;
  std::optional<std::string> id;
  bool operator==(const ReadEntry&) const = default;
};
// Keeps an unset list apart from an empty one: `"nodes":[]` gives a list of no entries,
// `"nodes":{...}` gives none at all.
struct Read {
  std::vector<std::pair<std::string, std::string>> members;
  std::optional<std::vector<ReadEntry>> nodes, connections;
  bool operator==(const Read&) const = default;
};

TEST(WrittenDocumentTest, ScanAnswersAsTheParsersRoad) {
  // A refused text becomes an empty optional, which equals nothing but another refusal; a text
  // taken by one reader alone therefore fails the comparison.
  const auto view = [](const std::string& text, const std::optional<WrittenDocument>& doc) {
    std::optional<Read> out;
    if (!doc) return out;
    out.emplace();
    for (const auto& m : doc->members) {
      out->members.emplace_back(m.key, std::string(m.value.In(text)));
    }
    const auto list = [&](const std::optional<std::vector<WrittenDocument::Entry>>& from) {
      std::optional<std::vector<ReadEntry>> entries;
      if (!from) return entries;
      entries.emplace();
      for (const auto& e : *from) entries->push_back({std::string(e.text.In(text)), e.id});
      return entries;
    };
    out->nodes = list(doc->nodes);
    out->connections = list(doc->connections);
    return out;
  };
  // Ends up as an object around 80 nested arrays with the number 1 inside, which is 81 levels and
  // still below the documented limit of a thousand.
  std::string deep = R"({"a":)", deep_end = "}";
  for (int i = 0; i < 80; ++i) {
    deep += "[";
    deep_end = "]" + deep_end;
  }
  // One object with 257 different keys, k0 to k256. None repeats, so a reader that checks for
  // repeated keys must keep them all apart.
  std::string many_keys = "{";
  for (int i = 0; i < 257; ++i) many_keys += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i);
  many_keys += "}";
  // The texts with byte escapes cover malformed UTF-8 too: a cut two-byte character, an overlong
  // form, a surrogate, a code point above U+10FFFF and the byte 0xff. Agreement is what is tested
  // here, not which answer is given.
  const std::vector<std::string> texts = {
      R"({})",
      R"({"nodes":[],"connections":[]})",
      R"({"id":"z1","nodes":[{"id":"n1","x":10,"y":-7,"w":1024.5,"h":0.1,"t":"中文标题"},)"
      R"({"id":"n2","meta":{"id":"inner","list":[1,[2],{"id":"x"}]}},"bare",7,null,[{"id":"q"}],)"
      R"({"x":1,"id":"late"},{"id":3}],"connections":[{"id":"e1","from":"n1"}],)"
      R"("viewport":{"x":0,"y":0,"k":1},"ok":true,"no":false,"none":null})",
      R"({"nodes":{"id":"not a list"},"connections":"none"})",
      R"({"nodes":[{"id":"n1"}],"nodes":[]})",
      R"({"nodes":[{"id":"n1","id":"n2"}]})",
      R"({"a":{"b":1,"c":{"b":2}},"b":3})",
      R"({"s":"tab	inside"})",
      R"({"s":"\n"})",
      R"({"s":"\u2028"})",
      "{\"s\":\"\xe2\x80\xa8\"}",
      "{\"s\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x8e\xac\x7f\"}",
      "{\"s\":\"\xc3\"}",
      "{\"s\":\"\xe0\x80\xaf\"}",
      "{\"s\":\"\xed\xa0\x80\"}",
      "{\"s\":\"\xf4\x90\x80\x80\"}",
      "{\"s\":\"\xff\"}",
      "{\"\xe4\xb8\xad\":1}",
      R"({"n":[0,-1,123456789012345678,1234567890123456789,12345678901234567890]})",
      R"({"n":[-0,01,1.0,1.5,1e2,1e+21,1e21,5e-324,-0.0,1E-7,1e-7,0.000001,1e400]})",
      R"({"n":[-,1-2,.5,1.,+1]})",
      R"({"n":1)",
      R"({"n":"open)",
      R"({"n":[1,]})",
      R"({"n":tru})",
      R"({"n":1}x)",
      R"({"n": 1})",
      R"(["a"])",
      "",
      deep + "1" + deep_end,
      many_keys,
  };
  for (const std::string& text : texts) {
    // Cut to 200 bytes, because the text with 257 keys would flood a failure message.
    SCOPED_TRACE(text.substr(0, 200));
    EXPECT_EQ(view(text, ReadWrittenDocument(text)), view(text, ReadWrittenDocumentByParse(text)));
  }
  // A canvas as the writer writes it, with strings long enough for the
  // scan's blocks and characters beyond ASCII at every place in a block.
  boost::json::array nodes;
  // The title stays 43 bytes long while its three-byte character moves from offset 0 to offset 39,
  // one step per node.
  for (int i = 0; i < 40; ++i) {
    nodes.push_back(boost::json::object{
        {"id", fmt::format("n{}", i)},
        {"title", std::string(i, 'x') + "中" + std::string(40 - i, 'y')},
        {"x", i * 10},
        {"w", 1024.5 + i},
        {"metadata", boost::json::object{{"prompt", std::string(100 + i, 'p')}, {"ok", true}}}});
  }
  boost::json::object doc{{"id", "z1"},
                          {"revision", 3},
                          {"nodes", nodes},
                          {"connections", boost::json::array{boost::json::object{{"id", "e1"}}}}};
  const std::string written = WriteJson(doc);
  auto scanned = ReadWrittenDocument(written);
  // Two refusals would also compare equal, so the scan's result must be known to be present before
  // the comparison means anything.
  ASSERT_TRUE(scanned);
  EXPECT_EQ(view(written, scanned), view(written, ReadWrittenDocumentByParse(written)));
  ASSERT_TRUE(scanned->nodes);
  EXPECT_EQ(scanned->nodes->size(), 40u);
}

TEST(WrittenDocumentTest, KeepsTheMembersAndTheGraphListsEntries) {
  // The decoys are deliberate: an id inside a nested object, an id that is a number or an object,
  // and a second "nodes" inside "meta", which must add nothing to the graph list.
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
  // Comparing vectors also fixes the order of the members, which must be that of the text.
  EXPECT_EQ(members, want);

  ASSERT_TRUE(doc->nodes);
  struct Entry {
    std::string text;
    std::optional<std::string> id;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> nodes;
  for (const auto& e : *doc->nodes) nodes.push_back({std::string(e.text.In(text)), e.id});
  // The span keeps the escape as it is written, `n\"2`, while the id is decoded to `n"2`. An entry
  // without a text id of its own still takes its place in the list, so positions match the array.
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
  // Present but empty, unlike the unset lists checked below.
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
