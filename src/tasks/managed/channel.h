// The managed channel ("zolvex") of the provider configuration: the
// catalogue of the account written into it as its model list and profiles,
// its emptying at disconnect, and its protection whenever the configuration
// is shown (RedactConfig) or written back (PreserveManagedChannel).
//
// Pure functions over decoded JSON, safe from any thread. The two writers
// (ApplyCatalogWithOptions, ClearZolvexModels) run their update inside the
// configuration's UpdateCatalog, under the configuration's lock; the
// account service calls them with its own lock held (its lock first, then
// the configuration's).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "tasks/managed/catalog_model.h"

namespace zolvex::workspace {
class ProviderConfig;
}

namespace zolvex::managed {

inline constexpr char kManagedChannelID[] = "zolvex";
inline constexpr char kRedactionMarker[] = "__ZOLVEX_REDACTED__";
inline constexpr char kDefaultAssistantTextModel[] = "deepseek-v4.1-flash";

// The wire form of one media capability ("operations", "options",
// "reference_kinds", "max_outputs", then "prompt_max_chars" and "controls"
// when set).
boost::json::object MediaCapabilityJson(const generation::MediaCapability& capability);

// Trimmed, lower-cased, split at every character that is neither a letter
// nor a number in any script: true when one token is one of `tokens`.
bool CatalogHasNameToken(std::string_view name, std::initializer_list<std::string_view> tokens);
bool CatalogIsTranscriptionName(std::string_view name);
bool CatalogIsSpeechOrMusic(std::string_view name);
// The endpoint types trimmed and lower-cased, empty ones dropped.
std::vector<std::string> CatalogEndpoints(const CatalogModel& model);
// The model is listed but generates nothing here (tools, transcription).
bool CatalogClearsGeneration(const CatalogModel& model);
// (capability, protocol) of a catalogue model; either may be empty.
std::pair<std::string, std::string> CatalogCapabilityAndProtocol(const CatalogModel& model);

// Profiles merged by their "model" text: the existing ones first, the
// catalogue's overlaying them, new models after.
boost::json::array MergeProfiles(const boost::json::value& existing,
                                 const boost::json::array& catalogue);
// The channels without the legacy official channel (the legacy ids of the
// built-in "zolvex" preset).
boost::json::array WithoutLegacyOfficialChannel(const boost::json::value& channels);

// The update of a catalogue apply on the effective configuration: the
// proposed assistant model ("zolvex::<id>") or "" when none, or when
// `propose` is false.
std::string ApplyCatalogToConfig(boost::json::object& config,
                                 const std::vector<CatalogModel>& models, bool switched,
                                 bool keep_prices, bool propose);
// The update of a disconnect: every managed channel emptied.
void ClearManagedChannels(boost::json::object& config);

// Writes the catalogue through the configuration's UpdateCatalog; the new
// configuration revision (0 for a null configuration).
Result<int64_t> ApplyCatalogWithOptions(const workspace::ProviderConfig* config,
                                        const std::vector<CatalogModel>& models,
                                        std::string_view previous_account_id,
                                        std::string_view current_account_id, bool keep_prices,
                                        std::string_view owner);
Result<int64_t> ClearZolvexModels(const workspace::ProviderConfig* config);

// A copy of `config` with the managed channel's secrets emptied; null for
// null. The input is never changed.
boost::json::value RedactConfig(const boost::json::value& config, bool has_credential);
// Rebuilds the managed channel of a written configuration from the stored
// one, in place: synced models and profiles and stored keys kept, the
// channel put back when the write dropped it. Any other channel that names
// the managed credential loses that reference, so the managed key never
// goes to an address the user typed.
void PreserveManagedChannel(boost::json::value& incoming, const boost::json::value& stored,
                            bool has_credential);

}  // namespace zolvex::managed
