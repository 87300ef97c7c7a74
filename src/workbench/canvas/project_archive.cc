/*
 * Exports one canvas document as a ZIP of its media and a JSON manifest. The document is parsed,
 * its id checked and its media keys collected first; then the files are streamed into the archive
 * one by one, while a list of their paths and sizes grows alongside. The manifest joins that list
 * with the document and closes the archive.
 */
#include "workbench/canvas/project_archive.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <set>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/media_types.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/locator/locators.h"

namespace zolvex::canvas {
namespace {

namespace bj = boost::json;

// The media keys of the document, or the refusal of a drawing board or of
// media not saved in the workspace. Iterative: documents are deep.
Result<std::set<std::string>> MediaKeys(const bj::value& doc) {
  // A set, so media used by several nodes are copied once and the sorted order fixes their file
  // numbers.
  std::set<std::string> keys;
  std::vector<const bj::value*> todo{&doc};
  while (!todo.empty()) {
    const bj::value* at = todo.back();
    todo.pop_back();
    if (at->is_array()) {
      for (const auto& e : at->get_array()) todo.push_back(&e);
      continue;
    }
    if (!at->is_object()) continue;
    const auto& o = at->get_object();
    if (auto* d = o.if_contains("drawingId"); d && d->is_string() && !d->get_string().empty()) {
      return Fail("画板文件仅保存在浏览器中，请从画布导出完整工程");
    }
    if (auto* k = o.if_contains("storageKey"); k && k->is_string()) {
      std::string key(k->get_string());
      if (!Trim(key).empty()) {
        // Only keys that name a resource of the store can be copied.
        const std::string id = key.starts_with("resource:") ? key.substr(9) : std::string();
        // The id counts only if ValidID hands it back unchanged, so "resource:   " is refused like
        // a local key. A blank storageKey was passed over above as no media.
        if (id.empty() || locator::ValidID(id) != id) {
          return Fail("工程含尚未保存的本地素材，请先完成素材保存");
        }
        keys.insert(std::move(key));
      }
    }
    // Members are walked even when the object had a key of its own, so media nested below it are
    // found too.
    for (const auto& e : o) todo.push_back(&e.value());
  }
  return keys;
}

}  // namespace

std::string MediaExtension(std::string_view mime_type) {
  // The type comes as the source reported it, which may be a nonstandard
  // name ("audio/x-wav").
  std::string ext = ExtensionOfMediaType(StandardMediaType(mime_type));
  return ext.empty() ? ".bin" : ext;
}

Status WriteProjectArchive(const Context& ctx, const ziparchive::SinkFunc& sink,
                           std::string_view document, const ArchiveSource& source, TimePoint now) {
  ZX_ASSIGN_OR_RETURN(bj::value doc, ParseJson(document));
  if (!doc.is_object()) return Fail("画布缺少身份");
  auto* id = doc.get_object().if_contains("id");
  if (!id || !id->is_string() || Trim(std::string(id->get_string())).empty()) {
    return Fail("画布缺少身份");
  }
  // Done before the writer gets the sink, so a refusal up to here leaves the sink untouched.
  ZX_ASSIGN_OR_RETURN(std::set<std::string> keys, MediaKeys(doc));
  ZX_ASSIGN_OR_RETURN(auto zip, ziparchive::Writer::Open(sink));
  bj::array files;
  int index = 0;
  for (const std::string& key : keys) {
    // Asked once per file, so a cancelled export stops before opening the next media.
    ZX_RETURN_IF_ERROR(ctx.Err());
    ZX_ASSIGN_OR_RETURN(ArchiveMedia media, source.OpenArchiveMedia(ctx, key.substr(9)));
    if (!media.body || media.bytes < 1) return Fail("工程素材尚未就绪");
    const std::string name =
        fmt::format("projects/0/files/{:04d}{}", index++, MediaExtension(media.mime_type));
    int64_t copied = 0;
    // Counts what is really read, and the manifest reports this number as the file's size.
    auto counted = [&](char* buf, size_t cap) -> Result<size_t> {
      ZX_ASSIGN_OR_RETURN(size_t n, media.body(buf, cap));
      copied += static_cast<int64_t>(n);
      return n;
    };
    auto added = zip->AddStream(name, media.bytes, counted);
    if (!added) {
      // The stream ended short of or beyond the recorded size; this case gets its own message,
      // other errors pass through.
      if (added.error().Is(ziparchive::kErrEntrySizeMismatch)) {
        return Fail("工程素材字节数与保存记录不一致");
      }
      return added;
    }
    bj::object file;
    file["bytes"] = copied;
    file["mimeType"] = media.mime_type;
    file["path"] = name;
    file["storageKey"] = key;
    files.push_back(std::move(file));
  }
  doc.get_object().erase("remoteContentHash");
  doc.get_object().erase("folderId");
  bj::object project;
  project["files"] = std::move(files);
  project["project"] = std::move(doc);
  bj::object manifest;
  manifest["app"] = "tovrane";
  manifest["exportedAt"] = FormatRfc3339Seconds(now);
  manifest["projects"] = bj::array{std::move(project)};
  manifest["version"] = 4;
  std::string text = WriteJson(manifest, {.sort_keys = true, .escape_html = true}) + "\n";
  // Comes after the media because the file list is complete only once they have been copied.
  ZX_RETURN_IF_ERROR(zip->Add("projects.json", text));
  return zip->Close();
}

}  // namespace zolvex::canvas
