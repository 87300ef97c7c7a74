#include "workbench/canvas/service.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/spare_text.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/locator/locators.h"
#include "store/repository/canvas/canvas_delete.h"
#include "store/repository/canvas/canvas_history.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/errors.h"

namespace zolvex::canvas {
namespace {

// The two texts of megabytes every save of a decoded canvas builds: its
// writing, whose members the stored form is taken from, and the stored form.
SpareText& KeptCanvasWriting() {
  static SpareText kept;
  return kept;
}
SpareText& KeptStoredText() {
  static SpareText kept;
  return kept;
}

using model::ZadavuProject;

constexpr int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1, refused
constexpr auto kCaptureInterval = std::chrono::minutes(5);
constexpr int64_t kLargeSnapshotBytes = 8388608;
constexpr int64_t kHistoryBudgetBytes = 134217728;
constexpr int kKeptSnapshots = 20;
// The library pages' kept card summaries: a canvas of 2,000 media nodes
// takes about 0.4 MiB, so this holds about 40 of them.
constexpr size_t kCanvasSummaryCacheBytes = 16 << 20;

Error StaleError() { return Conflict(kStaleMessage); }

Error MapSaveError(const Error& e) {
  if (e.Is(repository::kErrZadavuRevisionChanged)) return StaleError();
  if (e.Is(repository::kErrCanvasHistoryResourceMissing)) {
    return Conflict("画布引用的素材已变化，当前内容未被覆盖，请保留草稿并重新加载");
  }
  if (e.Is(repository::kErrCanvasLibraryFolderMissing)) {
    return InvalidArgument(kFolderMissingMessage);
  }
  return e;
}

// A member that must be a text when present; null counts as empty.
Result<std::string> TextOf(const std::string_view* raw) {
  if (raw == nullptr || *raw == "null") return std::string();
  if (raw->empty() || (*raw)[0] != '"') return Fail(InvalidArgument(kBadDocumentMessage));
  auto v = ParseJson(*raw);
  if (!v || !v->is_string()) return Fail(InvalidArgument(kBadDocumentMessage));
  return std::string(v->get_string());
}

Result<std::string> TextMember(const RawMembers& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::string();
  const std::string_view raw = it->second;
  return TextOf(&raw);
}

Result<std::string> TextMember(const RawMemberViews& m, std::string_view key) {
  return TextOf(m.Find(key));
}

struct Snapshot {
  model::ZadavuSnapshot record;
  std::vector<std::string> resource_ids;
};

std::vector<std::string> OwnedIDs(std::string_view document, Status& status) {
  locator::IDSet ids;
  status = locator::CollectOwnedDocumentReferences(document, ids);
  return {ids.begin(), ids.end()};
}

// The snapshot of `previous` that a save replacing it with `next` keeps,
// or none when the content did not change (a restore keeps one anyway).
// `previous_row` and `next_row` are the members of their row forms; the
// previous one becomes the snapshot's document, written once from them.
// `previous_nodes`, when known, is the length of the previous "nodes".
Result<std::optional<Snapshot>> BuildSnapshot(const ZadavuProject& previous,
                                              const RawMemberViews& previous_row,
                                              std::string_view reason, const ZadavuProject& next,
                                              const RawMemberViews& next_row,
                                              std::optional<int64_t> previous_nodes) {
  if (reason != kReasonBeforeRestore && SameComparisonContent(previous_row, next_row)) {
    return std::optional<Snapshot>();
  }
  Snapshot s;
  auto& r = s.record;
  if (!previous_nodes) previous_nodes = previous_row.ArrayLength("nodes").value_or(0);
  r.node_count = static_cast<int>(*previous_nodes);
  r.connection_count = static_cast<int>(previous_row.ArrayLength("connections").value_or(0));
  r.payload_json = EncodeRawMemberViews(previous_row);
  Status owned;
  s.resource_ids = OwnedIDs(r.payload_json, owned);
  ZX_RETURN_IF_ERROR(owned);
  r.id = NewID();
  r.zadavu_id = previous.id;
  r.user_id = previous.user_id;
  r.revision = previous.revision;
  r.title = previous.title;
  r.payload_bytes = static_cast<int>(r.payload_json.size());
  r.reason = std::string(reason);
  r.content_updated_at = previous.updated_at;
  r.created_at = next.updated_at;
  return std::optional<Snapshot>(std::move(s));
}

// The members of a row form, as views into the stored document: its parsed
// members (taken), or a parse of it with RowForm's errors.
Result<RawMemberViews> RowMembers(const ZadavuProject& row, Result<RawMemberViews>* parsed) {
  if (parsed == nullptr || !*parsed) {
    Result<RawMemberViews> members = ParseRawObjectViews(row.payload_json);
    if (!members) {
      ZX_RETURN_IF_ERROR(RowForm(row));  // fails as the row form does
      return Fail(members.error());
    }
    ApplyRowFields(*members, row);
    return members;
  }
  RawMemberViews members = std::move(**parsed);
  ApplyRowFields(members, row);
  return members;
}

// The history save, given what the caller has parsed already: the members
// of the previous stored document (views into previous's document, taken),
// and those of next's row form (which must hold next's id, title, project
// and folder). Either may be null, and is then parsed from the record when
// needed. `previous_text`, when given, is previous's document, taken as
// soon as the snapshot has been written from it (or found not due).
// `next_stored`, when given, are the members next's document is written
// from at that point, into the taken text's buffer: the two documents of
// megabytes then share one buffer instead of each touching fresh memory.
// `previous_nodes`, when known, is the length of the previous document's
// "nodes" (0 when it is no array). A document written here without a
// snapshot is only bound to the row: its buffer is kept for the next save
// once SQLite has taken it, and next's document is then empty.
Result<bool> SaveWithHistory(const repository::Repository& repo, const ZadavuProject* previous,
                             Result<RawMemberViews>* previous_members, int64_t previous_bytes,
                             ZadavuProject& next, const RawMemberViews* next_row,
                             std::string* previous_text, const RawMemberViews* next_stored,
                             std::string_view reason,
                             std::optional<int64_t> previous_nodes = std::nullopt) {
  const bool forced = reason == kReasonBeforeRestore || reason == kReasonBeforeMerge;
  const TimePoint cutoff = next.updated_at - kCaptureInterval;
  std::optional<Snapshot> snapshot;
  if (previous != nullptr) {
    ZX_ASSIGN_OR_RETURN(bool due, repository::ShouldCaptureZadavuSnapshot(
                                      repo, next.id, previous->revision, cutoff, forced));
    if (due) {
      ZX_ASSIGN_OR_RETURN(RawMemberViews previous_row, RowMembers(*previous, previous_members));
      RawMemberViews parsed_next;
      if (next_row == nullptr && reason != kReasonBeforeRestore) {
        ZX_ASSIGN_OR_RETURN(parsed_next, RowMembers(next, nullptr));
      }
      if (next_row == nullptr) next_row = &parsed_next;  // a restore compares nothing
      ZX_ASSIGN_OR_RETURN(snapshot, BuildSnapshot(*previous, previous_row, reason, next, *next_row,
                                                  previous_nodes));
      if (snapshot && !forced && !snapshot->resource_ids.empty()) {
        ZX_ASSIGN_OR_RETURN(snapshot->resource_ids,
                            repository::ReadyResourceIDs(repo, snapshot->resource_ids));
      }
    }
  }
  // Nothing reads the previous document from here on: its views go first.
  if (previous_members != nullptr && *previous_members) (*previous_members)->Clear();
  std::string buffer;
  if (previous_text != nullptr) buffer.swap(*previous_text);
  repository::SnapshotSave save;
  bool written_here = false;
  if (next_stored != nullptr && snapshot && !forced) {
    // The snapshot's text is the one document the save still holds; next's
    // is written into its buffer once SQLite has taken the snapshot row.
    std::string().swap(buffer);
    save.write_document = [&snapshot, next_stored](ZadavuProject& canvas) {
      std::string text;
      text.swap(snapshot->record.payload_json);
      EncodeRawMemberViewsInto(*next_stored, text);
      canvas.payload_json.swap(text);
    };
  } else if (next_stored != nullptr) {
    // The previous text's buffer is exactly its size, so a longer text
    // would move out of it into fresh memory; the last save's buffer,
    // when it is large enough, takes the text instead (a smaller one goes,
    // and this save's is kept in its place).
    std::string kept = KeptStoredText().Take();
    if (kept.capacity() >= EncodedRawMemberViewsSize(*next_stored)) buffer.swap(kept);
    EncodeRawMemberViewsInto(*next_stored, buffer);
    next.payload_json.swap(buffer);
    written_here = true;
  }
  std::string().swap(buffer);
  if (forced) {
    Status owned;
    save.required_ready_ids = OwnedIDs(next.payload_json, owned);
    ZX_RETURN_IF_ERROR(owned);
  }
  save.keep = kKeptSnapshots;
  if (previous != nullptr && previous_bytes > kLargeSnapshotBytes) {
    save.keep = std::max<int64_t>(1, kHistoryBudgetBytes / previous_bytes);
  }
  if (snapshot) {
    save.snapshot = &snapshot->record;
    save.snapshot_resource_ids = std::move(snapshot->resource_ids);
  }
  save.cutoff = cutoff;
  save.forced = forced;
  Status saved = repository::SaveZadavuWithSnapshot(repo, next, save);
  if (written_here) KeptStoredText().Give(std::move(next.payload_json));
  ZX_RETURN_IF_ERROR(saved);
  return snapshot.has_value();
}

// Every field of the row but its document.
bool SameMetadata(const ZadavuProject& a, const ZadavuProject& b) {
  return a.id == b.id && a.user_id == b.user_id && a.project_id == b.project_id &&
         a.library_folder_id == b.library_folder_id && a.title == b.title &&
         a.revision == b.revision && a.created_at == b.created_at && a.updated_at == b.updated_at;
}

UserDataSummary SummaryOf(const ZadavuProject& row) {
  UserDataSummary s;
  s.id = row.id;
  s.folder_id = row.library_folder_id;
  s.title = row.title;
  s.created_at = row.created_at;
  s.updated_at = row.updated_at;
  s.revision = row.revision;
  return s;
}

UserDataSummary AssetSummaryOf(const asset::Summary& a) {
  UserDataSummary s;
  s.id = a.id;
  s.folder_id = a.folder_id;
  s.kind = a.kind;
  s.category = a.category;
  s.status = a.status;
  s.title = a.title;
  s.created_at = a.created_at;
  s.updated_at = a.updated_at;
  return s;
}

// The asset library's host: its lock, quotas, deletion and activity are
// the canvas host's, so asset writes made beside canvas writes obey the
// same lock and limits.
class LibraryHost final : public asset::Host {
 public:
  explicit LibraryHost(std::shared_ptr<const canvas::Host> host) : host_(std::move(host)) {}
  Status DeleteUserAssetWithResources(std::string_view user_id, std::string_view asset_id,
                                      const std::vector<std::string>& expected) override {
    return host_->DeleteUserAssetWithResources(user_id, asset_id, expected);
  }
  void RecordActivity(std::string_view user_id, std::string_view kind, int count) override {
    host_->RecordActivity(user_id, kind, count);
  }
  Status StructuredBatchQuota(std::string_view user_id, std::string_view kind, int new_records,
                              int64_t byte_growth) override {
    return host_->StructuredBatchQuota(user_id, kind, new_records, byte_growth);
  }
  Status StructuredReplacementQuota(std::string_view user_id, std::string_view kind, int records,
                                    int64_t total_bytes) override {
    return host_->StructuredReplacementQuota(user_id, kind, records, total_bytes);
  }
  Status WithStorageLock(const std::function<Status()>& fn) override {
    return host_->WithStorageLock(fn);
  }

 private:
  std::shared_ptr<const canvas::Host> host_;
};

// The snapshot payload with its graph lists made arrays; as stored when it
// cannot be read.
void NormalizeSnapshotPayload(model::ZadavuSnapshot& s) {
  auto members = ParseRawObject(s.payload_json);
  if (!members) return;
  EnsureGraphArrays(*members);
  s.payload_json = EncodeRawObject(*members);
}

}  // namespace

UserDataSummary CanvasRowSummary(const ZadavuProject& row) { return SummaryOf(row); }

std::string SummaryJson(const UserDataSummary& s) {
  std::string out;
  AppendSummaryJson(out, s);
  return out;
}

void AppendSummaryJson(std::string& out, const UserDataSummary& s) {
  // Keys ascending, as every document of the canvas is written.
  JsonWriter(out)
      .BeginObject()
      .TextUnlessEmpty("category", s.category)
      .Time("createdAt", s.created_at)
      .TextUnlessEmpty("folderId", s.folder_id)
      .Text("id", s.id)
      .TextUnlessEmpty("kind", s.kind)
      .IntUnlessZero("revision", s.revision)
      .TextUnlessEmpty("status", s.status)
      .Text("title", s.title)
      .Time("updatedAt", s.updated_at)
      .EndObject();
}

namespace {

// A stored time as its instant is written: straight from its digits when
// it is in the database form, else parsed and formatted; empty is the zero
// time, as a column reads it.
Status AppendListedTime(std::string& out, std::string_view stored) {
  if (stored.empty()) {
    out += FormatRfc3339(TimePoint{});
  } else if (!AppendDbTimeAsRfc3339(out, stored)) {
    ZX_ASSIGN_OR_RETURN(TimePoint t, ParseTime(stored));
    out += FormatRfc3339(t);
  }
  return Ok();
}

}  // namespace

Status AppendListEntryJson(std::string& out, const repository::ZadavuProjectListRow& row) {
  using namespace std::string_view_literals;
  // The members AppendSummaryJson writes of a listed canvas (it has no
  // kind, category or status), in the same order.
  out += R"({"createdAt":")"sv;
  ZX_RETURN_IF_ERROR(AppendListedTime(out, row.created_at));
  out += '"';
  if (!row.library_folder_id.empty()) {
    out += R"(,"folderId":)"sv;
    AppendJsonStringAsValue(out, row.library_folder_id);
  }
  out += R"(,"id":)"sv;
  AppendJsonStringAsValue(out, row.id);
  if (row.revision != 0) {
    out += R"(,"revision":)"sv;
    AppendJsonInt(out, row.revision);
  }
  out += R"(,"title":)"sv;
  AppendJsonStringAsValue(out, row.title);
  out += R"(,"updatedAt":")"sv;
  ZX_RETURN_IF_ERROR(AppendListedTime(out, row.updated_at));
  out += R"("})"sv;
  return Ok();
}

Result<bool> SaveDocumentWithHistory(const repository::Repository& repo,
                                     const ZadavuProject* previous, ZadavuProject& next,
                                     std::string_view reason) {
  const int64_t previous_bytes = previous ? static_cast<int64_t>(previous->payload_json.size()) : 0;
  return SaveWithHistory(repo, previous, nullptr, previous_bytes, next, nullptr, nullptr, nullptr,
                         reason);
}

// ---- Service

Service Service::New(std::optional<repository::Repository> repo, std::shared_ptr<const Host> host,
                     std::shared_ptr<const AssetChecks> assets) {
  Service s;
  s.repo_ = std::move(repo);
  s.host_ = host ? std::move(host) : NopHost();
  s.assets_ = std::move(assets);
  s.summaries_ = std::make_shared<CanvasSummaryCache>(kCanvasSummaryCacheBytes);
  if (s.repo_ && s.repo_->valid() && !s.repo_->HoldsTransaction()) {
    (void)LoadDocumentLimitMB(&*s.repo_);
  }
  return s;
}

Service Service::WithHost(std::shared_ptr<const Host> host) const {
  Service s = New(repo_, std::move(host), assets_);
  s.summaries_ = summaries_;
  return s;
}

Service Service::WithRepository(const repository::Repository& repo) const {
  // Bound for one call or transaction on the same workspace: the document
  // limit was read when the workspace's own service was made and each save
  // reads it again, so binding reads nothing.
  std::shared_ptr<const Host> host = host_->WithRepository(repo);
  Service s;
  s.repo_ = repo;
  s.host_ = host ? std::move(host) : host_;
  s.assets_ = assets_;
  s.summaries_ = summaries_;
  return s;
}

int64_t Service::ZadavuDocumentLimitMB() const {
  return LoadDocumentLimitMB(repo_ ? &*repo_ : nullptr);
}

Result<int64_t> Service::UpdateZadavuDocumentLimitMBBy(std::string_view actor, int64_t mb) const {
  return UpdateDocumentLimitMB(repo_ ? &*repo_ : nullptr, actor, mb);
}

Result<int64_t> Service::UpdateZadavuDocumentLimitMB(int64_t mb) const {
  return UpdateZadavuDocumentLimitMBBy("owner", mb);
}

int64_t Service::RequestMaxBodyBytes() const {
  return RequestMaxBodyBytesFor(ZadavuDocumentLimitMB());
}

Result<std::string> Service::UserZadavuProject(std::string_view user_id,
                                               std::string_view id) const {
  return UserZadavuProject(user_id, id, nullptr);
}

Result<std::string> Service::UserZadavuProject(std::string_view user_id, std::string_view id,
                                               ZadavuProject* row) const {
  ZX_ASSIGN_OR_RETURN(ZadavuProject stored, repository::ZadavuProjectForUser(repo(), user_id, id));
  ZX_ASSIGN_OR_RETURN(std::string text, RowForm(stored));
  if (row != nullptr) *row = std::move(stored);
  return text;
}

bool Service::StillStored(std::string_view user_id, const ZadavuProject& row) const {
  if (row.user_id != user_id) return false;
  auto meta = repository::ZadavuProjectMetadata(repo(), user_id, row.id);
  return meta && SameMetadata(*meta, row);
}

Result<std::vector<std::string>> Service::UserZadavuProjects(std::string_view user_id) const {
  ZX_ASSIGN_OR_RETURN(auto rows, repository::ZadavuProjects(repo(), user_id));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (Trim(row.payload_json).empty()) continue;
    ZX_ASSIGN_OR_RETURN(std::string doc, RowForm(row));
    out.push_back(std::move(doc));
  }
  return out;
}

Result<std::vector<UserDataSummary>> Service::UserZadavuProjectSummaries(
    std::string_view user_id) const {
  ZX_ASSIGN_OR_RETURN(auto rows, repository::ZadavuProjectSummaries(repo(), user_id));
  std::vector<UserDataSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    UserDataSummary& s = out.emplace_back();
    s.id = std::move(row.id);
    s.folder_id = std::move(row.library_folder_id);
    s.title = std::move(row.title);
    s.created_at = row.created_at;
    s.updated_at = row.updated_at;
    s.revision = row.revision;
  }
  return out;
}

Status Service::AppendUserZadavuProjectListJson(std::string_view user_id, std::string& out) const {
  // About what an entry with a folder and a short title takes; the list's
  // length is not known before it is read.
  out.reserve(out.size() + 192 * 1024);
  out += R"({"projects":[)";
  ZX_RETURN_IF_ERROR(
      repository::AppendZadavuProjectList(repo(), user_id, out, ',', AppendListEntryJson));
  out += "]}";
  return Ok();
}

Result<int64_t> Service::UserZadavuProjectRevision(std::string_view user_id,
                                                   std::string_view id) const {
  return repository::ZadavuProjectRevision(repo(), user_id, id);
}

Result<UserDataSummary> Service::UpsertUserZadavuProject(std::string_view user_id,
                                                         std::string_view document) const {
  return UpsertUserCanvasProjectWithReason(user_id, document, kReasonAutomatic);
}

Result<UserDataSummary> Service::UpsertUserCanvasProjectWithReason(std::string_view user_id,
                                                                   std::string_view document,
                                                                   std::string_view reason) const {
  ZX_ASSIGN_OR_RETURN(SaveOutcome out, UpsertUserZadavuProjectAndPayloadWithCapture(
                                           user_id, document, reason, false));
  return std::move(out.summary);
}

Result<SaveOutcome> Service::UpsertUserZadavuProjectAndPayloadWithCapture(
    std::string_view user_id, std::string_view document, std::string_view reason,
    bool return_document) const {
  // The revision first: a document that is not even an object with an
  // integer revision is refused before anything else is looked at.
  auto parsed = ParseRawObjectViews(document);
  if (!parsed) return Fail(InvalidArgument("画布版本格式错误"));
  return SaveCanvasMembers(user_id, document, std::move(*parsed), reason, return_document, nullptr);
}

Result<SaveOutcome> Service::SaveDecodedCanvasDocument(std::string_view user_id,
                                                       const boost::json::object& doc,
                                                       std::string_view reason,
                                                       bool return_document,
                                                       ZadavuProject* loaded) const {
  // WriteJson of an object is its members' writings joined, and those are
  // the raw members a parse of the text gives back. Keys that are no valid
  // UTF-8 (the writer mends them) and documents at the parser's depth limit
  // take the parse of the written text instead.
  size_t depth = 1;
  for (const auto& kv : doc) {
    if (!IsValidUtf8(kv.key())) {
      depth = kJsonMaxDepth;
      break;
    }
    depth = std::max(depth, 1 + JsonDepth(kv.value()));
  }
  if (depth >= kJsonMaxDepth) {
    const std::string document = WriteJson(doc);
    auto parsed = ParseRawObjectViews(document);
    if (!parsed) return Fail(InvalidArgument("画布版本格式错误"));
    return SaveCanvasMembers(user_id, document, std::move(*parsed), reason, return_document,
                             loaded);
  }
  // Each value is written once, into the document itself; the members are
  // views of it, taken once it has stopped growing. Its buffer is kept for
  // the next save, which writes a text of about the same size again.
  SpareText::Lease lease(KeptCanvasWriting());
  std::string& document = lease.text();
  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(doc.size());
  document.push_back('{');
  for (const auto& kv : doc) {
    if (!spans.empty()) document.push_back(',');
    AppendJsonString(document, kv.key());
    document.push_back(':');
    const size_t start = document.size();
    AppendJson(document, kv.value());
    spans.emplace_back(start, document.size());
  }
  document.push_back('}');
  RawMemberViews members;
  size_t i = 0;
  for (const auto& kv : doc) {
    const auto [start, end] = spans[i++];
    members.SetView(kv.key(), std::string_view(document).substr(start, end - start));
  }
  return SaveCanvasMembers(user_id, document, std::move(members), reason, return_document, loaded);
}

Result<SaveOutcome> Service::SaveWrittenCanvasDocument(std::string_view user_id,
                                                       std::string_view document,
                                                       RawMemberViews members,
                                                       std::string_view reason,
                                                       bool return_document, ZadavuProject* loaded,
                                                       const RawMemberViews* loaded_members) const {
  return SaveCanvasMembers(user_id, document, std::move(members), reason, return_document, loaded,
                           loaded_members);
}

Result<SaveOutcome> Service::SaveCanvasMembers(std::string_view user_id, std::string_view document,
                                               RawMemberViews members, std::string_view reason,
                                               bool return_document, ZadavuProject* loaded,
                                               const RawMemberViews* loaded_members) const {
  int64_t revision = 0;
  {
    const std::string_view* raw = members.Find("revision");
    if (raw == nullptr || *raw == "null") {
      return Fail(
          CanvasError(428, "invalid_argument", "缺少画布版本，请保留本地草稿后重新加载画布"));
    }
    auto n = ParseDecimalInt(*raw);
    if (!n || (*raw)[0] == '+') return Fail(InvalidArgument("画布版本格式错误"));
    if (*n < 0 || *n >= kMaxRevision) return Fail(InvalidArgument("画布版本无效"));
    revision = *n;
  }
  const int64_t limit_mb = ZadavuDocumentLimitMB();
  if (!assets_) return Fail(AssetLibraryUnavailable());
  ZX_RETURN_IF_ERROR(assets_->ValidateSyncedPayloadWithLimit(document, "画布", limit_mb));

  ZadavuProject next;
  {
    ZX_ASSIGN_OR_RETURN(std::string id, TextMember(members, "id"));
    ZX_ASSIGN_OR_RETURN(std::string title, TextMember(members, "title"));
    ZX_ASSIGN_OR_RETURN(std::string project_id, TextMember(members, "projectId"));
    ZX_ASSIGN_OR_RETURN(std::string folder_id, TextMember(members, "folderId"));
    ZX_ASSIGN_OR_RETURN(std::string created_at, TextMember(members, "createdAt"));
    ZX_ASSIGN_OR_RETURN(std::string updated_at, TextMember(members, "updatedAt"));
    (void)updated_at;  // always the server's save time
    next.id = Trim(id);
    if (next.id.empty()) next.id = NewID();
    next.user_id = std::string(user_id);
    next.project_id = Trim(project_id);
    next.library_folder_id = Trim(folder_id);
    next.title = Trim(title);
    next.revision = 0;
    next.created_at = ParseClientTime(created_at).value_or(repo().Now());
  }

  SaveOutcome out;
  RawMemberViews row_form;
  Status locked = host_->WithStorageLock([&]() -> Status {
    std::optional<ZadavuProject> current;
    // The loaded row's document was decoded by the caller, so it is valid
    // JSON and its scan below needs no validating parse of its own.
    bool decoded = false;
    // The caller's views of the loaded document, while they still point
    // into the text the save holds.
    bool viewed = false;
    if (loaded != nullptr && loaded->id == next.id && loaded->user_id == user_id) {
      auto meta = repository::ZadavuProjectMetadata(repo(), user_id, next.id);
      if (meta && SameMetadata(*meta, *loaded)) {
        const char* const text = loaded->payload_json.data();
        current = std::move(*meta);
        current->payload_json = std::move(loaded->payload_json);
        decoded = true;
        viewed = loaded_members != nullptr && current->payload_json.data() == text;
      }
    }
    if (!current) {
      auto stored_row = repository::ZadavuProjectForUser(repo(), user_id, next.id);
      if (stored_row) {
        current = std::move(*stored_row);
      } else if (!stored_row.error().Is(repository::kErrNotFound)) {
        return Fail(stored_row.error());
      }
    }
    auto folder =
        repository::RequireLiveZadavuLibraryFolder(repo(), user_id, next.library_folder_id);
    if (!folder) return Fail(MapSaveError(folder.error()));
    next.revision = revision;
    next.updated_at = repo().Now();
    if (current) next.created_at = current->created_at;
    if (revision != (current ? current->revision : 0)) return Fail(StaleError());

    // The stored form.
    members.Erase("revision");
    members.Erase("remoteContentHash");
    EnsureGraphArrays(members);
    std::string viewport = R"({"x":0,"y":0,"k":1})";
    int64_t nodes_before = 0;
    std::optional<int64_t> stored_nodes;
    // The stored document is parsed once, into views of its text: for its
    // viewport and node count here, and as the snapshot's members when one
    // is taken, so the text itself stays until the snapshot is written.
    Result<RawMemberViews> stored = Fail(kErrNotObject);
    if (current) {
      if (viewed) {
        stored = loaded_members->Views();
      } else {
        stored = decoded ? ParseValidRawObjectViews(current->payload_json)
                         : ParseRawObjectViews(current->payload_json);
      }
      if (stored) {
        if (const std::string_view* v = stored->Find("viewport")) viewport = std::string(*v);
        nodes_before = stored->ArrayLength("nodes").value_or(0);
        stored_nodes = nodes_before;
      }
    }
    members.Set("viewport", std::move(viewport));
    members.Set("createdAt", JsonTime(next.created_at));
    members.Set("updatedAt", JsonTime(next.updated_at));
    // The stored text is measured and compared here but written only once
    // the snapshot no longer needs the current one, into its buffer.
    const int64_t previous_bytes = current ? static_cast<int64_t>(current->payload_json.size()) : 0;
    const int64_t change =
        static_cast<int64_t>(EncodedRawMemberViewsSize(members)) - previous_bytes;
    ZX_RETURN_IF_ERROR(host_->StructuredQuota(user_id, "zadavu", !current, change));

    ZadavuSaveAudit audit{nodes_before, members.ArrayLength("nodes").value_or(0)};
    const bool changed =
        !current || !EncodesAs(members, current->payload_json) || next.title != current->title;
    // The members of next's row form, for the history comparison.
    row_form = members.Views();
    ApplyRowFields(row_form, next);
    Status written = repo().Transaction([&](const repository::Repository& tx) -> Status {
      auto captured = SaveWithHistory(tx, current ? &*current : nullptr, &stored, previous_bytes,
                                      next, &row_form, current ? &current->payload_json : nullptr,
                                      &members, reason, stored_nodes);
      if (!captured) return Fail(MapSaveError(captured.error()));
      out.captured = *captured;
      if (changed) host_->RecordActivity(user_id, "zadavu", 1);
      return Ok();
    });
    ZX_RETURN_IF_ERROR(written);
    out.summary = SummaryOf(next);
    out.summary.folder_id.clear();
    out.summary.save_audit = audit;
    return Ok();
  });
  if (!locked) return Fail(locked.error());
  if (return_document) {
    // The row form of what was stored, from the members it was written from.
    ApplyRowFields(row_form, next);
    out.document = EncodeRawMemberViews(row_form);
  }
  return out;
}

Status Service::DeleteUserZadavuProject(std::string_view user_id, std::string_view id) const {
  return repository::DeleteZadavuProject(repo(), user_id, id);
}

// ---- Library page and assets

Result<ZadavuLibraryPage> Service::UserZadavuProjectsPage(std::string_view user_id, int64_t page,
                                                          int64_t page_size,
                                                          std::string_view project_filter,
                                                          std::string_view search,
                                                          std::string_view sort) const {
  if (page <= 0) page = 1;
  if (page > 1000000) return Fail(InvalidArgument("页码超出范围"));
  if (page_size <= 0) page_size = 40;
  page_size = std::min<int64_t>(page_size, 50);
  ZadavuLibraryPage out;
  out.page = page;
  out.page_size = page_size;
  std::vector<ZadavuProject> rows;
  ZX_ASSIGN_OR_RETURN(out.total,
                      repository::UserZadavuProjectsPageRows(repo(), user_id, page, page_size,
                                                             project_filter, search, sort, rows));
  // A transaction's reads may see what it has not committed: its service
  // neither takes kept summaries nor keeps any.
  CanvasSummaryCache* cache = repo().HoldsTransaction() ? nullptr : summaries_.get();
  auto key_of = [](const ZadavuProject& row) {
    return CanvasSummaryKey{row.user_id, row.id, row.revision, row.created_at, row.updated_at};
  };
  out.projects.reserve(rows.size());
  for (const ZadavuProject& listed : rows) {
    std::shared_ptr<const ParsedCanvasSummary> parsed =
        cache ? cache->Find(key_of(listed)) : nullptr;
    const ZadavuProject* row = &listed;
    ZadavuProject stored;
    if (!parsed) {
      // The card then shows the row its document was read with. A canvas
      // deleted since it was listed is left out.
      auto read = repository::ZadavuProjectForUser(repo(), user_id, listed.id);
      if (!read) {
        if (read.error().Is(repository::kErrNotFound)) continue;
        return Fail(read.error());
      }
      stored = std::move(*read);
      row = &stored;
      // The save takes any JSON object, so one canvas with odd content must
      // not hide the others: it shows as a card without nodes.
      auto summary = ParseZadavuSummaryPayload(stored.payload_json);
      parsed = std::make_shared<const ParsedCanvasSummary>(summary ? std::move(*summary)
                                                                   : ParsedCanvasSummary{});
      if (cache) cache->Keep(key_of(stored), parsed);
    }
    ZadavuLibrarySummary& s = out.projects.emplace_back();
    s.id = row->id;
    s.project_id = row->project_id;
    s.folder_id = row->library_folder_id;
    s.title = row->title;
    s.revision = row->revision;
    s.created_at = row->created_at;
    s.updated_at = row->updated_at;
    s.document = std::move(parsed);
  }
  out.has_more = page * page_size < out.total;
  return out;
}

asset::Library Service::Library() const {
  return asset::Library(repo_ ? *repo_ : repository::Repository(),
                        std::make_shared<LibraryHost>(host_));
}

Status Service::LibraryReady() const {
  if (!repo_ || !repo_->valid()) return Fail(AssetLibraryUnavailable());
  return Ok();
}

Result<std::string> Service::UserAsset(std::string_view user_id, std::string_view asset_id) const {
  ZX_RETURN_IF_ERROR(LibraryReady());
  return Library().UserAsset(user_id, asset_id);
}

Result<std::vector<std::string>> Service::UserAssets(std::string_view user_id) const {
  ZX_RETURN_IF_ERROR(LibraryReady());
  return Library().UserAssets(user_id);
}

Result<std::vector<std::string>> Service::UserAssetsByIDs(
    std::string_view user_id, const std::vector<std::string>& ids) const {
  ZX_RETURN_IF_ERROR(LibraryReady());
  return Library().UserAssetsByIDs(user_id, ids);
}

Result<std::vector<UserDataSummary>> Service::UserAssetSummaries(std::string_view user_id) const {
  ZX_RETURN_IF_ERROR(LibraryReady());
  ZX_ASSIGN_OR_RETURN(auto list, Library().UserAssetSummaries(user_id));
  std::vector<UserDataSummary> out;
  out.reserve(list.size());
  for (const asset::Summary& a : list) out.push_back(AssetSummaryOf(a));
  return out;
}

Result<asset::UserAssetPage> Service::UserAssetsPage(
    std::string_view user_id, int page, int page_size,
    const asset::UserAssetPageFilter& filter) const {
  ZX_RETURN_IF_ERROR(LibraryReady());
  return Library().UserAssetsPage(user_id, page, page_size, filter);
}

Result<UserDataSummary> Service::UpsertUserAsset(std::string_view user_id,
                                                 std::string_view document) const {
  ZX_RETURN_IF_ERROR(LibraryReady());
  ZX_ASSIGN_OR_RETURN(asset::Summary a, Library().UpsertUserAsset(user_id, document));
  return AssetSummaryOf(a);
}

Status Service::DeleteUserAsset(std::string_view user_id, std::string_view asset_id,
                                const std::vector<std::string>& expected_statuses) const {
  ZX_RETURN_IF_ERROR(LibraryReady());
  return Library().DeleteUserAsset(user_id, asset_id, expected_statuses);
}

Result<std::vector<std::string>> Service::ReplaceUserAssets(
    std::string_view user_id, const std::vector<std::string>& documents) const {
  ZX_RETURN_IF_ERROR(LibraryReady());
  return Library().ReplaceUserAssets(user_id, asset::AssetsSyncRequest{documents});
}

// ---- History

Result<ZadavuProject> Service::ScopedProject(std::string_view user_id, std::string_view id) const {
  auto row = repository::ZadavuProjectMetadata(repo(), user_id, Trim(id));
  if (!row && row.error().Is(repository::kErrNotFound)) {
    return Fail(NotFoundError("画布不存在或无权访问"));
  }
  return row;
}

Result<ZadavuHistoryList> Service::ZadavuHistory(std::string_view user_id,
                                                 std::string_view id) const {
  ZX_ASSIGN_OR_RETURN(ZadavuProject row, ScopedProject(user_id, id));
  ZX_ASSIGN_OR_RETURN(auto list, repository::ZadavuSnapshots(repo(), user_id, row.id, 20));
  return ZadavuHistoryList{std::move(list), row.revision};
}

Result<model::ZadavuSnapshot> Service::ZadavuHistorySnapshot(std::string_view user_id,
                                                             std::string_view id,
                                                             std::string_view snapshot_id) const {
  ZX_ASSIGN_OR_RETURN(ZadavuProject row, ScopedProject(user_id, id));
  auto snapshot = repository::ZadavuSnapshot(repo(), user_id, row.id, snapshot_id);
  if (!snapshot) {
    if (snapshot.error().Is(repository::kErrNotFound)) {
      return Fail(NotFoundError("历史版本不存在或已过期，请刷新历史列表"));
    }
    return Fail(snapshot.error());
  }
  NormalizeSnapshotPayload(*snapshot);
  return snapshot;
}

Result<UserDataSummary> Service::RestoreZadavuHistory(
    std::string_view user_id, std::string_view id, std::string_view snapshot_id,
    std::optional<int64_t> expected_revision) const {
  if (!expected_revision) {
    return Fail(CanvasError(428, "invalid_argument", "请先刷新画布版本再恢复"));
  }
  ZX_ASSIGN_OR_RETURN(ZadavuProject row, ScopedProject(user_id, id));
  if (row.revision != *expected_revision) return Fail(StaleError());
  ZX_ASSIGN_OR_RETURN(model::ZadavuSnapshot snapshot,
                      ZadavuHistorySnapshot(user_id, row.id, snapshot_id));
  auto members = ParseRawObject(snapshot.payload_json);
  if (!members) {
    if (members.error().Is(kErrNotObject)) return Fail(InvalidArgument(kBadDocumentMessage));
    return Fail(members.error());
  }
  (*members)["id"] = JsonText(row.id);
  (*members)["revision"] = std::to_string(*expected_revision);
  (*members)["createdAt"] = JsonTime(row.created_at);
  (*members)["projectId"] = JsonText(row.project_id);
  // A folder deleted since the snapshot was taken would refuse the restore
  // for good: restore into the canvas's current folder instead (none when
  // that is gone too).
  auto folder = TextMember(*members, "folderId");
  std::string folder_id = folder ? Trim(*folder) : std::string();
  if (!folder_id.empty() &&
      !repository::RequireLiveZadavuLibraryFolder(repo(), user_id, folder_id)) {
    std::string fallback = row.library_folder_id;
    if (!fallback.empty() &&
        !repository::RequireLiveZadavuLibraryFolder(repo(), user_id, fallback)) {
      fallback.clear();
    }
    (*members)["folderId"] = JsonText(fallback);
  }
  return UpsertUserCanvasProjectWithReason(user_id, EncodeRawObject(*members),
                                           kReasonBeforeRestore);
}

// ---- Library folders and the library write blocks

Status Service::WithWriteTx(const std::function<Status(const Service&)>& fn) const {
  if (!repo_ || !repo_->valid() || repo_->HoldsTransaction()) return fn(*this);
  return host_->WithStorageLock([&]() -> Status {
    return repo().Transaction(
        [&](const repository::Repository& tx) -> Status { return fn(WithRepository(tx)); });
  });
}

Status Service::AdmitStructuredBytes(std::string_view user_id, std::string_view kind, bool new_item,
                                     int64_t change_bytes) const {
  if (repo_ && repo_->HoldsTransaction()) {
    // The usage read through the transaction counts its own writes.
    repository::Repository tx = *repo_;
    std::string user(user_id);
    return host_->AdmitStructuredQuota([tx, user]() { return repository::StorageUsage(tx, user); },
                                       kind, new_item, change_bytes);
  }
  return host_->StructuredQuota(user_id, kind, new_item, change_bytes);
}

Status Service::OwnedReadyResource(std::string_view user_id, std::string_view resource_id,
                                   std::string_view label) const {
  std::string id = Trim(resource_id);
  if (id.empty()) return Ok();
  auto r = repository::ResourceForUser(repo(), user_id, id);
  if (!r) {
    if (r.error().Is(repository::kErrNotFound)) {
      return Fail(InvalidArgument(std::string(label) + "资源不存在"));
    }
    return Fail(r.error());
  }
  if (r->status != "ready") return Fail(InvalidArgument(std::string(label) + "资源尚未就绪"));
  return Ok();
}

Result<std::vector<model::ZadavuLibraryFolder>> Service::UserZadavuFolders(
    std::string_view user_id) const {
  return repository::ZadavuLibraryFolders(repo(), user_id);
}

Result<model::ZadavuLibraryFolder> Service::UpsertUserZadavuFolder(std::string_view user_id,
                                                                   std::string_view folder_id,
                                                                   std::string_view body) const {
  auto parsed = ParseRawObject(body);
  if (!parsed) return Fail(InvalidArgument("文件夹数据格式错误"));
  auto text = [&](std::string_view key) { return TextMember(*parsed, key); };
  auto body_id = text("id");
  auto name = text("name");
  auto cover = text("coverResourceId");
  auto created = text("createdAt");
  auto updated = text("updatedAt");
  if (!body_id || !name || !cover || !created || !updated) {
    return Fail(InvalidArgument("文件夹数据格式错误"));
  }
  std::string id = Trim(folder_id);
  if (id.empty()) id = Trim(*body_id);
  if (id.empty()) id = NewID();
  if (RuneCount(id) > 80) return Fail(InvalidArgument("文件夹 ID 无效"));
  if (!body_id->empty() && Trim(*body_id) != id) {
    return Fail(InvalidArgument("文件夹 ID 与请求路径不一致"));
  }
  model::ZadavuLibraryFolder folder;
  folder.id = id;
  folder.user_id = std::string(user_id);
  folder.name = DefaultString(Trim(*name), "未命名文件夹");
  if (RuneCount(folder.name) > 80) return Fail(InvalidArgument("文件夹名称过长"));
  folder.cover_resource_id = Trim(*cover);
  const TimePoint now = repo().Now();
  folder.created_at = ParseClientTime(*created).value_or(now);
  folder.updated_at = now;
  const Error deleted = CanvasError(409, "failed_precondition", "文件夹已删除，不能重新导入");
  ZX_RETURN_IF_ERROR(WithWriteTx([&](const Service& tx) -> Status {
    ZX_RETURN_IF_ERROR(tx.OwnedReadyResource(user_id, folder.cover_resource_id, "封面"));
    auto existing = repository::ZadavuLibraryFolderIncludingDeleted(tx.repo(), user_id, id);
    if (existing) {
      if (existing->tombstoned_at) return Fail(deleted);
      folder.created_at = existing->created_at;
    } else if (!existing.error().Is(repository::kErrNotFound)) {
      return Fail(existing.error());
    }
    auto saved = repository::UpsertZadavuLibraryFolder(tx.repo(), folder);
    if (!saved && saved.error().Is(repository::kErrCanvasLibraryFolderDeleted)) {
      return Fail(deleted);
    }
    return saved;
  }));
  return folder;
}

Status Service::DeleteUserZadavuFolder(std::string_view user_id, std::string_view folder_id) const {
  std::string id = Trim(folder_id);
  if (id.empty()) return Fail(InvalidArgument("文件夹 ID 无效"));
  const Error missing = NotFoundError("文件夹不存在");
  return WithWriteTx([&](const Service& tx) -> Status {
    auto folder = repository::ZadavuLibraryFolderIncludingDeleted(tx.repo(), user_id, id);
    if (!folder) {
      if (folder.error().Is(repository::kErrNotFound)) return Fail(missing);
      return Fail(folder.error());
    }
    if (folder->tombstoned_at) return Ok();
    ZX_ASSIGN_OR_RETURN(auto canvases,
                        repository::ZadavuProjectsInLibraryFolder(tx.repo(), user_id, id));
    std::sort(canvases.begin(), canvases.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    const TimePoint now = tx.repo().Now();
    for (const ZadavuProject& current : canvases) {
      ZadavuProject next = current;
      next.library_folder_id.clear();
      next.updated_at = now;
      ZX_ASSIGN_OR_RETURN(std::string row, RowForm(next));
      ZX_ASSIGN_OR_RETURN(RawMembers members, ParseRawObject(row));
      members.erase("revision");
      members.erase("remoteContentHash");
      next.payload_json = EncodeRawObject(members);
      auto saved = SaveDocumentWithHistory(tx.repo(), &current, next, kReasonAutomatic);
      if (!saved) return Fail(MapSaveError(saved.error()));
    }
    auto tomb = repository::TombstoneZadavuLibraryFolder(tx.repo(), user_id, id, now);
    if (!tomb && tomb.error().Is(repository::kErrNotFound)) return Fail(missing);
    return tomb;
  });
}

Status Service::ValidateAssetZadavuReferences(std::string_view user_id,
                                              const model::Asset& asset) const {
  if (!assets_ || !repo_ || !repo_->valid()) return Fail(AssetLibraryUnavailable());
  return assets_->GuardZadavuReferences(repo(), user_id, {asset}, false);
}

Status Service::ValidateAssetReplacementZadavuReferences(
    std::string_view user_id, const std::vector<model::Asset>& assets) const {
  if (!assets_ || !repo_ || !repo_->valid()) return Fail(AssetLibraryUnavailable());
  return assets_->GuardZadavuReferences(repo(), user_id, assets, true);
}

}  // namespace zolvex::canvas
