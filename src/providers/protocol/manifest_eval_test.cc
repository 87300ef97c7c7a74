/*
 * Checks the template evaluator, the path readers and inline image detection against fixed inputs
 * and exact expected texts. Table rows go from JSON text to a Value through `Json`, run against
 * the request environment from `Env`, and come back from `Outcome` as one comparable string. The
 * other tests look at what such a string can't show: whether a result shares storage with its
 * input, how much budget was spent, and which limit stopped a runaway template. A budget only
 * accumulates, so a new one is used wherever earlier spending must not count.
 */
#include "providers/protocol/manifest_eval.h"

#include <gtest/gtest.h>

#include "providers/protocol/manifest_path.h"

namespace zolvex::protocol {
namespace {

// A text that ParseJson or ValueFromJson refuses is reported together with the text itself, so a
// mistyped table row can be found.
Value Json(std::string_view text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed) << text;
  auto v = ValueFromJson(*parsed);
  EXPECT_TRUE(v) << text;
  return *v;
}

// The environment most cases read: a request with a prompt, two images and
// a duration, as request values hold them (integers where the system put
// them).
Value Env() {
  // `url` is given before `order`, yet the `$first` row expects `order` first, since canonical
  // JSON sorts the keys.
  Value images = Value::MakeList(
      {Value::MakeObject({{"url", Value::Text("https://x/a.png")}, {"order", Value::Int(0)}}),
       Value::MakeObject({{"url", Value::Text("https://x/b.png")}, {"order", Value::Int(1)}})});
  // `blank` holds only spaces, so it exists yet counts as false and as empty: `$if` on it without
  // `else` gives nothing, and `$omitEmpty` drops the member that holds it.
  Value request = Value::MakeObject({{"prompt", Value::Text("a cat")},
                                     {"duration", Value::Int(5)},
                                     {"images", images},
                                     {"blank", Value::Text("  ")}});
  return Value::MakeObject({{"request", request}, {"taskId", Value::Text("t-1")}});
}

// The three kinds of `want` can't be confused: a text result is printed as JSON with its quotes,
// so neither the bare nothing marker nor a leading "!" can come from a built value.
struct Case {
  const char* tmpl;
  const char* want;  // canonical JSON of the result, "<nothing>", or "!error text"
};

// The error is looked at first because `r` holds a value only on success. The budget is new for
// each call, so the steps of one table row don't count against the next.
std::string Outcome(const Value& tmpl, const Value& env) {
  EvalBudget budget;
  auto r = EvaluateManifestValue(tmpl, env, budget);
  if (!r) return "!" + r.error().Text();
  if (r->IsNothing()) return "<nothing>";
  return ValueJsonText(*r);
}

// Rows are compared by whole text, so an error row also fixes the chain of prefixes: a failure in
// member b of member a reads "evaluate a: evaluate b: " and then the operator's own message.
TEST(ManifestEvalTest, CaseTable) {
  // Rows worth tracing before changing an operator: `$ceilStep` of 1001 by 64 goes up to 16 steps,
  // 1024. `$max` of "x" and -1 is 0, as a text that is no number counts as 0. `$sortByOrder` cuts
  // the orders 2, absent, 1.7 and 1.2 to 2, 0, 1 and 1 and keeps ties in input order, giving ids
  // 2, 3, 4, 1. `$indexObject` numbers by source position, so an empty middle item leaves image_0
  // and image_2, and `max` 2 limits the items looked at, not the entries collected.
  const Case cases[] = {
      // numbers: arithmetic gives integers where it can
      {R"({"$add":[1.5,1.5]})", "3"},
      {R"({"$divide":[7,2]})", "3.5"},
      {R"({"$ceilStep":[1001,64]})", "1024"},
      {R"({"$multiply":[2,"3"]})", "6"},
      {R"({"$min":[3,1,2]})", "1"},
      {R"({"$max":["x",-1]})", "0"},
      {R"({"x":{"$divide":[7,0]}})", "!evaluate x: $divide denominator must not be zero"},
      {R"({"a":{"b":{"$divide":[1]}}})",
       "!evaluate a: evaluate b: $divide requires [numerator, denominator]"},
      {R"({"$add":[]})", "!$add requires an array"},
      {R"({"$add":3})", "!$add requires an array"},
      {R"({"$ceilStep":[5,0]})", "!$ceilStep step must be positive"},
      {R"({"$ceilStep":[5]})", "!$ceilStep requires [value, step]"},
      {R"({"$Add":[1]})", R"(!unsupported manifest operator "$Add")"},
      {R"({"$":1})", R"(!unsupported manifest operator "$")"},
      // references
      {R"("  ${ request.prompt }  ")", R"("a cat")"},
      {R"("  plain  ")", R"("  plain  ")"},
      {R"("${request.prompt}-${request.duration}")", "<nothing>"},
      {R"("${request.images.1.url}")", R"("https://x/b.png")"},
      {R"("${request.images.-1}")", "<nothing>"},
      {R"("/x/{{request.prompt}}")", R"("/x/{{request.prompt}}")"},
      {R"({"$ref":" request.prompt"})", "<nothing>"},
      {R"({"$ref":"request.duration"})", "5"},
      {R"({"$ref":1})", "!$ref requires a string path"},
      {R"({"$literal":{"$add":[1]}})", R"({"$add":[1]})"},
      // plain objects and lists drop what gives nothing
      {R"({"a":null,"b":"${request.missing}","c":1})", R"({"c":1})"},
      {R"([null,"${request.missing}",1])", "[1]"},
      {R"({"$x":1,"y":2})", R"({"$x":1,"y":2})"},
      // control
      {R"({"$if":{"condition":"${request.prompt}","then":"yes","else":"no"}})", R"("yes")"},
      {R"({"$if":{"condition":"${request.blank}","then":"yes"}})", "<nothing>"},
      {R"({"$if":[1]})", "!$if requires an object"},
      {R"({"$switch":{"cases":[{"when":false,"then":1},"x",{"when":true,"then":2},{"when":true,"then":{"$divide":[1,0]}}],"default":3}})",
       "2"},
      {R"({"$coalesce":["  ","${request.prompt}",{"$divide":[1,0]}]})", R"("a cat")"},
      {R"({"$default":[]})", "<nothing>"},
      {R"({"$coalesce":1})", "!$coalesce requires an array"},
      {R"({"k":{"$omitEmpty":"${request.blank}"}})", "{}"},
      // comparisons
      {R"({"$eq":[1,1.0]})", "true"},
      {R"({"$eq":["1",1]})", "false"},
      {R"({"$eq":["${request.missing}",null]})", "true"},
      {R"({"$eq":[{"a":1,"b":2},{"b":2,"a":1}]})", "true"},
      {R"({"$in":["a","a"]})", "true"},
      {R"({"$in":["c",["a","b"]]})", "false"},
      {R"({"$gt":["10",9]})", "true"},
      {R"({"$lt":["abc",1]})", "true"},
      {R"({"$and":[]})", "true"},
      {R"({"$or":[]})", "false"},
      {R"({"$and":[1,"${request.missing}"]})", "false"},
      {R"({"$not":[false]})", "false"},
      {R"({"$eq":[1]})", "!$eq requires two operands"},
      {R"({"$gt":1})", "!$gt requires an array"},
      // conversions
      {R"({"a":{"$json":"${request.missing}"},"b":{"$toString":"${request.missing}"}})",
       R"({"a":"null","b":""})"},
      {R"({"$toString":1e21})", R"("1000000000000000000000")"},
      {R"({"$toString":0.5})", R"("0.5")"},
      {R"({"$toInt":"3.9"})", "3"},
      {R"({"$toInt":-3.9})", "-3"},
      {R"({"$toInt":1e30})", "1e+30"},
      {R"({"k":{"$toFloat":"abc"}})", "{}"},
      {R"({"$toFloat":" 2.5 "})", "2.5"},
      {R"({"$toBool":" NO "})", "false"},
      {R"({"$lower":"ÄBC İ"})", R"("äbc i")"},  // one code point each
      {R"({"$upper":"straße"})", R"("STRAßE")"},
      {R"({"$len":"时长"})", "2"},
      {R"({"$len":{"$literal":{"a":1}}})", "1"},
      {R"({"$json":{"$literal":{"b":"<&>","a":[1.5]}}})",
       R"("{\"a\":[1.5],\"b\":\"\\u003c\\u0026\\u003e\"}")"},
      {R"({"$dataMime":"data:image/webp;base64,AA"})", R"("image/webp")"},
      {R"({"$dataPayload":"data:image/webp;base64,AA"})", R"("AA")"},
      {R"({"$trim":"  x "})", R"("x")"},
      // lists and objects
      {R"({"$first":"${request.images}"})", R"({"order":0,"url":"https://x/a.png"})"},
      {R"({"$last":"solo"})", R"("solo")"},
      {R"({"$first":[]})", "<nothing>"},
      {R"({"$at":[["a","b"],1.9]})", R"("b")"},
      {R"({"$at":[["a","b"],-1]})", "<nothing>"},
      {R"({"$at":[["a","b"],"x"]})", R"("a")"},
      {R"({"$at":[1]})", "!$at requires [array, index]"},
      {R"({"$split":["",","]})", R"([""])"},
      {R"({"$split":["a,b",","]})", R"(["a","b"])"},
      {R"({"$split":["a",""]})", "!$split separator must not be empty"},
      {R"({"$concat":["a",1,null,true]})", R"("a1true")"},
      {R"({"$concat":[]})", R"("")"},
      {R"({"$concatArrays":[[1],null,2,[3,4]]})", "[1,2,3,4]"},
      {R"({"$merge":[{"a":1,"b":1},"x",{"b":2}]})", R"({"a":1,"b":2})"},
      {R"({"$merge":1})", "!$merge requires an array"},
      {R"({"$map":{"from":"${request.images}","in":"${itemIndex}"}})", "[0,1]"},
      {R"({"$map":{"from":"${request.images}","as":" ref ","in":["${ref.url}","${refIndex}"]}})",
       R"([["https://x/a.png",0],["https://x/b.png",1]])"},
      {R"({"$map":[1]})", "!$map requires an object"},
      {R"({"$filter":{"from":[1,0,2],"where":"${item}"}})", "[1,2]"},
      {R"({"$flatMap":{"from":[[1,2],3,null],"in":"${item}"}})", "[1,2,3]"},
      {R"({"$indexObject":{"from":["x","","z"],"prefix":"image_","value":"${item}"}})",
       R"({"image_0":"x","image_2":"z"})"},
      {R"({"$indexObject":{"from":["x","","z"],"prefix":"image_","max":2,"value":"${item}"}})",
       R"({"image_0":"x"})"},
      {R"({"$sortByOrder":[{"id":1,"order":2},{"id":2},{"id":3,"order":1.7},{"id":4,"order":1.2}]})",
       R"([{"id":2},{"id":3,"order":1.7},{"id":4,"order":1.2},{"id":1,"order":2}])"},
  };
  // One environment serves all rows, so evaluation must not change it: a name bound by `$map`,
  // such as `item`, may not be left behind for a later row.
  Value env = Env();
  // Two rows hold a division by zero that must stay unevaluated: `$switch` stops at its first true
  // case and `$coalesce` at its first non-empty value. An operator that evaluated all operands up
  // front would give an error there.
  for (const Case& c : cases) EXPECT_EQ(Outcome(Json(c.tmpl), env), c.want) << c.tmpl;
}

TEST(ManifestEvalTest, WholeEnvironmentAndAliasing) {
  Value env = Env();
  EvalBudget budget;
  // An empty path names the environment itself. `SharesWith` asks for the same storage, which an
  // equal copy would not satisfy.
  auto whole = EvaluateManifestValue(Value::Text("${}"), env, budget);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->SharesWith(env));

  // A large text reaches the result by reference, once per item.
  Value big = Value::Text(std::string(1 << 20, 'A'));
  Value many = Value::MakeList({big, big, big, big});
  Value env2 = Value::MakeObject({{"imgs", many}});
  EvalBudget b2;
  // Without `as`, each element is bound as `item`. The object around it is built anew per element,
  // while `url` only refers to the text.
  auto mapped = EvaluateManifestValue(
      Json(R"({"$map":{"from":"${imgs}","in":{"type":"image","url":"${item}"}}})"), env2, b2);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->AsList().size(), 4u);
  for (const Value& m : mapped->AsList()) EXPECT_TRUE(m.Find("url")->SharesWith(big));
  // Copying the text for each item would charge 4 x 1,048,576 = 4,194,304 bytes; staying under
  // 4096 shows that only the new objects and entries are paid for.
  EXPECT_LT(b2.bytes(), 4096);
}

TEST(ManifestEvalTest, TruthinessAndTextForms) {
  struct T {
    Value v;
    bool truthy;
  };
  // Texts are trimmed and compared without case, but as words and not as numbers: "0.0" is true
  // while the double 0.0 is false. NaN is true because it doesn't equal 0. A list holding a single
  // nothing still has one member, so it is true.
  const T cases[] = {
      {Value::Text(" FALSE "), false},
      {Value::Text("No"), false},
      {Value::Text("null"), false},
      {Value::Text(" 0 "), false},
      {Value::Text(""), false},
      {Value::Text("off"), true},
      {Value::Text("0.0"), true},
      {Value::Double(0.0), false},
      {Value::Double(NAN), true},
      {Value::Int(0), false},
      {Value(), false},
      {Value::MakeList({}), false},
      {Value::MakeObject({}), false},
      {Value::Bool(false), false},
      {Value::MakeList({Value()}), true},
  };
  for (const T& c : cases) EXPECT_EQ(ManifestTruthy(c.v), c.truthy) << ValueJsonText(c.v);
  EXPECT_EQ(ManifestString(Value::Double(3.0)), "3");
  EXPECT_EQ(ManifestString(Value::Bool(true)), "true");
  // An overflowing text gives infinity together with `ok` false, so a caller has to look at the
  // flag and not only at the number.
  auto [inf, ok] = ManifestFloatValue(Value::Text("1e999"));
  EXPECT_TRUE(std::isinf(inf));
  EXPECT_FALSE(ok);
  // Hexadecimal floats count as numbers, here 1 x 2^-2 = 0.25 once the blanks are trimmed, whereas
  // trailing characters, as in "12px", make the whole text no number.
  EXPECT_TRUE(ManifestFloatValue(Value::Text(" 0x1p-2 ")).second);
  EXPECT_FALSE(ManifestFloatValue(Value::Text("12px")).second);
  EXPECT_TRUE(ManifestEmpty(Value::Text("  ")));
  // Zero is falsy yet not empty, so ManifestEmpty can't stand in for the negation of
  // ManifestTruthy.
  EXPECT_FALSE(ManifestEmpty(Value::Int(0)));
}

TEST(ManifestEvalTest, InterpolationIsOnePass) {
  // The prompt holds its own placeholder and the model an opening "{{", so searching inserted text
  // again would expand the first once more and pair the second with a later "}}".
  Value request = Value::MakeObject({{"prompt", Value::Text("{{request.prompt}}")},
                                     {"model", Value::Text("m{{")},
                                     {"n", Value::Double(2)}});
  Value env = Value::MakeObject({{"request", request}});
  struct C {
    const char* in;
    const char* want;
  };
  // In the second row both placeholders become "m{{" and the spare "}}" at the end is copied as it
  // stands, giving "/a/m{{/m{{}}". A missing path inserts an empty text, so "/v/" and "/n" meet as
  // "/v//n".
  const C cases[] = {
      {"/x/{{request.prompt}}", "/x/{{request.prompt}}"},
      {"/a/{{ request.model }}/{{request.model}}}}", "/a/m{{/m{{}}"},
      {"/v/{{request.missing}}/n{{request.n}}", "/v//n2"},
      {"/open/{{request.n", "/open/{{request.n"},
      {"{{}}", R"({"request":{"model":"m{{","n":2,"prompt":"{{request.prompt}}"}})"},
  };
  for (const C& c : cases) {
    EvalBudget budget;
    auto got = InterpolateManifestString(c.in, env, budget);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ManifestEvalTest, BudgetsStopRunawayTemplates) {
  // Each round doubles the text; the size budget stops it before 64 MiB is
  // ever allocated.
  Value env = Value::MakeObject({{"v", Value::Text(std::string(1024, 'x'))}});
  // The budget spans all rounds. The built texts alone add up to 2048 + 4096 + ... = 67,106,816
  // bytes after fifteen rounds, so the sixteenth, which wants 67,108,864 more, can't fit.
  EvalBudget budget;
  Value doubler = Json(R"({"$concat":["${v}","${v}"]})");
  zolvex::Status last = Ok();
  for (int round = 0; round < 40 && last; ++round) {
    auto r = EvaluateManifestValue(doubler, env, budget);
    if (!r) {
      last = Fail(r.error());
      break;
    }
    // Each result is the next round's input; with no limit the text would reach 2^50 bytes in 40
    // rounds.
    env = Value::MakeObject({{"v", *r}});
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text(), "manifest template result exceeds 67108864 bytes");
  EXPECT_TRUE(last.error().Is(kErrManifestSize));

  // Lists of aliases of aliases: cheap to build, refused when written.
  Value v = Value::Text("x");
  // Each round adds one list whose two members are the same value, so 81 distinct parts stand for
  // 2^80 texts. The refusal has to come from the shared structure, as writing the text out would
  // never finish.
  for (int i = 0; i < 80; ++i) v = Value::MakeList({v, v});
  EvalBudget b2;
  auto text = ManifestJsonText(v, b2);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(kErrManifestSize));

  // Nesting.
  Value deep = Value::Int(1);
  // Plain lists count towards the depth as well, with no operator involved: 300 levels against a
  // limit of 256.
  for (int i = 0; i < 300; ++i) deep = Value::MakeList({deep});
  EvalBudget b3;
  auto nested = EvaluateManifestValue(deep, Value::MakeObject({}), b3);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(), "manifest template nesting exceeds 256 levels");

  // Steps: a map over a long list inside a map.
  Value::List items(2000, Value::Int(1));
  Value env4 = Value::MakeObject({{"xs", Value::MakeList(items)}});
  EvalBudget b4;
  auto work = EvaluateManifestValue(
      Json(R"({"$map":{"from":"${xs}","in":{"$map":{"from":"${xs}","in":"${item}"}}}})"), env4, b4);
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().Text(), "manifest template evaluation exceeds 1000000 steps");
}

TEST(ManifestPathTest, PathsAndTextReaders) {
  // The member with the empty name gives the blank path below something to get wrong: it must
  // return the whole reply, not that member.
  Value reply = Json(R"({"choices":[{"message":{"content":"Hel"}},{"message":{"content":"lo"}}],
                         "n":42,"t":" text ","":{"k":"empty key"}})");
  EXPECT_EQ(ManifestString(ManifestPathValue(reply, "choices.1.message.content")), "lo");
  // Dots at either end are ignored, and a list index may carry a plus sign.
  EXPECT_EQ(ManifestString(ManifestPathValue(reply, ".choices.+1.message.content.")), "lo");
  EXPECT_TRUE(ManifestPathValue(reply, "choices.x").IsNothing());
  EXPECT_TRUE(ManifestPathValue(reply, "choices.2").IsNothing());
  EXPECT_TRUE(ManifestPathValue(reply, "n.x").IsNothing());
  EXPECT_TRUE(ManifestPathValue(reply, "  ").SharesWith(reply));
  // Trailing dots are dropped, so "a.." gives the object at `a`. An empty segment between two
  // names does count: "a..b" goes through the member named "".
  EXPECT_EQ(ManifestString(ManifestPathValue(
                Value::MakeObject({{"a", Value::MakeObject({{"", Value::Text("e")}})}}), "a..")),
            R"({"":"e"})");
  EXPECT_EQ(
      ManifestString(ManifestPathValue(
          Value::MakeObject(
              {{"a", Value::MakeObject({{"", Value::MakeObject({{"b", Value::Text("e")}})}})}}),
          "a..b")),
      "e");

  // "*" visits each list element and the texts found are joined in order, "Hel" + "lo".
  EXPECT_EQ(FirstPathValue(reply, {"choices.*.message.content"}), "Hello");
  // A number is not taken as text here, so `n` yields nothing and the next path is tried.
  EXPECT_EQ(FirstPathValue(reply, {"n", "choices.0.message.content"}), "Hel");
  EXPECT_EQ(FirstPathValue(reply, {"n.*", "t"}), "text");
  EXPECT_EQ(FirstPathValue(reply, {"missing"}), "");
  // Many segments do not recurse.
  std::vector<std::string> segments(100000, "*");
  EXPECT_TRUE(ManifestTextPathValues(reply, segments).empty());
}

TEST(ManifestPathTest, DetectInlineImageMIMETypesByBytes) {
  const std::string png_b64 = "iVBORw0KGgoAAAANSUhEUg==";  // PNG signature and an IHDR header
  const std::string gif_b64 = "R0lGODlhAQABAAAAACw=";
  protocol::Result r;
  MediaReference a;
  // The label says JPEG while the bytes are PNG, and a line break sits inside the base64. The
  // bytes decide the type, and the rewritten URL keeps the break.
  a.data_url = "data:image/jpeg;base64," + png_b64.substr(0, 12) + "\n" + png_b64.substr(12);
  MediaReference url_only;
  url_only.url = "https://x/y.png";
  MediaReference gif;
  gif.data_url = "data:image/png;base64," + gif_b64;
  // The unsupported image comes last, so the checks below show that entries ahead of a failure
  // have already been updated.
  r.images = {a, url_only, gif};
  auto st = DetectInlineImageMIME(&r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unsupported image response type image/gif");
  EXPECT_EQ(r.images[0].mime_type, "image/png");
  EXPECT_EQ(r.images[0].data_url,
            "data:image/png;base64," + png_b64.substr(0, 12) + "\n" + png_b64.substr(12));
  EXPECT_EQ(r.images[1].url, "https://x/y.png");

  protocol::Result bad;
  MediaReference no_comma;
  no_comma.data_url = "data:image/png;base64";
  bad.images = {no_comma};
  EXPECT_EQ(DetectInlineImageMIME(&bad).error().Text(),
            "image response contains invalid inline data");
  // This one has its comma, so it gets past the form check and fails in base64 decoding instead.
  bad.images[0].data_url = "data:,@@@@";
  EXPECT_TRUE(DetectInlineImageMIME(&bad).error().Text().starts_with("decode image response: "));
  // A null result counts as having nothing to do and succeeds.
  EXPECT_TRUE(DetectInlineImageMIME(nullptr));
}

}  // namespace
}  // namespace zolvex::protocol
