/*
 * Checks which grid rows and canvas graphs become shared work cards, what each card carries, and
 * how the catalogue sorts and cuts them. The first test hands parsed JSON straight to the card
 * builders. The others write tasks.json and graphs.json into a temporary data folder and let the
 * library read them from disk. Files named by a row's cells have to exist there before the
 * catalogue runs, because count, size and time come from them.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json_text.hpp"
#include "lan/work_catalog.hpp"
#include "support/command_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testsupport::spit;

// The result is dereferenced without a check, so the text passed in must be valid JSON.
json::value parse(std::string_view text) { return *common::parse_json_text(text); }

class WorkCards : public testsupport::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dir = data_dir();
    fs::create_directories(dir);
  }
  // Joins cards as id:name:group; in the order given, so one string comparison covers selection,
  // order and fallback names together.
  std::string ids(const std::vector<lan::WorkCard>& cards) {
    std::string out;
    for (const auto& c : cards) out += c.id + ":" + c.name + ":" + c.group_name + ";";
    return out;
  }
  fs::path dir;
};

TEST_F(WorkCards, SharingNamesAndGroups) {
  const auto tasks = parse(R"({
    "groups": [{"id": "on", "name": "开", "shared": true}, {"id": "off", "name": "关"}, {"id": 3},
               {"id": "noname", "shared": true}],
    "rows": [
      {"id": "a", "name": "甲", "groupId": "on", "shared": false},
      {"id": "b", "name": "乙", "groupId": "off", "shared": true},
      {"id": "c", "name": "丙", "groupId": "off"},
      {"id": "d", "groupId": "noname"},
      {"id": "e", "name": "", "shared": true},
      {"id": "f", "name": 5, "groupId": "nowhere", "shared": true},
      {"id": "", "shared": true},
      {"id": 7, "shared": true},
      {"id": "g", "shared": "yes"},
      "not a row"
    ]})");
  // A row is listed when either it or its group is shared: a gets in through its group despite its
  // own false, b through its own flag. c has neither, and "yes" on g is not a boolean true. A
  // missing or non-string name falls back to 未命名, while the empty name of e is kept. Rows with an
  // empty or numeric id are left out.
  EXPECT_EQ(ids(lan::grid_row_cards(dir, tasks)), "a:甲:开;b:乙:关;d:未命名:未命名分组;e::未命名分组;f:未命名:未命名分组;");
  const auto graphs = parse(R"({"graphs": [
      {"id": "x", "shared": true, "updatedAt": 1.5, "nodes": [1, 2]},
      {"id": "y", "shared": true, "updatedAt": -1, "nodes": {}},
      {"id": "z", "shared": true, "updatedAt": 42}]})");
  auto cards = lan::canvas_graph_cards(dir, graphs);
  ASSERT_EQ(cards.size(), 3u);
  // An updatedAt that is not a whole number, here 1.5, counts as 0 instead of being rounded.
  EXPECT_EQ(common::to_compact_text(lan::card_json(cards[0])),
            R"({"byteSize":0,"fileCount":0,"groupName":"未命名分组","id":"x","kind":"canvas-graph","name":"未命名画布","nodeCount":2,"updatedAt":0})");
  // nodes is an object here, not an array, so the key is left out altogether rather than written
  // as 0.
  EXPECT_FALSE(lan::card_json(cards[1]).as_object().contains("nodeCount"));
  EXPECT_EQ(cards[2].updated_at, 42u);
  EXPECT_TRUE(lan::grid_row_cards(dir, parse("[]")).empty());
}

TEST_F(WorkCards, CatalogOrderLimitAndFileStats) {
  spit(dir / "outputs/p.png", "12345");
  json::array rows;
  rows.push_back(json::object{{"id", "with-file"}, {"shared", true}, {"cells", json::array{json::object{{"path", (dir / "outputs/p.png").string()}}}}});
  json::array too_many;
  // 81 existing files in one row are more than the catalogue will count, which line up with the
  // zero totals expected further down.
  for (int i = 0; i < 81; ++i) {
    spit(dir / "outputs" / std::to_string(i), "x");
    too_many.push_back(json::object{{"path", (dir / "outputs" / std::to_string(i)).string()}});
  }
  rows.push_back(json::object{{"id", "too-many"}, {"shared", true}, {"cells", too_many}});
  for (int i = 0; i < 120; ++i) rows.push_back(json::object{{"id", "r" + std::to_string(i)}, {"shared", true}});
  json::array graphs;
  for (int i = 0; i < 30; ++i)
    graphs.push_back(json::object{{"id", "g" + std::to_string(i)}, {"shared", true}, {"updatedAt", i == 0 ? 5 : 0}});
  spit(dir / "tasks.json", common::to_document_text(json::object{{"rows", rows}}));
  spit(dir / "graphs.json", common::to_document_text(json::object{{"graphs", graphs}}));

  const auto cards = lan::work_catalog(dir);
  // 122 rows and 30 graphs make 152 shared works, of which 100 are kept.
  ASSERT_EQ(cards.size(), 100u);
  EXPECT_EQ(cards[0].id, "with-file");  // its file's time is the newest
  EXPECT_EQ(cards[0].file_count, 1u);
  EXPECT_EQ(cards[0].byte_size, 5u);
  EXPECT_GT(cards[0].updated_at, 1700000000000u);
  EXPECT_EQ(cards[1].id, "g0");
  EXPECT_EQ(cards[2].id, "too-many");  // listed, but with nothing counted
  EXPECT_EQ(cards[2].file_count, 0u);
  EXPECT_EQ(cards[2].updated_at, 0u);
  // with-file, g0 and too-many take places 0 to 2, so r0 is at 3 and r96 at 99. An unstable sort
  // would break this.
  EXPECT_EQ(cards[99].id, "r96");  // equal times keep rows first, in document order

  EXPECT_TRUE(lan::find_work(dir, lan::WorkKind::grid_row, "r5"));
  // The kind is part of the lookup: the id of a row is not found among the graphs.
  EXPECT_FALSE(lan::find_work(dir, lan::WorkKind::canvas_graph, "r5"));
  // Missing documents mean an empty catalogue, not an error.
  fs::remove(dir / "tasks.json");
  fs::remove(dir / "graphs.json");
  EXPECT_TRUE(lan::work_catalog(dir).empty());
}

TEST_F(WorkCards, FindWorkGivesTheRowAsStored) {
  spit(dir / "tasks.json", R"({"rows":[{"id":"s","shared":true,"status":"running","z":1},{"id":"u"}]})");
  auto found = lan::find_work(dir, lan::WorkKind::grid_row, "s");
  ASSERT_TRUE(found);
  // Fields the card does not use, such as z, must survive in the returned work.
  EXPECT_EQ(found->work, parse(R"({"id":"s","shared":true,"status":"running","z":1})"));
  EXPECT_EQ(found->name, "未命名");
  // u exists but is not shared, so it is reported like an unknown id.
  EXPECT_FALSE(lan::find_work(dir, lan::WorkKind::grid_row, "u"));
}

}  // namespace
