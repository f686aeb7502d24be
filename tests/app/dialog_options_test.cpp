/*
 * Checks the reading of a file dialog's options from JSON, and the glob patterns made from file
 * extensions. Reading either gives a filled options struct or stops with an error that names the
 * field at fault.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/dialog_options.hpp"

namespace {

TEST(DialogOptions, ReadsTheOptionsThePageSends) {
  auto o = app::read_dialog_options(boost::json::parse(
      R"({"title":"保存图片","defaultPath":"/home/u/图片/a.png","multiple":true,"directory":false,
          "filters":[{"name":"PNG","extensions":["png"]},{"name":"图片","extensions":["png","jpg","jpeg","webp"]}],
          "unknown":1})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->title, "保存图片");
  EXPECT_EQ(o->default_path, "/home/u/图片/a.png");
  EXPECT_TRUE(o->multiple);
  EXPECT_FALSE(o->directory);
  ASSERT_EQ(o->filters.size(), 2u);
  EXPECT_EQ(o->filters[1].name, "图片");
  EXPECT_EQ(o->filters[1].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));

  // nullptr becomes a JSON null here. It is accepted as "no options" and leaves the title unset
  // and the filters empty, while the empty array below is an error.
  auto none = app::read_dialog_options(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->title);
  EXPECT_TRUE(none->filters.empty());
}

// Errors name only the top-level field: a bad item deep in extensions is still reported under
// `filters`. Within a filter both name and extensions are required.
TEST(DialogOptions, WrongShapesAreEnglishErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "invalid type: sequence, expected struct DialogOptions"},
      {R"({"title":1})", "field `title`: invalid type: integer `1`, expected a string"},
      {R"({"multiple":"yes"})", "field `multiple`: invalid type: string \"yes\", expected a boolean"},
      {R"({"filters":{}})", "field `filters`: invalid type: map, expected a sequence"},
      {R"({"filters":[{"extensions":["png"]}]})", "field `filters`: missing field `name`"},
      {R"({"filters":[{"name":"PNG"}]})", "field `filters`: missing field `extensions`"},
      {R"({"filters":[{"name":"PNG","extensions":[1]}]})", "field `filters`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& [json, error] : cases) {
    auto o = app::read_dialog_options(boost::json::parse(json));
    ASSERT_FALSE(o) << json;
    EXPECT_EQ(o.error(), error);
  }
}

// Each letter becomes a two-case set, so "mp4" gives "*.[mM][pP]4", and a leading dot is dropped.
// A "[" is put in brackets of its own to be matched literally. An empty extension or "*" matches
// every file.
TEST(DialogOptions, ExtensionsMatchInEitherCase) {
  EXPECT_EQ(app::extension_glob("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(app::extension_glob(".JPG"), "*.[jJ][pP][gG]");
  EXPECT_EQ(app::extension_glob("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(app::extension_glob("*"), "*");
  EXPECT_EQ(app::extension_glob(""), "*");
  EXPECT_EQ(app::extension_glob("a[b"), "*.[aA][[][bB]");
}

}  // namespace
