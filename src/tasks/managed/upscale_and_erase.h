// UpscaleAndErase plans, prices and admits the managed media tools' tasks:
// an upscale of an image or a video, and a smart erase (subtitles,
// watermarks) of a video, over the workspace's own resources, the managed
// account's key and the generation runtime of the call. What the service
// offers is asked live with a short bound and falls back to the built-in
// tables when it cannot be reached. A recovery of a failed tool task is the
// task package's (task::FailedVideoRecovery::RecoverTool).
//
// Built once by the workspace; every entry may be called from any thread
// at once. The entries are virtual so that the route tests can answer in
// its place.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/runtime.h"
#include "store/model/task_records.h"

namespace zolvex::asset {
class Service;
}
namespace zolvex::generation {
class RuntimeBinding;
struct SubtitleEraseRequest;
struct UpscalePorts;
struct SmartErasePorts;
}  // namespace zolvex::generation
namespace zolvex::task {
class Service;
}
namespace zolvex::upscale {
struct Request;
}

namespace zolvex::managed {

class Service;

class UpscaleAndErase {
 public:
  struct Deps {
    // The managed account whose key the tools send; without one every
    // entry that needs the key answers NotBuilt. A key that is gone counts
    // as no account, a revoked one is answered 400 with the account's own
    // text.
    const Service* account = nullptr;
    // Where the sources are read, their media facts measured on first use.
    asset::Service* resources = nullptr;
    // Puts the generation runtime of a call into its context, with the
    // call's metadata in place of any bound before. Null: a call keeps the
    // context it came with.
    const generation::RuntimeBinding* binding = nullptr;
    // The admission the confirmed tasks go through.
    const task::Service* tasks = nullptr;
  };

  explicit UpscaleAndErase(Deps deps);
  virtual ~UpscaleAndErase();
  UpscaleAndErase(const UpscaleAndErase&) = delete;
  UpscaleAndErase& operator=(const UpscaleAndErase&) = delete;

  // What the service offers for upscaling now (its modes, else the
  // built-in ones, and the video limits), for the user of the context's
  // call.
  virtual boost::json::object UpscaleCapabilities(const Context& ctx) const;
  // The service's price of a planned upscale; refusals are 400
  // "invalid_argument" with the user's text.
  virtual Result<boost::json::object> EstimateUpscale(const Context& ctx, std::string_view user_id,
                                                      const upscale::Request& request) const;
  // Admits the confirmed upscale as a task ("zadavu_image" or
  // "zadavu_video", operation "media.upscale.topaz", prompt "AI 超分").
  virtual Result<model::Task> CreateUpscale(const Context& ctx, std::string_view user_id,
                                            const upscale::Request& request) const;
  // The smart erase capability table for the user of the context's call
  // (never an error), the service's price of a checked erase request, and
  // its admission as a "zadavu_video" task whose operation and prompt
  // follow the erase kind; refusals are 400 "invalid_argument".
  virtual Result<boost::json::object> EraseCapabilities(const Context& ctx) const;
  virtual Result<boost::json::object> EstimateErase(
      const Context& ctx, std::string_view user_id,
      const generation::SubtitleEraseRequest& request) const;
  virtual Result<model::Task> CreateErase(const Context& ctx, std::string_view user_id,
                                          const generation::SubtitleEraseRequest& request) const;

 private:
  generation::UpscalePorts UpscalePorts() const;
  generation::SmartErasePorts ErasePorts() const;

  // The classes the ports point at, over deps_.
  struct Parts;

  Deps deps_;
  std::unique_ptr<const Parts> parts_;
};

}  // namespace zolvex::managed
