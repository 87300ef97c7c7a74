// Test support for the storyboard tests: readers of the stored canvas "z1"
// of user "u1", its script tables and its connections.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "base/kernel/json.h"
#include "workbench/canvas/test_canvas.h"

namespace zolvex::canvas {

class StoryboardCanvasTest : public CanvasTest {
 protected:
  std::string Stored() {
    auto text = svc_.UserZadavuProject("u1", "z1");
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }
  boost::json::array Rows(std::string_view script = "s1") {
    boost::json::object node = Node(script);
    return node["metadata"].as_object()["storyboard"].as_object()["rows"].as_array();
  }
  boost::json::array Connections() {
    boost::json::object doc = Doc();
    return doc["connections"].is_array() ? doc["connections"].as_array() : boost::json::array();
  }
  // The ids of the connections, in order.
  std::vector<std::string> EdgeIDs() {
    std::vector<std::string> ids;
    for (auto& e : Connections()) ids.emplace_back(e.as_object()["id"].as_string());
    return ids;
  }
};

// A script node "s1" with these rows (a JSON array text).
inline std::string ScriptNode(std::string_view rows, std::string_view id = "s1") {
  return fmt::format(
      R"({{"id":"{}","type":"script","title":"Script {}","position":{{"x":0,"y":0}},)"
      R"("width":920,"height":360,"metadata":{{"storyboard":{{"rows":{},)"
      R"("referenceNodeIds":[],"visibleColumns":["shotNumber"]}}}}}})",
      id, id, rows);
}

}  // namespace zolvex::canvas
