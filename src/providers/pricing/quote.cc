/*
 * Turns a price table and a target into an Estimate: a sentence plus, when the cost can be known
 * up front, an exact amount. Quote settles the count and the invoice case, then hands over to one
 * function per kind, which looks up a price and builds both the explanation and the product. Four
 * small builders fix which fields are set, so an Estimate carries an amount, a reserve or neither.
 * Summarize relies on that and counts an estimate as priced only if it has an amount.
 */
#include "providers/pricing/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/text.h"

namespace zolvex::pricing {

namespace json = boost::json;

namespace {

constexpr char kNoPrice[] = "暂无价格";
constexpr int64_t kDefaultLowTierMaxPixels = 2610000;

Estimate WithoutPrice(std::string sentence) {
  Estimate e;
  e.basis = sentence;
  e.text = std::move(sentence);
  return e;
}

Estimate Usage(std::string sentence) {
  Estimate e;
  e.label = "按量结算";
  e.variable = true;
  e.basis = sentence;
  e.text = std::move(sentence);
  return e;
}

// Rounds first and builds the label from the rounded value, so the label follows from the stored
// amount. An amount that is no longer valid becomes a plain missing price, and its basis is
// dropped.
Estimate Known(bool approx, std::string basis, const Decimal& amount) {
  Decimal rounded = amount.Round(4);
  if (!rounded.valid()) return WithoutPrice(kNoPrice);
  Estimate e;
  e.amount = rounded;
  e.approx = approx;
  e.label = std::string(approx ? "约 " : "预计 ") + total(rounded);
  e.basis = std::move(basis);
  e.text = fmt::format("{}（{}）", e.label, e.basis);
  return e;
}

// Leaves amount empty: money held in advance is not the final cost, so Summarize does not add it
// up.
Estimate Reservation(const Decimal& reserve, std::string text) {
  if (!reserve.valid()) return WithoutPrice(kNoPrice);
  Estimate e;
  e.reserve = reserve;
  e.label = "先扣 " + total(reserve);
  e.basis = text;
  e.text = std::move(text);
  return e;
}

std::string QualityLabel(const std::string& q) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {{"low", "低质量"},
                                                                          {"medium", "中质量"},
                                                                          {"high", "高质量"},
                                                                          {"xhigh", "超高质量"},
                                                                          {"max", "最高质量"}};
  for (const auto& [key, label] : kLabels)
    if (q == key) return std::string(label);
  if (q == "standard" || q.empty()) return "";
  return q;
}

const Decimal* Find(const std::map<std::string, Decimal>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

const Decimal* TierPrice(const ImageTable& t, const std::string& quality, const std::string& tier) {
  auto it = t.output.find(quality);
  if (it == t.output.end() || tier.empty()) return nullptr;
  return Find(it->second, tier);
}

// The sign × takes two bytes in UTF-8, hence the length 2 in the replace. The loop ends because
// the inserted x never matches again.
std::string ReplaceTimes(std::string_view text) {
  std::string s(text);
  for (size_t at; (at = s.find("×")) != std::string::npos;) s.replace(at, 2, "x");
  return s;
}

}  // namespace

std::string number(const Decimal& x) { return x.ToString(); }
std::string yuan(const Decimal& x) { return "¥" + number(x.Round(4)); }
// Below 1 the four places stay, because two would turn 0.001 into 0. From 1 up, 1.5003 shows as
// ¥1.5.
std::string total(const Decimal& x) {
  if ((x - Decimal::FromInt(1)).sign() < 0) return yuan(x);
  return "¥" + number(x.Round(2));
}

// An open choice takes auto_quality as it stands, or else default_quality. A named or default
// quality that the table lacks still resolves when there is just one row: with only standard in
// the table, an empty quality and no default give standard. With several rows the unknown name is
// returned, and TierPrice later finds nothing.
std::string imageQuality(const ImageTable& t, std::string_view quality) {
  std::string q = ToLowerAscii(Trim(quality));
  if (q.empty() || q == "auto" || q == "any") {
    if (!t.auto_quality.empty()) return t.auto_quality;
    q = t.default_quality;
  }
  if (!t.output.contains(q) && t.output.size() == 1) return t.output.begin()->first;
  return q;
}

// Expects upper-case input with exactly one X, as in 1920X1080; 1X2X3 gives nullopt. Both sides
// come out positive, which imageTier needs because it divides by the second.
std::optional<std::pair<int64_t, int64_t>> imagePixels(std::string_view s) {
  size_t x = s.find('X');
  if (x == std::string_view::npos || s.find('X', x + 1) != std::string_view::npos)
    return std::nullopt;
  std::optional<int64_t> w = ParseDecimalInt(Trim(s.substr(0, x)));
  std::optional<int64_t> h = ParseDecimalInt(Trim(s.substr(x + 1)));
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return std::make_pair(*w, *h);
}

std::string imageTier(const ImageTable& t, std::string_view size, bool standard) {
  std::string s = ToUpperAscii(Trim(ReplaceTimes(size)));
  if (s.empty() || s == "AUTO") s = ToUpperAscii(t.default_size);
  std::optional<std::pair<int64_t, int64_t>> px = imagePixels(s);
  if (standard) {
    // With a standard row there are just two tiers, so 1.5K falls to 1K, and 3K and 4K fall to 2K.
    if (s == "1K" || s == "1.5K") return "1K";
    if (s == "2K" || s == "3K" || s == "4K") return "2K";
    if (px) {
      // A table value of 0 means unset. For 1920X1080 the default limit gives 2610000 / 1080 =
      // 2416, and 1920 is not above it, so the tier is 1K. The floored quotient decides the same
      // way as comparing the product would.
      int64_t limit = t.low_tier_max_pixels > 0 ? t.low_tier_max_pixels : kDefaultLowTierMaxPixels;
      // Sides are bounded by the 64-bit parse; compare without overflow.
      bool low = px->first <= limit / px->second;
      return low ? "1K" : "2K";
    }
    return "";
  }
  if (s == "1K" || s == "2K" || s == "4K") return s;
  if (px) {
    // The shorter side decides here, not the area: 1536X1024 is 1K, 2049X4000 is 4K.
    int64_t m = std::min(px->first, px->second);
    return m <= 1024 ? "1K" : m <= 2048 ? "2K" : "4K";
  }
  return "";
}

namespace {

Estimate QuoteImage(const Table& table, const Target& target, int64_t count) {
  // Once an image table exists it has the last word: a missing tier gives no price and does not
  // fall back to per_request.
  if (table.image) {
    const ImageTable& t = *table.image;
    bool standard = t.output.contains("standard");
    std::string tier = imageTier(t, target.size, standard);
    // An explicit free count wins, even 0. Without one, a table with a standard row gives one
    // reference image free, others none.
    int64_t free = t.free_reference_images ? *t.free_reference_images : standard ? 1 : 0;
    Decimal ref_price = t.reference.value_or(Decimal());
    int64_t charged = std::max<int64_t>(target.reference_images - free, 0);
    std::string ref_part;
    if (charged > 0 && ref_price.sign() > 0)
      ref_part = fmt::format(" + 参考图 {} 张 × {}", charged, yuan(ref_price));
    // A layer split ignores the quality and is priced under the layers row. The number of layers
    // is not known yet, so the estimate is variable and has no amount.
    if (target.layers) {
      const Decimal* price = TierPrice(t, "layers", tier);
      if (!price) return WithoutPrice("图层拆分暂无价格");
      Estimate e;
      e.label = "每层 " + yuan(*price);
      e.variable = true;
      e.basis = fmt::format("图层拆分按实际拆出的图层数计费，每层 {}", yuan(*price)) + ref_part;
      e.text = e.basis;
      return e;
    }
    std::string q = imageQuality(t, target.quality);
    std::string head = Trim(tier + " " + QualityLabel(q));
    const Decimal* price = TierPrice(t, q, tier);
    if (!price) return WithoutPrice(head + " 暂无价格");
    std::string basis = fmt::format("{} {}/张 × {} 张", head, yuan(*price), count) + ref_part;
    // Reference images are charged once for the whole target, not per output: 0.05 * 3 + 0.3 * 2 =
    // 0.75.
    return Known(false, basis, ref_price * charged + *price * count);
  }
  if (table.per_request && table.per_request->sign() > 0) {
    const Decimal& p = *table.per_request;
    return Known(false, fmt::format("{}/张 × {} 张", yuan(p), count), p * count);
  }
  return WithoutPrice(kNoPrice);
}

Estimate QuoteVideo(const Table& table, const Target& target, int64_t count) {
  std::string r = VideoResolution(target.resolution);
  if (r.empty()) return WithoutPrice("分辨率未定，暂无价格");
  std::optional<Decimal> seconds = Decimal::FromDouble(target.seconds);
  if (!seconds || seconds->sign() <= 0) return Usage("时长由模型决定，按实际时长结算");
  if (const Decimal* g = Find(table.per_second, r)) {
    const Decimal* input = Find(table.video_input_per_second, r);
    // Only an explicit input price of zero lets reference videos past this point; a missing one is
    // treated as a cost that is not yet known.
    if (target.reference_videos > 0 && (!input || input->sign() > 0))
      return Usage(
          fmt::format("含参考视频，按生成和参考视频的实际秒数结算（{} {}/秒）", r, yuan(*g)));
    if (table.reference_invoice && (target.reference_images >= 1 || target.reference_videos >= 1)) {
      const ReferenceInvoice& ri = *table.reference_invoice;
      // For usd_cny 7.2 and reserve_usd 1 the reserve is 7.2 * 1 * 1.5 = 10.8 per output. Its
      // validity is checked here because the sentence below already prints it.
      Decimal reserve = (ri.usd_cny * ri.reserve_usd * *Decimal::FromText("1.5") * count).Round(4);
      if (!reserve.valid()) return WithoutPrice(kNoPrice);
      return Reservation(reserve,
                         fmt::format("参考生成先扣 {}，出账后按实际美元账单 × {} × 1.5 结算",
                                     total(reserve), number(ri.usd_cny)));
    }
    Decimal ref_price;
    int64_t charged = 0;
    if (table.reference_image && table.reference_image->sign() > 0) {
      ref_price = *table.reference_image;
      charged = std::max<int64_t>(target.reference_images - table.free_reference_images, 0);
    }
    std::string b = fmt::format("{} {}/秒 × {} 秒", r, yuan(*g), number(*seconds));
    if (charged >= 1) b += fmt::format(" + 参考图 {} 张 × {}", charged, yuan(ref_price));
    if (count > 1) b = fmt::format("每个 {}，共 {} 个", b, count);
    // Unlike in QuoteImage, the reference images are charged again for each output. At 0.5 a
    // second, 5 seconds and 3 outputs this gives 7.5.
    return Known(false, b, (*seconds * *g + ref_price * charged) * count);
  }
  const VideoTokenRate* tok = nullptr;
  for (const VideoTokenRate& t : table.video_tokens)
    if (t.resolution == r) {
      tok = &t;
      break;
    }
  // Reference videos switch to the input token rate and rule out the per-second conversion below,
  // so this test has to come first.
  if (target.reference_videos > 0) {
    if (!tok) return Usage("含参考视频，按实际视频 Token 结算");
    return Usage(
        fmt::format("含参考视频，按实际视频 Token 结算（{} {}/百万 Token）", r, yuan(tok->input)));
  }
  const VideoSecondRate* off = nullptr;
  for (const VideoSecondRate& s : table.video_seconds)
    if (s.resolution == r) {
      off = &s;
      break;
    }
  if (off) {
    std::string b = fmt::format("{} {}/秒 × {} 秒", r, yuan(off->output), number(*seconds));
    if (count >= 2) b = fmt::format("每个 {}，共 {} 个", b, count);
    b += "，按 Token 折算";
    return Known(true, b, off->output * *seconds * count);
  }
  if (!tok) return WithoutPrice(r + " 暂无价格");
  return Usage(fmt::format("{} 按实际视频 Token 结算（{}/百万 Token）", r, yuan(tok->output)));
}

Estimate QuoteAudio(const Table& table, const Target& target, int64_t count) {
  if (table.mode == "tokens" && table.input_per_million && table.input_per_million->sign() > 0) {
    const Decimal& d = *table.input_per_million;
    if (target.characters <= 0) return WithoutPrice("台词为空，暂无价格");
    std::string b = fmt::format("{} 字 × {}/百万字", target.characters, yuan(d));
    if (count >= 2) b = fmt::format("每个 {}，共 {} 个", b, count);
    // The rate is per million characters: 2 shifted down six places is 0.000002, and times 500
    // that gives 0.001.
    return Known(true, b, d.ShiftDown(6) * target.characters * count);
  }
  if (table.per_request && table.per_request->sign() > 0) {
    const Decimal& p = *table.per_request;
    return Known(false, fmt::format("{}/次 × {} 次", yuan(p), count), p * count);
  }
  return WithoutPrice(kNoPrice);
}

}  // namespace

Estimate Quote(const std::optional<Table>& table, const Target& target) {
  if (!table) return WithoutPrice(kNoPrice);
  int64_t count = target.count < 1 ? 1 : target.count;
  // Comes before the dispatch on kind, so an invoice table reserves money even for a kind with no
  // quoting function: 5 each with count 2 holds 10.
  if (table->invoice) {
    Decimal reserve = (table->invoice->reservation * count).Round(4);
    if (!reserve.valid()) return WithoutPrice(kNoPrice);
    return Reservation(reserve, fmt::format("先扣 {}，账单核对后按实际结算", total(reserve)));
  }
  if (target.kind == "image") return QuoteImage(*table, target, count);
  if (target.kind == "video") return QuoteVideo(*table, target, count);
  if (target.kind == "audio") return QuoteAudio(*table, target, count);
  return WithoutPrice(kNoPrice);
}

Summary Summarize(const std::vector<Estimate>& estimates) {
  Summary s;
  Decimal sum;
  for (const Estimate& e : estimates) {
    if (e.amount) {
      ++s.priced;
      sum = sum + *e.amount;
      if (e.approx) s.approx = true;
    } else {
      ++s.unknown;
    }
  }
  // An invalid sum gets the same sentence as having no price at all, and SummaryToJson then writes
  // null. With nothing priced the amount stays 0.
  s.amount = sum.Round(4);
  std::string about = s.approx ? "约 " : "";
  if (s.priced == 0)
    s.text = "预计费用：暂无价格，按所选渠道实际计费";
  else if (!s.amount.valid())
    s.text = "预计费用：暂无价格，按所选渠道实际计费";
  else if (s.unknown > 0)
    s.text = fmt::format("预计费用：已知部分{}{}，另有 {} 项暂无价格", about, total(s.amount),
                         s.unknown);
  else
    s.text = "预计费用：" + about + total(s.amount);
  return s;
}

json::value EstimateToJson(const Estimate& e) {
  json::object o;
  o["amount"] = e.amount ? e.amount->ToJson() : json::value(nullptr);
  if (e.approx) o["approx"] = true;
  if (!e.label.empty()) o["label"] = e.label;
  if (e.variable) o["variable"] = true;
  o["basis"] = e.basis;
  o["text"] = e.text;
  if (e.reserve) o["reserve"] = e.reserve->ToJson();
  return o;
}

json::value SummaryToJson(const Summary& s) {
  json::object o;
  o["amount"] = s.amount.valid() ? s.amount.ToJson() : json::value(nullptr);
  o["priced"] = s.priced;
  o["unknown"] = s.unknown;
  if (s.approx) o["approx"] = true;
  o["text"] = s.text;
  return o;
}

}  // namespace zolvex::pricing
