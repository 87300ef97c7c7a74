/*
 * Builds immutable value trees, converts them from and to Boost.JSON, and writes their canonical
 * text. The factories compute nesting depth and estimated text length bottom-up from the children
 * and store both in the shared node, so asking for them later costs no walk. Sorted, unique object
 * members are the rule that both the binary search in Find and the writer's key order rest on.
 * Reading JSON uses an explicit stack and enforces the depth limit; the writers recurse and depend
 * on that limit.
 */
#include "providers/protocol/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/kernel/json_writer.h"

namespace zolvex::protocol {

// A node is filled while its factory still holds it as non-const and is shared as const
// afterwards. The defaults describe an empty list: one level, and two characters for the brackets.
struct Value::ListNode {
  List items;
  size_t depth = 1;
  size_t weight = 2;
};

struct Value::ObjectNode {
  Object members;
  size_t depth = 1;
  size_t weight = 2;
};

namespace {

// Lists that hold the same part twice double the weight per level, so a plain sum could overflow
// at a few dozen levels. Two summands near 2^62 give about 2^63, which still fits a 64-bit size_t
// before min cuts it back.
constexpr size_t kWeightCap = size_t{1} << 62;

size_t AddWeight(size_t a, size_t b) { return std::min(kWeightCap, a + b); }

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.data_ = i;
  return v;
}

Value Value::Double(double d) {
  Value v;
  v.data_ = d;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.data_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

// Each element adds its weight plus one for a comma: [1,2] weighs 2 + 25 + 25 = 52. An empty list
// gets depth 1 and weight 2.
Value Value::MakeList(List items) {
  auto node = std::make_shared<ListNode>();
  size_t depth = 0;
  size_t weight = 2;
  for (const Value& x : items) {
    depth = std::max(depth, x.Depth());
    weight = AddWeight(weight, x.Weight() + 1);
  }
  node->depth = depth + 1;
  node->weight = weight;
  node->items = std::move(items);
  Value v;
  v.data_ = ListPtr(std::move(node));
  return v;
}

Value Value::MakeObject(Object members) {
  // The sort must be stable: it keeps equal keys in the order given, and the loop below relies on
  // that to let the later one win. b=1, a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of equal keys the last one written stays.
  Object unique;
  unique.reserve(members.size());
  for (Member& m : members) {
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back().value = std::move(m.value);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return MakeSortedObject(std::move(unique));
}

// Order and uniqueness are the caller's duty and are not checked; unsorted members would make Find
// miss keys that exist. The 4 added per member stands for two quotes, a colon and a comma, so
// {"a":true} weighs 2 + 5 + 1 + 4 = 12.
Value Value::MakeSortedObject(Object members) {
  auto node = std::make_shared<ObjectNode>();
  size_t depth = 0;
  size_t weight = 2;
  for (const Member& m : members) {
    depth = std::max(depth, m.value.Depth());
    weight = AddWeight(weight, m.value.Weight() + m.key.size() + 4);
  }
  node->depth = depth + 1;
  node->weight = weight;
  node->members = std::move(members);
  Value v;
  v.data_ = ObjectPtr(std::move(node));
  return v;
}

// std::get throws std::bad_variant_access on another kind. The returned reference points into the
// shared node and lasts as long as some value still holds that node.
const Value::List& Value::AsList() const { return std::get<ListPtr>(data_)->items; }
const Value::Object& Value::AsObject() const { return std::get<ObjectPtr>(data_)->members; }

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& m = AsObject();
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const Member& a, std::string_view k) { return a.key < k; });
  if (it == m.end() || it->key != key) return nullptr;
  return &it->value;
}

size_t Value::Depth() const {
  if (IsList()) return std::get<ListPtr>(data_)->depth;
  if (IsObject()) return std::get<ObjectPtr>(data_)->depth;
  return 0;
}

// An estimate, not a bound: text counts its raw bytes plus quotes, without the growth that
// escaping brings, and a number counts a flat 24 however short it is.
size_t Value::Weight() const {
  switch (kind()) {
    case Kind::kNothing:
    case Kind::kBool:
      return 5;
    case Kind::kInt:
    case Kind::kDouble:
      return 24;
    case Kind::kText:
      return AsText().size() + 2;
    case Kind::kList:
      return std::get<ListPtr>(data_)->weight;
    case Kind::kObject:
      return std::get<ObjectPtr>(data_)->weight;
  }
  return 0;
}

// The names are looked up by variant index, so this table, the Kind enum and the alternatives of
// data_ must keep the same order.
const char* Value::KindName() const {
  static constexpr const char* kNames[] = {"nothing", "bool", "int",   "double",
                                           "text",    "list", "object"};
  return kNames[data_.index()];
}

// Scalars have no node, so two equal integers yield false, and so do two texts built separately
// from the same characters.
bool Value::SharesWith(const Value& other) const {
  if (data_.index() != other.data_.index()) return false;
  switch (kind()) {
    case Kind::kText:
      return std::get<TextPtr>(data_) == std::get<TextPtr>(other.data_);
    case Kind::kList:
      return std::get<ListPtr>(data_) == std::get<ListPtr>(other.data_);
    case Kind::kObject:
      return std::get<ObjectPtr>(data_) == std::get<ObjectPtr>(other.data_);
    default:
      return false;
  }
}

zolvex::Result<Value> ValueFromJson(const json::value& root, const FromJsonOptions& options) {
  // One open container: index is the next source element to read, and items or members collects
  // the converted children, depending on whether src is an array or an object.
  struct Frame {
    const json::value* src;
    size_t index = 0;
    Value::List items = {};
    Value::Object members = {};
  };
  auto scalar = [&](const json::value& v) -> Value {
    switch (v.kind()) {
      case json::kind::bool_:
        return Value::Bool(v.get_bool());
      case json::kind::int64:
        return options.numbers_as_double ? Value::Double(static_cast<double>(v.get_int64()))
                                         : Value::Int(v.get_int64());
      case json::kind::uint64: {
        uint64_t u = v.get_uint64();
        // An unsigned number above INT64_MAX becomes a double even when integers are to be kept,
        // for instance 9223372036854775808, because Value has no unsigned kind.
        if (!options.numbers_as_double && u <= static_cast<uint64_t>(INT64_MAX)) {
          return Value::Int(static_cast<int64_t>(u));
        }
        return Value::Double(static_cast<double>(u));
      }
      case json::kind::double_:
        return Value::Double(v.get_double());
      case json::kind::string:
        return Value::Text(std::string(v.get_string()));
      default:
        return Value();
    }
  };
  if (!root.is_object() && !root.is_array()) return scalar(root);
  std::vector<Frame> stack;
  stack.push_back(Frame{&root, 0});
  Value done;
  while (!stack.empty()) {
    // This reference dies when the stack is pushed or popped, so both branches that do so continue
    // at once without touching f again.
    Frame& f = stack.back();
    const json::value* child = nullptr;
    std::string_view key;
    if (f.src->is_object()) {
      const json::object& o = f.src->get_object();
      if (f.index < o.size()) {
        auto it = o.begin() + static_cast<std::ptrdiff_t>(f.index++);
        key = it->key();
        child = &it->value();
        // The key goes in now with an empty value. Whether the child is a scalar or a container
        // finished many rounds later, its result lands in this last slot.
        f.members.push_back(Value::Member{std::string(key), Value()});
      }
    } else {
      const json::array& a = f.src->get_array();
      if (f.index < a.size()) {
        child = &a[f.index++];
        f.items.emplace_back();
      }
    }
    // No child left means the container is complete: build it, drop its frame, then store it in
    // the parent's waiting slot, or as the result if it was the root.
    if (child == nullptr) {
      Value built = f.src->is_object() ? Value::MakeObject(std::move(f.members))
                                       : Value::MakeList(std::move(f.items));
      stack.pop_back();
      if (stack.empty()) {
        done = std::move(built);
      } else if (stack.back().src->is_object()) {
        stack.back().members.back().value = std::move(built);
      } else {
        stack.back().items.back() = std::move(built);
      }
      continue;
    }
    if (child->is_object() || child->is_array()) {
      // The stack size is the depth of the container being read, root included. With a limit of
      // 256, the 256th level is pushed at size 255 and the 257th fails at size 256.
      if (stack.size() >= options.max_depth) return Fail(NestingError());
      stack.push_back(Frame{child, 0});
      continue;
    }
    if (f.src->is_object()) {
      f.members.back().value = scalar(*child);
    } else {
      f.items.back() = scalar(*child);
    }
  }
  return done;
}

json::value ValueToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNothing:
      return nullptr;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kDouble:
      return v.AsDouble();
    case Value::Kind::kText:
      return json::string(v.AsText());
    case Value::Kind::kList: {
      json::array a;
      a.reserve(v.AsList().size());
      for (const Value& x : v.AsList()) a.push_back(ValueToJson(x));
      return a;
    }
    case Value::Kind::kObject: {
      json::object o;
      o.reserve(v.AsObject().size());
      for (const Value::Member& m : v.AsObject()) o[m.key] = ValueToJson(m.value);
      return o;
    }
  }
  return nullptr;
}

namespace {

// Recursion goes as deep as the value nests, and members come out in stored order, so no sorting
// happens here.
void WriteValue(JsonWriter& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNothing:
      w.Null();
      return;
    case Value::Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case Value::Kind::kInt:
      w.Int(v.AsInt());
      return;
    case Value::Kind::kDouble:
      w.Double(v.AsDouble());
      return;
    case Value::Kind::kText:
      w.Text(v.AsText());
      return;
    case Value::Kind::kList:
      w.BeginArray();
      for (const Value& x : v.AsList()) WriteValue(w, x);
      w.EndArray();
      return;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const Value::Member& m : v.AsObject()) {
        w.Key(m.key);
        WriteValue(w, m.value);
      }
      w.EndObject();
      return;
  }
}

}  // namespace

void AppendValueJson(std::string& out, const Value& v) {
  JsonWriter w(out, JsonEscape::kHtml);
  WriteValue(w, v);
}

// The reservation is capped at 64 MiB because the weight of a value with many shared parts can be
// enormous; longer text still grows normally.
std::string ValueJsonText(const Value& v) {
  std::string out;
  // The weight is close to the text's length; growing a string of several
  // megabytes step by step would copy it over and over.
  out.reserve(std::min(v.Weight(), size_t{64} << 20));
  AppendValueJson(out, v);
  return out;
}

// The node check spares writing both texts when large content is shared. Otherwise Int 1 and
// Double 1.0 compare equal, as both are written as 1.
bool SameJson(const Value& a, const Value& b) {
  if (a.SharesWith(b)) return true;
  return ValueJsonText(a) == ValueJsonText(b);
}

std::string PlainDouble(double d) {
  // NaN and the infinities go first, since to_chars would spell them differently. The longest
  // finite double in fixed form takes well under 400 characters, so the buffer is large enough.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void NumbersToDoubles(json::value& root) {
  // The collected pointers stay valid because only numbers are overwritten; no array or object is
  // resized during the walk.
  std::vector<json::value*> pending{&root};
  while (!pending.empty()) {
    json::value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case json::kind::int64:
        *v = static_cast<double>(v->get_int64());
        break;
      case json::kind::uint64:
        *v = static_cast<double>(v->get_uint64());
        break;
      case json::kind::array:
        for (json::value& x : v->get_array()) pending.push_back(&x);
        break;
      case json::kind::object:
        for (auto& kv : v->get_object()) pending.push_back(&kv.value());
        break;
      default:
        break;
    }
  }
}

}  // namespace zolvex::protocol
