// How much of the workspace still refers to each provider protocol: the
// counts the plug-in layer asks for before a plug-in that adds protocols is
// removed or disabled. Names are exact text (case kept); a name with no
// reference is absent from the maps.
//
// Threading contract: free functions over a Repository (read only); safe
// from any thread on the root repository.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Protocol to the number of channel models (not deleted) that use it.
Result<std::map<std::string, int64_t>> ChannelModelProtocolReferences(const Repository& repo);
// Provider or protocol name to the number of open tasks naming it: queued or
// running; failed after reaching the provider (a provider request id on the
// task or in one of its call logs); cancelled with a provider request id
// while the provider-side cancellation is still requested.
Result<std::map<std::string, int64_t>> TaskProviderReferences(const Repository& repo);
// The distinct names of one task, at most two: the trimmed provider, then
// the trimmed protocol its input names when that differs.
std::vector<std::string> TaskProtocols(std::string_view provider, std::string_view input_json);
// config.interfaceType of a task input (untrimmed), or "" when the input is
// blank or does not decode to that shape.
std::string InputProtocol(std::string_view input_json);

}  // namespace zolvex::repository
