/*
 * Exercises the declaration check, the per-request evaluation and the request validations of
 * manifest variables, mostly by comparing whole error texts, so rewording a message breaks a case
 * here. Inputs are written as JSON text; small builders turn them into Values, declared variables
 * and validations. Evaluation tests first build the request values from a GenerationRequest, then
 * pass them on together with a budget. The workflow argument is an empty Value throughout.
 */
#include "providers/protocol/manifest_variables.h"

#include <gtest/gtest.h>

#include <chrono>

#include "providers/protocol/manifest_path.h"
#include "providers/protocol/manifest_request.h"

namespace zolvex::protocol {
namespace {

// The text must be valid JSON, because the parse result is dereferenced directly. The conversion
// to a Value is checked, and a failure there prints the text.
Value VariablesJson(std::string_view text) {
  auto v = ValueFromJson(*ParseJson(text));
  EXPECT_TRUE(v) << text;
  return *v;
}

// The value is JSON text, so a string needs its own quotes: R"("x")" declares the text x, "1" the
// number 1 and "null" a null value.
ManifestVariable Var(std::string name, std::string_view value) {
  ManifestVariable v;
  v.name = std::move(name);
  v.value = VariablesJson(value);
  return v;
}

// A reference is judged by the segment after "vars." alone: "vars.a.deep" passes once a is
// declared, though a holds a text without members, and "vars." is reported as the empty name. A
// variable does not see itself, so a "$ref" from a to a fails like a forward one. The placeholder
// "${vars.zz}" passes in a further template, since it is not a "$ref".
TEST(ManifestVariablesTest, DeclarationCheck) {
  struct C {
    std::vector<ManifestVariable> vars;
    std::vector<Value> further;
    std::string want;  // "" for success
  };
  const C cases[] = {
      {{Var("a", R"("x")"), Var("b", R"({"$ref":"vars.a.deep"})")}, {}, ""},
      {{Var("b", R"({"$ref":"vars.a"})"), Var("a", R"("x")")},
       {},
       R"(unknown or forward provider variable "a")"},
      {{Var("a", R"({"$ref":"vars.a"})")}, {}, R"(unknown or forward provider variable "a")"},
      {{Var("a", R"("x")")},
       {VariablesJson(R"({"body":[{"$ref":"vars.zz"}]})")},
       R"(unknown or forward provider variable "zz")"},
      {{Var("a", R"("x")")}, {VariablesJson(R"({"body":"${vars.zz}"})")}, ""},
      {{Var("a", R"({"$ref":"vars."})")}, {}, R"(unknown or forward provider variable "")"},
      {{Var("1a", R"("x")")}, {}, "provider variable requires a simple name and value"},
      {{Var("a-b", R"("x")")}, {}, "provider variable requires a simple name and value"},
      {{Var("a b", R"("x")")}, {}, "provider variable requires a simple name and value"},
      {{Var("a", "null")}, {}, "provider variable requires a simple name and value"},
      {{Var("a", "1"), Var("a", "2")}, {}, R"(duplicate provider variable "a")"},
  };
  for (const C& c : cases) {
    auto st = ValidateManifestVariables(c.vars, c.further);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(ManifestVariablesTest, EvaluatedInOrderEachSeeingThoseBefore) {
  // Duration 7 rounded up to a step of 5 gives 10. A template made of a single placeholder keeps
  // the type of what it reads, so b is the number 10 and not a text, and a missing request member
  // gives null.
  GenerationRequest r;
  r.duration = 7;
  Value request = ManifestRequestValues(r);
  EvalBudget budget;
  auto vars =
      ManifestRequestVariables({Var("a", R"({"$ceilStep":["${request.duration}",5]})"),
                                Var("b", R"("${vars.a}")"), Var("none", R"("${request.missing}")")},
                               Value(), request, budget);
  ASSERT_TRUE(vars) << vars.error().Text();
  EXPECT_EQ(ValueJsonText(*vars), R"({"a":10,"b":10,"none":null})");

  // Evaluation refuses repeated and malformed names by itself, without the declaration check
  // having run. A variable that evaluated to null still counts as taken, so the second "none" is a
  // duplicate.
  EvalBudget b2;
  auto dup = ManifestRequestVariables({Var("none", R"("${request.missing}")"), Var("none", "1")},
                                      Value(), request, b2);
  EXPECT_EQ(dup.error().Text(), R"(duplicate provider variable "none")");
  // A failing template is reported with the name of its variable in front of the evaluator's own
  // message.
  auto failing = ManifestRequestVariables({Var("x", R"({"$divide":[1,0]})")}, Value(), request, b2);
  EXPECT_EQ(failing.error().Text(), "provider variable x: $divide denominator must not be zero");
  auto bad_name = ManifestRequestVariables({Var("x-1", "1")}, Value(), request, b2);
  EXPECT_EQ(bad_name.error().Text(), "provider variable requires a simple name");
}

// Without the size budget the fortieth variable would hold 2^40 copies.
TEST(ManifestVariablesTest, DoublingVariablesHitTheSizeBudget) {
  // v0 holds 16 characters and each later variable joins two copies of the one before, so v1 would
  // hold 32 and v22 16 * 2^22 = 67108864, the limit named in the message. Evaluation therefore has
  // to stop well before v39.
  std::vector<ManifestVariable> vars = {Var("v0", R"("xxxxxxxxxxxxxxxx")")};
  for (int i = 1; i < 40; ++i) {
    std::string prev = "${vars.v" + std::to_string(i - 1) + "}";
    vars.push_back(
        Var("v" + std::to_string(i), R"({"$concat":[")" + prev + R"(",")" + prev + R"("]})"));
  }
  EvalBudget budget;
  auto got = ManifestRequestVariables(vars, Value(), ManifestRequestValues({}), budget);
  ASSERT_FALSE(got);
  // The kind of error is checked by identity, and just the ending of the text is compared, so the
  // test does not fix what stands before it.
  EXPECT_TRUE(got.error().Is(kErrManifestSize));
  EXPECT_TRUE(got.error().Text().ends_with("manifest template result exceeds 67108864 bytes"))
      << got.error().Text();
}

ManifestValidation Check(std::string_view assert_json, std::string message) {
  ManifestValidation v;
  v.assertion = VariablesJson(assert_json);
  v.message = std::move(message);
  return v;
}

TEST(ManifestVariablesTest, ValidationsReturnTheFirstFailedMessage) {
  // No duration satisfies both assertions, so a run over this list passes only through the draft
  // exemption. With 0 both are false and the first message is returned, without its surrounding
  // spaces; with 5 the first holds and "second" is returned.
  std::vector<ManifestValidation> checks = {
      Check(R"({"$gt":["${request.duration}",0]})", " 时长必须大于 0 "),
      Check(R"({"$lt":["${request.duration}",0]})", "second"),
  };
  auto run = [&](int64_t duration, json::object extra = {}) {
    GenerationRequest r;
    r.duration = duration;
    r.extra = std::move(extra);
    EvalBudget budget;
    return ValidateManifestRequest(checks, nullptr, Value(), r, ManifestRequestValues(r), budget);
  };
  auto zero = run(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "时长必须大于 0");
  EXPECT_EQ(run(5).error().Text(), "second");
  // The exemption needs a text that is not blank: two spaces or the number 5 leave the validations
  // in force.
  EXPECT_TRUE(run(0, json::object{{"draft_task_id", "t"}}));
  EXPECT_FALSE(run(0, json::object{{"draft_task_id", "  "}}));
  EXPECT_FALSE(run(0, json::object{{"draft_task_id", 5}}));

  GenerationRequest r;
  EvalBudget budget;
  // With a variables object passed in, an assertion can read "vars.limit"; the runs above pass
  // null because their assertions read request values alone.
  Value vars = Value::MakeObject({{"limit", Value::Int(3)}});
  auto with_vars = ValidateManifestRequest({Check(R"({"$eq":["${vars.limit}",3]})", "m")}, &vars,
                                           Value(), r, ManifestRequestValues(r), budget);
  EXPECT_TRUE(with_vars);
  // An assertion that cannot be evaluated is not the same as a false one: the result is a fixed
  // prefix with the evaluator's error, and the validation's own message "m" is not used.
  auto broken = ValidateManifestRequest({Check(R"({"$divide":[1,0]})", "m")}, nullptr, Value(), r,
                                        ManifestRequestValues(r), budget);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "协议参数校验表达式错误：$divide denominator must not be zero");
}

}  // namespace
}  // namespace zolvex::protocol
