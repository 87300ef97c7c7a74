/*
 * Reads timeline projects from JSON, compiles them into sequential render plans, and writes clips,
 * projects and plans back as JSON. Compile gives the project to a one-shot Compiler, whose Run
 * merges output options, checks ids, indexes sources and tracks, and then makes two passes. The
 * first pass fills the audio and subtitle lists and collects the picture clips along with the
 * latest end time. The second needs that sorted list and end time to lay segments and gaps from 0
 * onward. Errors travel as Result or Status, so the first one found ends the work and no partial
 * plan comes back.
 */
#include "editing/timeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "kernel/json.h"
#include "kernel/text.h"

namespace zolvex::editing {
namespace {

// Picks the name used in error details. Blankness is judged on the trimmed value, but the
// untrimmed one is returned.
std::string Label(const Clip& c) {
  if (!Trim(c.ID).empty()) return c.ID;
  if (!Trim(c.NodeID).empty()) return c.NodeID;
  return "clip";
}

// start + duration with the limits of a timeline; the detail is the clip
// label, or none for totals.
Result<int64_t> CheckedEnd(int64_t start, int64_t duration, const std::string* label) {
  auto fail = [&](const Error& kind) { return label ? WithDetail(kind, *label) : kind; };
  // The sign of start is not tested here: ClipPass rejects negative starts before calling, and the
  // running total in Run begins at 0.
  if (duration < 0) return Fail(fail(ErrNegativeClipTime));
  // Both operands are bounded before they are added, so the sum cannot overflow int64. A start of
  // 43,199,000 with a duration of 1,000 lands exactly on the limit and passes; 1,001 fails.
  if (start > kMaxTimelineMs || duration > kMaxTimelineMs || start + duration > kMaxTimelineMs)
    return Fail(fail(ErrInvalidDuration));
  return start + duration;
}

// What Resolve found for a clip. key becomes the SourceID in the plan; meta points into the
// caller's source list and is null when no list was given, so test it before use.
struct Resolved {
  std::string key;
  const SourceMeta* meta = nullptr;
};

// State of one compile. The project and sources are held by reference and the indexes point into
// them, so both must outlive this object. Run moves plan_ out and the lists are never reset, so an
// instance serves a single Run.
class Compiler {
 public:
  Compiler(const Project& p, const std::optional<std::vector<SourceMeta>>& sources)
      : project_(p), sources_(sources) {}

  // The order of steps matters: tracks_ must be filled before ClipPass, because Visible and Muted
  // read it, and ClipPass must finish before VisualPass, which consumes visual_ and end_.
  Result<Plan> Run(const Options& request) {
    Options merged = request;
    if (project_.Output) {
      const Options& o = *project_.Output;
      // Zero means unset, so the request wins field by field, then the project's output, then the
      // defaults in NormalizeOptions. A request with only width 1280 over a project output of
      // 1920x1080 at 25 fps gives 1280x1080 at 25 fps.
      if (merged.Width == 0) merged.Width = o.Width;
      if (merged.Height == 0) merged.Height = o.Height;
      if (merged.FPS == 0) merged.FPS = o.FPS;
      if (merged.SampleRate == 0) merged.SampleRate = o.SampleRate;
      // This tests whether the optional holds a value, not the value itself, so an explicit false
      // in the request survives a project that asks for burning.
      if (!merged.BurnSubtitles) merged.BurnSubtitles = o.BurnSubtitles;
    }
    ZX_ASSIGN_OR_RETURN(plan_.Out, NormalizeOptions(merged));
    if (project_.Version != 2) return Fail(ErrUnsupportedTimelineVersion);
    if (project_.DurationMs < 0) return Fail(ErrNegativeClipTime);
    if (project_.DurationMs > kMaxTimelineMs) return Fail(ErrInvalidDuration);
    ZX_RETURN_IF_ERROR(CheckIds());
    ZX_RETURN_IF_ERROR(IndexSources());
    // Keyed by the raw track id, while CheckIds compares trimmed ones; a clip's TrackID has to
    // match this raw text exactly.
    for (const auto& t : project_.Tracks) tracks_.emplace(t.ID, &t);
    ZX_RETURN_IF_ERROR(ClipPass());
    ZX_RETURN_IF_ERROR(VisualPass());
    int64_t total = 0;
    // Segments touch end to end, so the sum of their durations is also the end of the last one.
    // Summing through CheckedEnd applies the timeline limit to the total.
    for (const auto& s : plan_.Segments) {
      ZX_ASSIGN_OR_RETURN(total, CheckedEnd(total, s.DurationMs, nullptr));
    }
    plan_.DurationMs = total;
    if (plan_.Out.BurnSubtitles) {
      plan_.SubtitleSRT = WriteSRT(plan_.Subtitles);
    } else {
      // ClipPass collects cues whatever this option says, so they are dropped here. Subtitle clips
      // have still been validated by then and may still have lengthened the timeline.
      plan_.Subtitles.clear();
    }
    // Subtitles do not count as media: a project holding nothing else compiles to one long gap and
    // fails here, while an audio-only project passes.
    if (!plan_.HasMedia()) return Fail(ErrNoRenderableMedia);
    // plan_ is a member, so without the move this return would copy the whole plan.
    return std::move(plan_);
  }

 private:
  // Tracks and clips are checked with separate sets, so a track and a clip may share an id. Two
  // clips whose ids are equal once trimmed count as duplicates.
  Status CheckIds() {
    auto unique = [](auto begin, auto end) -> Status {
      std::set<std::string> seen;
      for (auto it = begin; it != end; ++it) {
        std::string id = Trim(it->ID);
        if (id.empty()) return Fail(ErrMissingID);
        if (!seen.insert(id).second) return Fail(WithDetail(ErrDuplicateTrackOrClip, id));
      }
      return Ok();
    };
    ZX_RETURN_IF_ERROR(unique(project_.Tracks.begin(), project_.Tracks.end()));
    return unique(project_.Clips.begin(), project_.Clips.end());
  }

  // Maps trimmed source ids to entries of the caller's list. A repeated id fails the compile,
  // since emplace would otherwise keep the first entry and silently ignore the second.
  Status IndexSources() {
    if (!sources_) return Ok();
    for (const auto& s : *sources_) {
      std::string id = Trim(s.ID);
      if (id.empty()) return Fail(ErrMissingID);
      if (!index_.emplace(id, &s).second) return Fail(WithDetail(ErrDuplicateTrackOrClip, id));
    }
    return Ok();
  }

  // Works in two modes. Without a source list the resource id is the answer and meta stays null,
  // so later checks against metadata are skipped. With a list, candidate ids are tried in turn and
  // the first one indexed wins.
  Result<Resolved> Resolve(const Clip& c) {
    auto rid = MediaResourceID(c);
    if (!sources_) {
      if (!rid) return Fail(WithDetail(ErrMissingMediaReference, c.ID));
      return Resolved{*rid, nullptr};
    }
    // The order sets precedence. A clip with node id "n1" and storage key "resource:42" tries
    // "n1", "42", "resource:42" and then the direct media id, and the spelling that matches is the
    // one the plan carries.
    std::vector<std::string> candidates;
    if (std::string node = Trim(c.NodeID); !node.empty()) candidates.push_back(node);
    if (rid) {
      candidates.push_back(*rid);
      candidates.push_back("resource:" + *rid);
    }
    if (c.Direct) {
      if (std::string id = Trim(c.Direct->ID); !id.empty()) candidates.push_back(id);
    }
    for (const auto& cand : candidates) {
      auto it = index_.find(cand);
      if (it != index_.end()) return Resolved{cand, it->second};
    }
    return Fail(WithDetail(ErrSourceNotFound, Label(c)));
  }

  Status CheckLength(const Clip& c, const Resolved& r) {
    if (c.DurationMs <= 0) return Fail(WithDetail(ErrInvalidClipTiming, c.ID));
    // The source length is compared only when it is known: a metadata duration of 0, the default
    // for an absent key, skips the test. Images skip it too, as a still can be held for any time.
    if (!sources_ || !r.meta || r.meta->DurationMs <= 0 || c.Kind == "image") return Ok();
    // Allows 100 ms of slack. For a 5,000 ms source, an offset of 2,000 with a duration of 3,100
    // passes, and 3,101 fails.
    if (r.meta->DurationMs + 100 < c.SourceStartMs + c.DurationMs)
      return Fail(WithDetail(ErrSourceTooShort, Label(c)));
    return Ok();
  }

  // Only an explicit false hides a track. An unset flag or an id absent from the index counts as
  // visible.
  bool Visible(const std::string& track) const {
    auto it = tracks_.find(track);
    return it == tracks_.end() || !it->second->Visible || *it->second->Visible;
  }
  // An id absent from the index counts as not muted, so clips of a project without tracks keep
  // their sound.
  bool Muted(const std::string& track) const {
    auto it = tracks_.find(track);
    return it != tracks_.end() && it->second->Muted;
  }

  // Validates clips in project order and routes them by kind: audio is resolved at once, subtitles
  // are copied, and pictures are only collected as pointers for VisualPass. On success the three
  // lists are sorted and end_ is final.
  Status ClipPass() {
    // The project duration is a floor. With 10,000 here and the last clip ending at 8,000 the
    // timeline still runs to 10,000; a clip ending at 12,000 extends it.
    end_ = project_.DurationMs;
    for (const auto& c : project_.Clips) {
      // Track references are enforced only when the project lists tracks; with an empty list
      // TrackID is not checked.
      if (!project_.Tracks.empty()) {
        if (!tracks_.count(c.TrackID)) return Fail(WithDetail(ErrUnknownTrack, c.TrackID));
        // Clips on hidden tracks leave before the time, kind and source checks, so bad values
        // there do not fail the compile and their ends do not extend the timeline.
        if (!Visible(c.TrackID)) continue;
      }
      if (c.StartMs < 0 || c.SourceStartMs < 0 || c.FadeInMs < 0 || c.FadeOutMs < 0)
        return Fail(ErrNegativeClipTime);
      if (c.Volume < 0) return Fail(WithDetail(ErrInvalidClipTrimOrVolume, Label(c)));
      std::string label = Label(c);
      ZX_ASSIGN_OR_RETURN(int64_t clip_end, CheckedEnd(c.StartMs, c.DurationMs, &label));
      // Audio and subtitle clips raise the end as well, so sound that outlasts the last picture
      // gets a trailing gap in VisualPass.
      if (c.DurationMs > 0 && clip_end > end_) end_ = clip_end;
      if (c.Kind == "audio") {
        if (c.DurationMs <= 0) return Fail(WithDetail(ErrInvalidClipTiming, c.ID));
        ZX_ASSIGN_OR_RETURN(Resolved r, Resolve(c));
        ZX_RETURN_IF_ERROR(CheckLength(c, r));
        // Fails only on an explicit false; a source whose HasAudio is unset is let through.
        if (r.meta && r.meta->HasAudio && !*r.meta->HasAudio)
          return Fail(ErrAudioSourceWithoutAudio);
        // A muted clip is recorded with its flag rather than dropped, so it still counts for
        // HasMedia and SourceIDs.
        plan_.Audio.push_back({c.ID, r.key, c.StartMs, c.DurationMs, c.SourceStartMs, c.Volume,
                               c.FadeInMs, c.FadeOutMs, Muted(c.TrackID)});
      } else if (c.Kind == "image" || c.Kind == "video") {
        if (c.DurationMs <= 0) return Fail(WithDetail(ErrInvalidClipTiming, c.ID));
        // Source lookup for pictures waits until VisualPass, so an error in a later audio clip is
        // reported before an unresolved picture source.
        visual_.push_back(&c);
      } else if (c.Kind == "subtitle") {
        std::string text = Trim(c.Text);
        if (text.empty() || c.DurationMs <= 0) return Fail(WithDetail(ErrInvalidClipTiming, c.ID));
        plan_.Subtitles.push_back({c.ID, c.StartMs, c.DurationMs, text});
      } else {
        return Fail(WithDetail(ErrUnsupportedClipKind, c.Kind));
      }
    }
    // Builds a comparator on start time, then clip id. Ids are unique, so the result does not
    // depend on the order of clips in the project. The id comparison is textual: "c10" sorts
    // before "c2".
    auto by_start = [](auto get) {
      return [get](const auto& a, const auto& b) {
        const auto& x = get(a);
        const auto& y = get(b);
        if (x.StartMs != y.StartMs) return x.StartMs < y.StartMs;
        return x.ClipID < y.ClipID;
      };
    };
    // VisualPass relies on this order, because it compares each clip only with the end of the one
    // before it.
    std::stable_sort(visual_.begin(), visual_.end(), [](const Clip* a, const Clip* b) {
      if (a->StartMs != b->StartMs) return a->StartMs < b->StartMs;
      return a->ID < b->ID;
    });
    std::stable_sort(plan_.Audio.begin(), plan_.Audio.end(),
                     by_start([](const AudioClip& a) -> const AudioClip& { return a; }));
    std::stable_sort(plan_.Subtitles.begin(), plan_.Subtitles.end(),
                     by_start([](const Subtitle& s) -> const Subtitle& { return s; }));
    return Ok();
  }

  // Walks the sorted pictures with a cursor at the end of the last one laid. Clips at 1,000-3,000
  // and 5,000-6,000 with end_ at 8,000 give a gap to 1,000, a clip, a gap to 5,000, a clip, and a
  // gap to 8,000.
  Status VisualPass() {
    int64_t cursor = 0;
    for (const Clip* c : visual_) {
      // Tracks play no part here, so pictures on different tracks may not overlap either. A clip
      // starting exactly at the cursor passes and produces no empty gap.
      if (c->StartMs < cursor) return Fail(ErrOverlappingVisualClips);
      if (c->StartMs > cursor) plan_.Segments.push_back(Gap(cursor, c->StartMs - cursor));
      ZX_ASSIGN_OR_RETURN(Resolved r, Resolve(*c));
      ZX_RETURN_IF_ERROR(CheckLength(*c, r));
      bool muted = Muted(c->TrackID);
      // A video on an unmuted track is taken to have sound unless metadata gives a value. Metadata
      // is consulted only while audio is true, so it cannot turn sound on for an image or a muted
      // track.
      bool audio = c->Kind == "video" && !muted;
      if (audio && r.meta && r.meta->HasAudio) audio = *r.meta->HasAudio;
      if (c->Kind == "video" && r.meta && r.meta->HasVideo && !*r.meta->HasVideo)
        return Fail(WithDetail(ErrSourceMissingTrack, Label(*c)));
      Segment s;
      s.Kind = c->Kind;
      s.ClipID = c->ID;
      s.SourceID = r.key;
      s.StartMs = c->StartMs;
      s.DurationMs = c->DurationMs;
      s.SourceStartMs = c->SourceStartMs;
      s.Volume = c->Volume;
      s.FadeInMs = c->FadeInMs;
      s.FadeOutMs = c->FadeOutMs;
      s.Muted = muted;
      s.HasAudio = audio;
      plan_.Segments.push_back(std::move(s));
      std::string label = Label(*c);
      // ClipPass has already accepted these same values, so this call only yields the new cursor.
      ZX_ASSIGN_OR_RETURN(cursor, CheckedEnd(c->StartMs, c->DurationMs, &label));
    }
    // Also covers a project without pictures: audio ending at 4,000 gives a single gap from 0 to
    // 4,000.
    if (cursor < end_) plan_.Segments.push_back(Gap(cursor, end_ - cursor));
    return Ok();
  }

  // The ids stay empty and the sound fields stay at their defaults. HasMedia, SourceIDs and the
  // JSON writer recognise a gap by this Kind string.
  static Segment Gap(int64_t start, int64_t duration) {
    Segment g;
    g.Kind = "gap";
    g.StartMs = start;
    g.DurationMs = duration;
    return g;
  }

  const Project& project_;
  const std::optional<std::vector<SourceMeta>>& sources_;
  // Keyed by trimmed source id; stays empty when no source list was given.
  std::map<std::string, const SourceMeta*> index_;
  std::map<std::string, const Track*> tracks_;
  std::vector<const Clip*> visual_;
  // End of the timeline in ms, settled by ClipPass and read by VisualPass for the trailing gap.
  int64_t end_ = 0;
  Plan plan_;
};

// JSON decoding helpers: a present key of the wrong type is an error.
Error BadField(std::string_view key) {
  return Error::New(fmt::format("时间线字段格式无效：{}", key));
}

// An absent or null key returns Ok and leaves out untouched, so the struct's default stands. The
// other readers follow the same rule.
Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(BadField(key));
  out = std::string(v->as_string());
  return Ok();
}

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
  // ReadInt returns Ok for an absent key as well, so without this test an absent value would be
  // stored as 0 instead of leaving the optional empty.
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

// Empty is distinct from false: Visible treats an empty flag as shown, and Run treats an empty
// BurnSubtitles as not chosen.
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
  if (!v->is_number()) return Fail(BadField(key));
  // Converts integer forms too, so a volume of 1 reads the same as 1.0.
  out = v->to_number<double>();
  return Ok();
}

// The pointer refers into v and is good only while v lives unchanged.
Result<const json::object*> ObjectOf(const json::value& v, std::string_view what) {
  if (!v.is_object()) return Fail(BadField(what));
  return &v.as_object();
}

}  // namespace

Error WithDetail(const Error& kind, std::string_view detail) {
  return Error::WithIdentity(Error::New(kind.Message() + "：" + std::string(detail)), kind);
}

// Fills zeros with defaults first and then checks ranges, so all-zero options give 1920x1080 at 30
// fps and 44,100 Hz with subtitles burned. Negative values are not taken as unset and fail, as
// does an odd width such as 1281.
Result<Output> NormalizeOptions(const Options& o) {
  Output out;
  out.Width = o.Width == 0 ? 1920 : o.Width;
  out.Height = o.Height == 0 ? 1080 : o.Height;
  out.FPS = o.FPS == 0 ? 30 : o.FPS;
  out.SampleRate = o.SampleRate == 0 ? 44100 : o.SampleRate;
  out.BurnSubtitles = o.BurnSubtitles.value_or(true);
  bool ok = out.Width % 2 == 0 && out.Width >= 2 && out.Width <= 7680 && out.Height % 2 == 0 &&
            out.Height >= 2 && out.Height <= 4320 && out.FPS >= 1 && out.FPS <= 120 &&
            out.SampleRate >= 8000 && out.SampleRate <= 96000;
  if (!ok) return Fail(ErrInvalidOutputOptions);
  return out;
}

// Returns the id only for storage keys with the "resource:" prefix: "resource:42" gives "42",
// while another prefix or nothing after the colon gives none.
std::optional<std::string> MediaResourceID(const Clip& clip) {
  if (!clip.Direct) return std::nullopt;
  std::string key = Trim(clip.Direct->StorageKey);
  if (!key.starts_with("resource:")) return std::nullopt;
  // 9 is the length of "resource:"; the two must change together.
  std::string id = Trim(std::string_view(key).substr(9));
  if (id.empty()) return std::nullopt;
  return id;
}

bool Plan::HasMedia() const {
  return !Audio.empty() || std::any_of(Segments.begin(), Segments.end(),
                                       [](const Segment& s) { return s.Kind != "gap"; });
}

std::vector<std::string> Plan::SourceIDs() const {
  std::vector<std::string> ids;
  auto add = [&](const std::string& id) {
    // The linear search keeps first-use order, which a sorted set would lose.
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& s : Segments)
    if (s.Kind != "gap") add(s.SourceID);
  for (const auto& a : Audio) add(a.SourceID);
  return ids;
}

// Each call uses a fresh Compiler, and the plan holds its own strings, so project and sources need
// not outlive the call.
Result<Plan> Compile(const Project& project, const Options& request,
                     const std::optional<std::vector<SourceMeta>>& sources) {
  return Compiler(project, sources).Run(request);
}

// 3,723,004 gives "01:02:03,004". Hours are not wrapped, and negative input is shown as zero.
std::string FormatSRTTimestamp(int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

// Numbers cues from 1 in the order given, without sorting; Run passes them already sorted by
// ClipPass. The empty line after the text ends a cue. A cue at 1,000 lasting 2,500 spans
// 00:00:01,000 to 00:00:03,500.
std::string WriteSRT(const std::vector<Subtitle>& cues) {
  std::string out;
  for (size_t i = 0; i < cues.size(); ++i) {
    const auto& c = cues[i];
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, FormatSRTTimestamp(c.StartMs),
                       FormatSRTTimestamp(c.StartMs + c.DurationMs), c.Text);
  }
  return out;
}

// Checks types only. Ranges are left to NormalizeOptions, so a project with an odd width loads and
// fails when compiled.
Result<Options> OptionsFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "output"));
  Options out;
  ZX_RETURN_IF_ERROR(ReadInt(*o, "width", out.Width));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "height", out.Height));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "fps", out.FPS));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "sampleRate", out.SampleRate));
  ZX_RETURN_IF_ERROR(ReadOptBool(*o, "burnSubtitles", out.BurnSubtitles));
  return out;
}

// Absent keys keep the defaults of Clip, so a clip without a volume gets 1.0. Kinds, ids and times
// are judged later by the Compiler.
Result<Clip> ClipFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "clips"));
  Clip c;
  ZX_RETURN_IF_ERROR(ReadString(*o, "id", c.ID));
  ZX_RETURN_IF_ERROR(ReadString(*o, "kind", c.Kind));
  ZX_RETURN_IF_ERROR(ReadString(*o, "nodeId", c.NodeID));
  ZX_RETURN_IF_ERROR(ReadString(*o, "trackId", c.TrackID));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "startMs", c.StartMs));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "durationMs", c.DurationMs));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "sourceStartMs", c.SourceStartMs));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "sourceDurationMs", c.SourceDurationMs));
  ZX_RETURN_IF_ERROR(ReadDouble(*o, "volume", c.Volume));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "fadeInMs", c.FadeInMs));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "fadeOutMs", c.FadeOutMs));
  ZX_RETURN_IF_ERROR(ReadString(*o, "text", c.Text));
  ZX_RETURN_IF_ERROR(ReadString(*o, "title", c.Title));
  ZX_RETURN_IF_ERROR(ReadOptInt(*o, "subtitleEntryIndex", c.SubtitleEntryIndex));
  // Null and absent both leave Direct empty. An empty object instead gives a Direct with blank
  // fields, in which MediaResourceID finds no id.
  if (const json::value* d = JsonFind(*o, "directMedia"); d && !d->is_null()) {
    ZX_ASSIGN_OR_RETURN(const json::object* m, ObjectOf(*d, "directMedia"));
    DirectMedia dm;
    ZX_RETURN_IF_ERROR(ReadString(*m, "id", dm.ID));
    ZX_RETURN_IF_ERROR(ReadString(*m, "assetId", dm.AssetID));
    ZX_RETURN_IF_ERROR(ReadString(*m, "kind", dm.Kind));
    ZX_RETURN_IF_ERROR(ReadString(*m, "storageKey", dm.StorageKey));
    c.Direct = std::move(dm);
  }
  return c;
}

// The first bad field discards the whole project. An absent version stays 0, which loads here but
// is refused by Run, as that accepts only 2.
Result<Project> ProjectFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "timeline"));
  Project p;
  ZX_RETURN_IF_ERROR(ReadInt(*o, "version", p.Version));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "durationMs", p.DurationMs));
  ZX_RETURN_IF_ERROR(ReadString(*o, "updatedAt", p.UpdatedAt));
  // A null or absent list reads the same as an empty one, here and for clips below.
  if (const json::value* tracks = JsonFind(*o, "tracks"); tracks && !tracks->is_null()) {
    if (!tracks->is_array()) return Fail(BadField("tracks"));
    for (const auto& tv : tracks->as_array()) {
      ZX_ASSIGN_OR_RETURN(const json::object* t, ObjectOf(tv, "tracks"));
      Track track;
      ZX_RETURN_IF_ERROR(ReadString(*t, "id", track.ID));
      ZX_RETURN_IF_ERROR(ReadString(*t, "kind", track.Kind));
      ZX_RETURN_IF_ERROR(ReadOptBool(*t, "visible", track.Visible));
      ZX_RETURN_IF_ERROR(ReadBool(*t, "muted", track.Muted));
      ZX_RETURN_IF_ERROR(ReadString(*t, "label", track.Label));
      ZX_RETURN_IF_ERROR(ReadOptInt(*t, "order", track.Order));
      ZX_RETURN_IF_ERROR(ReadBool(*t, "locked", track.Locked));
      p.Tracks.push_back(std::move(track));
    }
  }
  if (const json::value* clips = JsonFind(*o, "clips"); clips && !clips->is_null()) {
    if (!clips->is_array()) return Fail(BadField("clips"));
    for (const auto& cv : clips->as_array()) {
      ZX_ASSIGN_OR_RETURN(Clip c, ClipFromJson(cv));
      p.Clips.push_back(std::move(c));
    }
  }
  if (const json::value* out = JsonFind(*o, "output"); out && !out->is_null()) {
    ZX_ASSIGN_OR_RETURN(p.Output, OptionsFromJson(*out));
  }
  return p;
}

// Unlike the lists inside a project, null is an error here. Having no source list is expressed by
// passing an empty optional to Compile.
Result<std::vector<SourceMeta>> SourceMetasFromJson(const json::value& v) {
  if (!v.is_array()) return Fail(BadField("sources"));
  std::vector<SourceMeta> out;
  for (const auto& sv : v.as_array()) {
    ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(sv, "sources"));
    SourceMeta m;
    ZX_RETURN_IF_ERROR(ReadString(*o, "id", m.ID));
    ZX_RETURN_IF_ERROR(ReadString(*o, "kind", m.Kind));
    ZX_RETURN_IF_ERROR(ReadOptBool(*o, "hasAudio", m.HasAudio));
    ZX_RETURN_IF_ERROR(ReadOptBool(*o, "hasVideo", m.HasVideo));
    ZX_RETURN_IF_ERROR(ReadInt(*o, "durationMs", m.DurationMs));
    out.push_back(std::move(m));
  }
  return out;
}

// json::value_from finds this hook by argument-dependent lookup, so it has to stay in the
// namespace of Clip. Most keys are written even at their defaults.
void tag_invoke(json::value_from_tag, json::value& out, const Clip& c) {
  json::object o;
  o["id"] = c.ID;
  o["kind"] = c.Kind;
  o["nodeId"] = c.NodeID;
  o["trackId"] = c.TrackID;
  o["startMs"] = c.StartMs;
  o["durationMs"] = c.DurationMs;
  o["sourceStartMs"] = c.SourceStartMs;
  o["sourceDurationMs"] = c.SourceDurationMs;
  o["volume"] = c.Volume;
  o["fadeInMs"] = c.FadeInMs;
  o["fadeOutMs"] = c.FadeOutMs;
  o["text"] = c.Text;
  if (c.Direct) {
    json::object d;
    d["id"] = c.Direct->ID;
    if (!c.Direct->AssetID.empty()) d["assetId"] = c.Direct->AssetID;
    d["kind"] = c.Direct->Kind;
    d["storageKey"] = c.Direct->StorageKey;
    o["directMedia"] = std::move(d);
  } else {
    o["directMedia"] = nullptr;
  }
  if (!c.Title.empty()) o["title"] = c.Title;
  // Tests presence, not the number, so an index of 0 is written.
  if (c.SubtitleEntryIndex) o["subtitleEntryIndex"] = *c.SubtitleEntryIndex;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const Project& p) {
  json::object o;
  o["version"] = p.Version;
  json::array tracks;
  for (const auto& t : p.Tracks) {
    json::object to;
    to["id"] = t.ID;
    to["kind"] = t.Kind;
    // An unset flag is written as null, which ReadOptBool turns back into unset rather than false.
    if (t.Visible)
      to["visible"] = *t.Visible;
    else
      to["visible"] = nullptr;
    to["muted"] = t.Muted;
    if (!t.Label.empty()) to["label"] = t.Label;
    if (t.Order) to["order"] = *t.Order;
    if (t.Locked) to["locked"] = true;
    tracks.push_back(std::move(to));
  }
  o["tracks"] = std::move(tracks);
  json::array clips;
  for (const auto& c : p.Clips) clips.push_back(json::value_from(c));
  o["clips"] = std::move(clips);
  o["durationMs"] = p.DurationMs;
  // Zero sizes and rates are written as 0 and read back as unset, so a round trip keeps the
  // meaning that Run's merge depends on.
  if (p.Output) {
    json::object oo;
    oo["width"] = p.Output->Width;
    oo["height"] = p.Output->Height;
    oo["fps"] = p.Output->FPS;
    oo["sampleRate"] = p.Output->SampleRate;
    if (p.Output->BurnSubtitles) oo["burnSubtitles"] = *p.Output->BurnSubtitles;
    o["output"] = std::move(oo);
  }
  if (!p.UpdatedAt.empty()) o["updatedAt"] = p.UpdatedAt;
  out = std::move(o);
}

// Zero offsets, zero fades and false mute flags are left out, so an absent key in a segment or
// audio entry stands for 0 or false.
void tag_invoke(json::value_from_tag, json::value& out, const Plan& p) {
  json::object o;
  o["version"] = p.Version;
  o["output"] = json::object{{"width", p.Out.Width},
                             {"height", p.Out.Height},
                             {"fps", p.Out.FPS},
                             {"sampleRate", p.Out.SampleRate},
                             {"burnSubtitles", p.Out.BurnSubtitles}};
  o["durationMs"] = p.DurationMs;
  json::array segments;
  for (const auto& s : p.Segments) {
    json::object so;
    so["kind"] = s.Kind;
    // A gap carries only its kind, start and duration.
    if (s.Kind != "gap") {
      if (!s.ClipID.empty()) so["clipId"] = s.ClipID;
      if (!s.SourceID.empty()) so["sourceId"] = s.SourceID;
    }
    so["startMs"] = s.StartMs;
    so["durationMs"] = s.DurationMs;
    if (s.Kind != "gap") {
      if (s.SourceStartMs) so["sourceStartMs"] = s.SourceStartMs;
      so["volume"] = s.Volume;
      if (s.FadeInMs) so["fadeInMs"] = s.FadeInMs;
      if (s.FadeOutMs) so["fadeOutMs"] = s.FadeOutMs;
      if (s.Muted) so["muted"] = true;
      so["hasAudio"] = s.HasAudio;
    }
    segments.push_back(std::move(so));
  }
  o["segments"] = std::move(segments);
  json::array audio;
  for (const auto& a : p.Audio) {
    json::object ao{
        {"clipId", a.ClipID},         {"sourceId", a.SourceID},           {"startMs", a.StartMs},
        {"durationMs", a.DurationMs}, {"sourceStartMs", a.SourceStartMs}, {"volume", a.Volume}};
    if (a.FadeInMs) ao["fadeInMs"] = a.FadeInMs;
    if (a.FadeOutMs) ao["fadeOutMs"] = a.FadeOutMs;
    if (a.Muted) ao["muted"] = true;
    audio.push_back(std::move(ao));
  }
  o["audio"] = std::move(audio);
  json::array subs;
  for (const auto& s : p.Subtitles)
    subs.push_back(json::object{{"clipId", s.ClipID},
                                {"startMs", s.StartMs},
                                {"durationMs", s.DurationMs},
                                {"text", s.Text}});
  o["subtitles"] = std::move(subs);
  // Absent when subtitles are not burned in, and also when there are no cues.
  if (!p.SubtitleSRT.empty()) o["subtitleSrt"] = p.SubtitleSRT;
  out = std::move(o);
}

}  // namespace zolvex::editing
