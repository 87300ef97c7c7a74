// The streamed text routes of text tasks, under "/api": POST and GET
// "/tasks/:id/text-deltas" write one delta and read the deltas after a
// cursor, GET "/tasks/:id/text-events" follows them live as a server-sent
// event stream, and POST "/tasks/:id/text-replay-complete" ends a task
// whose text the page keeps with its whole text.
//
// Event stream. After ": connected" come one "progress" event, then every
// delta after the cursor as a "delta" event whose "id:" line is its
// sequence, so a reconnecting client resumes with Last-Event-ID. The
// stream polls every kTextEventsPoll and writes ": heartbeat" every
// kTextEventsKeepAlive, both on the services' clock; a "terminal" event
// with the whole read ends it once the task has ended, an "error" event
// when a later read fails, and the request's context when the client goes.
//
// Each handler runs on its request's thread; a stream blocks only its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/handler/services.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "system/http/router.h"

namespace zolvex::handler {

inline constexpr Duration kTextEventsPoll = std::chrono::milliseconds(750);
inline constexpr Duration kTextEventsKeepAlive = std::chrono::seconds(15);
inline constexpr char kTextReplayCursorRefusal[] = "after 或 Last-Event-ID 必须是非负整数";
inline constexpr char kTextEventsUnavailable[] = "任务文本流不可用";

void RegisterTaskTextReplayRoutes(http::Group& api, const Services* services);

// The read cursor from "after" and Last-Event-ID (each empty or absent, or
// a decimal integer of 64 bits that is not negative, a leading "+"
// allowed): the larger of the two, 0 when neither is given; nullopt when
// either is malformed.
std::optional<int64_t> TextReplayCursor(std::optional<std::string_view> after,
                                        std::string_view last_event_id);

}  // namespace zolvex::handler
