/*
 * Fills a database with repeatable rows for benchmarks. BuildLargeWorkspace runs a Builder inside
 * one immediate transaction, and the Builder writes folders, tasks, assets, canvases and projects
 * in that order. Rows refer to each other by ids formatted from an index, so a table can name a
 * row that a later step inserts; the list of delivered task indexes is the state that tells the
 * asset step which rows came from tasks. Counts and sizes gathered on the way go back to the
 * caller as facts. BuildFolderLibrary writes a separate library with its own id prefixes, and
 * WorkspaceIdOf reads an id back from an existing data directory.
 */
#include "large_workspace.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/kernel/time_text.h"
#include "store/database/open.h"
#include "store/model/failure_writeback_records.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "tasks/task/canonical_output.h"
#include "tasks/task/output_identity.h"

namespace zolvex::bench {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// No entry of kSubjects and no generated title contains this word, so the titles that hold it are
// the ones Assets puts it in and counts in search_hits.
constexpr std::string_view kSearchWord = "foxglove";
constexpr auto kYear = hours(24 * 365);

// A small deterministic generator, so every build of the workspace holds
// the same rows.
struct Mix {
  // An xorshift state must not be zero: zero would map to itself and every draw after it would be
  // zero.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  uint64_t Next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
  // Gives 0 to n - 1. n must be positive, as zero would divide by zero; callers clamp counts that
  // can be zero with std::max.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
};

// These go into JSON text without escaping, so an entry must not hold a double quote or a
// backslash.
constexpr std::array<std::string_view, 12> kSubjects = {
    "雨夜街口", "a red fox in the snow", "旧码头的清晨", "close-up of the heroine",
    "天台对峙", "city lights at dusk",   "古宅走廊",     "wide shot of the harbour",
    "雪山营地", "market crowd, noon",    "病房窗边",     "train platform, night rain"};

// CanvasDocument spells the same path out in its node template, so the two have to change
// together.
std::string FileRoute(std::string_view resource_id) {
  return fmt::format("/api/resources/{}/file", resource_id);
}

// Of ten indexes in a row, 0 to 5 are images, 6 to 8 videos and 9 audio. The index must not be
// negative.
std::string_view KindOf(int i) {
  const int m = i % 10;
  return m < 6 ? "image" : m < 9 ? "video" : "audio";
}

// Whatever is neither image nor video is taken for audio, so a new kind needs a branch here and in
// the file extension chosen in Assets.
std::string_view MimeOf(std::string_view kind) {
  return kind == "image" ? "image/png" : kind == "video" ? "video/mp4" : "audio/mpeg";
}

// The mix repeats every 20 tasks. Tasks picks the state of older tasks with the same period, so
// type and state move in step: remainders 0, 1 and 2, which fail or are cancelled, are image
// tasks. Changing the table's length or order changes which types have failures.
std::string_view TaskTypeOf(int i) {
  static constexpr std::array<std::string_view, 20> kTypes = {
      "zadavu_image",    "zadavu_image",           "zadavu_image",  "zadavu_image",
      "zadavu_image",    "zadavu_image",           "zadavu_video",  "zadavu_video",
      "zadavu_video",    "zadavu_video",           "zadavu_text",   "zadavu_text",
      "zadavu_text",     "zadavu_audio",           "zadavu_audio",  "zadavu_media_transform",
      "timeline_render", "timeline_transcription", "depth_capture", "zadavu_image"};
  return kTypes[static_cast<size_t>(i) % kTypes.size()];
}

// Image is the fallback, which covers the media transform and depth capture types as well as
// zadavu_image. The answer "text" matters most: such tasks deliver no asset.
std::string_view MediaOfTaskType(std::string_view type) {
  if (type == "zadavu_video" || type == "timeline_render") return "video";
  if (type == "zadavu_audio") return "audio";
  if (type == "zadavu_text" || type == "timeline_transcription") return "text";
  return "image";
}

// Serves one build inside one transaction. It keeps references to the repository and the shape, so
// both must outlive it, and a second Build on the same object would write the same ids again.
class Builder {
 public:
  // The clock is read once here, so all dates of the build are measured from one instant and keep
  // their distances however long the inserts take.
  Builder(const repository::Repository& tx, std::string_view user, const LargeWorkspaceShape& s)
      : tx_(tx), user_(user), s_(s), now_(tx.Now()) {
    facts_.user_id = std::string(user);
    facts_.search_word = std::string(kSearchWord);
  }

  Result<LargeWorkspaceFacts> Build() {
    // Tasks has to run before Assets, because it fills delivered_, from which Assets decides
    // whether a row is a task's output or an upload. The first failing step ends the build with
    // its error.
    ZX_RETURN_IF_ERROR(Folders());
    ZX_RETURN_IF_ERROR(Tasks());
    ZX_RETURN_IF_ERROR(Assets());
    ZX_RETURN_IF_ERROR(Canvases());
    ZX_RETURN_IF_ERROR(Projects());
    return facts_;
  }

 private:
  template <class T>
  Status Put(T& rec) {
    // The Builder's inserts all pass through here, which keeps facts_.rows complete. The count
    // goes up before the insert, which does no harm as a failed insert ends the build and no facts
    // are returned.
    ++facts_.rows;
    return repository::Create(tx_, rec);
  }

  // The i-th of n moments of the last year, newest first.
  TimePoint Ago(int i, int n) const {
    // The year is turned into clock ticks before it is divided. In whole hours, 8760 / 10000 would
    // be 0 and every row would share one date. With n = 365, i = 0 is now and i = 1 is a day ago.
    // The clamp covers n = 0.
    return now_ - std::chrono::duration_cast<TimePoint::duration>(kYear) / std::max(n, 1) * i;
  }

  // Zero padding makes the ids sort as text in index order, up to seven digits. Other tables
  // rebuild them from the bare index, so the format is shared knowledge: asset i, its version, its
  // resource and its task all carry the same number.
  std::string TaskId(int i) const { return fmt::format("task-{:07d}", i); }
  std::string AssetId(int i) const { return fmt::format("asset-{:07d}", i); }
  std::string VersionId(int i) const { return fmt::format("asv-{:07d}", i); }

  Status Folders() {
    for (int f = 0; f < s_.asset_folders; ++f) {
      model::AssetFolder folder;
      folder.id = fmt::format("folder-{:03d}", f);
      folder.user_id = user_;
      folder.name = fmt::format("分类 {}", f + 1);
      folder.name_key = folder.name;
      folder.position = f;
      // The index counts down so that the first folder is the oldest. With 4 folders the first is
      // 4 steps of 73 days old, 292 days, and the last 73 days.
      folder.created_at = folder.updated_at = Ago(s_.asset_folders - f, s_.asset_folders + 1);
      ZX_RETURN_IF_ERROR(Put(folder));
    }
    return Ok();
  }

  // The generation tasks, newest first: a few live ones at the top, then a
  // year of finished work. Every succeeded media task delivered one output
  // (the asset of the same index, built by Assets).
  Status Tasks() {
    for (int i = 0; i < s_.tasks; ++i) {
      model::Task t;
      t.id = TaskId(i);
      t.user_id = user_;
      t.type = std::string(TaskTypeOf(i));
      const int canvas = i % std::max(s_.canvases, 1);
      // The field holds a canvas id, not the id of a row written by Projects. The effects below
      // copy it into zadavu_id.
      t.project_id = fmt::format("canvas-{:04d}", canvas);
      t.prompt = std::string(kSubjects[static_cast<size_t>(i) % kSubjects.size()]);
      t.provider = i % 3 == 0 ? "managed" : "openai-compatible";
      t.model = MediaOfTaskType(t.type) == "video" ? "video-1" : "img-1";
      t.route_run = 1;
      t.attempts = 1;
      t.created_at = Ago(i, s_.tasks);
      t.updated_at = t.created_at + seconds(40);
      t.started_at = t.created_at + seconds(1);
      // The same operation id is written again inside input_json, so the column and the JSON must
      // stay equal.
      t.client_operation_id = fmt::format("canvas-op-{}", i);
      t.input_json = fmt::format(
          R"({{"metadata":{{"clientOperationId":"canvas-op-{}","nodeId":"node-{}","source":"zadavu"}},"mode":"{}","prompt":"{}","size":"1024x1024"}})",
          i, i % 60, MediaOfTaskType(t.type), t.prompt);
      // Counts the request JSON only; the result JSON set further down is not added to
      // payload_bytes.
      facts_.payload_bytes += static_cast<int64_t>(t.input_json.size());
      // The newest few are live; below them a year of finished work.
      const int live = i < 40 ? i % 4 : 4 + i % 20;
      // Tasks 0 to 39 take cases 0 to 3 in turn and none of them succeeds. From 40 on the value is
      // 4 + i % 20: tasks 40 and 41 fail, 42 is cancelled, and 43 to 59 reach the default and
      // succeed, so 17 of every 20 older tasks are finished work.
      switch (live) {
        case 0:
          t.status = "queued";
          t.stage = "等待队列调度";
          t.progress = 5;
          // The start time was set for every task above; a queued one has not started, so it is
          // taken back.
          t.started_at.reset();
          break;
        case 1:
          t.status = "running";
          t.stage = "正在生成";
          t.progress = 40;
          break;
        case 2:
          // Among the newest 40, tasks 10 and 30 are the text tasks that land here. Their status
          // is not "failed", so they get no log rows below.
          t.status = t.type == "zadavu_text" ? "text_replay" : "failed";
          t.stage = "生成失败";
          t.error = "请求过于频繁";
          t.error_code = "throttled";
          t.completed_at = t.updated_at;
          break;
        case 3:
          t.status = "cancelled";
          t.stage = "任务已取消";
          t.error = "任务已取消";
          t.completed_at = t.updated_at;
          break;
        case 4:
        case 5:
          t.status = "failed";
          t.stage = "生成失败";
          t.error = live == 4 ? "上游服务超时" : "内容未通过审核";
          t.error_code = live == 4 ? "timeout" : "content_policy";
          t.failure_diagnostics = model::TaskFailureDiagnostics{
              .execution_result = "failed", .summary = "provider answered 504", .stage = t.stage};
          t.completed_at = t.updated_at;
          break;
        case 6:
          t.status = "cancelled";
          t.stage = "任务已取消";
          t.error = "任务已取消";
          t.completed_at = t.updated_at;
          break;
        default:
          t.status = "succeeded";
          t.stage = "生成完成";
          t.progress = 100;
          t.completed_at = t.updated_at;
          t.result_json =
              MediaOfTaskType(t.type) == "text"
                  ? fmt::format(R"({{"text":"{}，镜头缓缓推近。"}})", t.prompt)
                  : fmt::format(
                        R"({{"images":[{{"url":"https://cdn.example.test/out/{}.png","width":1024,"height":1024}}]}})",
                        i);
          break;
      }
      ZX_RETURN_IF_ERROR(Put(t));
      // This includes text tasks, which have no asset but still get both settled effects. The
      // effect id joins the task id and the kind, which keeps the two rows of a task apart.
      if (t.status == "succeeded") {
        // A finished task's delivery and its bind into the canvas were
        // settled when it ended; a workspace in use owes none of them.
        for (std::string_view kind :
             {model::kTaskEffectDeliverySettled, model::kTaskEffectTaskBindSettled}) {
          model::TaskEffect e;
          e.id = fmt::format("{}-{}", t.id, kind);
          e.user_id = user_;
          e.task_id = t.id;
          e.kind = std::string(kind);
          e.zadavu_id = t.project_id;
          e.status = std::string(model::kTaskEffectSettled);
          e.next_attempt_at = e.created_at = e.updated_at = t.updated_at;
          ZX_RETURN_IF_ERROR(Put(e));
        }
      }
      // The second line is dated 30 seconds after creation, inside the 40 seconds between
      // created_at and updated_at. Cancelled tasks leave no log.
      if (t.status == "failed") {
        for (int l = 0; l < 2; ++l) {
          model::TaskLog log;
          log.id = fmt::format("{}-log-{}", t.id, l);
          log.user_id = user_;
          log.task_id = t.id;
          log.level = l == 0 ? "info" : "error";
          log.message = l == 0 ? "已提交到上游服务" : t.error;
          log.created_at = t.created_at + seconds(l * 30);
          ZX_RETURN_IF_ERROR(Put(log));
        }
      }
      // The bound on i matters twice: the output names asset i, which must be written later, and
      // Assets uses the index in a vector of s_.assets flags. Task 43 is an image and delivers;
      // task 50 is text and does not, though it succeeded.
      if (t.status == "succeeded" && MediaOfTaskType(t.type) != "text" && i < s_.assets) {
        delivered_.push_back(i);
        model::Result r;
        r.id = task::OutputResultID(t.id, 0);
        r.user_id = user_;
        r.task_id = t.id;
        r.kind = std::string(model::kResultKindGenerationOutput);
        const std::string resource = fmt::format("res-{:07d}", i);
        r.url = FileRoute(resource);
        // The asset and resource named here are inserted later by Assets, under the same index.
        // Their id formats must match the ones used there.
        task::CanonicalOutput out{.output_index = 0,
                                  .media_type = std::string(MediaOfTaskType(t.type)),
                                  .provider_artifact_ref = "resource:" + resource,
                                  .materialized_asset_id = AssetId(i),
                                  .resource_id = resource};
        r.payload = task::EncodeCanonicalOutput(out);
        r.created_at = t.updated_at;
        ZX_RETURN_IF_ERROR(Put(r));
      }
    }
    return Ok();
  }

  // The library. Asset i is the output of task i when that task delivered
  // one (its kind then follows the task's), else an upload kept by hand.
  // The assets are written in the order a year of work makes them, oldest
  // first (asset 0 is the newest): each is inserted when it is made, so the
  // indexes in time order grow at their end and their pages fill, as in a
  // workspace used for a year. Written newest first, every time index's
  // pages would be split in half, a layout no workspace reaches in use.
  Status Assets() {
    // One flag per asset index, so the loop below can ask in constant time whether task i
    // delivered. Bytes are used as plain flags.
    std::vector<char> delivered(static_cast<size_t>(s_.assets), 0);
    for (int i : delivered_) delivered[static_cast<size_t>(i)] = 1;
    // Favourites and folders are drawn by index, whatever the order written.
    Mix mix;
    std::vector<char> favorites(static_cast<size_t>(s_.assets), 0);
    std::vector<std::string> folders(static_cast<size_t>(s_.assets));
    for (int i = 0; i < s_.assets; ++i) {
      // About one asset in 20 is a favourite and three in ten are filed. An unfiled asset takes
      // two draws and a filed one three, so adding or moving a draw shifts the values of every
      // asset after it.
      favorites[static_cast<size_t>(i)] = mix.Below(20) == 0;
      if (mix.Below(10) < 3) {
        folders[static_cast<size_t>(i)] =
            fmt::format("folder-{:03d}", mix.Below(std::max(s_.asset_folders, 1)));
      }
    }
    for (int i = s_.assets - 1; i >= 0; --i) {
      const bool generated = delivered[static_cast<size_t>(i)] != 0;
      // The task's type wins for a delivered asset. Asset 53 is audio when task 53 made it, as 53
      // % 20 = 13 is an audio type, while KindOf(53) would say image.
      const std::string_view kind = generated ? MediaOfTaskType(TaskTypeOf(i)) : KindOf(i);
      // When there are as many tasks as assets, asset i falls one minute after task i was created,
      // which is 20 seconds after the task's last update.
      const TimePoint at = Ago(i, s_.assets) + minutes(1);
      const std::string resource = fmt::format("res-{:07d}", i);
      const std::string when = FormatRfc3339(at);
      const bool favorite = favorites[static_cast<size_t>(i)] != 0;
      const std::string& folder = folders[static_cast<size_t>(i)];
      const int width = kind == "audio" ? 0 : (kind == "video" ? 1280 : 1024);
      const int height = kind == "audio" ? 0 : (kind == "video" ? 720 : 1024);
      const int64_t bytes = kind == "image" ? 1400000 + i % 90000 : 8000000 + i % 900000;

      model::Resource res;
      res.id = resource;
      res.user_id = user_;
      res.kind = std::string(kind);
      res.status = "ready";
      res.provider = "local";
      res.object_key = fmt::format("objects/{}/{}.{}", user_, resource,
                                   kind == "image"   ? "png"
                                   : kind == "video" ? "mp4"
                                                     : "mp3");
      res.mime_type = std::string(MimeOf(kind));
      res.size = bytes;
      res.width = width;
      res.height = height;
      res.duration_ms = kind == "image" ? 0 : 5000 + i % 10000;
      res.created_at = res.updated_at = at;
      ZX_RETURN_IF_ERROR(Put(res));
      // A video's poster frame is its preview in the library and on nodes.
      std::string cover = FileRoute(resource);
      // The poster starts as a copy of the video's resource and keeps its owner, size in pixels,
      // status and dates; only what differs is replaced. It adds a row per video, so the resources
      // outnumber the assets.
      if (kind == "video") {
        model::Resource poster = res;
        poster.id = resource + "-poster";
        poster.kind = "image";
        poster.mime_type = "image/jpeg";
        poster.object_key = fmt::format("objects/{}/{}.jpg", user_, poster.id);
        poster.size = 90000 + i % 9000;
        poster.duration_ms = 0;
        ZX_RETURN_IF_ERROR(Put(poster));
        cover = FileRoute(poster.id);
      }

      const std::string subject(kSubjects[static_cast<size_t>(i) % kSubjects.size()]);
      std::string title = generated ? (kind == "video"   ? "生成视频"
                                       : kind == "audio" ? "生成音频"
                                                         : "生成图片")
                                    : fmt::format("{} {}", subject, i);
      // Hits are assets 7, 107, 207 and so on: a library of 250 has three. The special title
      // replaces the normal one, even for generated assets, whose usual titles carry no number.
      if (i % 100 == 7) {
        title = fmt::format("{} {} {}", kSearchWord, subject, i);
        ++facts_.search_hits;
      }
      // A fragment of an object, key included, to be set into payload_json below. Width and height
      // are at least 1 here, while the resource row keeps 0 for audio. Images name their file
      // under dataUrl and other kinds under url, with a duration.
      std::string data = fmt::format(
          R"("data":{{"bytes":{},"height":{},"mimeType":"{}","storageKey":"resource:{}","width":{},"{}":"{}"{}}})",
          bytes, std::max(height, 1), MimeOf(kind), resource, std::max(width, 1),
          kind == "image" ? "dataUrl" : "url", FileRoute(resource),
          kind == "image" ? std::string() : fmt::format(R"(,"durationMs":{})", res.duration_ms));
      // Also a bare fragment. The favourite mark is written only when true, and this JSON is the
      // only place the build stores it.
      std::string metadata =
          generated
              ? fmt::format(
                    R"("metadata":{{"generationEffectKey":"{}","outputIndex":0,"prompt":"{}","source":"generation-task","taskId":"{}"{}}})",
                    fmt::format("effect-{}", i), subject, TaskId(i),
                    favorite ? R"(,"favorite":true)" : "")
              : fmt::format(R"("metadata":{{"savedToLibrary":true,"source":"upload"{}{}}})",
                            favorite ? R"(,"favorite":true)" : "",
                            i % 7 == 0 ? fmt::format(R"(,"projectName":"项目 {}")", i % 200)
                                       : std::string());
      model::Asset a;
      a.id = AssetId(i);
      a.user_id = user_;
      a.folder_id = folder;
      a.kind = std::string(kind);
      a.category = i % 9 == 0 ? "character" : i % 9 == 1 ? "scene" : "material";
      a.status = i % 50 == 49 ? "archived" : "confirmed";
      a.primary_version_id = VersionId(i);
      a.title = title;
      // The payload repeats the columns set above: category, status, title, folder, kind and
      // primary version. A value changed in one place must be changed in the other, or the row and
      // its document disagree. folderId is left out for an unfiled asset, whose column is an empty
      // string.
      a.payload_json = fmt::format(
          R"({{"category":"{}","coverUrl":"{}",{},"id":"{}","kind":"{}",{},"primaryVersionId":"{}","source":"{}","status":"{}","tags":["{}"],"title":"{}","createdAt":"{}","updatedAt":"{}"{}}})",
          a.category, cover, data, a.id, kind, metadata, a.primary_version_id,
          generated ? "生成任务" : "上传", a.status, generated ? "生成" : "上传", title, when, when,
          folder.empty() ? std::string() : fmt::format(R"(,"folderId":"{}")", folder));
      a.created_at = a.updated_at = at;
      facts_.payload_bytes += static_cast<int64_t>(a.payload_json.size());
      ZX_RETURN_IF_ERROR(Put(a));

      // The asset already names this version as its primary one. Shots later reach it through
      // VersionId, so each asset needs exactly this id.
      model::AssetVersion v;
      v.id = a.primary_version_id;
      v.asset_id = a.id;
      v.version = 1;
      v.status = "confirmed";
      v.definition_json = "{}";
      v.prompt = generated ? subject : std::string();
      v.note = generated ? "生成任务产物" : "";
      v.created_at = v.updated_at = at;
      ZX_RETURN_IF_ERROR(Put(v));
      // Links the task to the version and the resource it produced. Uploads have no task and so no
      // such row. The output index 0 matches the one used for the task's result.
      if (generated) {
        model::AssetRepresentation rep;
        rep.id = task::OutputRepresentationID(TaskId(i), 0);
        rep.task_id = TaskId(i);
        rep.asset_version_id = v.id;
        rep.resource_id = resource;
        rep.media_type = std::string(kind);
        rep.role = "output";
        rep.metadata_json = "{}";
        rep.created_at = at;
        ZX_RETURN_IF_ERROR(Put(rep));
      }
    }
    return Ok();
  }

  // A canvas document of `nodes` nodes in a chain, text and media mixed;
  // media nodes name the library's assets.
  std::string CanvasDocument(int c, int nodes, int revision) {
    std::string doc = fmt::format(
        R"({{"id":"canvas-{:04d}","title":"画布 {}","revision":{},"nodes":[)", c, c, revision);
    // An estimate of the bytes a node and its edge take. It only spares regrowth; a longer
    // document still fits.
    doc.reserve(static_cast<size_t>(nodes) * 360 + 64);
    for (int n = 0; n < nodes; ++n) {
      if (n) doc += ',';
      // Steps through the library by fixed strides, so canvases start at different assets without
      // any random draw. Canvas 2, node 5 gives 194 + 65 = 259, taken modulo the library's size.
      const int asset = (c * 97 + n * 13) % std::max(s_.assets, 1);
      const std::string_view type = n % 4 == 0 ? "text" : KindOf(asset);
      if (type == "text") {
        // Nodes sit on a grid of 40 columns: node 85 is in column 5 of row 2, at x 1900.5 and y
        // 560.0. The revision is part of the text, so a canvas's snapshots differ in content as
        // well as in length.
        fmt::format_to(
            std::back_inserter(doc),
            R"({{"id":"node-{}","type":"text","position":{{"x":{}.5,"y":{}.0}},"width":340,"height":240,"metadata":{{"status":"idle","content":"{}，第 {} 版，{}"}}}})",
            n, (n % 40) * 380, (n / 40) * 280, kSubjects[static_cast<size_t>(n) % kSubjects.size()],
            revision, "人物在光影里停顿片刻，镜头随之推近。");
      } else {
        fmt::format_to(
            std::back_inserter(doc),
            R"({{"id":"node-{}","type":"{}","position":{{"x":{}.5,"y":{}.0}},"width":300,"height":200,"metadata":{{"status":"done","assetId":"{}","storageKey":"resource:res-{:07d}","content":"/api/resources/res-{:07d}/file","prompt":"{}"}}}})",
            n, type, (n % 40) * 380, (n / 40) * 280, AssetId(asset), asset, asset,
            kSubjects[static_cast<size_t>(n) % kSubjects.size()]);
      }
    }
    doc += R"(],"connections":[)";
    // A chain of n nodes has n - 1 edges, and a single node none. The snapshots' connection_count
    // relies on this.
    for (int n = 1; n < nodes; ++n) {
      if (n > 1) doc += ',';
      fmt::format_to(std::back_inserter(doc),
                     R"({{"id":"edge-{}","sourceId":"node-{}","targetId":"node-{}"}})", n, n - 1,
                     n);
    }
    doc += "]}";
    return doc;
  }

  Status Canvases() {
    // A generator of its own, so the canvas sizes do not depend on how many draws Assets made.
    Mix mix;
    for (int c = 0; c < s_.canvases; ++c) {
      const bool large = c < s_.large_canvases;
      // Small canvases have 8 to 57 nodes. Large ones take no draw, so changing large_canvases
      // also changes the sizes of the small ones.
      const int nodes = large ? s_.large_canvas_nodes : 8 + mix.Below(50);
      const int history = s_.snapshots_per_canvas;
      model::ZadavuProject z;
      z.id = fmt::format("canvas-{:04d}", c);
      z.user_id = user_;
      // Most of the first canvases belong to a project's chapters.
      if (c < s_.projects * 3) z.project_id = fmt::format("project-{:03d}", c % s_.projects);
      z.title = fmt::format("画布 {}", c);
      // Snapshots hold revisions 1 to history, and the live canvas is the one after them.
      z.revision = history + 1;
      z.payload_json = CanvasDocument(c, nodes, static_cast<int>(z.revision));
      // A year of editing: the canvas was made a year ago at the oldest,
      // and last saved some time in the last few weeks.
      z.created_at = now_ - hours(24 * (200 + c % 165));
      // Must stay later than created_at, as the snapshots are dated between the two. Canvas 100
      // was made 300 days ago and saved 3705 minutes ago, about two and a half days.
      z.updated_at = now_ - minutes(37 * c + 5);
      facts_.payload_bytes += static_cast<int64_t>(z.payload_json.size());
      ZX_RETURN_IF_ERROR(Put(z));
      // Keeps the first large canvas only; the id stays empty when the shape asks for none.
      if (large && facts_.large_canvas_id.empty()) facts_.large_canvas_id = z.id;
      for (int h = 0; h < history; ++h) {
        model::ZadavuSnapshot snap;
        snap.id = fmt::format("{}-snap-{:02d}", z.id, h);
        snap.zadavu_id = z.id;
        snap.user_id = user_;
        snap.revision = h + 1;
        snap.title = z.title;
        // The canvas grows evenly towards its present size. With 30 nodes and 2 snapshots they
        // hold 10 and 20 nodes, dated at one and two thirds of the canvas's life. At least one
        // node is kept, so the connection count never goes below zero.
        const int snap_nodes = std::max(1, nodes * (h + 1) / (history + 1));
        snap.payload_json = CanvasDocument(c, snap_nodes, h + 1);
        snap.node_count = snap_nodes;
        snap.connection_count = snap_nodes - 1;
        snap.payload_bytes = static_cast<int>(snap.payload_json.size());
        snap.reason = "automatic";
        snap.created_at = z.created_at + (z.updated_at - z.created_at) / (history + 1) * (h + 1);
        snap.content_updated_at = snap.created_at;
        facts_.payload_bytes += snap.payload_bytes;
        ZX_RETURN_IF_ERROR(Put(snap));
      }
    }
    return Ok();
  }

  Status Projects() {
    // Runs on across chapters and projects, so shot ids do not repeat although positions restart
    // in every chapter.
    int shot_serial = 0;
    for (int p = 0; p < s_.projects; ++p) {
      const bool large = p < s_.large_projects;
      model::Project pr;
      pr.id = fmt::format("project-{:03d}", p);
      pr.user_id = user_;
      pr.name = fmt::format("短剧 {}", p);
      pr.type = "short-drama";
      pr.aspect_ratio = "9:16";
      pr.source_type = "novel";
      pr.description = "都市悬疑短剧，共若干集。";
      pr.status = p % 20 == 19 ? "archived" : "active";
      pr.revision = 1;
      pr.created_at = Ago(p, s_.projects) - hours(24);
      pr.updated_at = now_ - hours(p);
      ZX_RETURN_IF_ERROR(Put(pr));
      // The project's cast, scenes and props: a window of the library.
      const int first_asset = (p * 487) % std::max(s_.assets - s_.project_assets, 1);
      // The window starts at a remainder that leaves room for all its links. With 1000 assets and
      // 40 per project, project 3 starts at 1461 % 960 = 501 and ends at 540. This holds as long
      // as the library is at least as large as one window.
      for (int a = 0; a < s_.project_assets; ++a) {
        model::ProjectAssetLink link;
        link.id = fmt::format("{}-link-{:03d}", pr.id, a);
        link.project_id = pr.id;
        link.asset_id = AssetId(first_asset + a);
        link.position = a;
        link.created_at = pr.created_at;
        ZX_RETURN_IF_ERROR(Put(link));
      }
      const int chapters = large ? s_.large_chapters : s_.chapters;
      for (int u = 0; u < chapters; ++u) {
        model::ProjectUnit unit;
        unit.id = fmt::format("{}-ch-{:02d}", pr.id, u);
        unit.project_id = pr.id;
        unit.kind = "chapter";
        unit.title = fmt::format("第 {} 章", u + 1);
        unit.source_text = "夜色里，她推开那扇门，屋里的灯还亮着。";
        unit.word_count = 20;
        unit.status = u == 0 ? "ready" : "draft";
        unit.position = u;
        unit.created_at = pr.created_at + hours(u);
        unit.updated_at = unit.created_at;
        ZX_RETURN_IF_ERROR(Put(unit));
        const int shots = large
                              ? (p == 0 && u == 0 ? s_.first_chapter_shots : s_.large_chapter_shots)
                              : s_.chapter_shots;
        // Records the chapter to measure. Its reference count is computed from the same two
        // numbers that bound the loops below, so it must follow any change to them.
        if (p == 0 && u == 0) {
          facts_.project_id = pr.id;
          facts_.unit_id = unit.id;
          facts_.unit_shots = shots;
          facts_.unit_references = shots * s_.shot_references;
        }
        // Links the first chapter to canvas p. That canvas exists, since p is at most p * 3, and
        // Canvases gave it to the same project, since c % projects is p there. With 25 canvases,
        // projects 0 to 8 get a link.
        if (u == 0 && p * 3 < s_.canvases) {
          model::ZadavuUnitLink zl;
          zl.id = fmt::format("{}-canvas", unit.id);
          zl.project_id = pr.id;
          zl.zadavu_id = fmt::format("canvas-{:04d}", p);
          zl.unit_id = unit.id;
          zl.role = "storyboard";
          zl.created_at = unit.created_at;
          ZX_RETURN_IF_ERROR(Put(zl));
        }
        for (int sh = 0; sh < shots; ++sh, ++shot_serial) {
          model::Shot shot;
          shot.id = fmt::format("shot-{:06d}", shot_serial);
          shot.project_id = pr.id;
          shot.unit_id = unit.id;
          // Named before the revision row exists; the revision inserted next takes its id from
          // this field.
          shot.current_revision_id = shot.id + "-r1";
          shot.title = fmt::format("镜头 {}", sh + 1);
          shot.description = std::string(kSubjects[static_cast<size_t>(sh) % kSubjects.size()]);
          shot.position = sh;
          shot.duration_ms = 3000 + (sh % 5) * 500;
          shot.status = sh % 3 == 0 ? "completed" : sh % 3 == 1 ? "ready" : "draft";
          shot.created_at = shot.updated_at = unit.created_at + minutes(sh);
          ZX_RETURN_IF_ERROR(Put(shot));
          model::ShotRevision rev;
          rev.id = shot.current_revision_id;
          rev.shot_id = shot.id;
          rev.version = 1;
          rev.plot_description = "她回头，看见门后的影子。";
          rev.action = "转身";
          rev.dialogue = "谁在那里？";
          rev.shot_size = "medium";
          rev.camera_angle = "eye-level";
          rev.camera_movement = "push-in";
          rev.duration_ms = shot.duration_ms;
          rev.image_prompt = shot.description;
          rev.video_prompt = shot.description + ", slow push in";
          rev.action_beats_json = "[]";
          rev.created_by = "user";
          rev.created_at = shot.created_at;
          ZX_RETURN_IF_ERROR(Put(rev));
          // References stay inside the project's own window and wrap round it: with 40 assets,
          // shot 14 starts at 42 % 40 = 2. project_assets must therefore be positive whenever
          // shots have references.
          for (int k = 0; k < s_.shot_references; ++k) {
            model::ShotAssetReference ref;
            ref.id = fmt::format("{}-ref-{}", shot.id, k);
            ref.shot_id = shot.id;
            ref.asset_version_id = VersionId(first_asset + (sh * 3 + k) % s_.project_assets);
            ref.role = k == 0 ? "keyframe" : "reference";
            ref.status = "linked";
            ref.created_at = shot.created_at;
            ZX_RETURN_IF_ERROR(Put(ref));
          }
          // Shots at even positions get both artifacts. Their task and resource ids wrap at the
          // sizes of those tables, so with tasks and assets present they name existing rows.
          if (sh % 2 == 0) {
            for (std::string_view type : {"storyboard", "video"}) {
              model::ShotArtifact art;
              art.id = fmt::format("{}-{}", shot.id, type);
              art.project_id = pr.id;
              art.unit_id = unit.id;
              art.shot_id = shot.id;
              art.revision_id = rev.id;
              art.task_id = TaskId((shot_serial * 2) % std::max(s_.tasks, 1));
              art.type = std::string(type);
              art.version = 1;
              art.resource_id =
                  fmt::format("res-{:07d}", (first_asset + sh) % std::max(s_.assets, 1));
              art.status = "ready";
              art.selected = true;
              art.metadata_json = "{}";
              art.created_at = art.updated_at = shot.created_at + hours(1);
              ZX_RETURN_IF_ERROR(Put(art));
            }
          }
        }
      }
    }
    return Ok();
  }

  const repository::Repository& tx_;
  std::string user_;
  const LargeWorkspaceShape& s_;
  TimePoint now_;
  LargeWorkspaceFacts facts_;
  // Indexes of the tasks that delivered an asset, in rising order and each below s_.assets.
  // Written by Tasks, read by Assets.
  std::vector<int> delivered_;
};

}  // namespace

Result<LargeWorkspaceFacts> BuildLargeWorkspace(const repository::Repository& repo,
                                                std::string_view user_id,
                                                const LargeWorkspaceShape& shape) {
  // Declared outside the callback because that can return only a Status.
  LargeWorkspaceFacts facts;
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    Builder b(tx, user_id, shape);
    ZX_ASSIGN_OR_RETURN(facts, b.Build());
    // A year of use wrote each failure into its canvas when it came; what
    // is still owed is what no node shows yet, as an upgrade counts it
    // (none here: no node waits for a task of the history).
    for (const std::string& sql : model::RefillZadavuFailureOwedStatements()) {
      // Runs on the transaction's own connection and after the build, so the statements see the
      // rows just written.
      auto r = tx.conn().Exec(sql);
      if (!r) return Fail(r.error());
    }
    return Ok();
  }));
  return facts;
}

namespace {

// Pieces of the titles of the folder library. None holds a character of
// the three texts the titles are searched for, so no run of pieces can
// make one of them up.
constexpr std::array<std::string_view, 24> kTitlePieces = {
    "城市街角",   "清晨的光线", "Neon street", "第二幕",        "海边灯塔",   "回忆片段",
    "wide shot",  "close-up",   "主角登场",    "慢镜头 120fps", "山谷风景",   "Take 7",
    "咖啡馆内景", "黄昏剪影",   "sunset glow", "旧照片质感",    "舞台侧光",   "人物特写",
    "v2 final",   "北方小镇",   "蓝色调",      "背景音乐",      "storyboard", "广告样片",
};

}  // namespace

// The ids start with "lib-", which keeps them apart from those of BuildLargeWorkspace. They do not
// contain the user id, so building twice in one database would repeat them.
Result<FolderLibraryFacts> BuildFolderLibrary(const repository::Repository& repo,
                                              std::string_view user_id,
                                              const FolderLibraryShape& shape) {
  FolderLibraryFacts facts;
  facts.user_id = std::string(user_id);
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    const TimePoint now = tx.Now();
    // At least one folder, as the folder draw below needs a positive bound.
    const int folders = std::max(shape.folders, 1);
    for (int f = 0; f < folders; ++f) {
      model::AssetFolder folder;
      folder.id = fmt::format("lib-folder-{:05d}", f);
      folder.user_id = facts.user_id;
      folder.name = fmt::format("分类 {}", f + 1);
      folder.name_key = folder.name;
      folder.position = f;
      folder.created_at = folder.updated_at = now - kYear;
      ZX_RETURN_IF_ERROR(repository::Create(tx, folder));
    }
    constexpr std::array<std::string_view, 3> kinds = {"image", "video", "audio"};
    constexpr std::array<std::string_view, 5> categories = {"character", "scene", "prop",
                                                            "material", "music"};
    constexpr std::array<std::string_view, 3> statuses = {"draft", "confirmed", "archived"};
    // One generator feeds the title length, pieces, folder, category, status and project name, in
    // that order. Changing kTitlePieces or adding a draw alters the rows that follow.
    Mix mix;
    // Also sets the spacing of the dates: asset i is n - i steps old, so the first is about a year
    // old and the last one step.
    const int n = shape.assets;
    for (int i = 0; i < n; ++i) {
      // Code points of the title, and the title itself.
      const int want = 120 + mix.Below(101);
      std::string title;
      int runes = 0;
      // Joins pieces with spaces and keeps the length in code points as it goes, the joining space
      // included.
      auto put = [&](std::string_view piece) {
        if (!title.empty()) {
          title += ' ';
          ++runes;
        }
        title += piece;
        // In UTF-8 the bytes after the first of a character have the form 10xxxxxx and are
        // skipped, so a three-character Chinese piece of nine bytes counts as 3.
        for (unsigned char c : piece) runes += (c & 0xC0) != 0x80;
      };
      // Plants the search texts at fixed rates: 1200 assets give 12, 100 and 400 titles in the
      // order of these lines. The remainders keep two_chars apart from the other two, while word
      // and broad can meet, as in asset 7.
      if (i % 100 == 7) put(facts.word);
      if (i % 12 == 5) put(facts.two_chars);
      if (i % 3 == 1) put(facts.broad);
      put(fmt::format("#{}", i));
      // Stops once the target is reached, without cutting a piece, so a title can run up to 11
      // code points past it.
      while (runes < want)
        put(kTitlePieces[static_cast<size_t>(mix.Below(static_cast<int>(kTitlePieces.size())))]);
      model::Asset a;
      a.id = fmt::format("lib-asset-{:07d}", i);
      a.user_id = facts.user_id;
      a.folder_id = i % 10 == 0 ? "" : fmt::format("lib-folder-{:05d}", mix.Below(folders));
      // Shares its remainder with the broad text above, so the assets given that text are the
      // videos.
      a.kind = std::string(kinds[static_cast<size_t>(i % 3)]);
      a.category = std::string(categories[static_cast<size_t>(mix.Below(5))]);
      a.status = std::string(statuses[static_cast<size_t>(mix.Below(3))]);
      a.title = title;
      const bool generated = i % 2 == 0;
      // The title goes in unescaped, so neither the pieces nor the planted texts may hold a quote
      // or a backslash. Favourites, every 50th asset, are also among the unfiled ones, as 50 is a
      // multiple of 10.
      a.payload_json = fmt::format(
          R"({{"id":"{}","kind":"{}","title":"{}","folderId":"{}","source":"{}","metadata":{{"projectName":"项目 {}","favorite":{}}}}})",
          a.id, a.kind, title, a.folder_id, generated ? "生成任务" : "上传", mix.Below(40),
          i % 50 == 0 ? "true" : "false");
      // Oldest first, as a year of work writes them.
      a.created_at = a.updated_at =
          now - std::chrono::duration_cast<TimePoint::duration>(kYear) / std::max(n, 1) * (n - i);
      facts.payload_bytes += static_cast<int64_t>(a.payload_json.size());
      ZX_RETURN_IF_ERROR(repository::Create(tx, a));
      ++facts.assets;
    }
    return Ok();
  }));
  return facts;
}

// Gives the id of the oldest workspace. A failed open, a failed query and an empty table all give
// an empty string, so a caller cannot tell them apart.
std::string WorkspaceIdOf(const std::string& data) {
  auto db = database::Open("", "", data, nullptr);
  if (!db) return {};
  auto v = (*db)->QueryValue("SELECT id FROM workspaces ORDER BY created_at LIMIT 1", {});
  // The first test is for a query that ran, the second for a row that was found.
  return v && *v ? (*v)->AsText() : std::string();
}

}  // namespace zolvex::bench
