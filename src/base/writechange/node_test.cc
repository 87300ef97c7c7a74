/*
 * Checks the merge rules of Add and the JSON form of its result. Most tests feed the returned list
 * back into the next Add, so each expectation depends on the calls before it. Whole lists are
 * compared with Node's defaulted equality, which covers id, title and field order.
 */
#include "base/writechange/node.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/kernel/json.h"

namespace zolvex::writechange {
namespace {

using Fields = std::vector<std::string>;

TEST(WriteChangeTest, AddMergesByNodeIdKeepingFirstTitleAndOrder) {
  std::vector<Node> list;
  // The empty name and the second "prompt" are dropped within a single call.
  list = Add(std::move(list), "n1", "Shot 1", {"prompt", "", "prompt", "model"});
  EXPECT_EQ(list, (std::vector<Node>{{"n1", "Shot 1", {"prompt", "model"}}}));

  // "model" is already there and only "size" is appended; the title "Other" loses to the first
  // one.
  list = Add(std::move(list), "n1", "Other", {"model", "size"});
  EXPECT_EQ(list, (std::vector<Node>{{"n1", "Shot 1", {"prompt", "model", "size"}}}));

  // Names differing only in case are two fields, and a new id goes after the existing entry.
  list = Add(std::move(list), "n2", "", {"Prompt", "prompt"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (Node{"n2", "", {"Prompt", "prompt"}}));
}

TEST(WriteChangeTest, AddIgnoresEmptyIdsAndEmptyFieldLists) {
  const std::vector<Node> start = {{"n1", "", {"prompt"}}};
  struct Case {
    const char* id;
    const char* title;
    Fields fields;
  } cases[] = {
      {"", "Shot", {"prompt"}},
      {"n1", "Shot 1", {}},
      {"n1", "Shot 1", {"", ""}},
      {"n9", "New", {""}},
  };
  // Each case starts from the same untitled n1. The two n1 cases bring a title but no usable
  // field, so that title must not be stored either.
  for (const auto& c : cases) {
    EXPECT_EQ(Add(start, c.id, c.title, c.fields), start) << c.id << "/" << c.title;
  }
}

TEST(WriteChangeTest, UntitledEntryTakesTitleOfFirstAddThatBringsFields) {
  std::vector<Node> list = Add({}, "n1", "", {"prompt"});
  // With no usable field the call returns early, before the title is looked at.
  list = Add(std::move(list), "n1", "Ignored", {""});
  EXPECT_EQ(list[0].title, "");
  // "prompt" is already recorded, so no field is added, yet the call still supplies the missing
  // title.
  list = Add(std::move(list), "n1", "Shot 1", {"prompt"});
  EXPECT_EQ(list[0].title, "Shot 1");
  EXPECT_EQ(list[0].fields, Fields{"prompt"});
  list = Add(std::move(list), "n1", "Shot 2", {"seed"});
  EXPECT_EQ(list[0].title, "Shot 1");
}

TEST(WriteChangeTest, JsonFormLeavesOutEmptyTitle) {
  std::vector<Node> list = Add({}, "n1", "镜头 1", {"prompt"});
  list = Add(std::move(list), "n2", "", {"model", "size"});
  EXPECT_EQ(WriteJson(boost::json::value_from(list)),
            R"([{"nodeId":"n1","title":"镜头 1","fields":["prompt"]},)"
            R"({"nodeId":"n2","fields":["model","size"]}])");
}

}  // namespace
}  // namespace zolvex::writechange
