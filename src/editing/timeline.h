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

#include "kernel/error.h"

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
  std::string ID;
  std::string AssetID;
  std::string Kind;
  std::string StorageKey;
};

struct Track {
  std::string ID;
  std::string Kind;
  std::optional<bool> Visible;
  bool Muted = false;
  std::string Label;
  std::optional<int> Order;
  bool Locked = false;
};

struct Clip {
  std::string ID;
  std::string Kind;
  std::string NodeID;
  std::string TrackID;
  int64_t StartMs = 0;
  int64_t DurationMs = 0;
  int64_t SourceStartMs = 0;
  int64_t SourceDurationMs = 0;
  double Volume = 1.0;
  int64_t FadeInMs = 0;
  int64_t FadeOutMs = 0;
  std::string Text;
  std::optional<DirectMedia> Direct;
  std::string Title;
  std::optional<int> SubtitleEntryIndex;
};

struct Options {
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  int SampleRate = 0;
  std::optional<bool> BurnSubtitles;
};

struct Project {
  int Version = 0;
  std::vector<Track> Tracks;
  std::vector<Clip> Clips;
  int64_t DurationMs = 0;
  std::optional<Options> Output;
  std::string UpdatedAt;
};

struct SourceMeta {
  std::string ID;
  std::string Kind;
  std::optional<bool> HasAudio;
  std::optional<bool> HasVideo;
  int64_t DurationMs = 0;
};

struct Output {
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  int SampleRate = 0;
  bool BurnSubtitles = false;
};

struct Segment {
  std::string Kind;  // "gap", "image" or "video"
  std::string ClipID;
  std::string SourceID;
  int64_t StartMs = 0;
  int64_t DurationMs = 0;
  int64_t SourceStartMs = 0;
  double Volume = 0;
  int64_t FadeInMs = 0;
  int64_t FadeOutMs = 0;
  bool Muted = false;
  bool HasAudio = false;
};

struct AudioClip {
  std::string ClipID;
  std::string SourceID;
  int64_t StartMs = 0;
  int64_t DurationMs = 0;
  int64_t SourceStartMs = 0;
  double Volume = 0;
  int64_t FadeInMs = 0;
  int64_t FadeOutMs = 0;
  bool Muted = false;
};

struct Subtitle {
  std::string ClipID;
  int64_t StartMs = 0;
  int64_t DurationMs = 0;
  std::string Text;
};

struct Plan {
  int Version = 1;
  Output Out;
  int64_t DurationMs = 0;
  std::vector<Segment> Segments;
  std::vector<AudioClip> Audio;
  std::vector<Subtitle> Subtitles;
  std::string SubtitleSRT;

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
