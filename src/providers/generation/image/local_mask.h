// The local-mask repaint: the painted region of a source image is tinted
// red, the ordinary image pipeline runs with that marked image as its only
// reference, and every result is scaled to the source's size and blended
// into the source under the mask, so pixels outside the painted region keep
// their values. Works with any model that takes one reference image.
//
// Mask convention: a mask pixel's alpha a (16 bit, an 8-bit alpha α reads
// as α × 257) says how much of the source stays: 65535 untouched, 0 fully
// repainted.
//
// Memory: each decoded image is capped at 40,000,000 pixels, checked on the
// header before any decode. Decoding and compositing run one repaint at a
// time in the process (the wait ends with the task's Context), and no
// decoded canvas is held while the provider works.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/executor.h"
#include "providers/generation/types.h"

namespace boost::json {
class value;
}

namespace zolvex::model {
struct Task;
}

namespace zolvex::generation {

inline constexpr int64_t kLocalMaskMaxPixels = 40'000'000;
inline constexpr int64_t kLocalMaskReferenceMaxBytes = int64_t{4} << 20;
inline constexpr std::string_view kLocalMaskInstruction =
    "仅修改参考图中红色半透明标记的区域，并彻底移除红色标记。保持原图构图、主体位置和其他内容不变。"
    "具体修改要求：\n";

// 8-bit non-premultiplied RGBA, row after row.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// The request carries a local-mask repaint: mode "image" and metadata
// "maskEditMode" "local-composite".
bool IsLocalMaskRequest(const Input& input);
bool LocalMaskCompositeRequested(std::string_view input_json);

// Decodes a medium (workspace resources inlined first), upright by its EXIF
// orientation. `config` may be null.
Result<RgbaImage> LocalMaskImage(const Context& ctx, const Config* config, Media media);
// The source with the painted region tinted; "请先涂抹需要重绘的区域" when
// nothing is painted.
Result<RgbaImage> MarkLocalMaskRegion(const Context& ctx, const RgbaImage& source,
                                      const RgbaImage& mask);

struct EncodedReference {
  std::string bytes;
  std::string mime_type;
  std::string file_name;
};
// max_image_bytes: the capability's limit, 0 when none.
Result<EncodedReference> LocalMaskReferenceBytes(const RgbaImage& marked, int64_t max_image_bytes);
Result<std::string> LocalMaskPNG(const RgbaImage& image);

struct LocalMaskResultImage {
  std::string link;
  std::string storage_key;
};
Result<std::vector<LocalMaskResultImage>> LocalMaskResultImages(const boost::json::value* images);

// The result map with every image composited.
Result<JsonMap> CompositeLocalMaskResult(const Context& ctx, const Config& config,
                                         const RgbaImage& source, const RgbaImage& mask,
                                         JsonMap result);
// Mark, run `runner` with the marked reference, composite.
Result<JsonMap> RunLocalMaskImageTask(const Context& ctx, const ImageRunner& runner, Input input);

// The executor's local repaint over RunLocalMaskImageTask. Stateless.
class LocalMaskRepaint final : public LocalMaskRunner {
 public:
  Result<JsonMap> RunLocalMask(const Context& ctx, const ImageRunner& configured,
                               Input& input) const override;
};

// A stored result composited from the stored input; done is false when
// there was nothing to do.
struct FinalizedLocalMask {
  JsonMap result;
  bool done = false;
};
Result<FinalizedLocalMask> FinalizeLocalMaskMap(const Context& ctx, std::string_view input_json,
                                                std::string_view result_json);

inline constexpr std::chrono::seconds kLocalMaskCompletionTimeout{120};

// What the application service lends the completion hook.
struct LocalMaskCompletionSteps {
  // The task's stored input JSON with its sealed members opened.
  std::function<Result<std::string>(const model::Task& task)> decrypt_input;
  // ctx bound to a generation runtime for the call.
  std::function<Context(const Context& ctx, const CallMeta& call)> bind_runtime;
  // Stores the composited media and returns the map to keep; may be empty.
  std::function<Result<JsonMap>(const Context& ctx, const model::Task& task, JsonMap result)>
      persist_media;
};
// The result JSON to store for a canvas image task whose repaint result
// was not composited yet (a result fetched later by recovery); any other
// result comes back unchanged. Runs under its own 120 s deadline, apart
// from the task's context. On an error the caller keeps the result it had.
Result<std::string> PrepareLocalMaskTaskCompletion(std::string_view result_json,
                                                   const LocalMaskCompletionSteps& steps,
                                                   const model::Task& task);

}  // namespace zolvex::generation
