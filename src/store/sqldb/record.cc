/*
 * Maps C++ record structs to SQL rows and JSON objects from a table declaration. Per-type traits
 * become type-erased operation tables, and a column pairs one of these with an accessor that finds
 * its field inside a record passed as a void pointer. The TableDef constructor works out the key
 * order, derived indexes, SQL texts and sorted JSON keys once, and the record operations then
 * reuse them. Column order is the shared contract: SQL texts are built with placeholders in that
 * order, and the bind loops must walk the columns the same way. Validate reports a bad
 * declaration, since the constructor itself returns no error.
 */
#include "store/sqldb/record.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cmath>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"

namespace zolvex::sqldb {
namespace {

// ---- Per-type storage

template <class F>
struct Traits;

template <>
struct Traits<std::string> {
  static constexpr ColumnKind kKind = ColumnKind::kText;
  static void Bind(Stmt& st, int i, const std::string& v) { st.BindText(i, v); }
  // Assigning copies the characters, so the field owns its text and does not depend on the
  // statement's view.
  static Status Read(const Stmt& st, int c, std::string& v) {
    std::string_view t = st.Text(c);
    v.assign(t.data(), t.size());
    return Ok();
  }
  static Value ToValue(const std::string& v) { return Value(v); }
  static void ToJson(const std::string& v, json::value* out) { *out = json::string(v); }
  static Status FromJson(const json::value& in, std::string& v) {
    if (!in.is_string()) return Fail("expected a string");
    v.assign(in.get_string().data(), in.get_string().size());
    return Ok();
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

// Shared by int and int64_t, which both travel as 64-bit integers in SQL and JSON.
template <class I>
struct IntTraits {
  static constexpr ColumnKind kKind = ColumnKind::kInt;
  static void Bind(Stmt& st, int i, I v) { st.BindInt64(i, v); }
  static Status Read(const Stmt& st, int c, I& v) {
    v = static_cast<I>(st.Int64(c));
    return Ok();
  }
  static Value ToValue(I v) { return Value(static_cast<int64_t>(v)); }
  static void ToJson(I v, json::value* out) { *out = static_cast<int64_t>(v); }
  // JSON parsers may deliver a whole number as signed, unsigned or floating point, so all three
  // are accepted. A double passes only when truncating leaves it unchanged: 3.0 gives 3, while 3.5
  // truncates to 3, differs, and fails.
  static Status FromJson(const json::value& in, I& v) {
    if (in.is_int64()) {
      v = static_cast<I>(in.get_int64());
    } else if (in.is_uint64()) {
      v = static_cast<I>(in.get_uint64());
    } else if (in.is_double() && std::trunc(in.get_double()) == in.get_double()) {
      v = static_cast<I>(in.get_double());
    } else {
      return Fail("expected an integer");
    }
    return Ok();
  }
  // Zero counts as empty, so an OmitEmpty integer column leaves a 0 out of the JSON. A field that
  // must show 0 but hide absence needs std::optional instead.
  static bool Empty(I v) { return v == 0; }
};
template <>
struct Traits<int> : IntTraits<int> {};
template <>
struct Traits<int64_t> : IntTraits<int64_t> {};

template <>
struct Traits<double> {
  static constexpr ColumnKind kKind = ColumnKind::kReal;
  static void Bind(Stmt& st, int i, double v) { st.BindDouble(i, v); }
  static Status Read(const Stmt& st, int c, double& v) {
    v = st.Double(c);
    return Ok();
  }
  static Value ToValue(double v) { return Value(v); }
  static void ToJson(double v, json::value* out) { *out = v; }
  // A number written without a fraction, such as 3, parses as an integer, so the integer kinds
  // must be accepted here too.
  static Status FromJson(const json::value& in, double& v) {
    if (in.is_double()) {
      v = in.get_double();
    } else if (in.is_int64()) {
      v = static_cast<double>(in.get_int64());
    } else if (in.is_uint64()) {
      v = static_cast<double>(in.get_uint64());
    } else {
      return Fail("expected a number");
    }
    return Ok();
  }
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Traits<bool> {
  static constexpr ColumnKind kKind = ColumnKind::kBool;
  // Stored as 1 or 0. ToValue has to use the same two numbers, or a value compared through it
  // would not match the stored column.
  static void Bind(Stmt& st, int i, bool v) { st.BindInt64(i, v ? 1 : 0); }
  static Status Read(const Stmt& st, int c, bool& v) {
    // Any nonzero number reads as true, not just the 1 that Bind writes.
    v = st.Int64(c) != 0;
    return Ok();
  }
  static Value ToValue(bool v) { return Value(v ? 1 : 0); }
  static void ToJson(bool v, json::value* out) { *out = v; }
  // Strict, unlike the database side: the numbers 0 and 1 are refused.
  static Status FromJson(const json::value& in, bool& v) {
    if (!in.is_bool()) return Fail("expected a boolean");
    v = in.get_bool();
    return Ok();
  }
  static bool Empty(bool v) { return !v; }
};

template <>
struct Traits<TimePoint> {
  static constexpr ColumnKind kKind = ColumnKind::kTime;
  // Binding goes through Value, so a bound field and the result of ToValue have the same form in
  // SQL.
  static void Bind(Stmt& st, int i, TimePoint v) { st.Bind(i, Value(v)); }
  static Status Read(const Stmt& st, int c, TimePoint& v) {
    std::string_view t = st.Text(c);
    if (t.empty()) {  // NULL or '' in an older row: the zero time
      v = TimePoint{};
      return Ok();
    }
    ZX_ASSIGN_OR_RETURN(v, ParseTime(t));
    return Ok();
  }
  static Value ToValue(TimePoint v) { return Value(v); }
  static void ToJson(TimePoint v, json::value* out) { *out = json::string(FormatRfc3339(v)); }
  // An empty string gets no special case here, unlike in Read; it goes to ParseTime like other
  // text.
  static Status FromJson(const json::value& in, TimePoint& v) {
    if (!in.is_string()) return Fail("expected a time text");
    ZX_ASSIGN_OR_RETURN(v, ParseTime(std::string_view(in.get_string())));
    return Ok();
  }
  // The default-constructed time stands for "not set", which matches what Read yields for an empty
  // column.
  static bool Empty(TimePoint v) { return v == TimePoint{}; }
};

template <>
struct Traits<Date> {
  static constexpr ColumnKind kKind = ColumnKind::kDate;
  static void Bind(Stmt& st, int i, const Date& v) { st.Bind(i, Value(v)); }
  static Status Read(const Stmt& st, int c, Date& v) {
    std::string_view t = st.Text(c);
    // Empty text becomes the default Date, which Empty then recognises, the same convention as for
    // times.
    if (t.empty()) {
      v = Date{};
      return Ok();
    }
    ZX_ASSIGN_OR_RETURN(v, ParseDate(t));
    return Ok();
  }
  static Value ToValue(const Date& v) { return Value(v); }
  static void ToJson(const Date& v, json::value* out) { *out = json::string(FormatDate(v)); }
  static Status FromJson(const json::value& in, Date& v) {
    if (!in.is_string()) return Fail("expected a date text");
    ZX_ASSIGN_OR_RETURN(v, ParseDate(std::string_view(in.get_string())));
    return Ok();
  }
  static bool Empty(const Date& v) { return v == Date{}; }
};

// Adds NULL to an inner type and leaves the rest to that type's traits. The column kind is the
// inner one, so an optional field gets the same default SQL type as a plain one.
template <class F>
struct Traits<std::optional<F>> {
  static constexpr ColumnKind kKind = Traits<F>::kKind;
  static void Bind(Stmt& st, int i, const std::optional<F>& v) {
    if (v) {
      Traits<F>::Bind(st, i, *v);
    } else {
      st.BindNull(i);
    }
  }
  static Status Read(const Stmt& st, int c, std::optional<F>& v) {
    // NULL must be tested before the inner read, because the inner type may turn it into an
    // ordinary value. For an optional time, NULL gives no value, while '' gives a present value
    // holding the zero time.
    if (st.IsNull(c)) {
      v.reset();
      return Ok();
    }
    // Reading into a local first means a failed read leaves the previous field value alone.
    F inner{};
    ZX_RETURN_IF_ERROR(Traits<F>::Read(st, c, inner));
    v = std::move(inner);
    return Ok();
  }
  static Value ToValue(const std::optional<F>& v) { return v ? Traits<F>::ToValue(*v) : Value(); }
  static void ToJson(const std::optional<F>& v, json::value* out) {
    if (v) {
      Traits<F>::ToJson(*v, out);
    } else {
      *out = nullptr;
    }
  }
  static Status FromJson(const json::value& in, std::optional<F>& v) {
    // JSON null clears the field. ReadRecordJson passes null on just for columns whose operations
    // are nullable, so this branch depends on that flag being set by MakeOps.
    if (in.is_null()) {
      v.reset();
      return Ok();
    }
    F inner{};
    ZX_RETURN_IF_ERROR(Traits<F>::FromJson(in, inner));
    v = std::move(inner);
    return Ok();
  }
  // Only absence is empty. With OmitEmpty, an optional int holding 0 is still written, whereas a
  // plain int of 0 is dropped.
  static bool Empty(const std::optional<F>& v) { return !v.has_value(); }
};

// This pair of overloads picks out optionals at compile time: the second is more specialized and
// wins for std::optional. The pointer argument carries just the type and is never dereferenced, so
// MakeOps can pass null.
template <class F>
bool IsOptional(const F*) {
  return false;
}
template <class F>
bool IsOptional(const std::optional<F>*) {
  return true;
}

// Erases the type F: each lambda casts the void pointer back to F, so the pointer must really
// address an F. The static table gives one address per type, and AppendFieldJson relies on that
// address to recognise the type.
template <class F>
const FieldOps* MakeOps() {
  using T = Traits<F>;
  static const FieldOps ops{
      T::kKind,
      IsOptional(static_cast<const F*>(nullptr)),
      [](Stmt& st, int i, const void* f) { T::Bind(st, i, *static_cast<const F*>(f)); },
      [](const Stmt& st, int c, void* f) { return T::Read(st, c, *static_cast<F*>(f)); },
      [](const void* f) { return T::ToValue(*static_cast<const F*>(f)); },
      [](const void* f, json::value* out) { T::ToJson(*static_cast<const F*>(f), out); },
      [](const json::value& in, void* f) { return T::FromJson(in, *static_cast<F*>(f)); },
      [](const void* f) { return T::Empty(*static_cast<const F*>(f)); },
  };
  return &ops;
}

// Gives the column type used unless Column::Type replaces it. The switch has no default label, so
// a compiler can warn when a new kind is missing; the final return covers a value outside the
// enumerators.
const char* DefaultSqlType(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kText:
      return "text";
    case ColumnKind::kInt:
      return "integer";
    case ColumnKind::kBool:
      return "numeric";
    case ColumnKind::kReal:
      return "real";
    case ColumnKind::kTime:
      return "datetime";
    case ColumnKind::kDate:
      return "date";
  }
  return "text";
}

// Puts the separator between parts only, so an empty list gives an empty string and a single part
// comes back unchanged.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The result is always Ok, which is why the callers below discard it.
Status BindColumn(Stmt& st, int index, const Column& col, const void* rec) {
  col.ops->bind(st, index, col.Field(rec));
  return Ok();
}

}  // namespace

// These specializations are the way for code elsewhere to reach the traits, which are local to
// this file. Supporting a new field type takes a Traits specialization and a matching entry here.
template <>
const FieldOps* FieldOpsFor<std::string>() {
  return MakeOps<std::string>();
}
template <>
const FieldOps* FieldOpsFor<int>() {
  return MakeOps<int>();
}
template <>
const FieldOps* FieldOpsFor<int64_t>() {
  return MakeOps<int64_t>();
}
template <>
const FieldOps* FieldOpsFor<double>() {
  return MakeOps<double>();
}
template <>
const FieldOps* FieldOpsFor<bool>() {
  return MakeOps<bool>();
}
template <>
const FieldOps* FieldOpsFor<TimePoint>() {
  return MakeOps<TimePoint>();
}
template <>
const FieldOps* FieldOpsFor<Date>() {
  return MakeOps<Date>();
}
template <>
const FieldOps* FieldOpsFor<std::optional<std::string>>() {
  return MakeOps<std::optional<std::string>>();
}
template <>
const FieldOps* FieldOpsFor<std::optional<int>>() {
  return MakeOps<std::optional<int>>();
}
template <>
const FieldOps* FieldOpsFor<std::optional<int64_t>>() {
  return MakeOps<std::optional<int64_t>>();
}
template <>
const FieldOps* FieldOpsFor<std::optional<double>>() {
  return MakeOps<std::optional<double>>();
}
template <>
const FieldOps* FieldOpsFor<std::optional<bool>>() {
  return MakeOps<std::optional<bool>>();
}
template <>
const FieldOps* FieldOpsFor<std::optional<TimePoint>>() {
  return MakeOps<std::optional<TimePoint>>();
}
template <>
const FieldOps* FieldOpsFor<std::optional<Date>>() {
  return MakeOps<std::optional<Date>>();
}

// ---- Declarations

Column&& Column::PrimaryKey(int position) && {
  primary_key = position > 0 ? position : -1;
  return std::move(*this);
}
Column&& Column::NotNull() && {
  not_null = true;
  return std::move(*this);
}
// The text is kept exactly as given and nothing here quotes it, so the caller supplies complete
// SQL.
Column&& Column::Default(std::string sql_literal) && {
  default_sql = std::move(sql_literal);
  return std::move(*this);
}
Column&& Column::OmitEmpty() && {
  omit_empty = true;
  return std::move(*this);
}
Column&& Column::Index() && {
  index = true;
  return std::move(*this);
}
Column&& Column::UniqueIndex() && {
  unique_index = true;
  return std::move(*this);
}
Column&& Column::Type(std::string type) && {
  sql_type = std::move(type);
  return std::move(*this);
}
// Both names must be non-empty; Validate rejects the column otherwise.
Column&& Column::References(std::string table, std::string column, OnDelete on_delete) && {
  references = ForeignKey{std::move(table), std::move(column), on_delete};
  return std::move(*this);
}

// Drops underscores and capitalises the ASCII lowercase letter that follows: created_at gives
// createdAt. Runs of underscores act as one, a trailing one vanishes, and a leading one
// capitalises the first letter, so _id gives Id. A digit after an underscore uses up the pending
// capital, so x_1a gives x1a. Different columns can end up with the same key, which Validate
// reports.
std::string DerivedJsonKey(std::string_view column) {
  std::string key;
  key.reserve(column.size());
  bool upper_next = false;
  for (char c : column) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    key += upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper_next = false;
  }
  return key;
}

Column internal::MakeColumn(std::string name, std::string json_key, const FieldOps* ops,
                            void* (*field)(void*), const std::type_info& owner) {
  Column c;
  c.name = std::move(name);
  c.json_key = std::move(json_key);
  c.ops = ops;
  // Null operations are tolerated here so that a bad declaration can still be built; Validate then
  // reports the column as having no field.
  c.sql_type = ops ? DefaultSqlType(ops->kind) : "text";
  c.field = field;
  // Keeping the address is fine because type_info objects last for the whole program. Validate
  // compares it with the table's record type.
  c.owner = &owner;
  return c;
}

IndexDef&& IndexDef::Unique() && {
  unique = true;
  return std::move(*this);
}
// The condition is raw SQL. UpsertRecord repeats it after the conflict columns when this index is
// the conflict target.
IndexDef&& IndexDef::Where(std::string condition) && {
  where = std::move(condition);
  return std::move(*this);
}
// Names which of the index's own columns sort downwards; it does not add columns, and Validate
// refuses a name the index does not hold.
IndexDef&& IndexDef::Descending(std::vector<std::string> columns) && {
  descending = std::move(columns);
  return std::move(*this);
}
IndexDef Index(std::string name, std::vector<std::string> columns) {
  IndexDef d;
  d.name = std::move(name);
  d.columns = std::move(columns);
  return d;
}

// Wraps a name in double quotes and doubles any quote inside it, as SQL requires: a"b becomes
// "a""b". Names spliced into the SQL texts here pass through this function, which also lets
// reserved words serve as names.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

TableDef::TableDef(std::string name, const std::type_info& type, std::vector<Column> columns,
                   std::vector<IndexDef> indexes, JsonHooks hooks)
    : name_(std::move(name)),
      type_(&type),
      columns_(std::move(columns)),
      indexes_(std::move(indexes)),
      hooks_(hooks) {
  // Key order: explicit positions, else declaration order.
  std::vector<std::pair<int, int>> key;
  int seen = 0;
  // Builds pairs of position and column index. For columns a with position 2 and b with position
  // 1, the pairs (2,0) and (1,1) sort to (1,1),(2,0), so key_ is {1,0}. Columns marked -1 take
  // their running count among the key columns, which preserves declaration order.
  for (size_t i = 0; i < columns_.size(); ++i) {
    int p = columns_[i].primary_key;
    if (p == 0) continue;
    ++seen;
    key.emplace_back(p > 0 ? p : seen, static_cast<int>(i));
  }
  std::stable_sort(key.begin(), key.end());
  for (auto& [pos, i] : key) key_.push_back(i);

  // Column flags turn into ordinary index entries, named for example idx_users_email, so
  // FindIndex, Validate and UpsertRecord treat them like declared ones. A column with both flags
  // gets one index, a unique one.
  for (const Column& c : columns_) {
    if (c.index || c.unique_index) {
      IndexDef d = sqldb::Index("idx_" + name_ + "_" + c.name, {c.name});
      d.unique = c.unique_index;
      indexes_.push_back(std::move(d));
    }
  }

  // Columns with an empty JSON key stay out of this list and hence out of sorted output.
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].json_key.empty()) sorted_json_.push_back(static_cast<int>(i));
  }
  std::stable_sort(sorted_json_.begin(), sorted_json_.end(), [this](int a, int b) {
    return std::string_view(columns_[a].json_key) < std::string_view(columns_[b].json_key);
  });
  // Each key is escaped, quoted and given its colon once, as in "name":, so writing a record just
  // appends it. Entry n here belongs to entry n of sorted_json_; the two lists must stay parallel.
  for (int i : sorted_json_) {
    std::string& key = sorted_json_keys_.emplace_back();
    AppendJsonString(key, columns_[static_cast<size_t>(i)].json_key);
    key += ':';
  }

  // For a table t with key id and columns name and age, this yields INSERT INTO "t"
  // ("id","name","age") VALUES (?,?,?) and UPDATE "t" SET "name" = ?,"age" = ? WHERE "id" = ?. The
  // insert takes values in column order; the update takes the non-key columns first, then the key
  // in key order.
  std::vector<std::string> names, marks, sets, keys;
  for (size_t i = 0; i < columns_.size(); ++i) {
    std::string q = QuoteIdent(columns_[i].name);
    names.push_back(q);
    marks.push_back("?");
    bool is_key = std::find(key_.begin(), key_.end(), static_cast<int>(i)) != key_.end();
    if (!is_key) sets.push_back(q + " = ?");
  }
  for (int i : key_) keys.push_back(QuoteIdent(columns_[i].name) + " = ?");
  select_list_ = Join(names, ",");
  std::string into =
      " INTO " + QuoteIdent(name_) + " (" + select_list_ + ") VALUES (" + Join(marks, ",") + ")";
  insert_sql_ = "INSERT" + into;
  insert_or_ignore_sql_ = "INSERT OR IGNORE" + into;
  key_where_ = Join(keys, " AND ");
  // If every column belongs to the key there is nothing to set; update_sql_ stays empty and
  // UpdateRecord turns that into an error.
  if (!sets.empty()) {
    update_sql_ =
        "UPDATE " + QuoteIdent(name_) + " SET " + Join(sets, ",") + " WHERE " + key_where_;
  }
}

int TableDef::Find(std::string_view column) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

// The pointer refers into the table's own list, so it must not outlive the TableDef. Null means no
// index has that name.
const IndexDef* TableDef::FindIndex(std::string_view name) const {
  for (const IndexDef& d : indexes_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Stops at the first problem found and names the table in the message.
Status TableDef::Validate() const {
  auto bad = [&](const std::string& why) { return Fail("table " + name_ + ": " + why); };
  if (name_.empty()) return Fail("table without a name");
  if (columns_.empty()) return bad("no columns");
  if (key_.empty()) return bad("no primary key");
  std::set<std::string> names, json_keys, index_names;
  std::set<int> positions;
  for (const Column& c : columns_) {
    if (c.name.empty()) return bad("a column without a name");
    if (!names.insert(c.name).second) return bad("column " + c.name + " declared twice");
    if (!c.ops || !c.field) return bad("column " + c.name + " has no field");
    // An accessor made for another struct would compute a wrong address from this record's void
    // pointer, so the owner must match the table's record type.
    if (c.owner && *c.owner != *type_)
      return bad("column " + c.name + " belongs to another record");
    if (!c.json_key.empty() && !json_keys.insert(c.json_key).second) {
      return bad("JSON key " + c.json_key + " used twice");
    }
    // Explicit positions alone are compared; columns marked -1 share that value legitimately.
    if (c.primary_key > 0 && !positions.insert(c.primary_key).second) {
      return bad("key position " + std::to_string(c.primary_key) + " used twice");
    }
    if (c.references && (c.references->table.empty() || c.references->column.empty())) {
      return bad("column " + c.name + " references nothing");
    }
  }
  // The list already includes indexes derived from column flags, so a declared index that reuses a
  // derived name is caught as a duplicate.
  for (const IndexDef& d : indexes_) {
    if (d.name.empty() || d.columns.empty()) return bad("an index without name or columns");
    if (!index_names.insert(d.name).second) return bad("index " + d.name + " declared twice");
    for (const std::string& c : d.columns) {
      if (Find(c) < 0) return bad("index " + d.name + " names undeclared column " + c);
    }
    for (const std::string& c : d.descending) {
      if (std::ranges::find(d.columns, c) == d.columns.end()) {
        return bad("index " + d.name + " orders a column it does not hold: " + c);
      }
    }
  }
  return Ok();
}

// ---- Operations

void BindRecord(Stmt& st, const TableDef& table, const void* rec, int first) {
  int i = first;
  for (const Column& c : table.columns()) c.ops->bind(st, i++, c.Field(rec));
}

// Result columns must start at first and follow table column order. On failure the record keeps
// the fields read so far, so the caller should not use it.
Status ReadRecord(const Stmt& st, const TableDef& table, void* rec, int first) {
  int i = first;
  for (const Column& c : table.columns()) {
    Status s = c.ops->read(st, i++, c.Field(rec));
    if (!s) return Fail(Error::Wrap("read " + table.name() + "." + c.name, s.error()));
  }
  return Ok();
}

Result<int64_t> InsertRecord(Conn& conn, const TableDef& table, const void* rec, InsertMode mode) {
  ZX_ASSIGN_OR_RETURN(Session s, conn.Acquire());
  ZX_ASSIGN_OR_RETURN(
      Stmt st,
      s.Prepare(mode == InsertMode::kPlain ? table.insert_sql() : table.insert_or_ignore_sql()));
  BindRecord(st, table, rec);
  ZX_RETURN_IF_ERROR(st.Run());
  // The count comes from the same session that ran the statement. With the ignoring mode, a row
  // skipped over a conflict shows up as 0 rather than as an error.
  return s.Changes();
}

// Sets the named columns, or all non-key columns when none are named, on the row whose key equals
// the record's. A guard column adds a condition that the stored value equals the record's. For key
// id, column name and guard ver, the tail is SET "name" = ? WHERE "id" = ? AND "ver" = ?. The
// result is 0 when no row meets both key and guard.
Result<int64_t> UpdateRecord(Conn& conn, const TableDef& table, const void* rec,
                             std::span<const std::string_view> columns,
                             std::string_view guard_column) {
  std::string sql;
  std::vector<int> picked;
  int guard = -1;
  if (!guard_column.empty()) {
    guard = table.Find(guard_column);
    if (guard < 0) {
      return Fail("unknown column " + std::string(guard_column) + " of table " + table.name());
    }
  }
  if (columns.empty()) {
    if (table.update_sql().empty())
      return Fail("table " + table.name() + " has no column to update");
    // The prepared text is copied only when a guard must be appended; otherwise sql stays empty
    // and the table's own text is used.
    if (guard >= 0) sql = table.update_sql();
  } else {
    std::vector<std::string> sets;
    for (std::string_view name : columns) {
      int i = table.Find(name);
      if (i < 0) return Fail("unknown column " + std::string(name) + " of table " + table.name());
      // The WHERE clause finds the row by the record's key values, so the key cannot also be among
      // the columns being changed.
      if (table.columns()[i].primary_key != 0) {
        return Fail("column " + std::string(name) + " of table " + table.name() +
                    " is part of the key");
      }
      picked.push_back(i);
      sets.push_back(QuoteIdent(name) + " = ?");
    }
    sql = "UPDATE " + QuoteIdent(table.name()) + " SET " + Join(sets, ",") + " WHERE " +
          table.key_where();
  }
  if (guard >= 0) sql += " AND " + QuoteIdent(guard_column) + " = ?";
  ZX_ASSIGN_OR_RETURN(Session s, conn.Acquire());
  ZX_ASSIGN_OR_RETURN(Stmt st, s.Prepare(sql.empty() ? table.update_sql() : sql));
  // Parameters must follow the placeholders: SET columns, then key, then guard. In the example
  // above, 1 is name, 2 is id and 3 is ver.
  int index = 1;
  if (columns.empty()) {
    for (const Column& c : table.columns()) {
      if (c.primary_key == 0) c.ops->bind(st, index++, c.Field(rec));
    }
  } else {
    for (int i : picked) (void)BindColumn(st, index++, table.columns()[i], rec);
  }
  for (int k : table.key()) (void)BindColumn(st, index++, table.columns()[k], rec);
  if (guard >= 0) (void)BindColumn(st, index++, table.columns()[guard], rec);
  ZX_RETURN_IF_ERROR(st.Run());
  return s.Changes();
}

// Reads just the key fields of the record, so the others may be unset. A missing row gives 0, not
// an error.
Result<int64_t> DeleteRecord(Conn& conn, const TableDef& table, const void* rec) {
  std::string sql = "DELETE FROM " + QuoteIdent(table.name()) + " WHERE " + table.key_where();
  ZX_ASSIGN_OR_RETURN(Session s, conn.Acquire());
  ZX_ASSIGN_OR_RETURN(Stmt st, s.Prepare(sql));
  int index = 1;
  for (int k : table.key()) (void)BindColumn(st, index++, table.columns()[k], rec);
  ZX_RETURN_IF_ERROR(st.Run());
  return s.Changes();
}

// Inserts the record, or updates the row it collides with on the primary key or on a named unique
// index. For a table t with key id and columns email and name, conflicting on the index of email,
// the tail is ON CONFLICT ("email") DO UPDATE SET "name" = excluded."name", so the existing row
// keeps its id.
Status UpsertRecord(Conn& conn, const TableDef& table, const void* rec,
                    const UpsertOptions& options) {
  std::vector<std::string> target;
  std::string where;
  if (options.conflict_index.empty()) {
    for (int k : table.key()) target.push_back(table.columns()[k].name);
  } else {
    const IndexDef* d = table.FindIndex(options.conflict_index);
    // An ON CONFLICT target has to be backed by a uniqueness rule, so a plain index is refused
    // before any SQL is prepared.
    if (!d || !d->unique) {
      return Fail("no unique index " + options.conflict_index + " on table " + table.name());
    }
    target = d->columns;
    where = d->where;
  }
  std::vector<std::string> updates;
  if (options.update_columns.empty()) {
    for (const Column& c : table.columns()) {
      // By default neither the key nor the conflict columns are updated: the key identifies the
      // existing row, and the conflict columns already match.
      if (c.primary_key != 0) continue;
      if (std::find(target.begin(), target.end(), c.name) != target.end()) continue;
      updates.push_back(c.name);
    }
  } else {
    for (const std::string& name : options.update_columns) {
      if (table.Find(name) < 0) return Fail("unknown column " + name + " of table " + table.name());
      updates.push_back(name);
    }
  }
  std::vector<std::string> quoted, sets;
  for (const std::string& t : target) quoted.push_back(QuoteIdent(t));
  for (const std::string& u : updates)
    sets.push_back(QuoteIdent(u) + " = excluded." + QuoteIdent(u));
  std::string sql = table.insert_sql() + " ON CONFLICT (" + Join(quoted, ",") + ")";
  // A partial unique index is matched only if the conflict target repeats its condition.
  if (!where.empty()) sql += " WHERE " + where;
  sql += sets.empty() ? " DO NOTHING" : " DO UPDATE SET " + Join(sets, ",");
  ZX_ASSIGN_OR_RETURN(Session s, conn.Acquire());
  ZX_ASSIGN_OR_RETURN(Stmt st, s.Prepare(sql));
  // The insert values are the only parameters, since the update part takes its values from the
  // excluded row.
  BindRecord(st, table, rec);
  return st.Run();
}

// Replaces whatever out held with a fresh object. Members go in by declaration order, unlike the
// sorted writer below.
void WriteRecordJson(const TableDef& table, const void* rec, json::value& out) {
  json::object& obj = out.emplace_object();
  obj.reserve(table.columns().size());
  for (const Column& c : table.columns()) {
    if (c.json_key.empty()) continue;
    const void* f = c.Field(rec);
    if (c.omit_empty && c.ops->is_empty(f)) continue;
    c.ops->to_json(f, &obj[c.json_key]);
  }
  // The hook runs last, so it sees the finished members and can add to or change them.
  if (table.json_hooks().write) table.json_hooks().write(rec, obj);
}

namespace {

// A time's text needs no escape: its digits, dashes, colons, point and
// letters are written between the quotes as they are.
void AppendTime(std::string& out, TimePoint t) {
  out += '"';
  AppendRfc3339(out, t);
  out += '"';
}

// The JSON text of one field, as WriteJson writes the value its ops give.
// The types declared here are written straight from the field; a field
// with operations of its own goes through its value.
void AppendFieldJson(std::string& out, const Column& c, const void* f) {
  const FieldOps* ops = c.ops;
  // Operation tables are compared by address, so a custom table never matches, even for the same
  // C++ type. A branch must produce the same text as that type's ToJson; change both together.
  // Doubles, dates and the remaining optionals take the last branch.
  if (ops == MakeOps<std::string>()) {
    AppendJsonString(out, *static_cast<const std::string*>(f));
  } else if (ops == MakeOps<std::optional<std::string>>()) {
    const auto& v = *static_cast<const std::optional<std::string>*>(f);
    if (v) {
      AppendJsonString(out, *v);
    } else {
      out += "null";
    }
  } else if (ops == MakeOps<int>()) {
    AppendJsonInt(out, *static_cast<const int*>(f));
  } else if (ops == MakeOps<int64_t>()) {
    AppendJsonInt(out, *static_cast<const int64_t*>(f));
  } else if (ops == MakeOps<bool>()) {
    out += *static_cast<const bool*>(f) ? std::string_view("true") : std::string_view("false");
  } else if (ops == MakeOps<TimePoint>()) {
    AppendTime(out, *static_cast<const TimePoint*>(f));
  } else if (ops == MakeOps<std::optional<TimePoint>>()) {
    const auto& v = *static_cast<const std::optional<TimePoint>*>(f);
    if (v) {
      AppendTime(out, *v);
    } else {
      out += std::string_view("null");
    }
  } else {
    json::value v;
    ops->to_json(f, &v);
    AppendJson(out, v, {.sort_keys = true});
  }
}

// A record whose hooks add members: its value is built, and its members
// and the caller's written in one sorted run.
void AppendHookedRecordJson(std::string& out, const TableDef& table, const void* rec,
                            std::span<const JsonMember> members) {
  json::value v;
  WriteRecordJson(table, rec, v);
  // The entries below hold views and pointers into this object, so it must stay alive and
  // unmodified until the writing is done.
  const json::object& obj = v.get_object();
  struct Entry {
    std::string_view key;
    const json::value* value;
    const JsonMember* member;
  };
  std::vector<Entry> entries;
  for (const JsonMember& m : members) entries.push_back({m.key, nullptr, &m});
  for (const auto& kv : obj) {
    const std::string_view key = kv.key();
    // A caller's member wins over a record member of the same key, so the latter is left out.
    const bool replaced = std::any_of(members.begin(), members.end(),
                                      [&](const JsonMember& m) { return m.key == key; });
    if (!replaced) entries.push_back({key, &kv.value(), nullptr});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, entries[i].key);
    out += ':';
    if (entries[i].member != nullptr) {
      entries[i].member->write(out);
    } else {
      AppendJson(out, *entries[i].value, {.sort_keys = true});
    }
  }
  out += '}';
}

}  // namespace

// Appends the record as an object with sorted keys by merging two sorted lists, the columns and
// the caller's members, without building a JSON value for the whole. With columns b and d and
// members a and d, it writes a from the caller, b from the record, then d from the caller, whose
// version replaces the column.
void AppendSortedRecordJson(std::string& out, const TableDef& table, const void* rec,
                            std::span<const JsonMember> members) {
  // A hook may add keys that are not known beforehand, so such records cannot use the precomputed
  // column order.
  if (table.json_hooks().write) return AppendHookedRecordJson(out, table, rec, members);
  // The caller's members in key order, a later one of the same key kept
  // (as a later assignment to the value would be).
  boost::container::small_vector<const JsonMember*, 4> extra;
  for (const JsonMember& m : members) {
    auto same = std::find_if(extra.begin(), extra.end(),
                             [&](const JsonMember* e) { return e->key == m.key; });
    if (same != extra.end()) {
      *same = &m;
    } else {
      extra.push_back(&m);
    }
  }
  std::sort(extra.begin(), extra.end(),
            [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
  const auto columns = table.columns();
  const auto key_texts = table.sorted_json_key_texts();
  bool first = true;
  auto key = [&](std::string_view k) {
    out += first ? '{' : ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
  };
  size_t next = 0;
  // Writes the caller's members up to `limit` (and the one of that key,
  // when `inclusive`); whether one of that key was written.
  auto extras_before = [&](std::string_view limit, bool inclusive) {
    bool same = false;
    while (next < extra.size() &&
           (extra[next]->key < limit || (inclusive && extra[next]->key == limit))) {
      // Keys in extra are sorted and unique, so one equal to the limit is the last written and the
      // flag ends up true exactly in that case.
      same = extra[next]->key == limit;
      key(extra[next]->key);
      extra[next]->write(out);
      ++next;
    }
    return same;
  };
  const auto sorted = table.sorted_json_columns();
  for (size_t n = 0; n < sorted.size(); ++n) {
    const Column& c = columns[static_cast<size_t>(sorted[n])];
    const std::string_view k = c.json_key;
    // This comes before the OmitEmpty test, so a caller's member is written even where the
    // record's own field would be left out.
    if (extras_before(k, true)) continue;  // the caller's member replaces it
    const void* f = c.Field(rec);
    if (c.omit_empty && c.ops->is_empty(f)) continue;
    out += first ? '{' : ',';
    first = false;
    // Indexed by n, the place in the sorted list, not by the column's index; the text already
    // holds the quotes and colon.
    out += key_texts[n];
    AppendFieldJson(out, c, f);
  }
  // Members whose keys sort after the last column are still waiting here.
  while (next < extra.size()) {
    key(extra[next]->key);
    extra[next]->write(out);
    ++next;
  }
  // If nothing was written the opening brace is still owed, and the result is {}.
  if (first) out += '{';
  out += '}';
}

// Overwrites the fields whose keys are present and leaves the others as they were, so the caller's
// defaults survive a partial object. Unknown keys are ignored here. An error stops at the first
// bad member, with earlier fields already changed.
Status ReadRecordJson(const TableDef& table, const json::value& in, void* rec) {
  const json::object* obj = in.if_object();
  if (!obj) return Fail("json: " + table.name() + ": expected an object");
  for (const Column& c : table.columns()) {
    if (c.json_key.empty()) continue;
    const json::value* v = obj->if_contains(c.json_key);
    if (!v) continue;
    if (v->is_null() && !c.ops->nullable) continue;  // as for a missing key
    Status s = c.ops->from_json(*v, c.Field(rec));
    if (!s) return Fail(Error::Wrap("json: " + c.json_key, s.error()));
  }
  // The read hook runs after the columns have been read without error, so it can rely on those
  // fields.
  if (table.json_hooks().read) return table.json_hooks().read(*obj, rec);
  return Ok();
}

}  // namespace zolvex::sqldb
