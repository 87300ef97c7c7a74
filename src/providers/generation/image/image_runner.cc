/*
 * Runs one image task and returns its result as a JSON map. RunImageTask picks the path in a fixed
 * order: managed credential, Seedream models rerouted to the Ark interface, Grok, the built-in
 * OpenAI-style request, then whatever adapter is declared for the interface type. Managed and
 * declared tasks are handed to the injected steps; the OpenAI-style request alone is built and
 * posted here, as JSON for a new picture or as a multipart form for an edit, both from one field
 * list. The Input is edited along the way (mode, interface type, base URL, capability), so the
 * caller's copy may differ afterwards.
 */
#include "providers/generation/image/image_runner.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "base/kernel/base64.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"
#include "base/platform/multipart_writer.h"
#include "providers/failure/errors.h"
#include "providers/generation/ark_hosts.h"
#include "providers/generation/helpers.h"
#include "providers/generation/options.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/providerpreset/seedream.h"
#include "system/channelurl/join.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kOpenAIImage[] = "openai-image";
constexpr char kGrokImage[] = "grok-image";

// Returned where the step a task needs was not supplied; it counts as a preparation error because
// no request has been made by then.
Error ImageStepMissing(std::string_view step) {
  return failure::NewRequestPreparationError(
      Error::New("生成执行步骤未接入：" + std::string(step)));
}

// TaskInputFromZadavu counts the bytes of this same text, including the two newlines, for the
// capability checks. A change to the trimming or the separator has to be made in both places.
std::string ImagePrompt(const Input& in) {
  const std::string system = Trim(in.config.system_prompt);
  if (system.empty()) return in.prompt;
  return system + "\n\n" + in.prompt;
}

// The request fields in the order providers document them, as text pairs
// (a form writes them so) with the JSON value of each beside it.
struct ImageField {
  std::string name;
  json::value value;
};

std::string FieldText(const json::value& v) {
  // serialize would put quotes around a string, and the form would send them as part of the value.
  // Other values keep their JSON text: 3 becomes "3", an object {"max_images":4}.
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// Without a capability the optional fields are judged by the request alone, as if the model
// supported them. Sequential generation is the exception: it is sent only when a capability
// declares it.
std::vector<ImageField> ImageFields(const Input& in, int64_t outputs) {
  const Config& c = in.config;
  const modelcatalog::ImageCapabilityConfig* cap =
      in.image_capability ? &*in.image_capability : nullptr;
  std::vector<ImageField> fields;
  fields.push_back({"model", json::string(c.model)});
  fields.push_back({"prompt", json::string(ImagePrompt(in))});
  fields.push_back({"n", outputs});
  if (!cap || cap->response_format.supported) {
    fields.push_back({"response_format", json::string(ImageResponseFormatValue(cap))});
  }
  if (!cap || cap->output_format.supported) fields.push_back({"output_format", "png"});
  if ((!cap || cap->transparent_background.supported) &&
      c.transparent_background.Strict().value_or(false)) {
    fields.push_back({"background", "transparent"});
  }
  const std::string quality = Trim(c.quality);
  // "auto" in any letter case is treated like a blank quality: the field is left out and the
  // provider's default applies.
  if ((!cap || cap->quality.supported) && !quality.empty() && ToLowerAscii(quality) != "auto") {
    fields.push_back({"quality", json::string(NormalizeImageQuality(c.quality))});
  }
  // The parameter's name depends on the capability as well as its value; if either comes back
  // empty, no size is sent.
  auto [size_name, size_value] = ImageSizeParameter(cap, c.size);
  if (!size_name.empty() && !size_value.empty()) {
    fields.push_back({size_name, json::string(size_value)});
  }
  // The number of reference images goes into the limit. A result of 1 needs no sequential mode, so
  // both fields are left out; a result of 4 sends "auto" with max_images 4.
  const int64_t sequential =
      SequentialMaxImages(c.seedream.max_images, static_cast<int64_t>(in.reference_images.size()));
  if (cap && cap->sequential_generation.supported && sequential > 1) {
    fields.push_back({"sequential_image_generation", "auto"});
    fields.push_back(
        {"sequential_image_generation_options", json::object{{"max_images", sequential}}});
  }
  return fields;
}

zolvex::Result<json::value> PostImageEdit(const Context& ctx, const Input& in,
                                          const std::vector<ImageField>& fields) {
  std::string body;
  // The writer appends to body through a reference, so body has to stay in place until Close has
  // written the final boundary. The whole form is held in memory because its length is passed
  // along with the request.
  ZX_ASSIGN_OR_RETURN(platform::MultipartWriter writer,
                      platform::MultipartWriter::New([&body](std::string_view bytes) {
                        body.append(bytes);
                        return Ok();
                      }));
  for (const ImageField& f : fields)
    ZX_RETURN_IF_ERROR(writer.WriteField(f.name, FieldText(f.value)));
  // Each reference repeats the part name "image", in the order of the request.
  for (const Media& image : in.reference_images) {
    ZX_RETURN_IF_ERROR(WriteMediaPart(writer, "image", image));
  }
  if (in.mask) ZX_RETURN_IF_ERROR(WriteMediaPart(writer, "mask", *in.mask));
  ZX_RETURN_IF_ERROR(writer.Close());
  // Taken before the call because body is moved in the same argument list, and the order in which
  // arguments are evaluated is not fixed.
  const int64_t length = static_cast<int64_t>(body.size());
  return PostForm(ctx, "/images/edits", writer.FormDataContentType(),
                  MemoryBodyReader(std::move(body)), length, in.config, JSONTarget::kImage);
}

// The pictures one OpenAI-style request asks for ("n"): the model's fixed
// count where it has one, else the task's count within the model's most.
// The protocol makes every picture of the count in the one request.
int64_t RequestedImageOutputs(const Input& in) {
  const std::optional<modelcatalog::ImageCapabilityConfig>& cap = in.image_capability;
  if (cap && cap->fixed_outputs >= 1) return cap->fixed_outputs;
  // A missing, zero or negative count becomes 1. A request for 250 gives 4 when the model's most
  // is 4, and 100 when there is no capability.
  int64_t count = std::max<int64_t>(1, in.config.count.Or(1));
  // Without a capability the document's own bound holds.
  count = std::min<int64_t>(count, cap && cap->max_outputs >= 1 ? cap->max_outputs : 100);
  return count;
}

Result<JsonMap> RunOpenAIImages(const Context& ctx, Input& in, const ImageRunnerSteps& steps) {
  Config& c = in.config;
  // A config that names a capability version keeps its capability as it is; otherwise the model's
  // own adjustments are applied. This has to come before the output count and the field list,
  // which both read the capability.
  if (!c.image_capabilities_version || Trim(*c.image_capabilities_version).empty()) {
    const std::string protocol = Trim(c.interface_type).empty() ? c.api_format : c.interface_type;
    in.image_capability =
        modelcatalog::ApplyModelSpecificImageCapability(in.image_capability, protocol, c.model);
  }
  const int64_t outputs = RequestedImageOutputs(in);
  // A declared adapter for the interface type wins over the built-in request, even for
  // "openai-image", and it takes the Input before the mask checks below.
  if (DeclarativeProtocolAdapterForContext(ctx, c.interface_type).second) {
    if (!steps.declared) return Fail(ImageStepMissing("declarative_protocol_task"));
    return steps.declared->RunDeclared(ctx, in);
  }
  if (in.mask) {
    // A blank interface type also reaches this function, but with a mask it is refused: the
    // channel must name the OpenAI Images protocol itself, since one that ignored the mask would
    // redraw the whole picture.
    if (Trim(c.interface_type) != kOpenAIImage) {
      return Fail("当前渠道未声明 OpenAI Images 编辑协议，已拒绝可能忽略蒙版的整图重绘");
    }
    if (in.reference_images.empty()) return Fail("蒙版编辑必须提供与蒙版同尺寸的源图片");
  }
  const std::vector<ImageField> fields = ImageFields(in, outputs);
  json::value answer;
  // A mask has been shown to come with a source image by now, so references alone would already
  // select the edit.
  if (!in.reference_images.empty() || in.mask) {
    ZX_ASSIGN_OR_RETURN(answer, PostImageEdit(ctx, in, fields));
  } else {
    json::object body;
    for (const ImageField& f : fields) body[f.name] = f.value;
    ZX_ASSIGN_OR_RETURN(answer, PostJSON(ctx, "/images/generations", body, c, JSONTarget::kImage));
  }
  ZX_ASSIGN_OR_RETURN(json::array images, ImageDataURLs(answer));
  json::object result{{"mode", "image"}, {"images", std::move(images)}};
  // Usage is optional: an answer without it, or with something other than an object there, still
  // succeeds.
  if (const json::object* o = answer.if_object()) {
    const json::value* usage = o->if_contains("usage");
    if (usage != nullptr && usage->is_object()) result["usage"] = *usage;
  }
  return JsonMap(std::move(result));
}

// The media type of base64 image data by its first bytes; "image/png" when
// they cannot be read or do not name an image.
std::string SniffedImageType(std::string_view b64) {
  std::string head;
  for (char ch : b64) {
    // Base64 may arrive wrapped over lines, so blanks are skipped and do not count towards the
    // 700.
    if (ch == '\r' || ch == '\n' || ch == ' ' || ch == '\t') continue;
    head.push_back(ch);
    if (head.size() >= 700) break;  // 525 bytes, more than the sniffer reads
  }
  // The decoder needs whole groups of four: 10 characters are cut to 8, which give 6 bytes.
  head.resize(head.size() - head.size() % 4);
  auto bytes = Base64DecodePadded(head);
  if (bytes) {
    std::string type = DetectContentType(*bytes);
    if (type.starts_with("image/")) return type;
  }
  return "image/png";
}

// A missing key, a null and a non-string all give an empty view, which callers test for. The view
// points into the item and lasts no longer than it.
std::string_view NonEmptyText(const json::object& item, std::string_view key) {
  const json::value* v = item.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

}  // namespace

std::string SeedreamArkImageBaseURL(std::string_view base_url) {
  std::string base(base_url);
  // A raw base, or one that already carries a prefix, is taken as the caller's exact choice and
  // gets no "/v1".
  if (channelurl::IsRawBase(base) || !channelurl::BasePrefix(base).empty()) return base;
  auto url = outbound::ParseURL(Trim(base));
  if (!url) return base;
  const std::string host = ToLowerAscii(url->host);
  // The two Ark hosts keep their base as given; other hosts lose their trailing slashes and gain
  // "/v1", so a base ending in "//" does not turn into "///v1".
  if (host == kVolcengineArkHost || host == kBytePlusArkHost) return base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1";
}

zolvex::Result<json::array> ImageDataURLs(const json::value& response) {
  const json::array* data = nullptr;
  if (const json::object* o = response.if_object()) {
    if (const json::value* d = o->if_contains("data")) data = d->if_array();
  }
  // A response that is not an object, or whose "data" is missing, not an array or empty, gets this
  // message; the one at the end means that items came but none held a picture.
  if (data == nullptr || data->empty()) return Fail("接口没有返回图片");
  json::array out;
  for (const json::value& v : *data) {
    const json::object* item = v.if_object();
    // Unusable items are skipped, not fatal, so the result can be shorter than "data": a link, a
    // null and a base64 item give two pictures.
    if (item == nullptr) continue;
    std::string_view b64 = NonEmptyText(*item, "b64_json");
    if (!b64.empty()) {
      std::string link = "data:" + SniffedImageType(b64) + ";base64,";
      link.append(b64);
      out.push_back(json::object{{"dataUrl", std::move(link)}});
      continue;
    }
    std::string_view url = NonEmptyText(*item, "url");
    // A plain link goes under the same "dataUrl" key, so readers must expect either form there. It
    // is used only when the item has no base64 data.
    if (!url.empty()) out.push_back(json::object{{"dataUrl", url}});
  }
  if (out.empty()) return Fail("接口没有返回可用图片");
  return out;
}

Result<JsonMap> RunImageTask(const Context& ctx, Input& in, const ImageRunnerSteps& steps) {
  if (in.mode.empty()) in.mode = "image";
  Config& c = in.config;
  // Tested first, so a managed task keeps the interface type and base URL it came with.
  if (c.credential_ref == "zolvex") {
    if (!steps.managed_image) return Fail(ImageStepMissing("managed_image"));
    return steps.managed_image->RunManagedImage(ctx, in);
  }
  // Once set, the flag keeps the task out of the Grok and OpenAI branches, so a Seedream model
  // ends at the declared adapter below, even on a channel that was blank or "openai-image".
  bool rerouted = false;
  if ((c.interface_type.empty() || c.interface_type == kOpenAIImage ||
       c.interface_type == kArkImageInterface) &&
      !providerpreset::SeedreamFamily(c.model).empty()) {
    c.interface_type = std::string(kArkImageInterface);
    c.base_url = SeedreamArkImageBaseURL(c.base_url);
    rerouted = true;
  }
  if (!rerouted && c.interface_type == kGrokImage) {
    // The adapter lookup and the run both use the returned context; going back to ctx would lose
    // an adapter made available here.
    Context with_official = EnsureOfficialProtocolAdapter(ctx, kGrokImage);
    auto [adapter, found] = DeclarativeProtocolAdapterForContext(with_official, kGrokImage);
    bool usable = found && adapter;
    if (usable) {
      protocol::Metadata meta = adapter->Metadata();
      // An adapter that is present but disabled, or that gives a reason for being unavailable, is
      // reported the same way as a missing one.
      usable = meta.enabled && meta.unavailable_reason.empty();
    }
    if (!usable) {
      Error e = Error::New("Grok Images 图片插件未安装或未启用");
      // A resumed task already has a provider request, so its failure is not marked as one of
      // preparation.
      return Fail(ResumedProviderRequestID(ctx).empty() ? failure::NewProtocolPreparationError(e)
                                                        : e);
    }
    // The check on entry fills only an empty mode; this one also replaces a mode of blanks.
    if (Trim(in.mode).empty()) in.mode = "image";
    if (!steps.declared) return Fail(ImageStepMissing("protocol_adapter_task"));
    return steps.declared->RunAdapter(with_official, *adapter, in);
  }
  if (!rerouted && (c.interface_type.empty() || c.interface_type == kOpenAIImage)) {
    return RunOpenAIImages(ctx, in, steps);
  }
  Context with_official = EnsureOfficialProtocolAdapter(ctx, c.interface_type);
  // The adapter is looked for before the step, so an interface type nobody declares is named in
  // the error.
  if (!DeclarativeProtocolAdapterForContext(with_official, c.interface_type).second) {
    return Fail(failure::NewRequestPreparationError(
        Error::New("图片协议插件未安装或已停用：" + c.interface_type)));
  }
  if (!steps.declared) return Fail(ImageStepMissing("declarative_protocol_task"));
  return steps.declared->RunDeclared(with_official, in);
}

Result<JsonMap> ProviderImageRunner::RunImage(const Context& ctx, Input& input) const {
  return RunImageTask(ctx, input, steps_);
}

}  // namespace zolvex::generation
