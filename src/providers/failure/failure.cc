/*
 * Turns a classified failure into the Chinese text a user reads and a task stores, drawing on one
 * table of fixed copy. NormalizeInPlace settles the category, then the uncertainty, then
 * retryability, and last the reason and action, because each step reads what an earlier one set.
 * UserMessage composes its text from the current fields on every call, through DisplayCopy,
 * DebugIDLine and JoinSentences, and leaves the record unchanged. The only shared state is the
 * constant table and two lookups built from it on first use.
 */
#include "providers/failure/failure.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/patterns.h"
#include "providers/failure/rules.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {

using namespace std::string_view_literals;
namespace {

// The views point at string literals, so a CategoryCopy handed out by value stays valid for the
// whole run.
struct CategoryRow {
  std::string_view id;
  CategoryCopy copy;
};

// No reason here begins another one: a stored message is recognised by the
// reason it starts with.
constexpr std::array<CategoryRow, 32> kCategoryCopies = {{
    {"local_disk_full",
     {"本地磁盘空间不足，无法保存数据",
      "请清理 Zolvex 数据目录所在磁盘；已有生成结果请优先取回原任务，不要重复生成"}},
    {"local_credential",
     {"本地算力凭据读取失败", "请检查工作区数据目录并重新连接算力账号；不要删除工作区密钥"}},
    {"auth", {"模型服务鉴权失败", "请检查 API Key 后重试"}},
    {"permission", {"当前渠道没有使用该模型的权限", "请更换模型或检查渠道权限"}},
    {"quota_user", {"当前账号可用额度不足", "请检查账号余额，补充额度或调整令牌、套餐额度后重试"}},
    {"quota_upstream",
     {"模型供应商拒绝了计费或额度相关请求", "请到供应商核对账单与额度后，再决定是否重试"}},
    {"quota_unknown",
     {"模型服务拒绝了计费或额度相关请求",
      "请到当前渠道或模型供应商核对账单与额度后，再决定是否重试"}},
    {"quota_limit", {"模型调用已达到设置的用量上限", "请检查当前渠道的用量或预算限制，调整后再试"}},
    {"moderation_input",
     {"提示词或参考素材未通过内容安全审核", "请调整提示词或参考素材后重新生成"}},
    {"moderation_reference", {"参考素材未通过内容安全审核", "请检查并更换参考素材后重新生成"}},
    {"moderation_output", {"生成结果未通过内容安全审核", "请调整提示词或参考素材后重新生成"}},
    {"invalid_params", {"模型不接受当前参数", "请检查模型、尺寸、时长、格式或数量后重试"}},
    {"local_storage",
     {"本地数据库无法读写", "请重启应用；若仍失败，请保留排查信息并联系支持，不要重复生成"}},
    {"context_too_long", {"输入内容超出模型长度限制", "请缩短提示词或减少参考内容后重试"}},
    {"input_inaccessible", {"参考素材无法读取", "请检查素材后重试"}},
    {"input_too_large", {"参考素材过大", "请压缩或更换素材后重试"}},
    {"model_missing", {"当前模型或接口不可用", "请检查模型名称和渠道配置"}},
    {"throttled", {"请求过于频繁", "请稍后再试"}},
    {"concurrency", {"同时进行的生成过多", "请等待已有任务完成后再试"}},
    {"provider_unavailable", {"模型服务暂时不可用", "请稍后重试"}},
    {"network", {"网络连接失败", "请检查网络并核对原任务状态后，再决定是否重新生成"}},
    {"request_not_sent", {"未能连接服务，本次请求尚未提交", "请检查网络或代理后重试"}},
    {"timeout", {"模型服务响应超时", "请稍后查询原任务，不要立即重新提交"}},
    {"submission_uncertain",
     {"提交结果尚未确认，上游任务可能仍在执行", "请先查询原任务状态，不要立即重新提交"}},
    {"async_failed", {"生成任务没有完成", "请查看详情后决定是否重试"}},
    {"cancelled", {"任务已取消", "请核对原任务的结果与扣费状态"}},
    {"partial_success", {"部分结果已生成，其余失败", "请查看已有结果后再决定是否补做"}},
    {"download_failed", {"生成结果下载失败", "请稍后重新加载，不要立即重新提交"}},
    {"delivery_failed",
     {"视频已生成，但暂时无法取回",
      "请联系支持恢复成片，恢复后点击「取回结果」；无需重新付费生成"}},
    {"results_missing", {"任务结束但没有可用结果", "请查看详情后再决定是否重试"}},
    {"malformed_response",
     {"模型服务返回了无法解析的内容", "请查看详情并核对原任务状态后，再决定是否重新生成"}},
    {"unknown", {"生成失败", "请查看详情后再决定是否重试"}},
}};

// The rows by id, built once on first use; the first row of an id holds.
const CategoryRow* FindCategory(std::string_view id) {
  // Keys and row pointers refer into kCategoryCopies, which has static storage, so none can
  // dangle. The language runs this initialiser once even when several threads arrive together.
  static const std::unordered_map<std::string_view, const CategoryRow*> by_id = [] {
    std::unordered_map<std::string_view, const CategoryRow*> m;
    m.reserve(kCategoryCopies.size());
    for (const CategoryRow& row : kCategoryCopies) m.emplace(row.id, &row);
    return m;
  }();
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : it->second;
}

// Any id not named here, including one outside the table, counts as not retryable. Uncertainty is
// weighed separately by NormalizeInPlace.
bool RetryableCategory(std::string_view c) {
  return c == "network" || c == "timeout" || c == "throttled" || c == "concurrency" ||
         c == "request_not_sent" || c == "provider_unavailable";
}

// The length is in bytes: the Chinese marks take three in UTF-8, the ASCII ones one. It is written
// only when a mark is found.
bool IsClosingMark(std::string_view tail, size_t* len) {
  for (std::string_view mark : {std::string_view("。"), std::string_view("；"),
                                std::string_view("."), std::string_view(";")}) {
    if (tail.ends_with(mark)) {
      *len = mark.size();
      return true;
    }
  }
  return false;
}

}  // namespace

// Trailing "。.;；" removed, repeatedly.
std::string StripClosingMarks(std::string_view s) {
  // Marks may be mixed: "一句。;；." loses ".", "；", ";" and "。" in turn and leaves "一句". Text made
  // only of marks ends empty.
  size_t len = 0;
  while (!s.empty() && IsClosingMark(s, &len)) s.remove_suffix(len);
  return std::string(s);
}

// Table order matters to callers: StoredReasons walks this list, and MatchPersistedCategory takes
// the first reason that fits.
const std::vector<std::string_view>& AllCategories() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> out;
    for (const CategoryRow& row : kCategoryCopies) out.push_back(row.id);
    return out;
  }();
  return ids;
}

bool IsCategory(std::string_view category) { return FindCategory(category) != nullptr; }

CategoryCopy CopyOf(std::string_view category) {
  const CategoryRow* row = FindCategory(category);
  // The fallback is the last row by position, so "unknown" must stay at the end of the table; a
  // row added after it would become the copy for every unrecognised id.
  return row ? row->copy : kCategoryCopies.back().copy;
}

std::pair<std::string, std::string> DisplayCopy(const Failure& f) {
  std::string reason = TrimQuick(f.reason);
  // A reason of the record's own brings its own action, even a blank one. The table's action is
  // never paired with a foreign reason.
  if (!reason.empty()) return {reason, TrimQuick(f.action)};
  CategoryCopy copy = CopyOf(f.category);
  return {std::string(copy.reason), std::string(copy.action)};
}

std::string SanitizeDebugID(std::string_view id) {
  std::string trimmed = TrimQuick(id);
  // An id that fails any test is dropped whole, never shortened, so what is shown can be searched
  // for as it stands.
  if (trimmed.size() > 80 || !IsIDToken(trimmed) || Matches(Pat().unsafe_id, trimmed)) {
    return {};
  }
  return trimmed;
}

std::string DebugIDLine(const Failure& f) {
  std::vector<std::string> ids;
  if (std::string task = SanitizeDebugID(f.task_id); !task.empty()) ids.push_back("任务 " + task);
  if (std::string req = SanitizeDebugID(f.request_id); !req.empty()) ids.push_back("请求 " + req);
  if (ids.empty()) return {};
  // The label goes before whichever id survived first, so a request id alone still opens the line
  // properly.
  std::string line = "排查编号：" + ids[0];
  for (size_t i = 1; i < ids.size(); ++i) line += " · " + ids[i];
  return line;
}

std::string JoinSentences(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const std::string& part : parts) {
    std::string t = TrimQuick(part);
    if (t.empty()) continue;
    kept.push_back(StripClosingMarks(t));
  }
  if (kept.empty()) {
    CategoryCopy copy = CopyOf("unknown");
    return std::string(copy.reason) + "。" + std::string(copy.action) + "。";
  }
  // A lone part goes back without a closing mark, whereas "一" and "二；" give "一。二。".
  if (kept.size() == 1) return kept[0];
  std::string out;
  for (const std::string& k : kept) out += k + "。";
  return out;
}

void NormalizeInPlace(Failure& f) {
  if (f.category.empty()) f.category = "unknown";
  if (f.category == "submission_uncertain"sv) f.uncertain = true;
  // Whatever the caller put in retryable is overwritten. An uncertain "network" failure gives
  // false, since the first job may still be running.
  f.retryable = RetryableCategory(f.category) && !f.uncertain;
  std::string_view server = TrimSpaceQuick(f.server_message);
  // An uncertain failure keeps the provider's words out of the reason, so the advice to query the
  // original task stays in view.
  if (!f.uncertain && !server.empty()) {
    f.reason = std::string(server);
    // The provider's text stands alone; an action left from earlier would otherwise be shown after
    // it.
    f.action.clear();
    return;
  }
  // DisplayCopy, keeping in place what is already trimmed.
  if (std::string_view reason = TrimSpaceQuick(f.reason); !reason.empty()) {
    // Trimming only removes bytes, so equal sizes mean equal text. The view points into f.reason
    // itself, hence the new string is built before the old one is replaced.
    if (reason.size() != f.reason.size()) f.reason = std::string(reason);
    if (std::string_view action = TrimSpaceQuick(f.action); action.size() != f.action.size()) {
      f.action = std::string(action);
    }
  } else {
    // Filling the reason here sends a second normalisation down the branch above, which leaves the
    // text as it is.
    const CategoryCopy copy = CopyOf(f.category);
    f.reason.assign(copy.reason);
    f.action.assign(copy.action);
  }
}

Failure NormalizeFailure(Failure f) {
  NormalizeInPlace(f);
  return f;
}

std::string Failure::UserMessage() const {
  std::string line = DebugIDLine(*this);
  std::string server = TrimQuick(server_message);
  // The same precedence as in NormalizeInPlace is applied again, so a record that was never
  // normalised also shows its server message.
  if (!uncertain && !server.empty()) {
    if (line.empty()) return server;
    // The message's own closing marks go first, so "上游说明。" is followed by one "。" before the id
    // line, not two.
    return StripClosingMarks(server) + "。" + line + "。";
  }
  auto [reason, action] = DisplayCopy(*this);
  std::string joined = JoinSentences({reason, action});
  if (line.empty()) return joined;
  // Joining twice doubles no mark: "A。B。" is stripped to "A。B", then both parts are closed, giving
  // "A。B。排查编号：…。".
  return JoinSentences({joined, line});
}

}  // namespace zolvex::failure
