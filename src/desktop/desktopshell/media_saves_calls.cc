/*
 * Turns a page call, given as a method name and a JSON array of arguments, into one call on
 * MediaSaves and its outcome back into JSON text. The name is checked first, then the array is
 * parsed into Args, whose accessors read arguments by position; ArchiveEntries and BatchItems
 * rebuild lists of objects through Field. Bytes that fail to decode and lists of the wrong shape
 * end in the one BadArguments error before a save method runs. Errors from the save methods pass
 * through unchanged.
 */
#include "desktop/desktopshell/media_saves_calls.h"

#include <boost/json.hpp>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "base/kernel/json.h"

namespace zolvex::desktopshell {

namespace {

namespace json = boost::json;

Error BadArguments() { return NewAppError(400, "保存参数无效"); }

struct Args {
  json::array items;
  // A missing or non-string argument reads as empty text rather than an error, so the save method
  // has to cope with "". With the arguments ["a.png"], Text(1) is "".
  std::string Text(size_t i) const {
    return i < items.size() && items[i].is_string() ? std::string(items[i].get_string())
                                                    : std::string();
  }
  // Missing or null means no bytes, but a wrong type or bad base64 is refused, so a damaged
  // payload is not mistaken for an empty one.
  Result<std::string> Bytes(size_t i) const {
    if (i >= items.size() || items[i].is_null()) return std::string();
    if (!items[i].is_string()) return Fail(BadArguments());
    auto decoded = Base64DecodePadded(items[i].get_string());
    if (!decoded) return Fail(BadArguments());
    return *decoded;
  }
  // The pointer looks into items, so it must not outlive this Args. Null stands for both a missing
  // argument and one that is not an array.
  const json::array* List(size_t i) const {
    return i < items.size() && items[i].is_array() ? &items[i].get_array() : nullptr;
  }
};

// An absent or null key gives "", while a value of another type is an error even for plain text,
// which is stricter than Args::Text.
Result<std::string> Field(const json::object& o, std::string_view key, bool bytes) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(BadArguments());
  if (!bytes) return std::string(v->get_string());
  auto decoded = Base64DecodePadded(v->get_string());
  if (!decoded) return Fail(BadArguments());
  return *decoded;
}

// One malformed element refuses the whole list, so no partial archive is attempted. An empty array
// is accepted here and gives an empty vector.
Result<std::vector<bootstrap::OwnedArchiveEntry>> ArchiveEntries(const json::array* list) {
  if (!list) return Fail(BadArguments());
  std::vector<bootstrap::OwnedArchiveEntry> out;
  out.reserve(list->size());
  for (const auto& v : *list) {
    if (!v.is_object()) return Fail(BadArguments());
    bootstrap::OwnedArchiveEntry e;
    ZX_ASSIGN_OR_RETURN(e.name, Field(v.get_object(), "name", false));
    ZX_ASSIGN_OR_RETURN(e.resource_id, Field(v.get_object(), "resourceId", false));
    ZX_ASSIGN_OR_RETURN(e.data, Field(v.get_object(), "data", true));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<OwnedMediaBatchItem>> BatchItems(const json::array* list) {
  if (!list) return Fail(BadArguments());
  std::vector<OwnedMediaBatchItem> out;
  out.reserve(list->size());
  for (const auto& v : *list) {
    if (!v.is_object()) return Fail(BadArguments());
    OwnedMediaBatchItem item;
    ZX_ASSIGN_OR_RETURN(item.file_name, Field(v.get_object(), "fileName", false));
    ZX_ASSIGN_OR_RETURN(item.resource_id, Field(v.get_object(), "resourceId", false));
    // An item with both a resourceId and data, or neither, still passes here; SaveOwnedMediaBatch
    // counts it as one failed item instead of refusing the call.
    ZX_ASSIGN_OR_RETURN(item.data, Field(v.get_object(), "data", true));
    out.push_back(std::move(item));
  }
  return out;
}

// A cancelled dialog becomes the JSON false, not an error.
Result<std::string> Saved(const Result<bool>& r) {
  if (!r) return Fail(r.error());
  return std::string(*r ? "true" : "false");
}

}  // namespace

std::string OwnedMediaBatchResultJson(const OwnedMediaBatchResult& r) {
  json::object o;
  o["saved"] = r.saved;
  o["failed"] = r.failed;
  o["cancelled"] = r.cancelled;
  if (!r.directory.empty()) o["directory"] = r.directory;
  if (!r.failures.empty()) {
    json::array failures;
    for (const auto& f : r.failures) {
      failures.push_back(json::object{{"fileName", f.file_name}, {"reason", f.reason}});
    }
    o["failures"] = std::move(failures);
  }
  return WriteJson(o);
}

std::optional<Result<std::string>> CallMediaSaves(MediaSaves& saves, std::string_view name,
                                                  std::string_view args_json) {
  static constexpr std::string_view kNames[] = {"SaveOwnedMedia",
                                                "SaveEagleMedia",
                                                "SaveOwnedArtifact",
                                                "SaveOwnedArchive",
                                                "ChooseOwnedMediaBatchDirectory",
                                                "SaveOwnedMediaBatch",
                                                "CopyOwnedMediaToClipboard"};
  // A name listed here also needs its own branch below, because whatever matches no branch runs as
  // SaveOwnedMediaBatch.
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
    return std::nullopt;
  }
  Args args;
  // Empty text means no arguments; any other text must parse to an array, so {} is refused.
  if (!args_json.empty()) {
    auto parsed = ParseJson(args_json);
    if (!parsed || !parsed->is_array()) return Result<std::string>(Fail(BadArguments()));
    args.items = std::move(parsed->get_array());
  }
  if (name == "SaveOwnedMedia") return Saved(saves.SaveOwnedMedia(args.Text(0), args.Text(1)));
  if (name == "SaveEagleMedia") {
    return Saved(saves.SaveEagleMedia(args.Text(0), args.Text(1), args.Text(2)));
  }
  if (name == "SaveOwnedArtifact") {
    auto bytes = args.Bytes(1);
    if (!bytes) return Result<std::string>(Fail(bytes.error()));
    return Saved(saves.SaveOwnedArtifact(args.Text(0), *bytes));
  }
  if (name == "SaveOwnedArchive") {
    auto entries = ArchiveEntries(args.List(1));
    if (!entries) return Result<std::string>(Fail(entries.error()));
    return Saved(saves.SaveOwnedArchive(args.Text(0), *entries));
  }
  if (name == "ChooseOwnedMediaBatchDirectory") {
    auto token = saves.ChooseOwnedMediaBatchDirectory();
    if (!token) return Result<std::string>(Fail(token.error()));
    // Written as a JSON string, so a cancelled choice reaches the page as "" in quotes.
    return Result<std::string>(WriteJson(json::value(*token)));
  }
  if (name == "CopyOwnedMediaToClipboard") {
    auto copied = saves.CopyOwnedMediaToClipboard(args.Text(0), args.Text(1));
    if (!copied) return Result<std::string>(Fail(copied.error()));
    return Result<std::string>("null");
  }
  // Only SaveOwnedMediaBatch is left at this point. Its token may be missing, which reads as ""
  // and makes the method show the folder dialog itself.
  auto items = BatchItems(args.List(0));
  if (!items) return Result<std::string>(Fail(items.error()));
  auto result = saves.SaveOwnedMediaBatch(*items, args.Text(1));
  if (!result) return Result<std::string>(Fail(result.error()));
  return Result<std::string>(OwnedMediaBatchResultJson(*result));
}

}  // namespace zolvex::desktopshell
