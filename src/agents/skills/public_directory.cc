// The public skills directory: its popular list (cached 6 hours when live,
// 5 minutes when a fallback stood in), its search and the descriptions of
// its skill pages (cached for good, at most kMaxDescriptions of them). Every
// request goes through the outbound network's policy with 8 s of its own;
// nothing here fails its caller.
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "agents/skillhub/client.h"
#include "agents/skills/market_files.h"
#include "agents/skills/service.h"
#include "agents/skills/service_shared.h"
#include "base/kernel/files.h"
#include "base/kernel/html_text.h"
#include "base/kernel/json.h"
#include "base/kernel/utf8.h"
#include "system/outbound/client.h"

namespace zolvex::skills {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Shared state behind both public calls, split over two locks so that reading descriptions does
// not wait for a home page fetch. MarketPublicSearch takes popular_mu, leaves it, and only then
// takes about_mu; the code here does not hold both at once.
struct SkilldexCache {
  std::mutex popular_mu;
  std::vector<SkilldexEntry> popular;  // guarded by popular_mu
  TimePoint stored{};                  // guarded by popular_mu
  // Stored with the list, so an answer from memory during the fallback period still reports itself
  // as a fallback.
  bool fallback = false;               // guarded by popular_mu

  std::mutex about_mu;
  // Set on the first load attempt whether or not it finds anything, so the file is read at most
  // once per cache.
  bool about_loaded = false;                           // guarded by about_mu
  // Holds the same ids as the map below. Code that adds or erases in one must do the same in the
  // other, because writing the file looks up each ordered id with at().
  std::deque<std::string> about_order;                 // oldest first; guarded by about_mu
  std::unordered_map<std::string, std::string> about;  // guarded by about_mu
};

namespace {

// Used twice per request: as the client's own limit and as the deadline put on the caller's
// context.
constexpr auto kRequestLimit = std::chrono::seconds(8);
constexpr auto kLiveFor = std::chrono::hours(6);
// Subtracted from the current time when a fallback is stored. The list then looks 5 h 55 min old
// and reaches the 6 h of kLiveFor after 5 more minutes, so one age check serves both lifetimes.
constexpr auto kFallbackAge = std::chrono::hours(5) + std::chrono::minutes(55);
// The byte limits are 8 MiB here, 2 MiB for a search reply and 4 MiB for a skill page. The home
// page limit also bounds reading the saved popular list.
constexpr int64_t kHomePageLimit = 8388608;
constexpr int64_t kSearchLimit = 2097152;
constexpr int64_t kSkillPageLimit = 4194304;
constexpr size_t kMaxItems = 60;
constexpr size_t kPerSourceWithoutQuery = 4;
constexpr size_t kMaxFetches = 6;
constexpr size_t kMaxDescriptions = 10000;
constexpr char kUserAgent[] = "Zolvex/1.0 (+https://zolvex.app)";
constexpr char kGitHubOrigin[] = "https://github.com";
// Matches the characters initialSkills\": in the page. The backslash is part of the match because
// the list sits inside a quoted script string, where its quotes are escaped.
constexpr std::string_view kPopularMarker = "initialSkills\\\":";

// Stands in when the settings name no cache, so all services without one share a popular list and
// descriptions. The static is initialised once even when threads race to it.
std::shared_ptr<SkilldexCache> ProcessCache() {
  static const std::shared_ptr<SkilldexCache> cache = std::make_shared<SkilldexCache>();
  return cache;
}

// A copy of the settings for one call. After SettingsFor the origin is filled in and clock and
// cache are non-null, while network may still be null and is resolved in GetSkilldexBytes.
struct DirectorySettings {
  std::string origin;
  const outbound::Network* network;
  const Clock* clock;
  std::shared_ptr<SkilldexCache> cache;
};

// Keeps at most `limit` bytes of a body and drops the rest.
class CappedSink final : public outbound::ResponseSink {
 public:
  explicit CappedSink(int64_t limit) : limit_(limit) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    return {};
  }
  Status OnBody(std::string_view data) override {
    // Cannot wrap below zero, since the append below takes no more than the room left and body_
    // therefore stays within limit_.
    const size_t room = static_cast<size_t>(limit_) - body_.size();
    body_.append(data.substr(0, std::min(room, data.size())));
    // Reaching the limit exactly also counts as full. The failure is how the sink reports that it
    // wants no more data.
    if (body_.size() >= static_cast<size_t>(limit_)) return Fail(kFull);
    return {};
  }
  const outbound::HttpResponse& head() const { return head_; }
  std::string& body() { return body_; }
  // One shared error value, so that GetSkilldexBytes can tell this deliberate stop from a real
  // transport failure.
  static inline const Error kFull = Error::New("directory body limit reached");

 private:
  int64_t limit_;
  outbound::HttpResponse head_;
  std::string body_;
};

// Returns the body of a 2xx reply, possibly cut at the limit. Callers must cope with a cut body:
// the popular list parser reports an incomplete list, and the description search finds what lies
// before the cut.
Result<std::string> GetSkilldexBytes(const Context& ctx, const DirectorySettings& s,
                                     const std::string& url, std::string_view accept,
                                     int64_t limit) {
  const outbound::Network& network =
      s.network != nullptr ? *s.network : outbound::Network::Default();
  outbound::HttpClient client = network.OutboundHTTPClient(kRequestLimit);
  outbound::HttpRequest request;
  request.method = "GET";
  request.url = url;
  if (!accept.empty()) request.headers.Set("Accept", std::string(accept));
  request.headers.Set("User-Agent", kUserAgent);
  CappedSink sink(limit);
  const Context bounded = ctx.WithTimeout(kRequestLimit);
  Status done = client.Do(bounded, std::move(request), sink);
  // A full sink is not an error here. The status check still follows, so a large error page is
  // refused like a small one.
  if (!done && !done.error().Is(CappedSink::kFull)) return Fail(done.error());
  if (sink.head().status < 200 || sink.head().status > 299) {
    return Fail(Error::New("skilldex HTTP " + std::to_string(sink.head().status)));
  }
  return std::move(sink.body());
}

// Removes every trailing slash, so callers can append a path starting with one slash and not get a
// doubled separator.
std::string TrimmedOrigin(const std::string& origin) {
  std::string out = origin;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A missing key, a null or a number all give an empty string, so an odd row does not throw.
std::string TextOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Entries of a JSON list; members of the wrong type read as empty.
std::vector<SkilldexEntry> EntriesOf(const bj::value& v) {
  // A value that is not an array gives an empty list and items that are not objects are skipped;
  // neither is reported as an error.
  std::vector<SkilldexEntry> out;
  const bj::array* a = v.if_array();
  if (a == nullptr) return out;
  for (const bj::value& item : *a) {
    const bj::object* o = item.if_object();
    if (o == nullptr) continue;
    SkilldexEntry e;
    e.source = TextOf(*o, "source");
    e.skill_id = TextOf(*o, "skillId");
    e.name = TextOf(*o, "name");
    // The JSON library keeps a number as signed, unsigned or floating by how it is written, so all
    // three are read. For example 1500 arrives as an integer and 1.5e3 as a double, and both give
    // 1500.
    if (const bj::value* n = o->if_contains("installs")) {
      if (n->is_int64())
        e.installs = n->as_int64();
      else if (n->is_uint64())
        e.installs = static_cast<int64_t>(n->as_uint64());
      else if (n->is_double())
        e.installs = static_cast<int64_t>(n->as_double());
    }
    if (const bj::value* b = o->if_contains("isOfficial"); b != nullptr && b->is_bool()) {
      e.official = b->as_bool();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Uses the same keys that EntriesOf reads, because this is the form of the saved popular list. A
// key renamed on one side only would make saved files read back with empty members.
bj::array EntriesJson(const std::vector<SkilldexEntry>& entries) {
  bj::array a;
  for (const auto& e : entries) {
    bj::object o;
    o["source"] = e.source;
    o["skillId"] = e.skill_id;
    o["name"] = e.name;
    o["installs"] = e.installs;
    if (e.official) o["isOfficial"] = true;
    a.push_back(std::move(o));
  }
  return a;
}

// Drops rows that could not form a usable id of the shape owner/repository/skill. Both directory
// fetches pass through here.
std::vector<SkilldexEntry> Filtered(std::vector<SkilldexEntry> entries) {
  std::erase_if(entries, [](const SkilldexEntry& e) {
    return !ValidSkilldexSource(e.source) || TrimSpace(e.skill_id).empty();
  });
  return entries;
}

// Cuts the list out of the home page's script text: find the marker, undo one level of string
// escaping, then parse the single JSON value that starts there. A missing marker or an unfinished
// list is an error, which makes MarketPublicSearch fall back.
Result<std::vector<SkilldexEntry>> FetchSkilldexPopular(const Context& ctx,
                                                        const DirectorySettings& s) {
  ZX_ASSIGN_OR_RETURN(std::string page, GetSkilldexBytes(ctx, s, TrimmedOrigin(s.origin) + "/",
                                                         "text/html", kHomePageLimit));
  size_t at = page.find(kPopularMarker);
  if (at == std::string::npos) return Fail(Error::New("skilldex page has no initialSkills list"));
  std::string_view rest = std::string_view(page).substr(at + kPopularMarker.size());
  std::string text;
  text.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    // Only an escaped backslash or quote is reduced. So \"name\" becomes "name", and \\\" becomes
    // \", which the JSON parser then reads as a quote within a string. Other pairs, such as \n,
    // pass through unchanged.
    if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == '"')) {
      text.push_back(rest[++i]);
    } else {
      text.push_back(rest[i]);
    }
  }
  bj::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value. The rest of the page follows the
  // list, and a parser that insisted on consuming all input would reject it.
  parser.write_some(text.data(), text.size(), ec);
  // Running out of text inside the list sets no error by itself, so it is turned into one here;
  // release() needs a finished value.
  if (!ec && !parser.done()) ec = bj::error::incomplete;
  if (ec) return Fail(Error::New("decode skilldex popular list: " + ec.message()));
  return Filtered(EntriesOf(parser.release()));
}

Result<std::vector<SkilldexEntry>> SearchSkilldex(const Context& ctx, const DirectorySettings& s,
                                                  std::string_view query) {
  const std::string url =
      TrimmedOrigin(s.origin) + "/api/search?limit=40&q=" + skillhub::QueryEscape(query);
  ZX_ASSIGN_OR_RETURN(std::string body,
                      GetSkilldexBytes(ctx, s, url, "application/json", kSearchLimit));
  ZX_ASSIGN_OR_RETURN(bj::value v, ParseJson(body));
  const bj::object* o = v.if_object();
  if (o == nullptr) return Fail(Error::New("skilldex search reply is not an object"));
  const bj::value* skills = o->if_contains("skills");
  // A missing or null list means no matches, while any other type is reported as a failed search.
  if (skills != nullptr && !skills->is_array() && !skills->is_null()) {
    return Fail(Error::New("skilldex search reply: skills is not a list"));
  }
  return Filtered(skills == nullptr ? std::vector<SkilldexEntry>{} : EntriesOf(*skills));
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay intact and such text
// matches only exactly.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The two bytes C3 A9 count
  // as one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Keeps input order and limits how many rows one repository can take.
std::vector<SkilldexEntry> FirstPerSource(const std::vector<SkilldexEntry>& entries) {
  std::vector<SkilldexEntry> out;
  std::unordered_map<std::string, size_t> per;
  for (const auto& e : entries) {
    // The count is compared before it is raised: rows one to four see 0 to 3 and stay, the fifth
    // sees 4 and is dropped.
    if (per[e.source]++ < kPerSourceWithoutQuery) out.push_back(e);
  }
  return out;
}

// Loads the description file once per cache; the caller holds about_mu.
void LoadAbout(SkilldexCache& cache, const fs::path& file) {
  if (cache.about_loaded) return;
  // Set before reading, so a missing or unreadable file leaves an empty cache and is not tried
  // again on each call.
  cache.about_loaded = true;
  if (file.empty()) return;
  auto text = ReadFileLimited(file, 16 << 20);
  if (!text) return;
  auto v = ParseJson(*text);
  if (!v || !v->is_object()) return;
  // Boost.JSON objects iterate in insertion order, and the file is written oldest first, so this
  // rebuilds the age order that eviction depends on.
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string() || cache.about.size() >= kMaxDescriptions) continue;
    std::string id(kv.key());
    if (cache.about.emplace(id, std::string(kv.value().get_string())).second) {
      cache.about_order.push_back(std::move(id));
    }
  }
}

}  // namespace

// Gives a caller a cache of its own, apart from the process-wide one. The struct is defined in
// this source file, so other code can only hold it through the pointer.
std::shared_ptr<SkilldexCache> NewSkilldexCache() { return std::make_shared<SkilldexCache>(); }

// Accepts exactly one slash with text on both sides, made of ASCII letters, digits, underscore,
// dot and hyphen. "acme/tools" passes; "acme", "/tools", "acme/" and "a/b/c" do not. The result is
// placed in URLs without escaping, so widening the character set affects those too.
bool ValidSkilldexSource(std::string_view source) {
  size_t slash = source.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == source.size()) return false;
  if (source.find('/', slash + 1) != std::string_view::npos) return false;
  for (char c : source) {
    if (c == '/') continue;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A narrow text match, not an HTML parser: the tag must give name="description" first and content
// second, with double quotes and whitespace between them. Any other layout counts as having no
// description and gives an empty string.
std::string ExtractMetaDescription(std::string_view page) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  size_t from = 0;
  while ((from = page.find("<meta", from)) != std::string_view::npos) {
    size_t i = from + 5;
    // Moves past this tag before any test can fail, so each continue resumes behind it and the
    // loop always advances.
    from = i;
    auto skip_spaces = [&](size_t& at) {
      size_t start = at;
      while (at < page.size() && is_space(page[at])) ++at;
      return at > start;
    };
    if (!skip_spaces(i)) continue;
    constexpr std::string_view kName = "name=\"description\"";
    if (page.substr(i, kName.size()) != kName) continue;
    i += kName.size();
    if (!skip_spaces(i)) continue;
    constexpr std::string_view kContent = "content=\"";
    if (page.substr(i, kContent.size()) != kContent) continue;
    i += kContent.size();
    size_t end = page.find('"', i);
    if (end == std::string_view::npos) continue;
    // Entities are decoded before trimming, so whitespace that was written as an entity at either
    // end is trimmed too.
    return std::string(TrimSpace(UnescapeHtml(page.substr(i, end - i))));
  }
  return {};
}

bj::value ToJson(const PublicMarketSearchResult& r) {
  bj::array items;
  for (const auto& s : r.items) {
    bj::object o;
    o["id"] = s.id;
    o["source"] = s.source;
    o["skillId"] = s.skill_id;
    o["name"] = s.name;
    o["installs"] = s.installs;
    if (s.official) o["isOfficial"] = true;
    if (!s.description.empty()) o["description"] = s.description;
    o["sourceUrl"] = s.source_url;
    items.push_back(std::move(o));
  }
  bj::object o;
  // The number of items in this answer, after the cap, not the size of the directory.
  o["total"] = static_cast<int64_t>(r.items.size());
  o["items"] = std::move(items);
  if (r.fallback) o["fallback"] = true;
  if (!r.notice.empty()) o["notice"] = r.notice;
  return o;
}

namespace {

// Copies everything under the lock and lets go of it, so no request runs while shared.mu is held.
// The shared pointer also keeps the cache alive if the settings are replaced during the call.
DirectorySettings SettingsFor(Service::Shared& shared) {
  std::lock_guard guard(shared.mu);
  DirectorySettings s{shared.market.directory_origin, shared.market.network, shared.market.clock,
                      shared.market.directory_cache};
  if (s.origin.empty()) s.origin = kDefaultSkilldexOrigin;
  if (s.clock == nullptr) s.clock = &RealClock();
  if (!s.cache) s.cache = ProcessCache();
  return s;
}

}  // namespace

// Takes the popular list from memory, the directory, the saved file or the built-in snapshot, in
// that order; filters it by the query, adds the directory's own matches, and attaches descriptions
// already known. It fetches no skill pages itself.
PublicMarketSearchResult Service::MarketPublicSearch(const Context& ctx,
                                                     std::string_view query) const {
  const DirectorySettings s = SettingsFor(*shared_);
  const fs::path folder = data_dir_.empty() ? fs::path() : data_dir_ / "skill-market";
  const std::string q = AsciiLower(TrimSpace(query));

  std::vector<SkilldexEntry> popular;
  bool fallback = false;
  {
    SkilldexCache& cache = *s.cache;
    // Held during the fetch, so callers arriving together wait for one home page request and then
    // share its result.
    std::lock_guard guard(cache.popular_mu);
    // Read before the fetch, so the list's age counts from the start of the request.
    const TimePoint now = s.clock->Now();
    if (!cache.popular.empty() && now - cache.stored < kLiveFor) {
      popular = cache.popular;
      // An empty live list is treated like a failed fetch: it is neither cached nor written over
      // the saved file.
      fallback = cache.fallback;
    } else if (auto live = FetchSkilldexPopular(ctx, s); live && !live->empty()) {
      cache.popular = *live;
      cache.stored = now;
      cache.fallback = false;
      if (!folder.empty()) {
        (void)WriteMarketJSON(folder / "skilldex-popular.json", EntriesJson(*live));
      }
      popular = std::move(*live);
    } else {
      std::vector<SkilldexEntry> saved;
      if (!folder.empty()) {
        if (auto text = ReadFileLimited(folder / "skilldex-popular.json", kHomePageLimit)) {
          if (auto v = ParseJson(*text)) saved = EntriesOf(*v);
        }
      }
      if (saved.empty()) saved = SnapshotSkilldexEntries();
      cache.popular = saved;
      // Back-dates the entry so that the directory is tried again in 5 minutes instead of 6 hours.
      cache.stored = now - kFallbackAge;
      cache.fallback = true;
      popular = std::move(saved);
      fallback = true;
    }
  }

  std::vector<SkilldexEntry> list;
  if (!q.empty()) {
    for (const auto& e : popular) {
      // The spaces keep the three fields apart, so a match cannot run from the end of one straight
      // into the next. A query with a space can still span two of them.
      if (AsciiLower(e.name + " " + e.source + " " + e.skill_id).find(q) != std::string::npos) {
        list.push_back(e);
      }
    }
  } else {
    list = FirstPerSource(popular);
  }
  bool search_failed = false;
  // A one-character query is answered from the popular list alone. The length is in characters, so
  // a single three-byte character does not reach the directory either.
  if (CodePoints(q) >= 2) {
    if (auto found = SearchSkilldex(ctx, s, q)) {
      for (auto& e : *found) {
        bool seen = std::any_of(list.begin(), list.end(), [&](const SkilldexEntry& have) {
          return have.source == e.source && have.skill_id == e.skill_id;
        });
        if (!seen) list.push_back(std::move(e));
      }
    } else {
      search_failed = true;
    }
  }
  const bool degraded = fallback || search_failed;
  // The snapshot fills an empty answer only when something failed. With a working directory, no
  // match stays an empty list.
  if (list.empty() && degraded) list = FirstPerSource(SnapshotSkilldexEntries());
  // Popular matches come first, so the cap cuts the directory's own finds before them.
  if (list.size() > kMaxItems) list.resize(kMaxItems);

  std::unordered_map<std::string, std::string> about;
  {
    std::lock_guard guard(s.cache->about_mu);
    LoadAbout(*s.cache, folder.empty() ? fs::path() : folder / "skilldex-about.json");
    // Copied so that the lock is not held while the items are built.
    about = s.cache->about;
  }
  PublicMarketSearchResult out;
  for (const auto& e : list) {
    PublicMarketSkill item;
    item.id = e.source + "/" + e.skill_id;
    item.source = e.source;
    item.skill_id = e.skill_id;
    std::string name(TrimSpace(e.name));
    item.name = name.empty() ? e.skill_id : name;
    item.installs = e.installs;
    item.official = e.official;
    if (auto it = about.find(item.id); it != about.end()) item.description = it->second;
    item.source_url = std::string(kGitHubOrigin) + "/" + e.source;
    out.items.push_back(std::move(item));
  }
  out.fallback = degraded;
  if (degraded) out.notice = kPublicDirectoryNotice;
  return out;
}

// Answers known ids from memory, fetches the pages of the rest in parallel and stores what it
// finds. Ids that are malformed, unreachable or without a description are simply absent from the
// result.
std::map<std::string, std::string> Service::MarketPublicAbout(
    const Context& ctx, const std::vector<std::string>& ids) const {
  const DirectorySettings s = SettingsFor(*shared_);
  const fs::path file =
      data_dir_.empty() ? fs::path() : data_dir_ / "skill-market" / "skilldex-about.json";
  std::unordered_map<std::string, std::string> known;
  {
    std::lock_guard guard(s.cache->about_mu);
    LoadAbout(*s.cache, file);
    known = s.cache->about;
  }
  std::map<std::string, std::string> answer;
  std::vector<std::string> wanted;
  for (const std::string& raw : ids) {
    std::string id(TrimSpace(raw));
    if (auto it = known.find(id); it != known.end()) {
      answer[id] = it->second;
      continue;
    }
    // An id is owner/repository/skill, hence two slashes. The part before the last one must also
    // be a valid source.
    if (std::count(id.begin(), id.end(), '/') != 2) continue;
    const size_t last = id.rfind('/');
    if (!ValidSkilldexSource(std::string_view(id).substr(0, last))) continue;
    // Each id is queued once, so a repeated id costs one request.
    if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
  }

  if (!wanted.empty()) {
    std::mutex answer_mu;
    std::atomic<size_t> next{0};
    const std::string origin = TrimmedOrigin(s.origin);
    auto work = [&] {
      // Each worker claims the next index atomically, so no page is fetched twice and a slow page
      // holds up only its own worker.
      for (size_t i = next++; i < wanted.size(); i = next++) {
        const std::string& id = wanted[i];
        const size_t last = id.rfind('/');
        const std::string url =
            origin + "/" + id.substr(0, last + 1) + PathSegmentEscape(id.substr(last + 1));
        auto page = GetSkilldexBytes(ctx, s, url, "text/html", kSkillPageLimit);
        // A failed page is not remembered, so a later call asks for it again. The same holds for
        // an empty description below.
        if (!page) continue;
        std::string description = ExtractMetaDescription(*page);
        if (description.empty()) continue;
        // Taken only to store the result, so the fetches themselves run side by side.
        std::lock_guard guard(answer_mu);
        answer[id] = std::move(description);
      }
    };
    std::vector<std::jthread> workers;
    const size_t count = std::min(kMaxFetches, wanted.size());
    for (size_t i = 0; i < count; ++i) workers.emplace_back(work);
    // Destroying a jthread joins it. This must come before answer is read without answer_mu and
    // before the locals the workers refer to go out of scope.
    workers.clear();  // joins every fetch
  }

  std::lock_guard guard(s.cache->about_mu);
  bool added = false;
  for (const auto& [id, description] : answer) {
    // The lock was free during the fetches, so another call may have stored the same id. The first
    // entry then stays and the id does not enter the order twice.
    if (s.cache->about.emplace(id, description).second) {
      s.cache->about_order.push_back(id);
      added = true;
    }
  }
  // Drops the oldest ids first: with 10000 stored and one added, the order holds 10001 and the
  // front one leaves both containers.
  while (s.cache->about_order.size() > kMaxDescriptions) {
    s.cache->about.erase(s.cache->about_order.front());
    s.cache->about_order.pop_front();
  }
  if (added && !file.empty()) {
    bj::object o;
    // Written in age order, which LoadAbout relies on to restore it after a restart.
    for (const std::string& id : s.cache->about_order) o[id] = s.cache->about.at(id);
    (void)WriteMarketJSON(file, o);
  }
  return answer;
}

}  // namespace zolvex::skills
