#include "common/json_text.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace common {
namespace json = boost::json;

void append_json_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no spelling for these; a reader would choke on anything else.
    out += "null";
    return;
  }
  // Shortest round-trip digits and the decimal exponent, then laid out the way the documents
  // have always been written: plain decimals for moderate magnitudes, "1e30" style beyond.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int k = exponent - (n - 1);  // value = digits * 10^k
  const int kk = n + k;              // position of the decimal point within digits

  if (negative) out.push_back('-');
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of characters that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const json::value& v, int depth, bool sort_keys);

void write_member(std::string& out, const json::key_value_pair& kv, int depth, bool sort_keys) {
  newline(out, depth);
  append_json_string(out, kv.key());
  out += ": ";
  write_value(out, kv.value(), depth, sort_keys);
}

void write_object(std::string& out, const json::object& o, int depth, bool sort_keys) {
  if (o.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  if (sort_keys) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    // std::string_view compares like memcmp: plain byte order, as UTF-8 keys sort by code point.
    std::sort(members.begin(), members.end(),
              [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); });
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out.push_back(',');
      first = false;
      write_member(out, *kv, depth + 1, sort_keys);
    }
  } else {
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      write_member(out, kv, depth + 1, sort_keys);
    }
  }
  newline(out, depth);
  out.push_back('}');
}

void write_array(std::string& out, const json::array& a, int depth, bool sort_keys) {
  if (a.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& item : a) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, depth + 1);
    write_value(out, item, depth + 1, sort_keys);
  }
  newline(out, depth);
  out.push_back(']');
}

void write_value(std::string& out, const json::value& v, int depth, bool sort_keys) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_: append_json_double(out, v.get_double()); break;
    case json::kind::string: append_json_string(out, v.get_string()); break;
    case json::kind::array: write_array(out, v.get_array(), depth, sort_keys); break;
    case json::kind::object: write_object(out, v.get_object(), depth, sort_keys); break;
  }
}

std::string write(const json::value& v, bool sort_keys) {
  std::string out;
  out.reserve(128);
  write_value(out, v, 0, sort_keys);
  return out;
}

}  // namespace

std::string to_document_text(const json::value& value) { return write(value, true); }

std::string to_document_text_in_order(const json::value& value) { return write(value, false); }

}  // namespace common

// ---- reading ---------------------------------------------------------------------------------

namespace common {
namespace {

// Builds the value like the library's own parser, but reads non-integer numbers again from their
// text: the library's fast conversion is off by one unit in the last place for many doubles,
// which would change numbers on every read and write of a document.
struct ExactHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // pieces of a number split across buffers
  bool reject_duplicates = false;
  std::vector<std::unordered_set<std::string>> keys;  // per open object, when duplicates are refused
  std::string key;                                    // pieces of the current key
  std::string failure;                                // our own error text, when we stopped the parse

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (reject_duplicates) keys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    if (reject_duplicates) keys.pop_back();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (reject_duplicates) key.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (reject_duplicates) {
      key.append(s.data(), s.size());
      if (!keys.back().insert(key).second) {
        failure = fmt::format("duplicate field `{}`", key);
        ec = json::error::syntax;
        return false;
      }
      key.clear();
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double fast, json::string_view s, json::error_code& ec) {
    number.append(s.data(), s.size());
    double exact = 0;
    auto [ptr, err] = std::from_chars(number.data(), number.data() + number.size(), exact);
    number.clear();
    if (err == std::errc::result_out_of_range) {
      // Too small rounds to zero (or a subnormal) as the library did; too large has no double.
      if (!std::isfinite(fast)) {
        ec = json::error::exponent_overflow;
        return false;
      }
      exact = fast;
    } else if (err != std::errc()) {
      exact = fast;
    }
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape starting at `at` (the backslash), or -1.
int escape_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int d = hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// A copy of `text` with every escape of an unpaired surrogate replaced by "\ufffd" (same length,
// so positions in error messages stay right); nothing when there is none. Escapes occur only
// inside strings, and every other escape is stepped over whole, so "\\ud83d" (an escaped
// backslash) is left alone.
std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    int unit = escape_unit(text, i);
    size_t next = i + 2;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      int low = unit <= 0xDBFF ? escape_unit(text, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        next = i + 12;  // a proper pair
      } else {
        if (!out) out.emplace(text);
        out->replace(i, 6, "\\ufffd");
        next = i + 6;
      }
    } else if (unit >= 0) {
      next = i + 6;
    }
    i = text.find('\\', next);
  }
  return out;
}

std::string position_text(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, offset - line_start);
}

}  // namespace

Result<json::value> parse_json_text(std::string_view text, const JsonReadOptions& read_options) {
  std::optional<std::string> mended;
  if (read_options.mend_lone_surrogates && (mended = mend_lone_surrogates(text))) text = *mended;
  json::parse_options options;
  options.max_depth = 512;  // documents nest deeper than the library's default of 32
  json::basic_parser<ExactHandler> parser(options);
  parser.handler().st.reset();
  parser.handler().reject_duplicates = read_options.reject_duplicate_keys;
  json::error_code ec;
  size_t n = 0;
  try {
    n = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) {
    std::string what = ec.message();
    if (!parser.handler().failure.empty()) what = parser.handler().failure;
    else if (ec == json::error::incomplete) what = "EOF while parsing a value";
    return fail(fmt::format("{} at {}", what, position_text(text, n)));
  }
  return parser.handler().st.release();
}

}  // namespace common
