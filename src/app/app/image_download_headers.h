// The request headers of an image result fetched from the provider that
// made it: the channel's key in the form its API format expects, plus the
// channel's extra headers. They go only to the channel's own origin (scheme,
// host and port alike); a link on any other origin gets none, and the
// resumable downloader drops them on a redirect that leaves the origin.
//
// Any thread may call it; the ports are called on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/repository/core/repository.h"
#include "system/outbound/http.h"

namespace zolvex::generation {
struct Config;
}
namespace zolvex::protocol {
class Registry;
}

namespace zolvex::app {

struct ImageDownloadHeaderPorts {
  repository::Repository repo;
  // Opens the sealed secret values of a stored task input.
  std::function<Result<std::string>(std::string_view)> decrypt_task_input;
  // Opens one sealed setting value.
  std::function<Result<std::string>(std::string_view)> decrypt_setting;
  // Completes a stored configuration from the channel it names.
  std::function<Result<generation::Config>(const generation::Config&)> resolve_config;
  // The same for a task the creation service admitted on a stored channel,
  // which the local workspace resolves too; `resolve_config` when empty.
  std::function<Result<generation::Config>(const generation::Config&)> resolve_admitted_config;
  // Optional: a protocol whose adapter declares how its media are fetched
  // authorises the download that way instead of by the API format.
  std::shared_ptr<const protocol::Registry> registry;
  // The signers' clock; the real clock when null.
  const Clock* clock = nullptr;
};

// The sealed submission configuration a task input keeps under
// "imageDeliveryCipher"; empty when it has none.
Result<std::string> StoredImageDeliveryCipher(std::string_view input_json);

// None when the download carries no extra headers: another kind than
// "image", a managed or blank task input, a configuration naming no
// channel, or a URL off the channel's origin.
Result<std::optional<outbound::Headers>> ImageDownloadHeaders(const ImageDownloadHeaderPorts& ports,
                                                              std::string_view user_id,
                                                              std::string_view delivery_key,
                                                              std::string_view kind,
                                                              std::string_view url);

}  // namespace zolvex::app
