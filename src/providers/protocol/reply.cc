#include "providers/protocol/reply.h"

#include <unordered_map>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

zolvex::Result<std::optional<json::object>> DecodeObject(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(Error::Wrap("protocol response is not JSON", parsed.error()));
  if (parsed->is_null()) return std::optional<json::object>();
  if (!parsed->is_object()) {
    return Fail(Error::Wrap("protocol response is not JSON",
                            Error::New(std::string("expected an object, got ") +
                                       (parsed->is_array()    ? "an array"
                                        : parsed->is_string() ? "a string"
                                                              : "a scalar"))));
  }
  NumbersToDoubles(*parsed);
  return std::optional<json::object>(std::move(parsed->as_object()));
}

std::string FirstString(const json::object* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr) return {};
  for (std::string_view key : keys) {
    auto it = object->find(key);
    if (it == object->end() || !it->value().is_string()) continue;
    std::string_view t = TrimSpace(std::string_view(it->value().get_string()));
    if (!t.empty()) return std::string(t);
  }
  return {};
}

protocol::Status NormalizeStatus(std::string_view word) {
  static const std::unordered_map<std::string_view, const char*> kWords = {
      {"pending", kStatusPending},
      {"queued", kStatusPending},
      {"created", kStatusPending},
      {"in_queue", kStatusPending},
      {"queueing", kStatusPending},
      {"submitted", kStatusPending},
      {"preparing", kStatusPending},
      // The misspelling is what one provider sends; the correct word is not
      // among its words.
      {"scheduing", kStatusPending},
      {"task_status_queued", kStatusPending},
      {"processing", kStatusProcessing},
      {"running", kStatusProcessing},
      {"executing", kStatusProcessing},
      {"in_progress", kStatusProcessing},
      {"task_status_running", kStatusProcessing},
      {"succeeded", kStatusSucceeded},
      {"success", kStatusSucceeded},
      {"done", kStatusSucceeded},
      {"finish", kStatusSucceeded},
      {"finished", kStatusSucceeded},
      {"complete", kStatusSucceeded},
      {"completed", kStatusSucceeded},
      {"task_status_succeed", kStatusSucceeded},
      {"failed", kStatusFailed},
      {"fail", kStatusFailed},
      {"failure", kStatusFailed},
      {"error", kStatusFailed},
      {"expired", kStatusFailed},
      {"task_status_fail", kStatusFailed},
      {"cancelled", kStatusCancelled},
      {"canceled", kStatusCancelled},
      {"aborted", kStatusCancelled},
  };
  std::string key = ToLowerAscii(TrimSpace(word));
  auto it = kWords.find(key);
  return it == kWords.end() ? std::string() : std::string(it->second);
}

json::object CompactMap(const json::object& object) {
  json::object out;
  for (const auto& kv : object) {
    const json::value& v = kv.value();
    if (v.is_null()) continue;
    if (v.is_int64() && v.get_int64() <= 0) continue;
    if (v.is_uint64() && v.get_uint64() == 0) continue;
    if (v.is_string() && TrimSpace(std::string_view(v.get_string())).empty()) continue;
    out[kv.key()] = v;
  }
  return out;
}

std::string MediaRole(const MediaReference& ref, std::string_view fallback) {
  std::string_view role = TrimSpace(ref.role);
  return std::string(role.empty() ? fallback : role);
}

VideoImages SplitVideoImages(const std::vector<MediaReference>& refs) {
  VideoImages out;
  std::vector<MediaReference> last;
  for (const MediaReference& r : refs) {
    std::string_view role = TrimSpace(r.role);
    if (role == "first_frame") {
      out.frames.push_back(r);
    } else if (role == "last_frame") {
      last.push_back(r);
    } else if (role == "reference_image") {
      out.references.push_back(r);
    } else {
      out.others.push_back(r);
    }
  }
  out.frames.insert(out.frames.end(), last.begin(), last.end());
  return out;
}

std::vector<std::string> MediaValues(const std::vector<MediaReference>& refs) {
  std::vector<std::string> out;
  for (const MediaReference& r : refs) {
    if (!TrimSpace(r.url).empty()) {
      out.push_back(r.url);
    } else if (!r.data_url.empty()) {
      out.push_back(r.data_url);
    }
  }
  return out;
}

std::string DataMIME(std::string_view text) {
  if (text.starts_with("data:")) {
    size_t semi = text.find(';');
    if (semi != std::string_view::npos && semi >= 6) return std::string(text.substr(5, semi - 5));
  }
  return "application/octet-stream";
}

std::string_view DataPayload(std::string_view text) {
  if (text.starts_with("data:")) {
    size_t comma = text.find(',');
    if (comma != std::string_view::npos) return text.substr(comma + 1);
  }
  return text;
}

}  // namespace zolvex::protocol
