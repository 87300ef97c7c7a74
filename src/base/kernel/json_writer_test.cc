/*
 * Pins the writer's output byte for byte, since callers depend on exact text rather than on
 * equivalent JSON. Most tests chain calls on one writer, take the text with Done() and compare it
 * with a literal. The escaping test also compares against WriteJson and WriteCanonicalJson, so a
 * change to either side shows up. The last test passes its own string instead and checks what
 * several short-lived writers leave in it.
 */
#include "base/kernel/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"

namespace zolvex {
namespace {

// Text() returns a reference to the temporary writer, which lives until the end of the full
// expression; Done() returns by value, so the result outlasts it.
std::string TextOf(std::string_view s, JsonEscape escape) {
  return JsonWriter(escape).Text(s).Done();
}

// The writer's strings are the bytes of WriteJson and of the canonical form,
// which stored records were written with: one escaping, two forms.
TEST(JsonWriterTest, EscapesAsTheValueWriterDoes) {
  struct Case {
    std::string in;
    const char* plain;
    const char* html;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"\"quoted\" \\back\\", R"("\"quoted\" \\back\\")", R"("\"quoted\" \\back\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"a/b</script>", R"("a/b</script>")", R"("a/b\u003c/script\u003e")"},
      {"x&y", R"("x&y")", R"("x\u0026y")"},
      {"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x8e\xac", "\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x8e\xac\"",
       "\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x8e\xac\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(c.in, JsonEscape::kPlain), c.plain) << c.plain;
    EXPECT_EQ(TextOf(c.in, JsonEscape::kHtml), c.html) << c.html;
    // The same input goes through the value writers: WriteJson has to match the plain form and
    // WriteCanonicalJson the HTML-safe one.
    const json::value v = json::string(c.in);
    EXPECT_EQ(TextOf(c.in, JsonEscape::kPlain), WriteJson(v)) << c.plain;
    EXPECT_EQ(TextOf(c.in, JsonEscape::kHtml), WriteCanonicalJson(v)) << c.html;
  }
}

TEST(JsonWriterTest, KeysFromDataAreEscapedAsValues) {
  JsonWriter w(JsonEscape::kHtml);
  // Mixes Key() with a JsonKey member in one object, so the commas have to come out right
  // whichever way a name is written.
  w.BeginObject().Key("<a\"b>").Int(1).Key("\n").Null().Text("k", "&").EndObject();
  EXPECT_EQ(w.Done(), R"({"\u003ca\"b\u003e":1,"\n":null,"k":"\u0026"})");
}

TEST(JsonWriterTest, NumbersAreWrittenAsTheValueWriterWritesThem) {
  JsonWriter w;
  // The integer limits are the longest texts Int and Uint produce, 20 characters each. The doubles
  // cover the edges of the format: negative zero keeps its sign, 1e21 and 1e-7 take an exponent,
  // and 12345678901234567890.0 gives its shortest round-trip digits padded with zeros.
  w.BeginArray()
      .Int(0)
      .Int(-42)
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Double(2.5)
      .Double(-0.0)
      .Double(1e21)
      .Double(0.0000001)
      .Double(12345678901234567890.0)
      .Double(std::numeric_limits<double>::quiet_NaN())
      .Double(std::numeric_limits<double>::infinity())
      .EndArray();
  EXPECT_EQ(w.Done(),
            "[0,-42,-9223372036854775808,9223372036854775807,18446744073709551615,2.5,-0,1e+21,"
            "1e-7,12345678901234567000,null,null]");
}

// Nesting at several depths, empty containers, and the separators between
// members, items and containers that follow one another.
TEST(JsonWriterTest, NestsObjectsAndArrays) {
  JsonWriter w;
  // Empty containers come before siblings on purpose: "none" needs a comma after {} and "grid" one
  // after [], though nothing was written inside either.
  w.BeginObject()
      .BeginObject("empty")
      .EndObject()
      .BeginArray("none")
      .EndArray()
      .BeginArray("grid")
      .BeginArray()
      .Int(1)
      .Int(2)
      .EndArray()
      .BeginArray()
      .EndArray()
      .BeginObject()
      .Bool("on", true)
      .BeginObject("deep")
      .BeginArray("list")
      .BeginObject()
      .EndObject()
      .BeginObject()
      .Null("x")
      .EndObject()
      .EndArray()
      .EndObject()
      .EndObject()
      .EndArray()
      .Text("after", "x")
      .EndObject();
  const std::string text = w.Done();
  EXPECT_EQ(
      text,
      R"({"empty":{},"none":[],"grid":[[1,2],[],{"on":true,"deep":{"list":[{},{"x":null}]}}],)"
      R"("after":"x"})");
  EXPECT_TRUE(ParseJson(text));
  // The first Done() took the text and reset the writer, so a second one finds nothing.
  EXPECT_EQ(w.Done(), "");
}

TEST(JsonWriterTest, RawMembersAndItemsGoInAsTheyStand) {
  JsonWriter w;
  // The inner spaces, the trailing zero of 1.50 and a 30-digit number that fits no 64-bit integer
  // would not all survive a parse and rewrite, so they show that raw text is copied.
  w.BeginObject()
      .Raw("doc", R"({"b": 1.50, "a":[ ]})")
      .Raw("n", "123456789012345678901234567890")
      .BeginArray("items")
      .Raw(R"("x")")
      .Raw("{}")
      .Text("y")
      .EndArray()
      .Key("k")
      .Raw("true")
      .EndObject();
  EXPECT_EQ(w.Done(), R"({"doc":{"b": 1.50, "a":[ ]},"n":123456789012345678901234567890,)"
                      R"("items":["x",{},"y"],"k":true})");
  // Separators follow the calls, never the raw bytes: text handed over
  // as it stands (even none at all) is not read, as the writers before it
  // did not read it.
  EXPECT_EQ(JsonWriter().BeginObject().Raw("a", "").Raw("b", "{").Int("c", 1).EndObject().Done(),
            R"({"a":,"b":{,"c":1})");
}

TEST(JsonWriterTest, OptionalMembersAreLeftOutWhenTheyHoldNothing) {
  const TimePoint t = *ParseTime("2026-12-15T03:04:05.25Z");
  const std::vector<std::string> none, two = {"a", "b\"c"};
  // Writes the same record twice, with each member set or unset. The set values include a held 0
  // and a held false, which have to appear because only an empty optional is left out.
  auto write = [&](bool set) {
    JsonWriter w;
    w.BeginObject()
        .TextUnlessEmpty("text", set ? "v" : "")
        .IntUnlessZero("int", set ? -1 : 0)
        .OptionalInt("opt", set ? std::optional<int64_t>(0) : std::nullopt)
        .OptionalBool("flag", set ? std::optional<bool>(false) : std::nullopt)
        .OptionalTime("at", set ? std::optional<TimePoint>(t) : std::nullopt)
        .Texts("list", set ? two : none)
        .EndObject();
    return w.Done();
  };
  // With all else skipped, "list" is the first member written and so carries no leading comma;
  // Texts has no form that omits an empty list.
  EXPECT_EQ(write(false), R"({"list":[]})");
  EXPECT_EQ(write(true),
            R"({"text":"v","int":-1,"opt":0,"flag":false,"at":"2026-12-15T03:04:05.25Z",)"
            R"("list":["a","b\"c"]})");
  EXPECT_EQ(JsonWriter().BeginObject().EndObject().Done(), "{}");
  // A default TimePoint is the epoch, and a whole second is written without a fraction, unlike the
  // .25 above.
  EXPECT_EQ(JsonWriter().Time(TimePoint{}).Done(), R"("1970-01-01T00:00:00Z")");
}

// A writer given a string appends to it and leaves what came before to its
// caller: no separator before its first value, whatever the text ends with.
TEST(JsonWriterTest, AppendsToTheCallersText) {
  std::string out = R"({"events":[)";
  for (int i = 0; i < 2; ++i) {
    // Each pass builds a new writer at depth 0 that knows nothing of the array opened in `out`, so
    // the comma between items has to come from the loop.
    if (i > 0) out.push_back(',');
    JsonWriter(out).BeginObject().Int("i", i).EndObject();
  }
  out += "],\"n\":";
  JsonWriter(out).Int(2);
  out += ",\"s\":";
  // The escape form belongs to the writer, not to the string, so one text can hold parts written
  // in either form.
  JsonWriter(out, JsonEscape::kHtml).Text("<");
  out += "}";
  EXPECT_EQ(out, R"({"events":[{"i":0},{"i":1}],"n":2,"s":"\u003c"})");
}

}  // namespace
}  // namespace zolvex
