/*
 * Runs the public search and description calls of a Service against a local fake HTTP server, with
 * a clock the tests move by hand. The fixture points the service at that server, or at a port that
 * refuses connections, and gives each test its own cache and data folder. Tests install page
 * handlers, call the service, and then check both the answer and the requests the server recorded,
 * since the request count shows whether a cache was used. Handlers can be replaced during a test
 * to change what the directory serves.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "agents/skillhub/market_test_support.h"
#include "agents/skills/service.h"
#include "base/kernel/json.h"
#include "base/testing/refused_port.h"
#include "store/repository/core/test_store.h"

namespace zolvex::skills {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;

// Uses the skill id as the name too, so a query matches both or neither.
bj::object Entry(std::string source, std::string skill, int64_t installs = 10) {
  return {
      {"source", std::move(source)}, {"skillId", skill}, {"name", skill}, {"installs", installs}};
}

// The directory's home page with the popular list inside the page's own
// script text, as the directory writes it.
std::string HomePage(const bj::array& entries) {
  std::string json = WriteJson(entries);
  std::string escaped;
  for (char c : json) {
    // Adds the one level of escaping that FetchSkilldexPopular removes. Leaving it out would make
    // the marker and the list disagree about their quoting.
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  // The text after the list matters: it checks that the parser stops at the end of the array and
  // does not trip over the rest of the script.
  return "<html><script>self.__next_f.push([1,\"{\\\"initialSkills\\\":" + escaped +
         ",\\\"other\\\":1}\"])</script></html>";
}

// gtest builds a new fixture object for each test, so the cache, server and request log start
// empty every time.
class PublicDirectoryTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    service_.emplace(Service::New(repo_, dir_.path()));
    // Must exist before Configure, which passes the raw pointer on to the service.
    network_ = skillhub::MarketTestNetwork(&own_ports_);
    Configure(directory_.URL("/"));
  }

  // Can be called again in mid-test to change the origin. It hands over the same cache_, so what
  // is already cached survives the switch.
  void Configure(std::string origin) {
    MarketSettings settings;
    settings.network = network_.get();
    settings.clock = &clock_;
    settings.directory_origin = std::move(origin);
    settings.directory_cache = cache_;
    service_->SetMarketSettings(std::move(settings));
  }

  // A directory that is down: a port that refuses every connection.
  void DirectoryDown() { Configure(down_.URL()); }

  // Compares the path without the query string, so searches for different words count together.
  size_t Hits(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : directory_.Requests()) n += r.path == path;
    return n;
  }

  void ServePopular(const bj::array& entries) {
    // The entries are captured by copy because the handler runs after this function has returned.
    directory_.Handle("/", [entries](const FakeRequest&) {
      FakeResponse r;
      r.body = HomePage(entries);
      r.headers.emplace_back("Content-Type", "text/html");
      return r;
    });
  }
  void ServeSearch(const bj::array& entries) {
    directory_.Handle("/api/search", [entries](const FakeRequest&) {
      FakeResponse r;
      r.body = WriteJson(bj::object{{"skills", entries}});
      return r;
    });
  }

  // Declared before network_, which is given its address, so it is destroyed after it.
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<SkilldexCache> cache_ = NewSkilldexCache();
  testing::FakeHttpServer directory_;
  testing::RefusedPort down_;
  // Declared last and so destroyed first, while the network and the cache in its settings still
  // exist.
  std::optional<Service> service_;
};

// The first query finds neither a live list nor a saved file and caches the snapshot. The clock
// does not move, so the other two reuse it and must still be marked as fallback.
TEST_F(PublicDirectoryTest, AnUnreachableDirectoryAnswersTheSnapshot) {
  DirectoryDown();
  for (const char* query : {"", "nothing-matches-this", "pdf"}) {
    SCOPED_TRACE(query);
    PublicMarketSearchResult r = service_->MarketPublicSearch(Context::Background(), query);
    EXPECT_TRUE(r.fallback);
    EXPECT_EQ(r.notice, "无法连接公共技能目录，当前展示内置热门技能快照。");
    if (std::string(query) == "pdf") {
      // Snapshot rows that match are listed alone.
      ASSERT_FALSE(r.items.empty());
      for (const auto& item : r.items) EXPECT_NE(item.id.find("pdf"), std::string::npos);
      continue;
    }
    // The empty query lists the snapshot directly. The one without matches ends up with an empty
    // list and, being degraded, gets the snapshot as well. Both are cut at 60 items.
    EXPECT_EQ(r.items.size(), 60u);
    std::map<std::string, int> per;
    for (const auto& item : r.items) {
      // The count is raised first, so a fifth item from one repository would compare 5 with 4 and
      // fail.
      EXPECT_LE(++per[item.source], 4) << item.source;
      EXPECT_EQ(item.source_url, "https://github.com/" + item.source);
    }
  }
  bj::value shown = ToJson(service_->MarketPublicSearch(Context::Background(), ""));
  EXPECT_EQ(shown.at("total"), 60);
  EXPECT_EQ(shown.at("fallback"), true);
}

// Pins the built-in rows, because other tests depend on them: at most 4 rows from each of 22
// repositories allows up to 88, enough to fill the 60 items expected above.
TEST_F(PublicDirectoryTest, TheSnapshotHasItsShape) {
  std::vector<SkilldexEntry> rows = SnapshotSkilldexEntries();
  ASSERT_EQ(rows.size(), 200u);
  std::set<std::string> sources;
  int official = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    sources.insert(rows[i].source);
    official += rows[i].official;
    EXPECT_EQ(rows[i].name, rows[i].skill_id);
    if (i > 0) {
      // Rows must come in order of falling installs; equal neighbours are allowed.
      EXPECT_LE(rows[i].installs, rows[i - 1].installs);
    }
  }
  EXPECT_EQ(sources.size(), 22u);
  EXPECT_EQ(official, 42);
}

TEST_F(PublicDirectoryTest, SearchMergesPopularAndDirectoryResults) {
  bj::array popular;
  // Six tools from one repository, two more than an empty query may show.
  for (int i = 0; i < 6; ++i) popular.push_back(Entry("acme/tools", "tool-" + std::to_string(i)));
  // This row and the next must be filtered out: one source has no slash, and the other row's skill
  // id is blank after trimming.
  popular.push_back(Entry("no-slash", "broken"));
  popular.push_back(Entry("acme/tools", "  "));
  popular.push_back(Entry("other/repo", "video-cutter"));
  ServePopular(popular);
  // One row repeats a popular entry to test merging, one is new, and one has a space in its source
  // and must be dropped.
  ServeSearch(bj::array{Entry("other/repo", "video-cutter"), Entry("third/repo", "video-maker"),
                        Entry("bad source/x", "video-bad")});

  // No query: at most 4 per repository, in the page's order, filtered.
  PublicMarketSearchResult all = service_->MarketPublicSearch(Context::Background(), "");
  std::vector<std::string> ids;
  for (const auto& item : all.items) ids.push_back(item.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"acme/tools/tool-0", "acme/tools/tool-1", "acme/tools/tool-2",
                                      "acme/tools/tool-3", "other/repo/video-cutter"}));
  EXPECT_FALSE(all.fallback);
  EXPECT_EQ(all.notice, "");

  // A query: popular matches first, then the directory's own, each once.
  PublicMarketSearchResult video = service_->MarketPublicSearch(Context::Background(), " VIDEO ");
  ids.clear();
  for (const auto& item : video.items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"other/repo/video-cutter", "third/repo/video-maker"}));
  auto searches = directory_.Requests();
  std::erase_if(searches, [](const FakeRequest& r) { return r.path != "/api/search"; });
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].query, "limit=40&q=video");
  EXPECT_EQ(searches[0].Header("Accept"), "application/json");

  // A one-character query asks the directory nothing.
  PublicMarketSearchResult one = service_->MarketPublicSearch(Context::Background(), "3");
  ASSERT_EQ(one.items.size(), 1u);
  // tool-3 is the only popular row containing a 3.
  EXPECT_EQ(one.items[0].id, "acme/tools/tool-3");
  EXPECT_EQ(Hits("/api/search"), 1u);

  // Reachable, nothing matches: no items and no notice.
  ServeSearch(bj::array{});
  PublicMarketSearchResult none = service_->MarketPublicSearch(Context::Background(), "zzzz");
  EXPECT_TRUE(none.items.empty());
  EXPECT_FALSE(none.fallback);
  EXPECT_EQ(none.notice, "");
  // Four searches and one home page request: the clock stood still, so the live list stayed in
  // memory throughout.
  EXPECT_EQ(Hits("/"), 1u);
}

TEST_F(PublicDirectoryTest, ThePopularListIsCachedSixHoursLiveAndFiveMinutesAsFallback) {
  ServePopular(bj::array{Entry("acme/tools", "one")});
  service_->MarketPublicSearch(Context::Background(), "");
  // One second short of the limit, so the list is still served from memory.
  clock_.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  service_->MarketPublicSearch(Context::Background(), "");
  EXPECT_EQ(Hits("/"), 1u);
  // The age is now exactly 6 hours. The limit is exclusive, so the next call fetches again.
  clock_.Advance(std::chrono::seconds(1));

  // The home page loses its list: the saved file stands in.
  directory_.Handle("/", [](const FakeRequest&) { return FakeResponse::Text(200, "<html/>"); });
  PublicMarketSearchResult r = service_->MarketPublicSearch(Context::Background(), "");
  EXPECT_EQ(Hits("/"), 2u);
  EXPECT_TRUE(r.fallback);
  // The row comes from the file that the first live fetch saved, not from the snapshot, which
  // would give many more items.
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].id, "acme/tools/one");
  // The fallback was stored as 5 h 55 min old, so it is now 5 h 59 min 59 s old and still valid.
  // One more second brings it to 6 hours and causes the third request.
  clock_.Advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  service_->MarketPublicSearch(Context::Background(), "");
  EXPECT_EQ(Hits("/"), 2u);
  clock_.Advance(std::chrono::seconds(1));
  service_->MarketPublicSearch(Context::Background(), "");
  EXPECT_EQ(Hits("/"), 3u);
}

// Covers the accepted and refused tag layouts, the checks on ids, and reuse from memory, from the
// search answer and from the file.
TEST_F(PublicDirectoryTest, DescriptionsAreFetchedOnceAndReadAsText) {
  directory_.Handle("/acme/tools/good", [](const FakeRequest&) {
    return FakeResponse::Text(
        200, "<head><meta  name=\"description\"\ncontent=\" Cuts &amp; joins &lt;clips&gt; \">");
  });
  // Has both attributes in the other order, which the extraction does not accept. The page is
  // fetched but gives no description.
  directory_.Handle("/acme/tools/reversed", [](const FakeRequest&) {
    return FakeResponse::Text(200, "<meta content=\"x\" name=\"description\">");
  });
  // The handler is registered under the escaped path, so it is reached only if the skill part of
  // the id is escaped in the URL.
  directory_.Handle("/acme/tools/with%20space", [](const FakeRequest&) {
    return FakeResponse::Text(200, "<meta name=\"description\" content=\"spaced\">");
  });
  const std::vector<std::string> ids = {
      "acme/tools/good", "acme/tools/reversed", "acme/tools/with space", "acme/one-slash",
      "a/b/c/d",         "bad source/x/y",      "acme/tools/missing"};
  auto about = service_->MarketPublicAbout(Context::Background(), ids);
  EXPECT_EQ(about, (std::map<std::string, std::string>{{"acme/tools/good", "Cuts & joins <clips>"},
                                                       {"acme/tools/with space", "spaced"}}));
  // Seven ids but four requests: three are refused by their form, for too few slashes, too many,
  // and a space in the source. The missing page is requested and fails.
  EXPECT_EQ(directory_.RequestCount(), 4u);

  // Described ids come from memory; the others are asked again.
  auto again = service_->MarketPublicAbout(Context::Background(), ids);
  EXPECT_EQ(again, about);
  EXPECT_EQ(Hits("/acme/tools/good"), 1u);
  // A page without a description is not remembered, so the second call asks for it again.
  EXPECT_EQ(Hits("/acme/tools/reversed"), 2u);

  // The description reaches the search answer, and the file keeps it.
  ServePopular(bj::array{Entry("acme/tools", "good")});
  PublicMarketSearchResult r = service_->MarketPublicSearch(Context::Background(), "");
  ASSERT_EQ(r.items.size(), 1u);
  // The search requested no skill page for this; it found the description in the cache shared by
  // both calls.
  EXPECT_EQ(r.items[0].description, "Cuts & joins <clips>");
  std::ifstream in(dir_.path() / "skill-market" / "skilldex-about.json");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(stored.find("Cuts & joins"), std::string::npos);
}

// Ten pages are requested while the handlers record how many are open at the same moment. Holding
// the first ones back makes the overlap certain instead of a matter of timing.
TEST_F(PublicDirectoryTest, AtMostSixDescriptionsAreFetchedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0, most = 0, arrived = 0;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "acme/tools/s" + std::to_string(i);
    ids.push_back(id);
    directory_.Handle("/" + id, [&](const FakeRequest&) {
      // Guards the three counters. Waiting on the condition variable releases it, so further
      // requests can enter while earlier ones are held.
      std::unique_lock lock(mu);
      most = std::max(most, ++inflight);
      // Does not go down again, unlike inflight. The last four pages may never see six open at
      // once, so this count is what lets them through.
      ++arrived;
      cv.notify_all();
      // The first pages are held until six are asked for at once; those
      // asked for later (after one of the six was answered) go at once.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return inflight >= 6 || arrived > 6; });
      --inflight;
      return FakeResponse::Text(200, "<meta name=\"description\" content=\"d\">");
    });
  }
  auto about = service_->MarketPublicAbout(Context::Background(), ids);
  EXPECT_EQ(about.size(), 10u);
  std::lock_guard lock(mu);
  // Tests both directions: fewer than six would mean the fetches do not overlap fully, more that
  // the limit is not kept.
  EXPECT_EQ(most, 6);
}

TEST_F(PublicDirectoryTest, TheDescriptionFileKeepsTheNewestTenThousand) {
  bj::object full;
  // Fills the file to its limit, with s0 written first and therefore the oldest.
  for (int i = 0; i < 10000; ++i) full["old/repo/s" + std::to_string(i)] = "d";
  fs::create_directories(dir_.path() / "skill-market");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service loads it. It must be written before the first call, as the cache reads it only once.
  std::ofstream(dir_.path() / "skill-market" / "skilldex-about.json") << WriteJson(full);
  directory_.Handle("/acme/tools/new", [](const FakeRequest&) {
    return FakeResponse::Text(200, "<meta name=\"description\" content=\"fresh\">");
  });
  auto about = service_->MarketPublicAbout(Context::Background(), {"acme/tools/new"});
  EXPECT_EQ(about.at("acme/tools/new"), "fresh");
  std::ifstream in(dir_.path() / "skill-market" / "skilldex-about.json");
  auto stored = ParseJsonObject(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(stored);
  // 10000 loaded and one added makes 10001, so one id has to go. It is s0, the oldest, while s1
  // and the new id remain.
  EXPECT_EQ(stored->size(), 10000u);
  EXPECT_FALSE(stored->contains("old/repo/s0"));
  EXPECT_TRUE(stored->contains("old/repo/s1"));
  EXPECT_TRUE(stored->contains("acme/tools/new"));
}

}  // namespace
}  // namespace zolvex::skills
