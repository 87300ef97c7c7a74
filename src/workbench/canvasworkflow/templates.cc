/*
 * Stores workflow templates as one current row each, with a revision row per saved version and a
 * list of the resources they use. Create and Update check the naming, compile the definition, make
 * sure the recipe is sealed, and only then write everything in one transaction while holding the
 * mutex. Reads take no lock and turn rows into templates through TemplateFromRow. Validate and
 * Prepare run the compiler too but store nothing. The queries match the user id along with the
 * row's id, so another user's template looks the same as an absent one.
 */
#include "workbench/canvasworkflow/templates.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/sqldb/record.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;
using fields::Invalid;

constexpr char kSealedPrefix[] = "enc:v1:";
constexpr size_t kMaxName = 100;
constexpr size_t kMaxDescription = 4000;

Error Missing() { return NewAppError(404, "工作流或运行记录不存在").ToError(); }
Error Conflict(std::string message) { return NewAppError(409, std::move(message)).ToError(); }

// The name is measured in characters and the description in bytes, so 2000 three-byte characters
// already exceed the description limit. The caller has to trim the name first, which turns a name
// of only spaces into a refused empty one.
bool ValidNaming(const std::string& trimmed_name, const std::string& description) {
  return !trimmed_name.empty() && RuneCount(trimmed_name) <= kMaxName &&
         description.size() <= kMaxDescription;
}

// Recipes hold provider keys in clear; a cipher without the sealed prefix
// is never written.
Status RequireSealed(const std::string& cipher) {
  // An empty cipher passes, since it holds no recipe to protect.
  if (!cipher.empty() && !cipher.starts_with(kSealedPrefix)) {
    return Fail("workflow recipes were not sealed; nothing was written");
  }
  return Ok();
}

// Keeps "no such row" apart from a failing query, so that a caller can answer 404 for the first
// and pass on the second.
Result<model::ZadavuWorkflow> CurrentRow(const repository::Repository& repo,
                                         std::string_view user_id, std::string_view id) {
  const sqldb::Value args[] = {std::string(id), std::string(user_id)};
  auto row =
      repository::FirstRecord<model::ZadavuWorkflow>(repo, "WHERE id = ? AND user_id = ?", args);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(repository::kErrNotFound);
  return **row;
}

// The revision is a separate argument because Update passes a row that still carries the old
// number.
model::ZadavuWorkflowRevision RevisionOf(const model::ZadavuWorkflow& row, int revision) {
  return {row.id,           revision, row.user_id, row.name, row.description, row.definition_json,
          row.recipe_cipher};
}

}  // namespace

json::value TemplateToJson(const Template& t) {
  return json::object{{"id", t.id},
                      {"revision", t.revision},
                      {"name", t.name},
                      {"description", t.description},
                      {"definition", DefinitionToJson(t.definition)},
                      {"createdAt", FormatRfc3339(t.created_at)},
                      {"updatedAt", FormatRfc3339(t.updated_at)}};
}

// The template comes back even when its definition cannot be parsed, with everything but the
// definition filled in. Callers must check the status before they use it.
std::pair<Template, Status> TemplateFromRow(const model::ZadavuWorkflow& row) {
  Template t;
  t.id = row.id;
  t.name = row.name;
  t.description = row.description;
  t.created_at = row.created_at;
  t.updated_at = row.updated_at;
  // A stored revision below 1 reads as 1.
  t.revision = std::max(row.revision, 1);
  auto definition = ParseDefinition(row.definition_json);
  if (!definition) return {std::move(t), Fail(definition.error())};
  t.definition = std::move(*definition);
  return {std::move(t), Ok()};
}

// Meant to run inside the caller's transaction: its error becomes the transaction's status,
// together with the rows written before it. Each reference is checked before the first one is
// inserted.
Status PersistReferences(const repository::Repository& repo, std::string_view owner_id,
                         std::string_view user_id, const std::set<std::string>& references) {
  // Without references the statement below would end after VALUES, which is not valid SQL.
  if (references.empty()) return Ok();
  for (const std::string& id : references) {
    auto count = repo.conn().QueryValue(
        "SELECT COUNT(*) FROM resources WHERE id = ? AND user_id = ? AND status = 'ready'",
        {id, std::string(user_id)});
    if (!count) return Fail(count.error());
    // The resource must belong to this user and be ready; one that is removed, unfinished or
    // someone else's gives the same refusal.
    if (!*count || (*count)->AsInt() != 1) {
      return Fail(Invalid("工作流素材已被移除，请重新保存素材"));
    }
  }
  std::string sql =
      "INSERT INTO zadavu_workflow_resources (owner_id, resource_id, user_id) VALUES ";
  std::vector<sqldb::Value> args;
  bool first = true;
  for (const std::string& id : references) {
    // Two references give "(?, ?, ?), (?, ?, ?)" and six arguments, which must be added in the
    // column order named above.
    sql += first ? "(?, ?, ?)" : ", (?, ?, ?)";
    first = false;
    args.emplace_back(std::string(owner_id));
    args.emplace_back(id);
    args.emplace_back(std::string(user_id));
  }
  // Update does not remove earlier reference rows, so a resource kept from one revision to the
  // next meets its own row here.
  sql += " ON CONFLICT DO NOTHING";
  auto done = repo.conn().Exec(sql, args);
  if (!done) return Fail(done.error());
  return Ok();
}

// A definition submitted with a presentation version is stored in the form the compiler presents;
// one without is stored just as it was submitted.
Result<std::string> StoredDefinition(const Definition& submitted, const Compiled& compiled) {
  return WriteJson(
      DefinitionToJson(submitted.presentation_version > 0 ? compiled.presented : submitted));
}

Result<std::vector<Template>> Templates::List(std::string_view user_id) const {
  const sqldb::Value args[] = {std::string(user_id)};
  static const std::string sql =
      "SELECT " + model::ZadavuWorkflow::Table().select_list() +
      " FROM zadavu_workflows WHERE user_id = ? ORDER BY created_at DESC";
  ZX_ASSIGN_OR_RETURN(std::vector<model::ZadavuWorkflow> rows,
                      repository::QueryRecords<model::ZadavuWorkflow>(repo_, sql, args));
  std::vector<Template> out;
  for (const model::ZadavuWorkflow& row : rows) {
    auto [t, read] = TemplateFromRow(row);
    // A single unreadable definition fails the whole list instead of being skipped.
    ZX_RETURN_IF_ERROR(read);
    out.push_back(std::move(t));
  }
  return out;
}

Result<Template> Templates::Get(std::string_view user_id, std::string_view id) const {
  auto row = CurrentRow(repo_, user_id, id);
  // Only a missing row becomes the 404; a database error is passed on as it is.
  if (!row) return Fail(row.error().Is(repository::kErrNotFound) ? Missing() : row.error());
  auto [t, read] = TemplateFromRow(*row);
  ZX_RETURN_IF_ERROR(read);
  return t;
}

// Returns an old revision in the shape of a current row, so that TemplateFromRow and the compiler
// can take either one. A revision below 1 is read as 1.
Result<model::ZadavuWorkflow> Templates::RevisionRow(std::string_view user_id, std::string_view id,
                                                     int64_t revision) const {
  auto row = CurrentRow(repo_, user_id, id);
  if (!row) return Fail(Missing());
  const int64_t wanted = std::max<int64_t>(revision, 1);
  // The current version is answered from the main row, without needing a revision row of its own.
  if (wanted == std::max(row->revision, 1)) return *row;
  const sqldb::Value args[] = {std::string(id), std::string(user_id), wanted};
  auto old = repository::FirstRecord<model::ZadavuWorkflowRevision>(
      repo_, "WHERE template_id = ? AND user_id = ? AND revision = ?", args);
  if (!old || !*old) return Fail(Missing());
  // Starting from the current row keeps its id, owner and timestamps; the five fields below come
  // from the revision.
  model::ZadavuWorkflow at = *row;
  at.revision = (*old)->revision;
  at.name = (*old)->name;
  at.description = (*old)->description;
  at.definition_json = (*old)->definition_json;
  at.recipe_cipher = (*old)->recipe_cipher;
  return at;
}

Result<EditorView> Templates::Editor(std::string_view user_id, std::string_view id,
                                     int64_t revision) const {
  // Zero asks for the current version. Its number is fixed first, so an update that lands between
  // the two reads still yields that version, which Update keeps as a revision row.
  if (revision == 0) {
    ZX_ASSIGN_OR_RETURN(Template current, Get(user_id, id));
    revision = current.revision;
  }
  ZX_ASSIGN_OR_RETURN(model::ZadavuWorkflow row, RevisionRow(user_id, id, revision));
  auto [t, read] = TemplateFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  // The cipher must come from the same revision as the definition, which is why both are taken
  // from one row.
  ZX_ASSIGN_OR_RETURN(t.definition, recipes_.Present(t.definition, row.recipe_cipher));
  return EditorView{std::move(t), recipes_.Operations()};
}

// Compiles without a base row, so the definition has to stand on its own; only success or the
// error is reported.
Status Templates::Validate(std::string_view user_id, const Definition& definition) const {
  ZX_ASSIGN_OR_RETURN(Compiled compiled, recipes_.Compile(user_id, definition, nullptr, false));
  (void)compiled;
  return Ok();
}

Result<Definition> Templates::Prepare(std::string_view user_id, std::string_view id,
                                      int64_t revision, const Definition& definition) const {
  std::optional<model::ZadavuWorkflow> base;
  if (!id.empty()) {
    // Checked here because RevisionRow would quietly read 0 as 1 and compile against the wrong
    // base. An empty id means a new draft, which has no base.
    if (revision < 1) return Fail(Invalid("编辑校验需要有效的模板版本"));
    ZX_ASSIGN_OR_RETURN(base, RevisionRow(user_id, id, revision));
  }
  ZX_ASSIGN_OR_RETURN(Compiled compiled,
                      recipes_.Compile(user_id, definition, base ? &*base : nullptr, false));
  return std::move(compiled.presented);
}

// The trimmed name is stored, the description exactly as sent.
Result<Template> Templates::Create(std::string_view user_id, const TemplateRequest& request) const {
  std::lock_guard lock(mu_);
  const std::string name = Trim(request.name);
  if (!ValidNaming(name, request.description)) {
    return Fail(Invalid("请输入 1–100 字的工作流名称，说明不超过 4000 字节"));
  }
  // Compiling comes before the transaction, so a refused definition never opens one.
  ZX_ASSIGN_OR_RETURN(Compiled compiled,
                      recipes_.Compile(user_id, request.definition, nullptr, true));
  ZX_RETURN_IF_ERROR(RequireSealed(compiled.cipher));
  model::ZadavuWorkflow row;
  ZX_ASSIGN_OR_RETURN(row.definition_json, StoredDefinition(request.definition, compiled));
  row.id = NewID();
  row.revision = 1;
  row.user_id = std::string(user_id);
  row.name = name;
  row.description = request.description;
  row.recipe_cipher = compiled.cipher;
  // The row, its first revision and its references go in together, so a refused resource is
  // reported as the failure of the whole creation.
  ZX_RETURN_IF_ERROR(repo_.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(repository::Create(tx, row));
    model::ZadavuWorkflowRevision first = RevisionOf(row, 1);
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), first));
    return PersistReferences(tx, row.id, user_id, compiled.references);
  }));
  auto [t, read] = TemplateFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  return t;
}

// The caller names the revision it edited. Holding 3 while the row is at 4 gives a 409 before
// anything is compiled, so a later save cannot silently replace an earlier one.
Result<Template> Templates::Update(std::string_view user_id, std::string_view id,
                                   const TemplateRequest& request) const {
  std::lock_guard lock(mu_);
  const std::string name = Trim(request.name);
  if (!ValidNaming(name, request.description)) return Fail(Invalid("工作流名称或说明无效"));
  auto current = CurrentRow(repo_, user_id, id);
  if (!current) return Fail(Missing());
  const int current_revision = std::max(current->revision, 1);
  if (current_revision != request.expected_revision) {
    return Fail(Conflict("工作流已更新，请保留草稿并重新载入比较"));
  }
  // The current row serves as the base, which gives the compiler access to the recipes already
  // stored.
  ZX_ASSIGN_OR_RETURN(Compiled compiled,
                      recipes_.Compile(user_id, request.definition, &*current, true));
  ZX_RETURN_IF_ERROR(RequireSealed(compiled.cipher));
  ZX_ASSIGN_OR_RETURN(std::string definition_json, StoredDefinition(request.definition, compiled));
  const int next = current_revision + 1;
  ZX_RETURN_IF_ERROR(repo_.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    // Secures the outgoing version before the row is overwritten. Where Create or an earlier
    // Update has already stored it, that row is left alone.
    model::ZadavuWorkflowRevision before = RevisionOf(*current, current_revision);
    ZX_ASSIGN_OR_RETURN(const bool inserted, sqldb::InsertOrIgnore(tx.conn(), before));
    (void)inserted;
    // The row was read before the transaction began, so the revision is tested once more in the
    // WHERE clause. If it has moved on, no row changes and the conflict is returned.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult changed,
        tx.conn().Exec("UPDATE zadavu_workflows SET revision = ?, name = ?, description = ?, "
                       "definition_json = ?, recipe_cipher = ?, updated_at = ? "
                       "WHERE id = ? AND user_id = ? AND revision = ?",
                       {next, name, request.description, definition_json, compiled.cipher, tx.Now(),
                        std::string(id), std::string(user_id), request.expected_revision}));
    if (changed.changes != 1) return Fail(Conflict("工作流版本冲突"));
    // The copy still carries the old revision number, so the new one is handed to RevisionOf
    // separately.
    model::ZadavuWorkflow after = *current;
    after.name = name;
    after.description = request.description;
    after.definition_json = definition_json;
    after.recipe_cipher = compiled.cipher;
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), RevisionOf(after, next)));
    return PersistReferences(tx, id, user_id, compiled.references);
  }));
  // Read again so that the answer carries the stored update time. Get does not take the mutex, so
  // it can be called while this method holds it.
  return Get(user_id, id);
}

Status Templates::Delete(std::string_view user_id, std::string_view id) const {
  std::lock_guard lock(mu_);
  return repo_.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    // Without this lookup, deleting an unknown id would remove nothing and still report success.
    auto row = CurrentRow(tx, user_id, id);
    if (!row) return Fail(Missing());
    const std::string owner(id), user(user_id);
    // References and revisions go before the workflow row they belong to. The three statements
    // share one argument list, so each must name the owner first and the user second.
    for (const char* sql :
         {"DELETE FROM zadavu_workflow_resources WHERE owner_id = ? AND user_id = ?",
          "DELETE FROM zadavu_workflow_revisions WHERE template_id = ? AND user_id = ?",
          "DELETE FROM zadavu_workflows WHERE id = ? AND user_id = ?"}) {
      auto done = tx.conn().Exec(sql, {owner, user});
      if (!done) return Fail(done.error());
    }
    return Ok();
  });
}

}  // namespace zolvex::canvasworkflow
