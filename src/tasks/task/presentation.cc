/*
 * Turns stored task rows into what a client is shown: a summary, a list entry written straight to
 * JSON, or a task whose input is cut down to its public members. The failure text is reworded, the
 * result JSON is searched for a preview and a poster, and the input's metadata yields a client
 * context and a target binding. What a thread reads from a failure, an input or a result is kept
 * by its text, so repeated polls of a list need not parse again. The same summary members are
 * written by three pieces of code, as a JSON object, as sorted text and straight from a row, so a
 * change to one has to be made in the other two.
 */
#include "tasks/task/presentation.h"

#include <array>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <map>

#include "base/kernel/json.h"
#include "base/kernel/kept_readings.h"
#include "base/kernel/sorted_json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/failure/task_diagnostics.h"
#include "providers/failure/text_util.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "store/locator/locators.h"
#include "tasks/task/failed_video_recovery.h"

namespace zolvex::task {
namespace {

constexpr std::string_view kSealedPrefix = "enc:v1:";

// The input members a client may read back, as stored.
constexpr std::string_view kPublicInputKeys[] = {
    "mode",           "metadata",   "workflowStepId", "domainProjectId",
    "assetVersionId", "resourceId", "mediaType",      "role",
};

// The channel configuration an image download needs again after
// completion, kept only sealed.
constexpr std::string_view kImageDeliveryConfigKeys[] = {
    "channelId", "channelModelKey", "providerModelKey", "variantId",
    "apiFormat", "interfaceType",   "baseUrl",          "apiKey",
    "secretKey", "headers",         "credentialRef",    "model",
};

// Only the start of the text counts: a string that holds the prefix further on is not sealed, and
// neither is a value of any other type.
bool IsSealedString(const json::value& v) {
  return v.is_string() && std::string_view(v.get_string()).starts_with(kSealedPrefix);
}

// Leaves out, at any depth, what a public input must never carry:
// credential members, header lists (every header value is secret) and
// sealed strings. Walks with a stack of its own; inputs nest deeply.
void DropSecrets(json::value& root) {
  std::vector<json::value*> stack{&root};
  while (!stack.empty()) {
    json::value* v = stack.back();
    stack.pop_back();
    if (json::object* o = v->if_object()) {
      // The keys are copied and erased after the loop, because erasing a member while walking the
      // object would invalidate the iterator and the key being looked at.
      std::vector<std::string> drop;
      for (const auto& member : *o) {
        const std::string_view key = member.key();
        // The name "headers" drops the member whatever its value is; a sealed string is dropped
        // under any name, so a key that looks harmless does not let it through.
        if (key == "headers" || IsCredentialName(key) || IsSealedString(member.value())) {
          drop.emplace_back(key);
        }
      }
      for (const std::string& key : drop) o->erase(key);
      // Pointers to the members are taken only after the erasures, since erasing moves other
      // members of the object. Later work on a child changes what is inside it, not where it lies.
      for (auto& member : *o) stack.push_back(&member.value());
    } else if (json::array* a = v->if_array()) {
      for (auto it = a->begin(); it != a->end();) {
        // erase returns the place of the next element, so the iterator steps on only when nothing
        // was removed. With two sealed strings followed by "c", both go and "c" is still examined.
        it = IsSealedString(*it) ? a->erase(it) : it + 1;
      }
      for (json::value& item : *a) stack.push_back(&item);
    }
  }
}

// The host of an absolute URL, lower-cased, without port or brackets; ""
// when the text has no scheme and authority.
std::string UrlHost(std::string_view url) {
  // Takes the text apart from the left: scheme, authority, user part, then port. An authority of
  // "u@Host:80" ends as "host". Callers compare two results for equality, which is why the case is
  // folded and the port is left out.
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter and goes on with letters, digits, '+', '-' or '.': "a1" passes
    // and "1a" does not. This also rejects a relative path whose query happens to contain "://",
    // since '/' and '?' are not scheme characters.
    if (!(alpha || (i > 0 && other))) return "";
  }
  std::string_view authority = url.substr(sep + 3);
  // The path, query and fragment are cut off before the '@' is looked for, so an '@' in a query is
  // not taken for the end of the user part. With none of the three present, substr gets npos and
  // keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    // A bracketed host has colons of its own, so it is cut at the bracket and not at a colon: for
    // "[ab::c]:80" close is 6 and substr(1, 5) gives "ab::c". Without a closing bracket all that
    // follows the opening one is kept.
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // The tail is dropped only when it has nothing but digits, and an empty tail counts as that:
    // "host:80" and "host:" both give "host", while "host:x" stays whole.
    if (port.find_first_not_of("0123456789") == std::string_view::npos)
      host = host.substr(0, colon);
  }
  return ToLowerAscii(host);
}

// An absent member and one that is not an array both count as 0. The length takes in every
// element, a null one too.
int64_t ArrayLength(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  return v != nullptr && v->is_array() ? static_cast<int64_t>(v->get_array().size()) : 0;
}

// Works on the full stored input, because the "config" it reads is not a public member. The base
// URL and the credential reference go into the verdict on the channel but are not copied out; only
// the counts, the model, the size and that verdict are.
json::object VideoParameters(const json::object& input, std::string_view managed_origin) {
  json::object out;
  out["imageCount"] = ArrayLength(input, "referenceImages");
  out["videoCount"] = ArrayLength(input, "referenceVideos");
  out["audioCount"] = ArrayLength(input, "referenceAudios");
  bool affected = false;
  const json::value* config = JsonFind(input, "config");
  if (config != nullptr && config->is_object()) {
    const json::object& c = config->get_object();
    if (auto model = JsonString(c, "model")) out["model"] = *model;
    if (auto size = JsonString(c, "size")) out["size"] = *size;
    const std::optional<std::string> ref = JsonString(c, "credentialRef");
    const std::string base_host = UrlHost(JsonString(c, "baseUrl").value_or(""));
    const std::string managed_host = UrlHost(managed_origin);
    // The test for an empty host matters: UrlHost gives "" for any text it cannot read, so without
    // it a missing base URL would equal a managed origin that has no host and mark the channel as
    // affected.
    affected = (ref && *ref == "zolvex") || (!base_host.empty() && base_host == managed_host);
  }
  out["affectedChannel"] = affected;
  return out;
}

// ---- Client context

constexpr std::string_view kMetadataTextKeys[] = {
    "source",    "sceneId",   "nodeId", "conversationId", "messageId",    "domainProjectId",
    "chapterId", "operation", "shotId", "workflowStepId", "artifactType",
};
// Fields reads these two by position, 0 into batch_index and 1 into batch_count, so their order
// must stay. The text members are looked up by name and may be reordered.
constexpr std::string_view kMetadataCountKeys[] = {"batchIndex", "batchCount"};
constexpr size_t kNoMember = size_t(-1);

// A member's place in kMetadataTextKeys, found while compiling.
consteval size_t TextMember(std::string_view key) {
  // A name missing from the list runs into the throw, which a consteval function cannot evaluate,
  // so a misspelt member stops the build. "sceneId" gives 1 and "operation" gives 7.
  for (size_t i = 0; i < std::size(kMetadataTextKeys); ++i) {
    if (kMetadataTextKeys[i] == key) return i;
  }
  throw "not a metadata text member";
}

// A member that is absent, null or "" reads as "": a client context tells
// them apart nowhere.
struct MetadataFields {
  std::array<std::string, std::size(kMetadataTextKeys)> text;
  int64_t batch_index = 0;
  int64_t batch_count = 0;
};

// The parser's events over a stored input, keeping only the members of its
// top-level "metadata" that a client context reads: every summary of a
// list reads its input for these few texts, and building the whole input
// as a value first cost more than the rest of the summary. It answers as
// the parsed value would: a member named twice counts as its last
// occurrence, a member of the wrong type spoils the whole record, null
// leaves it empty.
class MetadataEvents {
 public:
  // The parser asks its handler for these four limits and fails the parse beyond them. Taking the
  // library's own limits lets this reading accept the same sizes as a parse into a value.
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  // Null when the input is no object or its metadata does not decode. The
  // texts are moved out, so it is read last.
  std::optional<MetadataFields> Fields() {
    // A missing or null metadata is a valid, empty record, while an array or a string in its place
    // gives null. For {"metadata":null} the fields come back empty; for {"metadata":[]} there are
    // none.
    if (!top_object_ || meta_ == Meta::kBad) return std::nullopt;
    MetadataFields out;
    if (meta_ != Meta::kObject) return out;
    for (size_t i = 0; i < std::size(kMetadataTextKeys); ++i) {
      // One member of the wrong type costs the whole record, even when the others are well formed:
      // {"source":5,"nodeId":"n"} gives null, not a record with the node alone.
      if (text_[i].state == State::kBad) return std::nullopt;
      if (text_[i].state == State::kSet) out.text[i] = std::move(text_[i].value);
    }
    for (size_t i = 0; i < std::size(kMetadataCountKeys); ++i) {
      if (count_[i].state == State::kBad) return std::nullopt;
    }
    out.batch_index = count_[0].value;
    out.batch_count = count_[1].value;
    return out;
  }

  // The input's target binding (see TargetBindingFromInput), which reads
  // the same members but takes a member of another type as absent.
  TargetBinding Binding() const {
    // Reads without moving, so Fields can still be called afterwards. Unlike there, a spoilt
    // member costs only itself: {"source":5,"nodeId":"n"} gives a binding with the node "n" and an
    // empty source.
    TargetBinding b;
    if (!top_object_ || meta_ != Meta::kObject) return b;
    auto text = [&](size_t i) {
      return text_[i].state == State::kSet ? Trim(text_[i].value) : std::string();
    };
    b.source = text(TextMember("source"));
    b.node_id = text(TextMember("nodeId"));
    b.conversation_id = text(TextMember("conversationId"));
    b.message_id = text(TextMember("messageId"));
    return b;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    // depth_ is the number of containers open around the coming value: 0 for the document itself,
    // 1 for a top-level member, 2 for a member of metadata. An array at the top leaves top_object_
    // false, and both readers then give nothing.
    if (depth_ == 0) top_object_ = true;
    if (AtMetadata()) {
      meta_ = Meta::kObject;
      // A second "metadata" object replaces the first one entirely and is not merged with it, as
      // in a parsed value. After {"source":"a"} and then {"nodeId":"b"} only the node is left.
      text_ = {};
      count_ = {};
    } else {
      Other();
    }
    // The depth is raised after the tests above, which ask about the place where this object
    // stands and not about the place of its members.
    ++depth_;
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    Other();
    ++depth_;
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(std::string_view s, size_t, boost::system::error_code&) {
    // A long or escaped key may arrive in pieces, which are gathered until on_key brings the last
    // one. Keys below depth 2 are not gathered, and on_key returns early for them, so key_ is not
    // left with a remnant.
    if (depth_ <= 2) key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, boost::system::error_code&) {
    if (depth_ > 2) return true;
    key_.append(s);
    if (depth_ == 1) {
      // Set again for each top-level key, so the mark lasts exactly until the next one. Containers
      // nested inside metadata do not touch it, because their keys are seen at a greater depth.
      metadata_key_ = key_ == "metadata";
    } else if (InMetadata()) {
      // Both places are looked up for each key, and a name in neither list sets both to kNoMember,
      // so that the value which follows is skipped whatever its type.
      text_member_ = IndexOf(kMetadataTextKeys);
      count_member_ = IndexOf(kMetadataCountKeys);
    }
    // Must happen for keys at both depths; otherwise the next key would be appended to this one
    // and match nothing.
    key_.clear();
    return true;
  }
  bool on_string_part(std::string_view s, size_t, boost::system::error_code&) {
    if (AtText()) value_.append(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, boost::system::error_code&) {
    if (AtText()) {
      value_.append(s);
      // The text here is the last piece, joined to those on_string_part gathered. Assigning the
      // whole entry makes a later occurrence win and lifts an earlier kBad. The clear that follows
      // is needed because a moved-from string has no specified content.
      text_[text_member_] = {State::kSet, std::move(value_)};
      value_.clear();
    } else {
      Other();
    }
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t v, std::string_view, boost::system::error_code&) {
    if (AtCount()) {
      count_[count_member_] = {State::kSet, v};
    } else {
      Other();
    }
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view, boost::system::error_code&) {
    // A number above INT64_MAX does not fit the count and is treated as a wrong type instead of
    // wrapping: 9223372036854775808 as batchCount spoils the record.
    if (AtCount() && v <= static_cast<uint64_t>(INT64_MAX)) {
      count_[count_member_] = {State::kSet, static_cast<int64_t>(v)};
    } else {
      Other();
    }
    return true;
  }
  bool on_double(double, std::string_view, boost::system::error_code&) {
    // A count has to be written as an integer: a batchIndex of 2.0 arrives here and spoils the
    // record.
    Other();
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) {
    Other();
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (AtMetadata()) {
      // Texts from an earlier metadata object may still be held at this point, but both readers
      // look at them only when meta_ is kObject, so they count no longer.
      meta_ = Meta::kNull;
    } else if (AtText()) {
      // Null puts the member back to absent, which also undoes an earlier value of the same name:
      // after "source":"a" and "source":null the source reads as "".
      text_[text_member_] = {};
    } else if (AtCount()) {
      count_[count_member_] = {};
    }
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Meta { kAbsent, kNull, kObject, kBad };
  // kAbsent stands for a member set to null as well as for a missing one. kBad is kept apart
  // because Fields gives up on it, where Binding takes it for absent.
  enum class State { kAbsent, kSet, kBad };
  struct Text {
    State state = State::kAbsent;
    std::string value;
  };
  struct Count {
    State state = State::kAbsent;
    int64_t value = 0;
  };

  template <size_t N>
  size_t IndexOf(const std::string_view (&keys)[N]) const {
    for (size_t i = 0; i < N; ++i) {
      if (keys[i] == key_) return i;
    }
    return kNoMember;
  }
  // The value about to come is the top-level metadata member's.
  bool AtMetadata() const { return depth_ == 1 && metadata_key_; }
  // All three conditions are needed: meta_ stays kObject after the metadata object has closed, so
  // the key mark is what keeps the members of a later top-level object, such as "config", from
  // being read as metadata.
  bool InMetadata() const { return depth_ == 2 && meta_ == Meta::kObject && metadata_key_; }
  bool AtText() const { return InMetadata() && text_member_ != kNoMember; }
  bool AtCount() const { return InMetadata() && count_member_ != kNoMember; }
  // A value of a type its member does not take.
  void Other() {
    // The cases go from the outside in, and a value that is in none of these places changes
    // nothing. A wrong type in an unknown member, or anywhere deeper, is therefore ignored.
    if (AtMetadata()) {
      meta_ = Meta::kBad;
    } else if (AtText()) {
      text_[text_member_] = {State::kBad, {}};
    } else if (AtCount()) {
      count_[count_member_] = {State::kBad, 0};
    }
  }

  int depth_ = 0;
  bool top_object_ = false;
  bool metadata_key_ = false;
  size_t text_member_ = kNoMember;
  size_t count_member_ = kNoMember;
  std::string key_;
  std::string value_;
  Meta meta_ = Meta::kAbsent;
  std::array<Text, std::size(kMetadataTextKeys)> text_;
  std::array<Count, std::size(kMetadataCountKeys)> count_;
};

// `binding` gets the input's target binding from the same reading, when the
// input parses.
std::optional<MetadataFields> DecodeMetadata(std::string_view input_json,
                                             std::optional<TargetBinding>& binding) {
  json::parse_options options;
  // Input nested deeper than this limit ends in a parse error, and then neither fields nor a
  // binding are given.
  options.max_depth = kJsonMaxDepth;
  json::basic_parser<MetadataEvents> parser(options);
  boost::system::error_code ec;
  // The false says that no more text will come, so a document cut off in the middle is an error
  // and not a pause.
  const size_t used = parser.write_some(false, input_json.data(), input_json.size(), ec);
  // Text behind the end of the document is no error to the parser, it is merely left unconsumed.
  // Comparing the count rejects an input such as "{} x", and `binding` then stays unset.
  if (ec || used != input_json.size()) return std::nullopt;
  // The binding has to be taken first: Fields moves the texts out of the handler.
  binding = parser.handler().Binding();
  return parser.handler().Fields();
}

// ---- Previews

struct Found {
  std::string url;
  std::string kind;
};

std::optional<Found> PreviewAddress(const json::string& s, std::string_view kind) {
  const std::string url = Trim(std::string_view(s));
  // The two web schemes are matched in lower case as written; a string that is neither such an
  // address nor a file URL of the locator is passed over and the search goes on.
  const bool address = !locator::IDFromFileURL(url).empty() || url.starts_with("http://") ||
                       url.starts_with("https://");
  if (!address) return std::nullopt;
  const std::string lower = ToLowerAscii(url);
  // The extension is looked for anywhere in the address, since a query may follow it, and it
  // outweighs the kind the caller expects: "clip.mp4?x=1" found under "images" is still a video.
  // Without an extension only the kind "video" gives a video; an empty kind gives an image.
  const bool video_file = lower.find(".mp4") != std::string::npos ||
                          lower.find(".webm") != std::string::npos ||
                          lower.find(".mov") != std::string::npos;
  return Found{url, video_file || kind == "video" ? "video" : "image"};
}

// Depth first, in key order, the first address wins.
std::optional<Found> FindPreview(const json::value& root, std::string_view root_kind) {
  // The order is the order of preference, and an empty kind means that the kind of the enclosing
  // value carries on. Members under other names are not searched.
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"images", "image"}, {"image", "image"}, {"video", "video"}, {"dataUrl", ""},
      {"url", ""},         {"resultUrl", ""},  {"outputUrl", ""},
  };
  std::vector<std::pair<const json::value*, std::string_view>> stack{{&root, root_kind}};
  while (!stack.empty()) {
    auto [v, kind] = stack.back();
    stack.pop_back();
    if (const json::string* s = v->if_string()) {
      if (auto found = PreviewAddress(*s, kind)) return found;
    } else if (const json::array* a = v->if_array()) {
      // Pushed from the back so that the first element is popped first, and all below it is
      // searched before the second.
      for (auto it = a->rbegin(); it != a->rend(); ++it) stack.emplace_back(&*it, kind);
    } else if (const json::object* o = v->if_object()) {
      // Walked backwards for the same reason. For {"url":A,"images":[B,C]} the order tried is B,
      // C, A, because "images" stands before "url" in the table.
      for (auto it = std::rbegin(kKeys); it != std::rend(kKeys); ++it) {
        if (const json::value* child = JsonFind(*o, it->first)) {
          // This hands the kind down: an object under "video" passes "video" to its "url", so an
          // address without a file extension there is reported as a video.
          stack.emplace_back(child, it->second.empty() ? kind : it->second);
        }
      }
    }
  }
  return std::nullopt;
}

std::string FindPoster(const json::value& root) {
  static constexpr std::string_view kPosterKeys[] = {
      "posterUrl", "posterURL", "thumbnailUrl", "thumbnailURL", "coverUrl",
      "coverURL",  "poster",    "thumbnail",    "cover",
  };
  // Unlike FindPreview this descends into every member, not just listed ones. At each object its
  // own poster names are tried before anything nested inside it, so a poster next to the result
  // wins over one further down.
  std::vector<const json::value*> stack{&root};
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    if (const json::array* a = v->if_array()) {
      for (auto it = a->rbegin(); it != a->rend(); ++it) stack.push_back(&*it);
    } else if (const json::object* o = v->if_object()) {
      for (std::string_view key : kPosterKeys) {
        const json::value* child = JsonFind(*o, key);
        if (child == nullptr) continue;
        std::optional<Found> found = FindPreview(*child, "image");
        // A poster has to be an image. A "cover" holding an mp4 address is found as a video and
        // skipped, and the next name is tried.
        if (found && found->kind == "image") return found->url;
      }
      std::vector<const json::value*> children;
      for (const auto& member : *o) children.push_back(&member.value());
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
  }
  return "";
}

// ---- JSON of the views

void PutTime(json::object& out, std::string_view key, const std::optional<TimePoint>& t,
             bool omit_empty) {
  // With omit_empty a missing time leaves the member out; without it the member is written as
  // null, so a client can count on finding "startedAt" and "completedAt".
  if (t) {
    out[key] = FormatRfc3339(*t);
  } else if (!omit_empty) {
    out[key] = nullptr;
  }
}

void PutText(json::object& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

json::value OutputJson(const CanonicalOutput& o) {
  model::TaskOutput view;
  // AppendOutputJson narrows the index by the same cast, so both forms print the same number.
  view.output_index = static_cast<int>(o.output_index);
  view.media_type = o.media_type;
  view.provider_artifact_ref = o.provider_artifact_ref;
  view.materialized_asset_id = o.materialized_asset_id;
  view.materialization_error_code = o.materialization_error_code;
  view.resource_id = o.resource_id;
  view.effect_key = o.effect_key;
  // A binding that is present but has nothing in it is treated like none, so no empty target
  // object is written.
  if (o.target_binding && !o.target_binding->Empty()) {
    // The target is filled by position: node, message, conversation, source. The order follows the
    // declaration of the type and has to change along with it.
    view.target_binding =
        model::TaskOutputTarget{o.target_binding->node_id, o.target_binding->message_id,
                                o.target_binding->conversation_id, o.target_binding->source};
  }
  return json::value_from(view);
}

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& out, const ClientContext& c) {
  json::object o;
  PutText(o, "nodeId", c.node_id);
  PutText(o, "source", c.source);
  PutText(o, "sceneId", c.scene_id);
  PutText(o, "conversationId", c.conversation_id);
  PutText(o, "messageId", c.message_id);
  // Zero means not given, as MetadataFields starts from it. A context with index 0 and count 4
  // shows "batchCount" alone.
  if (c.batch_index != 0) o["batchIndex"] = c.batch_index;
  if (c.batch_count != 0) o["batchCount"] = c.batch_count;
  PutText(o, "domainProjectId", c.domain_project_id);
  PutText(o, "chapterId", c.chapter_id);
  PutText(o, "chapterOperation", c.chapter_operation);
  PutText(o, "shotId", c.shot_id);
  PutText(o, "workflowStepId", c.workflow_step_id);
  PutText(o, "artifactType", c.artifact_type);
  out = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& out, const Summary& s) {
  // Room for every member at once: a list writes dozens of these, and
  // growing each object a few members at a time rehashes it every time.
  json::object o;
  // At most 33 members are set below, so 36 leaves room for three more before the object has to
  // grow.
  o.reserve(36);
  o["id"] = s.id;
  PutText(o, "projectId", s.project_id);
  o["type"] = s.type;
  o["status"] = s.status;
  o["stage"] = s.stage;
  o["progress"] = s.progress;
  o["prompt"] = s.prompt;
  PutText(o, "operation", s.operation);
  PutText(o, "provider", s.provider);
  PutText(o, "model", s.model);
  PutText(o, "providerRequestId", s.provider_request_id);
  PutText(o, "providerCancelStatus", s.provider_cancel_status);
  PutText(o, "providerCancelError", s.provider_cancel_error);
  if (s.provider_cancel_attempts != 0) o["providerCancelAttempts"] = s.provider_cancel_attempts;
  PutTime(o, "providerCancelRequestedAt", s.provider_cancel_requested_at, true);
  PutTime(o, "providerCancelledAt", s.provider_cancelled_at, true);
  PutText(o, "error", s.error);
  PutText(o, "errorCode", s.error_code);
  if (s.failure_diagnostics) o["failureDiagnostics"] = json::value_from(*s.failure_diagnostics);
  PutText(o, "previewUrl", s.preview_url);
  PutText(o, "previewKind", s.preview_kind);
  PutText(o, "previewPosterUrl", s.preview_poster_url);
  o["attempts"] = s.attempts;
  // These two times are written even when missing, as null, whereas the cancellation times above
  // are left out.
  PutTime(o, "startedAt", s.started_at, false);
  PutTime(o, "completedAt", s.completed_at, false);
  o["createdAt"] = FormatRfc3339(s.created_at);
  o["updatedAt"] = FormatRfc3339(s.updated_at);
  if (s.client_context) o["clientContext"] = json::value_from(*s.client_context);
  if (s.outcome) o["outcome"] = json::value_from(*s.outcome);
  PutText(o, "resultState", s.result_state);
  if (!s.outputs.empty()) {
    json::array outputs;
    for (const CanonicalOutput& output : s.outputs) outputs.push_back(OutputJson(output));
    o["outputs"] = std::move(outputs);
  }
  if (s.delivery) o["delivery"] = json::value_from(*s.delivery);
  if (s.reference_progress) o["referenceProgress"] = json::value_from(*s.reference_progress);
  out = std::move(o);
}

namespace {

// A JSON array of `items`, each written by `write`.
template <class T, class F>
void AppendArrayJson(std::string& out, const std::vector<T>& items, F write) {
  // The comma goes before each item except the first, so `write` has to append exactly one
  // complete JSON value. An empty list gives "[]".
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write(out, items[i]);
  }
  out += ']';
}

// The members of tag_invoke(ClientContext), sorted by key.
void AppendClientContextJson(std::string& out, const ClientContext& c) {
  // The sorting is done by the order of these calls, so a new member belongs at its place in the
  // alphabet and not at the end.
  SortedJsonMembers m(out);
  m.TextIfAny("artifactType", c.artifact_type);
  if (c.batch_count != 0) m.Int("batchCount", c.batch_count);
  if (c.batch_index != 0) m.Int("batchIndex", c.batch_index);
  m.TextIfAny("chapterId", c.chapter_id);
  m.TextIfAny("chapterOperation", c.chapter_operation);
  m.TextIfAny("conversationId", c.conversation_id);
  m.TextIfAny("domainProjectId", c.domain_project_id);
  m.TextIfAny("messageId", c.message_id);
  m.TextIfAny("nodeId", c.node_id);
  m.TextIfAny("sceneId", c.scene_id);
  m.TextIfAny("shotId", c.shot_id);
  m.TextIfAny("source", c.source);
  m.TextIfAny("workflowStepId", c.workflow_step_id);
}

// The outcome's record members, sorted by key.
void AppendOutcomeJson(std::string& out, const model::TaskOutcome& o) {
  SortedJsonMembers m(out);
  // Phase, reason and regenerate are written even when empty; the two deadlines appear only when
  // they have a text.
  m.Text("phase", o.phase);
  m.Text("reason", o.reason);
  m.TextIfAny("reconcileDeadline", o.reconcile_deadline);
  m.Text("regenerate", o.regenerate);
  m.TextIfAny("resendUntil", o.resend_until);
}

// The members of OutputJson(o), sorted by key.
void AppendOutputJson(std::string& out, const CanonicalOutput& o) {
  SortedJsonMembers m(out);
  m.TextIfAny("effectKey", o.effect_key);
  m.TextIfAny("materializationErrorCode", o.materialization_error_code);
  m.TextIfAny("materializedAssetId", o.materialized_asset_id);
  m.Text("mediaType", o.media_type);
  m.Int("outputIndex", static_cast<int>(o.output_index));
  m.TextIfAny("providerArtifactRef", o.provider_artifact_ref);
  m.TextIfAny("resourceId", o.resource_id);
  if (o.target_binding && !o.target_binding->Empty()) {
    const TargetBinding& b = *o.target_binding;
    m.Written("targetBinding", [&] {
      SortedJsonMembers t(out);
      t.TextIfAny("conversationId", b.conversation_id);
      t.TextIfAny("messageId", b.message_id);
      t.TextIfAny("nodeId", b.node_id);
      t.TextIfAny("source", b.source);
    });
  }
}

// The members the diagnostics' field declarations write, sorted by key:
// the text WriteJson gives their value with sorted keys. An int member
// declared OmitEmpty is left out at 0, a text one when empty.
void AppendRequestEvidenceJson(std::string& out, const model::TaskRequestEvidence& r) {
  SortedJsonMembers m(out);
  if (r.attempt != 0) m.Int("attempt", r.attempt);
  if (r.declared_response_bytes != 0) m.Int("declaredResponseBytes", r.declared_response_bytes);
  // Key hands back the text being written, and the bare word true or false is appended to it as
  // the value.
  m.Key("dispatched") += r.dispatched ? "true" : "false";
  m.Int("durationMs", r.duration_ms);
  if (r.http_status != 0) m.Int("httpStatus", r.http_status);
  m.Text("method", r.method);
  m.Text("operation", r.operation);
  m.Text("outcome", r.outcome);
  m.TextIfAny("providerCode", r.provider_code);
  if (r.received_bytes != 0) m.Int("receivedBytes", r.received_bytes);
  if (r.request_bytes != 0) m.Int("requestBytes", r.request_bytes);
  m.TextIfAny("requestId", r.request_id);
  if (r.response_limit_bytes != 0) m.Int("responseLimitBytes", r.response_limit_bytes);
  m.Text("startedAt", r.started_at);
  m.TextIfAny("summary", r.summary);
  m.TextIfAny("transportPhase", r.transport_phase);
  m.TextIfAny("transportRoute", r.transport_route);
}

void AppendDiagnosticInputJson(std::string& out, const model::TaskDiagnosticInput& in) {
  SortedJsonMembers m(out);
  m.Int("audioCount", in.audio_count);
  m.TextIfAny("count", in.count);
  m.Int("imageCount", in.image_count);
  m.Key("imageLimitsRecorded") += in.image_limits_recorded ? "true" : "false";
  if (!in.images.empty()) {
    m.Written("images", [&] {
      out += '[';
      for (size_t i = 0; i < in.images.size(); ++i) {
        if (i > 0) out += ',';
        const model::TaskDiagnosticMedia& media = in.images[i];
        // A writer of its own for each image, limited to one turn of the loop: it has to be
        // finished before the comma of the next image is appended. A size of 0 counts as unknown
        // and is left out.
        SortedJsonMembers im(out);
        if (media.bytes != 0) im.Int("bytes", media.bytes);
        if (media.height != 0) im.Int("height", media.height);
        if (media.width != 0) im.Int("width", media.width);
      }
      out += ']';
    });
  }
  m.Int("maxImageBytes", in.max_image_bytes);
  m.Int("maxImages", in.max_images);
  m.TextIfAny("model", in.model);
  m.Int("promptChars", in.prompt_chars);
  m.TextIfAny("protocol", in.protocol);
  m.TextIfAny("quality", in.quality);
  m.TextIfAny("size", in.size);
  m.Int("videoCount", in.video_count);
}

void AppendFailureDiagnosticsJson(std::string& out, const model::TaskFailureDiagnostics& d) {
  SortedJsonMembers m(out);
  m.TextIfAny("capturedAt", d.captured_at);
  m.TextIfAny("executionResult", d.execution_result);
  m.TextIfAny("failedOperation", d.failed_operation);
  if (d.http_status != 0) m.Int("httpStatus", d.http_status);
  if (d.input) m.Written("input", [&] { AppendDiagnosticInputJson(out, *d.input); });
  if (d.omitted_requests != 0) m.Int("omittedRequests", d.omitted_requests);
  m.TextIfAny("param", d.param);
  m.TextIfAny("platform", d.platform);
  m.TextIfAny("providerCode", d.provider_code);
  m.TextIfAny("providerTaskId", d.provider_task_id);
  m.TextIfAny("requestId", d.request_id);
  if (!d.requests.empty()) {
    // The requests keep the order in which they were recorded; only the members within each are
    // sorted.
    m.Written("requests", [&] { AppendArrayJson(out, d.requests, AppendRequestEvidenceJson); });
  }
  m.Text("source", d.source);
  m.TextIfAny("stage", d.stage);
  m.TextIfAny("summary", d.summary);
  m.TextIfAny("transportPhase", d.transport_phase);
  m.TextIfAny("version", d.version);
}

}  // namespace

void AppendSummaryJson(std::string& out, const Summary& s) {
  SortedJsonMembers m(out);
  // ListEntry::Append writes these same members from a row without building a Summary, so both
  // lists of calls have to stay alike in names, conditions and order.
  m.Int("attempts", s.attempts);
  if (s.client_context)
    m.Written("clientContext", [&] { AppendClientContextJson(out, *s.client_context); });
  m.Time("completedAt", s.completed_at, false);
  m.Time("createdAt", s.created_at);
  if (s.delivery) m.Value("delivery", *s.delivery);
  m.TextIfAny("error", s.error);
  m.TextIfAny("errorCode", s.error_code);
  if (s.failure_diagnostics) {
    m.Written("failureDiagnostics",
              [&] { AppendFailureDiagnosticsJson(out, *s.failure_diagnostics); });
  }
  m.Text("id", s.id);
  m.TextIfAny("model", s.model);
  m.TextIfAny("operation", s.operation);
  if (s.outcome) m.Written("outcome", [&] { AppendOutcomeJson(out, *s.outcome); });
  if (!s.outputs.empty()) {
    m.Written("outputs", [&] { AppendArrayJson(out, s.outputs, AppendOutputJson); });
  }
  m.TextIfAny("previewKind", s.preview_kind);
  m.TextIfAny("previewPosterUrl", s.preview_poster_url);
  m.TextIfAny("previewUrl", s.preview_url);
  m.Int("progress", s.progress);
  m.TextIfAny("projectId", s.project_id);
  m.Text("prompt", s.prompt);
  m.TextIfAny("provider", s.provider);
  if (s.provider_cancel_attempts != 0) m.Int("providerCancelAttempts", s.provider_cancel_attempts);
  m.TextIfAny("providerCancelError", s.provider_cancel_error);
  m.Time("providerCancelRequestedAt", s.provider_cancel_requested_at, true);
  m.TextIfAny("providerCancelStatus", s.provider_cancel_status);
  // The order goes by character code, where capitals come before small letters:
  // "providerCancelStatus" therefore precedes "providerCancelledAt", since 'S' is less than 'l'.
  m.Time("providerCancelledAt", s.provider_cancelled_at, true);
  m.TextIfAny("providerRequestId", s.provider_request_id);
  if (s.reference_progress) m.Value("referenceProgress", *s.reference_progress);
  m.TextIfAny("resultState", s.result_state);
  m.Text("stage", s.stage);
  m.Time("startedAt", s.started_at, false);
  m.Text("status", s.status);
  m.Text("type", s.type);
  m.Time("updatedAt", s.updated_at);
}

void AppendSummariesJson(std::string& out, const std::vector<Summary>& summaries) {
  // About what a summary with an outcome and one output takes.
  out.reserve(out.size() + summaries.size() * 1024);
  AppendArrayJson(out, summaries, AppendSummaryJson);
}

// Builds the public input from a list of allowed members and does not take members away from the
// full one, so a new member of the stored input stays hidden until it is listed. Blank or
// unreadable input, and input with nothing to show, all give "": {"prompt":"x"} gives "", and
// {"mode":"image","prompt":"x"} gives {"mode":"image"}.
std::string PublicTaskInputJSON(std::string_view input_json, std::string_view managed_origin) {
  if (TrimSpace(input_json).empty()) return "";
  auto input = ParseJsonObject(input_json);
  if (!input) return "";
  json::value out = json::object();
  json::object& o = out.get_object();
  if (auto mode = JsonString(*input, "mode"); mode && *mode == "video") {
    o["videoParameters"] = VideoParameters(*input, managed_origin);
  }
  for (std::string_view key : kPublicInputKeys) {
    if (const json::value* v = JsonFind(*input, key)) o[key] = *v;
  }
  // Runs after the copying because an allowed member such as "metadata" may hold credentials or
  // sealed strings at any depth.
  DropSecrets(out);
  // Asked after the secrets have been dropped, since that may have emptied the object; the answer
  // is then "" and not "{}".
  if (o.empty()) return "";
  return WriteCanonicalJson(out);
}

// Decides what input a completed task keeps. Most results need just the public input. A canvas
// image whose result still points to a web address also needs the channel configuration for the
// download, which is taken from the opened input, reduced to the listed members, sealed and added
// as one text.
Result<std::string> CompletionInputJSON(std::string_view result_json, const OpenInputFunc& open,
                                        const SealFunc& seal, const model::Task& task,
                                        std::string_view managed_origin) {
  std::string public_input = PublicTaskInputJSON(task.input_json, managed_origin);
  if (task.type != model::kTaskTypeCanvasImage) return public_input;

  ZX_ASSIGN_OR_RETURN(json::object result, ParseJsonObject(result_json));
  // Set by the first image with a web address. The loop still goes on to the end, so a malformed
  // image after it is reported as a failure and not passed over.
  bool remote = false;
  if (const json::value* images = JsonFind(result, "images"); images && !images->is_null()) {
    if (!images->is_array()) return Fail("completion result: \"images\" is not a list");
    for (const json::value& image : images->get_array()) {
      if (image.is_null()) continue;
      if (!image.is_object()) return Fail("completion result: an image is not an object");
      for (std::string_view key : {"url", "dataUrl"}) {
        const json::value* v = JsonFind(image.get_object(), key);
        if (v == nullptr || v->is_null()) continue;
        if (!v->is_string()) {
          return Fail("completion result: image \"" + std::string(key) + "\" is not a string");
        }
        const std::string_view ref = v->get_string();
        if (ref.starts_with("https://") || ref.starts_with("http://")) remote = true;
      }
    }
  }
  if (!remote) return public_input;

  // The two functions are demanded only at this point, so a caller without them can still complete
  // tasks that have nothing to download.
  if (!open) return Fail("completion input: no way to open the stored input");
  if (!seal) return Fail("completion input: no way to seal the delivery configuration");
  ZX_ASSIGN_OR_RETURN(std::string opened, open(task.input_json));
  ZX_ASSIGN_OR_RETURN(json::object input, ParseJsonObject(opened));
  const json::value* config = JsonFind(input, "config");
  // Without a configuration there is nothing to seal, and the public input alone is the answer,
  // not a failure.
  if (config == nullptr || config->is_null()) return public_input;
  if (!config->is_object()) return Fail("completion input: \"config\" is not an object");
  json::value reduced = json::object();
  for (std::string_view key : kImageDeliveryConfigKeys) {
    // Listed members are copied as they are stored, and those not present are left out, so the
    // sealed text holds no placeholders for them.
    if (const json::value* v = JsonFind(config->get_object(), key)) reduced.get_object()[key] = *v;
  }
  ZX_ASSIGN_OR_RETURN(std::string sealed, seal(WriteCanonicalJson(reduced)));

  json::value out = json::object();
  // The public input may be "", which is not a JSON object; in that case the result starts from
  // the empty object made above.
  if (!public_input.empty()) {
    ZX_ASSIGN_OR_RETURN(json::object parsed, ParseJsonObject(public_input));
    out = std::move(parsed);
  }
  // Added after the public members were cleaned, for DropSecrets would remove a string with the
  // sealed prefix. Its name is not among the public keys, so PublicTaskInputJSON leaves it out
  // again when the stored input is later shown.
  out.get_object()["imageDeliveryCipher"] = sealed;
  return WriteCanonicalJson(out);
}

std::string SafePersistedFailureMessage(std::string_view error_text, std::string_view stage) {
  // A blank text means that no failure is recorded, so it gives no message even at a stage that
  // would otherwise have a fixed one.
  if (TrimSpace(error_text).empty()) return "";
  if (stage == failure::kStageSubmissionUnknown) {
    // The same text for every such row, and a list shows many of them.
    static const std::string kUncertain = [] {
      // Built once, at the first such row, and shared by all threads; initialising a local static
      // is synchronised by the language. The stored text plays no part in it.
      failure::Failure uncertain;
      uncertain.category = "submission_uncertain";
      return uncertain.UserMessage();
    }();
    return kUncertain;
  }
  // A list shows the same stored failures on every poll: the message of
  // each text is kept for the texts read lately.
  thread_local KeptReadings<std::string> kept;
  // The text alone is enough as the key, because the one stage that changes the message has been
  // dealt with above.
  return kept.FindOrRead(
      error_text, [](std::string_view text) { return failure::ClassifyText(text).UserMessage(); });
}

namespace {

// The texts the route bookkeeping stores when it refuses to send a task
// again because an earlier send may have reached the provider. They are
// this program's own words, saying why nothing was sent a second time,
// which the general words of an unconfirmed submission ("请先查询原任务状态")
// do not: a request that brought no job id back has no job to ask about.
// So are the words of a create the managed service's older endpoints never
// answered: that job cannot be asked about, only sent again on the user's
// word, which those words offer, and what became of that offer.
bool IsResendRefusalText(std::string_view error_text) {
  if (IsKeptCreateWords(error_text)) return true;
  // Closing marks are stripped so that a stored sentence matches with or without its final
  // punctuation. The comparison is for equality, so a provider's text that merely quotes one of
  // these sentences does not count.
  const std::string text = failure::StripClosingMarks(TrimSpace(error_text));
  for (std::string_view own :
       {modelcatalog::kMsgSubmissionUnknown, modelcatalog::kMsgAcceptedWithoutJob,
        modelcatalog::kMsgDispatchGuardLost}) {
    if (text == own) return true;
  }
  return false;
}

}  // namespace

namespace {

FailureView ReadPersistedFailure(std::string_view error_text, std::string_view stage,
                                 std::string_view error_code) {
  // Comes first, because the branches below would replace these words by the general text for an
  // unconfirmed submission.
  if (stage == failure::kStageSubmissionUnknown && IsResendRefusalText(error_text)) {
    return {std::string(TrimSpace(error_text)), "submission_uncertain"};
  }
  const bool unsure_stage =
      stage == failure::kStageSubmissionUnknown || stage == failure::kStageNotSubmitted;
  // A row with a code of its own shows its text as stored, and the code is what PersistedFailure
  // makes of text and code together; "unknown" is shown as no code. The two unsure stages are kept
  // out, since there it is open whether the provider received the task.
  if (!TrimSpace(error_code).empty() && !TrimSpace(error_text).empty() && !unsure_stage) {
    std::string category = failure::PersistedFailure(error_text, error_code).category;
    if (category == "unknown") category.clear();
    return {std::string(error_text), std::move(category)};
  }
  // Reached without a stored code, without a text, or at an unsure stage. The code is worked out
  // from the text and the stage, and the message is the explained one, not the stored text.
  std::string code = failure::PersistedFailureErrorCode(error_text, stage);
  const bool moderation = failure::IsContentModerationFailure(error_text);
  if (code == "unknown" && !moderation) code.clear();
  if (moderation && code.empty()) code = "sensitive_words_detected";
  return {SafePersistedFailureMessage(error_text, stage), std::move(code)};
}

}  // namespace

FailureView PersistedFailureView(std::string_view error_text, std::string_view stage,
                                 std::string_view error_code) {
  // Most tasks have no failure text, so these do not take up a place among the kept readings.
  if (error_text.empty()) return ReadPersistedFailure(error_text, stage, error_code);
  // A list asks again for the same stored failures on every poll: the view
  // of each is kept by its three texts, the stage and code each after its
  // length, so no two triples share a key.
  thread_local KeptReadings<FailureView> kept;
  // Cleared on every call; keeping it per thread only saves allocating its buffer again.
  thread_local std::string key;
  auto sized = [](std::string& out, std::string_view part) {
    const auto n = static_cast<uint32_t>(part.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n).append(part);
  };
  key.clear();
  // The lengths keep the parts apart: stage "ab" with code "c" and stage "a" with code "bc" would
  // otherwise both begin the key with "abc". The error text comes last and needs no length, as it
  // runs to the end.
  sized(key, stage);
  sized(key, error_code);
  key.append(error_text);
  return kept.FindOrRead(
      key, [&](std::string_view) { return ReadPersistedFailure(error_text, stage, error_code); });
}

namespace {

// A transcription's failure is written by this program in its own words,
// naming the transcription server, ffmpeg or the answer as they failed; it
// is shown as written, where a provider's text would be explained instead.
FailureView StoredTaskFailureView(const model::Task& task) {
  FailureView view = PersistedFailureView(task.error, task.stage, task.error_code);
  // Only the message is replaced; the code stays the one derived from the stored failure.
  if (task.type == model::kTaskTypeTimelineTranscription && !TrimSpace(task.error).empty()) {
    view.message = task.error;
  }
  return view;
}

bool NeedsVODParameterCorrection(const model::Task& task) {
  // Picks out rows stored as an unconfirmed submission although their evidence shows a definite
  // answer: the provider refused the parameters or the media. Each condition rules out a way in
  // which the outcome could still be open, and a row failing any of them is left as stored.
  if (task.type != model::kTaskTypeCanvasImage || task.status != model::kTaskStatusFailed ||
      task.stage != model::kTaskStageSubmissionUnknown || !task.failure_diagnostics) {
    return false;
  }
  const model::TaskFailureDiagnostics& d = *task.failure_diagnostics;
  // One recorded request with none omitted means that the evidence covers every send. With a
  // second or an omitted request, another send might have had a different outcome.
  if (d.requests.size() != 1 || d.omitted_requests != 0 || d.http_status != 400) return false;
  const model::TaskRequestEvidence& r = d.requests.front();
  // The request must have gone out and been answered with 400, and its code must be the one the
  // diagnostics carry, so that the summary and the evidence speak of the same refusal.
  if (!r.dispatched || r.outcome != "http_error" || r.http_status != 400 ||
      r.provider_code != d.provider_code) {
    return false;
  }
  return d.provider_code == "vod_image_invalid_params" ||
         d.provider_code == "vod_image_invalid_media";
}

}  // namespace

model::Task CorrectPersistedVODParameterFailure(model::Task task) {
  if (!NeedsVODParameterCorrection(task)) return task;
  const std::string code = task.failure_diagnostics->provider_code;

  // Rebuilds a minimal error answer, {"error":{"code":...}}, and sends it through the usual
  // classification, so the row gets the same words and category as a refusal recognised at the
  // time it happened.
  json::value body = json::object{{"error", json::object{{"code", code}}}};
  failure::HTTPError http;
  http.status_code = 400;
  http.body = WriteJson(body);
  const failure::Failure f = failure::ClassifyError(failure::NewHTTPError(std::move(http)));
  const std::string message = f.UserMessage();
  task.stage = std::string(kStageGenerationFailed);
  task.error = message;
  task.error_code = f.category.empty() ? "unknown" : f.category;
  task.failure_diagnostics = failure::SanitizeTaskDiagnostics(task.failure_diagnostics);
  // Written after the sanitising, so that the diagnostics carry the corrected message and stage
  // and do not contradict the row.
  task.failure_diagnostics->summary = message;
  task.failure_diagnostics->stage = std::string(kStageGenerationFailed);
  return task;
}

namespace {

std::optional<ClientContext> ClientContextOfFields(std::optional<MetadataFields> meta) {
  if (!meta) return std::nullopt;
  MetadataFields& m = *meta;
  constexpr size_t kSource = TextMember("source"), kScene = TextMember("sceneId"),
                   kNode = TextMember("nodeId"), kConversation = TextMember("conversationId"),
                   kMessage = TextMember("messageId"), kProject = TextMember("domainProjectId"),
                   kChapter = TextMember("chapterId"), kOperation = TextMember("operation"),
                   kShot = TextMember("shotId"), kStep = TextMember("workflowStepId"),
                   kArtifact = TextMember("artifactType");
  ClientContext c;
  // The node is taken before any case is tested, so every context returned below carries it.
  c.node_id = std::move(m.text[kNode]);
  const std::string& source = m.text[kSource];
  // The cases are tried in a fixed order and the first complete one wins. A text is moved out only
  // once its case is certain, so a failed case leaves everything in place for the next.
  if (source == "director-panorama" && !m.text[kScene].empty()) {
    c.source = source;
    c.scene_id = std::move(m.text[kScene]);
    return c;
  }
  // Both ids are required. With source "create-page", a conversation but no message, and node
  // "n1", the later cases are tried and the context ends up with the node alone.
  if (source == "create-page" && !m.text[kConversation].empty() && !m.text[kMessage].empty()) {
    c.conversation_id = std::move(m.text[kConversation]);
    c.message_id = std::move(m.text[kMessage]);
    c.batch_index = m.batch_index;
    c.batch_count = m.batch_count;
    return c;
  }
  // This case goes by the two ids alone, whatever the source says, and comes before the chapter
  // case: metadata that names both a shot with its step and a chapter is shown as the shot.
  if (!m.text[kShot].empty() && !m.text[kStep].empty()) {
    c.domain_project_id = std::move(m.text[kProject]);
    c.shot_id = std::move(m.text[kShot]);
    c.workflow_step_id = std::move(m.text[kStep]);
    c.artifact_type = std::move(m.text[kArtifact]);
    return c;
  }
  std::string chapter_operation;
  // The operation is looked at before the source, so a character breakdown started from the
  // storyboard source is reported as "characters".
  if (m.text[kOperation] == "chapter_character_breakdown") {
    chapter_operation = "characters";
  } else if (source == "short-drama-chapter-storyboard") {
    chapter_operation = "storyboard";
  }
  if (!chapter_operation.empty() && !m.text[kProject].empty() && !m.text[kChapter].empty()) {
    c.domain_project_id = std::move(m.text[kProject]);
    c.chapter_id = std::move(m.text[kChapter]);
    c.chapter_operation = std::move(chapter_operation);
    return c;
  }
  // With no case met and no node there is nothing to tie the task to, so no context is given
  // instead of an empty one.
  if (c.node_id.empty()) return std::nullopt;
  return c;
}

// What a summary reads of a stored input: its client context and, when the
// input parses, its target binding.
struct InputReading {
  // The two can differ: metadata with a source of the wrong type leaves the context empty, while
  // the binding is still filled from the other members.
  std::optional<ClientContext> context;
  std::optional<TargetBinding> binding;
};

// `binding`, when given, gets the input's target binding, and is left as it
// is when the input does not parse.
// The reading this thread keeps of the input, or `made` when none was
// kept (it is then kept). What is kept stays until this thread's next
// reading of another input.
const InputReading& ReadingOfInput(std::string_view input_json, InputReading& made) {
  thread_local KeptReadings<InputReading> kept;
  // On a hit `made` is left untouched; otherwise it is what gets returned. It therefore has to
  // live as long as the returned reference is used.
  if (const InputReading* reading = kept.Find(input_json)) return *reading;
  made.context = ClientContextOfFields(DecodeMetadata(input_json, made.binding));
  kept.Keep(input_json, made);
  return made;
}

std::optional<ClientContext> ClientContextOfInput(std::string_view input_json,
                                                  TargetBinding* binding) {
  InputReading made;
  const InputReading& reading = ReadingOfInput(input_json, made);
  // Input that does not parse leaves the caller's binding as it was, so the caller should start
  // from an empty one.
  if (binding != nullptr && reading.binding) *binding = *reading.binding;
  return reading.context;
}

MediaPreview PreviewOfResult(const json::value& result, std::string_view task_type) {
  // The task type only supplies a default for addresses that tell nothing about themselves: any
  // type containing "video", in whatever case, gives "video".
  const std::string_view fallback =
      ToLowerAscii(task_type).find("video") != std::string::npos ? "video" : "image";
  MediaPreview out;
  if (std::optional<Found> preview = FindPreview(result, fallback)) {
    out.url = std::move(preview->url);
    out.kind = std::move(preview->kind);
  }
  out.poster_url = FindPoster(result);
  // An image stands in as its own poster. A video without one keeps the poster empty, since its
  // address cannot be shown as a picture.
  if (out.kind == "image" && out.poster_url.empty()) out.poster_url = out.url;
  return out;
}

// The preview of the stored result and, when `inspection` is given, its
// outputs as the delivery projection inspects them, from one parse.
MediaPreview ParsedPreviewAndInspection(std::string_view result_json, std::string_view task_type,
                                        ResultInspection* inspection) {
  // The two keep their own rules for a blank result.
  const bool no_preview = TrimSpace(result_json).empty();
  const bool no_inspection = inspection == nullptr || Trim(result_json).empty();
  if (no_preview && no_inspection) return {};
  unsigned char scratch[4096];
  // The parsed result takes its memory from the scratch buffer first and from larger blocks once
  // that is full, all released together at the end. The arena is declared before the value because
  // it has to outlive it; the preview keeps copies of its texts, so none of them points into it.
  json::monotonic_resource arena(scratch, sizeof scratch);
  auto result = ParseJson(result_json, {.storage = json::storage_ptr(&arena)});
  // A result that does not parse is still handed on, as null, so that the inspection can give its
  // own answer for it; the preview stays empty.
  if (!no_inspection) *inspection = InspectParsedResult(result ? &*result : nullptr, task_type);
  if (no_preview || !result) return {};
  return PreviewOfResult(*result, task_type);
}

// What a summary reads of a stored result for a task of `task_type`.
struct ResultReading {
  std::string task_type;
  MediaPreview preview;
  ResultInspection inspection;
};

// The same as ParsedPreviewAndInspection. A result of another task type is
// read again, since the type decides a preview's kind; so is a blank one,
// whose two readings keep their own rules.
// The reading this thread keeps of the result for a task of `task_type`,
// or `made` when none was kept (it is then kept, unless the result is
// blank): what PreviewAndInspection gives, the inspection as it fills it.
const ResultReading& ReadingOfResult(std::string_view result_json, std::string_view task_type,
                                     ResultReading& made) {
  // Blank results are neither looked up nor kept, since reading them costs next to nothing.
  if (TrimSpace(result_json).empty() || Trim(result_json).empty()) {
    made.preview = ParsedPreviewAndInspection(result_json, task_type, &made.inspection);
    return made;
  }
  thread_local KeptReadings<ResultReading> kept;
  // Readings are found by the result text alone, so the type has to be compared as well: the same
  // text read for an image task could carry the wrong kind for a video task. On a mismatch the
  // text is read and kept anew.
  if (const ResultReading* reading = kept.Find(result_json);
      reading != nullptr && reading->task_type == task_type) {
    return *reading;
  }
  made.task_type = std::string(task_type);
  made.preview = ParsedPreviewAndInspection(result_json, task_type, &made.inspection);
  kept.Keep(result_json, made);
  return made;
}

MediaPreview PreviewAndInspection(std::string_view result_json, std::string_view task_type,
                                  ResultInspection* inspection) {
  if (TrimSpace(result_json).empty() || Trim(result_json).empty()) {
    // The caller's own pointer is passed on here, so that a blank result may leave the inspection
    // untouched instead of overwriting it with an empty one.
    return ParsedPreviewAndInspection(result_json, task_type, inspection);
  }
  ResultReading made;
  const ResultReading& reading = ReadingOfResult(result_json, task_type, made);
  if (inspection != nullptr) *inspection = reading.inspection;
  return reading.preview;
}

}  // namespace

std::optional<ClientContext> ClientContextFromInput(std::string_view input_json) {
  return ClientContextOfInput(input_json, nullptr);
}

MediaPreview MediaPreviewWithPoster(std::string_view result_json, std::string_view task_type) {
  return PreviewAndInspection(result_json, task_type, nullptr);
}

// True only when the input names a base URL with a readable host other than the managed one.
// Whatever cannot be decided, such as blank or broken input, a missing configuration or an
// unreadable URL, gives false, and the usual advice to contact support then stays.
bool OwnChannelInput(std::string_view input_json, std::string_view managed_origin) {
  if (TrimSpace(input_json).empty()) return false;
  auto input = ParseJsonObject(input_json);
  if (!input) return false;
  const json::value* config = JsonFind(*input, "config");
  if (config == nullptr || !config->is_object()) return false;
  const json::object& c = config->get_object();
  if (JsonString(c, "credentialRef").value_or("") == "zolvex") return false;
  const std::string host = UrlHost(JsonString(c, "baseUrl").value_or(""));
  return !host.empty() && host != UrlHost(managed_origin);
}

std::string OwnChannelFailureMessage(std::string_view message) {
  constexpr std::string_view kStop = "。";
  std::string out;
  bool advised = false;
  while (!message.empty()) {
    // The message is taken sentence by sentence, each with its full stop. A last sentence without
    // one is the whole remainder, which also ends the loop.
    const size_t end = message.find(kStop);
    const std::string_view sentence =
        end == std::string_view::npos ? message : message.substr(0, end + kStop.size());
    message.remove_prefix(sentence.size());
    if (sentence.find("联系支持") == std::string_view::npos) {
      out += sentence;
    } else if (!advised) {
      // The first sentence that names support is replaced by the advice, and later ones are
      // dropped, so the advice appears once. Of four sentences A, support, B, support, what
      // remains is A, the advice, B.
      advised = true;
      out += kOwnChannelAdvice;
      out += kStop;
    }
  }
  return out;
}

// A failure on the user's own channel points at the provider's console
// rather than at support. Only a message that names support is changed, so
// the stored input is parsed for that rare row alone.
std::string AdviseOwnChannel(std::string message, std::string_view input_json,
                             std::string_view managed_origin) {
  if (message.find("联系支持") == std::string::npos) return message;
  if (!OwnChannelInput(input_json, managed_origin)) return message;
  return OwnChannelFailureMessage(message);
}

Summary SummaryForOutput(const model::Task& stored, std::string_view managed_origin) {
  return SummaryForOutput(stored, managed_origin, nullptr);
}

Summary SummaryForOutput(const model::Task& stored, std::string_view managed_origin,
                         SummaryReads* reads) {
  // Lists present every row; only the rare corrected one is copied.
  std::optional<model::Task> corrected;
  if (NeedsVODParameterCorrection(stored)) corrected = CorrectPersistedVODParameterFailure(stored);
  // From here on `task` is either the stored row or its corrected copy, so the fields below need
  // not know which. `stored` must not be used after this, or a corrected row would mix both
  // states.
  const model::Task& task = corrected ? *corrected : stored;
  Summary s;
  FailureView failure = StoredTaskFailureView(task);
  s.error = AdviseOwnChannel(std::move(failure.message), task.input_json, managed_origin);
  s.error_code = std::move(failure.code);
  MediaPreview preview =
      PreviewAndInspection(task.result_json, task.type, reads ? &reads->inspection : nullptr);
  s.preview_url = std::move(preview.url);
  s.preview_kind = std::move(preview.kind);
  s.preview_poster_url = std::move(preview.poster_url);
  // The limit counts characters and not bytes, so a multi-byte character is not cut in half.
  s.prompt = TruncateRunes(task.prompt, kSummaryPromptChars);
  s.failure_diagnostics = failure::SanitizeTaskDiagnostics(task.failure_diagnostics);
  s.client_context = ClientContextOfInput(task.input_json, reads ? &reads->binding : nullptr);
  // Outcome, outputs, result state, delivery and reference progress do not come from the row; they
  // stay unset here for the caller to fill in.
  s.id = task.id;
  s.project_id = task.project_id;
  s.type = task.type;
  s.status = task.status;
  s.stage = task.stage;
  s.progress = task.progress;
  s.operation = task.operation;
  s.provider = task.provider;
  s.model = task.model;
  s.provider_request_id = task.provider_request_id;
  s.provider_cancel_status = task.provider_cancel_status;
  s.provider_cancel_error = task.provider_cancel_error;
  s.provider_cancel_attempts = task.provider_cancel_attempts;
  s.provider_cancel_requested_at = task.provider_cancel_requested_at;
  s.provider_cancelled_at = task.provider_cancelled_at;
  s.attempts = task.attempts;
  s.started_at = task.started_at;
  s.completed_at = task.completed_at;
  s.created_at = task.created_at;
  s.updated_at = task.updated_at;
  return s;
}

// What one list row needs between being read and being written. The row is held by reference and
// must outlive the entry. Either `corrected` is set, and then `input` and `result` stay null, or
// both pointers are set and `corrected` is empty, so code that uses them asks about `corrected`
// first.
struct ListEntry::Parts {
  explicit Parts(const model::Task& r) : row(r) {}
  const model::Task& row;
  // A row the presentation corrects is written through its summary.
  std::optional<Summary> corrected;
  SummaryReads corrected_reads;
  InputReading made_input;
  // Points at made_input or at the reading the thread keeps, which is why it is a pointer: a hit
  // costs no copy. The same holds for `result` and made_result.
  const InputReading* input = nullptr;
  ResultReading made_result;
  const ResultReading* result = nullptr;
  std::string error;
  std::string error_code;
  // The row's prompt, or its cut copy in `cut_prompt`.
  std::string_view prompt;
  std::string cut_prompt;
  std::optional<model::TaskFailureDiagnostics> diagnostics;
};

ListEntry::ListEntry(const model::Task& row, std::string_view managed_origin)
    : parts_(std::make_unique<Parts>(row)) {
  Parts& p = *parts_;
  if (NeedsVODParameterCorrection(row)) {
    p.corrected = SummaryForOutput(row, managed_origin, &p.corrected_reads);
    return;
  }
  FailureView failure = StoredTaskFailureView(row);
  p.error = AdviseOwnChannel(std::move(failure.message), row.input_json, managed_origin);
  p.error_code = std::move(failure.code);
  // The reading may belong to this thread's kept ones and lasts until the thread reads another
  // result, so the entry is to be used on this thread before the next row is read.
  p.result = &ReadingOfResult(row.result_json, row.type, p.made_result);
  // A prompt of no more bytes than the limit has no more characters.
  if (row.prompt.size() <= static_cast<size_t>(kSummaryPromptChars)) {
    p.prompt = row.prompt;
  } else {
    p.cut_prompt = TruncateRunes(row.prompt, kSummaryPromptChars);
    // The view points into cut_prompt, which lies in the same heap-allocated Parts and so stays at
    // one address for the life of the entry.
    p.prompt = p.cut_prompt;
  }
  p.diagnostics = failure::SanitizeTaskDiagnostics(row.failure_diagnostics);
  p.input = &ReadingOfInput(row.input_json, p.made_input);
}

// Defined here because Parts is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
ListEntry::~ListEntry() = default;

const ResultInspection& ListEntry::Inspection() const {
  return parts_->corrected ? parts_->corrected_reads.inspection : parts_->result->inspection;
}

const TargetBinding& ListEntry::Binding() const {
  // Gives the returned reference something to point at when the input did not parse; an empty
  // binding then stands for none.
  static const TargetBinding kNone;
  if (parts_->corrected) return parts_->corrected_reads.binding;
  return parts_->input->binding ? *parts_->input->binding : kNone;
}

void ListEntry::Append(std::string& out, const EntryDelivery& d) const {
  const Parts& p = *parts_;
  if (p.corrected) {
    // A copy is changed, not the kept summary, so the entry stays as it was and can be written
    // again with another delivery.
    Summary s = *p.corrected;
    if (d.outcome != nullptr) s.outcome = *d.outcome;
    if (d.outputs != nullptr) s.outputs = *d.outputs;
    s.result_state = std::string(d.result_state);
    // The correction gave the summary a new stage. A delivery that merely repeats the stored stage
    // must not undo this, so only a stage that differs from the row's is taken over.
    if (d.stage != p.row.stage) s.stage = std::string(d.stage);
    if (d.delivery != nullptr) s.delivery = *d.delivery;
    AppendSummaryJson(out, s);
    return;
  }
  const model::Task& t = p.row;
  const MediaPreview& preview = p.result->preview;
  // The members of AppendSummaryJson, in its order.
  SortedJsonMembers m(out);
  m.Int("attempts", t.attempts);
  if (p.input->context) {
    m.Written("clientContext", [&] { AppendClientContextJson(out, *p.input->context); });
  }
  m.Time("completedAt", t.completed_at, false);
  m.Time("createdAt", t.created_at);
  if (d.delivery != nullptr) m.Value("delivery", *d.delivery);
  m.TextIfAny("error", p.error);
  m.TextIfAny("errorCode", p.error_code);
  if (p.diagnostics) {
    m.Written("failureDiagnostics", [&] { AppendFailureDiagnosticsJson(out, *p.diagnostics); });
  }
  m.Text("id", t.id);
  m.TextIfAny("model", t.model);
  m.TextIfAny("operation", t.operation);
  if (d.outcome != nullptr) m.Written("outcome", [&] { AppendOutcomeJson(out, *d.outcome); });
  // No outputs and an empty list are both left out, as AppendSummaryJson does for a summary
  // without outputs.
  if (d.outputs != nullptr && !d.outputs->empty()) {
    m.Written("outputs", [&] { AppendArrayJson(out, *d.outputs, AppendOutputJson); });
  }
  m.TextIfAny("previewKind", preview.kind);
  m.TextIfAny("previewPosterUrl", preview.poster_url);
  m.TextIfAny("previewUrl", preview.url);
  m.Int("progress", t.progress);
  m.TextIfAny("projectId", t.project_id);
  m.Text("prompt", p.prompt);
  m.TextIfAny("provider", t.provider);
  if (t.provider_cancel_attempts != 0) m.Int("providerCancelAttempts", t.provider_cancel_attempts);
  m.TextIfAny("providerCancelError", t.provider_cancel_error);
  m.Time("providerCancelRequestedAt", t.provider_cancel_requested_at, true);
  m.TextIfAny("providerCancelStatus", t.provider_cancel_status);
  m.Time("providerCancelledAt", t.provider_cancelled_at, true);
  m.TextIfAny("providerRequestId", t.provider_request_id);
  // A summary made from a row has no reference progress.
  m.TextIfAny("resultState", d.result_state);
  m.Text("stage", d.stage);
  m.Time("startedAt", t.started_at, false);
  m.Text("status", t.status);
  m.Text("type", t.type);
  m.Time("updatedAt", t.updated_at);
}

model::Task TaskForOutput(model::Task task, std::string_view managed_origin) {
  // The correction comes first because everything below works from the stage, error and
  // diagnostics it may change.
  task = CorrectPersistedVODParameterFailure(std::move(task));
  task.failure_diagnostics = failure::SanitizeTaskDiagnostics(task.failure_diagnostics);
  FailureView failure = StoredTaskFailureView(task);
  // Must run before input_json is replaced two lines on: whether the channel is the user's own is
  // read from "config", which the public input does not contain.
  task.error = AdviseOwnChannel(std::move(failure.message), task.input_json, managed_origin);
  task.error_code = std::move(failure.code);
  task.input_json = PublicTaskInputJSON(task.input_json, managed_origin);
  // These name the internal routing of the task and are emptied before the task goes out.
  task.logical_model_revision_id.clear();
  task.route_id.clear();
  task.channel_model_id.clear();
  return task;
}

}  // namespace zolvex::task
