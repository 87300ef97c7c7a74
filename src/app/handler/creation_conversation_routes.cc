/*
 * Turns four requests on conversations into single calls on the conversation service. Each handler
 * gets its user from ConversationUser, which judges the store before the user, then reads its own
 * input, calls the service once and writes the record or the failure. A helper that returns false
 * or nullopt has already written the answer, so the handler must return at once and write nothing
 * more. Errors of the service go through FailConversation, bad input through FailArgument.
 */
#include "app/handler/creation_conversation_routes.h"

#include <boost/json.hpp>
#include <string>
#include <utility>

#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "system/http/envelope.h"
#include "workbench/conversation/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

using ConversationService = std::shared_ptr<const conversation::Service>;

constexpr char kConversationUnavailable[] = "创作对话存储不可用";

// The service and its store are there and the store reaches the database;
// otherwise the failure is written.
bool ConversationReady(http::Request& r, http::ResponseWriter& w,
                       const conversation::Service* service) {
  // The null test stands first, so Available() is not called without a service.
  if (service != nullptr && service->Available()) return true;
  http::WriteFailure(r, w, 503, 503, "unavailable", kConversationUnavailable);
  return false;
}

// A conversation error keeps its status, reason and message; a status that
// is no failure is a fault of ours.
void FailConversation(http::Request& r, http::ResponseWriter& w, const Error& err) {
  // Null here means the error is of another type, which the general service mapping answers.
  const conversation::Error* e = err.As<conversation::Error>();
  if (e == nullptr) return http::FailService(r, w, err);
  // 400 and 599 themselves pass; an error with status 200 or 600 is answered as a 500 instead.
  if (e->status < 400 || e->status > 599) return http::FailInternal(r, w, 500, &err);
  std::string reason = Trim(e->reason);
  if (reason.empty()) reason = ReasonForStatus(e->status);
  // Trimming only decides whether the message is blank. One with text in it goes out with its
  // outer spaces, while the reason above goes out trimmed.
  std::string message =
      TrimSpace(e->message).empty() ? http::DefaultMessageForStatus(e->status) : e->message;
  http::WriteFailure(r, w, e->status, e->status, reason, message);
}

void FailArgument(http::Request& r, http::ResponseWriter& w, std::string_view message) {
  http::WriteFailure(r, w, 400, 400, "invalid_argument", message);
}

// The defaults stand for members left out: revision 0 and no document.
struct WriteBody {
  int64_t expected_revision = 0;
  std::string document;  // the raw document, "" when left out
};

// {"expectedRevision": integer, "document": any JSON}; other members are
// ignored.
std::optional<WriteBody> DecodeWriteBody(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  if (!parsed) return std::nullopt;
  WriteBody out;
  // A revision that is missing or null stays 0.
  if (const bj::value* rev = parsed->if_contains("expectedRevision"); rev && !rev->is_null()) {
    // Only the kind is judged here: "1" and 1.5 are refused, but -1 passes and is left to the
    // service.
    if (!rev->is_int64()) return std::nullopt;  // a fraction, a text, or past 64 bits
    out.expected_revision = rev->get_int64();
  }
  // A document given as null becomes the text "null", so it stays distinct from one left out.
  if (const bj::value* doc = parsed->if_contains("document")) out.document = WriteJson(*doc);
  return out;
}

// The acting user, after the readiness check; nullopt once a failure is
// written.
std::optional<model::User> ConversationUser(http::Request& r, http::ResponseWriter& w,
                                            const Services* services,
                                            const conversation::Service* service) {
  // This check also makes it valid for the handlers to use `conversations` without a null test of
  // their own.
  if (!ConversationReady(r, w, service)) return std::nullopt;
  if (services == nullptr || services->scope == nullptr) {
    http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    return std::nullopt;
  }
  return ActingUser(r, w, *services);
}

}  // namespace

void RegisterCreationConversationRoutes(http::Group& api, const Services* services,
                                        ConversationService conversations) {
  // The handlers hold a share of the conversation service, but only a plain pointer to `services`.
  api.Get("/creation-conversations",
          [services, conversations](http::Request& r, http::ResponseWriter& w) {
            auto user = ConversationUser(r, w, services, conversations.get());
            if (!user) return;
            auto got = conversations->List(user->id);
            if (!got) return FailConversation(r, w, got.error());
            http::Ok(r, w, conversation::ListResultValue(*got));
          });
  api.Get("/creation-conversations/:id",
          [services, conversations](http::Request& r, http::ResponseWriter& w) {
            auto user = ConversationUser(r, w, services, conversations.get());
            if (!user) return;
            auto got = conversations->Get(user->id, r.Param("id"));
            if (!got) return FailConversation(r, w, got.error());
            http::Ok(r, w, conversation::RecordValue(*got));
          });
  api.Put("/creation-conversations/:id",
          [services, conversations](http::Request& r, http::ResponseWriter& w) {
            auto user = ConversationUser(r, w, services, conversations.get());
            if (!user) return;
            // Read only once the user is known, so a call refused for its store or user does not
            // get this far.
            auto body = r.ReadBody(kConversationBodyLimit);
            if (!body) return FailArgument(r, w, "请求体过大或无法读取");
            std::optional<WriteBody> write = DecodeWriteBody(*body);
            if (!write) return FailArgument(r, w, "请求体无效");
            auto got = conversations->Put(user->id, r.Param("id"), write->expected_revision,
                                          write->document);
            if (!got) return FailConversation(r, w, got.error());
            http::Ok(r, w, conversation::RecordValue(*got));
          });
  api.Delete("/creation-conversations/:id",
             [services, conversations](http::Request& r, http::ResponseWriter& w) {
               auto user = ConversationUser(r, w, services, conversations.get());
               if (!user) return;
               int64_t expected = 0;
               // A missing, empty or blank value leaves 0; " 1 " is read as 1, and "abc" is
               // refused before the service is called.
               std::string given = Trim(r.Query("expectedRevision").value_or(""));
               if (!given.empty()) {
                 std::optional<int64_t> parsed = ParseDecimalInt(given);
                 if (!parsed) return FailArgument(r, w, "对话版本无效");
                 expected = *parsed;
               }
               auto got = conversations->Delete(user->id, r.Param("id"), expected);
               if (!got) return FailConversation(r, w, got.error());
               http::Ok(r, w, conversation::RecordValue(*got));
             });
}

}  // namespace zolvex::handler
