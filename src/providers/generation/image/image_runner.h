// The image task runner: one image request of the executor, sent to the
// provider family its configuration names. The managed service, the
// declared protocol adapters (Seedream through the Ark image interface,
// Grok Images, any other interface) and the built-in OpenAI Images client
// are tried in that order; only the last is built here, the others are
// steps handed in by the caller. A step that is not handed in fails with a
// RequestPreparationError naming it before anything is sent.
//
// The runner keeps no state and sends at most one request of its own; any
// thread may call it.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/executor.h"
#include "providers/generation/types.h"
#include "providers/protocol/adapter.h"

namespace zolvex::generation {

// The image families that other parts of the application run, held by
// reference; a step left null fails by name before anything is sent.
struct ImageRunnerSteps {
  const ManagedImageRunner* managed_image = nullptr;
  // Runs Seedream (re-routed to the Ark image interface), Grok Images and
  // any other declared interface.
  const DeclaredProtocolRunner* declared = nullptr;
};

// The image runner over its steps, which outlive it.
class ProviderImageRunner final : public ImageRunner {
 public:
  explicit ProviderImageRunner(ImageRunnerSteps steps) : steps_(steps) {}
  Result<JsonMap> RunImage(const Context& ctx, Input& input) const override;

 private:
  ImageRunnerSteps steps_;
};

// The Ark image interface Seedream models are re-routed to.
inline constexpr std::string_view kArkImageInterface = "volcengine-ark-image";

// {"mode": "image", "images": [{"dataUrl": ...}], "usage": ... when given}.
Result<JsonMap> RunImageTask(const Context& ctx, Input& input, const ImageRunnerSteps& steps);

// The result images of an OpenAI-style image answer: base64 data as a data
// URL labelled by the type its bytes sniff as (PNG when they tell nothing),
// else the link. "接口没有返回图片" for an empty list, "接口没有返回可用图片"
// when no item is usable.
zolvex::Result<boost::json::array> ImageDataURLs(const boost::json::value& response);

// The base address a Seedream request re-routed to the Ark image interface
// uses: "/v1" appended unless the base is raw, already ends with an API
// prefix, does not parse, or is one of the two public Ark hosts.
std::string SeedreamArkImageBaseURL(std::string_view base_url);

}  // namespace zolvex::generation
