// The timeline project of a canvas timeline node and its compiled render
// plan. Compile validates a project and turns it into one strictly
// sequential row of visual segments (video, image, black gaps) from 0 to
// the end, the audio clips mixed over it, the subtitle cues and their SRT
// text. The same compilation serves task admission, the render itself,
// the plan preview and the timeline edits.
//
// Everything here is a value or a pure function; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::editing {

inline constexpr int64_t kMaxTimelineMs = 43'200'000;  // 12 hours

inline const Error ErrNoRenderableMedia = Error::New("时间线没有可渲染的媒体片段");
inline const Error ErrOverlappingVisualClips = Error::New("服务端渲染暂不支持重叠的视频或图片片段");
inline const Error ErrNegativeClipTime = Error::New("片段时间不能为负数");
inline const Error ErrSourceNotFound = Error::New("找不到素材");
inline const Error ErrMissingMediaReference = Error::New("片段缺少有效媒体引用");
inline const Error ErrSourceTooShort = Error::New("素材时长不足，请调整裁剪范围");
inline const Error ErrAudioSourceWithoutAudio = Error::New("独立音频素材没有可用音轨");
inline const Error ErrSourceMissingTrack = Error::New("素材缺少所需音视频轨");
inline const Error ErrInvalidClipTiming = Error::New("片段时间无效");
inline const Error ErrInvalidClipTrimOrVolume = Error::New("片段裁剪或音量无效");
inline const Error ErrUnresolvableSource = Error::New("无法解析素材");
inline const Error ErrUnsupportedTimelineVersion = Error::New("不支持的时间线版本");
inline const Error ErrDuplicateTrackOrClip = Error::New("时间线存在重复的轨道或片段");
inline const Error ErrMissingID = Error::New("轨道或片段缺少有效编号");
inline const Error ErrUnknownTrack = Error::New("片段引用了不存在的轨道");
inline const Error ErrUnsupportedClipKind = Error::New("不支持的片段类型");
inline const Error ErrInvalidOutputOptions = Error::New("输出尺寸、帧率或采样率无效");
inline const Error ErrInvalidDuration = Error::New("时间线或片段时长无效");

// "<kind message>：<detail>", testable as kind.
Error WithDetail(const Error& kind, std::string_view detail);

struct DirectMedia {
  std::string id;
  std::string asset_id;
  std::string kind;
  std::string storage_key;
};

struct Track {
  std::string id;
  std::string kind;
  std::optional<bool> visible;
  bool muted = false;
  std::string label;
  std::optional<int> order;
  bool locked = false;
};

struct Clip {
  std::string id;
  std::string kind;
  std::string node_id;
  std::string track_id;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
  int64_t source_start_ms = 0;
  int64_t source_duration_ms = 0;
  double volume = 1.0;
  int64_t fade_in_ms = 0;
  int64_t fade_out_ms = 0;
  std::string text;
  std::optional<DirectMedia> direct;
  std::string title;
  std::optional<int> subtitle_entry_index;
};

struct Options {
  int width = 0;
  int height = 0;
  int fps = 0;
  int sample_rate = 0;
  std::optional<bool> burn_subtitles;
};

struct Project {
  int version = 0;
  std::vector<Track> tracks;
  std::vector<Clip> clips;
  int64_t duration_ms = 0;
  std::optional<Options> output;
  std::string updated_at;
};

struct SourceMeta {
  std::string id;
  std::string kind;
  std::optional<bool> has_audio;
  std::optional<bool> has_video;
  int64_t duration_ms = 0;
};

struct Output {
  int width = 0;
  int height = 0;
  int fps = 0;
  int sample_rate = 0;
  bool burn_subtitles = false;
};

struct Segment {
  std::string kind;  // "gap", "image" or "video"
  std::string clip_id;
  std::string source_id;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
  int64_t source_start_ms = 0;
  double volume = 0;
  int64_t fade_in_ms = 0;
  int64_t fade_out_ms = 0;
  bool muted = false;
  bool has_audio = false;
};

struct AudioClip {
  std::string clip_id;
  std::string source_id;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
  int64_t source_start_ms = 0;
  double volume = 0;
  int64_t fade_in_ms = 0;
  int64_t fade_out_ms = 0;
  bool muted = false;
};

struct Subtitle {
  std::string clip_id;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
  std::string text;
};

struct Plan {
  int version = 1;
  Output out;
  int64_t duration_ms = 0;
  std::vector<Segment> segments;
  std::vector<AudioClip> audio;
  std::vector<Subtitle> subtitles;
  std::string subtitle_srt;

  bool HasMedia() const;
  // Sources of the visual segments in first-use order, then those of the
  // audio clips not yet listed.
  std::vector<std::string> SourceIDs() const;
  std::vector<std::string> VisualSourceIDs() const { return SourceIDs(); }
};

// sources absent: resolve by the clips' resource references; present (even
// empty): resolve by the list's ids.
Result<Plan> Compile(const Project& project, const Options& request,
                     const std::optional<std::vector<SourceMeta>>& sources);
Result<Output> NormalizeOptions(const Options& options);
std::optional<std::string> MediaResourceID(const Clip& clip);

std::string FormatSRTTimestamp(int64_t ms);
std::string WriteSRT(const std::vector<Subtitle>& cues);

// JSON forms with the front end's keys.
Result<Project> ProjectFromJson(const boost::json::value& v);
Result<Clip> ClipFromJson(const boost::json::value& v);
Result<Options> OptionsFromJson(const boost::json::value& v);
Result<std::vector<SourceMeta>> SourceMetasFromJson(const boost::json::value& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Project& p);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Clip& c);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Plan& p);

}  // namespace zolvex::editing
