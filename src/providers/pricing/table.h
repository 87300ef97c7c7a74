// The price table of a channel model in CNY: per request, per second of
// video by resolution, per million video tokens, per million characters of
// speech, image prices by quality and size tier, and the two ways of
// billing by reservation. Tables arrive as JSON (a catalogue model's
// pricing, the managed service's price catalogue, a catalogue video
// pricing object) and are normalised before a quote reads them; every
// refusal is silent and simply gives no table.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/pricing/decimal.h"

namespace zolvex::pricing {

using ResolutionPrices = std::map<std::string, Decimal>;

struct ImageTable {
  // "output": quality (lower case) -> size tier ("1K", "2K", "4K") -> price
  std::map<std::string, std::map<std::string, Decimal>> output;
  std::optional<Decimal> reference;              // "reference"
  std::optional<int64_t> free_reference_images;  // "free_reference_images"
  int64_t low_tier_max_pixels = 0;               // "low_tier_max_pixels"; 0: 2610000
  std::string default_quality;                   // "default_quality"
  std::string default_size;                      // "default_size"
  std::string auto_quality;                      // "auto_quality"
};

struct VideoSecondRate {
  std::string resolution;  // "resolution"
  Decimal output;          // "output_per_second_cny"
  Decimal input;           // "input_per_second_cny"
};

struct VideoTokenRate {
  std::string resolution;  // "resolution"
  Decimal output;          // "output_cny", per million tokens
  Decimal input;           // "input_cny"
};

struct Invoice {
  Decimal reservation;  // "reservation_cny", per generated item
};

struct ReferenceInvoice {
  Decimal usd_cny;      // "usd_cny"
  Decimal reserve_usd;  // "reserve_usd", per generated video
};

struct Table {
  std::string mode;                                   // "mode": per_request, video_tokens, tokens
  std::string kind;                                   // "display_kind"
  std::optional<Decimal> per_request;                 // "per_request_cny"
  ResolutionPrices per_second;                        // "per_second_cny"
  ResolutionPrices video_input_per_second;            // "video_input_per_second_cny"
  std::optional<Decimal> reference_image;             // "reference_image_cny"
  int64_t free_reference_images = 0;                  // "free_reference_images"
  std::optional<ImageTable> image;                    // "image_price_table"
  std::vector<VideoSecondRate> video_seconds;         // "video_official"
  std::vector<VideoTokenRate> video_tokens;           // "video_token_rates"
  std::optional<Decimal> input_per_million;           // "input_cny"
  std::optional<Invoice> invoice;                     // "invoice_billing"
  std::optional<ReferenceInvoice> reference_invoice;  // "reference_invoice"
};

// Decodes and normalises a table; nullopt on any refusal.
std::optional<Table> Normalize(std::string_view raw);
std::optional<Table> normalized(Table table);
std::optional<ImageTable> normalized(ImageTable table);
boost::json::value TableToJson(const Table& table);

// The managed service's price catalogue: model name -> that model's object
// as JSON text. nullopt for an unreadable answer, "success" other than true
// or a currency other than "CNY".
std::optional<std::map<std::string, std::string>> ParseCatalog(std::string_view body);

// A table from a normalised catalogue video pricing object.
std::optional<Table> FromVideoQuote(const boost::json::object& pricing);

// "720" -> "720p", " 1080P " -> "1080p", "2K" -> "2k".
std::string VideoResolution(std::string_view text);
std::optional<ResolutionPrices> NormalizedResolutionPrices(const ResolutionPrices& prices);

}  // namespace zolvex::pricing
