// Route attempts of the service's tasks: the route bookkeeping over the
// service's one router, the route store of the repository and the task
// codec of the data folder, and the capability check that admission and a
// route switch share.
#include <boost/json.hpp>
#include <memory>
#include <string_view>

#include "app/app/generation_road.h"
#include "app/app/task_road.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/localcrypto/task_codec.h"
#include "providers/generation/capability_resolve.h"
#include "providers/generation/task_capability.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "providers/modelcatalog/routing/logical_model_routes.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "store/repository/catalogue/channel_models.h"
#include "tasks/mediaattempt/service.h"

namespace zolvex::app {

Status ValidateTaskInputCapability(const GenerationRoad& road, const repository::Repository& repo,
                                   boost::json::object& input) {
  generation::VideoCapabilityResolver video = [&road, repo](const Context& ctx,
                                                            generation::Input& in) {
    return generation::ResolveVideoCapability(
        ctx, repo, [&road] { return road.ReadLocalModelConfig(); }, in);
  };
  modelcatalog::ChannelModelLookup channel_model = [repo](std::string_view channel_id,
                                                          std::string_view key) {
    return repository::ChannelModelByKey(repo, channel_id, key);
  };
  // The configuration as it is now: a task on one of its channels is held
  // to the limits it keeps for the model. One that cannot be read here was
  // readable when admission took the channel's key from it, or the task
  // gave an address of its own; either way the request's document stands.
  generation::StoredCapabilityLookup stored =
      [&road](const boost::json::object& config) -> Result<std::optional<boost::json::value>> {
    auto document = road.ReadLocalModelConfig();
    if (!document) return std::optional<boost::json::value>();
    auto found = modelcatalog::LocalModelCapabilityConfig(*document, config);
    if (!found) return std::optional<boost::json::value>();
    return std::move(*found);
  };
  return generation::ValidateTaskCapability(input, video, channel_model, stored);
}

Status ApplyRoutedLocalChannel(const GenerationRoad& road, boost::json::object& input) {
  boost::json::value* config = input.if_contains("config");
  if (config == nullptr || !config->is_object()) return Ok();
  if (Trim(StringValue(config->get_object().if_contains("channelId"))).empty()) return Ok();
  if (!modelcatalog::NamesLocalChannel(config->get_object())) return Ok();
  ZX_ASSIGN_OR_RETURN(std::string document, road.ReadLocalModelConfig());
  if (document.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(bool applied,
                      modelcatalog::ApplyLocalChannelCredentials(config->get_object(), document));
  (void)applied;
  return Ok();
}

task::RouteBookkeeping ServiceRouteBookkeeping(const ServiceOptions& o, const GenerationRoad& road,
                                               const repository::Repository& repo) {
  const GenerationRoad* gen = &road;
  task::RouteBookkeeping b;
  b.repo = repo;
  // The service's router is made with it and never replaced, so the
  // bookkeeping only borrows it.
  b.router = std::shared_ptr<const modelcatalog::Router>(&o.logical_models->router(),
                                                         [](const modelcatalog::Router*) {});
  b.store = std::make_shared<const modelcatalog::RepoRouteStore>(repo);
  const localcrypto::TaskCodec codec{o.data_dir.string()};
  b.hooks.codec.Decrypt = [codec](std::string_view text) { return codec.DecryptInputJSON(text); };
  // A route switch names the next channel by id; a channel of the user's
  // configuration gets its keys from there before the input is sealed.
  b.hooks.codec.ProtectSecrets = [codec, gen](boost::json::value& v) -> Status {
    if (v.is_object()) ZX_RETURN_IF_ERROR(ApplyRoutedLocalChannel(*gen, v.get_object()));
    return codec.Protect(v);
  };
  b.hooks.codec.ValidateCapability = [gen, repo](const boost::json::object& input) -> Status {
    // The check may pin values into the input; the selector's copy stays
    // as the route switch made it.
    boost::json::object checked = input;
    ZX_RETURN_IF_ERROR(ApplyRoutedLocalChannel(*gen, checked));
    return ValidateTaskInputCapability(*gen, repo, checked);
  };
  // A throttled image refusal goes again as the same frozen request under
  // a new attempt's key; managed work stays where it was sent.
  b.hooks.retry_rejected_image = [gen](model::Task& task, const model::RouteAttempt& rejected,
                                       const Error& err) {
    return gen->MediaAttempts().RetryRejectedImageAttempt(task, rejected, err);
  };
  // The credential of the configuration the image recovery would take the
  // task up with: the stored input's, completed from its latest attempt,
  // frozen request and channel.
  b.hooks.image_recovery_credential = [gen](const model::Task& task) -> std::optional<std::string> {
    const auto resolved = gen->MediaAttempts().ResolveImageRecoveryConfig(task);
    std::string ref = Trim(resolved.config.credential_ref);
    if (!ref.empty()) return ref;
    return gen->MediaAttempts().ImageRecoveryCredential(task);
  };
  b.hooks.managed_submission = [gen](const model::ImageSubmission& submission,
                                     const model::Task& task) {
    return gen->MediaAttempts().IsManagedImageSubmission(submission, task);
  };
  b.clock = &road.clock();
  return b;
}

}  // namespace zolvex::app
