#include "ops/task_bind_op.h"

#include "ops/error.h"
#include "ops/params.h"

namespace zolvex::ops {

namespace {

struct BindArgs {
  std::string zadavu_id;
  std::string task_id;
  std::string node_id;
  int64_t output_index = 0;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("taskId", task_id);
    f("nodeId", node_id);
    f("outputIndex", output_index);
  }
};

// The bind asks for rows that may be missing; a missing row is its
// refusal to make, not an error of the read.
template <class T>
Result<std::optional<T>> Optional(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (IsNotFoundError(r.error())) return std::optional<T>();
  return zolvex::Fail(r.error());
}

struct AttachArgs {
  std::string conversation_id;
  std::string task_id;
  std::string message_id;
  int64_t output_index = 0;
  template <class F>
  void Fields(F& f) {
    f("conversationId", conversation_id);
    f("taskId", task_id);
    f("messageId", message_id);
    f("outputIndex", output_index);
  }
};

// The bind's reads through the bound domain.
taskbinding::Ports DomainReads(Domain* d) {
  taskbinding::Ports ports;
  ports.task = [d](std::string_view user, std::string_view id) {
    return Optional(d->Task(user, id));
  };
  ports.generation_outputs = [d](std::string_view id) { return d->GenerationOutputs(id); };
  // Refusals of the ownership and readiness reads are the bind's answer.
  ports.owned_ready_resource = [d](std::string_view user,
                                   std::string_view id) -> Result<std::optional<model::Resource>> {
    ZX_ASSIGN_OR_RETURN(model::Resource r, d->OwnedReadyResource(user, id));
    return std::optional<model::Resource>(std::move(r));
  };
  ports.owned_asset = [d](std::string_view user,
                          std::string_view id) -> Result<std::optional<model::Asset>> {
    ZX_ASSIGN_OR_RETURN(model::Asset a, d->OwnedAsset(user, id));
    return std::optional<model::Asset>(std::move(a));
  };
  return ports;
}

}  // namespace

Result<boost::json::value> OpConversationMessageAttach(OpContext& ctx, std::string_view params) {
  AttachArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  Domain* d = ctx.domain;
  taskbinding::MessagePorts ports;
  ports.reads = DomainReads(d);
  ports.attach_message_result = [d](std::string_view user,
                                    const taskbinding::MessageAttachInput& in) {
    return d->AttachMessageResult(user, in);
  };
  auto receipt =
      taskbinding::AttachMessage(&ports, ctx.user_id, args.conversation_id, args.message_id,
                                 args.task_id, args.output_index, ctx.operation_id);
  if (!receipt) return zolvex::Fail(MapDomainError(receipt.error()));
  boost::json::object o;
  o["conversationId"] = receipt->conversation_id;
  o["messageId"] = receipt->message_id;
  o["taskId"] = receipt->task_id;
  o["outputIndex"] = receipt->output_index;
  o["effectKey"] = receipt->effect_key;
  o["mediaType"] = receipt->media_type;
  if (!receipt->asset_id.empty()) o["assetId"] = receipt->asset_id;
  if (!receipt->resource_id.empty()) o["resourceId"] = receipt->resource_id;
  if (!receipt->storage_key.empty()) o["storageKey"] = receipt->storage_key;
  if (!receipt->content.empty()) o["content"] = receipt->content;
  boost::json::array urls;
  for (const std::string& u : receipt->result_urls) urls.emplace_back(u);
  o["resultUrls"] = std::move(urls);
  o["revision"] = receipt->revision;
  o["applied"] = receipt->applied;
  return o;
}

Result<boost::json::value> OpZadavuTaskBind(OpContext& ctx, std::string_view params) {
  BindArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  Domain* d = ctx.domain;
  taskbinding::Ports ports = DomainReads(d);
  ports.bind_existing_node = [d](std::string_view user, const taskbinding::NodePatch& patch) {
    return d->BindExistingZadavuNode(user, patch);
  };
  auto receipt = taskbinding::Bind(&ports, ctx.user_id, args.zadavu_id, args.task_id, args.node_id,
                                   args.output_index, ctx.operation_id);
  if (!receipt) return zolvex::Fail(MapDomainError(receipt.error()));
  boost::json::object o;
  o["zadavuId"] = receipt->zadavu_id;
  o["nodeId"] = receipt->node_id;
  o["taskId"] = receipt->task_id;
  o["outputIndex"] = receipt->output_index;
  o["effectKey"] = receipt->effect_key;
  o["mediaType"] = receipt->media_type;
  if (!receipt->asset_id.empty()) o["assetId"] = receipt->asset_id;
  if (!receipt->resource_id.empty()) o["resourceId"] = receipt->resource_id;
  if (!receipt->storage_key.empty()) o["storageKey"] = receipt->storage_key;
  o["revision"] = receipt->revision;
  o["alreadyBound"] = receipt->already_bound;
  o["node"] = receipt->node;
  return o;
}

}  // namespace zolvex::ops
