#include "base/kernel/json.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/kernel/json_hash_form.h"
#include "base/kernel/utf8.h"

namespace zolvex {
namespace {

TEST(JsonTest, NumbersAreWrittenShortestAndIntegersExact) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2.5", "2.5"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"-0.0", "-0"},
      {"0.1", "0.1"},
      {"123456789.125", "123456789.125"},
      {"9007199254740993", "9007199254740993"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[1.5e300,3]", "[1.5e+300,3]"},
      {"-0.00012", "-0.00012"},
      {"-1.5e-7", "-1.5e-7"},
      {"5e-324", "5e-324"},
      {"12345.678e3", "12345678"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"123456789012345678901.0", "123456789012345670000"},
      {"[1024.5,-768.25,0.5]", "[1024.5,-768.25,0.5]"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(WriteJson(*v), c.out) << c.in;
  }
}

// Above 2^53 a double's exact binary value has more digits than it needs;
// the written form is the shortest digits that read back, padded with zeros.
TEST(JsonTest, LargeDoublesUseShortestDigitsInFixedNotation) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0x1p53, "9007199254740992"},
      {0x1p54, "18014398509481984"},
      {0x1p57, "144115188075855870"},
      {0x1p60, "1152921504606847000"},
      {0x1p63, "9223372036854776000"},
      {0x1p64, "18446744073709552000"},
      {0x1p66, "73786976294838210000"},
      {0x1p69, "590295810358705700000"},
      {-0x1p69, "-590295810358705700000"},
      {1e16, "10000000000000000"},
      {1e17, "100000000000000000"},
      {1e18, "1000000000000000000"},
      {1e19, "10000000000000000000"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1.5e20, "150000000000000000000"},
      {1e21, "1e+21"},
      {0.000123, "0.000123"},
      {1234.5, "1234.5"},
  };
  for (const auto& c : cases) {
    std::string got = FormatJsonDouble(c.in);
    EXPECT_EQ(got, c.out) << c.out;
    EXPECT_EQ(std::stod(got), c.in) << got;
    EXPECT_EQ(WriteJson(json::value(c.in)), c.out);
  }
}

TEST(JsonTest, EscapesAndSortedCanonicalForm) {
  auto v = ParseJson(R"({"b":"<a&b>","a":"line\nbreak\u2028\u0001","c":{"z":1,"y":[true,null]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteJson(*v),
            R"({"b":"<a&b>","a":"line\nbreak\u2028\u0001","c":{"z":1,"y":[true,null]}})");
  EXPECT_EQ(
      WriteCanonicalJson(*v),
      R"({"a":"line\nbreak\u2028\u0001","b":"\u003ca\u0026b\u003e","c":{"y":[true,null],"z":1}})");
  json::value bad =
      json::string(std::string("a\xff"
                               "b"));
  EXPECT_EQ(WriteJson(bad), R"("a\ufffdb")");
  EXPECT_EQ(WriteJson(*ParseJson(R"({"a":[],"b":{}})"), {.indent = 2}),
            "{\n  \"a\": [],\n  \"b\": {}\n}");
}

// Long plain runs are copied in wide steps: every byte that needs its
// escape must still be found wherever it falls in a step, and the bytes
// around it copied unchanged.
TEST(JsonTest, EveryEscapeIsFoundAtEveryPlaceInALongString) {
  struct Case {
    std::string raw;
    std::string plain;  // WriteJson's form
    std::string html;   // the canonical form's
  } cases[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\x01", R"(\u0001)", R"(\u0001)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {"\b", R"(\b)", R"(\b)"},
      {" ", " ", " "},
      {"~\x7f", "~\x7f", "~\x7f"},
      {"<", "<", R"(\u003c)"},
      {">", ">", R"(\u003e)"},
      {"&", "&", R"(\u0026)"},
      {"é", "é", "é"},
      {"镜头", "镜头", "镜头"},
      {"\xe2\x80\xa8", R"(\u2028)", R"(\u2028)"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {size_t{0}, size_t{3}, size_t{8}, size_t{13}}) {
        const std::string pad_a(before, 'a'), pad_b(after, 'b');
        const json::value v = json::string(pad_a + c.raw + pad_b);
        SCOPED_TRACE(::testing::Message()
                     << "case " << c.plain << " at " << before << " + " << after);
        EXPECT_EQ(WriteJson(v), "\"" + pad_a + c.plain + pad_b + "\"");
        EXPECT_EQ(WriteCanonicalJson(v), "\"" + pad_a + c.html + pad_b + "\"");
      }
    }
  }
}

// Long plain runs are tested sixteen bytes at a time: a character that
// needs escaping is found wherever it falls in such a run.
TEST(JsonTest, EscapesACharacterAtEveryPlaceInALongText) {
  struct Case {
    std::string in, plain, canonical;
  } cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {" ", " ", " "},
      {"\x7f", "\x7f", "\x7f"},
      {"<", "<", "\\u003c"},
      {">", ">", "\\u003e"},
      {"&", "&", "\\u0026"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"\xff", "\\ufffd", "\\ufffd"},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {size_t{0}, size_t{7}, size_t{16}}) {
        const std::string a(before, 'a'), b(after, 'b');
        const json::value v = json::string(a + c.in + b);
        EXPECT_EQ(WriteJson(v), "\"" + a + c.plain + b + "\"") << before << " " << c.plain;
        EXPECT_EQ(WriteCanonicalJson(v), "\"" + a + c.canonical + b + "\"")
            << before << " " << c.canonical;
      }
    }
  }
}

TEST(JsonTest, DeepEqualityComparesNumbersByValue) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"9007199254740993", "9007199254740992", false},
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {"-0.0", "0", true},
      {"1.5", "1.5", true},
      {R"({"a":1,"b":[1,{"c":"x"}]})", R"({"b":[1.0,{"c":"x"}],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":{"b":[1,2]}})", R"({"a":{"b":[1,3]}})", false},
      {R"({})", R"({})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"("1")", "1", false},
      {"null", "false", false},
      {"true", "true", true},
  };
  for (const Case& c : cases) {
    const json::value a = *ParseJson(c.a), b = *ParseJson(c.b);
    EXPECT_EQ(JsonDeepEqual(a, b), c.equal) << c.a << " vs " << c.b;
    if (a.is_object() && b.is_object()) {
      EXPECT_EQ(JsonDeepEqual(a.get_object(), b.get_object()), c.equal) << c.a << " vs " << c.b;
    }
  }
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_TRUE(JsonDeepEqual(*ParseJson(deep), *ParseJson(deep)));
}

TEST(JsonTest, DepthIsTheDeepestContainerWhereverItStands) {
  struct Case {
    const char* text;
    size_t depth;
  } cases[] = {
      {"1", 0},
      {"\"s\"", 0},
      {"null", 0},
      {"{}", 1},
      {"[]", 1},
      {"[1,\"a\",null]", 1},
      {"{\"a\":{}}", 2},
      {"[[],[[]]]", 3},
      {"[[[[]]],1]", 4},
      {"[1,[2,[3]],{\"a\":{\"b\":{\"c\":[]}}}]", 5},
      {"{\"deep\":[[[{}]]],\"flat\":[1,2,3],\"last\":{\"x\":[]}}", 5},
      {"{\"a\":1,\"b\":[0],\"c\":[[0]]}", 3},
  };
  for (const Case& c : cases) {
    auto v = ParseJson(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(JsonDepth(*v), c.depth) << c.text;
  }
}

TEST(JsonTest, DeepDocumentsParseAndWriteWithoutRecursion) {
  const int depth = 5000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  auto v = ParseJson(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(JsonDepth(*v), static_cast<size_t>(depth));
  EXPECT_EQ(WriteJson(*v), text);
  std::string too_deep(kJsonMaxDepth + 1, '[');
  too_deep += std::string(kJsonMaxDepth + 1, ']');
  EXPECT_FALSE(ParseJson(too_deep));
}

// Nested objects and arrays in turn, each object's members out of order
// and the innermost value a text, at depths around where the writer's
// bookkeeping stops fitting on the stack (its open containers, and the
// sorted members of the objects open at once) and at the parse's limit:
// every form writes what the nesting says, in order and sorted.
TEST(JsonTest, NestingIsWrittenTheSameAtEveryDepth) {
  const size_t depths[] = {1, 2, 21, 22, 23, 31, 32, 33, 34, 63, 64, 65, 66, 1000, kJsonMaxDepth};
  for (size_t depth : depths) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    std::string text, sorted;
    std::vector<std::string> closes, sorted_closes;
    for (size_t level = 0; level < depth; ++level) {
      const std::string n = std::to_string(level);
      if (level % 2 == 0) {
        text += "{\"z\":\"" + n + "\",\"k\":";
        sorted += "{\"a\":" + n + ",\"k\":";
        closes.push_back(",\"a\":" + n + "}");
        sorted_closes.push_back(",\"z\":\"" + n + "\"}");
      } else {
        text += "[" + n + ",";
        sorted += "[" + n + ",";
        closes.push_back("," + n + "]");
        sorted_closes.push_back(closes.back());
      }
    }
    std::string tail, sorted_tail;
    for (size_t level = depth; level-- > 0;) {
      tail += closes[level];
      sorted_tail += sorted_closes[level];
    }
    const std::string inner = "\"<\xe4\xb8\xad>\"";
    const std::string html_inner = "\"\\u003c\xe4\xb8\xad\\u003e\"";
    const std::string canonical = sorted + html_inner + sorted_tail;
    text += inner + tail;
    sorted += inner + sorted_tail;
    auto v = ParseJson(text);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(JsonDepth(*v), depth);
    EXPECT_EQ(WriteJson(*v), text);
    EXPECT_EQ(WriteJson(v->as_object()), text);
    // Appended after text already there, into a buffer with room to spare.
    std::string appended = "[1,";
    AppendJson(appended, *v);
    EXPECT_EQ(appended, "[1," + text);
    appended.resize(3);
    AppendJson(appended, v->as_object());
    EXPECT_EQ(appended, "[1," + text);
    EXPECT_EQ(WriteJson(*v, {.sort_keys = true}), sorted);
    EXPECT_EQ(WriteCanonicalJson(*v), canonical);
    EXPECT_EQ(WriteCanonicalJson(v->as_object()), canonical);
    // Indented (each line as deep as its nesting, so not at the limit), it
    // reads back as the same document.
    if (depth > 1000) continue;
    auto back = ParseJson(WriteJson(*v, {.sort_keys = true, .indent = 1}));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(JsonDeepEqual(*back, *v));
  }
}

// Sorted objects wider than the members the writer keeps on the stack,
// one inside another, so that the inner one's members follow the outer's.
TEST(JsonTest, WideObjectsAreSortedInsideOneAnother) {
  // Three digits, so the order of the names is the order of the numbers.
  auto name = [](char letter, size_t i) {
    const std::string digits = std::to_string(i);
    return std::string(1, letter) + std::string(3 - digits.size(), '0') + digits;
  };
  for (size_t width : {63, 64, 65, 200}) {
    SCOPED_TRACE(::testing::Message() << "width " << width);
    json::object inner, outer;
    std::string want_inner = "{";
    for (size_t i = 0; i < width; ++i) {
      inner[name('m', i)] = i;
      if (i > 0) want_inner += ',';
      want_inner += "\"" + name('m', i) + "\":" + std::to_string(i);
    }
    want_inner += '}';
    for (size_t i = width; i-- > 0;) {
      outer[name('o', i)] = i == width / 2 ? json::value(inner) : json::value(i);
    }
    std::string want = "{";
    for (size_t i = 0; i < width; ++i) {
      if (i > 0) want += ',';
      want += "\"" + name('o', i) + "\":" + (i == width / 2 ? want_inner : std::to_string(i));
    }
    want += '}';
    EXPECT_EQ(WriteCanonicalJson(outer), want);
    EXPECT_EQ(WriteJson(json::value(outer), {.sort_keys = true}), want);
  }
}

TEST(JsonTest, AnObjectIsWrittenAsTheValueHoldingItWouldBe) {
  std::string deep = "{\"d\":";
  for (int i = 0; i < 3000; ++i) deep += i % 2 == 0 ? "[" : "{\"k\":";
  deep += "1";
  for (int i = 2999; i >= 0; --i) deep += i % 2 == 0 ? "]" : "}";
  deep += "}";
  const std::string documents[] = {
      "{}",
      R"({"a":{}})",
      R"({"revision":7,"nodes":[],"connections":[{}],"viewport":{"x":-0.5,"y":2.5E0,"zoom":1}})",
      R"({"z":1,"a":{"y":[3,{"b":null,"a":true}],"x":"<&>"},"m":"\u2028\b\f\u0001"})",
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"d":1e21,"e":1.5e-7})",
      "{\"\xe4\xb8\xad\":\"\xe6\x96\x87\"}",
      deep,
  };
  const JsonWriteOptions options[] = {
      {},
      {.sort_keys = true},
      {.escape_html = true},
      {.sort_keys = true, .escape_html = true, .indent = 2},
      {.indent = 4},
  };
  std::vector<json::object> objects;
  for (const std::string& text : documents) {
    auto doc = ParseJsonObject(text);
    ASSERT_TRUE(doc) << text;
    objects.push_back(std::move(*doc));
  }
  // Text no parse gives back, which the writer mends.
  objects.push_back(json::object{{"bad\xff key", "bad\xfe text"}, {"n", json::array{2.5, -0.0}}});
  for (const json::object& doc : objects) {
    const std::string text = WriteJson(json::value(doc));
    const json::value held = doc;
    for (const JsonWriteOptions& o : options) {
      EXPECT_EQ(WriteJson(doc, o), WriteJson(held, o)) << text;
      std::string a = "[1,", b = "[1,";
      AppendJson(a, doc, o);
      AppendJson(b, held, o);
      EXPECT_EQ(a, b) << text;
    }
    EXPECT_EQ(WriteCanonicalJson(doc), WriteCanonicalJson(held)) << text;
  }
  // The object forms take objects only: a braced list still means a value,
  // as it did before there was a second form to choose.
  EXPECT_EQ(WriteJson({{"a", 1}, {"b", 2}}), R"({"a":1,"b":2})");
  EXPECT_EQ(WriteJson({1, 2}), "[1,2]");
  const auto parsed = ParseJsonObject(R"({"x":[1]})");
  ASSERT_TRUE(parsed);
  const json::object& as_const = *parsed;
  EXPECT_EQ(WriteJson(as_const), R"({"x":[1]})");
}

TEST(JsonTest, StringValueUsesDefaultTextForms) {
  auto v =
      *ParseJson(R"({"a":3,"b":1000000,"c":true,"d":"x ","e":1.5e-5,"f":0.0001,"g":123456.5})");
  const auto& o = v.as_object();
  EXPECT_EQ(StringValue(JsonFind(o, "a")), "3");
  EXPECT_EQ(StringValue(JsonFind(o, "b")), "1e+06");
  EXPECT_EQ(StringValue(JsonFind(o, "c")), "true");
  EXPECT_EQ(StringValue(JsonFind(o, "d")), "x ");
  EXPECT_EQ(StringValue(JsonFind(o, "e")), "1.5e-05");
  EXPECT_EQ(StringValue(JsonFind(o, "f")), "0.0001");
  EXPECT_EQ(StringValue(JsonFind(o, "g")), "123456.5");
  EXPECT_EQ(StringValue(JsonFind(o, "missing")), "");
}

TEST(JsonTest, InvalidInputIsAnError) {
  EXPECT_FALSE(ParseJson("{"));
  EXPECT_FALSE(ParseJson("[1,]"));
  EXPECT_FALSE(ParseJsonObject("[1]"));
}

TEST(JsonTest, ParseErrorSaysWhereItStopped) {
  struct Case {
    std::string text;
    size_t offset, line, column;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"名称\": x\n}", 24, 3, 9},  // columns count characters
      {"{", 1, 1, 2},                                  // ended too early
      {"[1] 2", 4, 1, 5},                              // something after the value
      {"  ", 2, 1, 3},
  };
  for (const Case& c : cases) {
    auto v = ParseJson(c.text);
    ASSERT_FALSE(v) << c.text;
    const JsonParsePosition* pos = v.error().As<JsonParsePosition>();
    ASSERT_NE(pos, nullptr) << c.text;
    EXPECT_EQ(pos->offset, c.offset) << c.text;
    EXPECT_EQ(pos->line, c.line) << c.text;
    EXPECT_EQ(pos->column, c.column) << c.text;
    EXPECT_FALSE(pos->too_deep);
    EXPECT_NE(v.error().Text().find("at line " + std::to_string(c.line)), std::string::npos);
  }
  auto deep = ParseJson("[[[1]]]", {.max_depth = 2});
  ASSERT_FALSE(deep);
  ASSERT_NE(deep.error().As<JsonParsePosition>(), nullptr);
  EXPECT_TRUE(deep.error().As<JsonParsePosition>()->too_deep);
}

}  // namespace
}  // namespace zolvex

namespace zolvex {
namespace {

TEST(JsonHashForm, FixedBytesForTheHardCases) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"html", R"({"b":"<a>&","a":1})", R"({"a":1,"b":"\u003ca\u003e\u0026"})"},
      {"line separators", "[\"x\u2028y\u2029\"]", R"(["x\u2028y\u2029"])"},
      {"short and long escapes", "[\"\\n\\r\\t\\b\\f\\u0001\\\"\\\\\"]",
       R"(["\n\r\t\u0008\u000c\u0001\"\\"])"},
      {"large and small numbers", "[1e21,1e-7,1e20,0.000001,-0.0,2.5,9007199254740993]",
       "[1e+21,1e-7,100000000000000000000,0.000001,0,2.5,9007199254740992]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParseJson(c.in);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(WriteHashFormJson(*v), c.want);
  }
  // A byte that is no UTF-8 inside a string.
  json::value bad = json::array{json::string(std::string("a\xff") + "b")};
  EXPECT_EQ(WriteHashFormJson(bad), R"(["a\ufffdb"])");
  // The ordinary writer keeps its own forms.
  EXPECT_EQ(WriteJson(*ParseJson("[\"\\b\",9007199254740993]")), R"(["\b",9007199254740993])");
}

}  // namespace
}  // namespace zolvex

namespace zolvex {
namespace {

// A string escaped one character at a time, the slow and obvious way: what
// every writer form must give byte for byte, however it steps over a text.
std::string EscapedOneByOne(std::string_view s, bool escape_html, bool short_bf) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len;
      const int32_t r = DecodeRune(s, i, len);
      if (r < 0) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    const bool html = c == '<' || c == '>' || c == '&';
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (short_bf && (c == '\b' || c == '\f')) {
      out += c == '\b' ? "\\b" : "\\f";
    } else if (c < 0x20 || (escape_html && html)) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// Texts made of random pieces: plain runs of every length around the
// writer's steps, each character that takes an escape, characters beyond
// ASCII, the line separators and bytes that are no UTF-8 (a stray
// continuation byte, a character cut short, a lead byte at the end, the
// overlong forms, surrogates and what lies past U+10FFFF, each beside the
// nearest character that is kept).
std::vector<std::string> GeneratedTexts() {
  using namespace std::string_view_literals;
  const std::vector<std::string_view> pieces = {"\"",
                                                "\\",
                                                "\n",
                                                "\r",
                                                "\t",
                                                "\b",
                                                "\f",
                                                "\0"sv,
                                                "\x01",
                                                "\x1f",
                                                " ",
                                                "\x7f",
                                                "<",
                                                ">",
                                                "&",
                                                "/",
                                                "~",
                                                "é",
                                                "镜头",
                                                "😀",
                                                "\xe2\x80\xa8",
                                                "\xe2\x80\xa9",
                                                "\xff",
                                                "\x80",
                                                "\xe9\x95",
                                                "\xc3",
                                                "\xc2\x80",
                                                "\xc0\x80",
                                                "\xc1\xbf",
                                                "\xe0\x9f\xbf",
                                                "\xe0\xa0\x80",
                                                "\xed\x9f\xbf",
                                                "\xed\xa0\x80",
                                                "\xef\xbf\xbf",
                                                "\xe2\x80\xa7",
                                                "\xe2\x80\xaa",
                                                "\xf0\x8f\xbf\xbf",
                                                "\xf0\x90\x80\x80",
                                                "\xf4\x8f\xbf\xbf",
                                                "\xf4\x90\x80\x80",
                                                "\xf5\x80\x80\x80",
                                                "\xf0\x9f\x98",
                                                "\xe9\x95\x9c\xe5\xa4\xb4\xe9\x95"};
  std::mt19937 rng(20261220);
  std::vector<std::string> texts = {"", std::string(200, 'p'), "\xe9"};
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int parts = static_cast<int>(rng() % 6);
    for (int p = 0; p < parts; ++p) {
      s.append(rng() % 90, static_cast<char>('a' + rng() % 26));
      s += pieces[rng() % pieces.size()];
    }
    s.append(rng() % 70, 'q');
    texts.push_back(std::move(s));
  }
  return texts;
}

TEST(JsonTest, EveryWriterFormEscapesTextsAsOneCharacterAtATime) {
  for (const std::string& s : GeneratedTexts()) {
    SCOPED_TRACE(::testing::Message() << "text " << ::testing::PrintToString(s));
    for (bool html : {false, true}) {
      // Appended after text already there, as the writers append.
      std::string out = "[1,";
      AppendJsonString(out, s, html);
      ASSERT_EQ(out, "[1," + EscapedOneByOne(s, html, true)) << "html " << html;
    }
    const json::value v = json::array{json::string(s)};
    EXPECT_EQ(WriteJson(v), "[" + EscapedOneByOne(s, false, true) + "]");
    EXPECT_EQ(WriteCanonicalJson(v), "[" + EscapedOneByOne(s, true, true) + "]");
    EXPECT_EQ(WriteHashFormJson(v), "[" + EscapedOneByOne(s, true, false) + "]");
    EXPECT_EQ(WriteDoubleFormJson(v), "[" + EscapedOneByOne(s, true, true) + "]");
    // As a member name too, in the order it stands and sorted.
    json::object o;
    o[s] = 1;
    o["m"] = json::string(s);
    const std::string key = EscapedOneByOne(s, false, true);
    EXPECT_EQ(WriteJson(o), "{" + key + ":1,\"m\":" + key + "}");
    const std::string html_key = EscapedOneByOne(s, true, true);
    const std::string sorted = s < "m" ? "{" + html_key + ":1,\"m\":" + html_key + "}"
                                       : "{\"m\":" + html_key + "," + html_key + ":1}";
    if (s != "m") {
      EXPECT_EQ(WriteCanonicalJson(o), sorted);
    }
  }
}

// A text written as its value would be: the escaped form parsed and
// written again, which differs from it only where bytes are no UTF-8.
TEST(JsonTest, ATextWrittenAsItsValueIsTheEscapedFormParsedAndWrittenAgain) {
  std::vector<std::string> texts = GeneratedTexts();
  texts.insert(texts.end(), {"bad \xff\xfe end", "\xef\xbf\xbd kept", "\\ufffd", "\xc3",
                             "\xed\xa0\x80 surrogate", "\xe2\x80\xa8", "", "plain"});
  int differed = 0;
  for (const std::string& s : texts) {
    SCOPED_TRACE(::testing::Message() << "text " << ::testing::PrintToString(s));
    std::string escaped;
    AppendJsonString(escaped, s);
    auto parsed = ParseJson(escaped);
    ASSERT_TRUE(parsed) << escaped;
    std::string out = "[1,";
    AppendJsonStringAsValue(out, s);
    ASSERT_EQ(out, "[1," + WriteJson(*parsed));
    if (out != "[1," + escaped) ++differed;
    EXPECT_EQ(out == "[1," + escaped, IsValidUtf8(s));
  }
  EXPECT_GT(differed, 0);
}

// A document of many such texts, numbers of every range and nested
// members written into one buffer: the same text as the member-by-member
// writing of its pieces, and it reads back.
TEST(JsonTest, AGeneratedDocumentIsWrittenAsItsPiecesAndReadsBack) {
  const std::vector<std::string> texts = GeneratedTexts();
  const std::vector<double> numbers = {0.0,  -0.0, 1.5,     -2.25e-7, 1e21, 123456789.125,
                                       1e-6, 0.1,  9.5e300, -1e-300,  3.0,  12345678901234567890.0};
  json::array nodes;
  std::string want = "{\"nodes\":[";
  for (size_t i = 0; i < texts.size(); ++i) {
    const double d = numbers[i % numbers.size()];
    const int64_t n = static_cast<int64_t>(i) * 7919 - 1000000;
    json::object node;
    node["id"] = json::string(texts[i]);
    node["x"] = d;
    node["n"] = n;
    node["u"] = static_cast<uint64_t>(i) + 18446744073709550000ull;
    node["meta"] = json::object{{"prompt", json::string(texts[(i * 31) % texts.size()])}};
    nodes.push_back(std::move(node));
    if (i > 0) want += ',';
    want +=
        "{\"id\":" + EscapedOneByOne(texts[i], false, true) + ",\"x\":" + FormatJsonDouble(d) +
        ",\"n\":" + std::to_string(n) + ",\"u\":" + std::to_string(i + 18446744073709550000ull) +
        ",\"meta\":{\"prompt\":" + EscapedOneByOne(texts[(i * 31) % texts.size()], false, true) +
        "}}";
  }
  want += "]}";
  const json::object doc{{"nodes", std::move(nodes)}};
  const std::string text = WriteJson(doc);
  EXPECT_EQ(text, want);
  std::string appended = "x";
  AppendJson(appended, doc);
  EXPECT_EQ(appended, "x" + want);
  auto back = ParseJson(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->as_object().at("nodes").as_array().size(), texts.size());
}

}  // namespace
}  // namespace zolvex
