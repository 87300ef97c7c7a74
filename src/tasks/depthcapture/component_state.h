// The state of the depth runtime's downloadable components as the settings
// page reads it. Kept apart from the service so the desktop shell can name
// it without the installer's headers.
#pragma once

#include <cstdint>
#include <string>

namespace zolvex::depthcapture {

struct ComponentState {
  // not_installed, unsupported, downloading, installing, paused, error, ready
  std::string status;
  std::string variant;  // mps, cpu or cuda
  std::string data_dir;
  int64_t download_bytes = 0;
  int64_t required_bytes = 0;
  uint64_t free_bytes = 0;
  int64_t downloaded_bytes = 0;
  std::string error;
};
// lowerCamelCase keys; "error" left out when empty.
std::string ComponentStateJson(const ComponentState& s);

}  // namespace zolvex::depthcapture
