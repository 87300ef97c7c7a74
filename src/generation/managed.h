// Recognition of the managed service's channel and credential, which both
// go by the fixed name "zolvex". Pure; safe from any thread.
#pragma once

#include <string_view>

namespace zolvex::generation {

bool IsManagedChannel(std::string_view channel_id, std::string_view credential_ref,
                      std::string_view base_url);
// The task input's config names the managed channel or credential. A text
// that is not an input document is not managed.
bool IsManagedTaskInput(std::string_view input_json);

}  // namespace zolvex::generation
