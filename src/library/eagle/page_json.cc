/*
 * Turns the connector's values into JSON objects for the page and the page's add request back into
 * a struct. Writing cannot be refused: empty or zero optional values are simply left out. Reading
 * goes member by member, treats null like a missing member, ignores unknown keys and stops at the
 * first wrong type with a 400.
 */
#include "library/eagle/page_json.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"

namespace zolvex::eagle {

namespace bj = boost::json;

namespace {

// An empty vector gives [], not null, so the page can loop over the member without a check.
bj::array Texts(const std::vector<std::string>& values) {
  bj::array out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

// Folds JSON null into "absent", so {"name": null} leaves the request's field untouched instead of
// failing as a non-string.
const bj::value* Member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

bj::object LibraryToJson(const Library& library) {
  bj::array folders;
  for (const Folder& f : library.folders) {
    bj::object o{{"id", f.id}, {"name", f.name}};
    // A folder without a parent has no "parentId" key at all, rather than an empty string.
    if (!f.parent_id.empty()) o["parentId"] = f.parent_id;
    folders.emplace_back(std::move(o));
  }
  return bj::object{{"applicationVersion", library.application_version},
                    {"libraryName", library.library_name},
                    {"folders", std::move(folders)}};
}

bj::object ItemToJson(const Item& item) {
  bj::object o{{"id", item.id},
               {"name", item.name},
               {"size", item.size},
               {"extension", item.extension},
               {"tags", Texts(item.tags)},
               {"folderIds", Texts(item.folder_ids)},
               {"url", item.url},
               {"annotation", item.annotation},
               {"modificationTime", item.modification_time}};
  if (item.width != 0) o["width"] = item.width;
  if (item.height != 0) o["height"] = item.height;
  o["deleted"] = item.deleted;
  return o;
}

bj::object CreatedItemToJson(const CreatedItem& item) {
  // Without an id the result is an empty object, {}.
  bj::object o;
  if (!item.id.empty()) o["id"] = item.id;
  return o;
}

Result<AddItemRequest> AddItemRequestFromJson(const bj::object& body) {
  AddItemRequest r;
  // Returns false only for a wrong type; a missing member is a success that leaves *out as it was.
  auto text = [&](std::string_view key, std::string* out) {
    const bj::value* v = Member(body, key);
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    *out = std::string(v->get_string());
    return true;
  };
  if (!text("url", &r.url) || !text("name", &r.name) || !text("folderId", &r.folder_id) ||
      !text("annotation", &r.annotation) || !text("website", &r.website)) {
    return Fail(NewAppError(400, "JSON member must be a string"));
  }
  if (const bj::value* tags = Member(body, "tags")) {
    if (!tags->is_array()) return Fail(NewAppError(400, "JSON member must be an array of strings"));
    // Elements are stricter than members: a null inside the array is not a string, so ["a", null]
    // is refused as a whole.
    for (const bj::value& t : tags->get_array()) {
      if (!t.is_string()) {
        return Fail(NewAppError(400, "JSON member must be an array of strings"));
      }
      r.tags.emplace_back(t.get_string());
    }
  }
  if (const bj::value* time = Member(body, "modificationTime")) {
    // Boost.JSON keeps an integer as int64 or uint64, so both kinds are accepted as long as the
    // value fits. 9223372036854775808, one above INT64_MAX, is refused, and so is 1.5, which is
    // held as a double.
    if (time->is_int64()) {
      r.modification_time = time->get_int64();
    } else if (time->is_uint64() && time->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      r.modification_time = static_cast<int64_t>(time->get_uint64());
    } else {
      return Fail(NewAppError(400, "JSON member must be an integer"));
    }
  }
  return r;
}

}  // namespace zolvex::eagle
