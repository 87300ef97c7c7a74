/*
 * Exercises the record layer end to end against a real SQLite file: declarations become tables,
 * records go in and come back, and the same records are converted to and from JSON. Three fixture
 * records feed the tests. Shelf and Book are joined by a foreign key, and Note carries a custom
 * field type and a JSON hook. Tests that store books first create both tables and one shelf,
 * because the foreign key refuses a book whose shelf is absent. They then start from one fully
 * filled Book and change only the fields under test. Expected schema dumps, JSON texts and error
 * texts are written out literally, so changing a fixture declaration means changing those literals
 * too.
 */
#include "store/sqldb/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "store/sqldb/drop_test_support.h"
#include "store/sqldb/query.h"
#include "store/sqldb/schema.h"

namespace zolvex::sqldb::fixture {

using sqldb::tag_invoke;

// The parent side of the foreign key from Book, kept to two text columns so that it also serves as
// the base for small throwaway declarations.
struct Shelf {
  std::string id;
  std::string label;
  static const TableDef& Table();
};

// Mixes plain and optional fields of the supported kinds. The initialisers of `revision` and
// `status` repeat the SQL defaults in the table declaration, so a default-constructed Book and an
// old row given those columns later hold the same values.
struct Book {
  std::string id;
  std::string shelf_id;
  std::string title;
  int pages = 0;
  int64_t revision = 1;
  double price = 0;
  bool lent = false;
  TimePoint added_at{};
  Date bought{};
  std::optional<std::string> note;
  std::optional<TimePoint> deleted_at;
  std::optional<int64_t> rating;
  std::string api_key;
  std::string status = "pending";
  static const TableDef& Table();
};

const TableDef& Shelf::Table() {
  // A function-local static is built once, on the first call, and lives until the program ends, so
  // the returned reference can be kept. C++ makes that first initialisation thread-safe.
  static const TableDef t = Define<Shelf>("shelves", {
                                                         Col<&Shelf::id>("id").PrimaryKey(),
                                                         Col<&Shelf::label>("label"),
                                                     });
  return t;
}

const TableDef& Book::Table() {
  // Column order matters here: it fixes the order of the schema dump, of the JSON members and of
  // the columns a top-up adds. Defaults are SQL literals, so a text default carries its own single
  // quotes. The unique index covers only rows whose `deleted_at` is NULL, so a shelf may hold
  // several deleted books of one title but a single live one.
  static const TableDef t = Define<Book>(
      "books",
      {
          Col<&Book::id>("id").PrimaryKey(),
          Col<&Book::shelf_id>("shelf_id").Index().References("shelves", "id", OnDelete::kRestrict),
          Col<&Book::title>("title").NotNull(),
          Col<&Book::pages>("pages").OmitEmpty(),
          Col<&Book::revision>("revision").NotNull().Default("1"),
          Col<&Book::price>("price"),
          Col<&Book::lent>("lent").OmitEmpty(),
          Col<&Book::added_at>("added_at"),
          Col<&Book::bought>("bought"),
          Col<&Book::note>("note").OmitEmpty(),
          Col<&Book::deleted_at>("deleted_at", kNoJson).Index(),
          Col<&Book::rating>("rating"),
          Col<&Book::api_key>("api_key", kNoJson),
          Col<&Book::status>("status").NotNull().Default("'pending'"),
      },
      {
          Index("idx_books_shelf_title", {"shelf_id", "title"})
              .Unique()
              .Where("deleted_at IS NULL"),
          Index("idx_books_status_added", {"status", "added_at"}),
          Index("idx_books_rating_added", {"rating", "added_at"}).Descending({"rating"}),
      });
  return t;
}

// A record with a field of its own operations (a JSON document kept as
// text) and members its hooks add.
struct Note {
  std::string id;
  std::string body_json;
  // Not a column, so it is never stored in the table; it reaches the JSON through the write hook
  // alone.
  std::vector<std::string> tags;
  static const TableDef& Table();
};

// Starts from the plain string operations and replaces only the JSON writing, so binding, reading
// and the empty test still treat the field as text. The table is static because a Column keeps
// just the pointer to it.
const FieldOps* DocumentOps() {
  static const FieldOps ops = [] {
    FieldOps o = *FieldOpsFor<std::string>();
    o.to_json = [](const void* f, json::value* out) {
      // Text that does not parse becomes JSON null instead of failing, since `to_json` has no way
      // to return an error.
      auto v = ParseJson(*static_cast<const std::string*>(f));
      *out = v ? std::move(*v) : json::value(nullptr);
    };
    return o;
  }();
  return &ops;
}

const TableDef& Note::Table() {
  static const TableDef t =
      Define<Note>("notes",
                   {
                       Col<&Note::id>("id").PrimaryKey(),
                       Col<&Note::body_json>("body_json", "body", DocumentOps()),
                   },
                   {}, JsonHooks{.write = [](const void* rec, json::object& out) {
                     // Runs after the columns have been written and adds one more member to the
                     // same object. An empty list still gives "tags":[].
                     json::array tags;
                     for (const std::string& t : static_cast<const Note*>(rec)->tags)
                       tags.emplace_back(t);
                     out["tags"] = std::move(tags);
                   }});
  return t;
}

}  // namespace zolvex::sqldb::fixture

namespace zolvex::sqldb {
namespace {

using fixture::Book;
using fixture::Note;
using fixture::Shelf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Dereferences the parse result directly, so the argument must be a valid time text; meant for
// literals in the tests.
TimePoint At(const char* text) { return *ParseTime(text); }

// Each test gets its own fixture object, and with it a new database, so rows never carry over from
// one test to the next.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::Open((dir_ / "r.db").string());
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use `db_`
    // without checking it.
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // SQLite leaves foreign key enforcement off by default and the setting belongs to the
    // connection. Without enforcement the orphan insert and the refused shelf delete would both
    // succeed.
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys = ON"));
  }
  // Shelf "s1" has to exist before any book from Full() is inserted. A failed assertion in here
  // returns from this helper only; the calling test carries on.
  void CreateAll() {
    ASSERT_TRUE(CreateTable(*db_, Shelf::Table()));
    ASSERT_TRUE(CreateTable(*db_, Book::Table()));
    ASSERT_TRUE(Insert(*db_, Shelf{"s1", "first"}));
  }
  // A live book on shelf "s1" with every field set except `deleted_at`. Two unchanged copies
  // cannot both be stored: they clash on the id, and under different ids still clash on (shelf_id,
  // title) while neither is deleted.
  static Book Full() {
    Book b;
    b.id = "b1";
    b.shelf_id = "s1";
    // Non-ASCII text and both kinds of quote, so the value passes through SQL binding and JSON
    // escaping in the same tests.
    b.title = "三体 \"quoted\" 'single'";
    b.pages = 302;
    b.revision = 4;
    b.price = 12.5;
    b.lent = true;
    // All nine fraction digits are used; a store or JSON form that kept only microseconds would
    // lose the final 789 and fail the comparison.
    b.added_at = At("2026-03-29 01:30:00.123456789+00:00");
    // 2024 is a leap year, so this day is valid; the same day in 2023 is used later as a refused
    // date.
    b.bought = Date{2024, 2, 29};
    b.note = "signed";
    b.deleted_at = std::nullopt;
    b.rating = 5;
    b.api_key = "sk-secret";
    b.status = "ready";
    return b;
  }
  // Compares field by field with non-fatal checks, so one run reports every difference. A field
  // added to Book has to be added here as well, or a mismatch in it goes unnoticed.
  static void ExpectSame(const Book& a, const Book& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.shelf_id, b.shelf_id);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.pages, b.pages);
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_EQ(a.price, b.price);
    EXPECT_EQ(a.lent, b.lent);
    EXPECT_EQ(a.added_at, b.added_at);
    EXPECT_EQ(a.bought, b.bought);
    EXPECT_EQ(a.note, b.note);
    EXPECT_EQ(a.deleted_at, b.deleted_at);
    EXPECT_EQ(a.rating, b.rating);
    EXPECT_EQ(a.api_key, b.api_key);
    EXPECT_EQ(a.status, b.status);
  }

  // Members are destroyed in reverse order of declaration, so `db_` goes first, while the
  // directory object that holds its file is still alive.
  testing::TempDir dir_;
  std::unique_ptr<Db> db_;
};

TEST_F(RecordTest, DeclarationsGiveTheSchema) {
  ASSERT_TRUE(Book::Table().Validate());
  CreateAll();
  ASSERT_TRUE(CreateTable(*db_, Book::Table()));  // again: nothing changes
  auto dump = DumpSchema(*db_);
  ASSERT_TRUE(dump) << dump.error().Text();
  // Columns come in declaration order, tables and indexes by name. An optional field has the same
  // SQL type as its plain form and merely lacks "not null". SQLite adds the sqlite_autoindex
  // entries itself, because a primary key that is not INTEGER needs an index of its own.
  EXPECT_EQ(*dump,
            "table books\n"
            "  column id text key 1\n"
            "  column shelf_id text\n"
            "  column title text not null\n"
            "  column pages integer\n"
            "  column revision integer not null default 1\n"
            "  column price real\n"
            "  column lent numeric\n"
            "  column added_at datetime\n"
            "  column bought date\n"
            "  column note text\n"
            "  column deleted_at datetime\n"
            "  column rating integer\n"
            "  column api_key text\n"
            "  column status text not null default 'pending'\n"
            "  index idx_books_deleted_at (deleted_at)\n"
            "  index idx_books_rating_added (rating desc, added_at)\n"
            "  index idx_books_shelf_id (shelf_id)\n"
            "  index idx_books_shelf_title unique (shelf_id, title) where deleted_at IS NULL\n"
            "  index idx_books_status_added (status, added_at)\n"
            "  index sqlite_autoindex_books_1 unique (id)\n"
            "  foreign key shelf_id -> shelves.id on delete RESTRICT\n"
            "table shelves\n"
            "  column id text key 1\n"
            "  column label text\n"
            "  index sqlite_autoindex_shelves_1 unique (id)\n");
}

TEST_F(RecordTest, InsertAndReadBackEveryFieldType) {
  CreateAll();
  Book b = Full();
  ASSERT_TRUE(Insert(*db_, b));
  auto got = Get<Book>(*db_, {"b1"});
  ASSERT_TRUE(got) << got.error().Text();
  ExpectSame(*got, b);

  // Reads the raw stored values, which a round trip through the record layer could not show: if
  // writing and reading shared the same mistake, the record would still compare equal.
  auto stored = db_->QueryRows("SELECT added_at, bought, lent, typeof(deleted_at) FROM books");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rows[0][0].AsText(), "2026-03-29 01:30:00.123456789+00:00");
  EXPECT_EQ(stored->rows[0][1].AsText(), "2024-02-29");
  EXPECT_EQ(stored->rows[0][2].AsInt(), 1);
  EXPECT_EQ(stored->rows[0][3].AsText(), "null");

  // A key with no row is an error of its own kind, not an empty record, so callers can tell it
  // from a real database failure.
  auto missing = Get<Book>(*db_, {"nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoRows));
  EXPECT_TRUE(IsUniqueViolation(Insert(*db_, b).error()));
}

TEST_F(RecordTest, EmptyOptionalsAreNullAndNonEmptyOnesAreValues) {
  CreateAll();
  Book b = Full();
  // Empties two optionals that Full() sets and sets the one it leaves empty, so each of the three
  // is seen in its other state. typeof tells a true NULL from an empty text or a zero.
  b.note.reset();
  b.rating.reset();
  b.deleted_at = At("2026-01-01 00:00:00+00:00");
  ASSERT_TRUE(Insert(*db_, b));
  auto types = db_->QueryRows("SELECT typeof(note), typeof(rating), typeof(deleted_at) FROM books");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->rows[0][0].AsText(), "null");
  EXPECT_EQ(types->rows[0][1].AsText(), "null");
  EXPECT_EQ(types->rows[0][2].AsText(), "text");
  auto got = Get<Book>(*db_, {"b1"});
  ASSERT_TRUE(got);
  ExpectSame(*got, b);
}

TEST_F(RecordTest, UpdateByKeyWritesAllOrNamedColumns) {
  CreateAll();
  Book b = Full();
  ASSERT_TRUE(Insert(*db_, b));

  Book changed = b;
  changed.title = "new";
  // Emptied values must be written too: the note becomes NULL and pages becomes 0. An update that
  // skipped empty fields would leave "signed" and 302 in the row.
  changed.note.reset();
  changed.pages = 0;
  auto n = Update(*db_, changed);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ExpectSame(*Get<Book>(*db_, {"b1"}), changed);

  Book partial = changed;
  // Differs from the stored title but is not named in the update, so the row must keep "new".
  partial.title = "only the status moves";
  partial.status = "done";
  ASSERT_EQ(*UpdateColumns(*db_, partial, {"status"}), 1);
  auto got = Get<Book>(*db_, {"b1"});
  EXPECT_EQ(got->status, "done");
  EXPECT_EQ(got->title, "new");

  Book ghost = b;
  ghost.id = "ghost";
  // An update that matches no row succeeds with a count of 0, so callers must look at the count to
  // learn whether the row existed.
  EXPECT_EQ(*Update(*db_, ghost), 0);
  EXPECT_FALSE(UpdateColumns(*db_, partial, {"no_such_column"}));
  // A key column may not be among the columns to write: the key selects the row, and naming it is
  // an error.
  EXPECT_FALSE(UpdateColumns(*db_, partial, {"id"}));
}

TEST_F(RecordTest, UpsertOnKeyAndOnPartialUniqueIndex) {
  CreateAll();
  Book b = Full();
  // The first call finds no row and inserts; the second meets the same id and overwrites the
  // title.
  ASSERT_TRUE(Upsert(*db_, b));
  b.title = "second";
  ASSERT_TRUE(Upsert(*db_, b));
  EXPECT_EQ(Get<Book>(*db_, {"b1"})->title, "second");

  // Same live (shelf, title) under a new id: the existing row is updated in
  // place, keeping its id, and only the listed column changes.
  Book twin = b;
  // The new id avoids a primary key clash, so the only conflict left is on the partial unique
  // index, which applies because `deleted_at` is empty.
  twin.id = "b2";
  twin.status = "twin";
  twin.pages = 1;
  ASSERT_TRUE(Upsert(*db_, twin, {"idx_books_shelf_title", {"status"}}));
  auto all = Query<Book>().All(*db_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, "b1");
  EXPECT_EQ((*all)[0].status, "twin");
  // The twin carries 1 here, but only "status" was listed for overwriting, so the stored 302
  // stays.
  EXPECT_EQ((*all)[0].pages, 302);

  EXPECT_FALSE(Upsert(*db_, twin, {"idx_books_status_added", {}}));  // not unique
}

TEST_F(RecordTest, UniqueIndexesAndForeignKeysRefuse) {
  CreateAll();
  Book b = Full();
  ASSERT_TRUE(Insert(*db_, b));
  Book same = b;
  same.id = "b2";
  Status dup = Insert(*db_, same);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  // SQLite names the columns of the violated index in this message, not the index itself.
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: books.shelf_id, books.title");

  // Once the first is soft-deleted the partial index lets the title back in.
  b.deleted_at = At("2026-01-02 00:00:00+00:00");
  // Once `deleted_at` is set, the row no longer meets the index condition and leaves the index,
  // which frees its (shelf_id, title) pair for "b2".
  ASSERT_EQ(*UpdateColumns(*db_, b, {"deleted_at"}), 1);
  ASSERT_TRUE(Insert(*db_, same));

  Book orphan = Full();
  orphan.id = "b3";
  // The changed shelf also makes the (shelf_id, title) pair new, so the foreign key is the only
  // constraint this insert can break.
  orphan.shelf_id = "no shelf";
  Status fk = Insert(*db_, orphan);
  ASSERT_FALSE(fk);
  EXPECT_TRUE(IsForeignKeyViolation(fk.error()));

  // Deleting goes by the key alone, so the blank label does not matter. Two books still point at
  // "s1", and the RESTRICT rule refuses to remove it.
  auto del = Delete(*db_, Shelf{"s1", ""});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(IsForeignKeyViolation(del.error()));
  EXPECT_EQ(*Query<Shelf>().Count(*db_), 1);
}

TEST_F(RecordTest, TopUpAddsMissingColumnsAndIndexesAndKeepsData) {
  // An older file: fewer columns, an extra column this build no longer
  // declares, one index of its own.
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE books (id text, shelf_id text, title text NOT NULL, legacy text, "
                "PRIMARY KEY (id))"));
  ASSERT_TRUE(db_->Exec("CREATE INDEX idx_books_legacy ON books (legacy)"));
  // The tables of CreateAll are absent in this test. The hand-made table has no foreign key, so
  // shelf 's' need not exist.
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO books (id, shelf_id, title, legacy) VALUES ('old', 's', 'kept', 'x')"));

  auto report = TopUp(*db_, Book::Table());
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_FALSE(report->created);
  // Of the 14 declared columns the old table has three (id, shelf_id, title), so 11 are added, in
  // declaration order. Indexes follow the order of TableDef::indexes(): the named ones first, then
  // the single-column ones.
  EXPECT_THAT(report->added_columns,
              ElementsAre("pages", "revision", "price", "lent", "added_at", "bought", "note",
                          "deleted_at", "rating", "api_key", "status"));
  EXPECT_THAT(report->added_indexes,
              ElementsAre("idx_books_shelf_title", "idx_books_status_added",
                          "idx_books_rating_added", "idx_books_shelf_id", "idx_books_deleted_at"));

  auto old = Get<Book>(*db_, {"old"});
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->title, "kept");
  EXPECT_EQ(old->revision, 1);        // declared default
  EXPECT_EQ(old->status, "pending");  // declared default
  // This column has neither NOT NULL nor a default, yet the old row still reads as a Book, with
  // the zero time in the field.
  EXPECT_EQ(old->added_at, TimePoint{});
  EXPECT_FALSE(old->note);
  auto legacy = db_->QueryValue("SELECT legacy FROM books WHERE id = 'old'");
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_EQ((*legacy)->AsText(), "x");
  auto indexes = TableIndexes(*db_, "books");
  ASSERT_TRUE(indexes);
  // A top-up only adds: a column or index that the declaration does not know stays in the table
  // with its data.
  bool legacy_index = false;
  for (const auto& i : *indexes) legacy_index |= i.name == "idx_books_legacy";
  EXPECT_TRUE(legacy_index);

  // A second run finds nothing left to add, so the top-up can be repeated on a file that is
  // already current.
  auto again = TopUp(*db_, Book::Table());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->added_columns.empty());
  EXPECT_TRUE(again->added_indexes.empty());

  auto fresh = TopUp(*db_, Shelf::Table());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created);
}

TEST_F(RecordTest, NotNullColumnWithoutDefaultGetsTheZeroValue) {
  // SQLite refuses to add a NOT NULL column without a non-null default, so the definition supplies
  // the zero value of the column kind. A declared default takes precedence, which is why `flag`
  // gets 1 and not 0.
  Column text = Col<&Book::title>("title").NotNull();
  Column count = Col<&Book::pages>("pages").NotNull();
  Column when = Col<&Book::added_at>("added_at").NotNull();
  Column flag = Col<&Book::lent>("lent").NotNull().Default("1");
  EXPECT_EQ(AddColumnDefinition(text), "text NOT NULL DEFAULT ''");
  EXPECT_EQ(AddColumnDefinition(count), "integer NOT NULL DEFAULT 0");
  EXPECT_EQ(AddColumnDefinition(when), "datetime NOT NULL DEFAULT '1970-01-01 00:00:00+00:00'");
  EXPECT_EQ(AddColumnDefinition(flag), "numeric NOT NULL DEFAULT 1");
}

TEST_F(RecordTest, JsonLeavesOutEmptyAndSecretFields) {
  Book b = Full();
  // `api_key` is absent although it is set, because its key is kNoJson. The time changes from the
  // stored form, with a space and "+00:00", to the "T...Z" form.
  EXPECT_EQ(WriteJson(ToJson(b)),
            R"({"id":"b1","shelfId":"s1","title":"三体 \"quoted\" 'single'","pages":302,)"
            R"("revision":4,"price":12.5,"lent":true,"addedAt":"2026-03-29T01:30:00.123456789Z",)"
            R"("bought":"2024-02-29","note":"signed","rating":5,"status":"ready"})");

  Book empty;
  empty.id = "e";
  // Pages, lent and note are empty and marked OmitEmpty, so they vanish. Rating is an empty
  // optional without that mark and becomes null; other empty fields are written as they are.
  // value_from finds the conversion through the tag_invoke that the fixture namespace brings in.
  EXPECT_EQ(WriteJson(json::value_from(empty)),
            R"({"id":"e","shelfId":"","title":"","revision":1,"price":0,)"
            R"("addedAt":"1970-01-01T00:00:00Z","bought":"1970-01-01","rating":null,)"
            R"("status":"pending"})");

  auto back = FromJson<Book>(ToJson(b));
  ASSERT_TRUE(back) << back.error().Text();
  Book expect = b;
  // `deleted_at` is not in the JSON either, but it is empty in `b`, so only the key has to be
  // cleared for the comparison.
  expect.api_key.clear();  // never serialised
  ExpectSame(*back, expect);

  auto parsed = ParseJson(R"({"id":"x","rating":null,"note":null,"title":null})");
  auto nulls = FromJson<Book>(*parsed);
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->rating);
  // Null leaves a field that is not optional unchanged, and FromJson starts from a fresh record,
  // so the title is still "".
  EXPECT_EQ(nulls->title, "");

  struct Bad {
    const char* text;
    const char* error;
  };
  // Errors name the JSON key, not the column ("addedAt", not "added_at"). Input that is no object
  // has no key to name, so the message gives the table.
  for (const Bad& c :
       {Bad{R"({"pages":"many"})", "json: pages: expected an integer"},
        Bad{R"({"addedAt":"yesterday"})", "json: addedAt: invalid time text: yesterday"},
        Bad{R"({"bought":"2023-02-29"})", "json: bought: invalid date text: 2023-02-29"},
        Bad{R"([1])", "json: books: expected an object"}}) {
    auto r = FromJson<Book>(*ParseJson(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(RecordTest, QueryBuilderFiltersOrdersAndPages) {
  CreateAll();
  // Gives b0 to b4 with pages 0, 10, 20, 30, 40 and status even, odd, even, odd, even; only b3 has
  // no note. Titles must differ, since all five are live on one shelf.
  for (int i = 0; i < 5; ++i) {
    Book b = Full();
    b.id = "b" + std::to_string(i);
    b.title = "t" + std::to_string(i);
    b.pages = 10 * i;
    b.status = i % 2 ? "odd" : "even";
    b.note = i == 3 ? std::nullopt : std::optional<std::string>("n");
    ASSERT_TRUE(Insert(*db_, b));
  }
  auto ids = [](const Result<std::vector<Book>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const Book& b : *r) out.push_back(b.id);
    }
    return out;
  };
  EXPECT_THAT(ids(Query<Book>().Where("status", "even").OrderByDesc("pages").All(*db_)),
              ElementsAre("b4", "b2", "b0"));
  // b3 matches through its missing note and b4 through its 40 pages; either condition is enough.
  EXPECT_THAT(
      ids(Query<Book>().Where(AnyOf({IsNull("note"), Ge("pages", 40)})).OrderBy("id").All(*db_)),
      ElementsAre("b3", "b4"));
  EXPECT_THAT(ids(Query<Book>().Where(In("id", {"b1", "b2", "zz"})).OrderBy("id").All(*db_)),
              ElementsAre("b1", "b2"));
  // An empty list is a valid filter that matches no row.
  EXPECT_THAT(ids(Query<Book>().Where(In("id", {})).All(*db_)), ElementsAre());
  // In page order b0 is skipped by the offset, and the limit then takes b1 and b2.
  EXPECT_THAT(ids(Query<Book>().OrderBy("pages").Limit(2).Offset(1).All(*db_)),
              ElementsAre("b1", "b2"));
  // First breaks ties by the key.
  EXPECT_EQ(Query<Book>().Where("status", "odd").OrderBy("status").First(*db_)->id, "b1");
  EXPECT_EQ(*Query<Book>().Where(Lt("pages", 25)).Count(*db_), 3);

  // Changes b1 and b3. The next line deletes the same two by their new status, which leaves three
  // rows and makes the final lookup of b1 find nothing.
  EXPECT_EQ(*Query<Book>().Where("status", "odd").Set("status", "changed").Update(*db_), 2);
  EXPECT_EQ(*Query<Book>().Where("status", "changed").Delete(*db_), 2);
  EXPECT_EQ(*Query<Book>().Count(*db_), 3);
  EXPECT_TRUE(Query<Book>().Where("id", "b1").First(*db_).error().Is(kErrNoRows));
}

TEST_F(RecordTest, QueryBuilderBindsHostileTextAsData) {
  CreateAll();
  Book b = Full();
  // Pasted into the SQL text, this would close the quote and make the condition true for every
  // row. Bound as a value it equals just the one title, so the query must return one row out of
  // two.
  b.title = "x' OR '1'='1";
  ASSERT_TRUE(Insert(*db_, b));
  Book other = Full();
  other.id = "b2";
  other.title = "plain";
  ASSERT_TRUE(Insert(*db_, other));
  auto hit = Query<Book>().Where("title", "x' OR '1'='1").All(*db_);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ((*hit)[0].id, "b1");
  EXPECT_EQ(Query<Book>().Where("title", "' OR 1=1 --").All(*db_)->size(), 0u);
  EXPECT_EQ(*Query<Book>().Where("id", "b2'; DELETE FROM books; --").Delete(*db_), 0);
  EXPECT_EQ(*Query<Book>().Count(*db_), 2);

  // Receives the values in the order of the placeholders: the title first, then the limit, which
  // is bound as well and not written into the text.
  std::vector<Value> args;
  auto sql = Query<Book>().Where("title", "x' OR '1'='1").Limit(3).SelectSql(args);
  ASSERT_TRUE(sql);
  EXPECT_THAT(*sql, HasSubstr("WHERE \"title\" = ? LIMIT ?"));
  EXPECT_THAT(*sql, ::testing::Not(HasSubstr("OR '1'")));
  EXPECT_THAT(args, ElementsAre(Value("x' OR '1'='1"), Value(3)));
}

TEST_F(RecordTest, QueryBuilderRefusesUndeclaredColumns) {
  CreateAll();
  ASSERT_TRUE(Insert(*db_, Full()));
  // Column names cannot be bound as parameters, so the builder has to compare them with the
  // declaration before they enter the SQL.
  const std::string evil = "1=1 OR title";
  struct Case {
    const char* what;
    // The queries yield different result types; wrapping each one in Drop gives them all this one
    // signature, so a single loop can run them.
    std::function<Status()> run;
  };
  Case cases[] = {
      {"where", [&] { return Drop(Query<Book>().Where(evil, "x").All(*db_)); }},
      {"order", [&] { return Drop(Query<Book>().OrderBy("title; DROP TABLE books").All(*db_)); }},
      {"null test", [&] { return Drop(Query<Book>().Where(IsNull("legacy")).Count(*db_)); }},
      {"set", [&] { return Drop(Query<Book>().Set("title = 'x', status", "y").Update(*db_)); }},
      {"delete",
       [&] {
         // The first alternative is valid and would match the stored book. One undeclared name
         // must refuse the whole statement, and the read at the end confirms the row is still
         // there.
         return Drop(Query<Book>().Where(AnyOf({Eq("id", "b1"), Eq(evil, 1)})).Delete(*db_));
       }},
  };
  for (Case& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st) << c.what;
    EXPECT_THAT(st.error().Text(), HasSubstr("unknown column")) << c.what;
  }
  auto still = Get<Book>(*db_, {"b1"});
  ASSERT_TRUE(still);
  ExpectSame(*still, Full());
}

TEST_F(RecordTest, ValidateFindsBrokenDeclarations) {
  struct Case {
    const char* name;
    // A broken declaration can still be constructed; the fault is reported by Validate().
    TableDef table;
    const char* error;
  };
  // Each case breaks one rule and keeps the others. In "twice" the second column gets its own JSON
  // key "x", so the repeated column name is the only clash; "json" does the reverse, with two
  // names sharing key "k". "owner" uses a Book member in a Shelf table, which compiles because the
  // member's class is only compared at run time.
  Case cases[] = {
      {"no key", Define<Shelf>("a", {Col<&Shelf::id>("id")}), "table a: no primary key"},
      {"twice",
       Define<Shelf>("b", {Col<&Shelf::id>("id").PrimaryKey(), Col<&Shelf::label>("id", "x")}),
       "table b: column id declared twice"},
      {"index", Define<Shelf>("c", {Col<&Shelf::id>("id").PrimaryKey()}, {Index("i", {"nope"})}),
       "table c: index i names undeclared column nope"},
      {"descending",
       Define<Shelf>("f", {Col<&Shelf::id>("id").PrimaryKey(), Col<&Shelf::label>("label")},
                     {Index("j", {"label"}).Descending({"id"})}),
       "table f: index j orders a column it does not hold: id"},
      {"json",
       Define<Shelf>("d", {Col<&Shelf::id>("id", "k").PrimaryKey(), Col<&Shelf::label>("l", "k")}),
       "table d: JSON key k used twice"},
      {"owner", Define<Shelf>("e", {Col<&Book::id>("id").PrimaryKey()}),
       "table e: column id belongs to another record"},
  };
  for (const Case& c : cases) {
    Status st = c.table.Validate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST_F(RecordTest, CompositeKeysFollowTheirPositions) {
  struct Pair {
    std::string a, b;
    int n = 0;
    static const TableDef& Table() {
      // Column `a` is declared first but takes key position 2, so declaration order and key order
      // differ and a mix-up between them shows.
      static const TableDef t = Define<Pair>(
          "pairs",
          {Col<&Pair::a>("a").PrimaryKey(2), Col<&Pair::b>("b").PrimaryKey(1), Col<&Pair::n>("n")});
      return t;
    }
  };
  ASSERT_TRUE(Pair::Table().Validate());
  ASSERT_TRUE(CreateTable(*db_, Pair::Table()));
  ASSERT_TRUE(Insert(*db_, Pair{"x", "y", 1}));
  ASSERT_TRUE(Upsert(*db_, Pair{"x", "y", 2}));
  // The record holds a = "x" and b = "y"; lookups take values in key order, so "y" comes first.
  auto got = Get<Pair>(*db_, {"y", "x"});  // key order: b, a
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->n, 2);
  auto columns = TableColumns(*db_, "pairs");
  ASSERT_TRUE(columns);
  EXPECT_EQ((*columns)[0].primary_key, 2);
  EXPECT_EQ((*columns)[1].primary_key, 1);
  // One value for a two-column key is not treated as a prefix search: it fails although a row with
  // b = "y" exists.
  EXPECT_FALSE(Get<Pair>(*db_, {"y"}));
}

// The record's JSON text written straight from its fields is the text of
// its value written with sorted keys, for every field type, the texts JSON
// escapes, members of the caller's among the columns (one replacing a
// column) and a record whose own operations and hooks build values.
TEST_F(RecordTest, SortedJsonTextIsTheValueWrittenWithSortedKeys) {
  Book hostile = Full();
  // Mixes characters with short JSON escapes, a control character without one, HTML characters, a
  // Unicode line separator and a byte that is not valid UTF-8.
  hostile.title = std::string("tab\there \\ \"q\" <b>&amp; \x01 \b\f line\u2028sep bad\xff byte");
  hostile.note = std::nullopt;
  hostile.rating = std::nullopt;
  // The sum is not exactly 0.3 in binary floating point and needs 17 significant digits to be
  // written without loss.
  hostile.price = 0.1 + 0.2;
  // One past the range in which a double holds every integer; a detour through double would change
  // the last digit.
  hostile.revision = -9007199254740993;
  Book empty;
  empty.id = "e";
  struct Member {
    const char* key;
    const char* json;
  };
  // Values are JSON texts, so strings bring their own quotes. "pa" is a prefix of "pages" and
  // "shelfIdX" extends "shelfId", which tests the ordering of keys that share a beginning. "pages"
  // and "note" replace a column in some books and add a member in those that leave the field out.
  const std::vector<std::vector<Member>> member_sets = {
      {},
      {{"zzz", "[1,{\"a\":1,\"b\":2}]"}, {"aaa", "null"}, {"note", "\"between\""}},
      {{"pages", "\"replaced\""}, {"pa", "1"}, {"title", "{}"}, {"shelfIdX", "true"}},
      // More members than the writer keeps at hand, one key given twice.
      {{"m6", "6"},
       {"m2", "2"},
       {"m5", "5"},
       {"id", "\"own\""},
       {"m2", "\"later\""},
       {"m1", "1"},
       {"m4", "4"}},
  };
  for (const Book& b : {Full(), hostile, empty}) {
    for (const auto& set : member_sets) {
      json::value v = ToJson(b);
      std::vector<JsonMember> members;
      for (const Member& m : set) {
        // Builds the expected value by plain assignment, so a member replaces a column of the same
        // key and, for the repeated "m2", the later value wins. The direct writer has to follow
        // the same rule.
        v.as_object()[m.key] = *ParseJson(m.json);
        members.push_back({m.key, [json = m.json](std::string& out) { out += json; }});
      }
      // Text already in the buffer must survive, since the writer appends.
      std::string text = "prefix:";
      AppendSortedJson(text, b, members);
      EXPECT_EQ(text, "prefix:" + WriteJson(v, {.sort_keys = true})) << b.id << " " << set.size();
    }
  }

  // The document's keys are out of order, so sorting has to reach inside the value made by the
  // field's own operations, not just the record's top level.
  Note n{"n1", R"({"z":1,"a":[true]})", {"x", "y"}};
  const JsonMember after[] = {{"id", [](std::string& out) { out += "7"; }},
                              {"more", [](std::string& out) { out += "[]"; }}};
  json::value v = ToJson(n);
  v.as_object()["id"] = 7;
  v.as_object()["more"] = json::array();
  std::string text;
  AppendSortedJson(text, n, after);
  EXPECT_EQ(text, WriteJson(v, {.sort_keys = true}));
  // The literal pins the result itself; the comparison above would also pass if both writers made
  // the same mistake.
  EXPECT_EQ(text, R"({"body":{"a":[true],"z":1},"id":7,"more":[],"tags":["x","y"]})");
}

TEST(DerivedJsonKeyTest, ColumnNameBecomesLowerCamelCase) {
  // In "part_2_of_3" each underscore goes and the next character is upper-cased: "2" stays, "o"
  // becomes "O", "3" stays, which gives "part2Of3".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"id", "id"},
      {"created_at", "createdAt"},
      {"source_url", "sourceUrl"},  // acronyms stay one capital
      {"definition_json", "definitionJson"},
      {"sha256", "sha256"},         // digits stay as written
      {"part_2_of_3", "part2Of3"},  // nothing to capitalise after "_"
      {"x_y_z", "xYZ"},
  };
  for (const auto& [column, key] : cases) EXPECT_EQ(DerivedJsonKey(column), key) << column;
}

TEST(DerivedJsonKeyTest, EachFormOfColTakesItsKey) {
  // The type of the second argument selects the overload: text is taken as the JSON key, while a
  // FieldOps pointer leaves the key to be derived from the column name, here "bookStatus" and not
  // the member's name "status".
  EXPECT_EQ(Col<&Book::added_at>("added_at").json_key, "addedAt");
  EXPECT_EQ(Col<&Book::api_key>("api_key", kNoJson).json_key, "");
  EXPECT_EQ(Col<&Book::title>("title", "Title").json_key, "Title");
  const FieldOps* ops = FieldOpsFor<std::string>();
  Column own = Col<&Book::status>("book_status", ops);
  EXPECT_EQ(own.json_key, "bookStatus");
  EXPECT_EQ(own.ops, ops);
  EXPECT_EQ(Col<&Book::status>("book_status", "state", ops).json_key, "state");
}

}  // namespace
}  // namespace zolvex::sqldb
