/*
 * Reads a request's "replay" entry as a yes or no, and wraps the store's sweep in a loop
 * description that the runtime runs later.
 */
#include "app/app/text_replay.h"

#include <boost/json.hpp>
#include <cctype>
#include <string>

#include "app/app/application.h"
#include "base/kernel/text.h"
#include "tasks/textreplay/service.h"

namespace zolvex::app {

bool IsTextReplayTaskRequest(const boost::json::object* input) {
  if (input == nullptr) return false;
  const boost::json::value* v = input->if_contains("replay");
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  // Numbers, null, arrays and objects end here as false, so 1 does not count as true.
  if (!v->is_string()) return false;
  std::string text = Trim(v->as_string());
  // std::tolower needs a value in unsigned char range, and char may be signed.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text == "true";
}

LoopSpec TextReplayCleanupLoop(textreplay::Service* replay, Logger log) {
  return LoopSpec{
      "text replay cleanup",
      Duration::zero(),
      kTextReplayCleanupPeriod,
      [replay, log = std::move(log)](const Context&) {
        // The failure stops here as a warning.
        if (auto swept = replay->Sweep(); !swept) {
          log.WithComponent("app").Warn("text replay cleanup failed: " + swept.error().Text());
        }
      },
      {}};
}

}  // namespace zolvex::app
