// Readers of the managed service's bookkeeping in provider replies: the
// settlement state of a video job (usage state and reconcile deadline), the
// id of an image job, which the call log and the receipt observer store on
// the task so that recovery can query the job later, and the billing
// settlement of an image job as that query answers it.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "system/outbound/http.h"

namespace zolvex::generation {

struct ZolvexVideoSettlement {
  std::optional<std::string> usage_state;
  std::optional<std::string> reconcile_deadline;
};
// The first text "usage_state" and "reconcile_deadline" of the reply or of
// its nested "data" objects, trimmed (a blank text still counts as found).
ZolvexVideoSettlement ExtractZolvexVideoSettlement(const boost::json::object& reply);
// Both absent for an empty body or one that is not a JSON object.
ZolvexVideoSettlement ExtractZolvexVideoSettlementBytes(std::string_view body);

// The managed image job id from "X-Image-Job-Id", a "Location" under
// "/images/jobs/", or "task_id"/"job_id" of the body, its "data" or its
// "error"; "" when none.
std::string ExtractZolvexImageJobID(const outbound::Headers* headers, std::string_view body);

struct ZolvexImageSettlement {
  std::optional<std::string> billing_state;
  std::optional<std::string> reconcile_deadline;
  // A billing state was found; a deadline alone is no settlement.
  bool found() const { return billing_state.has_value(); }
};
// The first text "billing_state" and "reconcile_deadline" of the body or of
// its nested "data" objects, as sent (the caller normalises them); values
// of another type are passed over.
ZolvexImageSettlement ExtractZolvexImageSettlement(const boost::json::object& body);

}  // namespace zolvex::generation
