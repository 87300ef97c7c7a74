#include "agents/ops/generation_orders.h"

#include <algorithm>

#include "agents/ops/error.h"
#include "agents/ops/generation_estimate.h"
#include "agents/ops/generation_propose.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/model/assistant_records.h"

namespace zolvex::ops {

namespace {

boost::json::array OrderStrings(const std::vector<std::string>& list) {
  return boost::json::array(list.begin(), list.end());
}

Result<std::vector<std::string>> ReadOrderStrings(const boost::json::object& o,
                                                  std::string_view key) {
  std::vector<std::string> out;
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array())
    return zolvex::Fail(zolvex::Error::New("order " + std::string(key) + " is not a list"));
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) {
      return zolvex::Fail(
          zolvex::Error::New("order " + std::string(key) + " holds a non-text entry"));
    }
    out.emplace_back(e.get_string());
  }
  return out;
}

std::string OrderKey(const GenerationOrder& order) {
  std::string key = Trim(order.proposal_id);
  if (key.empty()) key = Trim(order.order_id);
  return key;
}

std::string OrderOpID(std::string_view key) {
  return std::string(model::kGenerationOrderOpIDPrefix) + std::string(key);
}

std::string OrderStatusColumn(std::string_view status) {
  return std::string(model::kGenerationOrderStatusPrefix) + std::string(status);
}

struct GenerationOrderFilter {
  std::string where;
  std::vector<sqldb::Value> args;
};

GenerationOrderFilter GenerationOrdersQuery(std::string_view user_id, std::string_view zadavu_id,
                                            std::string_view status) {
  GenerationOrderFilter f;
  f.where = "user_id = ? AND op = ?";
  f.args = {std::string(user_id), std::string(model::kGenerationOrderOp)};
  if (const std::string canvas = Trim(zadavu_id); !canvas.empty()) {
    f.where += " AND payload_hash = ?";
    f.args.emplace_back(canvas);
  }
  if (const std::string s = Trim(status); !s.empty()) {
    f.where += " AND status = ?";
    f.args.emplace_back(OrderStatusColumn(s));
  }
  return f;
}

Result<std::optional<std::string>> ReadOrderJson(const repository::Repository& repo,
                                                 std::string_view user_id, std::string_view key) {
  std::optional<std::string> json;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT COALESCE(result_json, '') FROM agent_op_records WHERE user_id = ? AND op_id = ? "
      "AND op = ?",
      {std::string(user_id), OrderOpID(key), std::string(model::kGenerationOrderOp)},
      [&](const sqldb::Stmt& s) -> Status {
        json = std::string(s.Text(0));
        return Ok();
      }));
  return json;
}

}  // namespace

bool GenerationOrder::IsOwnerConfirmed() const {
  if (status != kOrderSubmitted) return false;
  const std::string by = Trim(approved_by);
  return by == "ui" || by == "owner" || by == "owner-cli";
}

std::string OrderTime(TimePoint t) { return FormatRfc3339Seconds(t); }

boost::json::object GenerationOrderToJson(const GenerationOrder& o) {
  boost::json::object j;
  j["orderId"] = o.order_id;
  j["proposalId"] = o.proposal_id;
  j["zadavuId"] = o.zadavu_id;
  j["zadavuRevision"] = o.zadavu_revision;
  j["modelConfigRevision"] = o.model_config_revision;
  j["callerKind"] = o.caller_kind;
  if (!o.caller_client.empty()) j["callerClient"] = o.caller_client;
  j["approvalMode"] = o.approval_mode;
  j["status"] = o.status;
  if (!o.approved_by.empty()) j["approvedBy"] = o.approved_by;
  if (!o.approved_at.empty()) j["approvedAt"] = o.approved_at;
  j["kind"] = o.kind;
  j["model"] = o.model;
  j["modelKey"] = o.model_key;
  j["pricing"] = o.pricing;
  if (!o.note.empty()) j["note"] = o.note;
  j["nodeIds"] = OrderStrings(o.node_ids);
  if (!o.production_node_ids.empty()) j["productionNodeIds"] = OrderStrings(o.production_node_ids);
  j["targets"] = GenerationTargetsToJson(o.targets);
  if (!o.target_views.empty()) j["targetViews"] = o.target_views;
  if (!o.source_turn_id.empty()) j["sourceTurnId"] = o.source_turn_id;
  if (!o.task_ids.empty()) j["taskIds"] = OrderStrings(o.task_ids);
  if (o.regenerate) j["regenerate"] = true;
  if (!o.continuation_id.empty()) j["continuationId"] = o.continuation_id;
  j["createdAt"] = o.created_at;
  j["updatedAt"] = o.updated_at;
  return j;
}

Result<GenerationOrder> GenerationOrderFromJson(const boost::json::value& v) {
  if (!v.is_object()) return zolvex::Fail(zolvex::Error::New("generation order is not an object"));
  const boost::json::object& j = v.get_object();
  GenerationOrder o;
  struct TextField {
    const char* key;
    std::string* out;
  };
  for (const TextField& f :
       {TextField{"orderId", &o.order_id}, TextField{"proposalId", &o.proposal_id},
        TextField{"zadavuId", &o.zadavu_id}, TextField{"callerKind", &o.caller_kind},
        TextField{"callerClient", &o.caller_client}, TextField{"approvalMode", &o.approval_mode},
        TextField{"status", &o.status}, TextField{"approvedBy", &o.approved_by},
        TextField{"approvedAt", &o.approved_at}, TextField{"kind", &o.kind},
        TextField{"model", &o.model}, TextField{"modelKey", &o.model_key},
        TextField{"note", &o.note}, TextField{"sourceTurnId", &o.source_turn_id},
        TextField{"continuationId", &o.continuation_id}, TextField{"createdAt", &o.created_at},
        TextField{"updatedAt", &o.updated_at}}) {
    const boost::json::value* x = JsonFind(j, f.key);
    if (x == nullptr || x->is_null()) continue;
    if (!x->is_string()) {
      return zolvex::Fail(zolvex::Error::New(std::string("order ") + f.key + " is not text"));
    }
    *f.out = std::string(x->get_string());
  }
  for (auto [key, out] : {std::pair{"zadavuRevision", &o.zadavu_revision},
                          std::pair{"modelConfigRevision", &o.model_config_revision}}) {
    const boost::json::value* x = JsonFind(j, key);
    if (x == nullptr || x->is_null()) continue;
    auto n = JsonInt(j, key);
    if (!n)
      return zolvex::Fail(zolvex::Error::New(std::string("order ") + key + " is not an integer"));
    *out = *n;
  }
  if (const boost::json::value* p = JsonFind(j, "pricing")) o.pricing = *p;
  ZX_ASSIGN_OR_RETURN(o.node_ids, ReadOrderStrings(j, "nodeIds"));
  ZX_ASSIGN_OR_RETURN(o.production_node_ids, ReadOrderStrings(j, "productionNodeIds"));
  ZX_ASSIGN_OR_RETURN(o.task_ids, ReadOrderStrings(j, "taskIds"));
  ZX_ASSIGN_OR_RETURN(o.targets, GenerationTargetsFromJson(JsonFind(j, "targets")));
  if (const boost::json::value* tv = JsonFind(j, "targetViews"); tv && tv->is_array()) {
    o.target_views = tv->get_array();
  }
  o.regenerate = JsonBool(j, "regenerate").value_or(false);
  return o;
}

Status UpsertGenerationOrderInTx(const repository::Repository& tx, std::string_view user_id,
                                 GenerationOrder order) {
  const std::string key = OrderKey(order);
  if (key.empty()) {
    return zolvex::Fail(
        MakeError(kInternal, "generation_order_key_missing", "生成单缺少编号，无法保存"));
  }
  order.proposal_id = key;
  if (Trim(order.order_id).empty()) order.order_id = key;
  const std::string json = WriteJson(GenerationOrderToJson(order));
  const std::string now = FormatDbTime(tx.Now());
  const std::string op_id = OrderOpID(key);
  const std::string canvas = Trim(order.zadavu_id);
  const std::string status = OrderStatusColumn(order.status);
  const std::string turn = Trim(order.source_turn_id);
  auto updated = tx.conn().Exec(
      "UPDATE agent_op_records SET payload_hash = ?, status = ?, result_json = ?, turn_id = ?, "
      "updated_at = ? WHERE user_id = ? AND op_id = ? AND op = ?",
      {canvas, status, json, turn, now, std::string(user_id), op_id,
       std::string(model::kGenerationOrderOp)});
  if (!updated) return zolvex::Fail(AsError(updated.error()));
  if (updated->changes > 0) return Ok();
  auto inserted = tx.conn().Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
      "turn_id, caller_kind, client_id, client_label, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, '', '', '', ?, ?) ON CONFLICT DO NOTHING",
      {std::string(user_id), op_id, std::string(model::kGenerationOrderOp), canvas, status, json,
       turn, now, now});
  if (!inserted) return zolvex::Fail(AsError(inserted.error()));
  if (inserted->changes == 0) {
    return zolvex::Fail(MakeError(kInternal, "generation_order_key_taken",
                                  "生成单编号已被其他操作记录占用: " + key));
  }
  return Ok();
}

Result<std::optional<GenerationOrder>> LookupGenerationOrderInTx(const repository::Repository& tx,
                                                                 std::string_view user_id,
                                                                 std::string_view proposal_id) {
  const std::string key = Trim(proposal_id);
  if (key.empty()) return std::optional<GenerationOrder>();
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> json, ReadOrderJson(tx, user_id, key));
  if (!json) return std::optional<GenerationOrder>();
  ZX_ASSIGN_OR_RETURN(boost::json::value v, ParseJson(*json));
  ZX_ASSIGN_OR_RETURN(GenerationOrder order, GenerationOrderFromJson(v));
  return std::optional<GenerationOrder>(std::move(order));
}

boost::json::object GenerationOrderPage::ToJson() const {
  boost::json::object o;
  boost::json::array list;
  for (const GenerationOrder& order : orders) list.push_back(GenerationOrderToJson(order));
  o["orders"] = std::move(list);
  o["page"] = page;
  o["pageSize"] = page_size;
  o["total"] = total;
  return o;
}

Result<GenerationOrderPage> ListGenerationOrdersPage(const repository::Repository& db,
                                                     std::string_view user_id,
                                                     const GenerationOrderQuery& query) {
  const GenerationOrderFilter f = GenerationOrdersQuery(user_id, query.zadavu_id, query.status);
  GenerationOrderPage page;
  ZX_RETURN_IF_ERROR(db.conn().Query("SELECT COUNT(*) FROM agent_op_records WHERE " + f.where,
                                     f.args, [&](const sqldb::Stmt& s) -> Status {
                                       page.total = s.Int64(0);
                                       return Ok();
                                     }));
  page.page_size = query.page_size <= 0 ? 20 : std::min<int64_t>(query.page_size, 100);
  page.page = query.page <= 0 ? 1 : query.page;
  std::vector<sqldb::Value> args = f.args;
  args.emplace_back(page.page_size);
  args.emplace_back((page.page - 1) * page.page_size);
  ZX_RETURN_IF_ERROR(
      db.conn().Query("SELECT COALESCE(result_json, '') FROM agent_op_records WHERE " + f.where +
                          " ORDER BY created_at DESC, op_id DESC LIMIT ? OFFSET ?",
                      args, [&](const sqldb::Stmt& s) -> Status {
                        auto v = ParseJson(s.Text(0));
                        if (!v) return Ok();
                        auto order = GenerationOrderFromJson(*v);
                        if (order) page.orders.push_back(std::move(*order));
                        return Ok();
                      }));
  return page;
}

Result<std::vector<GenerationOrder>> ListGenerationOrdersInDB(const repository::Repository& db,
                                                              std::string_view user_id,
                                                              std::string_view zadavu_id) {
  GenerationOrderQuery q;
  q.zadavu_id = std::string(zadavu_id);
  q.page = 1;
  q.page_size = 100;
  ZX_ASSIGN_OR_RETURN(GenerationOrderPage page, ListGenerationOrdersPage(db, user_id, q));
  return std::move(page.orders);
}

std::vector<std::string> AdmissionTaskIds(const boost::json::value& admission, bool lenient) {
  std::vector<std::string> out;
  if (!admission.is_object()) return out;
  const boost::json::value* ids = JsonFind(admission.get_object(), "taskIds");
  if (ids == nullptr || !ids->is_array()) return out;
  const bool all_text = std::all_of(ids->get_array().begin(), ids->get_array().end(),
                                    [](const boost::json::value& e) { return e.is_string(); });
  if (all_text) {
    for (const auto& e : ids->get_array()) out.emplace_back(e.get_string());
    return out;
  }
  if (!lenient) return out;
  for (const auto& e : ids->get_array()) {
    if (e.is_string() && !e.get_string().empty()) out.emplace_back(e.get_string());
  }
  return out;
}

Status MarkGenerationOrderSubmittedInTx(const repository::Repository& tx, Domain* domain,
                                        std::string_view user_id, std::string_view zadavu_id,
                                        std::string_view turn_id,
                                        GenerationSubmission& submission) {
  const std::string proposal = Trim(submission.proposal_id);
  if (proposal.empty()) return Ok();
  const std::string now = OrderTime(tx.Now());
  ZX_ASSIGN_OR_RETURN(std::optional<GenerationOrder> existing,
                      LookupGenerationOrderInTx(tx, user_id, proposal));
  const std::vector<std::string> task_ids = AdmissionTaskIds(submission.admission, false);
  GenerationOrder order;
  if (existing) {
    order = std::move(*existing);
    order.status = std::string(kOrderSubmitted);
    order.approved_by = submission.approver;
    order.approved_at = now;
    order.task_ids = task_ids;
    order.continuation_id = submission.continuation_id;
    if (Trim(order.source_turn_id).empty()) order.source_turn_id = std::string(turn_id);
    if (!submission.targets.empty()) order.targets = submission.targets;
  } else {
    const std::string key =
        submission.targets.empty() ? std::string() : submission.targets.front().model_key;
    const size_t sep = key.rfind("::");
    order.model = sep == std::string::npos ? key : key.substr(sep + 2);
    if (auto* resolver = PortsOf(domain).model_resolver;
        resolver != nullptr && !submission.targets.empty()) {
      auto resolved =
          resolver->ResolveAssistantGenerationModel(submission.targets.front().kind, key);
      if (resolved && !resolved->display.empty()) order.model = resolved->display;
    }
    order.order_id = proposal;
    order.proposal_id = proposal;
    order.zadavu_id = std::string(zadavu_id);
    order.caller_kind = "assistant";
    order.caller_client = "assistant-host";
    order.approval_mode = "ask";
    order.status = std::string(kOrderSubmitted);
    order.approved_by = submission.approver;
    order.approved_at = now;
    order.kind = submission.kind;
    order.model_key = key;
    order.pricing = ResolveModelPricing(domain, key);
    order.node_ids = submission.node_ids;
    order.targets = submission.targets;
    order.target_views = BuildGenerationOrderTargetViews(domain, submission.targets);
    order.source_turn_id = std::string(turn_id);
    order.task_ids = task_ids;
    order.continuation_id = submission.continuation_id;
    order.created_at = now;
  }
  order.updated_at = now;
  ZX_RETURN_IF_ERROR(UpsertGenerationOrderInTx(tx, user_id, order));
  if (submission.admission.is_object()) {
    boost::json::object& result = submission.admission.get_object();
    result["orderId"] = order.order_id.empty() ? proposal : order.order_id;
    result["proposalId"] = proposal;
    order.proposal_id = proposal;
    if (order.order_id.empty()) order.order_id = proposal;
    result["order"] = GenerationOrderToJson(order);
  }
  return Ok();
}

Result<GenerationOrder> LookupOrderForApprovalInDB(const repository::Repository& db,
                                                   std::string_view user_id,
                                                   std::string_view proposal_id) {
  if (Trim(proposal_id).empty()) {
    return zolvex::Fail(InvalidArg("missing_proposal_id", "proposalId 必填"));
  }
  ZX_ASSIGN_OR_RETURN(std::optional<GenerationOrder> order,
                      LookupGenerationOrderInTx(db, user_id, proposal_id));
  if (!order) {
    return zolvex::Fail(MakeError(kNotFound, "generation_order_not_found",
                                  "生成单不存在: " + std::string(proposal_id)));
  }
  return std::move(*order);
}

}  // namespace zolvex::ops
