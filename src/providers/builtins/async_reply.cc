/*
 * Turns the decoded JSON replies of task APIs into CreateResult and PollResult values. Both
 * parsers start from the top level and let a "task" object, then a "data" object, override what
 * they found. The poll parser also merges those objects into one working view, from which it reads
 * media, message and task id in turn. Pointers from ObjectAt lead into the object searched, so
 * whatever is needed from them has to be read before the view is replaced.
 */
#include "providers/builtins/async_reply.h"

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/reply.h"
#include "providers/protocol/seedance.h"

namespace zolvex::builtins {
namespace {

using protocol::FirstString;
using protocol::MediaReference;
using protocol::NormalizeStatus;

// Gives null both for a missing key and for a value of another type. The pointer leads into o and
// holds only while o is unchanged.
const json::object* ObjectAt(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// A new object: the view's entries, then the nested object's over them.
json::object Merged(const json::object& view, const json::object& nested) {
  // Working on a copy lets a caller pass an object nested inside the view and then assign the
  // result to that view. The merge is shallow: a key present in both takes the nested value whole.
  json::object out = view;
  for (const auto& member : nested) out[member.key()] = member.value();
  return out;
}

MediaReference MediaAt(std::string url, std::string_view kind) {
  MediaReference ref;
  ref.url = std::move(url);
  ref.kind = std::string(kind);
  return ref;
}

bool IsWebAddress(std::string_view text) {
  std::string lower = ToLowerAscii(text.substr(0, 8));
  return std::string_view(lower).starts_with("http://") ||
         std::string_view(lower).starts_with("https://");
}

std::string ErrorObjectText(const json::object& view) {
  return FirstString(ObjectAt(view, "error"), {"message", "detail", "code"});
}

}  // namespace

// Entries keep the order of the list and repeats are kept. Blank texts, entries that are neither
// text nor object, and objects without a known address key are skipped.
std::vector<MediaReference> MediaFromArray(const json::value* list, std::string_view kind) {
  std::vector<MediaReference> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::value& element : list->get_array()) {
    if (element.is_string()) {
      std::string_view text = TrimSpace(std::string_view(element.get_string()));
      if (!text.empty()) out.push_back(MediaAt(std::string(text), kind));
      continue;
    }
    if (!element.is_object()) continue;
    const json::object& object = element.get_object();
    // For images an inline payload wins over an address in the same object. "QUJD" becomes
    // "data:image/png;base64,QUJD", while a payload already starting with "data:" stays as it is.
    if (kind == protocol::kCapabilityImage) {
      std::string payload = FirstString(&object, {"b64_json", "data"});
      if (!payload.empty()) {
        MediaReference ref;
        ref.data_url = payload.starts_with("data:") ? payload : "data:image/png;base64," + payload;
        ref.kind = std::string(kind);
        out.push_back(std::move(ref));
        continue;
      }
    }
    std::string url = FirstString(&object, {"url", "image_url", "video_url", "audio_url"});
    if (!url.empty()) out.push_back(MediaAt(std::move(url), kind));
  }
  return out;
}

zolvex::Result<protocol::CreateResult> ParseAsyncCreate(const json::object& reply) {
  std::string id = FirstString(&reply, {"id", "task_id", "taskId", "request_id"});
  protocol::Status status = NormalizeStatus(FirstString(&reply, {"status", "state"}));
  // Both keys are looked up in the reply itself, so a "data" object inside "task" is not seen
  // here. Id and status are overridden separately: one object may supply the id and another the
  // status.
  for (const char* key : {"task", "data"}) {
    const json::object* nested = ObjectAt(reply, key);
    if (nested == nullptr) continue;
    std::string nested_id = FirstString(nested, {"id", "task_id", "taskId", "request_id"});
    std::string nested_status = FirstString(nested, {"status", "state"});
    if (!nested_status.empty()) status = NormalizeStatus(nested_status);
    if (!nested_id.empty()) id = std::move(nested_id);
  }
  if (id.empty()) return Fail(Error::New("async response has no task id"));
  protocol::CreateResult result;
  result.task_id = std::move(id);
  // An id is enough for success, so a reply whose status normalises to empty counts as pending.
  result.status = status.empty() ? protocol::kStatusPending : status;
  result.message = FirstString(&reply, {"message", "error"});
  return result;
}

zolvex::Result<protocol::PollResult> ParseAsyncMediaPoll(const json::object& reply,
                                                         std::string_view kind,
                                                         const protocol::PollContext& poll) {
  // The comparison is exact, so "Video" fails. The key names and the choice of result list further
  // down rely on kind being one of these three.
  if (kind != protocol::kCapabilityImage && kind != protocol::kCapabilityVideo &&
      kind != protocol::kCapabilityAudio) {
    return Fail(Error::New("unsupported async media capability " + QuoteText(kind)));
  }
  protocol::Status status =
      NormalizeStatus(FirstString(&reply, {"status", "state", "task_status"}));
  json::object view = reply;
  for (const char* key : {"task", "data"}) {
    // The lookup runs on the merged view, so {"task":{"data":{...}}} is followed too: merging
    // "task" first lifts its "data" to the top.
    const json::object* nested = ObjectAt(view, key);
    if (nested == nullptr) continue;
    std::string nested_status = FirstString(nested, {"status", "state", "task_status"});
    // nested points into view, so the merge goes into a separate object before view is replaced.
    json::object next = Merged(view, *nested);
    if (!nested_status.empty()) status = NormalizeStatus(nested_status);
    view = std::move(next);
  }
  if (const json::object* file = ObjectAt(view, "file")) view = Merged(view, *file);
  if (const json::object* metadata = ObjectAt(view, "metadata")) {
    // Read before the merge, because metadata points into the view that the next statement
    // replaces. A generation status that normalises to empty leaves the earlier status standing.
    protocol::Status generation =
        NormalizeStatus(FirstString(metadata, {"generation_status", "generationStatus"}));
    view = Merged(view, *metadata);
    if (!generation.empty()) status = generation;
  }
  if (status.empty()) {
    status = ErrorObjectText(view).empty() ? protocol::kStatusProcessing : protocol::kStatusFailed;
  }

  std::string plural = std::string(kind) + "s";
  std::vector<MediaReference> media = MediaFromArray(JsonFind(view, plural), kind);
  // "data" can itself be the media list. When it is an object instead, its entries were merged
  // above and this call adds nothing.
  for (MediaReference& ref : MediaFromArray(JsonFind(view, "data"), kind)) {
    media.push_back(std::move(ref));
  }
  if (const json::value* content = JsonFind(view, "content"); content && content->is_object()) {
    // Wrapping the single object in a list reuses the key rules of MediaFromArray.
    json::value one = json::array{*content};
    for (MediaReference& ref : MediaFromArray(&one, kind)) media.push_back(std::move(ref));
  }
  std::string snake = std::string(kind) + "_url";
  std::string camel = std::string(kind) + "Url";
  std::string address =
      FirstString(&view, {snake, camel, "result_url", "download_url", "downloadUrl", "url"});
  // OpenAI-style replies say "object": "video" for the record type; only a
  // web address under that key is a video.
  if (address.empty() && kind == protocol::kCapabilityVideo) {
    std::string object = FirstString(&view, {"object"});
    if (IsWebAddress(object)) address = std::move(object);
  }
  if (!address.empty()) media.push_back(MediaAt(std::move(address), kind));

  protocol::PollResult result;
  // Has to run before media is moved into the result below.
  if (kind == protocol::kCapabilityVideo) protocol::AttachLastFrameMetadata(media, view);
  // Success without any media leaves the result unset. Other statuses get a result even when its
  // lists are empty.
  if (!(status == protocol::kStatusSucceeded && media.empty())) {
    protocol::Result produced;
    if (kind == protocol::kCapabilityImage) produced.images = std::move(media);
    if (kind == protocol::kCapabilityVideo) produced.videos = std::move(media);
    if (kind == protocol::kCapabilityAudio) produced.audios = std::move(media);
    result.result = std::move(produced);
  }
  std::string message = FirstString(&view, {"message", "error", "fail_reason"});
  // Text inside an "error" object replaces a plain message; "base_resp" is consulted only when
  // neither gave any text.
  if (std::string error_text = ErrorObjectText(view); !error_text.empty()) {
    message = std::move(error_text);
  }
  if (message.empty()) message = FirstString(ObjectAt(view, "base_resp"), {"status_msg"});
  result.message = std::move(message);
  result.task_id = FirstString(&view, {"id", "task_id", "taskId"});
  // "request_id" is not accepted as a task id here, unlike in ParseAsyncCreate; the id of the poll
  // itself fills the gap.
  if (result.task_id.empty()) result.task_id = poll.task_id;
  result.status = std::move(status);
  return result;
}

}  // namespace zolvex::builtins
