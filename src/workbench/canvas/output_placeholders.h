// Several outputs of one image task asked from one canvas node: the
// requesting node (the root) takes output 0 and every further output gets a
// node of its own in a column right of the root, titled after it and filled
// at once. The root lists the ids of all its output nodes, so a second call
// with the same outputs changes nothing.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <string_view>
#include <vector>

#include "workbench/canvas/task_output_bind.h"

namespace zolvex::canvas {

// Layers of the task result by output index.
using OutputLayers = std::map<int, boost::json::object>;

// True when a rectangle at (x, y) of the given size comes within the
// clearance of any node of the list.
bool SeedreamPositionOccupied(const boost::json::array& nodes, double x, double y, double width,
                              double height);

// Places and fills the outputs in `doc`; true when anything changed.
bool PrepareSeedreamOutputsInDoc(boost::json::object& doc, std::string_view root_node_id,
                                 std::string_view task_id,
                                 const std::vector<TaskOutputBind>& outputs,
                                 const OutputLayers& layers);

}  // namespace zolvex::canvas
