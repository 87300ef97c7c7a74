// The record layer: a record is a plain struct whose table is declared once,
// beside the struct, as a TableDef listing the table name and every column
// (name written literally, SQL type, key, not-null, default, indexes,
// foreign key, and the JSON key where it is not the one derived from the
// name). Everything else is generic over that declaration: table and index
// DDL and the schema top-up (store/sqldb/schema.h), insert, update by key, upsert,
// row reading, JSON conversion and the typed query builder (store/sqldb/query.h).
//
// A record type T opts in with one static member:
//
//   struct Workspace {
//     std::string id;
//     std::string name;
//     TimePoint created_at{};
//     static const sqldb::TableDef& Table();
//   };
//
//   const sqldb::TableDef& Workspace::Table() {
//     static const sqldb::TableDef table = sqldb::Define<Workspace>(
//         "workspaces",
//         {
//             sqldb::Col<&Workspace::id>("id").PrimaryKey(),
//             sqldb::Col<&Workspace::name>("name").NotNull(),
//             sqldb::Col<&Workspace::created_at>("created_at"),  // "createdAt"
//         });
//     return table;
//   }
//
// Field types: std::string, int, int64_t, double, bool, TimePoint (stored
// as FormatDbTime text), Date (stored as "YYYY-MM-DD"), and std::optional of
// each (stored as NULL when empty). A field type with its own storage (a
// JSON document kept as text, say) supplies its own FieldOps.
//
// Per-column access is type-erased (a member pointer becomes one small
// accessor function), so declaring many records costs little compile time.
// A TableDef is immutable after construction and safe to share between
// threads; the functions here run on whatever Conn they are given.
#pragma once

#include <boost/json/fwd.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/sqldb/db.h"
#include "store/sqldb/value.h"

namespace zolvex::sqldb {

// The storage class of a field, which decides its default SQL type and the
// zero value given to a NOT NULL column added to an existing table.
enum class ColumnKind { kText, kInt, kBool, kReal, kTime, kDate };

// How one C++ field type is bound, read and written to JSON. `field` points
// at the member inside a record.
struct FieldOps {
  ColumnKind kind;
  bool nullable;  // std::optional: NULL when empty
  void (*bind)(Stmt& stmt, int index, const void* field);
  Status (*read)(const Stmt& stmt, int column, void* field);
  Value (*to_value)(const void* field);
  // Writes the JSON form into *out.
  void (*to_json)(const void* field, boost::json::value* out);
  Status (*from_json)(const boost::json::value& in, void* field);
  // Empty text, zero number, false, zero time or absent value.
  bool (*is_empty)(const void* field);
};

// The operations of a supported field type (defined for the types listed
// above; any other type fails to link).
template <class F>
const FieldOps* FieldOpsFor();
template <>
const FieldOps* FieldOpsFor<std::string>();
template <>
const FieldOps* FieldOpsFor<int>();
template <>
const FieldOps* FieldOpsFor<int64_t>();
template <>
const FieldOps* FieldOpsFor<double>();
template <>
const FieldOps* FieldOpsFor<bool>();
template <>
const FieldOps* FieldOpsFor<TimePoint>();
template <>
const FieldOps* FieldOpsFor<Date>();
template <>
const FieldOps* FieldOpsFor<std::optional<std::string>>();
template <>
const FieldOps* FieldOpsFor<std::optional<int>>();
template <>
const FieldOps* FieldOpsFor<std::optional<int64_t>>();
template <>
const FieldOps* FieldOpsFor<std::optional<double>>();
template <>
const FieldOps* FieldOpsFor<std::optional<bool>>();
template <>
const FieldOps* FieldOpsFor<std::optional<TimePoint>>();
template <>
const FieldOps* FieldOpsFor<std::optional<Date>>();

enum class OnDelete { kNoAction, kRestrict, kCascade, kSetNull };

struct ForeignKey {
  std::string table;
  std::string column;
  OnDelete on_delete = OnDelete::kNoAction;
};

// One column of a declaration. Built with Col<&T::member>(...) and chained
// modifiers.
struct Column {
  std::string name;      // column name, exactly as stored
  std::string json_key;  // "" when the field is never written to JSON
  std::string sql_type;  // from the field kind unless Type() overrides it
  const FieldOps* ops = nullptr;
  void* (*field)(void* record) = nullptr;
  const std::type_info* owner = nullptr;

  int primary_key = 0;  // position in the primary key (1-based), 0 when not part
  bool not_null = false;
  std::optional<std::string> default_sql;  // an SQL literal: "0", "''", "'pending'"
  bool omit_empty = false;                 // left out of JSON when empty
  bool index = false;                      // single-column index idx_<table>_<column>
  bool unique_index = false;               // the same, unique
  std::optional<ForeignKey> references;

  // Position `n` in a composite key; the columns are numbered in order of
  // declaration when left at 0.
  Column&& PrimaryKey(int position = 0) &&;
  Column&& NotNull() &&;
  Column&& Default(std::string sql_literal) &&;
  Column&& OmitEmpty() &&;
  Column&& Index() &&;
  Column&& UniqueIndex() &&;
  Column&& Type(std::string sql_type) &&;
  Column&& References(std::string table, std::string column,
                      OnDelete on_delete = OnDelete::kNoAction) &&;

  const void* Field(const void* record) const { return field(const_cast<void*>(record)); }
  void* Field(void* record) const { return field(record); }
};

// JSON key of a field that is never serialised (credentials, internal
// documents).
inline constexpr const char* kNoJson = "";

namespace internal {
template <auto M>
struct Member;
template <class C, class F, F C::*M>
struct Member<M> {
  using Class = C;
  using Field = F;
  static void* Get(void* record) { return &(static_cast<C*>(record)->*M); }
};
Column MakeColumn(std::string name, std::string json_key, const FieldOps* ops,
                  void* (*field)(void*), const std::type_info& owner);
}  // namespace internal

// The JSON key a column gets unless its declaration names another: the
// column name in lowerCamelCase, each underscore dropped and the character
// after it upper-cased ("created_at" -> "createdAt", "source_url" ->
// "sourceUrl", "definition_json" -> "definitionJson", "part_2" -> "part2").
std::string DerivedJsonKey(std::string_view column);

// A column stored in `name` for the member M, written to JSON under
// DerivedJsonKey(name).
template <auto M>
Column Col(std::string name) {
  using Info = internal::Member<M>;
  std::string json_key = DerivedJsonKey(name);
  return internal::MakeColumn(std::move(name), std::move(json_key),
                              FieldOpsFor<typename Info::Field>(), &Info::Get,
                              typeid(typename Info::Class));
}
// The same with a field type's own operations.
template <auto M>
Column Col(std::string name, const FieldOps* ops) {
  using Info = internal::Member<M>;
  std::string json_key = DerivedJsonKey(name);
  return internal::MakeColumn(std::move(name), std::move(json_key), ops, &Info::Get,
                              typeid(typename Info::Class));
}

// A column whose JSON key is not the derived one: kNoJson for a field never
// written to JSON, or the key itself (a record whose keys are its field
// names, a key the front end already reads under another name).
template <auto M>
Column Col(std::string name, std::string json_key) {
  using Info = internal::Member<M>;
  return internal::MakeColumn(std::move(name), std::move(json_key),
                              FieldOpsFor<typename Info::Field>(), &Info::Get,
                              typeid(typename Info::Class));
}
// The same with a field type's own operations.
template <auto M>
Column Col(std::string name, std::string json_key, const FieldOps* ops) {
  using Info = internal::Member<M>;
  return internal::MakeColumn(std::move(name), std::move(json_key), ops, &Info::Get,
                              typeid(typename Info::Class));
}

// A named index over declared columns, in key order.
struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string where;  // partial index condition, SQL over declared columns
  // Columns of `columns` kept in descending order, so that a walk of the
  // index gives an order that mixes directions (rows that tie on every
  // column still come in row id order, ascending).
  std::vector<std::string> descending;

  IndexDef&& Unique() &&;
  IndexDef&& Where(std::string condition) &&;
  IndexDef&& Descending(std::vector<std::string> columns) &&;
};
IndexDef Index(std::string name, std::vector<std::string> columns);

// Fields that appear in a record's JSON but are not stored (documents
// decoded on read, lists attached by a store). `write` adds members after
// the columns'; `read` takes them from the object.
struct JsonHooks {
  void (*write)(const void* record, boost::json::object& out) = nullptr;
  Status (*read)(const boost::json::object& in, void* record) = nullptr;
};

class TableDef {
 public:
  TableDef(std::string name, const std::type_info& type, std::vector<Column> columns,
           std::vector<IndexDef> indexes, JsonHooks hooks);

  const std::string& name() const { return name_; }
  const std::type_info& type() const { return *type_; }
  std::span<const Column> columns() const { return columns_; }
  // Named indexes first, then the single-column ones, each in declaration
  // order.
  std::span<const IndexDef> indexes() const { return indexes_; }
  // Positions of the primary key columns, in key order.
  std::span<const int> key() const { return key_; }
  const JsonHooks& json_hooks() const { return hooks_; }
  // Positions of the columns written to JSON, in the byte order of their
  // keys (the order a writer with sorted keys gives them).
  std::span<const int> sorted_json_columns() const { return sorted_json_; }
  // The text each of those columns' members opens with, its key written
  // as JSON and the colon ("\"createdAt\":"), in the same order.
  std::span<const std::string> sorted_json_key_texts() const { return sorted_json_keys_; }

  // Position of a declared column, or -1.
  int Find(std::string_view column) const;
  const IndexDef* FindIndex(std::string_view name) const;

  // Whether the declaration is sound: names unique, a primary key, index and
  // key columns declared, every column of this record type, JSON keys
  // unique. Checked for every registered record by the model's tests.
  Status Validate() const;

  // Prepared texts, built once.
  const std::string& select_list() const { return select_list_; }  // "a","b",...
  const std::string& insert_sql() const { return insert_sql_; }
  const std::string& insert_or_ignore_sql() const { return insert_or_ignore_sql_; }
  const std::string& update_sql() const { return update_sql_; }  // every non-key column
  const std::string& key_where() const { return key_where_; }    // "a" = ? AND ...

 private:
  std::string name_;
  const std::type_info* type_;
  std::vector<Column> columns_;
  std::vector<IndexDef> indexes_;
  std::vector<int> key_;
  std::vector<int> sorted_json_;
  std::vector<std::string> sorted_json_keys_;
  JsonHooks hooks_;
  std::string select_list_, insert_sql_, insert_or_ignore_sql_, update_sql_, key_where_;
};

template <class T>
TableDef Define(std::string name, std::vector<Column> columns, std::vector<IndexDef> indexes = {},
                JsonHooks hooks = {}) {
  return TableDef(std::move(name), typeid(T), std::move(columns), std::move(indexes), hooks);
}

// A record: a type whose table is declared by T::Table().
template <class T>
concept Record = requires {
  { T::Table() } -> std::same_as<const TableDef&>;
};

// SQL identifier quoting for declared names.
std::string QuoteIdent(std::string_view name);

// ---- Type-erased operations

// Binds every column of rec to placeholders first..first+n-1 in
// declaration order.
void BindRecord(Stmt& stmt, const TableDef& table, const void* rec, int first = 1);
// Reads result columns first.. (in declaration order) into rec.
Status ReadRecord(const Stmt& stmt, const TableDef& table, void* rec, int first = 0);

enum class InsertMode { kPlain, kOrIgnore };
// Returns the number of rows inserted (0 only for kOrIgnore).
Result<int64_t> InsertRecord(Conn& conn, const TableDef& table, const void* rec,
                             InsertMode mode = InsertMode::kPlain);
// Updates the row with rec's key: every non-key column when `columns` is
// empty, else the named ones. With a `guard_column`, only while the stored
// value of that column equals rec's. Returns the number of rows changed.
Result<int64_t> UpdateRecord(Conn& conn, const TableDef& table, const void* rec,
                             std::span<const std::string_view> columns = {},
                             std::string_view guard_column = {});
Result<int64_t> DeleteRecord(Conn& conn, const TableDef& table, const void* rec);

struct UpsertOptions {
  // The unique index whose conflict turns the insert into an update; the
  // primary key when empty. A partial index's condition is repeated in the
  // conflict target, as SQLite requires.
  std::string conflict_index;
  // Columns overwritten on conflict; every column outside the conflict
  // target when empty.
  std::vector<std::string> update_columns;
};
Status UpsertRecord(Conn& conn, const TableDef& table, const void* rec,
                    const UpsertOptions& options = {});

// JSON: declared keys in declaration order; a field marked OmitEmpty is left
// out when empty, an empty optional is otherwise written as null.
void WriteRecordJson(const TableDef& table, const void* rec, boost::json::value& out);
// A member of a record's JSON beside its columns, whose value the caller
// writes: `write` appends the value's JSON text.
struct JsonMember {
  std::string_view key;
  std::function<void(std::string& out)> write;
};
// The text WriteJson gives, with sorted keys, for the record's JSON with
// `members` set after the columns (a member replaces a column of its key),
// appended to `out` without building the value: for lists of records
// answered whole. `members` may come in any order.
void AppendSortedRecordJson(std::string& out, const TableDef& table, const void* rec,
                            std::span<const JsonMember> members = {});
// Reads the declared keys present in an object; absent keys leave the field
// as it is, null empties an optional field and leaves any other unchanged.
Status ReadRecordJson(const TableDef& table, const boost::json::value& in, void* rec);

// ---- Typed front ends

template <Record T>
Status Insert(Conn& conn, const T& rec) {
  auto r = InsertRecord(conn, T::Table(), &rec);
  if (!r) return Fail(r.error());
  return Ok();
}
// INSERT OR IGNORE: true when the row was inserted.
template <Record T>
Result<bool> InsertOrIgnore(Conn& conn, const T& rec) {
  ZX_ASSIGN_OR_RETURN(int64_t n, InsertRecord(conn, T::Table(), &rec, InsertMode::kOrIgnore));
  return n > 0;
}
template <Record T>
Result<int64_t> Update(Conn& conn, const T& rec) {
  return UpdateRecord(conn, T::Table(), &rec);
}
template <Record T>
Result<int64_t> UpdateColumns(Conn& conn, const T& rec,
                              std::initializer_list<std::string_view> columns) {
  return UpdateRecord(conn, T::Table(), &rec,
                      std::span<const std::string_view>(columns.begin(), columns.size()));
}
template <Record T>
Status Upsert(Conn& conn, const T& rec, const UpsertOptions& options = {}) {
  return UpsertRecord(conn, T::Table(), &rec, options);
}
template <Record T>
Result<int64_t> Delete(Conn& conn, const T& rec) {
  return DeleteRecord(conn, T::Table(), &rec);
}
template <Record T>
Status Read(const Stmt& stmt, T& rec, int first = 0) {
  return ReadRecord(stmt, T::Table(), &rec, first);
}
// The JSON object of a record. Needs base/kernel/json.h at the call site.
template <Record T, class JsonValue = boost::json::value>
JsonValue ToJson(const T& rec) {
  JsonValue out;
  WriteRecordJson(T::Table(), &rec, out);
  return out;
}
template <Record T>
void AppendSortedJson(std::string& out, const T& rec, std::span<const JsonMember> members = {}) {
  AppendSortedRecordJson(out, T::Table(), &rec, members);
}
template <Record T>
Result<T> FromJson(const boost::json::value& in) {
  T rec{};
  ZX_RETURN_IF_ERROR(ReadRecordJson(T::Table(), in, &rec));
  return rec;
}

// boost::json::value_from(record) for every record; a record's namespace
// makes it visible with `using sqldb::tag_invoke;`.
template <Record T, class Tag>
requires std::same_as<Tag, boost::json::value_from_tag>
void tag_invoke(Tag, boost::json::value& out, const T& rec) {
  WriteRecordJson(T::Table(), &rec, out);
}

}  // namespace zolvex::sqldb
