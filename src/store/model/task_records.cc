/*
 * Turns lists of column descriptions into both the database tables and the JSON form of tasks and
 * the records around them. Two loops, AppendJsonFields and ReadObjectFields, walk such a list, and
 * the shape templates call back into them, so one column can hold a nested object or list as JSON
 * text. The rest builds SQL text: triggers that keep per-user storage totals and two tables of
 * owed work in step with their source rows, and statements that rebuild those tables. These
 * functions only return SQL, to be run in the order given. Column names in it are plain text, so a
 * renamed column must be changed there too.
 */
#include "store/model/task_records.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <type_traits>

#include "base/kernel/json.h"
#include "base/kernel/kept_readings.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/model/failure_writeback_records.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Column;
using sqldb::ColumnKind;
using sqldb::Define;
using sqldb::FieldOps;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::Stmt;
using sqldb::TableDef;
using sqldb::Value;

namespace {

// Adds to whatever the object already holds instead of clearing it, which lets the read-only
// fields of a record be written into the same object as its stored ones. Members come out in the
// order of the column list.
void AppendJsonFields(std::span<const Column> fields, const void* rec, json::object& out) {
  for (const Column& c : fields) {
    if (c.json_key.empty()) continue;
    const void* f = c.Field(rec);
    // Both skips must come before the write: indexing a JSON object with a new key inserts that
    // key with a null, so a later test would leave a stray member behind.
    if (c.omit_empty && c.ops->is_empty(f)) continue;
    c.ops->to_json(f, &out[c.json_key]);
  }
}

// A key missing from the input leaves the field as it was, and input keys that no column names are
// ignored. The first bad value stops the loop with the earlier fields already written, so a caller
// that needs all or nothing must read into a spare record, as ShapeRead does.
Status ReadObjectFields(std::span<const Column> fields, const json::object& in, void* rec) {
  for (const Column& c : fields) {
    if (c.json_key.empty()) continue;
    const json::value* v = in.if_contains(c.json_key);
    if (!v) continue;
    if (v->is_null() && !c.ops->nullable) continue;  // as for a missing key
    Status s = c.ops->from_json(*v, c.Field(rec));
    // Nested shapes come back through this line once per level, so a bad width inside the input
    // images is wrapped with width, then images, then input.
    if (!s) return Fail(Error::Wrap("json: " + c.json_key, s.error()));
  }
  return Ok();
}

// Works for a type with a static JsonFields(). The result is an object even when all fields were
// left out, in which case it is {}.
template <class T>
json::value ShapeValue(const T& v) {
  json::value out;
  WriteJsonFields(T::JsonFields(), &v, out);
  return out;
}

// Reads into a default-made T and moves it over only on success. On failure v keeps its old
// content, and on success a key absent from the input gives T's default, not a value left from
// before.
template <class T>
Status ShapeRead(const json::value& in, T& v) {
  T fresh{};
  ZX_RETURN_IF_ERROR(ReadJsonFields(T::JsonFields(), in, &fresh));
  v = std::move(fresh);
  return Ok();
}

// What the stored texts of a shape read as, kept for the texts read lately
// on this thread, for the shapes a task list reads from every ended row:
// the failure diagnostics, the same on every poll. Null for the others.
template <class T>
KeptReadings<T>* KeptShapeReadings() {
  if constexpr (std::is_same_v<T, TaskFailureDiagnostics>) {
    // One set of readings per thread, so lookups need no lock. The pointer is good only on the
    // thread that asked for it.
    thread_local KeptReadings<T> kept;
    return &kept;
  } else {
    return nullptr;
  }
}

// An optional shape. As a column it is stored as its JSON text, NULL when
// absent; '' and "null" in an older row read as absent.
template <class T>
const FieldOps* OptionalShapeOps() {
  using F = std::optional<T>;
  // One operations table per T, made on first use and alive until the program ends, so columns can
  // hold the pointer. The initialiser goes by position: column kind, nullable flag, bind, column
  // read, plain value, JSON write, JSON read, emptiness test. The order must stay that of
  // FieldOps.
  static const FieldOps ops{
      ColumnKind::kText,
      true,
      [](Stmt& st, int i, const void* f) {
        const F& v = *static_cast<const F*>(f);
        if (v) {
          st.Bind(i, Value(WriteJson(ShapeValue(*v))));
        } else {
          st.BindNull(i);
        }
      },
      [](const Stmt& st, int c, void* f) -> Status {
        F& v = *static_cast<F*>(f);
        // NULL is turned into an empty text first, so NULL, blank text and the word null all take
        // the absent path below. The trimmed text is also what the kept readings are looked up by.
        std::string_view text = st.IsNull(c) ? std::string_view() : TrimSpace(st.Text(c));
        if (text.empty() || text == "null") {
          v.reset();
          return Ok();
        }
        KeptReadings<T>* kept = KeptShapeReadings<T>();
        // A hit copies the kept shape and skips the parse. For shapes without kept readings the
        // pointer is null and this test falls through.
        if (const T* known = kept != nullptr ? kept->Find(text) : nullptr) {
          v = *known;
          return Ok();
        }
        // The parsed text is only read into the shape's own members, so it
        // lives in a stack arena and is dropped whole.
        unsigned char scratch[2048];
        // The document below allocates from the 2048 bytes of scratch first and goes to the heap
        // only when they run out. The arena is declared before the document, so it is destroyed
        // after it, as the document's storage requires.
        json::monotonic_resource arena(scratch, sizeof scratch);
        ZX_ASSIGN_OR_RETURN(json::value doc,
                            ParseJson(text, {.storage = json::storage_ptr(&arena)}));
        T inner{};
        ZX_RETURN_IF_ERROR(ShapeRead(doc, inner));
        // Only a text that read without error is kept, so a bad one fails again on the next read.
        // This must stay ahead of the move, which would leave nothing in inner to keep.
        if (kept != nullptr) kept->Keep(text, inner);
        v = std::move(inner);
        return Ok();
      },
      [](const void* f) -> Value {
        const F& v = *static_cast<const F*>(f);
        return v ? Value(WriteJson(ShapeValue(*v))) : Value();
      },
      [](const void* f, json::value* out) {
        const F& v = *static_cast<const F*>(f);
        if (v) {
          *out = ShapeValue(*v);
        } else {
          *out = nullptr;
        }
      },
      [](const json::value& in, void* f) -> Status {
        F& v = *static_cast<F*>(f);
        // A JSON null clears the shape, while an empty object {} gives a present shape with
        // default fields. The two stay distinct when written back.
        if (in.is_null()) {
          v.reset();
          return Ok();
        }
        T inner{};
        ZX_RETURN_IF_ERROR(ShapeRead(in, inner));
        v = std::move(inner);
        return Ok();
      },
      [](const void* f) { return !static_cast<const F*>(f)->has_value(); },
  };
  return &ops;
}

// An empty list gives [] and not null. A list item whose fields are all left out still gives {},
// so positions in the list are kept.
template <class T>
json::value ListValue(const std::vector<T>& list) {
  json::array out;
  out.reserve(list.size());
  for (const T& item : list) out.push_back(ShapeValue(item));
  return out;
}

// All or nothing: one item that fails to read fails the whole list, and the old list stays. A null
// item counts as a failure, since ReadJsonFields accepts objects only.
template <class T>
Status ListRead(const json::value& in, std::vector<T>& list) {
  if (!in.is_array()) return Fail("expected a list");
  std::vector<T> fresh;
  fresh.reserve(in.get_array().size());
  for (const json::value& item : in.get_array()) {
    // The new element is read in place. ShapeRead assigns it only on success, and on failure the
    // half-built list is dropped with the function.
    ZX_RETURN_IF_ERROR(ShapeRead(item, fresh.emplace_back()));
  }
  list = std::move(fresh);
  return Ok();
}

// A list of shapes. As a column it is stored as the JSON text of the list.
template <class T>
const FieldOps* ShapeListOps() {
  using F = std::vector<T>;
  // Unlike an optional shape, a list has no absent state. An empty one is stored as the text [],
  // while blank text or null in a stored row reads as empty.
  static const FieldOps ops{
      ColumnKind::kText,
      false,
      [](Stmt& st, int i, const void* f) {
        st.Bind(i, Value(WriteJson(ListValue(*static_cast<const F*>(f)))));
      },
      [](const Stmt& st, int c, void* f) -> Status {
        F& v = *static_cast<F*>(f);
        std::string_view text = TrimSpace(st.Text(c));
        if (text.empty() || text == "null") {
          v.clear();
          return Ok();
        }
        ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(text));
        return ListRead(doc, v);
      },
      [](const void* f) -> Value { return Value(WriteJson(ListValue(*static_cast<const F*>(f)))); },
      [](const void* f, json::value* out) { *out = ListValue(*static_cast<const F*>(f)); },
      [](const json::value& in, void* f) -> Status {
        // Null clears the list here as it does for a column's text, so only another non-list value
        // reaches the error in ListRead.
        if (in.is_null()) {
          static_cast<F*>(f)->clear();
          return Ok();
        }
        return ListRead(in, *static_cast<F*>(f));
      },
      [](const void* f) { return static_cast<const F*>(f)->empty(); },
  };
  return &ops;
}

// A nullable text whose JSON key is left out for an empty text as well as
// for an absent one.
const FieldOps* OptionalTextOps() {
  // Starts from a copy of the ordinary optional text operations and replaces the emptiness test
  // alone, so storing and reading do not differ from other nullable texts. The test matters only
  // for columns marked OmitEmpty.
  static const FieldOps ops = [] {
    FieldOps o = *sqldb::FieldOpsFor<std::optional<std::string>>();
    o.is_empty = [](const void* f) {
      const auto& v = *static_cast<const std::optional<std::string>*>(f);
      return !v || v->empty();
    };
    return o;
  }();
  return &ops;
}

// Whether the input's top-level member `key` holds an object. The text is
// decoded only when it mentions the quoted key at all, which keeps the check
// cheap on the many inputs that have nothing to do with it.
// `kept` holds this thread's answers for the one `key` it is used with: a
// list asks every row of a page, and an input that names the key takes a
// parse of the whole text.
bool TopLevelObjectMember(std::string_view input, std::string_view key, KeptReadings<bool>& kept) {
  // The quoted key is looked for with memmem: a search that starts from
  // each quote mark of the text compares at nearly every member.
  const std::string quoted = "\"" + std::string(key) + "\"";
  // This is only a filter: the quoted word may also sit in a nested object or be a plain value.
  // Such texts go on to the parse, which decides.
  if (memmem(input.data(), input.size(), quoted.data(), quoted.size()) == nullptr) return false;
  // With the key upscale, {"upscale":{"scale":2}} answers true, while {"upscale":true} and
  // {"a":{"upscale":{}}} answer false. A text that does not parse as an object also answers false.
  // Only texts that mention the key reach the kept answers, so the others do not take up room
  // there.
  return kept.FindOrRead(input, [key](std::string_view text) {
    auto doc = ParseJsonObject(text);
    const json::value* v = doc ? doc->if_contains(key) : nullptr;
    return v && v->is_object();
  });
}

// Only the state is trimmed and lowercased, not the list, so the list entries must be lowercase
// without outer blanks. With an entry pending, the state " Pending " matches.
template <size_t N>
bool InNormalised(std::string_view state, const std::array<std::string_view, N>& list) {
  std::string norm = ToLowerAscii(TrimSpace(state));
  return std::find(list.begin(), list.end(), norm) != list.end();
}

}  // namespace

// Whatever the value held before is replaced by a fresh object, unlike AppendJsonFields, which
// adds to an existing one.
void WriteJsonFields(std::span<const Column> fields, const void* rec, json::value& out) {
  AppendJsonFields(fields, rec, out.emplace_object());
}

// Anything but an object is an error, null included, so callers for which null means absent must
// test for it first, as the optional shape operations do.
Status ReadJsonFields(std::span<const Column> fields, const json::value& in, void* rec) {
  const json::object* obj = in.if_object();
  if (!obj) return Fail("json: expected an object");
  return ReadObjectFields(fields, *obj, rec);
}

// ---- JSON-only shapes

std::span<const Column> TaskOutcome::JsonFields() {
  using R = TaskOutcome;
  // The vector must stay static because the function returns a span into it. Here phase,
  // regenerate and reason are written even when empty, while the two times appear only when set.
  static const std::vector<Column> f = {
      Col<&R::phase>("phase"),
      Col<&R::regenerate>("regenerate"),
      Col<&R::reason>("reason"),
      Col<&R::reconcile_deadline>("reconcile_deadline").OmitEmpty(),
      Col<&R::resend_until>("resend_until").OmitEmpty(),
  };
  return f;
}

std::span<const Column> TaskOutputTarget::JsonFields() {
  using R = TaskOutputTarget;
  // All four members can be left out, so a target with nothing set is written as {}. That is still
  // different from having no target at all, which TaskOutput leaves out.
  static const std::vector<Column> f = {
      Col<&R::node_id>("node_id").OmitEmpty(),
      Col<&R::message_id>("message_id").OmitEmpty(),
      Col<&R::conversation_id>("conversation_id").OmitEmpty(),
      Col<&R::source>("source").OmitEmpty(),
  };
  return f;
}

std::span<const Column> TaskOutput::JsonFields() {
  using R = TaskOutput;
  // The output index is written even for the first output, where 0 would otherwise vanish. A
  // target binding is omitted when absent, but a present one with no ids still appears as an empty
  // object.
  static const std::vector<Column> f = {
      Col<&R::output_index>("output_index"),
      Col<&R::media_type>("media_type"),
      Col<&R::provider_artifact_ref>("provider_artifact_ref").OmitEmpty(),
      Col<&R::materialized_asset_id>("materialized_asset_id").OmitEmpty(),
      Col<&R::materialization_error_code>("materialization_error_code").OmitEmpty(),
      Col<&R::resource_id>("resource_id").OmitEmpty(),
      Col<&R::effect_key>("effect_key").OmitEmpty(),
      Col<&R::target_binding>("target_binding", OptionalShapeOps<TaskOutputTarget>()).OmitEmpty(),
  };
  return f;
}

std::span<const Column> TaskDeliveryOutputProgress::JsonFields() {
  using R = TaskDeliveryOutputProgress;
  // Nothing is left out here, so a reader sees 0 bytes as a number and need not treat a missing
  // key as zero.
  static const std::vector<Column> f = {
      Col<&R::output_index>("output_index"), Col<&R::downloaded_bytes>("downloaded_bytes"),
      Col<&R::total_bytes>("total_bytes"),   Col<&R::bytes_per_second>("bytes_per_second"),
      Col<&R::updated_at>("updated_at"),     Col<&R::state>("state"),
  };
  return f;
}

std::span<const Column> TaskDeliveryProgress::JsonFields() {
  using R = TaskDeliveryProgress;
  // The outputs key is written even when there are none, as an empty list.
  static const std::vector<Column> f = {
      Col<&R::outputs>("outputs", ShapeListOps<TaskDeliveryOutputProgress>()),
  };
  return f;
}

std::span<const Column> TaskReferenceProgress::JsonFields() {
  using R = TaskReferenceProgress;
  // All fields are written, empty or not, so an unknown total shows as its default and not as a
  // missing key.
  static const std::vector<Column> f = {
      Col<&R::label>("label"),
      Col<&R::phase>("phase"),
      Col<&R::loaded_bytes>("loaded_bytes"),
      Col<&R::total_bytes>("total_bytes"),
      Col<&R::bytes_per_second>("bytes_per_second"),
      Col<&R::started_at>("started_at"),
      Col<&R::updated_at>("updated_at"),
  };
  return f;
}

std::span<const Column> TaskRequestEvidence::JsonFields() {
  using R = TaskRequestEvidence;
  // The dispatched flag is written in both states, so a request that never went out shows an
  // explicit false. The sizes, status and ids appear only when they hold something.
  static const std::vector<Column> f = {
      Col<&R::operation>("operation"),
      Col<&R::method>("method"),
      Col<&R::dispatched>("dispatched"),
      Col<&R::transport_phase>("transport_phase").OmitEmpty(),
      Col<&R::transport_route>("transport_route").OmitEmpty(),
      Col<&R::attempt>("attempt").OmitEmpty(),
      Col<&R::outcome>("outcome"),
      Col<&R::http_status>("http_status").OmitEmpty(),
      Col<&R::request_id>("request_id").OmitEmpty(),
      Col<&R::provider_code>("provider_code").OmitEmpty(),
      Col<&R::summary>("summary").OmitEmpty(),
      Col<&R::started_at>("started_at"),
      Col<&R::duration_ms>("duration_ms"),
      Col<&R::request_bytes>("request_bytes").OmitEmpty(),
      Col<&R::received_bytes>("received_bytes").OmitEmpty(),
      Col<&R::declared_response_bytes>("declared_response_bytes").OmitEmpty(),
      Col<&R::response_limit_bytes>("response_limit_bytes").OmitEmpty(),
  };
  return f;
}

std::span<const Column> TaskDiagnosticMedia::JsonFields() {
  using R = TaskDiagnosticMedia;
  // An image with no measures becomes {}, which keeps its place in the images list of
  // TaskDiagnosticInput.
  static const std::vector<Column> f = {
      Col<&R::bytes>("bytes").OmitEmpty(),
      Col<&R::width>("width").OmitEmpty(),
      Col<&R::height>("height").OmitEmpty(),
  };
  return f;
}

std::span<const Column> TaskDiagnosticInput::JsonFields() {
  using R = TaskDiagnosticInput;
  // The counts are written even at zero, and image_limits_recorded travels beside the two limits,
  // so a reader has the flag whenever it has the numbers.
  static const std::vector<Column> f = {
      Col<&R::protocol>("protocol").OmitEmpty(),
      Col<&R::model>("model").OmitEmpty(),
      Col<&R::size>("size").OmitEmpty(),
      Col<&R::quality>("quality").OmitEmpty(),
      Col<&R::count>("count").OmitEmpty(),
      Col<&R::prompt_chars>("prompt_chars"),
      Col<&R::image_count>("image_count"),
      Col<&R::video_count>("video_count"),
      Col<&R::audio_count>("audio_count"),
      Col<&R::images>("images", ShapeListOps<TaskDiagnosticMedia>()).OmitEmpty(),
      Col<&R::image_limits_recorded>("image_limits_recorded"),
      Col<&R::max_images>("max_images"),
      Col<&R::max_image_bytes>("max_image_bytes"),
  };
  return f;
}

std::span<const Column> TaskFailureDiagnostics::JsonFields() {
  using R = TaskFailureDiagnostics;
  // This shape is stored as text in the tasks table, so its keys are a storage format. A new field
  // reads as its default from older rows, but a renamed key makes the old value vanish silently,
  // since unknown keys are ignored. Only source is written when empty. It is also the one shape
  // whose readings are kept per thread.
  static const std::vector<Column> f = {
      Col<&R::version>("version").OmitEmpty(),
      Col<&R::platform>("platform").OmitEmpty(),
      Col<&R::execution_result>("execution_result").OmitEmpty(),
      Col<&R::requests>("requests", ShapeListOps<TaskRequestEvidence>()).OmitEmpty(),
      Col<&R::omitted_requests>("omitted_requests").OmitEmpty(),
      Col<&R::input>("input", OptionalShapeOps<TaskDiagnosticInput>()).OmitEmpty(),
      Col<&R::source>("source"),
      Col<&R::summary>("summary").OmitEmpty(),
      Col<&R::provider_code>("provider_code").OmitEmpty(),
      Col<&R::http_status>("http_status").OmitEmpty(),
      Col<&R::request_id>("request_id").OmitEmpty(),
      Col<&R::provider_task_id>("provider_task_id").OmitEmpty(),
      Col<&R::param>("param").OmitEmpty(),
      Col<&R::stage>("stage").OmitEmpty(),
      Col<&R::failed_operation>("failed_operation").OmitEmpty(),
      Col<&R::transport_phase>("transport_phase").OmitEmpty(),
      Col<&R::captured_at>("captured_at").OmitEmpty(),
  };
  return f;
}

// ---- Task

bool IsActiveTaskStatus(std::string_view status) {
  // Compares the text exactly, with no trimming or change of case, unlike the settlement states.
  // An unknown status is simply not active.
  return std::find(kActiveTaskStatuses.begin(), kActiveTaskStatuses.end(), status) !=
         kActiveTaskStatuses.end();
}

// Not the negation of IsActiveTaskStatus: a status in neither list gets false from both.
bool IsTerminalTaskStatus(std::string_view status) {
  return std::find(kTerminalTaskStatuses.begin(), kTerminalTaskStatuses.end(), status) !=
         kTerminalTaskStatuses.end();
}

// This and the two accessors below return "" both for an absent value and for an empty one. Code
// that must tell these apart has to look at the optional itself, as MediaSettlementPending does.
std::string Task::ProviderUsageState() const { return nolt_usage_state.value_or(""); }
std::string Task::ProviderBillingState() const { return nolt_billing_state.value_or(""); }
std::string Task::ProviderReconcileDeadline() const { return nolt_reconcile_deadline.value_or(""); }

// One unsettled state is enough, and the billing state is looked at only when the usage state does
// not decide. An absent state counts as not pending. The SQL in kRecoverySettlementOpen applies
// the same trimming and lowercasing to these two columns.
bool Task::MediaSettlementPending() const {
  if (nolt_usage_state && InNormalised(*nolt_usage_state, kUnsettledUsageStates)) return true;
  return nolt_billing_state && InNormalised(*nolt_billing_state, kUnsettledBillingStates);
}

// The operation name is tried first because it costs no parse. Other tasks count as upscales when
// their input has a top-level upscale object. kRecoveryUpscale is the SQL form of this test, so
// the two should change together.
bool Task::IsUpscale() const {
  if (operation.starts_with("media.upscale.")) return true;
  // The kept answers are looked up by input text alone, without the key. IsSubtitleErase therefore
  // needs its own set: with a shared one, the answer for upscale could come back for
  // subtitleErase.
  thread_local KeptReadings<bool> kept;
  return TopLevelObjectMember(input_json, "upscale", kept);
}

// Three operation names match as whole names, not as prefixes. Otherwise a top-level subtitleErase
// object in the input decides.
bool Task::IsSubtitleErase() const {
  static constexpr std::string_view kOperations[] = {
      "media.video.subtitle_erase", "media.video.privacy_protect", "media.video.watermark_erase"};
  if (std::find(std::begin(kOperations), std::end(kOperations), operation) !=
      std::end(kOperations)) {
    return true;
  }
  thread_local KeptReadings<bool> kept;
  return TopLevelObjectMember(input_json, "subtitleErase", kept);
}

namespace {

// The task's JSON fields that are filled on read and never stored.
std::span<const Column> TaskReadFields() {
  using R = Task;
  // These go through the table's JSON hooks and not its column list, so they get no database
  // column. All are left out when empty, and a task on which nobody filled them shows none of
  // them.
  static const std::vector<Column> f = {
      Col<&R::outcome>("outcome", OptionalShapeOps<TaskOutcome>()).OmitEmpty(),
      Col<&R::result_state>("result_state").OmitEmpty(),
      Col<&R::outputs>("outputs", ShapeListOps<TaskOutput>()).OmitEmpty(),
      Col<&R::delivery>("delivery", OptionalShapeOps<TaskDeliveryProgress>()).OmitEmpty(),
      Col<&R::reference_progress>("reference_progress", OptionalShapeOps<TaskReferenceProgress>())
          .OmitEmpty(),
  };
  return f;
}

// Runs on the object that receives the task's JSON, so the names here must not repeat a key of a
// stored column, or the later write would replace the earlier one.
void WriteTaskReadFields(const void* rec, json::object& out) {
  AppendJsonFields(TaskReadFields(), rec, out);
}
// Missing keys leave the record's fields alone, and a wrong type fails the read with the key in
// the error.
Status ReadTaskReadFields(const json::object& in, void* rec) {
  return ReadObjectFields(TaskReadFields(), in, rec);
}

}  // namespace

// Columns given kNoJson, such as the lease, the trace ids and the settlement states, are stored
// but never reach a task's JSON. Several columns are also named in SQL text further down, in the
// storage totals and the conditions for owed work. A rename here compiles without touching them.
const TableDef& Task::Table() {
  using R = Task;
  // Built once, and the reference stays valid for the program's life. In the two unique indexes,
  // SQLite takes NULLs as distinct but equal texts as duplicates. A task without a submission id
  // or client operation id must therefore hold NULL: two rows with '' would collide. The last
  // argument hands over the hooks for the fields that are filled on read.
  static const TableDef t = Define<R>(
      "tasks",
      {
          Col<&R::creation_submission_id>("creation_submission_id", OptionalTextOps())
              .OmitEmpty()
              .UniqueIndex(),
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::user_id>("user_id").Index(),
          Col<&R::trace_id>("trace_id", kNoJson).Index(),
          Col<&R::request_id>("request_id", kNoJson).Index(),
          Col<&R::project_id>("project_id").Index(),
          Col<&R::client_operation_id>("client_operation_id", OptionalTextOps()).OmitEmpty(),
          Col<&R::client_operation_hash>("client_operation_hash", kNoJson),
          Col<&R::type>("type").Index(),
          Col<&R::status>("status").Index(),
          Col<&R::stage>("stage"),
          Col<&R::progress>("progress"),
          Col<&R::prompt>("prompt"),
          Col<&R::operation>("operation"),
          Col<&R::provider>("provider"),
          Col<&R::model>("model"),
          Col<&R::logical_model_id>("logical_model_id").OmitEmpty().Index(),
          Col<&R::logical_model_revision_id>("logical_model_revision_id").OmitEmpty().Index(),
          Col<&R::route_id>("route_id").OmitEmpty().Index(),
          Col<&R::channel_model_id>("channel_model_id").OmitEmpty().Index(),
          Col<&R::route_run>("route_run", kNoJson).Index(),
          Col<&R::provider_request_id>("provider_request_id").OmitEmpty().Index(),
          Col<&R::provider_cancel_status>("provider_cancel_status").OmitEmpty().Index(),
          Col<&R::provider_cancel_error>("provider_cancel_error").OmitEmpty(),
          Col<&R::provider_cancel_attempts>("provider_cancel_attempts").OmitEmpty(),
          Col<&R::provider_cancel_requested_at>("provider_cancel_requested_at").OmitEmpty(),
          Col<&R::provider_cancelled_at>("provider_cancelled_at").OmitEmpty(),
          Col<&R::provider_cancel_next_check_at>("provider_cancel_next_check_at").OmitEmpty(),
          Col<&R::poll_stage>("poll_stage").OmitEmpty(),
          Col<&R::next_poll_at>("next_poll_at").OmitEmpty().Index(),
          Col<&R::lease_owner>("lease_owner", kNoJson).Index(),
          Col<&R::lease_expires_at>("lease_expires_at", kNoJson).Index(),
          Col<&R::input_json>("input_json"),
          Col<&R::result_json>("result_json"),
          Col<&R::text_draft>("text_draft").OmitEmpty(),
          Col<&R::error>("error"),
          Col<&R::error_code>("error_code").OmitEmpty(),
          Col<&R::recovery_outcome>("recovery_outcome", kNoJson),
          Col<&R::failure_diagnostics>("failure_diagnostics",
                                       OptionalShapeOps<TaskFailureDiagnostics>())
              .OmitEmpty(),
          Col<&R::attempts>("attempts"),
          Col<&R::started_at>("started_at"),
          Col<&R::completed_at>("completed_at"),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
          Col<&R::workflow_source_cipher>("workflow_source_cipher", kNoJson),
          Col<&R::nolt_usage_state>("nolt_usage_state", kNoJson),
          Col<&R::nolt_billing_state>("nolt_billing_state", kNoJson),
          Col<&R::nolt_reconcile_deadline>("nolt_reconcile_deadline", kNoJson),
          Col<&R::image_job_id>("image_job_id", kNoJson),
      },
      {
          Index("idx_tasks_user_created", {"user_id", "created_at"}),
          // The diagnostics bundle reads the tasks changed in its window.
          Index("idx_tasks_user_updated", {"user_id", "updated_at"}),
          Index("idx_tasks_user_project_created", {"user_id", "project_id", "created_at"}),
          // NULL operation ids are distinct in a unique index, so tasks
          // without one never collide.
          Index("idx_tasks_user_client_op", {"user_id", "client_operation_id"}).Unique(),
          Index("idx_tasks_status_created", {"status", "created_at"}),
          Index("idx_tasks_claim", {"status", "lease_expires_at", "created_at"}),
          Index("idx_tasks_provider_cancel",
                {"status", "provider_cancel_status", "provider_cancel_next_check_at"}),
      },
      {&WriteTaskReadFields, &ReadTaskReadFields});
  return t;
}

// ---- Task log lines

namespace {

std::span<const Column> TaskLogReadFields() {
  // The summary has no column in task_logs. It reaches JSON only through the two hooks below, and
  // only when it has been filled.
  static const std::vector<Column> f = {
      Col<&TaskLog::summary>("summary").OmitEmpty(),
  };
  return f;
}
void WriteTaskLogReadFields(const void* rec, json::object& out) {
  AppendJsonFields(TaskLogReadFields(), rec, out);
}
Status ReadTaskLogReadFields(const json::object& in, void* rec) {
  return ReadObjectFields(TaskLogReadFields(), in, rec);
}

}  // namespace

const TableDef& TaskLog::Table() {
  using R = TaskLog;
  // The message and payload columns count towards the user's stored bytes, through the task_logs
  // entry in StorageTotalSources.
  static const TableDef t =
      Define<R>("task_logs",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::task_id>("task_id").Index(),
                    Col<&R::trace_id>("trace_id", kNoJson).Index(),
                    Col<&R::request_id>("request_id", kNoJson).Index(),
                    Col<&R::level>("level"),
                    Col<&R::message>("message"),
                    Col<&R::payload>("payload"),
                    Col<&R::created_at>("created_at"),
                },
                {Index("idx_task_logs_user_created", {"user_id", "created_at"})},
                {&WriteTaskLogReadFields, &ReadTaskLogReadFields});
  return t;
}

// ---- Streamed text

const TableDef& TaskTextDelta::Table() {
  using R = TaskTextDelta;
  // The unique index on task and sequence lets one task hold a sequence number only once, and also
  // serves reading a task's pieces in order. The storage totals add up byte_count and never
  // measure content, so a writer must set the two together.
  static const TableDef t =
      Define<R>("task_text_deltas",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::task_id>("task_id").Index(),
                    Col<&R::sequence>("sequence"),
                    Col<&R::content>("content"),
                    Col<&R::byte_count>("byte_count"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::expires_at>("expires_at").Index(),
                },
                {
                    Index("idx_task_text_deltas_user_created", {"user_id", "created_at"}),
                    Index("idx_task_text_deltas_sequence", {"task_id", "sequence"}).Unique(),
                });
  return t;
}

const TableDef& TaskTextDeltaTotal::Table() {
  using R = TaskTextDeltaTotal;
  // The key is the pair of scope and scope_id, in that order, so the same id can appear under
  // several scopes. Both counters default to 0, so a row can be started from its key alone.
  static const TableDef t =
      Define<R>("task_text_delta_totals",
                {
                    Col<&R::scope>("scope", sqldb::kNoJson).PrimaryKey(1),
                    Col<&R::scope_id>("scope_id", sqldb::kNoJson).PrimaryKey(2),
                    Col<&R::event_count>("event_count", sqldb::kNoJson).NotNull().Default("0"),
                    Col<&R::byte_count>("byte_count", sqldb::kNoJson).NotNull().Default("0"),
                });
  return t;
}

// ---- Stored task history per user

const TableDef& UserStorageTotal::Table() {
  using R = UserStorageTotal;
  // One row per user, kept by the triggers below. The primary key on user_id is also what their ON
  // CONFLICT (user_id) clause relies on: SQLite rejects such a clause without a matching unique
  // constraint.
  static const TableDef t =
      Define<R>("user_storage_totals",
                {
                    Col<&R::user_id>("user_id", kNoJson).PrimaryKey(),
                    Col<&R::task_count>("task_count", kNoJson).NotNull().Default("0"),
                    Col<&R::task_bytes>("task_bytes", kNoJson).NotNull().Default("0"),
                    Col<&R::api_call_count>("api_call_count", kNoJson).NotNull().Default("0"),
                });
  return t;
}

// The one list that both the triggers and the reseeding are built from, so they agree on what
// counts. An entry gives the table, the text columns to measure, a column that already holds a
// byte count, and the counter that goes up by one per row. Each table must have a user_id column.
// After a change, a database with the old triggers needs them dropped, since IF NOT EXISTS keeps a
// trigger of the same name, and its totals need reseeding.
const std::vector<StorageTotalSource>& StorageTotalSources() {
  static const std::vector<StorageTotalSource> sources = {
      {"tasks",
       {"prompt", "input_json", "workflow_source_cipher", "result_json", "text_draft", "error"},
       "",
       "task_count"},
      {"task_logs", {"message", "payload"}, "", ""},
      {"results", {"url", "payload"}, "", ""},
      {"task_text_deltas", {}, "byte_count", ""},
      {"api_call_logs",
       {"path", "model", "provider_request_id", "error_code", "error", "upstream_url",
        "request_body", "response_body"},
       "",
       "api_call_count"},
  };
  return sources;
}

// Returns an SQL expression, not a number. For task_logs and the row NEW it is
// COALESCE(LENGTH(CAST(NEW.message AS BLOB)), 0) + COALESCE(LENGTH(CAST(NEW.payload AS BLOB)), 0).
std::string StoredRowBytes(const StorageTotalSource& source, std::string_view row) {
  std::string sum;
  auto add = [&](const std::string& term) { sum += (sum.empty() ? "" : " + ") + term; };
  const std::string prefix = std::string(row) + ".";
  for (std::string_view c : source.text_columns) {
    // LENGTH of a text counts characters, so the cast to BLOB is what makes it count bytes: é
    // gives 2 and not 1. COALESCE is needed per term, because a single NULL column would turn the
    // whole sum into NULL.
    add("COALESCE(LENGTH(CAST(" + prefix + std::string(c) + " AS BLOB)), 0)");
  }
  if (!source.byte_count_column.empty()) {
    add("COALESCE(" + prefix + std::string(source.byte_count_column) + ", 0)");
  }
  // A source with nothing to measure still needs a valid expression inside the parentheses and SUM
  // calls of the callers.
  return sum.empty() ? "0" : sum;
}

// For the tasks table and the insert event this gives user_storage_totals_tasks_insert. The name
// is what IF NOT EXISTS goes by, so it has to be distinct per table and event.
std::string StorageTotalTriggerName(const StorageTotalSource& source, std::string_view event) {
  return "user_storage_totals_" + std::string(source.table) + "_" + std::string(event);
}

namespace {

// Adds one row's share (sign +1 or -1) to its user's totals.
std::string AddRowToTotals(const StorageTotalSource& source, std::string_view row, int sign) {
  const std::string r(row);
  // The minus goes in front of a parenthesised sum below, as in -(a + b). Without the parentheses
  // it would negate only the first column.
  const std::string s = sign < 0 ? "-" : "";
  auto count = [&](std::string_view counter) {
    // Only the counter that the source names moves. For task_logs, whose counter is empty, both
    // counters get 0 and only the bytes change.
    return source.counter == counter ? s + "1" : std::string("0");
  };
  // A first row for a user inserts the amounts, and later ones are added to what is there. With 3
  // tasks and 500 bytes stored, deleting a task of 100 bytes adds -1 and -100 and leaves 2 and
  // 400. Rows without a user are skipped, as they are when reseeding.
  return "INSERT INTO user_storage_totals (user_id, task_count, task_bytes, api_call_count) "
         "SELECT " +
         r + ".user_id, " + count("task_count") + ", " + s + "(" + StoredRowBytes(source, row) +
         "), " + count("api_call_count") + " WHERE " + r +
         ".user_id IS NOT NULL "
         "ON CONFLICT (user_id) DO UPDATE SET "
         "task_count = task_count + excluded.task_count, "
         "task_bytes = task_bytes + excluded.task_bytes, "
         "api_call_count = api_call_count + excluded.api_call_count;";
}

}  // namespace

// Gives three statements per source, for insert, update and delete, so fifteen for the five
// sources. They only carry changes forward: rows that were there before the triggers existed are
// counted by ReseedStorageTotalStatements.
std::vector<std::string> StorageTotalTriggerStatements() {
  std::vector<std::string> out;
  for (const StorageTotalSource& source : StorageTotalSources()) {
    const std::string table(source.table);
    // The update trigger fires only for columns that can change a total, so a task's progress or
    // lease can be written without this cost. user_id is among them because a row that moves to
    // another user must take its bytes along.
    std::string watched = "user_id";
    for (std::string_view c : source.text_columns) watched += ", " + std::string(c);
    if (!source.byte_count_column.empty()) {
      watched += ", " + std::string(source.byte_count_column);
    }
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + StorageTotalTriggerName(source, "insert") +
                  " AFTER INSERT ON " + table + " BEGIN " + AddRowToTotals(source, "NEW", 1) +
                  " END");
    // Takes the old row off its user and then adds the new row to its own. For the same user the
    // counts cancel, and a text that grows from 120 to 150 bytes changes the total by -120 + 150 =
    // 30.
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + StorageTotalTriggerName(source, "update") +
                  " AFTER UPDATE OF " + watched + " ON " + table + " BEGIN " +
                  AddRowToTotals(source, "OLD", -1) + " " + AddRowToTotals(source, "NEW", 1) +
                  " END");
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + StorageTotalTriggerName(source, "delete") +
                  " AFTER DELETE ON " + table + " BEGIN " + AddRowToTotals(source, "OLD", -1) +
                  " END");
  }
  return out;
}

// Works the totals out from the stored rows. The delete must run first, because the insert has no
// conflict clause and would fail on a user whose row is still there. Until the second statement
// has run, the totals are empty.
std::vector<std::string> ReseedStorageTotalStatements() {
  std::string parts;
  for (const StorageTotalSource& source : StorageTotalSources()) {
    // COUNT(*) goes to the source's own counter and a literal 0 to the other, so the parts of the
    // union have the same columns and can be summed.
    auto count = [&](std::string_view counter) {
      return source.counter == counter ? std::string("COUNT(*)") : std::string("0");
    };
    // Each part has one row per user, and the outer query adds them up. A user with 2 tasks of 300
    // bytes together and 50 bytes of logs gives (2, 300, 0) and (0, 50, 0), so the total is 2
    // tasks and 350 bytes. COALESCE matters because SUM gives NULL when it has only NULLs to add.
    parts += std::string(parts.empty() ? "" : " UNION ALL ") + "SELECT user_id, " +
             count("task_count") + " AS task_count, COALESCE(SUM(" +
             StoredRowBytes(source, source.table) + "), 0) AS task_bytes, " +
             count("api_call_count") + " AS api_call_count FROM " + std::string(source.table) +
             " WHERE user_id IS NOT NULL GROUP BY user_id";
  }
  return {
      "DELETE FROM user_storage_totals",
      "INSERT INTO user_storage_totals (user_id, task_count, task_bytes, api_call_count) "
      "SELECT user_id, SUM(task_count), SUM(task_bytes), SUM(api_call_count) FROM (" +
          parts + ") GROUP BY user_id",
  };
}

// ---- Effects outbox

const TableDef& TaskEffect::Table() {
  using R = TaskEffect;
  // The identity index allows one row per task, kind, node, output, conversation and message. Its
  // parts are NOT NULL with '' or 0 as default for a reason: NULLs are distinct in a unique index
  // and would let duplicates in. zadavu_id is outside the identity, so rows that differ only in it
  // collide. The defaults are SQL text, hence the inner quotes. next_attempt_at has no default, so
  // an insert must supply it.
  static const TableDef t = Define<R>(
      std::string(TableName()),
      {
          Col<&R::id>("id", kNoJson).PrimaryKey(),
          Col<&R::user_id>("user_id", kNoJson).NotNull().Index(),
          Col<&R::task_id>("task_id", kNoJson).NotNull(),
          Col<&R::kind>("kind", kNoJson).NotNull(),
          Col<&R::zadavu_id>("zadavu_id", kNoJson).NotNull().Default("''"),
          Col<&R::node_id>("node_id", kNoJson).NotNull().Default("''"),
          Col<&R::output_index>("output_index", kNoJson).NotNull().Default("0"),
          Col<&R::conversation_id>("conversation_id", kNoJson).NotNull().Default("''"),
          Col<&R::message_id>("message_id", kNoJson).NotNull().Default("''"),
          Col<&R::status>("status", kNoJson).NotNull().Default("'pending'"),
          Col<&R::reason>("reason", kNoJson).NotNull().Default("''"),
          Col<&R::refused_revision>("refused_revision", kNoJson).NotNull().Default("0"),
          Col<&R::attempts>("attempts", kNoJson).NotNull().Default("0"),
          Col<&R::next_attempt_at>("next_attempt_at", kNoJson).NotNull(),
          Col<&R::last_error>("last_error", kNoJson),
          Col<&R::created_at>("created_at", kNoJson),
          Col<&R::updated_at>("updated_at", kNoJson),
      },
      {
          Index("idx_task_effects_identity",
                {"task_id", "kind", "node_id", "output_index", "conversation_id", "message_id"})
              .Unique(),
          Index("idx_task_effects_task_kind_status", {"task_id", "kind", "status"}),
      });
  return t;
}

// A row says that a succeeded task with a result has no settled effect of that kind yet. The
// triggers below add and remove the rows as tasks and task_effects change. The primary key on the
// pair is what lets INSERT OR IGNORE drop a row that is already there.
const TableDef& TaskEffectOwed::Table() {
  using R = TaskEffectOwed;
  // Keyed by kind first: a pass reads one kind's rows in task order.
  static const TableDef t =
      Define<R>(std::string(kTaskEffectOwedTable),
                {
                    Col<&R::kind>("kind", kNoJson).PrimaryKey(0).NotNull(),
                    Col<&R::task_id>("task_id", kNoJson).PrimaryKey(1).NotNull(),
                });
  return t;
}

// Joins the owed table's name, the watched table and the event with underscores, so a name ends in
// _tasks_insert, for example.
std::string TaskEffectOwedTriggerName(std::string_view table, std::string_view event) {
  return std::string(kTaskEffectOwedTable) + "_" + std::string(table) + "_" + std::string(event);
}

// TaskEffectOwedTriggerStatements spells out its six triggers separately and does not read this
// list, so a trigger added or removed there must be added or removed here too.
const std::vector<std::pair<std::string_view, std::string_view>>& TaskEffectOwedTriggers() {
  static const std::vector<std::pair<std::string_view, std::string_view>> triggers = {
      {"tasks", "insert"},        {"tasks", "update"},        {"tasks", "delete"},
      {"task_effects", "insert"}, {"task_effects", "update"}, {"task_effects", "delete"},
  };
  return triggers;
}

namespace {

// The same two kinds are written out again in InsertOwedRows and RefillTaskEffectOwedStatements. A
// new kind has to go into all three places.
constexpr std::string_view kOwedKinds = "('delivery_settled', 'task_bind_settled')";

// The rows task `task` (an SQL expression) owes, for each owed kind or for
// the one kind `kind` names (an SQL expression; empty for both).
std::string InsertOwedRows(std::string_view task, std::string_view kind) {
  // With the kind NEW.kind this becomes a one-row query filtered by the owed kinds. An effect of
  // some other kind then gives no row, and nothing is inserted for it.
  const std::string kinds =
      kind.empty() ? "(SELECT 'delivery_settled' AS kind UNION ALL SELECT 'task_bind_settled')"
                   : "(SELECT " + std::string(kind) + " AS kind WHERE " + std::string(kind) +
                         " IN " + std::string(kOwedKinds) + ")";
  // SQLite keeps the table order of a CROSS JOIN, so the one or two kinds drive the loop and the
  // task is looked up by id. A task that is gone or not succeeded gives nothing, and neither does
  // a NULL result, since NULL <> '' is not true.
  return "INSERT OR IGNORE INTO " + std::string(kTaskEffectOwedTable) +
         " (kind, task_id) SELECT k.kind, t.id FROM " + kinds +
         " k CROSS JOIN tasks t WHERE t.id = " + std::string(task) +
         " AND t.status = 'succeeded' AND t.result_json <> '' AND NOT EXISTS (SELECT 1 FROM "
         "task_effects e WHERE e.task_id = t.id AND e.kind = k.kind AND e.status = 'settled');";
}

// An empty kind clears both kinds of the task, otherwise only the one that the expression gives.
// Rows of any other kind in the table are left alone.
std::string DeleteOwedRows(std::string_view task, std::string_view kind) {
  return "DELETE FROM " + std::string(kTaskEffectOwedTable) + " WHERE kind IN " +
         (kind.empty() ? std::string(kOwedKinds) : "(" + std::string(kind) + ")") +
         " AND task_id = " + std::string(task) + ";";
}

// The rows of one task and kind worked out again from what is stored.
std::string RecountOwed(std::string_view task, std::string_view kind) {
  // The delete has to come first: the insert only adds rows and could not remove one that is no
  // longer owed.
  return DeleteOwedRows(task, kind) + " " + InsertOwedRows(task, kind);
}

}  // namespace

// All six run AFTER the change, so the lookups in their bodies see the tables with the new row in
// place or the deleted one gone.
std::vector<std::string> TaskEffectOwedTriggerStatements() {
  const std::string owed_kind = "IN " + std::string(kOwedKinds);
  auto trigger = [](std::string_view table, std::string_view event, std::string_view when,
                    const std::string& body) {
    std::string on = event == "update" ? "UPDATE OF " : event == "insert" ? "INSERT" : "DELETE";
    if (event == "update") {
      // Other columns do not fire the update triggers, so writing a task's progress or an effect's
      // retry time costs nothing here.
      on += table == "tasks" ? "id, status, result_json" : "task_id, kind, status";
    }
    return "CREATE TRIGGER IF NOT EXISTS " + TaskEffectOwedTriggerName(table, event) + " AFTER " +
           on + " ON " + std::string(table) + (when.empty() ? "" : " WHEN " + std::string(when)) +
           " BEGIN " + body + " END";
  };
  // Conditions compare with IS NOT because it treats NULL as a value; with <> a change to or from
  // NULL would go unnoticed. A settled effect can only remove an owed row, and deleting one can
  // only bring a row back, and then only if no other settled effect of that task and kind remains.
  // An updated effect may move between tasks or kinds, so both its old and new places are worked
  // out again.
  return {
      trigger("tasks", "insert", "NEW.status = 'succeeded'", InsertOwedRows("NEW.id", "")),
      trigger("tasks", "update",
              "OLD.id IS NOT NEW.id OR OLD.status IS NOT NEW.status OR OLD.result_json IS NOT "
              "NEW.result_json",
              DeleteOwedRows("OLD.id", "") + " " + InsertOwedRows("NEW.id", "")),
      trigger("tasks", "delete", "", DeleteOwedRows("OLD.id", "")),
      trigger("task_effects", "insert", "NEW.status = 'settled' AND NEW.kind " + owed_kind,
              DeleteOwedRows("NEW.task_id", "NEW.kind")),
      trigger(
          "task_effects", "update",
          "(OLD.kind " + owed_kind + " OR NEW.kind " + owed_kind +
              ") AND (OLD.task_id IS NOT NEW.task_id OR OLD.kind IS NOT NEW.kind OR "
              "OLD.status IS NOT NEW.status)",
          RecountOwed("OLD.task_id", "OLD.kind") + " " + RecountOwed("NEW.task_id", "NEW.kind")),
      trigger("task_effects", "delete", "OLD.status = 'settled' AND OLD.kind " + owed_kind,
              InsertOwedRows("OLD.task_id", "OLD.kind")),
  };
}

// Empties the table and fills it from the stored tasks and effects. The condition repeats that of
// InsertOwedRows without the single task, so the two must say the same, or a refill and the
// triggers would disagree.
std::vector<std::string> RefillTaskEffectOwedStatements() {
  return {
      "DELETE FROM " + std::string(kTaskEffectOwedTable),
      "INSERT OR IGNORE INTO " + std::string(kTaskEffectOwedTable) +
          " (kind, task_id) SELECT k.kind, t.id FROM (SELECT 'delivery_settled' AS kind UNION "
          "ALL SELECT 'task_bind_settled') k CROSS JOIN tasks t WHERE t.status = 'succeeded' AND "
          "t.result_json <> '' AND NOT EXISTS (SELECT 1 FROM task_effects e WHERE e.task_id = "
          "t.id AND e.kind = k.kind AND e.status = 'settled')",
  };
}

// Holds the failed tasks that still need recovery work, by kind. The rows follow from
// FailedImageRecoveryWork and FailedVideoRecoveryWork and are kept by triggers on the four tables
// which those conditions read.
const TableDef& TaskRecoveryOwed::Table() {
  using R = TaskRecoveryOwed;
  // Keyed by kind first: a pass reads one kind's rows in task order.
  static const TableDef t =
      Define<R>(std::string(kTaskRecoveryOwedTable),
                {
                    Col<&R::kind>("kind", kNoJson).PrimaryKey(0).NotNull(),
                    Col<&R::task_id>("task_id", kNoJson).PrimaryKey(1).NotNull(),
                });
  return t;
}

namespace {

// SQLite's trim() removes only blanks; the settlement states are trimmed of
// all ASCII white space.
#define ZX_TRIM_LOWER(col) "lower(trim(" col ", char(32, 9, 10, 11, 12, 13)))"

// A usage state of " Pending" followed by a newline becomes pending and matches. An empty billing
// state counts as open, but a NULL one does not: lower(trim(NULL)) stays NULL, and NULL IN (...)
// is not true.
constexpr std::string_view kRecoverySettlementOpen =
    "(" ZX_TRIM_LOWER("nolt_usage_state") " IN ('pending', 'reserved') OR " ZX_TRIM_LOWER(
        "nolt_billing_state") " IN ('', 'reserved', 'precharged'))";

#undef ZX_TRIM_LOWER

// The prefix media.upscale. is 14 characters long, which is the length given to substr. The CASE
// keeps json_type away from malformed input, on which it would raise an error and fail the
// statement. COALESCE turns a missing member into '', because this text is also used under NOT,
// where a NULL would stay NULL and drop the task.
constexpr std::string_view kRecoveryUpscale =
    "(substr(operation, 1, 14) = 'media.upscale.' OR COALESCE(CASE WHEN json_valid(input_json) "
    "THEN json_type(input_json, '$.upscale') END, '') = 'object')";

// Both NULL and '' mean that no outcome has been recorded.
constexpr std::string_view kRecoveryNoOutcome =
    "(recovery_outcome IS NULL OR recovery_outcome = '')";

// Looks only at the attempts of the task's current route run, takes the highest attempt number and
// breaks a tie by the lowest id. Without attempts it is NULL and the comparisons around it are not
// true. It refers to the outer row as tasks, so a query that uses it must not give that table an
// alias.
constexpr std::string_view kRecoveryLatestAttemptState =
    "(SELECT ra.dispatch_state FROM route_attempts ra WHERE ra.task_id = tasks.id AND "
    "ra.route_run = tasks.route_run ORDER BY ra.attempt_number DESC, ra.id ASC LIMIT 1)";

// These must be the kinds that InsertRecoveryOwed writes, since a row of a kind missing here would
// never be deleted.
constexpr std::string_view kRecoveryKinds = "('failed_image', 'failed_video')";

// Removes both kinds at once, because a change of type or operation can move a task from one to
// the other.
std::string DeleteRecoveryOwed(std::string_view task) {
  return "DELETE FROM " + std::string(kTaskRecoveryOwedTable) + " WHERE kind IN " +
         std::string(kRecoveryKinds) + " AND task_id = " + std::string(task) + ";";
}

// The rows of the tasks `where` selects (an SQL condition over the row
// named tasks).
std::string InsertRecoveryOwed(std::string_view where) {
  // Gives one statement per kind, each closed by a semicolon so that the text can stand inside a
  // trigger body. The two conditions exclude each other: the image one needs the type zadavu_image
  // and no upscale, and the video one accepts that type only for an upscale.
  std::string sql;
  for (const auto& [kind, work] :
       {std::pair{kTaskRecoveryFailedImage, &FailedImageRecoveryWork()},
        std::pair{kTaskRecoveryFailedVideo, &FailedVideoRecoveryWork()}}) {
    sql += "INSERT OR IGNORE INTO " + std::string(kTaskRecoveryOwedTable) +
           " (kind, task_id) SELECT '" + std::string(kind) + "', tasks.id FROM tasks WHERE " +
           std::string(where) + " AND " + *work + ";";
  }
  return sql;
}

// The rows of task `task` (an SQL expression) worked out again.
std::string RecountRecoveryOwed(std::string_view task) {
  // Deleting first matters because a change can also end the need for recovery, and the insert
  // alone would leave the old row standing.
  return DeleteRecoveryOwed(task) + " " + InsertRecoveryOwed("tasks.id = " + std::string(task));
}

// Used as the WHEN of triggers on the other tables. Both recovery conditions demand a failed task,
// so for a task in any other state there is nothing to work out and the body can be skipped.
std::string FailedTaskNamed(std::string_view task) {
  return "EXISTS (SELECT 1 FROM tasks WHERE id = " + std::string(task) + " AND status = 'failed')";
}

}  // namespace

// Three parts must hold. The task is a failed image task that is not an upscale. It is still open:
// no outcome, an open settlement, or an unrecoverable outcome with one of the three listed signs.
// And something suggests a request went out: a job id, an unknown submission, a logged create
// call, or the latest attempt's state. The outer parentheses let callers put AND in front. The
// unary plus on the log columns keeps SQLite from using their indexes, so the lookup goes by
// task_id.
const std::string& FailedImageRecoveryWork() {
  static const std::string sql =
      "(type = 'zadavu_image' AND status = 'failed' AND NOT " + std::string(kRecoveryUpscale) +
      " AND (" + std::string(kRecoveryNoOutcome) + " OR " + std::string(kRecoverySettlementOpen) +
      " OR (recovery_outcome = 'unrecoverable' AND (input_json LIKE '%\"credentialRef\"%' OR "
      "EXISTS (SELECT 1 FROM route_attempts ra WHERE ra.task_id = tasks.id AND ra.route_run = "
      "tasks.route_run AND ra.channel_id = 'zolvex') OR EXISTS (SELECT 1 FROM image_submissions "
      "s WHERE s.task_id = tasks.id AND s.query_cipher <> '')))) AND (image_job_id <> '' OR "
      "stage = 'submission_unknown' OR EXISTS (SELECT 1 FROM api_call_logs l WHERE l.task_id = "
      "tasks.id AND +l.user_id = tasks.user_id AND +l.capability = 'image' AND +l.request_kind = "
      "'create' AND +l.method = 'POST') OR " +
      std::string(kRecoveryLatestAttemptState) + " IN ('accepted', 'submission_unknown')))";
  return sql;
}

// Built like the image condition, for video types, for upscales of any type, and for audio tasks
// that have a submission with a query_cipher. The evidence also differs: a provider request id on
// the task or in its call log, an unknown submission, or a submission with a query_cipher and at
// least one send whose attempt belongs to the current route run. An unrecoverable outcome ends the
// matter here unless the settlement is still open.
const std::string& FailedVideoRecoveryWork() {
  static const std::string sql =
      "(status = 'failed' AND (type = 'zadavu_video' OR type LIKE 'video_%' OR " +
      std::string(kRecoveryUpscale) +
      " OR (type = 'zadavu_audio' AND EXISTS (SELECT 1 FROM image_submissions s WHERE s.task_id "
      "= tasks.id AND s.user_id = tasks.user_id AND s.query_cipher <> ''))) AND (" +
      std::string(kRecoveryNoOutcome) + " OR " + std::string(kRecoverySettlementOpen) +
      ") AND (provider_request_id <> '' OR stage = 'submission_unknown' OR EXISTS (SELECT 1 FROM "
      "api_call_logs l WHERE l.task_id = tasks.id AND l.user_id = tasks.user_id AND "
      "l.provider_request_id <> '') OR " +
      std::string(kRecoveryLatestAttemptState) +
      " = 'submission_unknown' OR EXISTS (SELECT 1 FROM image_submissions s JOIN route_attempts "
      "ra ON ra.id = s.attempt_id WHERE s.task_id = tasks.id AND s.user_id = tasks.user_id AND "
      "ra.route_run = tasks.route_run AND s.query_cipher <> '' AND s.send_count > 0)))";
  return sql;
}

// Same pattern as TaskEffectOwedTriggerName, with this table's name in front, so the two sets of
// triggers on tasks do not clash.
std::string TaskRecoveryOwedTriggerName(std::string_view table, std::string_view event) {
  return std::string(kTaskRecoveryOwedTable) + "_" + std::string(table) + "_" + std::string(event);
}

// Four tables with three events each. TaskRecoveryOwedTriggerStatements loops over this list, so
// an entry added here also yields a trigger.
const std::vector<std::pair<std::string_view, std::string_view>>& TaskRecoveryOwedTriggers() {
  static const std::vector<std::pair<std::string_view, std::string_view>> triggers = {
      {"tasks", "insert"},
      {"tasks", "update"},
      {"tasks", "delete"},
      {"route_attempts", "insert"},
      {"route_attempts", "update"},
      {"route_attempts", "delete"},
      {"image_submissions", "insert"},
      {"image_submissions", "update"},
      {"image_submissions", "delete"},
      {"api_call_logs", "insert"},
      {"api_call_logs", "update"},
      {"api_call_logs", "delete"},
  };
  return triggers;
}

// Builds one trigger per entry of TaskRecoveryOwedTriggers. Changes to tasks touch the rows
// directly, while changes to the other three tables recount the task they name, because attempts,
// submissions and logs can each tip the conditions either way.
std::vector<std::string> TaskRecoveryOwedTriggerStatements() {
  // The columns the two conditions read, by table; a write of any other
  // column (a lease renewed, a poll time moved, a log's timing) leaves the
  // rows as they are.
  auto columns = [](std::string_view table) -> std::string_view {
    // These lists must cover each column that the two conditions use from the table. One left out
    // would let the owed rows go stale when only that column is written.
    if (table == "tasks") {
      return "id, user_id, type, status, operation, input_json, recovery_outcome, "
             "nolt_usage_state, nolt_billing_state, image_job_id, provider_request_id, stage, "
             "route_run";
    }
    if (table == "route_attempts") {
      return "id, task_id, route_run, attempt_number, dispatch_state, channel_id";
    }
    if (table == "image_submissions") {
      return "attempt_id, task_id, user_id, query_cipher, send_count";
    }
    // The fallback serves api_call_logs, so another table added to the trigger list needs a branch
    // of its own above.
    return "task_id, user_id, capability, request_kind, method, provider_request_id";
  };
  std::vector<std::string> out;
  for (const auto& [table, event] : TaskRecoveryOwedTriggers()) {
    std::string on, when, body;
    if (table == "tasks") {
      // Only a failed task owes a recovery; a task that leaves or enters
      // that state is worked out again.
      if (event == "insert") {
        // Only the status is tested here, since the inserted conditions check the rest. There is
        // nothing to delete first for a newly added task.
        when = "NEW.status = 'failed'";
        body = InsertRecoveryOwed("tasks.id = NEW.id");
      } else if (event == "update") {
        when = "OLD.status = 'failed' OR NEW.status = 'failed'";
        // Uses the old id for the delete and the new one for the insert, so a changed id leaves no
        // row behind. A task that has left the failed state gets nothing back, because both
        // conditions require it.
        body = DeleteRecoveryOwed("OLD.id") + " " + InsertRecoveryOwed("tasks.id = NEW.id");
      } else {
        when = "OLD.status = 'failed'";
        body = DeleteRecoveryOwed("OLD.id");
      }
    } else if (event == "insert") {
      when = FailedTaskNamed("NEW.task_id");
      // A full recount, and not just an insert, because a new row can also end the need: a later
      // attempt replaces the latest dispatch state, which may have been the only evidence.
      body = RecountRecoveryOwed("NEW.task_id");
    } else if (event == "update") {
      // The row may have moved from one task to another, so either one being failed is enough, and
      // both are recounted. When the id did not change, the second recount repeats the first with
      // the same result.
      when = FailedTaskNamed("OLD.task_id") + " OR " + FailedTaskNamed("NEW.task_id");
      body = RecountRecoveryOwed("OLD.task_id") + " " + RecountRecoveryOwed("NEW.task_id");
    } else {
      when = FailedTaskNamed("OLD.task_id");
      // The trigger runs after the delete, so the conditions no longer see the removed row.
      body = RecountRecoveryOwed("OLD.task_id");
    }
    // Only updates name columns, as SQLite's trigger syntax has a column list for UPDATE alone.
    on = event == "update"   ? "UPDATE OF " + std::string(columns(table))
         : event == "insert" ? "INSERT"
                             : "DELETE";
    // IF NOT EXISTS leaves a trigger of the same name as it is, so changed conditions reach an
    // existing database only after its old triggers are dropped.
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + TaskRecoveryOwedTriggerName(table, event) +
                  " AFTER " + on + " ON " + std::string(table) + " WHEN " + when + " BEGIN " +
                  body + " END");
  }
  return out;
}

// Gives three statements: one that empties the table and one insert per kind. The conditions are
// the same strings that the triggers use, so both ways reach the same rows.
std::vector<std::string> RefillTaskRecoveryOwedStatements() {
  std::vector<std::string> out = {"DELETE FROM " + std::string(kTaskRecoveryOwedTable)};
  for (const auto& [kind, work] :
       {std::pair{kTaskRecoveryFailedImage, &FailedImageRecoveryWork()},
        std::pair{kTaskRecoveryFailedVideo, &FailedVideoRecoveryWork()}}) {
    // The extra status test repeats what both conditions already demand and so changes no rows.
    // There is no closing semicolon, because each of these is a statement of its own and not part
    // of a trigger body.
    out.push_back("INSERT OR IGNORE INTO " + std::string(kTaskRecoveryOwedTable) +
                  " (kind, task_id) SELECT '" + std::string(kind) +
                  "', tasks.id FROM tasks WHERE tasks.status = 'failed' AND " + *work);
  }
  return out;
}

// ---- Results

const TableDef& Result::Table() {
  using R = Result;
  // The url and payload columns count towards the user's stored bytes, through the results entry
  // in StorageTotalSources.
  static const TableDef t = Define<R>("results", {
                                                     Col<&R::id>("id").PrimaryKey(),
                                                     Col<&R::user_id>("user_id").Index(),
                                                     Col<&R::task_id>("task_id").Index(),
                                                     Col<&R::kind>("kind"),
                                                     Col<&R::url>("url"),
                                                     Col<&R::payload>("payload"),
                                                     Col<&R::created_at>("created_at"),
                                                 });
  return t;
}

// ---- Image submissions

const TableDef& ImageSubmission::Table() {
  using R = ImageSubmission;
  // Keyed by attempt, so an attempt has at most one submission, and the video condition joins
  // attempt_id to the id in route_attempts. The recovery conditions read query_cipher and
  // send_count, so writing them on a failed task recounts its owed rows. No column has a JSON key.
  static const TableDef t =
      Define<R>("image_submissions", {
                                         Col<&R::attempt_id>("attempt_id", kNoJson).PrimaryKey(),
                                         Col<&R::task_id>("task_id", kNoJson).Index(),
                                         Col<&R::user_id>("user_id", kNoJson).Index(),
                                         Col<&R::request_cipher>("request_cipher", kNoJson),
                                         Col<&R::query_cipher>("query_cipher", kNoJson),
                                         Col<&R::settled_quota>("settled_quota", kNoJson),
                                         Col<&R::send_count>("send_count", kNoJson),
                                         Col<&R::response_accepted>("response_accepted", kNoJson),
                                         Col<&R::created_at>("created_at", kNoJson),
                                     });
  return t;
}

const TableDef& ImageSubmissionRequest::Table() {
  using R = ImageSubmissionRequest;
  // Shares its key with image_submissions, so the two rows of one attempt are found by the same
  // attempt_id. The table has no task or user column, so finding a task's rows has to go through
  // the attempts.
  static const TableDef t = Define<R>("image_submission_requests",
                                      {
                                          Col<&R::attempt_id>("attempt_id", kNoJson).PrimaryKey(),
                                          Col<&R::request_cipher>("request_cipher", kNoJson),
                                      });
  return t;
}

const TableDef& ManagedLegacyCreate::Table() {
  using R = ManagedLegacyCreate;
  // Also one row per attempt, but with its own indexed task_id, so a task's rows can be found
  // without a join.
  static const TableDef t = Define<R>("managed_legacy_creates",
                                      {
                                          Col<&R::attempt_id>("attempt_id", kNoJson).PrimaryKey(),
                                          Col<&R::task_id>("task_id", kNoJson).Index(),
                                          Col<&R::request_cipher>("request_cipher", kNoJson),
                                          Col<&R::created_at>("created_at", kNoJson),
                                      });
  return t;
}

// ---- Provider call log

namespace {

std::span<const Column> ApiCallLogReadFields() {
  using R = ApiCallLog;
  // These fields have no column in api_call_logs and are filled on read. The channel name is
  // written even when empty, while the others are left out.
  static const std::vector<Column> f = {
      Col<&R::user_display_name>("user_display_name").OmitEmpty(),
      Col<&R::user_account>("user_account").OmitEmpty(),
      Col<&R::channel_name>("channel_name"),
      Col<&R::task_status>("task_status").OmitEmpty(),
      Col<&R::media_preview_url>("media_preview_url").OmitEmpty(),
      Col<&R::media_preview_kind>("media_preview_kind").OmitEmpty(),
  };
  return f;
}
// Adds the fields above to the log's JSON object, in the same way as the task hooks do.
void WriteApiCallLogReadFields(const void* rec, json::object& out) {
  AppendJsonFields(ApiCallLogReadFields(), rec, out);
}
Status ReadApiCallLogReadFields(const json::object& in, void* rec) {
  return ReadObjectFields(ApiCallLogReadFields(), in, rec);
}

}  // namespace

// SQL text elsewhere in this code names many of these columns: the storage totals measure the
// bodies, errors and other texts, and the recovery conditions read capability, request_kind,
// method and provider_request_id. The compiler does not check those names, so a rename has to be
// carried through by hand.
const TableDef& ApiCallLog::Table() {
  using R = ApiCallLog;
  static const TableDef t =
      Define<R>("api_call_logs",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::trace_id>("trace_id").OmitEmpty().Index(),
                    Col<&R::request_id>("request_id").OmitEmpty().Index(),
                    Col<&R::channel_id>("channel_id").Index(),
                    Col<&R::task_id>("task_id").OmitEmpty().Index(),
                    Col<&R::source>("source").Index(),
                    Col<&R::capability>("capability").Index(),
                    Col<&R::operation>("operation"),
                    Col<&R::request_kind>("request_kind").Index(),
                    Col<&R::api_format>("api_format"),
                    Col<&R::method>("method"),
                    Col<&R::path>("path"),
                    Col<&R::model>("model"),
                    Col<&R::status>("status").Index(),
                    Col<&R::status_code>("status_code"),
                    Col<&R::duration_ms>("duration_ms"),
                    Col<&R::poll_count>("poll_count"),
                    Col<&R::provider_status>("provider_status").OmitEmpty(),
                    Col<&R::input_tokens>("input_tokens"),
                    Col<&R::output_tokens>("output_tokens"),
                    Col<&R::cached_tokens>("cached_tokens"),
                    Col<&R::usage_available>("usage_available"),
                    Col<&R::media_count>("media_count"),
                    Col<&R::video_seconds>("video_seconds"),
                    Col<&R::provider_request_id>("provider_request_id"),
                    Col<&R::estimated_cost_micros>("estimated_cost_micros"),
                    Col<&R::cost_available>("cost_available"),
                    Col<&R::currency>("currency"),
                    Col<&R::error_code>("error_code").OmitEmpty().Index(),
                    Col<&R::error>("error"),
                    Col<&R::concurrency_limit>("concurrency_limit"),
                    Col<&R::upstream_url>("upstream_url"),
                    Col<&R::request_content_type>("request_content_type").OmitEmpty(),
                    Col<&R::request_body>("request_body").OmitEmpty(),
                    Col<&R::response_body>("response_body").OmitEmpty(),
                    Col<&R::started_at>("started_at"),
                    Col<&R::created_at>("created_at").Index(),
                },
                {
                    Index("idx_api_logs_user_created", {"user_id", "created_at"}),
                    Index("idx_api_logs_channel_created", {"channel_id", "created_at"}),
                    Index("idx_api_logs_model_created", {"model", "created_at"}),
                    Index("idx_api_logs_status_created", {"status", "created_at"}),
                },
                {&WriteApiCallLogReadFields, &ReadApiCallLogReadFields});
  return t;
}

// Appends to the list and leaves what is already there. The pointers lead to function-local
// statics, so they stay valid for the life of the program and the caller must not free them.
void AppendTaskTables(std::vector<const TableDef*>& out) {
  out.insert(out.end(), {
                            &Task::Table(),
                            &TaskLog::Table(),
                            &TaskTextDelta::Table(),
                            &TaskTextDeltaTotal::Table(),
                            &UserStorageTotal::Table(),
                            &TaskEffect::Table(),
                            &TaskEffectOwed::Table(),
                            &TaskRecoveryOwed::Table(),
                            &ZadavuFailureOwed::Table(),
                            &Result::Table(),
                            &ImageSubmission::Table(),
                            &ImageSubmissionRequest::Table(),
                            &ManagedLegacyCreate::Table(),
                            &ApiCallLog::Table(),
                        });
}

}  // namespace zolvex::model
