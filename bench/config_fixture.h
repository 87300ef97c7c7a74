// The provider configuration a heavy user's settings hold, of a chosen
// size; shared by the benchmarks that read it.
#pragma once

#include <fmt/format.h>

#include <string>

#include "base/kernel/json.h"

namespace zolvex::bench {

// A configuration of about `bytes` bytes: channels with keys, headers,
// model lists and capability profiles, as a heavy user's settings hold.
inline std::string MakeConfig(size_t bytes) {
  boost::json::array channels;
  size_t size = 0;
  for (int c = 0; size < bytes; ++c) {
    boost::json::array models, profiles;
    for (int m = 0; m < 20; ++m) {
      std::string id = fmt::format("model-{}-{}", c, m);
      models.emplace_back(id);
      profiles.emplace_back(boost::json::object{
          {"model", id},
          {"capability", m % 2 ? "image" : "video"},
          {"protocol", "openai-image"},
          {"capabilityConfig",
           boost::json::object{
               {"version", "v1"},
               {"image",
                boost::json::object{{"sizes", boost::json::array{"1024x1024", "1536x1024"}},
                                    {"maxImages", 4}}}}}});
    }
    boost::json::object channel{
        {"id", fmt::format("channel-{}", c)},
        {"name", fmt::format("Channel {}", c)},
        {"baseUrl", fmt::format("https://api{}.example.com/v1", c)},
        {"apiKey", fmt::format("sk-{:040d}", c)},
        {"headers", boost::json::array{boost::json::object{{"name", "X-Org"}, {"value", "org"}}}},
        {"models", std::move(models)},
        {"modelProfiles", std::move(profiles)}};
    size += zolvex::WriteJson(channel).size();
    channels.emplace_back(std::move(channel));
  }
  return zolvex::WriteJson(boost::json::object{{"channels", std::move(channels)}});
}

}  // namespace zolvex::bench
