/*
 * Checks a small JSON document in two passes over the same text. The parser first proves it valid
 * and supplies the values; Scanner then walks the raw text for what a parsed value no longer
 * holds, the byte offsets and repeated names. Errors draw on both, with an offset turned into line
 * and column. Scanner leans on the first pass and does no validation of its own.
 */
#include "relay/doc_reader.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "bridge/command.hpp"
#include "common/json_text.hpp"

namespace relay {
namespace {

std::string position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format("line {} column {}", line, offset - line_start);
}

struct Member {
  std::string key;
  std::size_t key_end = 0;
  std::size_t value_end = 0;
};

// Where the members of the top-level object of a valid JSON text begin and end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  // Call once, on text that parsed as an object: the cursor is not rewound, and t_[i_] is read
  // without a bounds check. For {"a":"b"} it gives key_end 4, value_end 8 and object_end 9, each
  // one past the last byte.
  std::vector<Member> members(std::size_t& object_end) {
    std::vector<Member> out;
    skip_space();
    ++i_;  // '{'
    for (;;) {
      skip_space();
      if (t_[i_] == '}') break;
      std::size_t key_start = i_;
      skip_string();
      Member m;
      auto key = common::parse_json_text(t_.substr(key_start, i_ - key_start));
      if (key && key->is_string()) m.key = std::string(key->get_string());
      m.key_end = i_;
      skip_space();
      ++i_;  // ':'
      skip_space();
      skip_value();
      m.value_end = i_;
      out.push_back(std::move(m));
      skip_space();
      if (t_[i_] == ',') ++i_;
    }
    object_end = i_ + 1;
    return out;
  }

 private:
  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  void skip_string() {
    ++i_;  // opening quote
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;
  }
  // Brackets inside strings do not count, since strings are skipped whole. At depth 0 a number or
  // literal ends at a comma, white space or the object's own "}", which is left for members to
  // read.
  void skip_value() {
    int depth = 0;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '"') {
        skip_string();
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (depth == 0) return;
        if (--depth == 0) {
          ++i_;
          return;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        return;
      }
      ++i_;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

common::Result<std::map<std::string, std::string, std::less<>>> read_string_record(
    std::string_view text, const std::vector<std::string_view>& required, const std::vector<std::string_view>& optional) {
  Q_TRY(value, common::parse_json_text(text));
  if (!value.is_object())
    return common::fail(fmt::format("{} at {}", bridge::unexpected_detail(value, "a map"), position(text, text.size())));
  std::size_t end = 0;
  auto members = Scanner(text).members(end);
  auto wanted = [&](std::string_view key) {
    return std::find(required.begin(), required.end(), key) != required.end() ||
           std::find(optional.begin(), optional.end(), key) != optional.end();
  };
  std::map<std::string, std::string, std::less<>> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    if (!wanted(m.key)) continue;
    // Only wanted names get this far, so a repeated unknown member passes.
    for (std::size_t k = 0; k < i; ++k)
      if (members[k].key == m.key)
        return common::fail(fmt::format("duplicate field `{}` at {}", m.key, position(text, m.key_end)));
    const auto& v = value.get_object().at(m.key);
    if (!v.is_string())
      return common::fail(fmt::format("{} at {}", bridge::unexpected_detail(v, "a string"), position(text, m.value_end)));
    out.emplace(m.key, std::string(v.get_string()));
  }
  for (auto key : required)
    if (!out.contains(key))
      return common::fail(fmt::format("{} at {}", bridge::missing_field_detail(key), position(text, end)));
  return out;
}

}  // namespace relay
