// The expected cost of one generation target under a price table, with the
// Chinese sentence that explains it, and the sum of several estimates. A
// quote never fails: a target the table cannot price gets an estimate
// without an amount whose text names what is missing, and a cost that
// depends on usage gets a usage estimate. Amounts are exact decimals
// rounded to 4 places half away from zero.
//
// Pure functions, safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/pricing/decimal.h"
#include "providers/pricing/table.h"

namespace zolvex::pricing {

struct Target {
  std::string kind;     // "image", "video" or "audio"
  std::string size;     // tier word, width x height, "" or "auto"
  std::string quality;  // "", "auto" or "any" for the table's choice
  bool layers = false;  // a layer split, priced per layer
  int64_t count = 0;    // outputs; below 1 counts as 1
  int64_t reference_images = 0;
  int64_t reference_videos = 0;
  std::string resolution;
  double seconds = 0;  // 0 or less: the model decides
  int64_t characters = 0;
};

struct Estimate {
  std::optional<Decimal> amount;   // "amount", null when absent
  bool approx = false;             // "approx", omitted when false
  std::string label;               // "label", omitted when empty
  bool variable = false;           // "variable", omitted when false
  std::string basis;               // "basis"
  std::string text;                // "text"
  std::optional<Decimal> reserve;  // "reserve", omitted when absent
};

struct Summary {
  Decimal amount;       // "amount"
  int64_t priced = 0;   // "priced"
  int64_t unknown = 0;  // "unknown"
  bool approx = false;  // "approx", omitted when false
  std::string text;     // "text"
};

Estimate Quote(const std::optional<Table>& table, const Target& target);
Summary Summarize(const std::vector<Estimate>& estimates);

boost::json::value EstimateToJson(const Estimate& estimate);
boost::json::value SummaryToJson(const Summary& summary);

// The number texts: the shortest plain decimal; "¥" and the value rounded
// to 4 places; and for totals of 1 or more, rounded to 2 places.
std::string number(const Decimal& x);
std::string yuan(const Decimal& x);
std::string total(const Decimal& x);

}  // namespace zolvex::pricing
