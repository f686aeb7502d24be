/*
 * Checks the JSON reader and writer against each other and against fixed text. Parsed values are
 * written in the indented, member-sorted layout and compared byte for byte, and written numbers
 * and strings are parsed again to show that nothing was lost. Further cases cover the layout that
 * keeps member order, the compact layout, output handed to a callback in pieces, and the parser's
 * options, nesting limit and error positions. Results are tested for success before their value is
 * used, because a failure carries an error text instead.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstring>
#include <random>

#include "common/json_text.hpp"

namespace {
namespace json = boost::json;

struct GoldenCase {
  // Also becomes the last part of the generated test name, so it must be unique in the table and
  // hold only letters, digits and underscores.
  const char* name;
  const char* input;     // JSON text as the front end would send it
  const char* expected;  // exact bytes of the document
};

// Only the parameterised test uses this fixture. The plain TEST cases that share its name as their
// suite name run without a parameter.
class DocumentText : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(DocumentText, WritesGoldenBytes) {
  const auto& c = GetParam();
  auto v = common::parse_json_text(c.input);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(common::to_document_text(*v), c.expected);
}

// Each row pins one formatting decision. The number rows show where the notation switches: 1e15 is
// written out as 1000000000000000.0 while 1e16 keeps its exponent, and a double without a fraction
// still gets ".0", so it reads back as a double and not as an integer.
INSTANTIATE_TEST_SUITE_P(
    Golden, DocumentText,
    ::testing::Values(
        GoldenCase{"members_sorted", R"({"b":1,"a":[]})", "{\n  \"a\": [],\n  \"b\": 1\n}"},
        GoldenCase{"nested_sorted_at_every_depth", R"({"z":{"y":1,"x":{"d":true,"c":null}},"a":[{"k":2,"j":"s"}]})",
                   "{\n  \"a\": [\n    {\n      \"j\": \"s\",\n      \"k\": 2\n    }\n  ],\n"
                   "  \"z\": {\n    \"x\": {\n      \"c\": null,\n      \"d\": true\n    },\n    \"y\": 1\n  }\n}"},
        GoldenCase{"byte_order_not_alphabetic", R"({"b":1,"B":2,"_":3,"é":4,"a":5})",
                   "{\n  \"B\": 2,\n  \"_\": 3,\n  \"a\": 5,\n  \"b\": 1,\n  \"é\": 4\n}"},
        GoldenCase{"empty_object", "{}", "{}"},
        GoldenCase{"empty_array", "[]", "[]"},
        GoldenCase{"empty_nested", R"({"a":{},"b":[[]]})", "{\n  \"a\": {},\n  \"b\": [\n    []\n  ]\n}"},
        GoldenCase{"one_point_zero_stays", "1.0", "1.0"},
        GoldenCase{"exponent_becomes_decimal", "1e3", "1000.0"},
        GoldenCase{"fraction", "[0.1,-2.5,3.14159]", "[\n  0.1,\n  -2.5,\n  3.14159\n]"},
        GoldenCase{"small_and_large_doubles", "[1e-7,0.0001,1.5e300,1e16,1e15,-0.0]",
                   "[\n  1e-7,\n  0.0001,\n  1.5e300,\n  1e16,\n  1000000000000000.0,\n  -0.0\n]"},
        GoldenCase{"large_integers", "[9223372036854775807,-9223372036854775808,18446744073709551615]",
                   "[\n  9223372036854775807,\n  -9223372036854775808,\n  18446744073709551615\n]"},
        GoldenCase{"beyond_u64_becomes_double", "18446744073709551616", "1.8446744073709552e19"},
        GoldenCase{"integer_stays_integer", "[0,-1,42]", "[\n  0,\n  -1,\n  42\n]"},
        GoldenCase{"non_ascii_kept", R"({"标题":"你好，世界 🌏"})", "{\n  \"标题\": \"你好，世界 🌏\"\n}"},
        GoldenCase{"escapes", R"(["a\"b\\c\/d\n\t\u0001\u007f"])", "[\n  \"a\\\"b\\\\c/d\\n\\t\\u0001\x7f\"\n]"},
        GoldenCase{"scalars", "[true,false,null,\"\"]", "[\n  true,\n  false,\n  null,\n  \"\"\n]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The input is parsed by Boost directly and keeps its order: "id" comes first here, whereas the
// sorted writer would put "createdAt" first.
TEST(DocumentTextInOrder, KeepsMemberOrderButSameLayout) {
  json::value v = json::parse(R"([{"id":"x","kind":"image","createdAt":5,"resultText":null}])");
  EXPECT_EQ(common::to_document_text_in_order(v),
            "[\n  {\n    \"id\": \"x\",\n    \"kind\": \"image\",\n    \"createdAt\": 5,\n    \"resultText\": null\n  }\n]");
}

TEST(DocumentText, EveryDoubleReadsBackExactly) {
  // A document read and written again must keep every number; the JSON library's own fast
  // conversion gets about one double in five wrong in the last place.
  std::vector<double> values = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 123456789.123456789, 5e-324,
                                1.7976931348623157e308, 1e21, 9007199254740993.0, 0.000123,
                                9.994906808226347, 2145576024.6751194, -1.6141610237995963e-68};
  // A fixed seed makes a failure repeatable on the next run.
  std::mt19937_64 rng(7);
  // Each pass adds one or two values, so the list ends at 20000 or 20001 entries.
  while (values.size() < 20000) {
    std::uint64_t bits = rng();
    double d;
    // Random bits taken as a double reach every exponent, including subnormal numbers. The
    // patterns that give infinity or NaN are dropped, since JSON has no notation for them.
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    // Shifting by 11 leaves 53 bits, which a double holds exactly. Scaling by a power of two from
    // 1 down to 2^-59 then adds values of everyday size, which raw bit patterns seldom give.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 60)));
  }
  int wrong = 0;
  for (double d : values) {
    std::string text = common::to_document_text(json::value(d));
    auto back = common::parse_json_text(text);
    ASSERT_TRUE(back) << text;
    // The check is on the value and not the kind: a number that came back as an integer is
    // converted before it is compared.
    double got = back->is_double() ? back->get_double() : back->to_number<double>();
    // The counter moves only on a mismatch. The first four offending texts are printed, later ones
    // are just counted, so a broken conversion does not flood the log.
    if (got != d && ++wrong < 5) ADD_FAILURE() << text;
  }
  EXPECT_EQ(wrong, 0);
}

// Strings are scanned several bytes at a time; a character that needs an escape must be found
// wherever it sits in a long text, next to multi-byte UTF-8 too.
TEST(DocumentText, EscapesAnywhereInALongStringReadBack) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\t"};
  for (const auto& special : specials) {
    // The special character moves through offsets 0 to 23 while the total stays at 37 bytes: 24
    // fillers, one special and four characters of three bytes. This puts it at every position
    // within a scanned block of up to 24 bytes.
    for (size_t at = 0; at < 24; ++at) {
      std::string text = std::string(at, 'a') + special + "一只橘猫" + std::string(24 - at, 'b');
      std::string written = common::to_document_text(json::value(text));
      auto back = common::parse_json_text(written);
      ASSERT_TRUE(back) << written;
      EXPECT_EQ(std::string(back->as_string()), text) << written;
      // A lone string has no layout line breaks, so a raw control character in the output can only
      // be one that was not escaped.
      EXPECT_EQ(written.find_first_of(std::string("\n\t\x01\x1f", 4)), std::string::npos) << written;
    }
  }
}

// Written in pieces, the text is the same bytes, whatever the piece size; a sink that refuses a
// piece stops the writing.
TEST(DocumentText, PiecesMakeTheSameText) {
  json::array rows;
  for (int i = 0; i < 200; ++i)
    rows.push_back(json::object{{"id", "row-" + std::to_string(i)}, {"x", i / 7.0}, {"t", "一只橘猫\n\"引号\""}, {"e", json::array{}}});
  json::value doc = json::object{{"rows", rows}, {"version", 3}};
  const std::string whole = common::to_document_text(doc);
  // The sizes run from one byte to 1 MiB, which is more than the whole document, so both constant
  // flushing and a single final flush are covered.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    std::string joined;
    size_t pieces = 0;
    ASSERT_TRUE(common::write_document_text(doc, [&](std::string_view s) { joined += s; ++pieces; return true; }, piece));
    EXPECT_EQ(joined, whole) << piece;
    // Many calls for the small sizes prove that the text really arrives in parts and is not
    // collected and handed over once.
    if (piece < 100) EXPECT_GT(pieces, 100u) << piece;
  }
  size_t calls = 0;
  // The sink accepts calls 1 and 2 and refuses call 3. A count of exactly 3 shows that nothing
  // more is offered after a refusal, not even a final remainder.
  EXPECT_FALSE(common::write_document_text(doc, [&](std::string_view) { return ++calls < 3; }, 64));
  EXPECT_EQ(calls, 3u);
}

// The third number is 2^64-1, too large for a signed 64-bit integer, so it must arrive as
// unsigned. Blanks and line breaks after the document are not extra data.
TEST(ParseJsonText, KeepsIntegersAndReportsPositions) {
  auto ok = common::parse_json_text("{\"a\": [1, -2, 18446744073709551615, 1.5]} \n\t");
  ASSERT_TRUE(ok) << ok.error();
  const auto& a = ok->at("a").as_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_uint64());
  EXPECT_TRUE(a[3].is_double());

  // The column counts the characters of the line before the point of failure: in "[1] x" four
  // characters precede the x, giving column 4, and empty input gives column 0.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\": 1,\n  \"b\": }", "syntax error at line 2 column 7"},
      {"[1] x", "extra data at line 1 column 4"},
      {"[1, 2", "EOF while parsing a value at line 1 column 5"},
      {"1e400", "exponent overflow at line 1 column 5"},
  };
  for (const auto& b : bad) {
    auto r = common::parse_json_text(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

// By default the last of two equal members wins, so "id" reads "c". The strict option refuses the
// text instead. The "id" in the first element and the one inside "x" belong to other objects and
// are no repeats.
TEST(ParseJsonText, DuplicateKeysOnRequest) {
  const char* text = "[{\"id\": \"a\"},\n {\"id\": \"b\", \"x\": {\"id\": 1}, \"id\": \"c\"}]";
  auto lenient = common::parse_json_text(text);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->as_array()[1].at("id"), "c");
  auto strict = common::parse_json_text(text, {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().starts_with("duplicate field `id` at line 2 column ")) << strict.error();
}

// The limit lies somewhere between 100 and 5000 levels. Input beyond it must come back as an error
// and not exhaust the stack.
TEST(ParseJsonText, DeepNestingWithinReason) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_TRUE(common::parse_json_text(deep));
  std::string too_deep(5000, '[');
  too_deep += std::string(5000, ']');
  EXPECT_FALSE(common::parse_json_text(too_deep));
}

// Half a surrogate pair escaped alone: refused by default, U+FFFD when mending is asked for.
// Proper pairs, other escapes and escaped backslashes before "u" are never touched.
TEST(ParseJsonText, LoneSurrogateEscapesOnRequest) {
  // The number of backslashes before "u" decides the outcome: two are an escaped backslash
  // followed by plain text, while three are an escaped backslash followed by a real escape.
  struct Case {
    const char* text;
    const char* mended;  // the string value read with mending
  } cases[] = {
      {R"("ab\ud83d")", "ab\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\ude42")", "\xF0\x9F\x99\x82"},
      {R"("\uD83D\uDE42!")", "\xF0\x9F\x99\x82!"},
      {R"("\ud83d\ud83d\ude42")", "\xEF\xBF\xBD\xF0\x9F\x99\x82"},  // a lone high before a pair
      {R"("\ude42\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // reversed: two lone halves
      {R"("\ud83dA\n")", "\xEF\xBF\xBD" "A\n"},
      {R"("\\ud83d")", "\\ud83d"},                                    // an escaped backslash, then text
      {R"("\\\ud83d")", "\\\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto mended = common::parse_json_text(c.text, {.mend_lone_surrogates = true});
    ASSERT_TRUE(mended) << c.text << ": " << mended.error();
    EXPECT_EQ(std::string(mended->as_string()), c.mended) << c.text;
  }
  EXPECT_FALSE(common::parse_json_text(R"("ab\ud83d")"));
  // Errors after a mended escape still name the right column.
  auto bad = common::parse_json_text(R"(["\ud83d", x])", {.mend_lone_surrogates = true});
  ASSERT_FALSE(bad);
  // Eleven characters precede the x in the text as sent, six of them the escape. Counting the
  // three bytes of its replacement instead would give 8.
  EXPECT_EQ(bad.error(), "syntax error at line 1 column 11");
}

}  // namespace

// Order goes by bytes: "B" (0x42) before "a" (0x61), and "é", whose first UTF-8 byte is 0xC3,
// last. The blank inside "x y" is content and stays.
TEST(CompactText, SortsMembersAtEveryDepthWithoutBlanks) {
  auto v = common::parse_json_text(R"({"b": [ {"z": 1, "a": "x y"}, [] ], "a": {}, "\u00e9": 1.5, "B": null})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(common::to_compact_text(*v), R"({"B":null,"a":{},"b":[{"a":"x y","z":1},[]],"é":1.5})");
}
