/*
 * Checks the logical models of a JSON configuration, writes them to the store with their channels,
 * channel models and routes, and reports the health of stored routes. CfgCheckModels validates and
 * derives the records without touching the store; ValidateConfiguredLogicalModels stops there,
 * while ApplyConfiguredLogicalModels hands the result to CfgApplyChecked in one transaction. That
 * step goes from channels to channel models to logical models, because routes need the channel
 * model ids settled before them. Channels and logical models the configuration no longer names are
 * disabled or archived, not deleted. ConfiguredRouteHealth works apart from this, joining stored
 * graphs with the router's current blocks.
 */
#include "providers/modelcatalog/routing/configured_models.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/capability_spec.h"
#include "providers/modelcatalog/routing/product_spec.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/protocol_defaults.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/channel_models.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/store_errors.h"

namespace zolvex::modelcatalog {
namespace {

namespace bj = boost::json;

constexpr size_t kCfgMaxIDLength = 36;
constexpr size_t kCfgMaxCodeLength = 80;
constexpr size_t kCfgMaxNameLength = 120;

// One channel of the configuration as the routes see it.
struct CfgConfigChannel {
  std::string id;
  std::string name;
  std::string scope;
  std::string api_format;
  std::string interface_type;
  bool enabled = true;
  std::vector<std::string> models;
  // The values point into the configuration object, so an index must not outlive the configuration
  // it was built from.
  std::map<std::string, const bj::object*, std::less<>> profiles;
};

using CfgChannelIndex = std::map<std::string, CfgConfigChannel, std::less<>>;

// A missing member and one of another type both read as empty, so the callers' checks for empty
// text cover wrong types too.
std::string CfgText(const bj::object& o, std::string_view key) {
  const bj::value* v = JsonFind(o, key);
  return v != nullptr && v->is_string() ? Trim(v->get_string()) : std::string();
}

// Does not report malformed channels but skips them; a route that names one is then refused by
// CfgCheckModels as naming an unknown channel.
CfgChannelIndex CfgIndexChannels(const bj::object& config) {
  CfgChannelIndex out;
  const bj::value* list = JsonFind(config, "channels");
  if (list == nullptr || !list->is_array()) return out;
  for (const bj::value& v : list->get_array()) {
    if (!v.is_object()) continue;
    const bj::object& o = v.get_object();
    CfgConfigChannel ch;
    ch.id = CfgText(o, "id");
    // The first channel with an id wins and later duplicates are dropped, whereas for profiles of
    // the same model the last one wins.
    if (ch.id.empty() || out.contains(ch.id)) continue;
    ch.name = CfgText(o, "name");
    ch.scope = CfgText(o, "scope");
    ch.api_format = CfgText(o, "apiFormat");
    ch.interface_type = CfgText(o, "interfaceType");
    if (const bj::value* e = JsonFind(o, "enabled"); e != nullptr && e->is_bool()) {
      ch.enabled = e->get_bool();
    }
    if (const bj::value* models = JsonFind(o, "models"); models != nullptr && models->is_array()) {
      for (const bj::value& m : models->get_array()) {
        if (m.is_string() && !Trim(m.get_string()).empty())
          ch.models.push_back(Trim(m.get_string()));
      }
    }
    if (const bj::value* ps = JsonFind(o, "modelProfiles"); ps != nullptr && ps->is_array()) {
      for (const bj::value& p : ps->get_array()) {
        if (!p.is_object()) continue;
        std::string model = CfgText(p.get_object(), "model");
        if (!model.empty()) ch.profiles.insert_or_assign(model, &p.get_object());
      }
    }
    // The key is copied out first because ch itself is moved away in the same call.
    std::string id = ch.id;
    out.emplace(std::move(id), std::move(ch));
  }
  return out;
}

// Attaches the path of the offending field to the error details, so the caller can tie the message
// to one input. The return type converts to both Status and any Result.
std::unexpected<Error> CfgRefuse(std::string field, std::string message) {
  AppError e = BadAuthRequest(std::move(message));
  e.details = std::make_shared<const bj::object>(bj::object{{"field", std::move(field)}});
  return Fail(e);
}

// Indices are zero-based positions in the configuration list: the name of the first model is
// logicalModels.0.name.
std::string CfgModelField(size_t i, std::string_view key) {
  return fmt::format("logicalModels.{}.{}", i, key);
}
std::string CfgRouteField(size_t i, size_t j, std::string_view key) {
  return fmt::format("logicalModels.{}.routes.{}.{}", i, j, key);
}

// A whole number within [low, high], or none.
std::optional<int64_t> CfgWholeNumber(const bj::value& v, int64_t low, int64_t high) {
  int64_t n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64()) {
    // Compared before the cast, since a value above the int64 range would otherwise wrap to a
    // negative number.
    if (v.get_uint64() > static_cast<uint64_t>(high)) return std::nullopt;
    n = static_cast<int64_t>(v.get_uint64());
  } else if (v.is_double()) {
    const double d = v.get_double();
    // The range test comes first because converting an out-of-range double to an integer is
    // undefined. Its negated form also refuses NaN, for which every comparison is false. After
    // that 5.0 passes as 5, and 5.5 fails because it differs from its truncated value.
    if (!(d >= static_cast<double>(low) && d <= static_cast<double>(high)) ||
        d != static_cast<double>(static_cast<int64_t>(d))) {
      return std::nullopt;
    }
    n = static_cast<int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

// The channel model a route sends to, as the database keeps it.
model::ChannelModel CfgRouteChannelModel(const CfgConfigChannel& ch, std::string_view model_id) {
  // The id stays unset here; CfgApplyChecked fills it from the stored row or makes a new one.
  model::ChannelModel cm;
  cm.channel_id = ch.id;
  cm.model_key = std::string(model_id);
  cm.display_name = std::string(model_id);
  cm.enabled = true;
  const bj::object* profile = nullptr;
  // A model may be listed by the channel without a profile; the texts then stay empty and the
  // fallbacks below decide.
  if (auto it = ch.profiles.find(model_id); it != ch.profiles.end()) profile = it->second;
  std::string capability;
  std::string protocol;
  bool pending = false;
  if (profile != nullptr) {
    capability = CfgText(*profile, "capability");
    protocol = CfgText(*profile, "protocol");
    if (std::string name = CfgText(*profile, "displayName"); !name.empty()) cm.display_name = name;
    if (auto p = JsonBool(*profile, "protocolPending")) pending = *p;
    if (const bj::value* doc = JsonFind(*profile, "capabilityConfig");
        doc != nullptr && doc->is_object()) {
      cm.capability_config_json = WriteJson(*doc);
    }
  }
  // What the profile states wins over what is known from the model id. The result may still be
  // empty, which CfgCheckModels refuses.
  if (Trim(capability).empty()) capability = providerpreset::KnownModelCapability(model_id);
  cm.capability = NormalizeCapability(capability);
  // Needs the normalized capability, so it has to follow the line above.
  cm.protocol = providerpreset::SavedModelProtocol(ch.scope, ch.api_format, ch.interface_type,
                                                   model_id, cm.capability, protocol, pending);
  // A model the user never described gets the defaults of its protocol,
  // as the channel's own requests do.
  if (cm.capability_config_json.empty()) {
    cm.capability_config_json =
        EncodeModelCapabilityConfig(DefaultModelCapabilityConfigForModel(cm.protocol, model_id));
  }
  return cm;
}

// The product spec of a model served by these routes: what any route takes
// (the routes' own specs then narrow each request to the routes that take
// it). Operations are open when a route's are; an input kind spans the
// routes' counts; every option a route offers is open.
CapabilitySpec CfgProductSpec(std::string_view capability,
                              const std::vector<CapabilitySpec>& routes) {
  CapabilitySpec spec;
  spec.version = 1;
  spec.capability = std::string(capability);
  // An empty operation list means any operation to MatchCapability, so one route without a list
  // opens the whole product.
  bool open_operations = routes.empty();
  // The ordered set keeps operations unique and sorted, so the encoded spec does not change when
  // routes are merely reordered.
  std::set<std::string> operations;
  for (const CapabilitySpec& r : routes) {
    if (r.operations.empty()) open_operations = true;
    for (const std::string& op : r.operations) operations.insert(ToLowerAscii(Trim(op)));
  }
  if (!open_operations) spec.operations.assign(operations.begin(), operations.end());
  for (const CapabilitySpec& r : routes) {
    for (const auto& [kind, c] : r.inputs) {
      // The first route sets the range and later ones widen it: image 1-4 on one route and 2-9 on
      // another give 1-9.
      auto [it, added] = spec.inputs.try_emplace(kind, c);
      if (!added) {
        it->second.min = std::min(it->second.min, c.min);
        it->second.max = std::max(it->second.max, c.max);
      }
    }
  }
  // A route without an input kind takes none of it.
  for (auto& [kind, c] : spec.inputs) {
    // This needs the finished union of kinds, hence a second pass. If a third route has no image
    // entry, the 1-9 above becomes 0-9; otherwise a request without images would be refused before
    // that route could be considered.
    for (const CapabilitySpec& r : routes) {
      if (!r.inputs.contains(kind)) c.min = 0;
    }
  }
  for (const CapabilitySpec& r : routes) {
    for (const auto& [name, constraint] : r.options) {
      OptionConstraint open;
      // The * entry makes MatchOptionConstraint admit any value, leaving the real limits to each
      // route's own spec.
      open.values.emplace_back("*");
      spec.options.try_emplace(name, std::move(open));
    }
  }
  return spec;
}

// One route and one model as the configuration gives them, checked.
struct CfgRoute {
  std::string channel_id;
  std::string model;
  int64_t priority = 0;
  int64_t weight = 1;
  bool enabled = true;
};

struct CfgModel {
  std::string id;
  std::string code;
  std::string name;
  std::string capability;
  bool enabled = true;
  std::vector<CfgRoute> routes;
};

// model.routes and channel_models run in parallel: entry j of one belongs to entry j of the other,
// and CfgApplyChecked relies on that to link them.
struct CfgCheckedModel {
  CfgModel model;
  std::vector<model::ChannelModel> channel_models;  // one per route, ids unset
  std::string spec_json;
};

// Stops at the first problem and returns it with its field path. On success the result holds what
// CfgApplyChecked needs, apart from database ids and the channel settings, which are read from the
// configuration again.
Result<std::vector<CfgCheckedModel>> CfgCheckModels(const bj::object& config) {
  std::vector<CfgCheckedModel> out;
  const bj::value* member = JsonFind(config, "logicalModels");
  // A missing or null list is valid and means no models; applying it archives the live logical
  // models.
  if (member == nullptr || member->is_null()) return out;
  if (!member->is_array()) return CfgRefuse("logicalModels", "逻辑模型配置必须是列表");
  const CfgChannelIndex channels = CfgIndexChannels(config);
  std::set<std::string> ids;
  std::set<std::string> codes;
  const bj::array& list = member->get_array();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) return CfgRefuse(CfgModelField(i, "id"), "逻辑模型配置格式错误");
    const bj::object& o = list[i].get_object();
    CfgCheckedModel checked;
    CfgModel& m = checked.model;
    m.id = CfgText(o, "id");
    if (m.id.empty() || m.id.size() > kCfgMaxIDLength) {
      return CfgRefuse(CfgModelField(i, "id"), "逻辑模型 ID 无效，应为 1 到 36 个字符");
    }
    // insert reports a duplicate by returning false, so the uniqueness test and the record of seen
    // ids are one step.
    if (!ids.insert(m.id).second)
      return CfgRefuse(CfgModelField(i, "id"), "逻辑模型 ID 重复：" + m.id);
    m.name = CfgText(o, "name");
    if (m.name.empty()) return CfgRefuse(CfgModelField(i, "name"), "请填写逻辑模型名称");
    if (m.name.size() > kCfgMaxNameLength) {
      return CfgRefuse(CfgModelField(i, "name"), "逻辑模型名称不能超过 120 个字符");
    }
    m.code = CfgText(o, "code");
    // The fallback comes before the length and uniqueness checks, so a model without a code also
    // clashes with another whose code equals its id.
    if (m.code.empty()) m.code = m.id;
    if (m.code.size() > kCfgMaxCodeLength) {
      return CfgRefuse(CfgModelField(i, "code"), "逻辑模型代码不能超过 80 个字符");
    }
    if (!codes.insert(m.code).second) {
      return CfgRefuse(CfgModelField(i, "code"), "逻辑模型代码重复：" + m.code);
    }
    m.capability = NormalizeCapability(CfgText(o, "capability"));
    if (m.capability.empty()) {
      return CfgRefuse(CfgModelField(i, "capability"),
                       "逻辑模型类型必须是 text、image、video 或 audio");
    }
    if (const bj::value* e = JsonFind(o, "enabled"); e != nullptr && !e->is_null()) {
      if (!e->is_bool())
        return CfgRefuse(CfgModelField(i, "enabled"), "启用状态必须是 true 或 false");
      m.enabled = e->get_bool();
    }
    const bj::value* routes = JsonFind(o, "routes");
    // A wrong type gets its own message here; missing, null and empty lists share the one below.
    // Even a disabled model needs a route.
    if (routes != nullptr && !routes->is_null() && !routes->is_array()) {
      return CfgRefuse(CfgModelField(i, "routes"), "供应线路必须是列表");
    }
    if (routes == nullptr || !routes->is_array() || routes->get_array().empty()) {
      return CfgRefuse(CfgModelField(i, "routes"), "逻辑模型至少需要一条供应线路");
    }
    // Declared per model, so a channel and model pair may serve several logical models but only
    // once within each.
    std::set<std::pair<std::string, std::string>> targets;
    std::vector<CapabilitySpec> specs;
    const bj::array& rs = routes->get_array();
    for (size_t j = 0; j < rs.size(); ++j) {
      if (!rs[j].is_object())
        return CfgRefuse(CfgRouteField(i, j, "channelId"), "供应线路配置格式错误");
      const bj::object& ro = rs[j].get_object();
      CfgRoute r;
      r.channel_id = CfgText(ro, "channelId");
      if (r.channel_id.empty())
        return CfgRefuse(CfgRouteField(i, j, "channelId"), "请选择供应线路的渠道");
      // CfgIndexChannels has already trimmed the channel ids, as CfgText does for this one, so the
      // exact lookup is enough.
      auto ch = channels.find(r.channel_id);
      if (ch == channels.end()) {
        return CfgRefuse(CfgRouteField(i, j, "channelId"), "供应线路的渠道不存在：" + r.channel_id);
      }
      r.model = CfgText(ro, "model");
      if (r.model.empty()) return CfgRefuse(CfgRouteField(i, j, "model"), "请选择供应线路的模型");
      const CfgConfigChannel& channel = ch->second;
      const std::string channel_name = channel.name.empty() ? channel.id : channel.name;
      // The managed account's channel takes its credential from the
      // account, not from the configuration; its models are served by the
      // account's own catalogue.
      if (channel.id == providerpreset::kManagedChannelID) {
        return CfgRefuse(
            CfgRouteField(i, j, "channelId"),
            fmt::format("渠道“{}”由托管账户提供，不能作为逻辑模型的供应线路", channel_name));
      }
      // A model counts as present when the channel lists it or merely has a profile for it.
      if (std::find(channel.models.begin(), channel.models.end(), r.model) ==
              channel.models.end() &&
          !channel.profiles.contains(r.model)) {
        return CfgRefuse(CfgRouteField(i, j, "model"),
                         fmt::format("渠道“{}”中没有模型 {}", channel_name, r.model));
      }
      if (!targets.emplace(r.channel_id, r.model).second) {
        return CfgRefuse(
            CfgRouteField(i, j, "model"),
            fmt::format("渠道“{}”的模型 {} 已是这个逻辑模型的供应线路", channel_name, r.model));
      }
      if (const bj::value* v = JsonFind(ro, "priority"); v != nullptr && !v->is_null()) {
        // The limit is symmetric: a negative priority places a route behind those left at 0.
        auto n = CfgWholeNumber(*v, -kConfiguredRoutePriorityLimit, kConfiguredRoutePriorityLimit);
        if (!n) {
          return CfgRefuse(CfgRouteField(i, j, "priority"),
                           "优先级必须是 -1000000 到 1000000 之间的整数");
        }
        r.priority = *n;
      }
      if (const bj::value* v = JsonFind(ro, "weight"); v != nullptr && !v->is_null()) {
        // Zero is a valid weight and differs from leaving the member out, which keeps 1.
        auto n = CfgWholeNumber(*v, 0, kConfiguredRouteMaxWeight);
        if (!n) return CfgRefuse(CfgRouteField(i, j, "weight"), "权重必须是 0 到 10000 之间的整数");
        r.weight = *n;
      }
      if (const bj::value* e = JsonFind(ro, "enabled"); e != nullptr && !e->is_null()) {
        if (!e->is_bool()) {
          return CfgRefuse(CfgRouteField(i, j, "enabled"), "启用状态必须是 true 或 false");
        }
        r.enabled = e->get_bool();
      }
      model::ChannelModel cm = CfgRouteChannelModel(channel, r.model);
      // Tested before the comparison below so that a model without a type gets the advice to
      // choose one instead of a mismatch message.
      if (cm.capability.empty()) {
        return CfgRefuse(CfgRouteField(i, j, "model"),
                         fmt::format("请先在渠道“{}”中为模型 {} 选择类型", channel_name, r.model));
      }
      if (cm.capability != m.capability) {
        return CfgRefuse(CfgRouteField(i, j, "model"), "供应线路能力类型与前台模型不一致");
      }
      auto spec = ChannelModelCapabilitySpec(cm);
      if (!spec) {
        // A document the channel's own requests take but routing cannot
        // read (a section without its limits) is routed by the protocol's
        // defaults; the requests themselves still go by the document.
        model::ChannelModel defaults = cm;
        defaults.capability_config_json = EncodeModelCapabilityConfig(
            DefaultModelCapabilityConfigForModel(cm.protocol, cm.model_key));
        auto fallback = ChannelModelCapabilitySpec(defaults);
        // Reports the error of the user's own document, not that of the defaults.
        if (!fallback) return CfgRefuse(CfgRouteField(i, j, "model"), spec.error().Text());
        spec = std::move(fallback);
        // The defaults also replace the document in the channel model that will be stored, so the
        // stored row and the spec used for routing agree.
        cm = std::move(defaults);
      }
      // The three lists grow together, only after every check of the route has passed, so their
      // indices stay aligned.
      specs.push_back(std::move(*spec));
      checked.channel_models.push_back(std::move(cm));
      m.routes.push_back(std::move(r));
    }
    checked.spec_json = EncodeCapabilitySpec(CfgProductSpec(m.capability, specs));
    out.push_back(std::move(checked));
  }
  return out;
}

// Compares position by position, so both lists must be in the stored order. Ids and timestamps are
// left out on purpose: CfgApplyChecked makes new ones on each run, and comparing them would make
// every run look like a change.
bool CfgSameRoutes(const std::vector<model::LogicalModelRoute>& stored,
                   const std::vector<model::LogicalModelRoute>& wanted) {
  if (stored.size() != wanted.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    const auto& a = stored[i];
    const auto& b = wanted[i];
    if (a.channel_model_id != b.channel_model_id || a.priority != b.priority ||
        a.weight != b.weight || a.enabled != b.enabled) {
      return false;
    }
  }
  return true;
}

// Writes the channel rows, the channel models and the models themselves.
Status CfgApplyChecked(const repository::Repository& tx, const bj::object& config,
                       std::vector<CfgCheckedModel>& models) {
  const TimePoint now = tx.Now();
  const CfgChannelIndex channels = CfgIndexChannels(config);

  // Channels: every routed channel is a system channel row, enabled as the
  // configuration says; a row no route names any more is disabled.
  std::set<std::string, std::less<>> routed;
  // Disabled routes and disabled models count too, so their channels keep a row.
  for (const CfgCheckedModel& m : models) {
    for (const CfgRoute& r : m.model.routes) routed.insert(r.channel_id);
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::ModelChannel> stored_channels,
                      repository::SystemChannels(tx, true));
  std::map<std::string, model::ModelChannel, std::less<>> by_id;
  for (model::ModelChannel& c : stored_channels) by_id.emplace(c.id, std::move(c));
  int order = 0;
  for (const std::string& id : routed) {
    // at() finds the id because CfgCheckModels refuses routes to channels that this same index
    // lacks.
    const CfgConfigChannel& ch = channels.at(id);
    model::ModelChannel row;
    if (auto it = by_id.find(id); it != by_id.end()) row = it->second;
    // A default-constructed row has no id, so an empty one shows that no stored row was found.
    const bool fresh = row.id.empty();
    // Starting from the stored row keeps the columns that are not set below, such as the creation
    // time.
    model::ModelChannel wanted = row;
    wanted.id = id;
    wanted.scope = "system";
    wanted.user_id = kConfiguredChannelOwner;
    wanted.enabled = ch.enabled;
    wanted.name = ch.name.empty() ? id : ch.name;
    wanted.api_format = ch.api_format;
    // The set iterates in id order, so channels are numbered by id and not by their place in the
    // configuration.
    wanted.sort_order = order++;
    wanted.models_json = WriteJson(bj::value_from(ch.models));
    if (fresh) wanted.created_at = now;
    // Saves only on a real difference, so applying an unchanged configuration writes no channel. A
    // further column taken from the configuration must join this comparison, or changes to it
    // alone would not be stored.
    if (fresh || wanted.enabled != row.enabled || wanted.name != row.name ||
        wanted.api_format != row.api_format || wanted.sort_order != row.sort_order ||
        wanted.user_id != row.user_id || wanted.models_json != row.models_json) {
      ZX_RETURN_IF_ERROR(repository::Save(tx, wanted));
    }
  }
  for (auto& [id, row] : by_id) {
    // Only rows owned by the configuration are switched off; system channels of another owner are
    // left alone, as are rows already disabled.
    if (routed.contains(id) || !row.enabled || row.user_id != kConfiguredChannelOwner) continue;
    row.enabled = false;
    ZX_RETURN_IF_ERROR(repository::Save(tx, row));
  }

  // Channel models: one row per routed (channel, model), kept by its key
  // so routes of earlier revisions still name the same row.
  std::map<std::pair<std::string, std::string>, std::string> cm_ids;
  for (CfgCheckedModel& m : models) {
    for (model::ChannelModel& wanted : m.channel_models) {
      auto key = std::make_pair(wanted.channel_id, wanted.model_key);
      // Several logical models can share a target. The first one settles the row, and the others
      // reuse its id without another read or write.
      if (auto it = cm_ids.find(key); it != cm_ids.end()) {
        wanted.id = it->second;
        continue;
      }
      ZX_ASSIGN_OR_RETURN(repository::ChannelModelList listed,
                          repository::ChannelModels(tx, wanted.channel_id, true));
      const model::ChannelModel* stored = nullptr;
      for (const model::ChannelModel& c : listed.models) {
        if (c.model_key == wanted.model_key) stored = &c;
      }
      if (stored != nullptr) {
        // wanted was built from the configuration alone, so values that only the database knows
        // must be carried over before it is saved.
        wanted.id = stored->id;
        wanted.created_at = stored->created_at;
        wanted.sort_order = stored->sort_order;
        wanted.capability_version = stored->capability_version;
        // The last term has no counterpart because wanted is always enabled: a stored row that was
        // disabled counts as different and is enabled again by the save.
        const bool same =
            stored->capability == wanted.capability && stored->protocol == wanted.protocol &&
            stored->display_name == wanted.display_name &&
            stored->capability_config_json == wanted.capability_config_json && stored->enabled;
        if (!same) ZX_RETURN_IF_ERROR(repository::Save(tx, wanted));
      } else {
        // The id is assigned before the save and recorded below, as the routes written later refer
        // to it.
        wanted.id = NewID();
        wanted.created_at = now;
        ZX_RETURN_IF_ERROR(repository::Save(tx, wanted));
      }
      cm_ids.emplace(std::move(key), wanted.id);
    }
  }

  // Logical models: a new revision whenever what selection reads changed.
  std::set<std::string, std::less<>> listed;
  for (size_t i = 0; i < models.size(); ++i) {
    CfgCheckedModel& c = models[i];
    listed.insert(c.model.id);
    model::LogicalModel m;
    bool is_new = true;
    if (auto stored = repository::LogicalModel(tx, c.model.id)) {
      m = std::move(*stored);
      // Only a missing row means a new model; any other error ends the run, so a failed read
      // cannot pass for an absent model.
      is_new = false;
    } else if (!stored.error().Is(repository::kErrNotFound)) {
      return Fail(stored.error());
    }
    std::vector<model::LogicalModelRoute> routes;
    for (size_t j = 0; j < c.model.routes.size(); ++j) {
      const CfgRoute& r = c.model.routes[j];
      model::LogicalModelRoute row;
      // Ids are made before it is known whether anything changed; for an unchanged model these
      // rows are simply dropped.
      row.id = NewID();
      // Valid because the loop above has filled in the id of each channel model, at the same index
      // as its route.
      row.channel_model_id = c.channel_models[j].id;
      row.enabled = r.enabled;
      // The casts lose nothing, since CfgCheckModels has already bounded both numbers.
      row.priority = static_cast<int>(r.priority);
      row.weight = static_cast<int>(r.weight);
      // Routes of equal priority keep the configuration's order.
      row.created_at = now + std::chrono::microseconds(static_cast<int64_t>(j));
      row.updated_at = row.created_at;
      routes.push_back(std::move(row));
    }
    // The stored order: priority descending, then the configuration's.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const auto& a, const auto& b) { return a.priority > b.priority; });
    // The place in the list is stored as sort_order, so moving a model to another position counts
    // as a change as well. An archived model that is listed again is also a change, which brings
    // it back.
    bool changed = is_new || m.archived_at.has_value() || m.code != c.model.code ||
                   m.name != c.model.name || m.capability != c.model.capability ||
                   m.enabled != c.model.enabled || m.sort_order != static_cast<int>(i) ||
                   m.active_revision_id.empty();
    // The cheap field comparison runs first; revision and routes are read only if it found
    // nothing.
    if (!changed) {
      auto revision = repository::LogicalModelRevision(tx, m.active_revision_id);
      if (!revision) {
        if (!revision.error().Is(repository::kErrNotFound)) return Fail(revision.error());
        // A model whose active revision cannot be found is given a new one instead of failing the
        // whole run.
        changed = true;
      } else if (revision->capability_spec_json != c.spec_json) {
        // This compares encoded text, so a change in how specs are encoded leads to one new
        // revision per model on the next run.
        changed = true;
      } else {
        ZX_ASSIGN_OR_RETURN(auto stored_routes,
                            repository::LogicalModelRoutes(tx, m.active_revision_id, true));
        changed = !CfgSameRoutes(stored_routes, routes);
      }
    }
    if (!changed) continue;
    if (m.archived_at) {
      m.archived_at.reset();
      ZX_RETURN_IF_ERROR(repository::SaveLogicalModel(tx, m));
    }
    m.id = c.model.id;
    m.code = c.model.code;
    m.name = c.model.name;
    m.capability = c.model.capability;
    m.enabled = c.model.enabled;
    m.sort_order = static_cast<int>(i);
    // The legacy ids are kept from the stored model; only an empty text is replaced, so the column
    // holds a JSON list.
    m.legacy_model_ids_json = m.legacy_model_ids_json.empty() ? "[]" : m.legacy_model_ids_json;
    if (is_new) m.created_at = now;
    m.updated_at = now;
    model::LogicalModelRevision revision;
    // A change adds a revision under a new id, with its own routes, instead of editing the active
    // one.
    revision.id = NewID();
    revision.logical_model_id = m.id;
    revision.capability_spec_json = c.spec_json;
    revision.default_options_json = "{}";
    revision.created_by = "local-config";
    revision.created_at = now;
    ZX_RETURN_IF_ERROR(repository::SaveLogicalModelBundle(tx, m, revision, routes, is_new));
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::LogicalModel> live, repository::LogicalModels(tx, true));
  // Every live model the configuration does not list is archived, so an empty configuration
  // archives them all. The rows stay, and listing the same id again revives the model.
  for (model::LogicalModel& m : live) {
    if (listed.contains(m.id)) continue;
    m.archived_at = now;
    ZX_RETURN_IF_ERROR(repository::SaveLogicalModel(tx, m));
  }
  return Ok();
}

bj::value CfgUntil(const std::optional<TimePoint>& t) {
  return t ? bj::value(FormatRfc3339(*t)) : bj::value(nullptr);
}

}  // namespace

Status ValidateConfiguredLogicalModels(const bj::object& config) {
  // Runs the same checks as ApplyConfiguredLogicalModels and drops the result, so a configuration
  // accepted here is not refused by those checks later. Nothing is read from or written to the
  // store.
  ZX_ASSIGN_OR_RETURN(std::vector<CfgCheckedModel> checked, CfgCheckModels(config));
  return Ok();
}

Status ApplyConfiguredLogicalModels(const repository::Repository& repo, const bj::object& config) {
  // Checking comes before the transaction, so a refused configuration never opens one.
  ZX_ASSIGN_OR_RETURN(std::vector<CfgCheckedModel> checked, CfgCheckModels(config));
  // checked is captured by reference because CfgApplyChecked writes the ids into it.
  return repo.Transaction([&](const repository::Repository& tx) -> Status {
    return CfgApplyChecked(tx, config, checked);
  });
}

Result<bj::array> ConfiguredRouteHealth(const repository::Repository& repo, const Router& router) {
  ZX_ASSIGN_OR_RETURN(std::vector<model::LogicalModel> models,
                      repository::LogicalModels(repo, true));
  ZX_ASSIGN_OR_RETURN(auto graphs, repository::LogicalModelGraphs(repo, models, true));
  std::vector<std::string> channel_ids;
  for (const auto& [id, g] : graphs) {
    for (const model::ChannelModel& cm : g.channel_models) channel_ids.push_back(cm.channel_id);
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::ModelChannel> channels,
                      repository::SystemChannelsByIDs(repo, channel_ids, false));
  // A channel absent from the query's result makes the routes through it unusable.
  std::set<std::string, std::less<>> usable_channels;
  for (const model::ModelChannel& c : channels) usable_channels.insert(c.id);
  bj::array out;
  for (const model::LogicalModel& m : models) {
    auto g = graphs.find(m.id);
    bj::array routes;
    // A model without a graph is still reported, with an empty route list.
    if (g != graphs.end()) {
      for (const model::LogicalModelRoute& r : g->second.routes) {
        const model::ChannelModel* cm = nullptr;
        for (const model::ChannelModel& c : g->second.channel_models) {
          if (c.id == r.channel_model_id) cm = &c;
        }
        bj::object row;
        row["id"] = r.id;
        // A route whose channel model is not in the graph is kept with blank names and usable
        // false, so the gap shows in the report.
        row["channelId"] = cm != nullptr ? cm->channel_id : "";
        row["model"] = cm != nullptr ? cm->model_key : "";
        row["priority"] = r.priority;
        row["weight"] = r.weight;
        row["enabled"] = r.enabled;
        // Covers the channel model and its channel only; the route's own enabled flag and any
        // block are reported separately, so a usable route may still be blocked.
        row["usable"] = cm != nullptr && cm->enabled && usable_channels.contains(cm->channel_id);
        std::optional<TimePoint> channel_block;
        std::optional<TimePoint> model_block;
        if (cm != nullptr) {
          channel_block = router.BlockedUntil(ChannelHealthKey(cm->channel_id));
          model_block = router.BlockedUntil(ChannelModelHealthKey(cm->id));
        }
        // The block that ends last is reported, since the route stays closed until then. With the
        // channel blocked until 10:05 and the model until 10:02, the row shows 10:05 and channel;
        // on equal times the channel is named.
        if (channel_block && (!model_block || *channel_block >= *model_block)) {
          row["blockedUntil"] = CfgUntil(channel_block);
          row["blockedBy"] = "channel";
        } else if (model_block) {
          row["blockedUntil"] = CfgUntil(model_block);
          row["blockedBy"] = "channel_model";
        } else {
          row["blockedUntil"] = nullptr;
          row["blockedBy"] = "";
        }
        routes.push_back(std::move(row));
      }
    }
    out.push_back(bj::object{{"id", m.id}, {"routes", std::move(routes)}});
  }
  return out;
}

}  // namespace zolvex::modelcatalog
