/*
 * Compiles an editing project into a flat plan of back-to-back visual segments, audio clips and
 * subtitles, and converts these types from and to JSON. The readers check only JSON types; ranges,
 * ids and timing are judged later by Compile. That runs one Compiler, which settles the output
 * options, checks ids, indexes sources, sorts the visible clips by kind and then lays out the
 * visual ones with gaps between them. The first error ends the run, and no partial plan is
 * returned.
 */
#include "media/editing/timeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::editing {
namespace {

// Picks the name shown in error details. Blank ids are passed over, but the chosen one is returned
// untrimmed.
std::string Label(const Clip& c) {
  if (!Trim(c.id).empty()) return c.id;
  if (!Trim(c.node_id).empty()) return c.node_id;
  return "clip";
}

// start + duration with the limits of a timeline; the detail is the clip
// label, or none for totals.
Result<int64_t> CheckedEnd(int64_t start, int64_t duration, const std::string* label) {
  // Totals belong to no single clip, so a null label leaves the error without detail.
  auto fail = [&](const Error& kind) { return label ? WithDetail(kind, *label) : kind; };
  if (duration < 0) return Fail(fail(ErrNegativeClipTime));
  // Both operands are tested before the sum, so the addition is reached only when each is within
  // the limit. A negative start is not caught here; ClipPass rejects it before calling.
  if (start > kMaxTimelineMs || duration > kMaxTimelineMs || start + duration > kMaxTimelineMs)
    return Fail(fail(ErrInvalidDuration));
  return start + duration;
}

// The key goes into the plan as the source id. The meta pointer is null when no source list was
// given, so callers test it before use.
struct Resolved {
  std::string key;
  const SourceMeta* meta = nullptr;
};

// Serves a single run: Run moves the plan out at the end, and the maps and lists are not reset.
// The passes share end_, visual_ and plan_, so their order in Run matters.
class Compiler {
 public:
  Compiler(const Project& p, const std::optional<std::vector<SourceMeta>>& sources)
      : project_(p), sources_(sources) {}

  Result<Plan> Run(const Options& request) {
    Options merged = request;
    if (project_.output) {
      // Zero, or an empty optional for burn_subtitles, means unset. The request wins, then the
      // project, then the defaults in NormalizeOptions, which is why merging comes first. An
      // explicit false in the request still beats a true in the project.
      const Options& o = *project_.output;
      if (merged.width == 0) merged.width = o.width;
      if (merged.height == 0) merged.height = o.height;
      if (merged.fps == 0) merged.fps = o.fps;
      if (merged.sample_rate == 0) merged.sample_rate = o.sample_rate;
      if (!merged.burn_subtitles) merged.burn_subtitles = o.burn_subtitles;
    }
    ZX_ASSIGN_OR_RETURN(plan_.out, NormalizeOptions(merged));
    if (project_.version != 2) return Fail(ErrUnsupportedTimelineVersion);
    if (project_.duration_ms < 0) return Fail(ErrNegativeClipTime);
    if (project_.duration_ms > kMaxTimelineMs) return Fail(ErrInvalidDuration);
    ZX_RETURN_IF_ERROR(CheckIds());
    ZX_RETURN_IF_ERROR(IndexSources());
    // CheckIds has already refused duplicates, so emplace cannot drop a track here.
    for (const auto& t : project_.tracks) tracks_.emplace(t.id, &t);
    ZX_RETURN_IF_ERROR(ClipPass());
    // Needs the sorted visual_ list and the final end_ that ClipPass leaves behind.
    ZX_RETURN_IF_ERROR(VisualPass());
    // The segments run from zero without holes, so their sum is also the end of the timeline,
    // including the time that only audio or subtitles cover.
    int64_t total = 0;
    for (const auto& s : plan_.segments) {
      ZX_ASSIGN_OR_RETURN(total, CheckedEnd(total, s.duration_ms, nullptr));
    }
    plan_.duration_ms = total;
    // With burning on, the plan carries the cues both as a list and as SRT text; with it off, it
    // carries neither.
    if (plan_.out.burn_subtitles) {
      plan_.subtitle_srt = WriteSRT(plan_.subtitles);
    } else {
      plan_.subtitles.clear();
    }
    // A timeline of nothing but gaps and subtitles is refused.
    if (!plan_.HasMedia()) return Fail(ErrNoRenderableMedia);
    return std::move(plan_);
  }

 private:
  Status CheckIds() {
    // Ids are compared trimmed, so "a" and " a " collide. Each call has its own set, so a track
    // and a clip may share an id.
    auto unique = [](auto begin, auto end) -> Status {
      std::set<std::string> seen;
      for (auto it = begin; it != end; ++it) {
        std::string id = Trim(it->id);
        if (id.empty()) return Fail(ErrMissingID);
        if (!seen.insert(id).second) return Fail(WithDetail(ErrDuplicateTrackOrClip, id));
      }
      return Ok();
    };
    ZX_RETURN_IF_ERROR(unique(project_.tracks.begin(), project_.tracks.end()));
    return unique(project_.clips.begin(), project_.clips.end());
  }

  Status IndexSources() {
    // An absent list differs from an empty one: without a list sources go unchecked, while with an
    // empty list every lookup fails.
    if (!sources_) return Ok();
    for (const auto& s : *sources_) {
      std::string id = Trim(s.id);
      if (id.empty()) return Fail(ErrMissingID);
      // The index points into the caller's vector, which must stay unchanged during the run.
      if (!index_.emplace(id, &s).second) return Fail(WithDetail(ErrDuplicateTrackOrClip, id));
    }
    return Ok();
  }

  // Finds the source for a clip. Without a source list only a resource reference will do, and its
  // bare id becomes the key. With a list, the first candidate present in the index wins, and the
  // key is the spelling that matched. For storage key "resource:42" the key is "42" without a
  // list, but "resource:42" if only that form is indexed.
  Result<Resolved> Resolve(const Clip& c) {
    auto rid = MediaResourceID(c);
    if (!sources_) {
      if (!rid) return Fail(WithDetail(ErrMissingMediaReference, c.id));
      return Resolved{*rid, nullptr};
    }
    // The order is the priority: node id, bare resource id, prefixed resource id, then the id of
    // the direct media.
    std::vector<std::string> candidates;
    if (std::string node = Trim(c.node_id); !node.empty()) candidates.push_back(node);
    if (rid) {
      candidates.push_back(*rid);
      candidates.push_back("resource:" + *rid);
    }
    if (c.direct) {
      if (std::string id = Trim(c.direct->id); !id.empty()) candidates.push_back(id);
    }
    for (const auto& cand : candidates) {
      auto it = index_.find(cand);
      if (it != index_.end()) return Resolved{cand, it->second};
    }
    return Fail(WithDetail(ErrSourceNotFound, Label(c)));
  }

  Status CheckLength(const Clip& c, const Resolved& r) {
    if (c.duration_ms <= 0) return Fail(WithDetail(ErrInvalidClipTiming, c.id));
    // Images have no length to run out of, and a source duration of zero or less counts as
    // unknown, so both pass.
    if (!sources_ || !r.meta || r.meta->duration_ms <= 0 || c.kind == "image") return Ok();
    // A clip may overrun its source by up to 100 ms. With a 5000 ms source and a start at 1000, a
    // duration of 4100 passes and 4101 fails.
    if (r.meta->duration_ms + 100 < c.source_start_ms + c.duration_ms)
      return Fail(WithDetail(ErrSourceTooShort, Label(c)));
    return Ok();
  }

  // An unknown track, or one whose visible flag is unset, counts as visible; only an explicit
  // false hides it.
  bool Visible(const std::string& track) const {
    auto it = tracks_.find(track);
    return it == tracks_.end() || !it->second->visible || *it->second->visible;
  }
  // An unknown track counts as not muted, which covers projects without any tracks.
  bool Muted(const std::string& track) const {
    auto it = tracks_.find(track);
    return it != tracks_.end() && it->second->muted;
  }

  // Checks every visible clip and sorts it by kind. Audio and subtitles go straight into the plan,
  // while visual clips wait in visual_ because overlaps and gaps can only be judged in time order.
  Status ClipPass() {
    // The project duration is a minimum: clips can push the end further out but not pull it in.
    end_ = project_.duration_ms;
    for (const auto& c : project_.clips) {
      // With no tracks listed, track ids are ignored and all clips take part.
      if (!project_.tracks.empty()) {
        if (!tracks_.count(c.track_id)) return Fail(WithDetail(ErrUnknownTrack, c.track_id));
        // Hidden clips leave before the timing checks, so they neither fail the run on bad times
        // nor lengthen the timeline.
        if (!Visible(c.track_id)) continue;
      }
      // Must come before CheckedEnd, which assumes a start that is not negative.
      if (c.start_ms < 0 || c.source_start_ms < 0 || c.fade_in_ms < 0 || c.fade_out_ms < 0)
        return Fail(ErrNegativeClipTime);
      if (c.volume < 0) return Fail(WithDetail(ErrInvalidClipTrimOrVolume, Label(c)));
      std::string label = Label(c);
      ZX_ASSIGN_OR_RETURN(int64_t clip_end, CheckedEnd(c.start_ms, c.duration_ms, &label));
      if (c.duration_ms > 0 && clip_end > end_) end_ = clip_end;
      if (c.kind == "audio") {
        // CheckedEnd has refused negative durations but lets zero through, so each kind tests for
        // it again.
        if (c.duration_ms <= 0) return Fail(WithDetail(ErrInvalidClipTiming, c.id));
        ZX_ASSIGN_OR_RETURN(Resolved r, Resolve(c));
        ZX_RETURN_IF_ERROR(CheckLength(c, r));
        // Only a source known to lack audio is refused; an unset flag passes.
        if (r.meta && r.meta->has_audio && !*r.meta->has_audio)
          return Fail(ErrAudioSourceWithoutAudio);
        plan_.audio.push_back({c.id, r.key, c.start_ms, c.duration_ms, c.source_start_ms, c.volume,
                               c.fade_in_ms, c.fade_out_ms, Muted(c.track_id)});
      } else if (c.kind == "image" || c.kind == "video") {
        if (c.duration_ms <= 0) return Fail(WithDetail(ErrInvalidClipTiming, c.id));
        // Stores a pointer into project_.clips, which is not modified during the run.
        visual_.push_back(&c);
      } else if (c.kind == "subtitle") {
        std::string text = Trim(c.text);
        if (text.empty() || c.duration_ms <= 0) return Fail(WithDetail(ErrInvalidClipTiming, c.id));
        plan_.subtitles.push_back({c.id, c.start_ms, c.duration_ms, text});
      } else {
        return Fail(WithDetail(ErrUnsupportedClipKind, c.kind));
      }
    }
    // Equal starts fall back to the clip id, which CheckIds made unique, so the order of the plan
    // does not depend on the order of clips in the project. The getter lets one comparator serve
    // both element types.
    auto by_start = [](auto get) {
      return [get](const auto& a, const auto& b) {
        const auto& x = get(a);
        const auto& y = get(b);
        if (x.start_ms != y.start_ms) return x.start_ms < y.start_ms;
        return x.clip_id < y.clip_id;
      };
    };
    std::stable_sort(visual_.begin(), visual_.end(), [](const Clip* a, const Clip* b) {
      if (a->start_ms != b->start_ms) return a->start_ms < b->start_ms;
      return a->id < b->id;
    });
    std::stable_sort(plan_.audio.begin(), plan_.audio.end(),
                     by_start([](const AudioClip& a) -> const AudioClip& { return a; }));
    std::stable_sort(plan_.subtitles.begin(), plan_.subtitles.end(),
                     by_start([](const Subtitle& s) -> const Subtitle& { return s; }));
    return Ok();
  }

  // Lays the visual clips end to end, with cursor at the end of what is covered so far. Clips at
  // 0-1000 and 3000-5000 with end_ at 6000 give clip, gap of 2000, clip, gap of 1000.
  Status VisualPass() {
    int64_t cursor = 0;
    for (const Clip* c : visual_) {
      // Clips may touch but not overlap, even on different tracks, since they all share one
      // sequence.
      if (c->start_ms < cursor) return Fail(ErrOverlappingVisualClips);
      if (c->start_ms > cursor) plan_.segments.push_back(Gap(cursor, c->start_ms - cursor));
      ZX_ASSIGN_OR_RETURN(Resolved r, Resolve(*c));
      ZX_RETURN_IF_ERROR(CheckLength(*c, r));
      bool muted = Muted(c->track_id);
      // Images carry no sound. A video is taken to have it unless its track is muted or the source
      // says otherwise, so a source with an unset flag counts as having audio.
      bool audio = c->kind == "video" && !muted;
      if (audio && r.meta && r.meta->has_audio) audio = *r.meta->has_audio;
      if (c->kind == "video" && r.meta && r.meta->has_video && !*r.meta->has_video)
        return Fail(WithDetail(ErrSourceMissingTrack, Label(*c)));
      Segment s;
      s.kind = c->kind;
      s.clip_id = c->id;
      s.source_id = r.key;
      s.start_ms = c->start_ms;
      s.duration_ms = c->duration_ms;
      s.source_start_ms = c->source_start_ms;
      s.volume = c->volume;
      s.fade_in_ms = c->fade_in_ms;
      s.fade_out_ms = c->fade_out_ms;
      s.muted = muted;
      s.has_audio = audio;
      plan_.segments.push_back(std::move(s));
      std::string label = Label(*c);
      // ClipPass has accepted the same start and duration, so this step just moves the cursor.
      ZX_ASSIGN_OR_RETURN(cursor, CheckedEnd(c->start_ms, c->duration_ms, &label));
    }
    // Fills the tail when audio, subtitles or the project duration outlast the last picture. With
    // no visual clips at all, one gap spans the whole timeline.
    if (cursor < end_) plan_.segments.push_back(Gap(cursor, end_ - cursor));
    return Ok();
  }

  // The kind "gap" is what HasMedia, SourceIDs and the JSON writer test for; clip and source ids
  // stay unset.
  static Segment Gap(int64_t start, int64_t duration) {
    Segment g;
    g.kind = "gap";
    g.start_ms = start;
    g.duration_ms = duration;
    return g;
  }

  // Both references belong to the caller and must outlive the compiler.
  const Project& project_;
  const std::optional<std::vector<SourceMeta>>& sources_;
  std::map<std::string, const SourceMeta*> index_;
  std::map<std::string, const Track*> tracks_;
  std::vector<const Clip*> visual_;
  int64_t end_ = 0;
  Plan plan_;
};

// JSON decoding helpers: a present key of the wrong type is an error.
Error BadField(std::string_view key) {
  return Error::New(fmt::format("时间线字段格式无效：{}", key));
}

// An absent or null key succeeds and leaves out untouched, so the default in the target struct
// stands. The other readers below follow the same rule.
Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(BadField(key));
  out = std::string(v->as_string());
  return Ok();
}

// A number may be held as signed, unsigned or double. Unsigned values must fit int64, and a double
// must be whole: 30.0 reads as 30, while 29.97 is an error.
template <class Int>
Status ReadInt(const json::object& o, std::string_view key, Int& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = static_cast<Int>(v->as_int64());
  } else if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
    out = static_cast<Int>(v->as_uint64());
  } else if (v->is_double() &&
             v->as_double() == static_cast<double>(static_cast<int64_t>(v->as_double()))) {
    out = static_cast<Int>(v->as_double());
  } else {
    return Fail(BadField(key));
  }
  return Ok();
}

template <class Int>
Status ReadOptInt(const json::object& o, std::string_view key, std::optional<Int>& out) {
  const json::value* v = JsonFind(o, key);
  // Null is tested here as well as in ReadInt; otherwise a missing key would end up as a present
  // zero.
  if (!v || v->is_null()) return Ok();
  Int x{};
  ZX_RETURN_IF_ERROR(ReadInt(o, key, x));
  out = x;
  return Ok();
}

Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail(BadField(key));
  out = v->as_bool();
  return Ok();
}

// Keeps unset apart from false, which Visible and the option merge depend on.
Status ReadOptBool(const json::object& o, std::string_view key, std::optional<bool>& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail(BadField(key));
  out = v->as_bool();
  return Ok();
}

Status ReadDouble(const json::object& o, std::string_view key, double& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  // Integers are accepted too, so a volume of 1 reads the same as 1.0.
  if (!v->is_number()) return Fail(BadField(key));
  out = v->to_number<double>();
  return Ok();
}

// The pointer leads into v, so v must outlive its use.
Result<const json::object*> ObjectOf(const json::value& v, std::string_view what) {
  if (!v.is_object()) return Fail(BadField(what));
  return &v.as_object();
}

}  // namespace

// Appends the detail to the message but passes on the identity of kind, so that the new error
// still stands for the same kind.
Error WithDetail(const Error& kind, std::string_view detail) {
  return Error::WithIdentity(Error::New(kind.Message() + "：" + std::string(detail)), kind);
}

// Fills each zero field on its own, with no regard to aspect ratio: 1280 by 0 becomes 1280 by
// 1080. Negative values are not treated as unset and fail the range check.
Result<Output> NormalizeOptions(const Options& o) {
  Output out;
  out.width = o.width == 0 ? 1920 : o.width;
  out.height = o.height == 0 ? 1080 : o.height;
  out.fps = o.fps == 0 ? 30 : o.fps;
  out.sample_rate = o.sample_rate == 0 ? 44100 : o.sample_rate;
  out.burn_subtitles = o.burn_subtitles.value_or(true);
  // Width and height must also be even, so 1921 is refused although it lies within the range.
  bool ok = out.width % 2 == 0 && out.width >= 2 && out.width <= 7680 && out.height % 2 == 0 &&
            out.height >= 2 && out.height <= 4320 && out.fps >= 1 && out.fps <= 120 &&
            out.sample_rate >= 8000 && out.sample_rate <= 96000;
  if (!ok) return Fail(ErrInvalidOutputOptions);
  return out;
}

std::optional<std::string> MediaResourceID(const Clip& clip) {
  if (!clip.direct) return std::nullopt;
  std::string key = Trim(clip.direct->storage_key);
  if (!key.starts_with("resource:")) return std::nullopt;
  // Nine is the length of "resource:". The rest is trimmed again, so "resource: 42" gives "42",
  // and a bare prefix gives nothing.
  std::string id = Trim(std::string_view(key).substr(9));
  if (id.empty()) return std::nullopt;
  return id;
}

// One audio clip is enough, even if every segment is a gap.
bool Plan::HasMedia() const {
  return !audio.empty() || std::any_of(segments.begin(), segments.end(),
                                       [](const Segment& s) { return s.kind != "gap"; });
}

// Lists each source once, in order of first use, segments before audio. A source used for both
// picture and sound appears at its segment position.
std::vector<std::string> Plan::SourceIDs() const {
  std::vector<std::string> ids;
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& s : segments)
    if (s.kind != "gap") add(s.source_id);
  for (const auto& a : audio) add(a.source_id);
  return ids;
}

// Pass nullopt to compile without checking sources; an empty vector means that none exist, and any
// visible media clip then fails.
Result<Plan> Compile(const Project& project, const Options& request,
                     const std::optional<std::vector<SourceMeta>>& sources) {
  return Compiler(project, sources).Run(request);
}

// Negative times are clamped to zero. 3723004 becomes "01:02:03,004": 3723004 / 60000 is 62, and
// 62 % 60 leaves 2 minutes. Hours do not wrap, so 100 hours print with three digits.
std::string FormatSRTTimestamp(int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

// Cues are numbered from 1 in the order given. The blank line after each one is the separator
// ParseSubtitleSRT splits on.
std::string WriteSRT(const std::vector<Subtitle>& cues) {
  std::string out;
  for (size_t i = 0; i < cues.size(); ++i) {
    const auto& c = cues[i];
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, FormatSRTTimestamp(c.start_ms),
                       FormatSRTTimestamp(c.start_ms + c.duration_ms), c.text);
  }
  return out;
}

// Ranges are not checked here; NormalizeOptions does that once request and project are merged.
Result<Options> OptionsFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "output"));
  Options out;
  ZX_RETURN_IF_ERROR(ReadInt(*o, "width", out.width));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "height", out.height));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "fps", out.fps));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "sampleRate", out.sample_rate));
  ZX_RETURN_IF_ERROR(ReadOptBool(*o, "burnSubtitles", out.burn_subtitles));
  return out;
}

// Accepts any kind string and any timing; ClipPass judges both later.
Result<Clip> ClipFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "clips"));
  Clip c;
  ZX_RETURN_IF_ERROR(ReadString(*o, "id", c.id));
  ZX_RETURN_IF_ERROR(ReadString(*o, "kind", c.kind));
  ZX_RETURN_IF_ERROR(ReadString(*o, "nodeId", c.node_id));
  ZX_RETURN_IF_ERROR(ReadString(*o, "trackId", c.track_id));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "startMs", c.start_ms));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "durationMs", c.duration_ms));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "sourceStartMs", c.source_start_ms));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "sourceDurationMs", c.source_duration_ms));
  ZX_RETURN_IF_ERROR(ReadDouble(*o, "volume", c.volume));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "fadeInMs", c.fade_in_ms));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "fadeOutMs", c.fade_out_ms));
  ZX_RETURN_IF_ERROR(ReadString(*o, "text", c.text));
  ZX_RETURN_IF_ERROR(ReadString(*o, "title", c.title));
  ZX_RETURN_IF_ERROR(ReadOptInt(*o, "subtitleEntryIndex", c.subtitle_entry_index));
  // Absent or null leaves direct unset, while an empty object sets it with default fields.
  if (const json::value* d = JsonFind(*o, "directMedia"); d && !d->is_null()) {
    ZX_ASSIGN_OR_RETURN(const json::object* m, ObjectOf(*d, "directMedia"));
    DirectMedia dm;
    ZX_RETURN_IF_ERROR(ReadString(*m, "id", dm.id));
    ZX_RETURN_IF_ERROR(ReadString(*m, "assetId", dm.asset_id));
    ZX_RETURN_IF_ERROR(ReadString(*m, "kind", dm.kind));
    ZX_RETURN_IF_ERROR(ReadString(*m, "storageKey", dm.storage_key));
    c.direct = std::move(dm);
  }
  return c;
}

Result<Project> ProjectFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "timeline"));
  Project p;
  ZX_RETURN_IF_ERROR(ReadInt(*o, "version", p.version));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "durationMs", p.duration_ms));
  ZX_RETURN_IF_ERROR(ReadString(*o, "updatedAt", p.updated_at));
  // Null counts as an absent list, but any other value that is not an array is an error.
  if (const json::value* tracks = JsonFind(*o, "tracks"); tracks && !tracks->is_null()) {
    if (!tracks->is_array()) return Fail(BadField("tracks"));
    for (const auto& tv : tracks->as_array()) {
      ZX_ASSIGN_OR_RETURN(const json::object* t, ObjectOf(tv, "tracks"));
      Track track;
      ZX_RETURN_IF_ERROR(ReadString(*t, "id", track.id));
      ZX_RETURN_IF_ERROR(ReadString(*t, "kind", track.kind));
      ZX_RETURN_IF_ERROR(ReadOptBool(*t, "visible", track.visible));
      ZX_RETURN_IF_ERROR(ReadBool(*t, "muted", track.muted));
      ZX_RETURN_IF_ERROR(ReadString(*t, "label", track.label));
      ZX_RETURN_IF_ERROR(ReadOptInt(*t, "order", track.order));
      ZX_RETURN_IF_ERROR(ReadBool(*t, "locked", track.locked));
      p.tracks.push_back(std::move(track));
    }
  }
  if (const json::value* clips = JsonFind(*o, "clips"); clips && !clips->is_null()) {
    if (!clips->is_array()) return Fail(BadField("clips"));
    for (const auto& cv : clips->as_array()) {
      ZX_ASSIGN_OR_RETURN(Clip c, ClipFromJson(cv));
      p.clips.push_back(std::move(c));
    }
  }
  if (const json::value* out = JsonFind(*o, "output"); out && !out->is_null()) {
    // Set only when the key holds an object, so Run can tell a project with no options from one
    // that has them.
    ZX_ASSIGN_OR_RETURN(p.output, OptionsFromJson(*out));
  }
  return p;
}

Result<std::vector<SourceMeta>> SourceMetasFromJson(const json::value& v) {
  // Unlike tracks and clips, null is refused here too, because the value itself must be the list.
  if (!v.is_array()) return Fail(BadField("sources"));
  std::vector<SourceMeta> out;
  for (const auto& sv : v.as_array()) {
    ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(sv, "sources"));
    SourceMeta m;
    ZX_RETURN_IF_ERROR(ReadString(*o, "id", m.id));
    ZX_RETURN_IF_ERROR(ReadString(*o, "kind", m.kind));
    ZX_RETURN_IF_ERROR(ReadOptBool(*o, "hasAudio", m.has_audio));
    ZX_RETURN_IF_ERROR(ReadOptBool(*o, "hasVideo", m.has_video));
    ZX_RETURN_IF_ERROR(ReadInt(*o, "durationMs", m.duration_ms));
    out.push_back(std::move(m));
  }
  return out;
}

// Boost.JSON finds this overload through value_from. The keys match those ClipFromJson reads, so a
// rename must be made in both places.
void tag_invoke(json::value_from_tag, json::value& out, const Clip& c) {
  json::object o;
  o["id"] = c.id;
  o["kind"] = c.kind;
  o["nodeId"] = c.node_id;
  o["trackId"] = c.track_id;
  o["startMs"] = c.start_ms;
  o["durationMs"] = c.duration_ms;
  o["sourceStartMs"] = c.source_start_ms;
  o["sourceDurationMs"] = c.source_duration_ms;
  o["volume"] = c.volume;
  o["fadeInMs"] = c.fade_in_ms;
  o["fadeOutMs"] = c.fade_out_ms;
  o["text"] = c.text;
  if (c.direct) {
    json::object d;
    d["id"] = c.direct->id;
    if (!c.direct->asset_id.empty()) d["assetId"] = c.direct->asset_id;
    d["kind"] = c.direct->kind;
    d["storageKey"] = c.direct->storage_key;
    o["directMedia"] = std::move(d);
  } else {
    // Written as an explicit null, which ClipFromJson reads back as no direct media.
    o["directMedia"] = nullptr;
  }
  if (!c.title.empty()) o["title"] = c.title;
  if (c.subtitle_entry_index) o["subtitleEntryIndex"] = *c.subtitle_entry_index;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const Project& p) {
  json::object o;
  o["version"] = p.version;
  json::array tracks;
  for (const auto& t : p.tracks) {
    json::object to;
    to["id"] = t.id;
    to["kind"] = t.kind;
    // Null keeps an unset flag distinct from false through a round trip.
    if (t.visible)
      to["visible"] = *t.visible;
    else
      to["visible"] = nullptr;
    to["muted"] = t.muted;
    if (!t.label.empty()) to["label"] = t.label;
    if (t.order) to["order"] = *t.order;
    if (t.locked) to["locked"] = true;
    tracks.push_back(std::move(to));
  }
  o["tracks"] = std::move(tracks);
  json::array clips;
  // value_from picks the Clip overload above, so clips have one JSON form.
  for (const auto& c : p.clips) clips.push_back(json::value_from(c));
  o["clips"] = std::move(clips);
  o["durationMs"] = p.duration_ms;
  if (p.output) {
    json::object oo;
    oo["width"] = p.output->width;
    oo["height"] = p.output->height;
    oo["fps"] = p.output->fps;
    oo["sampleRate"] = p.output->sample_rate;
    // Left out when unset, so reading it back does not turn it into a choice.
    if (p.output->burn_subtitles) oo["burnSubtitles"] = *p.output->burn_subtitles;
    o["output"] = std::move(oo);
  }
  if (!p.updated_at.empty()) o["updatedAt"] = p.updated_at;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const Plan& p) {
  json::object o;
  o["version"] = p.version;
  o["output"] = json::object{{"width", p.out.width},
                             {"height", p.out.height},
                             {"fps", p.out.fps},
                             {"sampleRate", p.out.sample_rate},
                             {"burnSubtitles", p.out.burn_subtitles}};
  o["durationMs"] = p.duration_ms;
  json::array segments;
  for (const auto& s : p.segments) {
    json::object so;
    so["kind"] = s.kind;
    // A gap is written with only its kind, start and duration.
    if (s.kind != "gap") {
      if (!s.clip_id.empty()) so["clipId"] = s.clip_id;
      if (!s.source_id.empty()) so["sourceId"] = s.source_id;
    }
    so["startMs"] = s.start_ms;
    so["durationMs"] = s.duration_ms;
    if (s.kind != "gap") {
      // Zero offsets and fades are left out here, as is a false muted flag, so a reader of this
      // JSON must take missing keys as zero or false.
      if (s.source_start_ms) so["sourceStartMs"] = s.source_start_ms;
      so["volume"] = s.volume;
      if (s.fade_in_ms) so["fadeInMs"] = s.fade_in_ms;
      if (s.fade_out_ms) so["fadeOutMs"] = s.fade_out_ms;
      if (s.muted) so["muted"] = true;
      so["hasAudio"] = s.has_audio;
    }
    segments.push_back(std::move(so));
  }
  o["segments"] = std::move(segments);
  json::array audio;
  for (const auto& a : p.audio) {
    // Audio entries write sourceStartMs even when it is zero, unlike segments.
    json::object ao{{"clipId", a.clip_id},
                    {"sourceId", a.source_id},
                    {"startMs", a.start_ms},
                    {"durationMs", a.duration_ms},
                    {"sourceStartMs", a.source_start_ms},
                    {"volume", a.volume}};
    if (a.fade_in_ms) ao["fadeInMs"] = a.fade_in_ms;
    if (a.fade_out_ms) ao["fadeOutMs"] = a.fade_out_ms;
    if (a.muted) ao["muted"] = true;
    audio.push_back(std::move(ao));
  }
  o["audio"] = std::move(audio);
  json::array subs;
  for (const auto& s : p.subtitles)
    subs.push_back(json::object{{"clipId", s.clip_id},
                                {"startMs", s.start_ms},
                                {"durationMs", s.duration_ms},
                                {"text", s.text}});
  o["subtitles"] = std::move(subs);
  // Missing when burning is off or the plan has no cues.
  if (!p.subtitle_srt.empty()) o["subtitleSrt"] = p.subtitle_srt;
  out = std::move(o);
}

}  // namespace zolvex::editing
