// The opening steps whose services are not part of this build yet, by
// their place in the opening order. Open skips them; the routes they would
// serve answer 503 "unavailable" meanwhile.
#pragma once

#include <string_view>

namespace zolvex::bootstrap {

struct LaterStep {
  int step;
  std::string_view what;
};

inline constexpr LaterStep kLaterSteps[] = {
    {23, "local facade's task and generation ports (its project list is Service::ListProjects)"},
};

}  // namespace zolvex::bootstrap
