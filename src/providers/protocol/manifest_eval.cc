/*
 * Evaluates JSON-like templates against an environment value, turning "${path}" texts and
 * single-member "$operator" objects into results. EvaluateManifestValue walks the template and
 * hands operators to a name table, whose handlers receive their operand unevaluated and call back
 * into the walk for the parts they need. One EvalBudget is passed by reference through the whole
 * recursion and counts steps, bytes built and nesting depth, so any handler can stop the
 * evaluation with an error. A value of kind nothing means "absent" and is dropped when template
 * lists and objects are rebuilt. Conversions to text, number and truth value sit at the end and
 * are shared by the handlers.
 */
#include "providers/protocol/manifest_eval.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest_path.h"
#include "providers/protocol/reply.h"

namespace zolvex::protocol {
namespace {

// What one list element or object member of a newly built value costs,
// besides its key's text.
constexpr size_t kEntryCost = 16;

using Fn = std::function<zolvex::Result<Value>(std::string_view op, const Value& operand,
                                               const Value& env, EvalBudget& budget)>;

Error OpError(std::string_view op, std::string_view tail) {
  return Error::New(std::string(op) + " " + std::string(tail));
}

// A value that is not a list counts as a list of one; nothing as empty.
Value::List AsOneElement(const Value& v) {
  if (v.IsNothing()) return {};
  if (v.IsList()) return v.AsList();
  return {v};
}

// Integers within int64 stay integers; beyond it, and infinities and NaN,
// stay doubles.
std::optional<int64_t> TruncatedInt(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  double t = std::trunc(d);
  // The upper bound is exclusive because 2^63 is a double but does not fit int64, and casting an
  // out-of-range double is undefined behaviour. Fractions go towards zero: 3.9 gives 3 and -3.9
  // gives -3.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

// A fresh list or object built by the evaluator: its entries are charged
// and it may not nest deeper than any value may.
zolvex::Result<Value> BuildList(Value::List items, EvalBudget& budget) {
  // Only the entries are paid for here, so three items cost 48 whatever they hold. Content that
  // was newly made must already have been charged by the caller.
  ZX_RETURN_IF_ERROR(budget.Charge(items.size() * kEntryCost));
  Value v = Value::MakeList(std::move(items));
  if (v.Depth() > kMaxValueDepth) return Fail(NestingError());
  return v;
}

// Pass `sorted` as true only when the members follow the order of an existing object, as the
// rebuilt template object does. Merged members and numbered keys come in any order ("p10" is
// generated after "p2") and need false.
zolvex::Result<Value> BuildObject(Value::Object members, bool sorted, EvalBudget& budget) {
  size_t cost = 0;
  for (const Value::Member& m : members) cost += kEntryCost + m.key.size();
  ZX_RETURN_IF_ERROR(budget.Charge(cost));
  Value v =
      sorted ? Value::MakeSortedObject(std::move(members)) : Value::MakeObject(std::move(members));
  if (v.Depth() > kMaxValueDepth) return Fail(NestingError());
  return v;
}

// The text form, charged when it is newly made.
zolvex::Result<Value> StringForm(const Value& v, EvalBudget& budget) {
  // An existing text is handed back unchanged and costs nothing. Lists and objects are charged
  // inside ManifestJsonText, so only the scalar path below charges for itself.
  if (v.IsText()) return v;
  if (v.IsList() || v.IsObject()) {
    ZX_ASSIGN_OR_RETURN(std::string text, ManifestJsonText(v, budget));
    return Value::Text(std::move(text));
  }
  std::string s = ManifestString(v);
  ZX_RETURN_IF_ERROR(budget.Charge(s.size()));
  return Value::Text(std::move(s));
}

// Nothing becomes an empty string here, which is how a missing "prefix" in $indexObject ends up
// adding no text to the keys.
zolvex::Result<std::string> StringOf(const Value& v, EvalBudget& budget) {
  ZX_ASSIGN_OR_RETURN(Value t, StringForm(v, budget));
  return t.AsText();
}

// The environment of one item of a list operator: the current one with the
// item and its position added (shadowing outer entries of those names).
Value ItemScope(const Value& env, const std::string& name, const std::string& index_name,
                const Value& item, int64_t index) {
  Value::Object members;
  if (env.IsObject()) {
    members.reserve(env.AsObject().size() + 2);
    for (const Value::Member& m : env.AsObject()) {
      // Outer entries with the same names are left out, so the two keys appended below occur once
      // each. They cannot clash with each other, since the index name is the item name plus a
      // suffix.
      if (m.key != name && m.key != index_name) members.push_back(m);
    }
  }
  members.push_back({name, item});
  members.push_back({index_name, Value::Int(index)});
  return Value::MakeObject(std::move(members));
}

// The item name of a list operator: its "as" in text form, trimmed, or
// "item".
std::string ItemName(const Value& operand) {
  // "as" is read straight from the template and not evaluated, so a "${...}" text here would be
  // used literally as the name.
  const Value* as = operand.Find("as");
  std::string name = as ? Trim(ManifestString(*as)) : std::string();
  return name.empty() ? "item" : name;
}

// Evaluates one member of an operand on demand. An absent key gives nothing and costs no step,
// which is why loops over cases or items count steps of their own.
zolvex::Result<Value> Member(const Value& operand, std::string_view key, const Value& env,
                             EvalBudget& budget) {
  const Value* m = operand.Find(key);
  if (m == nullptr) return Value();
  return EvaluateManifestValue(*m, env, budget);
}

// ----- reference and control -----

zolvex::Result<Value> OpLiteral(std::string_view, const Value& operand, const Value&, EvalBudget&) {
  return operand;
}

zolvex::Result<Value> OpRef(std::string_view, const Value& operand, const Value& env, EvalBudget&) {
  // The path has to be written out in the template; an operand that would compute one is refused,
  // not evaluated.
  if (!operand.IsText()) return Fail("$ref requires a string path");
  return ManifestPathValue(env, operand.AsText());
}

zolvex::Result<Value> OpIf(std::string_view, const Value& operand, const Value& env,
                           EvalBudget& budget) {
  if (!operand.IsObject()) return Fail("$if requires an object");
  ZX_ASSIGN_OR_RETURN(Value cond, Member(operand, "condition", env, budget));
  // Only the chosen branch is evaluated. An error in the other branch never surfaces, it costs no
  // budget, and a missing branch gives nothing.
  return Member(operand, ManifestTruthy(cond) ? "then" : "else", env, budget);
}

zolvex::Result<Value> OpSwitch(std::string_view, const Value& operand, const Value& env,
                               EvalBudget& budget) {
  if (!operand.IsObject()) return Fail("$switch requires an object");
  const Value* cases = operand.Find("cases");
  // The case list is taken as written and a single case object may stand without a list around it.
  // Entries that are not objects are skipped, not reported.
  for (const Value& c : AsOneElement(cases ? *cases : Value())) {
    ZX_RETURN_IF_ERROR(budget.Step());
    if (!c.IsObject()) continue;
    ZX_ASSIGN_OR_RETURN(Value when, Member(c, "when", env, budget));
    // The first true case decides, even if it has no "then": the result is then nothing, and
    // "default" is not consulted. Later cases are not evaluated at all.
    if (ManifestTruthy(when)) return Member(c, "then", env, budget);
  }
  return Member(operand, "default", env, budget);
}

zolvex::Result<Value> OpCoalesce(std::string_view op, const Value& operand, const Value& env,
                                 EvalBudget& budget) {
  if (!operand.IsList()) return Fail(OpError(op, "requires an array"));
  for (const Value& item : operand.AsList()) {
    ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(item, env, budget));
    // The test is emptiness, not truth, so 0 and false are accepted as results: [null, "  ", 0, 5]
    // gives 0. Items after the accepted one are not evaluated.
    if (!ManifestEmpty(v)) return v;
  }
  return Value();
}

zolvex::Result<Value> OpOmitEmpty(std::string_view, const Value& operand, const Value& env,
                                  EvalBudget& budget) {
  ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(operand, env, budget));
  // Returning nothing makes the enclosing template object or list leave the entry out altogether.
  return ManifestEmpty(v) ? Value() : v;
}

zolvex::Result<Value> OpNot(std::string_view, const Value& operand, const Value& env,
                            EvalBudget& budget) {
  ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(operand, env, budget));
  return Value::Bool(!ManifestTruthy(v));
}

// ----- arithmetic -----

zolvex::Result<std::vector<double>> Numbers(const Value& operand, const Value& env,
                                            EvalBudget& budget) {
  std::vector<double> out;
  out.reserve(operand.AsList().size());
  for (const Value& item : operand.AsList()) {
    ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(item, env, budget));
    out.push_back(ManifestFloatValue(v).first);
  }
  return out;
}

zolvex::Result<Value> OpFold(std::string_view op, const Value& operand, const Value& env,
                             EvalBudget& budget) {
  // An empty list is refused up front, so the infinite start values of $min and $max cannot become
  // results.
  if (!operand.IsList() || operand.AsList().empty()) return Fail(OpError(op, "requires an array"));
  ZX_ASSIGN_OR_RETURN(std::vector<double> nums, Numbers(operand, env, budget));
  double acc;
  if (op == "$add") {
    acc = 0;
    for (double n : nums) acc += n;
  } else if (op == "$multiply") {
    acc = 1;
    for (double n : nums) acc *= n;
  } else if (op == "$min") {
    acc = INFINITY;
    // NaN is handled explicitly because std::min and std::max compare with <, which is false for
    // NaN, and would then keep or lose it depending on argument order. Here a single NaN makes the
    // whole result NaN.
    for (double n : nums) acc = std::isnan(n) || std::isnan(acc) ? NAN : std::min(acc, n);
  } else {
    acc = -INFINITY;
    for (double n : nums) acc = std::isnan(n) || std::isnan(acc) ? NAN : std::max(acc, n);
  }
  // The sum is made in doubles and turned back into an integer when whole: [1, "2"] gives the
  // integer 3, [1, "2.5"] the double 3.5. Integers beyond 2^53 may lose their low digits on the
  // way.
  return ManifestNumber(acc);
}

zolvex::Result<Value> OpDivide(std::string_view op, const Value& operand, const Value& env,
                               EvalBudget& budget) {
  if (!operand.IsList() || operand.AsList().empty()) return Fail(OpError(op, "requires an array"));
  if (operand.AsList().size() != 2) return Fail("$divide requires [numerator, denominator]");
  ZX_ASSIGN_OR_RETURN(std::vector<double> nums, Numbers(operand, env, budget));
  // This also catches a denominator that is not a number, because Numbers reads it as 0.
  if (nums[1] == 0) return Fail("$divide denominator must not be zero");
  return ManifestNumber(nums[0] / nums[1]);
}

zolvex::Result<Value> OpCeilStep(std::string_view, const Value& operand, const Value& env,
                                 EvalBudget& budget) {
  if (!operand.IsList() || operand.AsList().size() != 2) {
    return Fail("$ceilStep requires [value, step]");
  }
  ZX_ASSIGN_OR_RETURN(std::vector<double> nums, Numbers(operand, env, budget));
  // Written as a negated comparison so that a NaN step is refused along with zero and negative
  // ones.
  if (!(nums[1] > 0)) return Fail("$ceilStep step must be positive");
  // Rounds up to the next multiple of the step: [130, 64] computes ceil(2.03) = 3 and returns 192,
  // while [128, 64] stays at 128.
  return ManifestNumber(std::ceil(nums[0] / nums[1]) * nums[1]);
}

// ----- conversions -----

std::string MapCase(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    int32_t r = DecodeRune(text, i, len);
    if (r < 0) {
      AppendRune(out, 0xfffd);
    } else {
      AppendRune(out, upper ? u_toupper(r) : u_tolower(r));
    }
    // DecodeRune must report a length above zero for undecodable input too, or this loop would not
    // advance.
    i += len;
  }
  return out;
}

// One handler for the operators that take a single evaluated value. The first group returns
// directly; the names after $len work on the text form. The final else takes whichever name is
// left, so a new name added to the table needs its own branch before it.
zolvex::Result<Value> OpConvert(std::string_view op, const Value& operand, const Value& env,
                                EvalBudget& budget) {
  ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(operand, env, budget));
  if (op == "$toString") return StringForm(v, budget);
  if (op == "$toInt") {
    double d = ManifestFloatValue(v).first;
    // Text is read as a number first, so "3.9" gives 3 and "abc" gives 0. NaN, infinities and
    // values beyond int64 come back as truncated doubles.
    if (auto i = TruncatedInt(d)) return Value::Int(*i);
    return Value::Double(std::trunc(d));
  }
  if (op == "$toFloat") {
    auto [d, ok] = ManifestFloatValue(v);
    // Unlike $toInt, text that is not a number gives nothing here and not 0, so an enclosing
    // template drops the entry.
    return ok ? Value::Double(d) : Value();
  }
  if (op == "$toBool") return Value::Bool(ManifestTruthy(v));
  if (op == "$json") {
    ZX_ASSIGN_OR_RETURN(std::string text, ManifestJsonText(v, budget));
    return Value::Text(std::move(text));
  }
  if (op == "$len") {
    if (v.IsObject()) return Value::Int(static_cast<int64_t>(v.AsObject().size()));
    if (v.IsList()) return Value::Int(static_cast<int64_t>(v.AsList().size()));
    // Text is measured in code points, not bytes: "é" stored as the single code point U+00E9
    // counts as 1 although it takes two bytes. Numbers, booleans and nothing have length 0.
    if (v.IsText()) return Value::Int(static_cast<int64_t>(RuneCount(v.AsText())));
    return Value::Int(0);
  }
  ZX_ASSIGN_OR_RETURN(Value text, StringForm(v, budget));
  const std::string& s = text.AsText();
  std::string out;
  if (op == "$trim") {
    std::string_view t = TrimSpace(s);
    // Trimming only removes characters, so an equal size means nothing changed and the existing
    // value can be returned without a copy or a charge.
    if (t.size() == s.size()) return text;
    out = std::string(t);
  } else if (op == "$lower" || op == "$upper") {
    out = MapCase(s, op == "$upper");
  } else if (op == "$dataMime") {
    out = DataMIME(s);
  } else {  // $dataPayload
    std::string_view p = DataPayload(s);
    if (p.size() == s.size()) return text;
    out = std::string(p);
  }
  ZX_RETURN_IF_ERROR(budget.Charge(out.size()));
  return Value::Text(std::move(out));
}

// ----- lists and objects -----

zolvex::Result<Value> OpFirstLast(std::string_view op, const Value& operand, const Value& env,
                                  EvalBudget& budget) {
  ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(operand, env, budget));
  if (!v.IsList()) return v;  // a value that is no list is its own first and last
  const Value::List& items = v.AsList();
  if (items.empty()) return Value();
  return op == "$first" ? items.front() : items.back();
}

zolvex::Result<Value> OpAt(std::string_view, const Value& operand, const Value& env,
                           EvalBudget& budget) {
  if (!operand.IsList() || operand.AsList().size() != 2) {
    return Fail("$at requires [array, index]");
  }
  ZX_ASSIGN_OR_RETURN(Value list, EvaluateManifestValue(operand.AsList()[0], env, budget));
  ZX_ASSIGN_OR_RETURN(Value pos, EvaluateManifestValue(operand.AsList()[1], env, budget));
  Value::List items = AsOneElement(list);
  // The index is truncated, so 1.9 selects element 1. An index that is not a number reads as 0 and
  // selects the first element.
  std::optional<int64_t> i = TruncatedInt(ManifestFloatValue(pos).first);
  // The sign is tested before the cast to unsigned, which would otherwise turn -1 into a huge
  // number. Negative indexes do not count from the end; they give nothing, like those past the
  // end.
  if (!i || *i < 0 || static_cast<uint64_t>(*i) >= items.size()) return Value();
  return items[static_cast<size_t>(*i)];
}

zolvex::Result<Value> OpSplit(std::string_view, const Value& operand, const Value& env,
                              EvalBudget& budget) {
  if (!operand.IsList() || operand.AsList().size() != 2) {
    return Fail("$split requires [value, separator]");
  }
  ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(operand.AsList()[0], env, budget));
  ZX_ASSIGN_OR_RETURN(Value sep, EvaluateManifestValue(operand.AsList()[1], env, budget));
  ZX_ASSIGN_OR_RETURN(std::string text, StringOf(v, budget));
  ZX_ASSIGN_OR_RETURN(std::string separator, StringOf(sep, budget));
  // An empty separator has no defined split points, so it is an error and not a split into
  // characters.
  if (separator.empty()) return Fail("$split separator must not be empty");
  Value::List out;
  for (std::string_view piece : SplitText(text, separator)) {
    ZX_RETURN_IF_ERROR(budget.Step());
    // Pays for the copied bytes; BuildList adds the entry cost. Splitting "a,b" at "," costs 2
    // bytes here and 32 there, 34 in all.
    ZX_RETURN_IF_ERROR(budget.Charge(piece.size()));
    out.push_back(Value::Text(std::string(piece)));
  }
  return BuildList(std::move(out), budget);
}

zolvex::Result<Value> OpConcat(std::string_view op, const Value& operand, const Value& env,
                               EvalBudget& budget) {
  if (!operand.IsList()) return Fail(OpError(op, "requires an array"));
  std::vector<Value> parts;
  size_t total = 0;
  for (const Value& item : operand.AsList()) {
    ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(item, env, budget));
    // Nothing is skipped before conversion, so ["a", null, 1] gives "a1". If no part is left, the
    // result is an empty text.
    if (v.IsNothing()) continue;
    ZX_ASSIGN_OR_RETURN(Value text, StringForm(v, budget));
    total += text.AsText().size();
    parts.push_back(std::move(text));
  }
  // A lone part is returned as it is; no new text is joined, so the total is not charged.
  if (parts.size() == 1) return parts[0];
  // Charged before anything is built, so a text past the limit is never made.
  ZX_RETURN_IF_ERROR(budget.Charge(total));
  std::string out;
  out.reserve(total);
  for (const Value& p : parts) out += p.AsText();
  return Value::Text(std::move(out));
}

zolvex::Result<Value> OpConcatArrays(std::string_view op, const Value& operand, const Value& env,
                                     EvalBudget& budget) {
  if (!operand.IsList()) return Fail(OpError(op, "requires an array"));
  Value::List out;
  for (const Value& item : operand.AsList()) {
    ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(item, env, budget));
    if (v.IsNothing()) continue;
    if (!v.IsList()) {
      // A value that is no list is appended as a single element, so [[1, 2], 3, null] gives [1, 2,
      // 3].
      out.push_back(std::move(v));
      continue;
    }
    // Elements copied from an existing list are not evaluated one by one, so they are counted as
    // steps here. Otherwise repeating one large list would do much copying for few steps.
    ZX_RETURN_IF_ERROR(budget.Step(static_cast<int64_t>(v.AsList().size())));
    out.insert(out.end(), v.AsList().begin(), v.AsList().end());
  }
  return BuildList(std::move(out), budget);
}

zolvex::Result<Value> OpMerge(std::string_view op, const Value& operand, const Value& env,
                              EvalBudget& budget) {
  if (!operand.IsList()) return Fail(OpError(op, "requires an array"));
  Value::Object out;
  for (const Value& item : operand.AsList()) {
    ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(item, env, budget));
    // Operands that are not objects, including nothing, are passed over, so an optional part of a
    // merge may be absent.
    if (!v.IsObject()) continue;
    ZX_RETURN_IF_ERROR(budget.Step(static_cast<int64_t>(v.AsObject().size())));
    // Members are appended in operand order and keys are not compared here; repeated keys are all
    // charged and left for Value::MakeObject to settle.
    out.insert(out.end(), v.AsObject().begin(), v.AsObject().end());
  }
  return BuildObject(std::move(out), false, budget);
}

// $map, $filter and $flatMap share the walk over "from".
zolvex::Result<Value> OpListWalk(std::string_view op, const Value& operand, const Value& env,
                                 EvalBudget& budget) {
  if (!operand.IsObject()) return Fail(OpError(op, "requires an object"));
  ZX_ASSIGN_OR_RETURN(Value from, Member(operand, "from", env, budget));
  std::string name = ItemName(operand);
  std::string index_name = name + "Index";
  // A missing body is evaluated as nothing below, which is false for $filter and skipped by the
  // other two, so the result is then an empty list.
  const Value* body = operand.Find(op == "$filter" ? "where" : "in");
  Value::List items = AsOneElement(from);
  Value::List out;
  for (size_t i = 0; i < items.size(); ++i) {
    ZX_RETURN_IF_ERROR(budget.Step());
    // The index is the position in "from", not in the output, so it keeps counting over items that
    // were dropped. With "as" set to "row" the body sees "row" and "rowIndex".
    Value scope = ItemScope(env, name, index_name, items[i], static_cast<int64_t>(i));
    ZX_ASSIGN_OR_RETURN(Value r, EvaluateManifestValue(body ? *body : Value(), scope, budget));
    if (op == "$filter") {
      // $filter keeps the source item, not the result of its condition.
      if (ManifestTruthy(r)) out.push_back(items[i]);
    } else if (r.IsNothing()) {
      continue;
    } else if (op == "$flatMap" && r.IsList()) {
      // $flatMap opens one level only: a result [[1], 2] adds the elements [1] and 2. The spliced
      // elements are counted as steps because the walk has not visited them singly.
      ZX_RETURN_IF_ERROR(budget.Step(static_cast<int64_t>(r.AsList().size())));
      out.insert(out.end(), r.AsList().begin(), r.AsList().end());
    } else {
      out.push_back(std::move(r));
    }
  }
  return BuildList(std::move(out), budget);
}

zolvex::Result<Value> OpIndexObject(std::string_view, const Value& operand, const Value& env,
                                    EvalBudget& budget) {
  if (!operand.IsObject()) return Fail("$indexObject requires an object");
  ZX_ASSIGN_OR_RETURN(Value from, Member(operand, "from", env, budget));
  ZX_ASSIGN_OR_RETURN(Value prefix_value, Member(operand, "prefix", env, budget));
  ZX_ASSIGN_OR_RETURN(std::string prefix, StringOf(prefix_value, budget));
  Value::List items = AsOneElement(from);
  size_t count = items.size();
  const Value* max = operand.Find("max");
  if (max != nullptr && !max->IsNothing()) {
    ZX_ASSIGN_OR_RETURN(Value m, EvaluateManifestValue(*max, env, budget));
    std::optional<int64_t> limit = TruncatedInt(ManifestFloatValue(m).first);
    // "max" can only shorten the walk. A negative limit, NaN, an infinity or a number past the
    // list length leaves all items in, whereas 0 gives an object without members.
    if (limit && *limit >= 0 && static_cast<uint64_t>(*limit) < count) {
      count = static_cast<size_t>(*limit);
    }
  }
  std::string name = ItemName(operand);
  std::string index_name = name + "Index";
  const Value* body = operand.Find("value");
  Value::Object out;
  for (size_t i = 0; i < count; ++i) {
    ZX_RETURN_IF_ERROR(budget.Step());
    Value scope = ItemScope(env, name, index_name, items[i], static_cast<int64_t>(i));
    ZX_ASSIGN_OR_RETURN(Value r, EvaluateManifestValue(body ? *body : Value(), scope, budget));
    if (ManifestEmpty(r)) continue;
    // Keys use the source position, so skipped items leave gaps: with prefix "p" and values "a",
    // "" and "c" the keys are p0 and p2.
    out.push_back({prefix + std::to_string(i), std::move(r)});
  }
  return BuildObject(std::move(out), false, budget);
}

zolvex::Result<Value> OpSortByOrder(std::string_view, const Value& operand, const Value& env,
                                    EvalBudget& budget) {
  ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(operand, env, budget));
  Value::List items = AsOneElement(v);
  ZX_RETURN_IF_ERROR(budget.Step(static_cast<int64_t>(items.size())));
  std::vector<std::pair<double, size_t>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Value* order = items[i].Find("order");
    // "order" is used as found in the evaluated item; an item without it sorts as 0. Fractions are
    // cut off, so 1.2 and 1.9 tie at 1.
    double d = order ? std::trunc(ManifestFloatValue(*order).first) : 0;
    // A NaN key would also break the strict weak ordering std::stable_sort demands, and its
    // behaviour would then be undefined.
    if (std::isnan(d)) d = 0;  // NaN has no place in an order
    keys.emplace_back(d, i);
  }
  // Items with equal order keep their source order, which depends on the sort being stable. Only
  // the key and position pairs are moved; the items are copied out afterwards.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value::List out;
  out.reserve(items.size());
  for (const auto& k : keys) out.push_back(items[k.second]);
  return BuildList(std::move(out), budget);
}

zolvex::Result<Value> OpComparison(std::string_view op, const Value& operand, const Value& env,
                                   EvalBudget& budget) {
  return EvaluateManifestComparison(op, operand, env, budget);
}

// The table is built on first use and never freed, so it stays valid while static objects are
// destroyed. Its keys are views of string literals and live as long. Handlers listed under several
// names tell them apart by `op`, and some treat the last name as their fallback, so a new entry
// may need a branch in its handler.
const std::unordered_map<std::string_view, Fn>& Operators() {
  static const auto* table = new std::unordered_map<std::string_view, Fn>{
      {"$literal", OpLiteral},
      {"$ref", OpRef},
      {"$if", OpIf},
      {"$switch", OpSwitch},
      {"$coalesce", OpCoalesce},
      {"$default", OpCoalesce},
      {"$omitEmpty", OpOmitEmpty},
      {"$and", OpComparison},
      {"$or", OpComparison},
      {"$eq", OpComparison},
      {"$ne", OpComparison},
      {"$in", OpComparison},
      {"$gt", OpComparison},
      {"$gte", OpComparison},
      {"$lt", OpComparison},
      {"$lte", OpComparison},
      {"$not", OpNot},
      {"$add", OpFold},
      {"$multiply", OpFold},
      {"$min", OpFold},
      {"$max", OpFold},
      {"$divide", OpDivide},
      {"$ceilStep", OpCeilStep},
      {"$toString", OpConvert},
      {"$toInt", OpConvert},
      {"$toFloat", OpConvert},
      {"$toBool", OpConvert},
      {"$trim", OpConvert},
      {"$lower", OpConvert},
      {"$upper", OpConvert},
      {"$json", OpConvert},
      {"$len", OpConvert},
      {"$dataMime", OpConvert},
      {"$dataPayload", OpConvert},
      {"$first", OpFirstLast},
      {"$last", OpFirstLast},
      {"$at", OpAt},
      {"$split", OpSplit},
      {"$concat", OpConcat},
      {"$concatArrays", OpConcatArrays},
      {"$merge", OpMerge},
      {"$map", OpListWalk},
      {"$filter", OpListWalk},
      {"$flatMap", OpListWalk},
      {"$indexObject", OpIndexObject},
      {"$sortByOrder", OpSortByOrder},
  };
  return *table;
}

// The walk of ChargeManifestRepeats. Values are never built deeper than
// kMaxValueDepth, so it may recurse.
class RepeatCharge {
 public:
  explicit RepeatCharge(EvalBudget& budget) : budget_(budget) {}

  // The number of nodes `v` stands for, charging the parts met before.
  zolvex::Result<int64_t> Visit(const Value& v) {
    if (v.IsText()) {
      if (!texts_.insert(&v.AsText()).second) ZX_RETURN_IF_ERROR(Again(v, 1));
      return 1;
    }
    if (!v.IsList() && !v.IsObject()) return 1;
    const void* id = v.IsList() ? static_cast<const void*>(&v.AsList())
                                : static_cast<const void*>(&v.AsObject());
    // A known list or object is not walked again; its stored count is used. For a list A of three
    // numbers, A stands for 4 nodes, and visiting [A, A] walks A once, charges 4 steps plus its
    // weight for the second one, and returns 9.
    if (auto it = nodes_.find(id); it != nodes_.end()) {
      ZX_RETURN_IF_ERROR(Again(v, it->second));
      return it->second;
    }
    int64_t n = 1;
    auto add = [&](const Value& child) -> zolvex::Status {
      ZX_ASSIGN_OR_RETURN(int64_t c, Visit(child));
      n = std::min(kNodeCap, n + c);
      return Ok();
    };
    if (v.IsList()) {
      for (const Value& item : v.AsList()) ZX_RETURN_IF_ERROR(add(item));
    } else {
      for (const Value::Member& m : v.AsObject()) ZX_RETURN_IF_ERROR(add(m.value));
    }
    // Stored only after all children are counted, since a later meeting charges the complete
    // number.
    nodes_.emplace(id, n);
    return n;
  }

 private:
  static constexpr int64_t kNodeCap = int64_t{1} << 62;

  // Charges one repeated occurrence as if it were written out anew: steps for its nodes, bytes for
  // its weight.
  zolvex::Status Again(const Value& v, int64_t nodes) {
    ZX_RETURN_IF_ERROR(budget_.Step(nodes));
    return budget_.Charge(v.Weight());
  }

  EvalBudget& budget_;
  // Lists and objects by the address of their entries, with the number of
  // nodes each stands for; texts by the address of their bytes.
  std::unordered_map<const void*, int64_t> nodes_;
  std::unordered_set<const void*> texts_;
};

// Leaves a nested template on every path out.
class DepthGuard {
 public:
  explicit DepthGuard(EvalBudget& b) : b_(b) {}
  ~DepthGuard() { b_.Leave(); }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  EvalBudget& b_;
};

}  // namespace

// The count is not taken back on failure, so once the limit is passed further steps fail as well.
// A count exactly at the limit is still allowed.
zolvex::Status EvalBudget::Step(int64_t n) {
  steps_ += n;
  if (steps_ > kManifestMaxSteps) return Fail(kErrManifestSteps);
  return Ok();
}

zolvex::Status EvalBudget::Charge(size_t bytes) {
  // The size is compared on its own first, so that a huge size_t is never cast to a negative int64
  // and the addition stays small.
  if (bytes > static_cast<size_t>(kManifestMaxBytes) ||
      bytes_ + static_cast<int64_t>(bytes) > kManifestMaxBytes) {
    // Pinning the total above the limit makes every later charge fail, even one of 0 bytes or one
    // that would have fitted before.
    bytes_ = kManifestMaxBytes + 1;
    return Fail(kErrManifestSize);
  }
  bytes_ += static_cast<int64_t>(bytes);
  return Ok();
}

zolvex::Status EvalBudget::Enter() {
  if (++depth_ > kMaxValueDepth) {
    // Undone here because the caller returns before its DepthGuard exists.
    --depth_;
    return Fail(NestingError());
  }
  return Ok();
}

// The core recursion. Every node visited costs a step, and objects and lists also take one nesting
// level while they are processed. Scalars and ordinary texts are returned as they are, without a
// byte charge.
zolvex::Result<Value> EvaluateManifestValue(const Value& tmpl, const Value& env,
                                            EvalBudget& budget) {
  ZX_RETURN_IF_ERROR(budget.Step());
  switch (tmpl.kind()) {
    case Value::Kind::kNothing:
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
      return tmpl;
    case Value::Kind::kText: {
      std::string_view t = TrimSpace(tmpl.AsText());
      if (t.size() >= 2 && t.starts_with("${") && t.ends_with("}")) {
        // Only a text that is a reference as a whole is resolved, and the value keeps its type;
        // "id-${a}" stays literal. The two markers cannot overlap, so the size is at least 3: for
        // "${a.b}" with size 6, substr(2, 3) yields "a.b". The value found is not evaluated again.
        return ManifestPathValue(env, TrimSpace(t.substr(2, t.size() - 3)));
      }
      return tmpl;
    }
    case Value::Kind::kObject: {
      const Value::Object& members = tmpl.AsObject();
      // An operator is an object with exactly one member whose key starts with "$". With a second
      // member beside it, the same key is ordinary data.
      if (members.size() == 1 && members[0].key.starts_with("$")) {
        ZX_RETURN_IF_ERROR(budget.Enter());
        DepthGuard guard(budget);
        return EvaluateManifestOperator(members[0].key, members[0].value, env, budget);
      }
      ZX_RETURN_IF_ERROR(budget.Enter());
      DepthGuard guard(budget);
      Value::Object out;
      out.reserve(members.size());
      for (const Value::Member& m : members) {
        auto v = EvaluateManifestValue(m.value, env, budget);
        // Each object level adds its key to the error, so a failure deep in the template reports
        // the keys that lead to it.
        if (!v) return Fail(Error::Wrap("evaluate " + m.key, v.error()));
        if (v->IsNothing()) continue;
        out.push_back({m.key, std::move(*v)});
      }
      // Members were visited in the template's order and at most left out, so they are still in
      // order and can be passed as sorted.
      return BuildObject(std::move(out), true, budget);
    }
    case Value::Kind::kList: {
      ZX_RETURN_IF_ERROR(budget.Enter());
      DepthGuard guard(budget);
      Value::List out;
      out.reserve(tmpl.AsList().size());
      for (const Value& item : tmpl.AsList()) {
        ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(item, env, budget));
        // Dropping nothing closes the gap, so later elements move up: [1, null, 2] gives [1, 2].
        if (!v.IsNothing()) out.push_back(std::move(v));
      }
      return BuildList(std::move(out), budget);
    }
  }
  return Value();
}

// Looks up the handler and passes the operand on unevaluated. Nesting is counted by
// EvaluateManifestValue before it calls this, not here. An unknown name is an error and is not
// kept as data.
zolvex::Result<Value> EvaluateManifestOperator(std::string_view op, const Value& operand,
                                               const Value& env, EvalBudget& budget) {
  const auto& table = Operators();
  auto it = table.find(op);
  if (it == table.end()) return Fail("unsupported manifest operator " + QuoteText(op));
  return it->second(op, operand, env, budget);
}

zolvex::Result<Value> EvaluateManifestComparison(std::string_view op, const Value& operand,
                                                 const Value& env, EvalBudget& budget) {
  if (!operand.IsList()) return Fail(OpError(op, "requires an array"));
  Value::List values;
  values.reserve(operand.AsList().size());
  // All operands are evaluated before any name is looked at, so $and and $or do not stop early: an
  // error in a later operand fails the whole even when an earlier one has settled the answer.
  for (const Value& item : operand.AsList()) {
    ZX_ASSIGN_OR_RETURN(Value v, EvaluateManifestValue(item, env, budget));
    values.push_back(std::move(v));
  }
  if (op == "$and") {
    // Any number of operands is accepted; an empty list gives true for $and and false for $or.
    return Value::Bool(std::all_of(values.begin(), values.end(), ManifestTruthy));
  }
  if (op == "$or") {
    return Value::Bool(std::any_of(values.begin(), values.end(), ManifestTruthy));
  }
  if (values.size() != 2) return Fail(OpError(op, "requires two operands"));
  auto same = [&](const Value& a, const Value& b) -> zolvex::Result<bool> {
    // Values that share storage are equal without writing them out. Otherwise the JSON texts are
    // compared, so types matter: the number 1 and the text "1" differ by the quotes. Both texts
    // are charged on each comparison.
    if (a.SharesWith(b)) return true;
    ZX_ASSIGN_OR_RETURN(std::string ta, ManifestJsonText(a, budget));
    ZX_ASSIGN_OR_RETURN(std::string tb, ManifestJsonText(b, budget));
    return ta == tb;
  };
  if (op == "$eq" || op == "$ne") {
    ZX_ASSIGN_OR_RETURN(bool eq, same(values[0], values[1]));
    return Value::Bool(op == "$eq" ? eq : !eq);
  }
  if (op == "$in") {
    // Membership is tested against whole elements. A single value counts as a list of one, so "a"
    // is not found in "abc", and nothing contains no candidates.
    for (const Value& candidate : AsOneElement(values[1])) {
      ZX_RETURN_IF_ERROR(budget.Step());
      ZX_ASSIGN_OR_RETURN(bool eq, same(values[0], candidate));
      if (eq) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  // Ordering is numeric only: texts are read as numbers and what is no number counts as 0. If
  // either side is NaN, all four comparisons are false.
  double a = ManifestFloatValue(values[0]).first;
  double b = ManifestFloatValue(values[1]).first;
  if (op == "$gt") return Value::Bool(a > b);
  if (op == "$gte") return Value::Bool(a >= b);
  if (op == "$lt") return Value::Bool(a < b);
  return Value::Bool(a <= b);
}

// Replaces each "{{ path }}" with the text form of the value found there; a path without a value
// inserts an empty string. Inserted text is not scanned again, so braces inside a value stay
// literal.
zolvex::Result<std::string> InterpolateManifestString(std::string_view text, const Value& env,
                                                      EvalBudget& budget,
                                                      const ManifestInsertEscape& escape) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    // An opening mark without a closing one ends the scan, and the rest is copied unchanged after
    // the loop.
    if (close == std::string_view::npos) break;
    ZX_RETURN_IF_ERROR(budget.Step());
    out.append(text.substr(at, open - at));
    // For "a {{ x }} b", open is 2 and close is 7, so the three characters " x " are taken and
    // trimmed to "x", and the scan goes on at 9.
    Value v = ManifestPathValue(env, TrimSpace(text.substr(open + 2, close - open - 2)));
    ZX_ASSIGN_OR_RETURN(Value s, StringForm(v, budget));
    if (escape) {
      // The callback gets the position of the marker in the source text, not in the output, so it
      // can judge the surroundings of the insertion. The charge follows the escaped length, which
      // may be larger.
      std::string escaped = escape(s.AsText(), open);
      ZX_RETURN_IF_ERROR(budget.Charge(escaped.size()));
      out += escaped;
    } else {
      ZX_RETURN_IF_ERROR(budget.Charge(s.AsText().size()));
      out += s.AsText();
    }
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

zolvex::Result<std::string> ManifestJsonText(const Value& v, EvalBudget& budget) {
  // The weight counts shared parts as often as they occur, so a value made
  // of aliases of aliases is refused before its text is written.
  ZX_RETURN_IF_ERROR(budget.Charge(v.Weight()));
  return ValueJsonText(v);
}

// Charges only for repeated parts, unlike ManifestJsonText, which charges the full weight. The
// charge has to come first, since ManifestString itself takes no budget.
zolvex::Result<std::string> ManifestTextForm(const Value& v, EvalBudget& budget) {
  ZX_RETURN_IF_ERROR(ChargeManifestRepeats(v, budget));
  return ManifestString(v);
}

zolvex::Status ChargeManifestRepeats(const Value& v, EvalBudget& budget) {
  RepeatCharge charge(budget);
  ZX_RETURN_IF_ERROR(charge.Visit(v));
  return Ok();
}

// Says whether a value carries no content. It differs from ManifestTruthy on purpose-bearing
// values: 0 and false are not empty, while blank text, empty lists and empty objects are.
bool ManifestEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNothing:
      return true;
    case Value::Kind::kText:
      return TrimSpace(v.AsText()).empty();
    case Value::Kind::kList:
      return v.AsList().empty();
    case Value::Kind::kObject:
      return v.AsObject().empty();
    default:
      return false;
  }
}

bool ManifestTruthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNothing:
      return false;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() != 0;
    case Value::Kind::kDouble:
      return v.AsDouble() != 0;  // NaN is true
    case Value::Kind::kList:
      return !v.AsList().empty();
    case Value::Kind::kObject:
      return !v.AsObject().empty();
    case Value::Kind::kText: {
      std::string_view t = TrimSpace(v.AsText());
      // The longest false word, "false", has 5 bytes, so longer texts are true without making a
      // lowercase copy. Only the listed words are false: " No " is false, but "0.0" and "off" are
      // true.
      if (t.size() > 5) return true;
      std::string w = ToLowerAscii(t);
      return !(w.empty() || w == "false" || w == "0" || w == "no" || w == "null");
    }
  }
  return false;
}

// Takes no budget, so callers that may hold large or heavily shared values must charge before
// calling it.
std::string ManifestString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNothing:
      return {};
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kDouble:
      return PlainDouble(v.AsDouble());
    case Value::Kind::kText:
      return v.AsText();
    case Value::Kind::kList:
    case Value::Kind::kObject:
      return ValueJsonText(v);
  }
  return {};
}

// Returns the number and whether the value really was one. Callers that use only the first part
// get 0 for booleans, nothing, lists, objects and unreadable text.
std::pair<double, bool> ManifestFloatValue(const Value& v) {
  if (v.IsInt()) return {static_cast<double>(v.AsInt()), true};
  if (v.IsDouble()) return {v.AsDouble(), true};
  if (!v.IsText()) return {0, false};
  std::string t(TrimSpace(v.AsText()));
  // strtod skips leading blanks and takes "nan(...)"; neither is a number
  // in the standard reading.
  if (t.empty() || t.find('(') != std::string::npos) return {0, false};
  // strtod sets errno but does not clear it, so an old ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The whole text must be used up: "12px" is refused, and so is text with an embedded NUL, where
  // strtod stops early.
  if (end != t.c_str() + t.size()) return {0, false};
  // Only overflow is refused; a result too small for a normal double also sets ERANGE but is kept.
  // For "1e999" the infinity is still returned beside false, so callers that ignore the flag see
  // it.
  if (errno == ERANGE && std::isinf(d)) return {d, false};
  return {d, true};
}

std::string LowerText(std::string_view text) { return MapCase(text, false); }
std::string UpperText(std::string_view text) { return MapCase(text, true); }

// Gives whole results the integer kind, so 6 / 2 prints and compares as 3. Whole numbers beyond
// int64, such as 1e300, as well as fractions, NaN and infinities, stay doubles.
Value ManifestNumber(double d) {
  if (std::isfinite(d) && d == std::trunc(d)) {
    if (auto i = TruncatedInt(d)) return Value::Int(*i);
  }
  return Value::Double(d);
}

}  // namespace zolvex::protocol
