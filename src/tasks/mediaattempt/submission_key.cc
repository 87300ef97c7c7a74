/*
 * Hashes a route attempt's ids into its key and layers both on a context, from which the two
 * readers at the end take them back.
 */
#include "tasks/mediaattempt/submission_key.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/kernel/text.h"
#include "providers/generation/transport/http.h"

namespace zolvex::mediaattempt {
namespace {

// Context values are looked up by type, so the id and the key each need their own struct.
struct AttemptValue {
  std::string attempt_id;
};
struct KeyValue {
  std::string key;
};

}  // namespace

std::string SubmissionKey(std::string_view task_id, std::string_view attempt_id) {
  std::string name;
  name.reserve(task_id.size() + 1 + attempt_id.size());
  name.append(task_id).append(":").append(attempt_id);
  boost::uuids::name_generator_sha1 generate(boost::uuids::ns::oid());
  return boost::uuids::to_string(generate(name.data(), name.size()));
}

// The id is trimmed first, so " A " and "A" give one key, while task_id is hashed as it stands. A
// blank id keeps whatever attempt ctx already carries.
Context WithAttempt(const Context& ctx, const model::RouteAttempt& attempt) {
  std::string id = Trim(attempt.id);
  if (id.empty()) return ctx;
  std::string key = SubmissionKey(attempt.task_id, id);
  Context out = ctx.WithValue(AttemptValue{id}).WithValue(KeyValue{key});
  return generation::WithSubmissionKey(out, key);
}

std::string AttemptFromContext(const Context& ctx) {
  const auto* v = ctx.Value<AttemptValue>();
  return v ? v->attempt_id : std::string();
}

// Reads only the KeyValue bound by WithAttempt; a key set through generation::WithSubmissionKey
// alone is not seen here.
std::string SubmissionKeyFromContext(const Context& ctx) {
  const auto* v = ctx.Value<KeyValue>();
  return v ? v->key : std::string();
}

}  // namespace zolvex::mediaattempt
