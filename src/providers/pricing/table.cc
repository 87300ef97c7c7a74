/*
 * Reads price tables from JSON, checks them and writes them back. Normalize parses the text,
 * DecodeTable copies fields into a Table without judging their values, and normalized then trims,
 * folds case and rejects bad prices, so quote.cc can look keys up directly. A table is taken whole
 * or not at all: one rejected field yields nullopt. FromVideoQuote reads a second JSON form and
 * ends in the same normalized step. ParseCatalog stands apart and splits a catalog into one JSON
 * text per model.
 */
#include "providers/pricing/table.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::pricing {

namespace json = boost::json;

namespace {

// Readers for one field of a decoded object. A missing or null member
// leaves the field alone; a member of the wrong form fails the decoding.
bool ReadDecimal(const json::object& o, std::string_view key, std::optional<Decimal>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  std::optional<Decimal> d = Decimal::FromJson(*v);
  if (!d) return false;
  out = d;
  return true;
}

// Despite the name, a missing field passes and leaves out as it was, zero for a fresh Decimal.
// Where zero is not allowed, as for the output of a rate list or the invoice reservation,
// normalized turns it down later.
bool ReadRequiredDecimal(const json::object& o, std::string_view key, Decimal& out) {
  std::optional<Decimal> d;
  if (!ReadDecimal(o, key, d)) return false;
  if (d) out = *d;
  return true;
}

bool ReadInt(const json::object& o, std::string_view key, std::optional<int64_t>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  // Only a JSON integer that fits int64 is taken; 2.0 is a double to Boost.JSON and fails the
  // decoding.
  if (!v->is_int64()) return false;
  out = v->get_int64();
  return true;
}

bool ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// A null result means either absent or of the wrong form, and only ok tells them apart. It is set
// to false but never back to true, so callers start it at true and can share one flag between
// several reads.
const json::object* ReadObject(const json::object& o, std::string_view key, bool& ok) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    ok = false;
    return nullptr;
  }
  return &v->get_object();
}

// Keys are stored as written; normalized brings them to the common spelling. On failure out may
// already hold some entries, so callers must drop it.
bool ReadPrices(const json::object& o, std::string_view key, ResolutionPrices& out) {
  bool ok = true;
  const json::object* m = ReadObject(o, key, ok);
  if (!m) return ok;
  for (const auto& e : *m) {
    if (e.value().is_null()) continue;
    std::optional<Decimal> d = Decimal::FromJson(e.value());
    if (!d) return false;
    out[std::string(e.key())] = *d;
  }
  return true;
}

// Rate can be any type with resolution, output and input members; the two price keys are passed in
// because the per-second and token lists name them differently. A null element is not skipped as
// it is in ReadPrices: it fails the whole list.
template <class Rate>
bool ReadRates(const json::object& o, std::string_view key, const char* out_key, const char* in_key,
               std::vector<Rate>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const json::value& item : v->get_array()) {
    if (!item.is_object()) return false;
    Rate r;
    const json::object& e = item.get_object();
    if (!ReadString(e, "resolution", r.resolution) || !ReadRequiredDecimal(e, out_key, r.output) ||
        !ReadRequiredDecimal(e, in_key, r.input))
      return false;
    out.push_back(std::move(r));
  }
  return true;
}

std::optional<ImageTable> DecodeImageTable(const json::object& o) {
  ImageTable t;
  bool ok = true;
  if (const json::object* output = ReadObject(o, "output", ok)) {
    for (const auto& q : *output) {
      if (q.value().is_null()) continue;
      if (!q.value().is_object()) return std::nullopt;
      // The row is created even if every tier in it is null; normalized drops rows that end up
      // empty.
      std::map<std::string, Decimal>& tiers = t.output[std::string(q.key())];
      for (const auto& tier : q.value().get_object()) {
        if (tier.value().is_null()) continue;
        std::optional<Decimal> d = Decimal::FromJson(tier.value());
        if (!d) return std::nullopt;
        tiers[std::string(tier.key())] = *d;
      }
    }
  }
  std::optional<int64_t> low;
  if (!ok || !ReadDecimal(o, "reference", t.reference) ||
      !ReadInt(o, "free_reference_images", t.free_reference_images) ||
      !ReadInt(o, "low_tier_max_pixels", low) ||
      !ReadString(o, "default_quality", t.default_quality) ||
      !ReadString(o, "default_size", t.default_size) ||
      !ReadString(o, "auto_quality", t.auto_quality))
    return std::nullopt;
  t.low_tier_max_pixels = low.value_or(0);
  return t;
}

std::optional<Table> DecodeTable(const json::object& o) {
  Table t;
  std::optional<int64_t> free;
  bool ok = ReadString(o, "mode", t.mode) && ReadString(o, "display_kind", t.kind) &&
            ReadDecimal(o, "per_request_cny", t.per_request) &&
            ReadPrices(o, "per_second_cny", t.per_second) &&
            ReadPrices(o, "video_input_per_second_cny", t.video_input_per_second) &&
            ReadDecimal(o, "reference_image_cny", t.reference_image) &&
            ReadInt(o, "free_reference_images", free) &&
            ReadRates(o, "video_official", "output_per_second_cny", "input_per_second_cny",
                      t.video_seconds) &&
            ReadRates(o, "video_token_rates", "output_cny", "input_cny", t.video_tokens) &&
            ReadDecimal(o, "input_cny", t.input_per_million);
  if (!ok) return std::nullopt;
  t.free_reference_images = free.value_or(0);
  // From here ok can turn false without an early return, since ReadObject gives null for a wrong
  // form too; the check after the last block catches it.
  if (const json::object* image = ReadObject(o, "image_price_table", ok)) {
    t.image = DecodeImageTable(*image);
    if (!t.image) return std::nullopt;
  }
  if (const json::object* inv = ReadObject(o, "invoice_billing", ok)) {
    Invoice i;
    if (!ReadRequiredDecimal(*inv, "reservation_cny", i.reservation)) return std::nullopt;
    t.invoice = i;
  }
  if (const json::object* ref = ReadObject(o, "reference_invoice", ok)) {
    ReferenceInvoice r;
    if (!ReadRequiredDecimal(*ref, "usd_cny", r.usd_cny) ||
        !ReadRequiredDecimal(*ref, "reserve_usd", r.reserve_usd))
      return std::nullopt;
    t.reference_invoice = r;
  }
  if (!ok) return std::nullopt;
  return t;
}

bool NonNegative(const std::optional<Decimal>& d) { return !d || d->sign() >= 0; }

json::object PricesJson(const ResolutionPrices& prices) {
  json::object o;
  for (const auto& [k, v] : prices) o[k] = v.ToJson();
  return o;
}

}  // namespace

std::string VideoResolution(std::string_view text) {
  std::string t = ToLowerAscii(Trim(text));
  // Needed before all_of, which is true for an empty range and would turn an empty text into p.
  // Past this point 720 becomes 720p, and 1080P is already 1080p.
  if (t.empty()) return t;
  if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) t += "p";
  return t;
}

// Two keys can fold into one: with 720 and 720p the map visits 720p last, so its price stays. Zero
// is accepted, since a zero input price is how a table lets QuoteVideo treat reference videos as
// free.
std::optional<ResolutionPrices> NormalizedResolutionPrices(const ResolutionPrices& prices) {
  ResolutionPrices out;
  for (const auto& [k, v] : prices) {
    std::string key = VideoResolution(k);
    if (key.empty() || v.sign() < 0) return std::nullopt;
    out[key] = v;
  }
  return out;
}

// Rows become lower case and tiers upper case, the forms imageQuality and imageTier return;
// without that TierPrice would miss. Each output price must be above zero, and a table with no
// price left is rejected.
std::optional<ImageTable> normalized(ImageTable t) {
  if (!NonNegative(t.reference) || (t.free_reference_images && *t.free_reference_images < 0) ||
      t.low_tier_max_pixels < 0)
    return std::nullopt;
  std::map<std::string, std::map<std::string, Decimal>> output;
  for (const auto& [quality, tiers] : t.output) {
    std::string q = ToLowerAscii(Trim(quality));
    if (q.empty()) return std::nullopt;
    std::map<std::string, Decimal> kept;
    for (const auto& [tier, price] : tiers) {
      std::string k = ToUpperAscii(Trim(tier));
      if (k.empty() || price.sign() <= 0) return std::nullopt;
      kept[k] = price;
    }
    // Assignment replaces a row rather than merging it: given High and high, only the later high
    // row remains.
    if (!kept.empty()) output[q] = std::move(kept);
  }
  if (output.empty()) return std::nullopt;
  t.output = std::move(output);
  t.default_quality = ToLowerAscii(Trim(t.default_quality));
  t.auto_quality = ToLowerAscii(Trim(t.auto_quality));
  t.default_size = Trim(t.default_size);
  return t;
}

std::optional<Table> normalized(Table t) {
  t.mode = Trim(t.mode);
  t.kind = Trim(t.kind);
  if (t.mode != "per_request" && t.mode != "video_tokens" && t.mode != "tokens")
    return std::nullopt;
  if (!NonNegative(t.per_request) || !NonNegative(t.reference_image) ||
      !NonNegative(t.input_per_million) || t.free_reference_images < 0)
    return std::nullopt;
  std::optional<ResolutionPrices> per_second = NormalizedResolutionPrices(t.per_second);
  if (!per_second) return std::nullopt;
  std::optional<ResolutionPrices> input = NormalizedResolutionPrices(t.video_input_per_second);
  if (!input) return std::nullopt;
  t.per_second = std::move(*per_second);
  t.video_input_per_second = std::move(*input);
  // Rewrites each resolution in place as well as checking it, so QuoteVideo can compare with plain
  // equality. The output rate must be positive, while the input rate may be zero.
  auto rates_ok = [](auto& rates) {
    for (auto& r : rates) {
      r.resolution = VideoResolution(r.resolution);
      if (r.resolution.empty() || r.output.sign() <= 0 || r.input.sign() < 0) return false;
    }
    return true;
  };
  if (!rates_ok(t.video_seconds) || !rates_ok(t.video_tokens)) return std::nullopt;
  if (t.image) {
    t.image = normalized(std::move(*t.image));
    if (!t.image) return std::nullopt;
  }
  if (t.invoice && t.invoice->reservation.sign() <= 0) return std::nullopt;
  if (t.reference_invoice &&
      (t.reference_invoice->usd_cny.sign() <= 0 || t.reference_invoice->reserve_usd.sign() <= 0))
    return std::nullopt;
  // At least one source of a price is required. Reference image prices, video input prices and a
  // reference invoice only add to or alter another price, so they do not count.
  if (!t.per_request && t.per_second.empty() && t.video_seconds.empty() && t.video_tokens.empty() &&
      !t.image && !t.input_per_million && !t.invoice)
    return std::nullopt;
  return t;
}

std::optional<Table> Normalize(std::string_view raw) {
  if (raw.empty() || raw == "null") return std::nullopt;
  Result<json::value> root = ParseJson(raw);
  if (!root || !root->is_object()) return std::nullopt;
  std::optional<Table> decoded = DecodeTable(root->get_object());
  if (!decoded) return std::nullopt;
  return normalized(std::move(*decoded));
}

// Uses the keys DecodeTable reads and leaves out fields at their default, which decode back to the
// same default.
json::value TableToJson(const Table& t) {
  json::object o{{"mode", t.mode}};
  if (!t.kind.empty()) o["display_kind"] = t.kind;
  if (t.per_request) o["per_request_cny"] = t.per_request->ToJson();
  if (!t.per_second.empty()) o["per_second_cny"] = PricesJson(t.per_second);
  if (!t.video_input_per_second.empty())
    o["video_input_per_second_cny"] = PricesJson(t.video_input_per_second);
  if (t.reference_image) o["reference_image_cny"] = t.reference_image->ToJson();
  if (t.free_reference_images != 0) o["free_reference_images"] = t.free_reference_images;
  if (t.image) {
    json::object image;
    json::object output;
    for (const auto& [q, tiers] : t.image->output) output[q] = PricesJson(tiers);
    image["output"] = std::move(output);
    if (t.image->reference) image["reference"] = t.image->reference->ToJson();
    // Written even when 0, unlike the count on the table itself: absent here means one free image
    // when there is a standard row, so dropping a 0 would change the price.
    if (t.image->free_reference_images)
      image["free_reference_images"] = *t.image->free_reference_images;
    if (t.image->low_tier_max_pixels != 0)
      image["low_tier_max_pixels"] = t.image->low_tier_max_pixels;
    if (!t.image->default_quality.empty()) image["default_quality"] = t.image->default_quality;
    if (!t.image->default_size.empty()) image["default_size"] = t.image->default_size;
    if (!t.image->auto_quality.empty()) image["auto_quality"] = t.image->auto_quality;
    o["image_price_table"] = std::move(image);
  }
  if (!t.video_seconds.empty()) {
    json::array rates;
    for (const VideoSecondRate& r : t.video_seconds)
      rates.push_back(json::object{{"resolution", r.resolution},
                                   {"output_per_second_cny", r.output.ToJson()},
                                   {"input_per_second_cny", r.input.ToJson()}});
    o["video_official"] = std::move(rates);
  }
  if (!t.video_tokens.empty()) {
    json::array rates;
    for (const VideoTokenRate& r : t.video_tokens)
      rates.push_back(json::object{{"resolution", r.resolution},
                                   {"output_cny", r.output.ToJson()},
                                   {"input_cny", r.input.ToJson()}});
    o["video_token_rates"] = std::move(rates);
  }
  if (t.input_per_million) o["input_cny"] = t.input_per_million->ToJson();
  if (t.invoice)
    o["invoice_billing"] = json::object{{"reservation_cny", t.invoice->reservation.ToJson()}};
  if (t.reference_invoice)
    o["reference_invoice"] =
        json::object{{"usd_cny", t.reference_invoice->usd_cny.ToJson()},
                     {"reserve_usd", t.reference_invoice->reserve_usd.ToJson()}};
  return o;
}

// The envelope is held to stricter rules than its models: a body without success true, or with a
// currency other than CNY, gives nullopt, but a model without a usable name is just skipped.
// Missing models give an empty map, so callers can tell an empty catalog from a refused body.
std::optional<std::map<std::string, std::string>> ParseCatalog(std::string_view body) {
  Result<json::value> root = ParseJson(body);
  if (!root || !root->is_object()) return std::nullopt;
  const json::object& o = root->get_object();
  const json::value* success = o.if_contains("success");
  if (!success || !success->is_bool() || !success->get_bool()) return std::nullopt;
  const json::value* data = o.if_contains("data");
  if (!data || !data->is_object()) return std::nullopt;
  const json::value* currency = data->get_object().if_contains("currency");
  if (!currency || !currency->is_string() || currency->get_string() != "CNY") return std::nullopt;
  std::map<std::string, std::string> entries;
  const json::value* models = data->get_object().if_contains("models");
  if (!models || models->is_null()) return entries;
  if (!models->is_array()) return std::nullopt;
  for (const json::value& m : models->get_array()) {
    if (!m.is_object()) continue;
    const json::value* name = m.get_object().if_contains("model_name");
    if (!name || !name->is_string()) continue;
    std::string trimmed = Trim(name->get_string());
    if (trimmed.empty()) continue;
    // The whole model object is kept as text under its trimmed name; of two equal names the later
    // one stays.
    entries[trimmed] = WriteJson(m);
  }
  return entries;
}

// Here the resolutions are the keys of rates, and mode uses its own words: tokens becomes
// video_tokens and seconds becomes per_request, with the prices put in video_tokens or per_second
// to match. Other modes are refused.
std::optional<Table> FromVideoQuote(const json::object& pricing) {
  if (pricing.empty()) return std::nullopt;
  Table t;
  t.kind = "video";
  std::string mode;
  std::optional<int64_t> free;
  bool ok = ReadString(pricing, "mode", mode) &&
            ReadDecimal(pricing, "reference_image", t.reference_image) &&
            ReadInt(pricing, "free_reference_images", free);
  if (!ok) return std::nullopt;
  t.free_reference_images = free.value_or(0);
  if (const json::object* ref = ReadObject(pricing, "reference_invoice", ok)) {
    ReferenceInvoice r;
    if (!ReadRequiredDecimal(*ref, "usd_cny", r.usd_cny) ||
        !ReadRequiredDecimal(*ref, "reserve_usd", r.reserve_usd))
      return std::nullopt;
    t.reference_invoice = r;
  }
  const json::object* rates = ReadObject(pricing, "rates", ok);
  // The ok flag covers both this read and the reference_invoice read above.
  if (!ok || !rates || rates->empty()) return std::nullopt;
  for (const auto& e : *rates) {
    // If every rate is null nothing is stored, and normalized then rejects the table for lack of a
    // price.
    if (e.value().is_null()) continue;
    if (!e.value().is_object()) return std::nullopt;
    Decimal output, input;
    if (!ReadRequiredDecimal(e.value().get_object(), "output", output) ||
        !ReadRequiredDecimal(e.value().get_object(), "reference_video", input))
      return std::nullopt;
    if (mode == "tokens")
      t.video_tokens.push_back({std::string(e.key()), output, input});
    else
      t.per_second[std::string(e.key())] = output;
  }
  if (mode == "tokens")
    t.mode = "video_tokens";
  else if (mode == "seconds")
    t.mode = "per_request";
  else
    return std::nullopt;
  // Resolution keys are still raw at this point; this call gives them the common spelling and
  // checks the prices.
  return normalized(std::move(t));
}

}  // namespace zolvex::pricing
