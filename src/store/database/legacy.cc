/*
 * Moves the data of older databases into the current schema and removes what is left behind.
 * MigrateRetiredHostedSchema sets the order: creation submissions and price tiers are converted
 * first and the hosted tables dropped last, since the tier conversion reads one of them. The other
 * steps fill in the workspace, word counts, upload reservations, first workflow revisions and task
 * effects, passing over what is already there. Notices about skipped tiers go to the logger that
 * ScopedLegacyLog sets for the current thread.
 */
#include "store/database/legacy.h"

#include <chrono>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/database/schema_tools.h"
#include "store/model/project_records.h"
#include "store/model/workspace_records.h"
#include "store/sqldb/errors.h"
#include "store/sqldb/record.h"

namespace zolvex::database {
namespace {

std::string Quoted(std::string_view name) { return sqldb::QuoteIdent(name); }

// The first non-empty text of the first column, "" on no row or failure.
std::string FirstText(sqldb::Conn& conn, const std::string& sql,
                      std::initializer_list<sqldb::Value> args = {}) {
  auto v = conn.QueryValue(sql, args);
  if (!v || !*v || (*v)->is_null()) return "";
  return (*v)->AsText();
}

// Held by pointer, so the logger must outlive the ScopedLegacyLog that set it. Null makes
// LegacyNotice use a default Logger.
thread_local const Logger* t_legacy_log = nullptr;

// Named indexes (CREATE INDEX, not a key's own) that cover the column; a
// column cannot be dropped while one of them stands. Names come from the
// catalogue and are quoted when spliced.
Status DropIndexesOnColumn(sqldb::Conn& conn, std::string_view table, std::string_view column) {
  auto rows = conn.QueryRows(
      "SELECT DISTINCT il.name FROM pragma_index_list(?1) AS il "
      "JOIN pragma_index_info(il.name) AS ii WHERE il.origin = 'c' AND ii.name = ?2",
      {std::string(table), std::string(column)});
  if (!rows) return Fail(rows.error());
  for (const auto& row : rows->rows) {
    std::string index = row[0].AsText();
    auto r = conn.Exec("DROP INDEX " + Quoted(index));
    if (!r) return Fail(Error::Wrap("删除旧索引 " + index, r.error()));
  }
  return Ok();
}

}  // namespace

void LegacyNotice(std::string_view line) {
  const Logger log = t_legacy_log != nullptr ? *t_legacy_log : Logger();
  log.WithComponent("migrate").Warn(line);
}

// Scopes nest: each remembers the pointer it replaced and puts it back. They must end in reverse
// order and on the thread that opened them, because the pointer is thread-local.
ScopedLegacyLog::ScopedLegacyLog(const Logger* log) : previous_(t_legacy_log) {
  t_legacy_log = log;
}

ScopedLegacyLog::~ScopedLegacyLog() { t_legacy_log = previous_; }

// Dropped in this order by DropHostedTables. The tiers must be converted, and the local user's id
// looked up, before that happens, because both reads use tables listed here.
const std::vector<std::string_view>& RetiredHostedTables() {
  static const std::vector<std::string_view> tables = {
      "auth_sessions",
      "user_identities",
      "oauth_states",
      "email_verification_codes",
      "users",
      "announcements",
      "announcement_image_drafts",
      "user_announcement_reads",
      "banner_announcements",
      "zadavu_shares",
      "user_oss_settings",
      "storage_locations",
      "model_pricings",
      "credit_accounts",
      "credit_ledger_entries",
      "billing_orders",
      "billing_reviews",
      "topup_products",
      "payment_provider_configs",
      "payment_orders",
      "payment_notifications",
      "payment_reconciliation_runs",
      "payment_reconciliation_items",
      "redeem_batches",
      "redeem_codes",
      "channel_model_price_tiers",
      "logical_model_price_skus",
  };
  return tables;
}

// Looks for the user named local first, then for a non-empty user_id in the tables below, in their
// order; the first hit wins. A failed table check counts as an absent table. Returns an empty
// string when nothing is found, and EnsureLocalWorkspace then makes a new id.
std::string LegacyWorkspaceOwnerID(sqldb::Conn& conn) {
  auto exists = [&](std::string_view table) {
    auto r = HasTable(conn, table);
    return r && *r;
  };
  if (exists("users")) {
    std::string id = FirstText(conn, "SELECT id FROM users WHERE username = ? LIMIT 1", {"local"});
    if (!id.empty()) return id;
  }
  for (std::string_view table : {"projects", "resources", "tasks", "zadavu_projects", "assets"}) {
    if (!exists(table)) continue;
    std::string id =
        FirstText(conn, "SELECT user_id FROM " + Quoted(table) + " WHERE user_id <> '' LIMIT 1");
    if (!id.empty()) return id;
  }
  return "";
}

Status EnsureLocalWorkspace(sqldb::Conn& conn, const Clock& clock) {
  auto oldest = conn.QueryValue("SELECT id FROM workspaces ORDER BY created_at, id LIMIT 1");
  if (!oldest) return Fail(Error::Wrap("读取本地工作区", oldest.error()));
  if (*oldest) return Ok();
  model::Workspace ws;
  // The new workspace takes over the id that old rows carry as user_id, where there is one.
  ws.id = LegacyWorkspaceOwnerID(conn);
  if (ws.id.empty()) ws.id = NewID();
  ws.name = kLocalWorkspaceName;
  ws.created_at = ws.updated_at = clock.Now();
  auto r = sqldb::Insert(conn, ws);
  if (!r) return Fail(Error::Wrap("创建本地工作区", r.error()));
  return Ok();
}

// Rows with a count or without text are not selected, and NULL text fails the comparison too, so a
// second run leaves counted rows alone. A text whose count comes out as 0 is selected again next
// time.
Status BackfillProjectUnitWordCounts(sqldb::Conn& conn, const Clock& clock) {
  auto rows = conn.QueryRows(
      "SELECT id, source_text FROM project_units WHERE word_count = 0 AND source_text <> ''");
  if (!rows) return Fail(WrapWithText("读取待回填章节字数：", rows.error()));
  TimePoint now = clock.Now();
  for (const auto& row : rows->rows) {
    std::string id = row[0].AsText();
    int count = model::ProjectUnitWordCount(row[1].AsText());
    auto r = conn.Exec("UPDATE project_units SET word_count = ?, updated_at = ? WHERE id = ?",
                       {count, now, id});
    if (!r) return Fail(WrapWithText("回填章节 " + id + " 字数：", r.error()));
  }
  return Ok();
}

Status MigrateRetiredHostedSchema(sqldb::Conn& conn) {
  ZX_ASSIGN_OR_RETURN(bool legacy_quotes, HasColumn(conn, "creation_submissions", "quote_json"));
  // quote_json marks a table not yet converted: the conversion drops that column, so a later run
  // skips this step.
  if (legacy_quotes) ZX_RETURN_IF_ERROR(MigrateLegacyCreationSubmissions(conn));
  ZX_ASSIGN_OR_RETURN(bool tiers, HasTable(conn, "channel_model_price_tiers"));
  if (tiers) ZX_RETURN_IF_ERROR(MigrateLegacyChannelModelVariants(conn));
  return DropHostedTables(conn);
}

// Rewrites each old quote as an execution object, then drops the quote columns. A quote with model
// m1, quoteHash ab and an options object becomes configHash ab, model m1 and the same options;
// price_signature goes to config_signature as stored.
Status MigrateLegacyCreationSubmissions(sqldb::Conn& conn) {
  auto rows = conn.QueryRows("SELECT id, quote_json, price_signature FROM creation_submissions");
  if (!rows) return Fail(Error::Wrap("读取旧创作执行项", rows.error()));
  for (const auto& row : rows->rows) {
    std::string id = row[0].AsText();
    std::string model, hash;
    json::value options = nullptr;
    // Text that does not parse as a JSON object, or a field of the wrong type, leaves empty
    // strings and null options instead of stopping the migration.
    if (auto quote = ParseJsonObject(row[1].AsText())) {
      if (auto* m = quote->if_contains("model"); m && m->is_string()) model = m->as_string();
      if (auto* h = quote->if_contains("quoteHash"); h && h->is_string()) hash = h->as_string();
      if (auto* o = quote->if_contains("options"); o && o->is_object()) options = *o;
    }
    json::object execution;
    execution["configHash"] = hash;
    execution["model"] = model;
    execution["options"] = options;
    auto r = conn.Exec(
        "UPDATE creation_submissions SET execution_json = ?, config_signature = ? WHERE id = ?",
        {WriteJson(execution), row[2], id});
    if (!r) return Fail(Error::Wrap("迁移创作执行项 " + id, r.error()));
  }
  // Dropped after the loop above has rewritten the rows, because two of these columns are its
  // source. Each is tested separately, so a table without expires_at passes.
  for (const char* column : {"quote_json", "price_signature", "expires_at"}) {
    ZX_ASSIGN_OR_RETURN(bool has, HasColumn(conn, "creation_submissions", column));
    if (!has) continue;
    if (Status s = DropIndexesOnColumn(conn, "creation_submissions", column); !s) {
      return Fail(Error::Wrap(std::string("删除创作执行项旧字段 ") + column, s.error()));
    }
    auto r = conn.Exec("ALTER TABLE creation_submissions DROP COLUMN " + Quoted(column));
    if (!r) return Fail(Error::Wrap(std::string("删除创作执行项旧字段 ") + column, r.error()));
  }
  return Ok();
}

// Copies price tiers into channel_model_variants under their own ids. Two kinds stay out: a tier
// whose id a variant already has, and a live tier whose selector a live variant of the same model
// holds. The tier table itself is left for DropHostedTables.
Status MigrateLegacyChannelModelVariants(sqldb::Conn& conn) {
  auto rows = conn.QueryRows(
      "SELECT id, channel_model_id, selector_key, selector_json, resolution, video_seconds, "
      "provider_model_key, enabled, created_at, updated_at, deleted_at "
      "FROM channel_model_price_tiers");
  if (!rows) return Fail(Error::Wrap("读取旧模型规格", rows.error()));
  // Older tiers may hold NULL where the variant column is NOT NULL (a tier
  // without a resolution); such a value becomes the column's declared
  // default, what the column holds when nothing is given.
  static const std::string insert = [] {
    // This order must match the SELECT above and the values bound at the end of the loop, since
    // they are paired by position.
    constexpr const char* kColumns[] = {
        "id",         "channel_model_id", "selector_key",       "selector_json",
        "resolution", "video_seconds",    "provider_model_key", "enabled",
        "created_at", "updated_at",       "deleted_at"};
    const sqldb::TableDef& table = model::ChannelModelVariant::Table();
    std::string names, slots;
    for (const char* name : kColumns) {
      std::string slot = "?";
      for (const sqldb::Column& c : table.columns()) {
        if (c.name == name && c.not_null && c.default_sql) {
          // A NOT NULL column whose default is 0, for instance, gets COALESCE(?, 0), and others a
          // plain ?. There is one placeholder per name either way, so the bound list stays the
          // same.
          slot = "COALESCE(?, " + *c.default_sql + ")";
        }
      }
      if (!names.empty()) {
        names += ", ";
        slots += ", ";
      }
      names += name;
      slots += slot;
    }
    return "INSERT INTO channel_model_variants (" + names + ") VALUES (" + slots + ")";
  }();
  for (const auto& row : rows->rows) {
    std::string id = row[0].AsText();
    std::string selector_json(TrimSpace(row[3].AsText()));
    // The JSON is settled before the key, because a blank key takes the JSON text as its value.
    if (selector_json.empty()) selector_json = "{}";
    std::string selector_key(TrimSpace(row[2].AsText()));
    if (selector_key.empty()) selector_key = selector_json;
    // A variant row with the tier's id, live or soft-deleted, is kept as it
    // is: the tier was carried over before, or its id was reused.
    auto existing = conn.QueryValue(
        "SELECT deleted_at IS NOT NULL FROM channel_model_variants WHERE id = ?", {id});
    if (!existing) return Fail(Error::Wrap("迁移模型规格 " + id, existing.error()));
    if (*existing) {
      // The query yields 1 for a soft-deleted variant, which gets a notice; a live one with this
      // id is passed over silently.
      if ((*existing)->AsInt() != 0) {
        LegacyNotice("迁移模型规格：跳过旧规格 " + id + "，已有同编号的已删除模型规格，保留原记录");
      }
      continue;
    }
    // A live variant holds each selector of its model once. Older programs
    // did not keep tiers to that (a blank key and blank JSON both read
    // "{}"), so a later live tier on a selector already held is the
    // duplicate and stays out; a deleted tier takes no selector.
    if (row[10].is_null()) {
      // The lookup also sees variants inserted earlier in this loop, so of two live tiers with the
      // same model and key the first one read is kept.
      auto holder = conn.QueryValue(
          "SELECT id FROM channel_model_variants WHERE channel_model_id = ? AND selector_key = ? "
          "AND deleted_at IS NULL LIMIT 1",
          {row[1], selector_key});
      if (!holder) return Fail(Error::Wrap("迁移模型规格 " + id, holder.error()));
      if (*holder) {
        LegacyNotice("迁移模型规格：跳过旧规格 " + id + "，同一模型已有同规格键的模型规格 " +
                     (*holder)->AsText() + "，保留原记录");
        continue;
      }
    }
    // The stored values are copied as they are (times keep their text), so
    // nothing is lost in a round trip through the record's field types.
    auto r = conn.Exec(insert, {id, row[1], selector_key, selector_json, row[4], row[5], row[6],
                                row[7], row[8], row[9], row[10]});
    if (!r) return Fail(Error::Wrap("迁移模型规格 " + id, r.error()));
  }
  return Ok();
}

// Missing tables are skipped, so a run that stopped midway can be repeated.
Status DropHostedTables(sqldb::Conn& conn) {
  for (std::string_view table : RetiredHostedTables()) {
    ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, table));
    if (!exists) continue;
    auto r = conn.Exec("DROP TABLE " + Quoted(table));
    if (!r) return Fail(Error::Wrap("删除托管版遗留表 " + std::string(table), r.error()));
  }
  return Ok();
}

// The trimmed upload key, or the trimmed resource id when the key is absent or blank. It can still
// be empty, and the backfill then skips the resource.
std::string LegacyUploadIdentity(const model::Resource& resource) {
  if (resource.upload_key) {
    std::string key(TrimSpace(*resource.upload_key));
    if (!key.empty()) return key;
  }
  return std::string(TrimSpace(resource.id));
}

// Gives pending and failed uploads a reservation of size 0 where none exists. User u1 with key k1
// gets the id u1:k1. A second resource with the same user and identity finds the row just inserted
// and adds nothing.
Status BackfillUnattributedLegacyUploads(sqldb::Conn& conn, const Clock& clock) {
  auto rows = conn.QueryRows(
      "SELECT id, user_id, upload_key FROM resources WHERE status IN ('pending', 'failed')");
  if (!rows) return Fail(Error::Wrap("读取待回填上传资源", rows.error()));
  TimePoint now = clock.Now();
  for (const auto& row : rows->rows) {
    model::Resource resource;
    resource.id = row[0].AsText();
    resource.user_id = row[1].AsText();
    if (!row[2].is_null()) resource.upload_key = row[2].AsText();
    if (TrimSpace(resource.user_id).empty()) continue;
    std::string identity = LegacyUploadIdentity(resource);
    if (identity.empty()) continue;
    auto found = conn.QueryValue(
        "SELECT 1 FROM user_upload_reservations WHERE user_id = ? AND identity = ? LIMIT 1",
        {resource.user_id, identity});
    if (!found) return Fail(Error::Wrap("读取上传预留 " + identity, found.error()));
    if (*found) continue;
    model::UserUploadReservation reservation;
    reservation.id = resource.user_id + ":" + identity;
    reservation.user_id = resource.user_id;
    reservation.identity = identity;
    reservation.day = "unattributed";
    reservation.size = 0;
    reservation.created_at = reservation.updated_at = now;
    auto r = sqldb::Insert(conn, reservation);
    if (!r) return Fail(Error::Wrap("回填上传预留 " + identity, r.error()));
  }
  return Ok();
}

// Copies each workflow's present content as revision 1. With OR IGNORE, a row that would collide
// with a stored unique key is skipped, so the existing revision is not overwritten.
Status SeedFirstWorkflowRevisions(sqldb::Conn& conn) {
  auto r = conn.Exec(
      "INSERT OR IGNORE INTO zadavu_workflow_revisions (template_id, revision, user_id, name, "
      "description, definition_json, recipe_cipher) SELECT id, 1, user_id, name, description, "
      "definition_json, recipe_cipher FROM zadavu_workflows");
  if (!r) return Fail(r.error());
  return Ok();
}

// Records two settled effects, one of either kind, for tasks that succeeded more than an hour ago.
// Tasks in the listed stages or with the excluded outcome prefix are left out, as are tasks whose
// time julianday() cannot read, since its NULL fails the comparison. The prefix is 12 characters
// long, and the substr length must match it.
Status InsertTaskEffectBaselines(sqldb::Conn& conn, const Clock& clock) {
  // Stored times may carry any offset (older files kept local time), so
  // they are compared as instants through julianday(), not as text. The
  // recovery outcome is tested for its literal prefix: in LIKE, "_" would
  // match any character.
  constexpr char kInsert[] =
      "INSERT OR IGNORE INTO task_effects (id, user_id, task_id, kind, zadavu_id, node_id, "
      "output_index, conversation_id, message_id, status, reason, refused_revision, attempts, "
      "next_attempt_at, last_error, created_at, updated_at) "
      "SELECT ?1 || id, user_id, id, ?2, COALESCE(project_id, ''), '', 0, '', '', 'settled', "
      "'v31_migration_baseline', 0, 0, ?3, '', ?3, ?3 FROM tasks "
      "WHERE status = 'succeeded' "
      "AND julianday(COALESCE(completed_at, updated_at, created_at)) < julianday(?4) "
      "AND COALESCE(stage, '') NOT IN ('正在取回结果', 'delivery_paused', 'delivery_timed_out') "
      "AND substr(COALESCE(recovery_outcome, ''), 1, 12) <> 'zadavu_bind:'";
  TimePoint now = clock.Now();
  // The comparison is strict: at 12:00 the cutoff is 11:00, so a task completed at 10:59 is
  // included and one completed at 11:00 is not.
  TimePoint cutoff = now - std::chrono::hours(1);
  // The prefix and the task id form the row id: task t1 gets v31-del-t1 and v31-bind-t1. The two
  // prefixes must differ, or both kinds would share one id.
  for (auto [prefix, kind] :
       {std::pair{"v31-del-", "delivery_settled"}, std::pair{"v31-bind-", "task_bind_settled"}}) {
    auto r = conn.Exec(kInsert, {prefix, kind, now, cutoff});
    if (!r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace zolvex::database
