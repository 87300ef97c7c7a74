/*
 * Both settlement readers walk from the reply down its chain of nested "data" objects, and each
 * field keeps the first text it meets, so one field may come from the outer level and the other
 * from a deeper one. The job id reader tries its sources in a fixed order instead, headers before
 * body, and passes over blank ones. Absence is reported as an empty optional or an empty id, not
 * as an error.
 */
#include "providers/generation/transport/managed_receipts.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// nullptr ends the callers' walk. The result points into `o`, so the parsed document has to
// outlive it.
const json::object* DataObject(const json::object& o) {
  const json::value* v = JsonFind(o, "data");
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace

ZolvexVideoSettlement ExtractZolvexVideoSettlement(const json::object& reply) {
  ZolvexVideoSettlement out;
  for (const json::object* level = &reply; level != nullptr; level = DataObject(*level)) {
    if (!out.usage_state) {
      if (auto s = JsonString(*level, "usage_state")) out.usage_state = Trim(*s);
    }
    if (!out.reconcile_deadline) {
      if (auto s = JsonString(*level, "reconcile_deadline")) out.reconcile_deadline = Trim(*s);
    }
  }
  return out;
}

ZolvexImageSettlement ExtractZolvexImageSettlement(const json::object& body) {
  ZolvexImageSettlement out;
  for (const json::object* level = &body; level != nullptr; level = DataObject(*level)) {
    if (!out.billing_state) out.billing_state = JsonString(*level, "billing_state");
    if (!out.reconcile_deadline) out.reconcile_deadline = JsonString(*level, "reconcile_deadline");
  }
  return out;
}

ZolvexVideoSettlement ExtractZolvexVideoSettlementBytes(std::string_view body) {
  if (body.empty()) return {};
  auto parsed = ParseJsonObject(body);
  if (!parsed) return {};
  return ExtractZolvexVideoSettlement(*parsed);
}

std::string ExtractZolvexImageJobID(const outbound::Headers* headers, std::string_view body) {
  if (headers != nullptr) {
    std::string id = Trim(headers->Get("X-Image-Job-Id"));
    if (!id.empty()) return id;
    std::string location = Trim(headers->Get("Location"));
    constexpr std::string_view kJobs = "/images/jobs/";
    if (size_t at = location.find(kJobs); at != std::string::npos) {
      std::string_view rest = std::string_view(location).substr(at + kJobs.size());
      // For "/v1/images/jobs/abc?x=1" the rest starts as "abc?x=1"; there is no '/', and substr
      // clamps npos, so it stays whole until the cut at '?' leaves "abc".
      rest = rest.substr(0, rest.find('/'));
      rest = rest.substr(0, rest.find('?'));
      id = Trim(rest);
      if (!id.empty()) return id;
    }
  }
  auto parsed = ParseJsonObject(body);
  if (!parsed) return "";
  // Outermost first, and both keys are tried on one level before the next: a top-level job_id
  // beats a task_id under "data".
  std::vector<const json::object*> levels = {&*parsed};
  for (std::string_view key : {"data", "error"}) {
    const json::value* v = JsonFind(*parsed, key);
    if (v != nullptr && v->is_object()) levels.push_back(&v->get_object());
  }
  for (const json::object* level : levels) {
    for (std::string_view key : {"task_id", "job_id"}) {
      if (auto s = JsonString(*level, key)) {
        std::string id = Trim(*s);
        if (!id.empty()) return id;
      }
    }
  }
  return "";
}

}  // namespace zolvex::generation
