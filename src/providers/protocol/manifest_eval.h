// The template language of declared protocols. A template is a Value:
// texts of the form "${path}" read the environment, objects with one "$"
// member call an operator ("$if", "$map", "$eq", ...), other objects and
// lists are evaluated member by member, leaving out what gives nothing.
//
// Manifests come from outside, so evaluation is pure and bounded: no
// operator reads files, the environment, the clock, randomness or the
// network, and one EvalBudget per request build or reply parse caps the
// nesting (256 levels), the work (1,000,000 steps: one per template node
// evaluated or list item visited) and the newly built text and entries
// (64 MiB; values shared from the environment or the template cost
// nothing until a text is made of them or a walk of the whole result meets
// them again). Exhausting it fails the evaluation with the budget's message.
//
// Functions are safe from any thread; a budget belongs to one evaluation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/error.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

inline constexpr int64_t kManifestMaxSteps = 1000000;
inline constexpr int64_t kManifestMaxBytes = 64 * 1048576;

inline const Error kErrManifestSteps =
    Error::New("manifest template evaluation exceeds 1000000 steps");
inline const Error kErrManifestSize = Error::New("manifest template result exceeds 67108864 bytes");

class EvalBudget {
 public:
  // One unit of work.
  zolvex::Status Step(int64_t n = 1);
  // Newly built bytes.
  zolvex::Status Charge(size_t bytes);
  // Entering and leaving a nested list or object template.
  zolvex::Status Enter();
  void Leave() { --depth_; }

  int64_t steps() const { return steps_; }
  int64_t bytes() const { return bytes_; }

 private:
  size_t depth_ = 0;
  int64_t steps_ = 0;
  int64_t bytes_ = 0;
};

// Evaluates a template against an environment (an object of named values).
zolvex::Result<Value> EvaluateManifestValue(const Value& tmpl, const Value& env,
                                            EvalBudget& budget);
// One operator call; the operand is handed over unevaluated.
zolvex::Result<Value> EvaluateManifestOperator(std::string_view op, const Value& operand,
                                               const Value& env, EvalBudget& budget);
// "$and", "$or", "$eq", "$ne", "$in", "$gt", "$gte", "$lt", "$lte".
zolvex::Result<Value> EvaluateManifestComparison(std::string_view op, const Value& operand,
                                                 const Value& env, EvalBudget& budget);

// Fills each "{{path}}" with the text form of the value at the path, in one
// left-to-right pass: inserted text is never searched again, so a value
// holding "{{" stays literal. An unclosed "{{" and what follows it stay.
// `escape`, when given, makes what is written of each inserted text; it is
// told where the placeholder begins in `text`.
using ManifestInsertEscape = std::function<std::string(std::string_view inserted, size_t at)>;
zolvex::Result<std::string> InterpolateManifestString(std::string_view text, const Value& env,
                                                      EvalBudget& budget,
                                                      const ManifestInsertEscape& escape = {});

// The canonical JSON text of a built value, refused when the shared parts
// would expand beyond what the budget has left.
zolvex::Result<std::string> ManifestJsonText(const Value& v, EvalBudget& budget);

// Charges, before anything walks a built value whole (normalising or writing
// a request body, taking a header's text, reading media or usage out of a
// reply), what that walk does beyond visiting each distinct part once: a
// list, object or text met again costs its weight in bytes and its nodes in
// steps, as building it anew would. Each distinct part is visited once here,
// so a value of sixty shared lists that stands for 2^60 texts is refused at
// once.
zolvex::Status ChargeManifestRepeats(const Value& v, EvalBudget& budget);
// ManifestString's text form of a built value, once ChargeManifestRepeats
// has let it be written.
zolvex::Result<std::string> ManifestTextForm(const Value& v, EvalBudget& budget);

// Nothing, an empty object or list, or a blank text.
bool ManifestEmpty(const Value& v);
// False for nothing, false, 0, empty lists and objects, and the texts "",
// "false", "0", "no", "null" (trimmed, any case).
bool ManifestTruthy(const Value& v);
// The text form: texts as they are, numbers in plain decimal, lists and
// objects as JSON text, nothing as "".
std::string ManifestString(const Value& v);
// The number a value reads as and whether it read as one.
std::pair<double, bool> ManifestFloatValue(const Value& v);

// Lower or upper case, one code point at a time (invalid bytes become
// U+FFFD).
std::string LowerText(std::string_view text);
std::string UpperText(std::string_view text);

// A number as the arithmetic operators give it: an integer when it has no
// fraction and fits, else the double.
Value ManifestNumber(double d);

}  // namespace zolvex::protocol
