/*
 * Loads channel models with SQL built on one shared SELECT and attaches their variants with a
 * second query for the whole batch. The single lookups go through FirstModel, which fails when the
 * variants cannot be read, while ChannelModels hands back its rows beside that error. Both rely on
 * PopulateChannelModelVariants touching the models only after its last step that can fail.
 */
#include "store/repository/catalogue/channel_models.h"

#include <map>
#include <string>

namespace zolvex::repository {
namespace {

using model::ChannelModelVariant;

// The text ends in an open AND, so a caller has to append at least one condition.
const std::string& ModelSelect() {
  static const std::string sql = "SELECT " + model::ChannelModel::Table().select_list() +
                                 " FROM \"channel_models\" WHERE \"deleted_at\" IS NULL AND ";
  return sql;
}

// The where text is spliced into the statement as it stands, so it must be fixed SQL; values
// belong in args, in the order of the placeholders.
Result<model::ChannelModel> FirstModel(const Repository& repo, std::string_view where,
                                       std::span<const sqldb::Value> args) {
  std::string sql = ModelSelect();
  sql += where;
  // Settles the choice when several rows match, such as two enabled rows with one key: the lower
  // id wins.
  sql += " ORDER BY \"id\" LIMIT 1";
  ZX_ASSIGN_OR_RETURN(std::vector<model::ChannelModel> rows,
                      QueryRecords<model::ChannelModel>(repo, sql, args));
  if (rows.empty()) return Fail(kErrNotFound);
  std::vector<model::ChannelModel> one = {std::move(rows.front())};
  ZX_RETURN_IF_ERROR(PopulateChannelModelVariants(repo, one));
  return std::move(one.front());
}

}  // namespace

Result<ChannelModelList> ChannelModels(const Repository& repo, std::string_view channel_id,
                                       bool include_disabled) {
  static const std::string all =
      ModelSelect() +
      "\"channel_id\" = ? ORDER BY \"sort_order\" ASC, \"created_at\" ASC, \"id\" ASC";
  static const std::string enabled =
      ModelSelect() +
      "\"channel_id\" = ? AND \"enabled\" = 1 ORDER BY \"sort_order\" ASC, \"created_at\" ASC, "
      "\"id\" ASC";
  const sqldb::Value args[] = {std::string(channel_id)};
  ChannelModelList out;
  ZX_ASSIGN_OR_RETURN(
      out.models, QueryRecords<model::ChannelModel>(repo, include_disabled ? all : enabled, args));
  // The failure is stored instead of returned, and out.models still holds the rows as they were
  // loaded.
  if (Status st = PopulateChannelModelVariants(repo, out.models); !st) {
    out.variants_error = st.error();
  }
  return out;
}

Result<model::ChannelModel> ChannelModelByID(const Repository& repo, std::string_view channel_id,
                                             std::string_view channel_model_id) {
  const sqldb::Value args[] = {std::string(channel_model_id), std::string(channel_id)};
  return FirstModel(repo, "\"id\" = ? AND \"channel_id\" = ?", args);
}

Result<model::ChannelModel> ChannelModelWithID(const Repository& repo,
                                               std::string_view channel_model_id) {
  const sqldb::Value args[] = {std::string(channel_model_id)};
  return FirstModel(repo, "\"id\" = ?", args);
}

Result<model::ChannelModel> ChannelModelByKey(const Repository& repo, std::string_view channel_id,
                                              std::string_view model_key) {
  const sqldb::Value args[] = {std::string(channel_id), std::string(model_key)};
  return FirstModel(repo, "\"channel_id\" = ? AND \"model_key\" = ? AND \"enabled\" = 1", args);
}

Status PopulateChannelModelVariants(const Repository& repo,
                                    std::vector<model::ChannelModel>& models) {
  if (models.empty()) return Ok();
  std::vector<std::string> ids;
  ids.reserve(models.size());
  for (const model::ChannelModel& m : models) ids.push_back(m.id);
  std::map<std::string, std::vector<ChannelModelVariant>> groups;
  ZX_ASSIGN_OR_RETURN(bool has_table, HasTable(repo, "channel_model_variants"));
  if (has_table) {
    // The ids are bound as one JSON array that json_each unpacks, so the statement text is the
    // same for any number of models.
    static const std::string sql =
        "SELECT " + ChannelModelVariant::Table().select_list() +
        " FROM \"channel_model_variants\" WHERE \"deleted_at\" IS NULL AND \"channel_model_id\" "
        "IN (SELECT value FROM json_each(?)) ORDER BY \"selector_key\" ASC, \"created_at\" ASC";
    const sqldb::Value args[] = {JsonTextArray(ids)};
    ZX_ASSIGN_OR_RETURN(std::vector<ChannelModelVariant> variants,
                        QueryRecords<ChannelModelVariant>(repo, sql, args));
    for (ChannelModelVariant& v : variants) {
      v.selector = model::DecodeSKUSelector(v.selector_json);
      // Appending in query order keeps each model's group in that order.
      groups[v.channel_model_id].push_back(std::move(v));
    }
  }
  // Nothing from here on returns an error. A model without a group gets an empty list, which
  // clears older variants, and groups are copied so that a model listed twice receives them both
  // times.
  for (model::ChannelModel& m : models) {
    auto it = groups.find(m.id);
    m.variants = it == groups.end() ? std::vector<ChannelModelVariant>{} : it->second;
  }
  return Ok();
}

Status PopulateChannelModelVariant(const Repository& repo, model::ChannelModel* channel_model) {
  if (!channel_model) return Ok();
  // The work is done on a copy, so an error leaves the caller's model as it was.
  std::vector<model::ChannelModel> copy = {*channel_model};
  ZX_RETURN_IF_ERROR(PopulateChannelModelVariants(repo, copy));
  *channel_model = std::move(copy.front());
  return Ok();
}

}  // namespace zolvex::repository
