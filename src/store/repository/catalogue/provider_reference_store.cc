/*
 * Counts references to provider protocols, by grouping channel models in SQL and by walking the
 * open tasks row by row. Tasks need the second way because one of their names sits inside the
 * input JSON, which InputProtocol extracts and TaskProtocols merges with the provider column.
 */
#include "store/repository/catalogue/provider_reference_store.h"

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::repository {

Result<std::map<std::string, int64_t>> ChannelModelProtocolReferences(const Repository& repo) {
  std::map<std::string, int64_t> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT protocol, COUNT(*) FROM channel_models"
      " WHERE deleted_at IS NULL AND protocol IS NOT NULL AND protocol <> '' GROUP BY protocol",
      {}, [&](const sqldb::Stmt& st) -> Status {
        std::string name(st.Text(0));
        int64_t n = st.Int64(1);
        if (!name.empty() && n > 0) out[name] = n;
        return Ok();
      }));
  return out;
}

Result<std::map<std::string, int64_t>> TaskProviderReferences(const Repository& repo) {
  std::map<std::string, int64_t> out;
  // COALESCE makes a NULL request id count the same as an empty one, so either means that no
  // request is on record.
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT t.provider, t.input_json FROM tasks t WHERE t.status IN ('queued', 'running')"
      " OR (t.status = 'failed' AND (COALESCE(t.provider_request_id, '') <> ''"
      " OR EXISTS (SELECT 1 FROM api_call_logs l WHERE l.task_id = t.id"
      " AND COALESCE(l.provider_request_id, '') <> '')))"
      " OR (t.status = 'cancelled' AND COALESCE(t.provider_request_id, '') <> ''"
      " AND t.provider_cancel_status = 'requested')",
      {}, [&](const sqldb::Stmt& st) -> Status {
        // The names of one task are distinct, so a task adds at most one to any count.
        for (const std::string& name : TaskProtocols(st.Text(0), st.Text(1))) ++out[name];
        return Ok();
      }));
  return out;
}

std::vector<std::string> TaskProtocols(std::string_view provider, std::string_view input_json) {
  std::vector<std::string> names;
  std::string first = Trim(provider);
  if (!first.empty()) names.push_back(first);
  std::string declared = Trim(InputProtocol(input_json));
  // Compared after trimming both sides: " kling " and "kling" give one name, "relay" and " kling "
  // give two.
  if (!declared.empty() && declared != first) names.push_back(std::move(declared));
  return names;
}

std::string InputProtocol(std::string_view input_json) {
  if (Trim(input_json).empty()) return "";
  auto doc = ParseJsonObject(input_json);
  if (!doc) return "";
  // Each level is checked for presence and type, so odd input yields no name instead of failing
  // the whole count.
  const json::value* config = JsonFind(*doc, "config");
  if (!config || !config->is_object()) return "";
  const json::value* type = JsonFind(config->get_object(), "interfaceType");
  if (!type || !type->is_string()) return "";
  return std::string(type->get_string());
}

}  // namespace zolvex::repository
