// The connector's values as the page reads and writes them: the library
// (its folder on disk never leaves the backend), items under the page's
// own keys, and the add request the page sends.
#pragma once

#include <boost/json/fwd.hpp>

#include "base/kernel/error.h"
#include "library/eagle/client.h"

namespace zolvex::eagle {

boost::json::object LibraryToJson(const Library& library);
// Tags and folder ids are always arrays; width and height are left out
// when 0.
boost::json::object ItemToJson(const Item& item);
boost::json::object CreatedItemToJson(const CreatedItem& item);
// The page's body: "url", "name", "folderId", "tags", "annotation",
// "website", "modificationTime"; a member of the wrong type is a 400.
Result<AddItemRequest> AddItemRequestFromJson(const boost::json::object& body);

}  // namespace zolvex::eagle
