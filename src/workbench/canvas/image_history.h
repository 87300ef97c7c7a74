// The images an image node has shown. Its metadata keeps "imageHistory",
// one entry per distinct image, oldest first, at most kImageHistoryLimit;
// the front end lists the entries the user removed in
// "imageHistoryRemovedIds", and an image leaving a node never brings such
// an entry back. Every writer of the list goes through
// UpsertImageHistorySlice so that identity and merging stay one rule.
//
// Pure functions over decoded JSON; safe from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zolvex::canvas {

struct TaskOutputBind;

inline constexpr size_t kImageHistoryLimit = 50;

// The trimmed text, or "" when it is an inline "data:" URL (any case).
std::string NonDataHistoryURL(std::string_view text);
// The trimmed key when it is not blank, else "resource:" and the resource
// the content names, else "".
std::string NormalizedHistoryStorageKey(std::string_view storage_key, std::string_view content);

// The entry of the image the metadata shows; none for a batch root, an
// uploaded image, or metadata without a storage key or a non-inline
// locator. Metadata of `excluded_task_id` (when not blank) is filed by its
// storage key or locator, not under the task.
std::optional<boost::json::object> BuildHistoryEntryFromMetadataExcludingTask(
    const boost::json::object* metadata, std::string_view excluded_task_id);
// The image a bind of `task_id` is about to replace.
std::optional<boost::json::object> BuildOutgoingHistoryEntryForBind(
    const boost::json::object& metadata, std::string_view task_id);
// The entry of a newly bound output, from the metadata after the output
// was written into it.
std::optional<boost::json::object> BuildHistoryEntryFromPatch(const boost::json::object& metadata,
                                                              const TaskOutputBind& bind);

// Same storage key, else same non-inline locator (both without keys), else
// same id.
bool SameHistoryEntryIdentity(const boost::json::object& a, const boost::json::object& b);
// The existing entry with the incoming one applied; nulls and blank
// strings never enter. Without overwrite the descriptive keys (id, task,
// index, prompt, model, size, quality, createdAt) the existing entry sets
// are kept.
boost::json::object MergeHistoryEntry(const boost::json::object* existing,
                                      const boost::json::object& incoming, bool overwrite);
// The trimmed non-blank strings of a list.
std::set<std::string, std::less<>> RemovedHistoryIDSet(const boost::json::value* removed);
// The history normalised, deduplicated and with the incoming entry filed;
// the oldest entries beyond the limit go, never the incoming one.
boost::json::array UpsertImageHistorySlice(const boost::json::value* current,
                                           const boost::json::object* incoming, bool overwrite,
                                           const boost::json::value* removed_ids = nullptr);

// Files the current image of an image node into its metadata's history
// before its output is cleared; true when a non-empty history was stored.
bool ArchiveImageNodeHistoryBeforeClear(boost::json::object& node);

}  // namespace zolvex::canvas
