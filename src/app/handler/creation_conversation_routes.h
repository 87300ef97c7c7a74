// The creation conversation routes: list, read, save and delete the
// creation assistant's conversations through the conversation service. A
// save names the revision it was read at; a conflict answers 409 and leaves
// what was saved in place. Without a service, or with its store unable to
// reach the database, every route answers 503 "unavailable" before the
// caller's user is looked up.
//
// The handlers keep no state; the service decides conflicts in one
// transaction per call.
#pragma once

#include <memory>

#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::conversation {
class Service;
}

namespace zolvex::handler {

// PUT bodies are read whole up to this many bytes.
inline constexpr int64_t kConversationBodyLimit = 5 * 1024 * 1024;

// GET "/creation-conversations", GET, PUT and DELETE
// "/creation-conversations/:id". `services` and `conversations` outlive the
// router; either may be null.
void RegisterCreationConversationRoutes(http::Group& api, const Services* services,
                                        std::shared_ptr<const conversation::Service> conversations);

}  // namespace zolvex::handler
