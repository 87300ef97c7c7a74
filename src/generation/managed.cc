/*
 * Tells managed work by one preset channel id, which may stand in either the credential reference
 * or the channel id, blanks around it ignored. The base URL takes no part in the decision.
 */
#include "generation/managed.h"

#include "generation/types.h"
#include "kernel/text.h"
#include "providerpreset/managed_service.h"

namespace zolvex::generation {

bool IsManagedChannel(std::string_view channel_id, std::string_view credential_ref,
                      std::string_view) {
  return Trim(credential_ref) == providerpreset::kManagedChannelID ||
         Trim(channel_id) == providerpreset::kManagedChannelID;
}

bool IsManagedTaskInput(std::string_view input_json) {
  auto input = ParseInput(input_json);
  if (!input) return false;
  return IsManagedChannel(input->config.channel_id, input->config.credential_ref,
                          input->config.base_url);
}

}  // namespace zolvex::generation
