// Channel models with their variants: every channel model this store loads
// comes with its live variants (ordered by selector key, then creation),
// each variant with its selector decoded, so callers never see a model
// without them. Deleted rows (deleted_at set) of either table are never
// returned. A database from before variants has no variants table; its
// models simply have none.
//
// Threading contract: reads on the repository's connection; safe from any
// thread. The attach functions change only the list they are given.
#pragma once

#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// The channel's live models by sort order, creation and id; enabled ones
// only unless include_disabled. When the variants fail to load the models
// are still returned, without variants, beside the error.
struct ChannelModelList {
  std::vector<model::ChannelModel> models;
  std::optional<Error> variants_error;
};
Result<ChannelModelList> ChannelModels(const Repository& repo, std::string_view channel_id,
                                       bool include_disabled);
// kErrNotFound when the channel has no such live model (disabled ones
// included).
Result<model::ChannelModel> ChannelModelByID(const Repository& repo, std::string_view channel_id,
                                             std::string_view channel_model_id);
// The live model with the id, of whichever channel; kErrNotFound when there
// is none (a disabled one is returned).
Result<model::ChannelModel> ChannelModelWithID(const Repository& repo,
                                               std::string_view channel_model_id);
// The enabled live model with the key; kErrNotFound otherwise.
Result<model::ChannelModel> ChannelModelByKey(const Repository& repo, std::string_view channel_id,
                                              std::string_view model_key);
// Replaces every listed model's variants with its live ones; on error no
// model is changed.
Status PopulateChannelModelVariants(const Repository& repo,
                                    std::vector<model::ChannelModel>& models);
// The same for one model; a null model is left alone.
Status PopulateChannelModelVariant(const Repository& repo, model::ChannelModel* channel_model);

}  // namespace zolvex::repository
