// The grid's tasks.json through the real document commands: the bytes the front end saves read
// back unchanged after a restart, and a corrupt file is kept aside while the next save lands.
#include <boost/json/object.hpp>

#include "common/json_text.hpp"
#include "docs/docs_fixture.hpp"

namespace {
using namespace docs_test;
namespace json = boost::json;

// The document the grid writes (kept in the front end's tree, where its own test checks that it
// is exactly what the grid's serializer writes for the state it reads back).
json::value saved_grid_document() {
  const auto path = fs::path(__FILE__).parent_path() / ".." / ".." / "ui" / "src" / "grid" / "fixtures" / "tasks.json";
  auto value = common::parse_json_text(slurp(path));
  EXPECT_TRUE(value) << value.error();
  return value ? *value : json::value();
}

class GridTasksDocument : public DocsTest {};

TEST_F(GridTasksDocument, ASavedDocumentReadsBackUnchangedAfterARestart) {
  const json::value doc = saved_grid_document();
  ASSERT_TRUE(doc.is_object());
  ASSERT_TRUE(call("write_data_json", json::object{{"fileName", "tasks.json"}, {"value", doc}}));
  const std::string bytes = slurp(data_dir() / "tasks.json");

  // A new dispatcher over the same data directory: nothing but the file carries the document.
  auto read = call("read_data_json", R"({"fileName":"tasks.json"})");
  ASSERT_TRUE(read) << read.error();
  // Members come back sorted; the document is the same value.
  EXPECT_TRUE(*read == doc);

  // Saving what was read writes the same bytes again.
  ASSERT_TRUE(call("write_data_json", json::object{{"fileName", "tasks.json"}, {"value", *read}}));
  EXPECT_EQ(slurp(data_dir() / "tasks.json"), bytes);
}

TEST_F(GridTasksDocument, ACorruptDocumentIsKeptAsideAndTheNextSaveLands) {
  const std::string corrupt = "{\"version\": 3, \"rows\": [ {\"id\": \"row-1\", \"cells\": [";
  spit(data_dir() / "tasks.json", corrupt);

  // What the grid's save does: the read fails, so the file is backed up before it is replaced.
  auto read = call("read_data_json", R"({"fileName":"tasks.json"})");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("JSON 无法解析: ")) << read.error();
  auto backup = call("backup_data_file", R"({"fileName":"tasks.json"})");
  ASSERT_TRUE(backup) << backup.error();
  const std::string backup_name(backup->as_string());
  EXPECT_TRUE(backup_name.starts_with("tasks.broken-")) << backup_name;
  ASSERT_TRUE(call("write_data_json", json::object{{"fileName", "tasks.json"}, {"value", saved_grid_document()}}));

  EXPECT_EQ(slurp(data_dir() / backup_name), corrupt);
  auto again = call("read_data_json", R"({"fileName":"tasks.json"})");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == saved_grid_document());
}

}  // namespace
