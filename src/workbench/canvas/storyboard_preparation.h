// Storyboard preparation: turns rows of a storyboard table into idle image
// and video nodes, laid out in a grid right of everything on the canvas,
// filled with the rows' prompts and the caller's generation parameters and
// wired to their rows and references. The operation itself is
// Service::PrepareUserZadavuStoryboard (service.h); the rules it is built
// from are here.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "workbench/canvas/graph_edits.h"
#include "workbench/canvas/storyboard.h"

namespace zolvex::canvas {

inline constexpr size_t kStoryboardPrepareRowLimit = 8;
inline constexpr size_t kStoryboardPrepareReferenceLimit = 4;

// A new script node to create with its rows.
struct StoryboardDraft {
  std::string title;
  std::vector<StoryboardRowDraft> rows;
};

// What the page filled from its prompt templates for one row being
// prepared, written in the same save as the nodes: the clip's text
// rendered from the video template (a changed text drops the row's
// earlier video variables first) and the variables each prompt was filled
// from. A first-frame node made from a row that keeps image variables is
// compiled from the first-frame template when it is generated.
struct StoryboardRowPrompts {
  std::string row_id;
  std::optional<std::string> video_motion_prompt;
  std::optional<std::map<std::string, std::string>> video_variables;
  std::optional<std::map<std::string, std::string>> image_variables;
};

struct StoryboardPreparation {
  std::optional<StoryboardDraft> script;
  std::vector<std::string> row_ids;  // in the order they are prepared
  boost::json::object image;         // parameters; empty: no image nodes
  boost::json::object video;         // parameters; empty: no video nodes
  std::string image_title;           // "{n}" is the shot number; empty: default
  std::string video_title;
  std::vector<std::string> reference_node_ids;
  // Only for rows among `row_ids`, each at most once.
  std::vector<StoryboardRowPrompts> row_prompts;
};

struct PreparedStoryboardShot {
  std::string row_id;
  std::string image_node_id;  // made here, else the row's existing one
  std::string video_node_id;
};

struct StoryboardPreparationResult {
  std::string script_node_id;  // only when the call made the script node
  std::vector<CreatedNode> created;
  std::vector<std::string> created_edge_ids;
  std::vector<PreparedStoryboardShot> shots;
};
// "scriptNodeId" (left out when empty), "created", "createdEdgeIds",
// "shots" (each "rowId", "imageNodeId" and "videoNodeId", the last two left
// out when empty).
std::string StoryboardPreparationResultJson(const StoryboardPreparationResult& r);

struct StoryboardSize {
  double width = 0;
  double height = 0;
};
// The node size for generation parameters: the aspect ratio of their
// "size" text, at least 420 wide and 236 high.
StoryboardSize StoryboardDraftSize(const boost::json::object& params);

// The template with every "{n}" replaced by the row's shot number, or
// "镜头 N · <label>" for an empty template.
std::string StoryboardDraftTitle(std::string_view title_template, const boost::json::object& row,
                                 std::string_view label);

// The row's references in order without repeats: the request's, the
// table's, the row's asset bindings, the character nodes of its
// characters and the edges wired into the row. Every one must be an image
// node of the document.
Result<std::vector<std::string>> StoryboardPreparationReferences(
    const boost::json::object& doc, const boost::json::object& table,
    const boost::json::object& row, std::string_view script_node_id,
    const std::vector<std::string>& request_references);

// Titles from a non-empty template must be unique in the batch and new on
// the canvas.
Status CheckStoryboardTemplateTitles(const boost::json::object& doc,
                                     const std::vector<const boost::json::object*>& rows,
                                     const StoryboardPreparation& request);

}  // namespace zolvex::canvas
