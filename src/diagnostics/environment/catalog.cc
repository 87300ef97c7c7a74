// The catalogue of known environment cases that every report carries.
#include <boost/json.hpp>
#include <cstdlib>

#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "diagnostics/environment/inspect.h"

namespace zolvex::environment {
namespace {

// The ids inspect.cc attaches to its checks all appear in this list, but they are plain strings
// that nothing compares at run time. Removing or renaming an entry here would leave a check
// pointing at a case the report's own catalogue lacks.
constexpr std::string_view kCaseSnapshot = R"json({
  "repository": "https://github.com/zolvex/zolvex",
  "revision": "c3f6c09c97d77903066033b4c8b220f2838b78f4",
  "cases": [
    {"id": "ENV-0001", "title": "旧 WebView 缺少 Array.toSorted 导致画布加载失败", "status": "confirmed"},
    {"id": "ENV-0006", "title": "运行中的临时文件阻止整个存储目录迁移", "status": "confirmed"},
    {"id": "ENV-0007", "title": "迁移或重启后数据目录发现错误导致工作区看似丢失", "status": "confirmed"},
    {"id": "ENV-0009", "title": "本地磁盘写满导致生成结果保存或取回失败", "status": "confirmed"},
    {"id": "ENV-0010", "title": "桌面启动未继承终端代理导致更新或组件下载失败", "status": "confirmed"},
    {"id": "ENV-0011", "title": "本地深度子进程补下载模型时没有继承桌面代理", "status": "confirmed"},
    {"id": "ENV-0014", "title": "Windows 无法解码 HEVC 且缺少可用 FFmpeg 预览工具", "status": "confirmed"},
    {"id": "ENV-0015", "title": "构建目录已有媒体运行时但最终更新 ZIP 漏装", "status": "confirmed"},
    {"id": "ENV-0016", "title": "已发布旧更新器拒绝新增 CLI 或媒体目录", "status": "confirmed"},
    {"id": "ENV-0022", "title": "成功升级后的暂存目录长期累积占用磁盘", "status": "confirmed"},
    {"id": "ENV-0029", "title": "远端视频取帧的凭据策略与解码能力不匹配", "status": "confirmed"},
    {"id": "ENV-0046", "title": "同一进程并发首次安装深度组件共写下载缓存", "status": "confirmed"},
    {"id": "ENV-0051", "title": "多视频画布平移触发无效重渲染和模糊合成开销", "status": "confirmed"}
  ]
})json";

// Being noreturn lets ParseCatalog dereference its optionals right after a failed test without a
// further branch.
[[noreturn]] void BrokenSnapshot() {
  ProcessLogger("environment").Error("invalid embedded environment case snapshot");
  std::abort();
}

CaseCatalog ParseCatalog() {
  auto doc = ParseJsonObject(kCaseSnapshot);
  if (!doc) BrokenSnapshot();
  CaseCatalog c;
  auto repo = JsonString(*doc, "repository");
  auto rev = JsonString(*doc, "revision");
  const json::value* cases = doc->if_contains("cases");
  // The null test must precede is_array, since if_contains yields a null pointer when the key is
  // absent.
  if (!repo || !rev || cases == nullptr || !cases->is_array()) BrokenSnapshot();
  c.repository = *repo;
  c.revision = *rev;
  // Entries keep the order of the text, and duplicate ids would pass through unnoticed. An empty
  // array is accepted and gives a catalogue without cases.
  for (const json::value& v : cases->as_array()) {
    if (!v.is_object()) BrokenSnapshot();
    auto id = JsonString(v.as_object(), "id");
    auto title = JsonString(v.as_object(), "title");
    auto status = JsonString(v.as_object(), "status");
    // An entry lacking one of the three strings stops the process instead of being skipped, so a
    // partial catalogue is never returned.
    if (!id || !title || !status) BrokenSnapshot();
    c.cases.push_back({*id, *title, *status});
  }
  return c;
}

}  // namespace

CaseCatalog EmbeddedCatalog() { return ParseCatalog(); }

}  // namespace zolvex::environment
