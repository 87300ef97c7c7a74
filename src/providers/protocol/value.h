// Value is the JSON value model of declared protocols: what manifest
// templates, their environments, request values and request bodies are made
// of. A value is nothing (absent or JSON null, never told apart), a boolean,
// a 64-bit integer, a double, a text, a list or an object whose members are
// kept sorted by key (byte order), so the canonical JSON text is written
// without sorting.
//
// Values are immutable and share their parts: copying a value, or taking a
// member out of one, copies a pointer, so a large data URL held in request
// values is never copied by the templates that read it. A value may be read
// from any number of threads at once.
//
// Lists and objects remember how deeply they nest and how long their JSON
// text is about to be. The conversions and the
// evaluator of this package never build a value nested deeper than
// kMaxValueDepth, so the writers here may recurse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/json.h"

namespace zolvex::protocol {

inline constexpr size_t kMaxValueDepth = 256;

class Value {
 public:
  enum class Kind : uint8_t { kNothing, kBool, kInt, kDouble, kText, kList, kObject };
  struct Member;
  using List = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Double(double d);
  static Value Text(std::string s);
  // A list of the given elements, in order.
  static Value MakeList(List items);
  // An object of the given members; they are sorted by key, and of two
  // members with the same key the later one stays.
  static Value MakeObject(Object members);
  // An object from members already sorted by key without repeats.
  static Value MakeSortedObject(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNothing() const { return kind() == Kind::kNothing; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsNumber() const { return IsInt() || IsDouble(); }
  bool IsText() const { return kind() == Kind::kText; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // The content of each kind; calling the wrong one is a programming error.
  bool AsBool() const { return std::get<bool>(data_); }
  int64_t AsInt() const { return std::get<int64_t>(data_); }
  double AsDouble() const { return std::get<double>(data_); }
  const std::string& AsText() const { return *std::get<TextPtr>(data_); }
  const List& AsList() const;
  const Object& AsObject() const;

  // An object's member by exact key; nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  // Nesting of lists and objects: 0 for scalars and nothing, 1 for a list or
  // object of scalars.
  size_t Depth() const;
  // About the length of the JSON text, counting shared parts as often as
  // they occur (saturating). Lets a writer refuse a value whose shared parts
  // would expand beyond a limit before writing any of it.
  size_t Weight() const;
  // The name of the kind, for messages ("nothing", "bool", "int", ...).
  const char* KindName() const;

  // Same node (not same content): cheap check that a value was aliased.
  bool SharesWith(const Value& other) const;

 private:
  struct ListNode;
  struct ObjectNode;
  using TextPtr = std::shared_ptr<const std::string>;
  using ListPtr = std::shared_ptr<const ListNode>;
  using ObjectPtr = std::shared_ptr<const ObjectNode>;
  std::variant<std::monostate, bool, int64_t, double, TextPtr, ListPtr, ObjectPtr> data_;
};

struct Value::Member {
  std::string key;
  Value value;
};

// Conversion of a Boost.JSON value, without recursion. With
// numbers_as_double every number becomes a double (the form in which
// provider replies, manifests and free-form task input are read); otherwise
// integers stay integers. A document nested deeper than max_depth fails with
// the nesting message of the evaluator.
struct FromJsonOptions {
  bool numbers_as_double = true;
  size_t max_depth = kMaxValueDepth;
};
Result<Value> ValueFromJson(const json::value& v, const FromJsonOptions& options = {});
// The Boost.JSON form (nothing becomes null).
json::value ValueToJson(const Value& v);

// The canonical JSON text: compact, members in key order, < > & escaped as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced,
// numbers as WriteJson writes them. Nothing is "null".
std::string ValueJsonText(const Value& v);
void AppendValueJson(std::string& out, const Value& v);

// Content equality by canonical JSON text (1 equals 1.0; nothing equals
// null), which is how templates compare values.
bool SameJson(const Value& a, const Value& b);

// A double in plain decimal without an exponent, shortest digits that read
// back ("3", "0.5", 1e21 as 22 digits); "NaN", "+Inf", "-Inf" otherwise.
std::string PlainDouble(double d);

// Every number of a Boost.JSON document made a double, in place, without
// recursion (replies and free-form task input are read that way).
void NumbersToDoubles(json::value& v);

// The nesting limit shared by conversions and the evaluator; errors of it
// are recognised with Is().
inline const Error kErrManifestNesting = Error::New("manifest template nesting exceeds 256 levels");
inline Error NestingError() { return kErrManifestNesting; }

}  // namespace zolvex::protocol
