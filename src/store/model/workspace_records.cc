/*
 * Maps the record structs to their SQL tables and to JSON. A Table() function builds its
 * definition in a function-local static, so callers share one object and AppendWorkspaceTables can
 * hand out its address. The tables of ChannelModel and ChannelModelVariant also carry a write and
 * a read hook for members that no column holds; ToJson and FromJson run them, and the model's
 * hooks go through the variant's for the nested list. The hooks work on the decoded members only,
 * so turning stored text into those members, and back, is left to the caller. User has no table,
 * and its JSON form is built by hand.
 */
#include "store/model/workspace_records.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::TableDef;

const TableDef& Workspace::Table() {
  // Initialised on the first call, which C++ makes safe when several threads arrive at once; later
  // calls return the same object.
  static const TableDef t =
      Define<Workspace>("workspaces", {
                                          Col<&Workspace::id>("id").PrimaryKey(),
                                          Col<&Workspace::name>("name").NotNull(),
                                          Col<&Workspace::created_at>("created_at"),
                                          Col<&Workspace::updated_at>("updated_at"),
                                      });
  return t;
}

const TableDef& SystemSetting::Table() {
  // The setting's key is itself the primary key, so a setting has at most one row and a changed
  // value has to update that row.
  static const TableDef t = Define<SystemSetting>(
      "system_settings", {
                             Col<&SystemSetting::key>("key").PrimaryKey(),
                             Col<&SystemSetting::value_json>("value_json"),
                             Col<&SystemSetting::updated_by>("updated_by").Index(),
                             Col<&SystemSetting::created_at>("created_at"),
                             Col<&SystemSetting::updated_at>("updated_at"),
                         });
  return t;
}

const TableDef& IDSequence::Table() {
  // With the name as primary key, two rows can't count for the same sequence; a second insert of a
  // name is refused.
  static const TableDef t =
      Define<IDSequence>("id_sequences", {
                                             Col<&IDSequence::name>("name").PrimaryKey(),
                                             Col<&IDSequence::value>("value"),
                                             Col<&IDSequence::updated_at>("updated_at"),
                                         });
  return t;
}

const TableDef& UserDailyActivity::Table() {
  using R = UserDailyActivity;
  // The id alone would let one user have two rows for the same day, so the pair of day and user_id
  // is unique as well. The same user on another day, or another user on that day, is a different
  // pair and gets its own row.
  static const TableDef t =
      Define<R>("user_daily_activities",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::day>("day").Index(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::first_active_at>("first_active_at"),
                    Col<&R::last_active_at>("last_active_at"),
                    Col<&R::task_count>("task_count"),
                    Col<&R::agent_message_count>("agent_message_count"),
                    Col<&R::zadavu_active>("zadavu_active"),
                    Col<&R::asset_count>("asset_count"),
                    Col<&R::resource_count>("resource_count"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_user_daily_activity_day_user", {"day", "user_id"}).Unique(),
                });
  return t;
}

std::string ModelChannel::PublicName() const {
  // The trimmed text is copied into a string of its own, so the result doesn't depend on the
  // record staying alive.
  std::string alias(TrimSpace(public_alias));
  return alias.empty() ? name : alias;
}

const TableDef& ModelChannel::Table() {
  using R = ModelChannel;
  // Columns marked kNoJson are stored and read back with the row but left out of its JSON form;
  // dropping the mark from api_key, secret_key or headers_json would put sealed text into that
  // output. Defaults are written as SQL, which is why the text default has its own quotes inside
  // the C++ string. No unique index covers name or public_alias, so two channels may carry the
  // same one.
  static const TableDef t =
      Define<R>("model_channels", {
                                      Col<&R::id>("id").PrimaryKey(),
                                      Col<&R::user_id>("user_id").Index(),
                                      Col<&R::scope>("scope").Index(),
                                      Col<&R::enabled>("enabled").Index(),
                                      Col<&R::name>("name"),
                                      Col<&R::public_alias>("public_alias").NotNull().Default("''"),
                                      Col<&R::sort_order>("sort_order").NotNull().Default("0"),
                                      Col<&R::base_url>("base_url"),
                                      Col<&R::api_key>("api_key", kNoJson),
                                      Col<&R::secret_key>("secret_key", kNoJson),
                                      Col<&R::api_format>("api_format"),
                                      Col<&R::concurrency_limit>("concurrency_limit"),
                                      Col<&R::models_json>("models_json"),
                                      Col<&R::retired_models_json>("retired_models_json", kNoJson),
                                      Col<&R::headers_json>("headers_json", kNoJson),
                                      Col<&R::created_at>("created_at"),
                                      Col<&R::updated_at>("updated_at"),
                                      Col<&R::deleted_at>("deleted_at", kNoJson).Index(),
                                  });
  return t;
}

// The lenient way from stored text to the map that WriteVariantExtras outputs. It reports no
// error, unlike ReadVariantExtras, which refuses the same non-string values.
std::map<std::string, std::string> DecodeSKUSelector(std::string_view text) {
  std::map<std::string, std::string> out;
  if (TrimSpace(text).empty()) return out;
  auto parsed = ParseJson(text);
  // Unreadable text and a non-object end in the same empty map as "{}", so a caller can't tell
  // them apart from the result.
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& member : parsed->get_object()) {
    const json::value& v = member.value();
    // The key is kept even when its value is dropped: {"seconds":5} gives "seconds" mapped to "",
    // which still shows that the member was there.
    out[std::string(member.key())] = v.is_string() ? std::string(v.get_string()) : std::string();
  }
  return out;
}

namespace {

// Takes an untyped pointer because that is the hook's signature. The cast holds only while the
// hook is registered with ChannelModelVariant's own table; on another record's table it would read
// the wrong type.
void WriteVariantExtras(const void* rec, json::object& out) {
  const auto& v = *static_cast<const ChannelModelVariant*>(rec);
  // Tests the decoded map, not selector_json. A variant whose text was not decoded first therefore
  // loses its selector in JSON without an error.
  if (v.selector.empty()) return;
  json::object selector;
  // The map iterates in key order, so equal selectors produce their members in the same order.
  for (const auto& [k, s] : v.selector) selector[k] = s;
  out["selector"] = std::move(selector);
}

// Counterpart of WriteVariantExtras. It fills the map only: selector_key and selector_json are not
// derived from it here, so code that stores the record has to set them itself.
Status ReadVariantExtras(const json::object& in, void* rec) {
  auto& v = *static_cast<ChannelModelVariant*>(rec);
  const json::value* selector = in.if_contains("selector");
  // An absent or null member is no error and leaves the map as it was, which matches the writer
  // omitting an empty selector.
  if (!selector || selector->is_null()) return Ok();
  if (!selector->is_object()) return Fail("json: selector: expected an object");
  // Clearing first makes the input replace the old map instead of merging with it: reading
  // {"selector":{}} ends with an empty one.
  v.selector.clear();
  for (const auto& member : selector->get_object()) {
    if (!member.value().is_string()) return Fail("json: selector: expected string values");
    v.selector[std::string(member.key())] = std::string(member.value().get_string());
  }
  return Ok();
}

void WriteModelExtras(const void* rec, json::object& out) {
  const auto& m = *static_cast<const ChannelModel*>(rec);
  json::array variants;
  // Serialising through the variant's table runs WriteVariantExtras too, so the nested entries get
  // their selector.
  for (const ChannelModelVariant& v : m.variants) variants.push_back(sqldb::ToJson(v));
  // An empty config is left out, whereas variants is written even when there are none, as an empty
  // list.
  if (!m.capability_config.empty()) out["capabilityConfig"] = m.capability_config;
  out["variants"] = std::move(variants);
}

// Counterpart of WriteModelExtras. Absent or null members leave the record's values alone, so for
// variants null and [] differ: null keeps the current list and [] empties it.
Status ReadModelExtras(const json::object& in, void* rec) {
  auto& m = *static_cast<ChannelModel*>(rec);
  if (const json::value* c = in.if_contains("capabilityConfig"); c && !c->is_null()) {
    if (!c->is_object()) return Fail("json: capabilityConfig: expected an object");
    // Replaces the whole decoded config; capability_config_json is not updated to match.
    m.capability_config = c->get_object();
  }
  if (const json::value* list = in.if_contains("variants"); list && !list->is_null()) {
    if (!list->is_array()) return Fail("json: variants: expected a list");
    m.variants.clear();
    for (const json::value& item : list->get_array()) {
      auto v = sqldb::FromJson<ChannelModelVariant>(item);
      // The first bad entry ends the read, and its own error is kept under the "variants" prefix,
      // so a wrong selector inside an entry can still be traced.
      if (!v) return Fail(Error::Wrap("json: variants", v.error()));
      m.variants.push_back(std::move(*v));
    }
  }
  return Ok();
}

}  // namespace

const TableDef& ChannelModelVariant::Table() {
  using R = ChannelModelVariant;
  // Uniqueness covers only rows whose deleted_at is null, so a soft-deleted variant doesn't block
  // a new one with the same selector. The index compares selector_key as text: the same members
  // written in another order would count as a different key, so the key needs one fixed spelling
  // per selector. The hooks are listed in the order write, read.
  static const TableDef t =
      Define<R>("channel_model_variants",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::channel_model_id>("channel_model_id").Index(),
                    Col<&R::selector_key>("selector_key").NotNull().Default("'{}'"),
                    Col<&R::selector_json>("selector_json", kNoJson).NotNull().Default("'{}'"),
                    Col<&R::resolution>("resolution").NotNull().Default("'*'"),
                    Col<&R::video_seconds>("video_seconds").NotNull().Default("0"),
                    Col<&R::provider_model_key>("provider_model_key"),
                    Col<&R::enabled>("enabled").Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                    Col<&R::deleted_at>("deleted_at", kNoJson).Index(),
                },
                {
                    Index("idx_channel_model_variant_active", {"channel_model_id", "selector_key"})
                        .Unique()
                        .Where("deleted_at IS NULL"),
                },
                {&WriteVariantExtras, &ReadVariantExtras});
  return t;
}

const TableDef& ChannelModel::Table() {
  using R = ChannelModel;
  // A model key is unique within its channel among live rows. After a soft delete the key can be
  // inserted again, but under a new id, because the primary key still covers the deleted row.
  // Clearing deleted_at on the old row would then collide with the new one.
  static const TableDef t =
      Define<R>("channel_models",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::channel_id>("channel_id").Index(),
                    Col<&R::model_key>("model_key"),
                    Col<&R::provider_model_key>("provider_model_key"),
                    Col<&R::display_name>("display_name"),
                    Col<&R::sort_order>("sort_order").NotNull().Default("0"),
                    Col<&R::icon>("icon"),
                    Col<&R::capability>("capability").Index(),
                    Col<&R::protocol>("protocol").Index(),
                    Col<&R::enabled>("enabled").Index(),
                    Col<&R::capability_config_json>("capability_config_json", kNoJson),
                    Col<&R::capability_version>("capability_version"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                    Col<&R::deleted_at>("deleted_at", kNoJson).Index(),
                },
                {
                    Index("idx_channel_model_key_active", {"channel_id", "model_key"})
                        .Unique()
                        .Where("deleted_at IS NULL"),
                },
                {&WriteModelExtras, &ReadModelExtras});
  return t;
}

const TableDef& PromptTemplate::Table() {
  using R = PromptTemplate;
  // The pair of operation and version is unique with no condition, so a disabled template still
  // occupies its version number. The index on enabled is not unique: the schema accepts two
  // enabled versions of one operation.
  static const TableDef t = Define<R>(
      "prompt_templates",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::operation>("operation").Index(),
          Col<&R::name>("name"),
          Col<&R::version>("version"),
          Col<&R::content>("content"),
          Col<&R::output_type>("output_type"),
          Col<&R::enabled>("enabled").Index(),
          Col<&R::created_by>("created_by").Index(),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_prompt_template_operation_version", {"operation", "version"}).Unique(),
          Index("idx_prompt_template_active", {"enabled"}),
      });
  return t;
}

const TableDef& UserPromptCustomization::Table() {
  using R = UserPromptCustomization;
  // A user has at most one row per operation. The mode is not part of the index, so going from
  // "append" to "rewrite" means updating the row, not adding a second one.
  static const TableDef t =
      Define<R>("user_prompt_customizations",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::operation>("operation").Index(),
                    Col<&R::mode>("mode"),
                    Col<&R::content>("content"),
                    Col<&R::base_template_id>("base_template_id").Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_user_prompt_operation", {"user_id", "operation"}).Unique(),
                });
  return t;
}

const TableDef& ArkPrivateAssetBinding::Table() {
  using R = ArkPrivateAssetBinding;
  // A resource is bound at most once per project. Neither user_id nor status is in the unique
  // index, so a "failed" row still holds the pair, and a new attempt has to reuse or remove it.
  static const TableDef t = Define<R>(
      "ark_private_asset_bindings",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::user_id>("user_id").Index(),
          Col<&R::resource_id>("resource_id").Index(),
          Col<&R::project_name>("project_name"),
          Col<&R::asset_group_id>("asset_group_id").Index(),
          Col<&R::ark_asset_id>("ark_asset_id").Index(),
          Col<&R::status>("status").Index(),
          Col<&R::error>("error"),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_ark_private_asset_binding_resource_project", {"resource_id", "project_name"})
              .Unique(),
      });
  return t;
}

// json::value_from finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of User.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const User& u) {
  // Replaces whatever the value held. The object keeps insertion order, so the assignments below
  // fix the order of members in the text.
  json::object& o = out.emplace_object();
  o["id"] = u.id;
  o["username"] = u.username;
  o["displayName"] = u.display_name;
  o["role"] = u.role;
  o["status"] = u.status;
  o["createdAt"] = FormatRfc3339(u.created_at);
  o["updatedAt"] = FormatRfc3339(u.updated_at);
}

// Adds to the end and keeps entries already in the list, so several groups can fill one vector; a
// second call would add these tables again. The pointers refer to the statics above and stay valid
// while the program runs. A new record of this group has to be added here as well as given a
// Table().
void AppendWorkspaceTables(std::vector<const TableDef*>& out) {
  out.insert(out.end(), {
                            &Workspace::Table(),
                            &SystemSetting::Table(),
                            &IDSequence::Table(),
                            &UserDailyActivity::Table(),
                            &ModelChannel::Table(),
                            &ChannelModel::Table(),
                            &ChannelModelVariant::Table(),
                            &PromptTemplate::Table(),
                            &UserPromptCustomization::Table(),
                            &ArkPrivateAssetBinding::Table(),
                        });
}

}  // namespace zolvex::model
