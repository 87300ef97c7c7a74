// HTTP dates (validators and Last-Modified): written in the fixed form
// "Sun, 06 Nov 1994 08:49:37 GMT" and read in the three forms recipients
// must accept (that one, the obsolete RFC 850 form and C's asctime form).
// Parsing is by hand, so the process locale never matters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"

namespace zolvex::http {

// Whole seconds; the fraction is dropped.
std::string FormatHttpDate(TimePoint t);
// nullopt for anything that is not one of the three forms of a real date.
std::optional<TimePoint> ParseHttpDate(std::string_view text);

}  // namespace zolvex::http
