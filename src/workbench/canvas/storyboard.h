// Storyboard tables: the shot rows kept under "storyboard" in the metadata
// of a script node, the edges that tie a row to the image and video nodes
// made for it, and the check that a document a client merged leaves its
// tables consistent. The row writes themselves (append, update, remove) are
// operations of the canvas Service (service.h); the functions here are the
// building blocks they and the storyboard preparation share, working on a
// decoded document in memory.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/writechange/node.h"

namespace zolvex::canvas {

inline constexpr size_t kStoryboardBatchLimit = 32;

// Values for a row; an absent value leaves the row's key alone, a given
// empty text or list is written.
struct StoryboardRowDraft {
  std::optional<double> duration_seconds;  // "durationSeconds"
  std::optional<std::string> plot_description;
  std::optional<std::string> dialogue;
  std::optional<std::string> narrative_intent;
  std::optional<std::string> viewer_pov;
  std::optional<std::string> performance_blocking;
  std::optional<std::string> shot_size;
  std::optional<std::string> emotion;
  std::optional<std::string> lighting_and_atmosphere;
  std::optional<std::string> audio_effects;
  std::optional<std::string> camera;
  std::optional<std::string> motion;
  std::optional<std::string> time_beats;
  std::optional<std::string> image_generation_prompt;
  std::optional<std::string> video_motion_prompt;
  std::optional<std::vector<std::string>> must_have;
  std::optional<std::vector<std::string>> optional_details;
  std::optional<std::string> continuity_out;
  std::optional<std::string> negative_prompt;
  // Who and what the shot shows ("characters": objects naming a
  // "characterAssetId"; "assetBindings": objects, a "nodeId" among them),
  // and "chapterShot", the project shot a row was taken from, which lets a
  // second take of a chapter find its rows instead of adding them again.
  // Each item is written as given.
  std::optional<std::vector<boost::json::object>> characters;
  std::optional<std::vector<boost::json::object>> asset_bindings;
  std::optional<boost::json::object> chapter_shot;

  bool IsZero() const;
};

// A row's new values and bindings: an absent node id leaves the binding
// alone, an empty one unbinds, a node id binds.
struct StoryboardRowPatch {
  std::string row_id;
  StoryboardRowDraft draft;
  std::optional<std::string> image_node_id;
  std::optional<std::string> video_node_id;

  bool IsZero() const;
};

struct StoryboardRowIdentity {
  std::string id;
  int64_t shot_number = 0;
  friend bool operator==(const StoryboardRowIdentity&, const StoryboardRowIdentity&) = default;
};

struct StoryboardRowUpdate {
  std::vector<StoryboardRowIdentity> updated;
  std::vector<std::string> created_edge_ids;
  std::vector<std::string> deleted_edge_ids;
  std::vector<std::string> synced_node_ids;
  std::vector<std::string> skipped_node_ids;
  std::vector<writechange::Node> also_changed;
};

// A loaded document with the table of one of its script nodes. `rows` is a
// working copy that the save writes back into the table.
struct StoryboardTable {
  boost::json::object doc;
  std::string script_node_id;
  boost::json::array rows;

  // The "storyboard" object of the script node, made with its defaults
  // when missing. The node must be in the document.
  boost::json::object& Table();
};

// The duration rule: a given duration is a finite number from 1 to 60.
Status ValidateStoryboardDraft(const StoryboardRowDraft& draft);
// 1 to 32 drafts, each obeying the duration rule.
Status RequireStoryboardRows(const std::vector<StoryboardRowDraft>& drafts);

// The prefix, the time in nanoseconds in base 36, "-" and 8 random hex
// characters (the time alone when the random source fails).
std::string NewStoryboardID(std::string_view prefix, TimePoint now);

// The node's metadata object and its "storyboard" object, each created
// (the table with its default arrays) when it is not an object.
boost::json::object& EnsureStoryboardTable(boost::json::object& node);

// A new row with the given shot number and every key at its initial value,
// the draft applied.
boost::json::object BuildStoryboardRow(int64_t shot_number, const StoryboardRowDraft& draft,
                                       TimePoint now);
// Writes the draft's given values, then drops the prompt template
// variables of a prompt that changed.
void ApplyStoryboardRowDraft(boost::json::object& row, const StoryboardRowDraft& draft);
// Deletes "imagePromptTemplateVariables" or "videoPromptTemplateVariables"
// from `next` when its prompt differs from the one in `previous`; true when
// a key was deleted.
bool InvalidateStoryboardPromptTemplates(const boost::json::object& previous,
                                         boost::json::object& next);

struct StoryboardEdgeChange {
  std::vector<std::string> created;
  std::vector<std::string> deleted;
};
// Binds the row's `key` ("imageNodeId" or "videoNodeId") to the node of
// the given kind (an empty id unbinds) and keeps one output edge from the
// script node to it, removing the row's other output edges to nodes of
// that kind (action boards excepted).
Result<StoryboardEdgeChange> BindStoryboardRowOutput(boost::json::object& doc,
                                                     std::string_view script_node_id,
                                                     boost::json::object& row, std::string_view key,
                                                     std::string_view kind,
                                                     std::string_view node_id, TimePoint now);

// A draft that starts with "参考资产：" keeps that first line as a prefix
// above its body.
struct StoryboardReferencePrefix {
  bool has_prefix = false;
  std::string prefix;
  std::string body;
};
StoryboardReferencePrefix SplitStoryboardReferencePrefix(std::string_view draft);

// None of "content", "storageKey", "assetId", "resourceId", "taskId" is a
// text that is not blank.
bool NodeHasCommittedOutput(const boost::json::object& metadata);

struct StoryboardDraftSync {
  bool applied = false;
  std::vector<std::string> changed;  // "composerContent", "prompt"
};
// Carries a row's new prompt into the draft of its bound node, unless the
// user wrote that draft.
StoryboardDraftSync SyncBoundStoryboardNodeDraft(boost::json::object& node,
                                                 std::string_view previous_prompt,
                                                 std::string_view previous_plot,
                                                 std::string_view new_prompt);

// Drops the connections that tie the removed rows to the script node;
// answers how many were dropped.
size_t RemoveStoryboardConnections(boost::json::object& doc, std::string_view script_node_id,
                                   const std::set<std::string, std::less<>>& removed_rows);

// Refuses a client's document whose storyboard edits leave it inconsistent
// with the stored one: changed rows need a valid duration, a changed prompt
// must have lost its template variables, and after a removal the rows are
// renumbered and the removed rows' edges gone. Answers `next` as it came.
Result<std::string> ReconcileStoryboardDocument(std::string_view stored, std::string_view next);
// The same check on decoded documents.
Status CheckStoryboardDocument(const boost::json::object& stored, const boost::json::object& next);

}  // namespace zolvex::canvas
