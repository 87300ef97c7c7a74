// The typed query builder: SELECT, UPDATE, DELETE and COUNT over one
// declared table. Column names are checked against the declaration and are
// the only identifiers that reach the SQL text; every value is bound to a
// placeholder. An undeclared column makes the query fail when it runs, with
// nothing sent to the database.
//
//   auto rows = sqldb::Query<Task>()
//                   .Where(sqldb::Eq("user_id", user))
//                   .Where(sqldb::AnyOf({sqldb::IsNull("lease_expires_at"),
//                                        sqldb::Lt("lease_expires_at", now)}))
//                   .OrderBy("created_at")
//                   .Limit(10)
//                   .All(conn);
//
// A query is a plain value built and run by one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/sqldb/db.h"
#include "store/sqldb/record.h"
#include "store/sqldb/value.h"

namespace zolvex::sqldb {

// One condition. Conditions given to Where are joined with AND.
struct Cond {
  enum class Op { kEq, kNe, kLt, kLe, kGt, kGe, kLike, kIn, kNotIn, kIsNull, kNotNull, kAny, kAll };
  Op op = Op::kEq;
  std::string column;
  std::vector<Value> values;
  std::vector<Cond> group;  // kAny (OR) and kAll (AND)
};

Cond Eq(std::string column, Value v);
Cond Ne(std::string column, Value v);
Cond Lt(std::string column, Value v);
Cond Le(std::string column, Value v);
Cond Gt(std::string column, Value v);
Cond Ge(std::string column, Value v);
// The pattern is bound as given; escape % and _ in it where they are data.
Cond Like(std::string column, Value pattern);
// An empty list matches no row (In) or every row (NotIn).
Cond In(std::string column, std::vector<Value> values);
Cond NotIn(std::string column, std::vector<Value> values);
Cond IsNull(std::string column);
Cond NotNull(std::string column);
Cond AnyOf(std::vector<Cond> conds);
Cond AllOf(std::vector<Cond> conds);

// The type-erased part: renders and runs statements over a TableDef.
class QueryBase {
 public:
  explicit QueryBase(const TableDef& table) : table_(&table) {}

  // "SELECT <declared columns> FROM ...", for tests and logs.
  Result<std::string> SelectSql(std::vector<Value>& args) const;

 protected:
  void AddWhere(Cond c) { where_.push_back(std::move(c)); }
  void AddOrder(std::string column, bool desc) { order_.emplace_back(std::move(column), desc); }
  void AddSet(std::string column, Value v) { sets_.emplace_back(std::move(column), std::move(v)); }

  // Calls row for each selected row (declared columns in order). With
  // `first`, orders by the key after the given order and reads one row.
  Status Select(Conn& conn, bool first, const std::function<Status(const Stmt&)>& row) const;
  Result<int64_t> RunCount(Conn& conn) const;
  Result<int64_t> RunDelete(Conn& conn) const;
  Result<int64_t> RunUpdate(Conn& conn) const;

  const TableDef* table_;
  std::vector<Cond> where_;
  std::vector<std::pair<std::string, bool>> order_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  std::vector<std::pair<std::string, Value>> sets_;

 private:
  Status ColumnName(std::string_view name, std::string& out) const;
  Status RenderCond(const Cond& c, std::string& out, std::vector<Value>& args) const;
  Status RenderWhere(std::string& out, std::vector<Value>& args) const;
  Result<std::string> RenderSelect(bool first, std::vector<Value>& args) const;
};

template <Record T>
class Query : public QueryBase {
 public:
  Query() : QueryBase(T::Table()) {}

  Query& Where(Cond c) {
    AddWhere(std::move(c));
    return *this;
  }
  // Shorthand for Where(Eq(column, v)).
  Query& Where(std::string column, Value v) {
    AddWhere(Eq(std::move(column), std::move(v)));
    return *this;
  }
  Query& OrderBy(std::string column) {
    AddOrder(std::move(column), false);
    return *this;
  }
  Query& OrderByDesc(std::string column) {
    AddOrder(std::move(column), true);
    return *this;
  }
  Query& Limit(int64_t n) {
    limit_ = n;
    return *this;
  }
  Query& Offset(int64_t n) {
    offset_ = n;
    return *this;
  }
  // A column assignment for Update.
  Query& Set(std::string column, Value v) {
    AddSet(std::move(column), std::move(v));
    return *this;
  }

  Result<std::vector<T>> All(Conn& conn) const {
    std::vector<T> out;
    ZX_RETURN_IF_ERROR(Select(conn, false, [&](const Stmt& st) -> Status {
      out.emplace_back();
      return ReadRecord(st, T::Table(), &out.back());
    }));
    return out;
  }
  // The first row in the given order, then by the key; kErrNoRows when none.
  Result<T> First(Conn& conn) const {
    std::optional<T> found;
    ZX_RETURN_IF_ERROR(Select(conn, true, [&](const Stmt& st) -> Status {
      found.emplace();
      return ReadRecord(st, T::Table(), &*found);
    }));
    if (!found) return Fail(kErrNoRows);
    return std::move(*found);
  }
  // Reads rows one at a time into the same record.
  Status Each(Conn& conn, const std::function<Status(const T&)>& fn) const {
    T rec{};
    return Select(conn, false, [&](const Stmt& st) -> Status {
      ZX_RETURN_IF_ERROR(ReadRecord(st, T::Table(), &rec));
      return fn(rec);
    });
  }
  Result<int64_t> Count(Conn& conn) const { return RunCount(conn); }
  // Rows deleted.
  Result<int64_t> Delete(Conn& conn) const { return RunDelete(conn); }
  // Applies the Set assignments to the matching rows; rows changed.
  Result<int64_t> Update(Conn& conn) const { return RunUpdate(conn); }
};

// The row with the given key values, in key order; kErrNoRows when none.
template <Record T>
Result<T> Get(Conn& conn, std::initializer_list<Value> key) {
  Query<T> q;
  const TableDef& t = T::Table();
  if (key.size() != t.key().size()) {
    return Fail("table " + t.name() + " has a key of " + std::to_string(t.key().size()) +
                " columns");
  }
  size_t i = 0;
  for (const Value& v : key) q.Where(Eq(t.columns()[t.key()[i++]].name, v));
  return q.First(conn);
}

}  // namespace zolvex::sqldb
