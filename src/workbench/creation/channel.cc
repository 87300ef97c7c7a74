// The channel a quoted creation task runs on. A local workspace has three:
// a stored system channel, named by the prepared configuration; the stored
// channel model a logical model's route names, whose channel is usually
// one of the user's configuration; and the user's own channel, which only
// the configuration holds (admission takes its address and keys from
// there and drops the id from the task). Each is found, proven usable and
// signed here, so that a quote is refused in words rather than failing on
// a row that was never there, and a change of what it runs on is seen
// between quote, approval and execution.
#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "providers/modelcatalog/catalogues/system_catalog.h"
#include "store/repository/catalogue/channel_models.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/creation/creation_store.h"
#include "workbench/creation/service.h"

namespace zolvex::creation {
namespace {

using repository::Repository;

constexpr char kManagedModelsOnly[] = "智能创作目前仅支持后端受管模型，请在原入口使用其他渠道";
constexpr char kChannelUnknown[] = "指定的渠道不存在";
constexpr char kChannelSwitchedOff[] = "指定的渠道不可用";
constexpr char kChannelModelUnknown[] = "指定的模型不存在";
constexpr char kChannelPortMissing[] = "渠道查询端口不可用";

// The text form of the configuration member `key` of a task input.
std::string InputConfigText(const json::object* input, std::string_view key) {
  if (input == nullptr) return {};
  const json::value* config = input->if_contains("config");
  if (config == nullptr || !config->is_object()) return {};
  return StringValue(config->get_object().if_contains(key));
}

std::string OptionalText(const std::optional<std::string>& s) { return s.value_or(""); }

// A missing row in the lookup's words; any other failure is ours.
Error ChannelLookupError(const Error& err, const char* words) {
  if (err.Is(repository::kErrNotFound)) return InvalidArgument(words);
  return err;
}

}  // namespace

Result<std::optional<ConfiguredModel>> ConfiguredChannelModel(std::string_view document,
                                                              std::string_view channel_id,
                                                              std::string_view model) {
  if (Trim(document).empty()) return std::optional<ConfiguredModel>();
  ZX_ASSIGN_OR_RETURN(std::optional<json::object> request,
                      modelcatalog::LocalChannelConfig(document, channel_id));
  if (!request) return std::optional<ConfiguredModel>();
  const modelcatalog::LocalChannelModel* found = nullptr;
  bool switched_off = false;
  const std::vector<modelcatalog::LocalChannelModel> models =
      modelcatalog::ParseLocalChannelModels(document);
  for (const modelcatalog::LocalChannelModel& m : models) {
    if (m.channel_id != channel_id) continue;
    switched_off = switched_off || !m.enabled;
    if (m.model == model) {
      found = &m;
      break;
    }
  }
  if (switched_off) return Fail(InvalidArgument(kChannelSwitchedOff));
  if (found == nullptr) return Fail(InvalidArgument(kChannelModelUnknown));

  // What a request on this model depends on, keys and header values
  // aside: they are sealed where they are kept, and no signature holds them.
  const json::value none;
  json::object channel{
      {"id", found->channel_id},
      {"scope", found->channel_scope},
      {"baseUrl", found->base_url},
      {"enabled", found->enabled},
      {"apiFormat", StringValue(request->if_contains("apiFormat"))},
      {"interfaceType", StringValue(request->if_contains("interfaceType"))},
  };
  json::object profile{
      {"model", found->model},
      {"capability", found->capability},
      {"protocol", found->protocol},
      {"capabilitySource", found->capability_source},
      {"capabilityConfig", found->capability_config ? *found->capability_config : none},
      {"imageCapabilitiesVersion", OptionalText(found->image_capabilities_version)},
      {"videoCapabilitiesVersion", OptionalText(found->video_capabilities_version)},
      {"mediaCapabilitiesVersion", OptionalText(found->media_capabilities_version)},
  };
  ConfiguredModel out;
  out.signature = CanonicalJSON(json::object{{"channel", channel}, {"model", profile}});
  out.capability_config = found->capability_config ? WriteJson(*found->capability_config) : "";
  return std::optional<ConfiguredModel>(std::move(out));
}

Result<QuotedChannel> Service::ResolveQuotedChannel(const Repository& repo,
                                                    const TaskRequest& request,
                                                    const PreparedTask& prepared) const {
  if (!deps_.channels) return Fail(Internal(kChannelPortMissing));
  const model::Task& task = *prepared.task;
  const json::object* config = prepared.config ? &*prepared.config : nullptr;
  QuotedChannel out;
  if (!Trim(task.channel_model_id).empty()) {
    auto routed = repository::ChannelModelWithID(repo, task.channel_model_id);
    if (!routed) return Fail(ChannelLookupError(routed.error(), kChannelModelUnknown));
    out.kind = QuotedChannel::Kind::kRouted;
    out.id = routed->channel_id;
    out.model = routed->model_key;
  } else if (std::string stored = StringValue(config ? config->if_contains("channelId") : nullptr);
             !stored.empty()) {
    out.kind = QuotedChannel::Kind::kStored;
    out.id = std::move(stored);
    out.model = StringValue(config->if_contains("model"));
  } else {
    // Admission drops the id of a channel it took from the configuration;
    // the request still names it.
    std::string named = InputConfigText(request.input ? &*request.input : nullptr, "channelId");
    if (named.empty()) return Fail(InvalidArgument(kManagedModelsOnly));
    out.kind = QuotedChannel::Kind::kConfigured;
    out.id = std::move(named);
    out.model = StringValue(config ? config->if_contains("model") : nullptr);
  }

  if (out.kind != QuotedChannel::Kind::kConfigured) {
    auto row = repository::SystemChannel(repo, out.id);
    if (!row) return Fail(ChannelLookupError(row.error(), kChannelUnknown));
  }
  // A routed channel is usually the user's own too; one of the managed
  // catalogue is not in the configuration and has its keys in its row.
  if (out.kind != QuotedChannel::Kind::kStored) {
    ZX_ASSIGN_OR_RETURN(std::string document, deps_.channels->LocalModelConfig());
    ZX_ASSIGN_OR_RETURN(std::optional<ConfiguredModel> configured,
                        ConfiguredChannelModel(document, out.id, out.model));
    if (configured) {
      out.configured = true;
      out.capability_config = std::move(configured->capability_config);
    } else if (out.kind == QuotedChannel::Kind::kConfigured) {
      return Fail(InvalidArgument(kChannelUnknown));
    }
  }
  // A routed row of the user's channel holds no key: admission put the
  // configuration's into the task input, which is opened below.
  if (!out.configured) {
    if (Status opened = deps_.channels->OpenStoredChannel(out.id); !opened) {
      return Fail(WrapAppError(400, modelcatalog::kChannelKeyUnopened, opened.error()));
    }
  }
  if (Status opened = deps_.channels->OpenTaskInput(task.input_json); !opened) {
    return Fail(WrapAppError(400, modelcatalog::kChannelKeyUnopened, opened.error()));
  }
  return out;
}

Result<std::string> Service::ConfigSignature(const Repository& repo, const model::Task& task,
                                             const QuotedChannel& channel) const {
  std::optional<std::string> configured;
  if (channel.configured) {
    if (!deps_.channels) return Fail(Internal(kChannelPortMissing));
    ZX_ASSIGN_OR_RETURN(std::string document, deps_.channels->LocalModelConfig());
    ZX_ASSIGN_OR_RETURN(std::optional<ConfiguredModel> found,
                        ConfiguredChannelModel(document, channel.id, channel.model));
    if (!found) return Fail(InvalidArgument(kChannelUnknown));
    configured = std::move(found->signature);
  }
  if (channel.kind == QuotedChannel::Kind::kConfigured) {
    JsonWriter w(JsonEscape::kHtml);
    return w.BeginObject().Raw("configured", *configured).EndObject().Done();
  }
  ZX_ASSIGN_OR_RETURN(std::string stored,
                      repository::CreationConfigSignature(repo, task, channel.id, channel.model));
  if (!configured) return stored;
  JsonWriter w(JsonEscape::kHtml);
  return w.BeginObject().Raw("configured", *configured).Raw("stored", stored).EndObject().Done();
}

Status Service::CheckSignature(const Repository& repo, const model::Task& task,
                               const QuotedChannel& channel, const std::string& signature) const {
  ZX_ASSIGN_OR_RETURN(std::string now, ConfigSignature(repo, task, channel));
  if (now != signature) return Fail(Conflict("模型执行配置已更新，请重新确认"));
  return Ok();
}

}  // namespace zolvex::creation
