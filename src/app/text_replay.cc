/*
 * Tells whether a task input asks for text replay, and connects the service to an optional replay
 * store. BuildTextReplay runs the factory from the options and has to come before the other
 * members can do any work. They reach the store through TextReplay and get a NotBuilt error while
 * there is none.
 */
#include "app/text_replay.h"

#include <boost/json.hpp>
#include <cctype>
#include <string>

#include "app/service.h"
#include "kernel/text.h"

namespace zolvex::app {

bool IsTextReplayTaskRequest(const boost::json::object* input) {
  if (input == nullptr) return false;
  const boost::json::value* v = input->if_contains("replay");
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  if (!v->is_string()) return false;
  std::string text = Trim(v->as_string());
  // std::tolower is undefined for negative values, which a plain char holding a UTF-8 byte can
  // have, hence the inner cast.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text == "true";
}

// ---- The service's text replay member

void Service::BuildTextReplay() {
  if (!options_.repo || !options_.text_replay) return;
  text_replay_ = options_.text_replay(
      Repo(), [this](std::string_view user_id, std::string_view task_id, std::string_view level,
                     std::string_view message, std::string_view payload) {
        return Log(user_id, task_id, level, message, payload);
      });
}

zolvex::Result<TextReplayService*> Service::TextReplay() {
  if (!text_replay_) return Fail(NotBuilt("文本回放服务"));
  return text_replay_.get();
}

Status Service::FinalizeTaskTextReplay(std::string_view task_id, std::string_view final_status) {
  ZX_ASSIGN_OR_RETURN(TextReplayService * replay, TextReplay());
  return replay->Finalize(task_id, final_status);
}

void Service::CleanupTextReplay() {
  auto replay = TextReplay();
  // Having no replay service is no failure here, so it is not logged.
  if (!replay) return;
  if (Status swept = (*replay)->Cleanup(); !swept) {
    WriteLog("text replay cleanup failed: " + swept.error().Text());
  }
}

}  // namespace zolvex::app
