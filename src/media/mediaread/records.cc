/*
 * Turns the records of a read into JSON, validates crop fractions, estimates decoded sizes and
 * carries refusals inside errors. The result's ToJson builds on those of its source, parts and
 * crop, so a change to one of them shows in the published result. Empty optional members are
 * dropped, while ids of the source, times, track flags and the content array are written even when
 * empty or zero.
 */
#include "media/mediaread/records.h"

#include <boost/json/array.hpp>
#include <cmath>

namespace zolvex::mediaread {

// Touching the far edge is allowed: x 0.5 with width 0.5 ends at exactly 1 and passes, while x
// 0.75 with width 0.5 ends at 1.25 and fails. A default crop fails too, because its size is zero.
bool MediaImageCrop::Valid() const {
  for (double v : {x, y, width, height}) {
    if (!std::isfinite(v)) return false;
  }
  return x >= 0 && y >= 0 && x < 1 && y < 1 && width > 0 && height > 0 && x + width <= 1 &&
         y + height <= 1;
}

boost::json::object ToJson(const MediaSource& s) {
  boost::json::object o;
  o["zadavuId"] = s.zadavu_id;
  if (!s.node_id.empty()) o["nodeId"] = s.node_id;
  if (!s.asset_id.empty()) o["assetId"] = s.asset_id;
  o["resourceId"] = s.resource_id;
  o["version"] = s.version;
  o["startMs"] = s.start_ms;
  o["endMs"] = s.end_ms;
  if (!s.timestamp_kind.empty()) o["timestampKind"] = s.timestamp_kind;
  return o;
}

boost::json::object ToJson(const MediaPart& p) {
  boost::json::object o;
  o["type"] = p.type;
  o["mimeType"] = p.mime_type;
  o["data"] = p.data;
  o["sha256"] = p.sha256;
  o["source"] = ToJson(p.source);
  return o;
}

boost::json::object ToJson(const MediaImageCrop& c) {
  return boost::json::object{{"x", c.x}, {"y", c.y}, {"width", c.width}, {"height", c.height}};
}

namespace {

boost::json::array Intervals(const std::vector<MediaInterval>& list) {
  boost::json::array a;
  for (const MediaInterval& i : list) {
    a.push_back(boost::json::object{{"startMs", i.start_ms}, {"endMs", i.end_ms}});
  }
  return a;
}

}  // namespace

boost::json::object ToJson(const MediaResult& r) {
  boost::json::object o;
  o["source"] = ToJson(r.source);
  o["durationMs"] = r.duration_ms;
  o["hasVideo"] = r.has_video;
  o["hasAudio"] = r.has_audio;
  boost::json::array content;
  for (const MediaPart& p : r.content) content.push_back(ToJson(p));
  o["content"] = std::move(content);
  // An empty list is left out, so a reader cannot tell from the missing key whether nothing was
  // found or nothing was measured.
  if (!r.black_intervals.empty()) o["blackIntervals"] = Intervals(r.black_intervals);
  if (!r.silence_intervals.empty()) o["silenceIntervals"] = Intervals(r.silence_intervals);
  if (r.silence_detection) {
    o["silenceDetection"] =
        boost::json::object{{"noiseDb", r.silence_detection->noise_db},
                            {"minimumDurationMs", r.silence_detection->minimum_duration_ms},
                            {"timestampKind", r.silence_detection->timestamp_kind}};
  }
  // Presence is tested, not the value, so a measured level of 0 dB is still written.
  if (r.mean_db) o["meanDb"] = *r.mean_db;
  if (r.peak_db) o["peakDb"] = *r.peak_db;
  if (!r.note.empty()) o["note"] = r.note;
  if (!r.evidence.empty()) {
    boost::json::array e;
    for (const std::string& m : r.evidence) e.push_back(boost::json::string_view(m));
    o["evidence"] = std::move(e);
  }
  if (r.image) {
    const MediaImageRead& i = *r.image;
    boost::json::object img;
    img["view"] = i.view;
    img["width"] = i.width;
    img["height"] = i.height;
    img["originalWidth"] = i.original_width;
    img["originalHeight"] = i.original_height;
    // Written only when true; a missing key means false.
    if (i.inspectable) img["inspectable"] = true;
    if (i.crop) img["crop"] = ToJson(*i.crop);
    o["image"] = std::move(img);
  }
  return o;
}

// Padding counts as data, so the result can be up to two bytes too high: one byte encodes to four
// characters and is counted as three.
int64_t DecodedSize(const MediaPart& p) { return static_cast<int64_t>(p.data.size()) / 4 * 3; }

int64_t DecodedSize(const std::vector<MediaPart>& parts) {
  int64_t total = 0;
  for (const MediaPart& p : parts) total += DecodedSize(p);
  return total;
}

// The message is stored twice, in the refusal for FindRefusal and as the error's own text for
// callers that only print it.
Error Refuse(std::string_view code, std::string_view reason, std::string_view message) {
  return Error::WithDetail(Refusal{std::string(code), std::string(reason), std::string(message)},
                           std::string(message));
}

const Refusal* FindRefusal(const Error& e) { return e.As<Refusal>(); }

}  // namespace zolvex::mediaread
