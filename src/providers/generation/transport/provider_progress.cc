/*
 * Finds a completion percentage in a provider's JSON reply and hands it to the task store. The
 * reply is parsed and then searched depth first: an object tries the progress keys on its own
 * members before it descends into the container keys, and a member counts only once its value
 * reads as a number from 0 to 100. An unreadable candidate doesn't end the search, so a usable one
 * further on still wins. No state is kept between calls.
 */
#include "providers/generation/transport/provider_progress.h"

#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/kernel/clock.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/repository/tasks/task_progress.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Order is priority: {"percent":30,"progress":40} gives 40, whatever the order of the members in
// the reply. Entries must be spelled as ProgressKey returns them, in lower case and without
// separators, or they never match.
constexpr std::array<std::string_view, 7> kProgressKeys = {
    "progress",   "progresspercent", "progresspercentage", "percent",
    "percentage", "completion",      "completionpercent"};
constexpr std::array<std::string_view, 8> kProgressContainers = {
    "data", "result", "task", "output", "operation", "response", "meta", "metadata"};
// The root is depth 0, so a progress under eight nested "data" objects is still read and one under
// nine is not. This bounds the recursion of the search.
constexpr int kMaxProgressDepth = 8;

// "Progress_Percent", "progress-percent" and "progressPercent" all read as
// "progresspercent".
std::string ProgressKey(std::string_view key) {
  std::string out;
  for (char c : ToLowerAscii(Trim(key))) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out.push_back(c);
  }
  return out;
}

std::optional<int> ProgressValue(const json::value& v) {
  double number = 0;
  bool percent = false;
  if (v.is_int64()) {
    number = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    number = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    number = v.get_double();
  } else if (v.is_string()) {
    std::string text = Trim(std::string_view(v.get_string()));
    if (text.ends_with('%')) {
      percent = true;
      text = Trim(std::string_view(text).substr(0, text.size() - 1));
    }
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // The number must fill the whole text, so "45abc" is refused and not read as 45.
    if (end != text.c_str() + text.size()) return std::nullopt;
    // strtod also reads "inf", "nan" and hexadecimal; none is a decimal.
    for (char c : text) {
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
            c == 'e' || c == 'E')) {
        return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  // The range is checked before scaling and rounding, so 100.4 is refused instead of becoming 100.
  if (!std::isfinite(number) || number < 0 || number > 100) return std::nullopt;
  // A bare number strictly between 0 and 1 is a fraction: 0.45 becomes 45. A bare 1 stays one
  // percent, and "0.45%" is already a percentage, so it rounds to 0.
  if (!percent && number > 0 && number < 1) number *= 100;
  return static_cast<int>(std::round(number));
}

std::optional<int> SearchProgress(const json::value& v, int depth) {
  if (depth > kMaxProgressDepth) return std::nullopt;
  if (v.is_object()) {
    const json::object& o = v.get_object();
    for (std::string_view want : kProgressKeys) {
      for (const auto& [key, value] : o) {
        if (ProgressKey(key) != want) continue;
        if (auto p = ProgressValue(value)) return p;
      }
    }
    for (std::string_view want : kProgressContainers) {
      for (const auto& [key, value] : o) {
        if (ProgressKey(key) != want) continue;
        if (auto p = SearchProgress(value, depth + 1)) return p;
      }
    }
    return std::nullopt;
  }
  // An array uses up a depth level as an object does, and its first element with a usable value
  // wins.
  if (v.is_array()) {
    for (const json::value& item : v.get_array()) {
      if (auto p = SearchProgress(item, depth + 1)) return p;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> ProviderProgressFromResponse(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto parsed = ParseJson(body);
  if (!parsed) return std::nullopt;
  return SearchProgress(*parsed, 0);
}

void SyncProviderTaskProgress(const repository::Repository* store, std::string_view task_id,
                              std::string_view body, const Logger& log) {
  if (store == nullptr || Trim(task_id).empty()) return;
  std::optional<int> progress = ProviderProgressFromResponse(body);
  if (!progress) return;
  Status st = repository::UpdateTaskProviderProgress(*store, task_id, *progress);
  if (!st) {
    log.WithComponent("generation")
        .Warn("provider progress sync failed: task_id=" + std::string(task_id) +
              " error=" + st.error().Text());
  }
}

}  // namespace zolvex::generation
