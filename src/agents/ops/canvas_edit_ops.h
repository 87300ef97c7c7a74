// The smallest structural canvas edits of the default table: moving one
// node, deleting one node with every connection that touches it, and
// deleting one connection. Each handler reads the canvas through the bound
// domain, rewrites the document in memory and commits the whole document
// at the revision its caller read, so a canvas that moved in between is
// refused and never overwritten; the canvas gains one revision or none.
//
// Handlers keep no state and take no lock; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/registry.h"

namespace zolvex::ops {

// The handler of "zadavu.node.move", "zadavu.node.delete" or
// "zadavu.edge.delete".
Handler CanvasEditHandler(std::string op);

// Drops the connections of the document that are objects passing `match`
// and answers their ids in document order (a non-text id as ""); the kept
// entries stay in order, and "connections" is always left an array.
std::vector<std::string> RemoveZadavuEdges(
    boost::json::object& doc, const std::function<bool(const boost::json::object&)>& match);

}  // namespace zolvex::ops
