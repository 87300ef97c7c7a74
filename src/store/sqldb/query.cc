/*
 * Builds conditions as plain trees of values, then renders them, with the rest of a query's state,
 * into SQL text and a parallel list of arguments. The run methods each start a fresh text and
 * list, render into both and hand them to the connection only once rendering has succeeded.
 * Placeholders are matched by position, so each step that writes a "?" must append its value at
 * the same point in the order. Rendering is const and leaves the query as it was, so it can run
 * again.
 */
#include "store/sqldb/query.h"

namespace zolvex::sqldb {
namespace {

// Checks nothing: a condition knows no table, so a wrong column name is first noticed when
// RenderCond runs.
Cond Make(Cond::Op op, std::string column, std::vector<Value> values) {
  Cond c;
  c.op = op;
  c.column = std::move(column);
  c.values = std::move(values);
  return c;
}

// The text follows a column name directly, hence the leading space. Operators that RenderCond
// handles in cases of its own end in the default; a new comparison missing here would render as a
// bare column with one argument too many.
const char* OpText(Cond::Op op) {
  switch (op) {
    case Cond::Op::kEq:
      return " = ?";
    case Cond::Op::kNe:
      return " <> ?";
    case Cond::Op::kLt:
      return " < ?";
    case Cond::Op::kLe:
      return " <= ?";
    case Cond::Op::kGt:
      return " > ?";
    case Cond::Op::kGe:
      return " >= ?";
    case Cond::Op::kLike:
      return " LIKE ?";
    default:
      return "";
  }
}

}  // namespace

Cond Eq(std::string column, Value v) {
  return Make(Cond::Op::kEq, std::move(column), {std::move(v)});
}
Cond Ne(std::string column, Value v) {
  return Make(Cond::Op::kNe, std::move(column), {std::move(v)});
}
Cond Lt(std::string column, Value v) {
  return Make(Cond::Op::kLt, std::move(column), {std::move(v)});
}
Cond Le(std::string column, Value v) {
  return Make(Cond::Op::kLe, std::move(column), {std::move(v)});
}
Cond Gt(std::string column, Value v) {
  return Make(Cond::Op::kGt, std::move(column), {std::move(v)});
}
Cond Ge(std::string column, Value v) {
  return Make(Cond::Op::kGe, std::move(column), {std::move(v)});
}
Cond Like(std::string column, Value pattern) {
  return Make(Cond::Op::kLike, std::move(column), {std::move(pattern)});
}
Cond In(std::string column, std::vector<Value> values) {
  return Make(Cond::Op::kIn, std::move(column), std::move(values));
}
Cond NotIn(std::string column, std::vector<Value> values) {
  return Make(Cond::Op::kNotIn, std::move(column), std::move(values));
}
Cond IsNull(std::string column) { return Make(Cond::Op::kIsNull, std::move(column), {}); }
Cond NotNull(std::string column) { return Make(Cond::Op::kNotNull, std::move(column), {}); }
Cond AnyOf(std::vector<Cond> conds) {
  Cond c;
  c.op = Cond::Op::kAny;
  c.group = std::move(conds);
  return c;
}
Cond AllOf(std::vector<Cond> conds) {
  Cond c;
  c.op = Cond::Op::kAll;
  c.group = std::move(conds);
  return c;
}

// Appends to out only after the name is found, so a rejected name never gets into the text.
Status QueryBase::ColumnName(std::string_view name, std::string& out) const {
  if (table_->Find(name) < 0) {
    return Fail("unknown column \"" + std::string(name) + "\" of table " + table_->name());
  }
  out += QuoteIdent(name);
  return Ok();
}

// Recurses through groups, depth first and left to right, which keeps args in the order of the
// placeholders. After a failure out and args may hold a partial condition, so callers must drop
// both.
Status QueryBase::RenderCond(const Cond& c, std::string& out, std::vector<Value>& args) const {
  switch (c.op) {
    case Cond::Op::kAny:
    case Cond::Op::kAll: {
      if (c.group.empty()) {
        // An OR of nothing is false and an AND of nothing is true; writing the constant also
        // avoids an empty "()", which is not valid SQL.
        out += c.op == Cond::Op::kAny ? "0" : "1";
        return Ok();
      }
      // Without the parentheses AND would bind tighter than OR: in "a AND (b OR c)" the c would
      // otherwise match by itself.
      out += "(";
      for (size_t i = 0; i < c.group.size(); ++i) {
        if (i) out += c.op == Cond::Op::kAny ? " OR " : " AND ";
        ZX_RETURN_IF_ERROR(RenderCond(c.group[i], out, args));
      }
      out += ")";
      return Ok();
    }
    case Cond::Op::kIsNull:
    case Cond::Op::kNotNull:
      ZX_RETURN_IF_ERROR(ColumnName(c.column, out));
      out += c.op == Cond::Op::kIsNull ? " IS NULL" : " IS NOT NULL";
      return Ok();
    case Cond::Op::kIn:
    case Cond::Op::kNotIn: {
      ZX_RETURN_IF_ERROR(ColumnName(c.column, out));
      out += c.op == Cond::Op::kIn ? " IN (" : " NOT IN (";
      for (size_t i = 0; i < c.values.size(); ++i) {
        // Three values give "(?,?,?)"; none gives "()", which SQLite accepts.
        out += i ? ",?" : "?";
        args.push_back(c.values[i]);
      }
      out += ")";
      return Ok();
    }
    default:
      ZX_RETURN_IF_ERROR(ColumnName(c.column, out));
      out += OpText(c.op);
      args.push_back(c.values.empty() ? Value() : c.values[0]);
      return Ok();
  }
}

Status QueryBase::RenderWhere(std::string& out, std::vector<Value>& args) const {
  for (size_t i = 0; i < where_.size(); ++i) {
    out += i ? " AND " : " WHERE ";
    ZX_RETURN_IF_ERROR(RenderCond(where_[i], out, args));
  }
  return Ok();
}

Result<std::string> QueryBase::RenderSelect(bool first, std::vector<Value>& args) const {
  std::string sql = "SELECT " + table_->select_list() + " FROM " + QuoteIdent(table_->name());
  ZX_RETURN_IF_ERROR(RenderWhere(sql, args));
  // A copy, so the key columns added below do not stay in the query.
  std::vector<std::pair<std::string, bool>> order = order_;
  if (first) {
    // The key settles ties in the given order, so the same row comes first on each run over the
    // same data.
    for (int k : table_->key()) order.emplace_back(table_->columns()[k].name, false);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    sql += i ? "," : " ORDER BY ";
    ZX_RETURN_IF_ERROR(ColumnName(order[i].first, sql));
    if (order[i].second) sql += " DESC";
  }
  // A first-row read overrides the query's own limit but still honours its offset.
  std::optional<int64_t> limit = first ? std::optional<int64_t>(1) : limit_;
  if (limit || offset_) {
    sql += " LIMIT ?";
    // SQLite takes OFFSET only after LIMIT, and a negative limit means no limit: an offset of 20
    // alone binds -1, then 20.
    args.emplace_back(limit.value_or(-1));
  }
  if (offset_) {
    sql += " OFFSET ?";
    args.emplace_back(*offset_);
  }
  return sql;
}

Result<std::string> QueryBase::SelectSql(std::vector<Value>& args) const {
  return RenderSelect(false, args);
}

Status QueryBase::Select(Conn& conn, bool first,
                         const std::function<Status(const Stmt&)>& row) const {
  std::vector<Value> args;
  ZX_ASSIGN_OR_RETURN(std::string sql, RenderSelect(first, args));
  return conn.Query(sql, args, row);
}

// Order, limit and offset play no part: the count covers every row the conditions match.
Result<int64_t> QueryBase::RunCount(Conn& conn) const {
  std::vector<Value> args;
  std::string sql = "SELECT count(*) FROM " + QuoteIdent(table_->name());
  ZX_RETURN_IF_ERROR(RenderWhere(sql, args));
  ZX_ASSIGN_OR_RETURN(auto v, conn.QueryValue(sql, args));
  return v ? v->AsInt() : 0;
}

Result<int64_t> QueryBase::RunDelete(Conn& conn) const {
  std::vector<Value> args;
  std::string sql = "DELETE FROM " + QuoteIdent(table_->name());
  ZX_RETURN_IF_ERROR(RenderWhere(sql, args));
  ZX_ASSIGN_OR_RETURN(ExecResult r, conn.Exec(sql, args));
  return r.changes;
}

Result<int64_t> QueryBase::RunUpdate(Conn& conn) const {
  // An empty SET list would be a syntax error, so this fails before any text is built.
  if (sets_.empty()) return Fail("update of table " + table_->name() + " sets no column");
  std::vector<Value> args;
  std::string sql = "UPDATE " + QuoteIdent(table_->name()) + " SET ";
  for (size_t i = 0; i < sets_.size(); ++i) {
    if (i) sql += ",";
    ZX_RETURN_IF_ERROR(ColumnName(sets_[i].first, sql));
    sql += " = ?";
    args.push_back(sets_[i].second);
  }
  // Must come after the SET loop: one assignment and one condition bind the new value first, then
  // the one compared.
  ZX_RETURN_IF_ERROR(RenderWhere(sql, args));
  ZX_ASSIGN_OR_RETURN(ExecResult r, conn.Exec(sql, args));
  return r.changes;
}

}  // namespace zolvex::sqldb
