/*
 * Turns a provider's raw model list into a clean, sorted list of catalogue items, and writes an
 * item out as JSON. A load runs in a fixed order: check the request, call the caller's fetcher,
 * parse the body, keep or drop video capabilities, then merge extra items when a provider for them
 * was given. Parsing decodes each entry into a wire struct first and normalises it afterwards, so
 * the cleaned id can be settled before the entry is accepted. Failures travel as results and end
 * the load at the step where they arise. The only state touched here that outlives a call is the
 * process registry of discovery plug-ins, which is filled once, before the first lookup.
 */
#include "providers/modelcatalog/catalogues/channel_catalog.h"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/catalog_capabilities.h"
#include "providers/modelcatalog/json_decode.h"
#include "providers/provider/bailian.h"
#include "system/channelurl/join.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// Provider lists are read the way their usual clients read them: keys
// match without regard to case, the last repeat of a key wins, and a null
// leaves a field empty. An item's members are walked with their nulls,
// since a raw value that is null still counts as present.
using MemberFn = std::function<Status(std::string_view key, const json::value& value)>;

// Calls fn for the members in stored order with the key lower-cased, so for "Code" followed by
// "code" the later one is handled last and overwrites the first. A null value counts as an object
// without members, and any other non-object is an error. The first failure from fn stops the walk.
Status CatalogMembers(const json::value& v, std::string_view path, const MemberFn& fn) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(std::string(path) + ": expected an object");
  for (const auto& member : v.get_object()) {
    if (auto s = fn(ToLowerAscii(member.key()), member.value()); !s) return s;
  }
  return Ok();
}

// Decodes into a local first, so out stays as it was when decoding fails. A null also leaves out
// alone, which keeps "not sent" distinct from a sent 0.
Status CatalogInt(const json::value& v, std::string_view path, std::optional<int64_t>& out) {
  if (v.is_null()) return Ok();
  int64_t n = 0;
  if (auto s = decode::Int(v, path, n); !s) return s;
  out = n;
  return Ok();
}

Status CatalogOptionList(const json::value& v, std::string_view path,
                         std::vector<ChannelModelCatalogOption>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(std::string(path) + ": expected an array");
  // Clearing makes a repeated key replace the earlier list instead of adding to it. Because the
  // null check comes first, a later null keeps the options already read.
  out.clear();
  for (const json::value& entry : v.get_array()) {
    ChannelModelCatalogOption option;
    Status s = decode::Members(entry, path, [&](std::string_view key, const json::value& m) {
      if (key == "value") return decode::String(m, path, option.value);
      if (key == "label") return decode::String(m, path, option.label);
      return Ok();
    });
    if (!s) return s;
    out.push_back(std::move(option));
  }
  return Ok();
}

// One item of the wire list, before normalisation: the item's own fields
// as sent, plus what normalisation folds into them.
struct WireItem {
  ChannelModelCatalogItem item;
  std::string name;
  std::string image_version;
  std::string video_version;
  std::string media_version;
};

// Copies the known members into wire without trimming, except for what the decode helpers do
// themselves; keys it does not know are ignored. A null item is accepted and leaves wire empty, so
// it ends up without an id and the parser skips it.
Status DecodeWireItem(const json::value& v, WireItem& wire) {
  ChannelModelCatalogItem& item = wire.item;
  constexpr std::string_view kPath = "model catalog item";
  return CatalogMembers(v, kPath, [&](std::string_view key, const json::value& m) -> Status {
    if (key == "id") return decode::String(m, kPath, item.id);
    if (key == "name") return decode::String(m, kPath, wire.name);
    if (key == "display_name") return decode::String(m, kPath, item.display_name);
    if (key == "model_type") return decode::String(m, kPath, item.model_type);
    if (key == "supported_endpoint_types")
      return decode::Strings(m, kPath, item.supported_endpoint_types);
    if (key == "default_parameters") {
      return decode::Members(m, kPath, [&](std::string_view k, const json::value& d) -> Status {
        if (k == "aspect_ratio")
          return decode::String(d, kPath, item.default_parameters.aspect_ratio);
        if (k == "duration_seconds")
          return decode::String(d, kPath, item.default_parameters.duration_seconds);
        if (k == "resolution") return decode::String(d, kPath, item.default_parameters.resolution);
        return Ok();
      });
    }
    if (key == "options") {
      return decode::Members(m, kPath, [&](std::string_view k, const json::value& o) -> Status {
        if (k == "aspect_ratio") return CatalogOptionList(o, kPath, item.options.aspect_ratio);
        if (k == "duration_seconds") {
          return CatalogOptionList(o, kPath, item.options.duration_seconds);
        }
        if (k == "resolution") return CatalogOptionList(o, kPath, item.options.resolution);
        return Ok();
      });
    }
    if (key == "supports_images") {
      return decode::OptionalBool(m, kPath, item.supports_images);
    }
    if (key == "min_images") return CatalogInt(m, kPath, item.min_images);
    if (key == "max_images") return CatalogInt(m, kPath, item.max_images);
    // The five raw fields are taken as they are and fall through to the final Ok. Assigning a JSON
    // null still engages the optional, which VersionMarker and PutRaw rely on to tell "sent as
    // null" from "not sent".
    if (key == "image_capabilities") item.image_capabilities = m;
    if (key == "video_capabilities") item.video_capabilities = m;
    if (key == "media_capabilities") item.media_capabilities = m;
    if (key == "video_pricing") item.video_pricing = m;
    if (key == "pricing") item.pricing = m;
    if (key == "image_capabilities_version") return decode::String(m, kPath, wire.image_version);
    if (key == "video_capabilities_version") return decode::String(m, kPath, wire.video_version);
    if (key == "media_capabilities_version") return decode::String(m, kPath, wire.media_version);
    return Ok();
  });
}

// Gives the one id form that parsing and merging compare: " models/b " becomes "b". Only one
// leading, lower-case "models/" is cut, and "models/" alone becomes empty, which callers treat as
// no id.
std::string CatalogItemID(std::string_view id) {
  std::string trimmed = Trim(id);
  if (trimmed.starts_with("models/")) trimmed.erase(0, 7);
  return trimmed;
}

// Chooses between three outcomes: " m1 " gives "m1" even without capabilities, a blank marker
// beside capabilities gives an empty text, and a blank marker without them gives no value.
// Capabilities sent as JSON null count as present.
std::optional<std::string> VersionMarker(std::string_view marker,
                                         const std::optional<json::value>& capabilities) {
  std::string trimmed = Trim(marker);
  if (!trimmed.empty() || capabilities) return trimmed;
  return std::nullopt;
}

// Takes the id separately because the caller may have built it from the wire name. The three
// version texts live outside wire.item, so they are still intact after the item is moved out.
ChannelModelCatalogItem NormalizeWireItem(WireItem wire, std::string id) {
  ChannelModelCatalogItem item = std::move(wire.item);
  item.id = std::move(id);
  item.display_name = Trim(item.display_name);
  item.model_type = NormalizeCatalogModelType(item.model_type);
  item.supported_endpoint_types = NormalizeCatalogEndpointTypes(item.supported_endpoint_types);
  ChannelModelCatalogDefaults& defaults = item.default_parameters;
  // The braces build a complete temporary from the old texts before the assignment overwrites
  // them.
  defaults = {Trim(defaults.aspect_ratio), Trim(defaults.duration_seconds),
              Trim(defaults.resolution)};
  for (auto* list :
       {&item.options.aspect_ratio, &item.options.duration_seconds, &item.options.resolution}) {
    *list = NormalizeCatalogOptions(std::move(*list));
  }
  // The markers come after the move, since they look at the capabilities now held by item.
  item.image_capabilities_version = VersionMarker(wire.image_version, item.image_capabilities);
  item.video_capabilities_version = VersionMarker(wire.video_version, item.video_capabilities);
  item.media_capabilities_version = VersionMarker(wire.media_version, item.media_capabilities);
  return item;
}

// Orders ids by plain string comparison, so upper-case ASCII letters come before lower-case ones.
// Items with equal ids keep their relative order.
void SortByID(std::vector<ChannelModelCatalogItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
}

json::array OptionsToJson(const std::vector<ChannelModelCatalogOption>& options) {
  json::array out;
  for (const ChannelModelCatalogOption& o : options) {
    json::object entry{{"value", o.value}};
    if (!o.label.empty()) entry["label"] = o.label;
    out.push_back(std::move(entry));
  }
  return out;
}

// An empty text means "nothing to say" and leaves the key out, unlike PutVersion, where an empty
// text is written.
void PutText(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

// Tests presence, not content: a value that holds JSON null is written as null, and only an unset
// one is left out.
void PutRaw(json::object& o, std::string_view key, const std::optional<json::value>& value) {
  if (value) o[key] = *value;
}

// Writes an empty marker as "", so a reader can tell capabilities sent without a version from no
// marker at all.
void PutVersion(json::object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

void PutOptions(json::object& o, std::string_view key,
                const std::vector<ChannelModelCatalogOption>& options) {
  if (!options.empty()) o[key] = OptionsToJson(options);
}

}  // namespace

// The visible text is the fixed message; the parse or decode error goes along as the cause, so
// callers can still reach the exact reason.
Error CatalogJSONError::ToError() const {
  return Error::WithDetail(*this, kCatalogJSONMessage, Error::TextMode::kMessage, &cause);
}

Error CatalogUpstreamRejectedError::ToError() const {
  return Error::WithDetail(*this, kCatalogUpstreamRejectedMessage);
}

// With a cause, its text becomes the message and the cause stays attached, so an AppError inside
// it can still be found. Without one a fixed text is used. The status code does not appear in the
// text; callers read it from the detail.
Error CatalogFetchError::ToError() const {
  if (!cause) return Error::WithDetail(*this, "catalog fetch failed");
  return Error::WithDetail(*this, cause->Text(), Error::TextMode::kMessage, &*cause);
}

// Three rules decide whether a key appears: texts and lists when they are not empty, optionals
// when they are set, and the two nested objects in any case. An item with only an id therefore
// still carries empty "defaultParameters" and "options".
json::value ChannelModelCatalogItemToJson(const ChannelModelCatalogItem& item) {
  json::object o;
  o["id"] = item.id;
  PutText(o, "displayName", item.display_name);
  PutText(o, "modelType", item.model_type);
  if (!item.supported_endpoint_types.empty()) {
    json::array types;
    for (const std::string& t : item.supported_endpoint_types) types.push_back(json::string(t));
    o["supportedEndpointTypes"] = std::move(types);
  }
  json::object defaults;
  PutText(defaults, "aspectRatio", item.default_parameters.aspect_ratio);
  PutText(defaults, "durationSeconds", item.default_parameters.duration_seconds);
  PutText(defaults, "resolution", item.default_parameters.resolution);
  o["defaultParameters"] = std::move(defaults);
  json::object options;
  PutOptions(options, "aspectRatio", item.options.aspect_ratio);
  PutOptions(options, "durationSeconds", item.options.duration_seconds);
  PutOptions(options, "resolution", item.options.resolution);
  o["options"] = std::move(options);
  // These three test whether a value is set, so false and 0 are written: min_images 0 gives
  // "minImages":0.
  if (item.supports_images) o["supportsImages"] = *item.supports_images;
  if (item.min_images) o["minImages"] = *item.min_images;
  if (item.max_images) o["maxImages"] = *item.max_images;
  PutRaw(o, "imageCapabilities", item.image_capabilities);
  PutRaw(o, "videoCapabilities", item.video_capabilities);
  PutRaw(o, "mediaCapabilities", item.media_capabilities);
  PutRaw(o, "videoPricing", item.video_pricing);
  PutRaw(o, "pricing", item.pricing);
  PutVersion(o, "imageCapabilitiesVersion", item.image_capabilities_version);
  PutVersion(o, "videoCapabilitiesVersion", item.video_capabilities_version);
  PutVersion(o, "mediaCapabilitiesVersion", item.media_capabilities_version);
  return o;
}

// Feeding a result back in returns the same text, so the loader can pass its checked format to the
// parser, which normalises again for callers that use it directly.
zolvex::Result<std::string> NormalizeCatalogAPIFormat(std::string_view format) {
  std::string normalized = ToLowerAscii(Trim(format));
  if (normalized.empty()) normalized = "openai";
  if (normalized == "openai" || normalized == "gemini") return normalized;
  return Fail(BadAuthRequest("接口协议不支持拉取模型"));
}

// The checks run in the order base URL, key, format, and the first failure is the one reported.
// With all three wrong, the user is asked for the base URL first.
zolvex::Result<CatalogRequest> ValidateCatalogRequest(std::string_view base_url,
                                                      std::string_view api_key,
                                                      std::string_view format) {
  CatalogRequest request;
  request.base_url = channelurl::NormalizeBase(base_url);
  if (request.base_url.empty()) return Fail(BadAuthRequest("请填写 Base URL"));
  request.api_key = Trim(api_key);
  if (request.api_key.empty()) return Fail(BadAuthRequest("请填写 API Key"));
  auto normalized = NormalizeCatalogAPIFormat(format);
  if (!normalized) return Fail(normalized.error());
  request.format = std::move(*normalized);
  return request;
}

zolvex::Result<std::vector<ChannelModelCatalogItem>> LoadChannelModelCatalog(
    const Context& ctx, const CatalogFetcher& fetcher, std::string_view base_url,
    std::string_view format, std::string_view api_key,
    const std::vector<outbound::OutboundHeader>& headers, const CatalogExtrasProvider& extras) {
  auto request = ValidateCatalogRequest(base_url, api_key, format);
  if (!request) return Fail(request.error());
  // Calling an empty std::function would throw, so a missing fetcher becomes a fetch error with
  // status 0 and a bad-request cause.
  if (!fetcher) {
    return Fail(CatalogFetchError{0, BadAuthRequest("模型服务地址无效").ToError()}.ToError());
  }
  auto body = fetcher(ctx, request->base_url, request->format, request->api_key, headers);
  // The fetcher's error is handed on as it is, so the caller sees the status code and cause the
  // fetcher put in.
  if (!body) return Fail(body.error());
  auto items = ParseChannelModelCatalog(*body, request->format);
  if (!items) return Fail(items.error());
  // The overlay runs before the merge, so it judges only what the provider sent. Items appended
  // from extras do not pass through it.
  std::vector<ChannelModelCatalogItem> out = OverlayCatalogVideoCapabilities(std::move(*items));
  if (extras)
    out = MergeCatalogExtras(std::move(out), extras(request->base_url, request->format, headers));
  return out;
}

// Reads the body in two passes: the top-level members first, then the list entries. A single entry
// with a field of the wrong type fails the whole list, while an entry without a usable id is just
// skipped.
zolvex::Result<std::vector<ChannelModelCatalogItem>> ParseChannelModelCatalog(
    std::string_view body, std::string_view format) {
  auto normalized = NormalizeCatalogAPIFormat(format);
  if (!normalized) return Fail(normalized.error());
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(CatalogJSONError{parsed.error()}.ToError());

  std::string error_message;
  std::optional<int64_t> code;
  std::optional<json::value> list;
  const std::string list_key = *normalized == "gemini" ? "models" : "data";
  // The walk only collects. Nothing is judged until all members are seen, so an error placed after
  // the list in the body counts as much as one before it.
  Status s = CatalogMembers(
      *parsed, "model catalog", [&](std::string_view key, const json::value& m) -> Status {
        if (key == list_key) {
          list = m;
          return Ok();
        }
        if (key == "code") return CatalogInt(m, "model catalog code", code);
        if (key == "error") {
          return decode::Members(
              m, "model catalog error", [&](std::string_view k, const json::value& e) -> Status {
                if (k != "message") return Ok();
                return decode::String(e, "model catalog error message", error_message);
              });
        }
        return Ok();
      });
  if (!s) return Fail(CatalogJSONError{s.error()}.ToError());
  // This comes before the checks on the list, because a refusal often has no list: {"code":401}
  // must be reported as a rejection and not as a missing array. A blank message, code 0 or a null
  // code does not count as an error.
  if (!Trim(error_message).empty() || (code && *code != 0)) {
    return Fail(CatalogUpstreamRejectedError{}.ToError());
  }
  // Reached by an absent list, a null one, and a body that is itself null, which CatalogMembers
  // lets through as empty. An empty array is valid and gives an empty result.
  if (!list || list->is_null()) {
    return Fail(CatalogJSONError{Error::New("missing model catalog array")}.ToError());
  }
  if (!list->is_array()) {
    return Fail(CatalogJSONError{Error::New("model catalog list: expected an array")}.ToError());
  }

  std::vector<ChannelModelCatalogItem> items;
  std::set<std::string, std::less<>> seen;
  for (const json::value& entry : list->get_array()) {
    WireItem wire;
    if (auto d = DecodeWireItem(entry, wire); !d)
      return Fail(CatalogJSONError{d.error()}.ToError());
    // The name stands in only when the id is blank, so {"name":"models/b"} yields "b".
    std::string id = CatalogItemID(Trim(wire.item.id).empty() ? wire.name : wire.item.id);
    // The empty test comes first, so a blank id never enters seen. insert reports false for a
    // repeat, which makes the first entry with an id win; seen keeps its own copy, leaving id free
    // to be moved.
    if (id.empty() || !seen.insert(id).second) continue;
    items.push_back(NormalizeWireItem(std::move(wire), std::move(id)));
  }
  SortByID(items);
  return items;
}

std::vector<std::string> CatalogModelIDs(const std::vector<ChannelModelCatalogItem>& items) {
  std::set<std::string> ids;
  for (const ChannelModelCatalogItem& item : items) {
    std::string id = Trim(item.id);
    if (!id.empty()) ids.insert(std::move(id));
  }
  return {ids.begin(), ids.end()};
}

// Works on each item in place and never removes one. Capabilities and version are kept together or
// cleared together, so after this step an item with one of them has the other too.
std::vector<ChannelModelCatalogItem> OverlayCatalogVideoCapabilities(
    std::vector<ChannelModelCatalogItem> items) {
  for (ChannelModelCatalogItem& item : items) {
    std::optional<json::object> normalized;
    if (item.video_capabilities) {
      // The normaliser takes JSON text, so the decoded value is written out again first. A JSON
      // null is passed on as well, since it counts as present.
      normalized = NormalizeCatalogVideoCapability(WriteJson(*item.video_capabilities));
    }
    const std::string marker =
        item.video_capabilities_version ? Trim(*item.video_capabilities_version) : std::string();
    if (normalized && !marker.empty()) {
      item.video_capabilities = json::value(std::move(*normalized));
      item.video_capabilities_version = marker;
    } else {
      item.video_capabilities.reset();
      item.video_capabilities_version.reset();
    }
  }
  return items;
}

// An extra whose id is already listed only fills blanks in three fields; the rest of what it
// carries is dropped. When there are no extras the list comes back in the order it had, without a
// sort.
std::vector<ChannelModelCatalogItem> MergeCatalogExtras(
    std::vector<ChannelModelCatalogItem> items, std::vector<ChannelModelCatalogItem> extras) {
  if (extras.empty()) return items;
  // Index by id into the growing list; positions stay valid as it grows.
  std::map<std::string, size_t, std::less<>> index;
  // emplace keeps the first position when an id occurs twice, so extras fill the earlier item.
  for (size_t i = 0; i < items.size(); ++i) index.emplace(items[i].id, i);
  for (ChannelModelCatalogItem& extra : extras) {
    std::string id = CatalogItemID(extra.id);
    if (id.empty()) continue;
    if (auto it = index.find(id); it != index.end()) {
      ChannelModelCatalogItem& item = items[it->second];
      if (item.display_name.empty()) item.display_name = extra.display_name;
      if (item.model_type.empty()) item.model_type = extra.model_type;
      if (item.supported_endpoint_types.empty()) {
        item.supported_endpoint_types = extra.supported_endpoint_types;
      }
      continue;
    }
    extra.id = id;
    // The position must be recorded before push_back, while items.size() is still the slot the
    // extra will take. Indexing it also means a later extra with the same id fills this one
    // instead of being appended again.
    index.emplace(std::move(id), items.size());
    items.push_back(std::move(extra));
  }
  SortByID(items);
  return items;
}

// Words outside the four known types become empty, which MergeCatalogExtras reads as a blank it
// may fill and ProviderCatalogItem as "try the next capability".
std::string NormalizeCatalogModelType(std::string_view text) {
  std::string type = ToLowerAscii(Trim(text));
  if (type == "text" || type == "image" || type == "video" || type == "audio") return type;
  return {};
}

// Keeps the first option for each trimmed value, in the order sent, along with that option's own
// label. For " 720p ", "720p", " ", "1080p" the result is "720p" and "1080p".
std::vector<ChannelModelCatalogOption> NormalizeCatalogOptions(
    std::vector<ChannelModelCatalogOption> options) {
  std::vector<ChannelModelCatalogOption> out;
  std::set<std::string, std::less<>> seen;
  for (ChannelModelCatalogOption& option : options) {
    std::string value = Trim(option.value);
    if (value.empty() || !seen.insert(value).second) continue;
    out.push_back({std::move(value), Trim(option.label)});
  }
  return out;
}

std::vector<std::string> NormalizeCatalogEndpointTypes(const std::vector<std::string>& types) {
  return UniqueNonEmpty(types);
}

// call_once lets callers on several threads race here: one registers, the others wait until it is
// done. If the registration throws, a later call tries again.
void InitModelCatalogPlugins() {
  static std::once_flag once;
  std::call_once(once,
                 [] { provider::Register(std::make_shared<provider::bailian::Discovery>()); });
}

bool IsPluginEnabled(const EnvLookup& env) {
  if (!env) return false;
  const std::string value = ToLowerAscii(Trim(env(kEnvEnableProviderPlugins)));
  return value == "true" || value == "1";
}

// Has the shape of CatalogExtrasProvider, so it can be passed straight to the loader. It does not
// look at the plug-in switch; a caller that wants the switch honoured asks IsPluginEnabled first.
std::vector<ChannelModelCatalogItem> ExtraChannelModelCatalogItems(
    std::string_view base_url, std::string_view format,
    const std::vector<outbound::OutboundHeader>& headers) {
  // Must come before MatchProvider, which would otherwise search a registry without the
  // compiled-in plug-in.
  InitModelCatalogPlugins();
  provider::HeaderMap header_map;
  for (const outbound::OutboundHeader& h : headers) header_map[h.name] = h.value;
  provider::PluginPtr plugin = provider::MatchProvider(base_url, header_map);
  if (!plugin) return {};
  provider::DiscoveryConfig config;
  config.base_url = std::string(base_url);
  config.api_format = std::string(format);
  config.headers = header_map;
  config.region = ModelCatalogRegion(base_url);
  std::vector<ChannelModelCatalogItem> items;
  for (const provider::Model& model : plugin->AdditionalModels(config)) {
    ChannelModelCatalogItem item = ProviderCatalogItem(model);
    if (!item.id.empty()) items.push_back(std::move(item));
  }
  return items;
}

// Cleans the id the same way as the parser does, so an extra and a listed model with the same name
// meet in the merge. The id may come out empty, and the caller drops such items.
ChannelModelCatalogItem ProviderCatalogItem(const provider::Model& model) {
  ChannelModelCatalogItem item;
  item.id = CatalogItemID(model.id);
  item.display_name = Trim(model.display_name);
  // The first capability that names a known type wins: "speech", "VIDEO", "image" gives "video".
  // If none does, the type stays empty.
  for (const std::string& capability : model.capability) {
    item.model_type = NormalizeCatalogModelType(capability);
    if (!item.model_type.empty()) break;
  }
  item.supported_endpoint_types = NormalizeCatalogEndpointTypes(model.supported_endpoint_types);
  return item;
}

// The tests run from specific to general: the US marker, then the region name in the host, then
// the default. Hosts that match neither, including those of other providers, get "cn-beijing".
std::string ModelCatalogRegion(std::string_view base_url) {
  const std::optional<std::string> host = provider::BaseAddressHost(base_url);
  if (!host) return {};
  const std::string& us_marker = provider::bailian::DefaultHosts().us_marker;
  // find with an empty text matches at position 0, so without the first test an empty marker would
  // put each host in the US region.
  if (!us_marker.empty() && host->find(ToLowerAscii(us_marker)) != std::string::npos) {
    return "us-east-1";
  }
  if (host->find("ap-southeast-1") != std::string::npos) return "ap-southeast-1";
  return "cn-beijing";
}

}  // namespace zolvex::modelcatalog
