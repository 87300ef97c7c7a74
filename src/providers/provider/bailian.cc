/*
 * Supplies a fixed list of extra video and image models for one provider and decides from a base
 * URL's host whether that provider is addressed. The constructor normalises the configured host
 * names once, and Match then compares the request's host against them. The model list is built
 * afresh on each call and passes through a filter for repeated ids. Neither the discovery config
 * nor the request headers influence the results.
 */
#include "providers/provider/bailian.h"

#include <boost/json.hpp>
#include <set>

#include "base/kernel/text.h"

namespace zolvex::provider::bailian {
namespace {

namespace json = boost::json;

constexpr char kVideoPath[] = "/api/v1/services/aigc/video-generation/video-synthesis";
constexpr char kImagePath[] = "/api/v1/services/aigc/multimodal-generation/generation";

// The character before the suffix must be a dot, so with name "a.com" the host "x.a.com" matches
// and "xa.com" does not. An empty name is refused first, because every string ends with the empty
// string.
bool IsHostOrSubHost(std::string_view host, std::string_view name) {
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

// The video flag alone decides capability, endpoint type, API path and model_type, so these four
// cannot disagree.
Model Extended(std::string id, std::string display_name, bool video, json::object extra) {
  Model m;
  m.id = std::move(id);
  m.display_name = std::move(display_name);
  m.provider = kProviderID;
  const char* kind = video ? "video" : "image";
  m.capability = {kind};
  m.supported_endpoint_types = {kind};
  m.api_path = video ? kVideoPath : kImagePath;
  m.metadata["source"] = "extended";
  m.metadata["model_type"] = video ? "video_generation" : "image_generation";
  // Extra entries are written last, so one named "source" or "model_type" would replace the value
  // set above.
  for (auto& entry : extra) m.metadata[entry.key()] = std::move(entry.value());
  return m;
}

json::object Mode(std::string_view mode) { return {{"generation_mode", mode}}; }

// The order here is the order callers receive. A model with one mode carries a generation_mode
// string, while one with several carries a generation_modes array; a reader of the metadata has to
// handle both keys.
std::vector<Model> ExtendedModels() {
  std::vector<Model> models;
  models.push_back(
      Extended("happyhorse-1.1-t2v", "HappyHorse 1.1 文生视频", true, Mode("text_to_video")));
  models.push_back(
      Extended("happyhorse-1.1-i2v", "HappyHorse 1.1 图生视频", true, Mode("image_to_video")));
  models.push_back(Extended("happyhorse-1.1-r2v", "HappyHorse 1.1 参考视频生成", true,
                            Mode("reference_to_video")));
  models.push_back(
      Extended("happyhorse-1.0-video-edit", "HappyHorse 1.0 视频编辑", true, Mode("video_edit")));
  models.push_back(
      Extended("wan2.7-t2v-2026-06-12", "万相 2.7 文生视频", true, Mode("text_to_video")));
  models.push_back(
      Extended("wan2.7-i2v-2026-04-25", "万相 2.7 图生视频", true, Mode("image_to_video")));
  models.push_back(
      Extended("wan2.7-r2v-2026-06-12", "万相 2.7 参考视频生成", true, Mode("reference_to_video")));
  // Several modes under one id, hence the array form instead of Mode().
  models.push_back(Extended(
      "kling/kling-v3-omni-video-generation", "可灵 V3 Omni 视频生成", true,
      {{"resolution", "up to 4K"},
       {"duration", "3-15s"},
       {"generation_modes",
        json::array{"text_to_video", "image_to_video", "reference_to_video", "video_edit"}}}));
  models.push_back(
      Extended("kling/kling-v3-video-generation", "可灵 V3 视频生成", true,
               {{"resolution", "720P-4K"},
                {"duration", "3-15s"},
                {"generation_modes", json::array{"text_to_video", "image_to_video"}}}));
  models.push_back(Extended("pixverse/pixverse-c1-t2v", "爱诗 C1 文生视频", true,
                            {{"generation_mode", "text_to_video"},
                             {"recommended", "action scenes, effects"},
                             {"duration", "1-15s"}}));
  models.push_back(Extended("pixverse/pixverse-v6-t2v", "爱诗 V6 文生视频", true,
                            {{"generation_mode", "text_to_video"},
                             {"recommended", "general purpose"},
                             {"duration", "1-15s"}}));
  // The metadata says deprecated while the flag stays false: the model
  // still works, the provider only recommends its successor.
  models.push_back(
      Extended("pixverse/pixverse-v5.6-t2v", "爱诗 V5.6 文生视频", true,
               {{"generation_mode", "text_to_video"}, {"deprecated", "recommend upgrade to v6"}}));
  models.push_back(Extended("pixverse/pixverse-c1-it2v", "爱诗 C1 图生视频", true,
                            {{"generation_mode", "image_to_video"}, {"duration", "1-15s"}}));
  models.push_back(Extended("pixverse/pixverse-v6-it2v", "爱诗 V6 图生视频", true,
                            {{"generation_mode", "image_to_video"}, {"duration", "1-15s"}}));
  models.push_back(
      Extended("pixverse/pixverse-v5.6-it2v", "爱诗 V5.6 图生视频", true, Mode("image_to_video")));
  models.push_back(Extended(
      "vidu/viduq3-pro_text2video", "Vidu Q3 Pro 文生视频", true,
      {{"generation_mode", "text_to_video"}, {"resolution", "540P-1080P"}, {"duration", "1-16s"}}));
  models.push_back(Extended(
      "vidu/viduq3-turbo_text2video", "Vidu Q3 Turbo 文生视频", true,
      {{"generation_mode", "text_to_video"}, {"resolution", "540P-1080P"}, {"duration", "1-16s"}}));
  models.push_back(Extended(
      "vidu/viduq2_text2video", "Vidu Q2 文生视频", true,
      {{"generation_mode", "text_to_video"}, {"resolution", "540P-1080P"}, {"duration", "1-10s"}}));
  // Image models pass no extras, so their metadata holds just source and model_type.
  models.push_back(Extended("qwen-image-3.0-pro", "通义千问图像 3.0 Pro", false, {}));
  models.push_back(Extended("wan2.7-image-pro", "万相图像 2.7 Pro", false, {}));
  return models;
}

}  // namespace

// The names come from compile-time macros and are passed by position, so their order must follow
// the fields of Hosts. The static is initialised once, on first use, and that is thread-safe.
const Hosts& DefaultHosts() {
  static const Hosts hosts{ZOLVEX_BAILIAN_DASHSCOPE_HOST, ZOLVEX_BAILIAN_REGIONAL_PREFIX,
                           ZOLVEX_BAILIAN_CLOUD_DOMAIN, ZOLVEX_BAILIAN_MAAS_HOST,
                           ZOLVEX_BAILIAN_US_MARKER};
  return hosts;
}

// Match compares byte by byte, so configured names are trimmed and lower-cased up front. A name
// made of blanks becomes empty, which switches off the rule in Match that needs it.
Discovery::Discovery(Hosts hosts) : hosts_(std::move(hosts)) {
  for (std::string* name : {&hosts_.dashscope_host, &hosts_.regional_prefix, &hosts_.cloud_domain,
                            &hosts_.maas_host, &hosts_.us_marker}) {
    *name = ToLowerAscii(Trim(*name));
  }
}

std::vector<Model> Discovery::AdditionalModels(const DiscoveryConfig&) const {
  std::vector<Model> kept;
  std::set<std::string, std::less<>> seen;
  for (Model& m : ExtendedModels()) {
    // The first model with an id wins and list order is kept. The set stores its own copy of the
    // id, so moving the model afterwards leaves the set intact.
    if (seen.insert(m.id).second) kept.push_back(std::move(m));
  }
  return kept;
}

ProviderMetadata Discovery::GetMetadata() const {
  return {"bailian",
          "1.0.0",
          "Alibaba Cloud Bailian (DashScope) extended model discovery",
          "Zolvex",
          {"cn-beijing", "ap-southeast-1", "us-east-1"}};
}

// A URL without a usable host never matches. Otherwise one of three rules suffices: the dashscope
// host or a subdomain of it, a regional host, or the maas host or a subdomain of it.
bool Discovery::Match(std::string_view base_url, const HeaderMap&) const {
  const std::optional<std::string> host = BaseAddressHost(base_url);
  if (!host || host->empty()) return false;
  if (IsHostOrSubHost(*host, hosts_.dashscope_host)) return true;
  // Both parts must be configured: an empty prefix would accept every host under the cloud domain.
  // With prefix "p-" and domain "d.com", "p-x.d.com" matches, while "x.d.com" lacks the prefix and
  // "p-xd.com" lacks the dot before the domain.
  if (!hosts_.regional_prefix.empty() && !hosts_.cloud_domain.empty() &&
      host->starts_with(hosts_.regional_prefix) && host->ends_with("." + hosts_.cloud_domain)) {
    return true;
  }
  return IsHostOrSubHost(*host, hosts_.maas_host);
}

}  // namespace zolvex::provider::bailian
