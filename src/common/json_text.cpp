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
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace common {
namespace json = boost::json;

namespace {

// The end of a std::string written through a raw pointer: room() makes space for the bytes about
// to be written (growing the string at most by doubling), finish() cuts off what was not used.
class OutBuffer {
 public:
  // Writes from `start` on; the string's size beyond it is room already made.
  OutBuffer(std::string& s, size_t start) : s_(s), at_(s.data() + start) {}
  char* room(size_t n) {
    size_t used = static_cast<size_t>(at_ - s_.data());
    if (s_.size() - used < n) {
      s_.resize(std::max(s_.size() * 2, used + n));
      at_ = s_.data() + used;
    }
    return at_;
  }
  char*& at() { return at_; }
  void finish() { s_.resize(static_cast<size_t>(at_ - s_.data())); }
  // Everything written since the start (or the last rewind), and starting over at the front.
  std::string_view written() const { return std::string_view(s_.data(), static_cast<size_t>(at_ - s_.data())); }
  void rewind() { at_ = s_.data(); }

 private:
  std::string& s_;
  char* at_;
};

void write_json_string(OutBuffer& out, std::string_view s);
void write_json_double(OutBuffer& out, double d);

// Writes the document format straight into one buffer that is sized before writing: a first
// walk over the tree adds up the exact length of everything but escapes, and each string makes
// room for its worst case before it is copied, so nothing is allocated per value.
class DocumentWriter {
 public:
  DocumentWriter(bool sort_keys, bool compact = false) : sort_keys_(sort_keys), compact_(compact) {}

  // Writes in pieces: whenever about `piece_size` bytes are ready they go to `sink` and the
  // buffer starts over.
  bool write_pieces(const json::value& v, const std::function<bool(std::string_view)>& sink, size_t piece_size) {
    size_t estimate = 16;
    measure(v, 0, estimate);
    std::string text(std::min(estimate, piece_size + piece_size / 2), '\0');
    OutBuffer out(text, 0);
    out_ = &out;
    sink_ = &sink;
    piece_size_ = piece_size;
    value(v, 0);
    hand_over();
    return ok_;
  }

  std::string write(const json::value& v) {
    size_t estimate = 16;
    measure(v, 0, estimate);
    std::string text(estimate, '\0');
    OutBuffer out(text, 0);
    out_ = &out;
    value(v, 0);
    out.finish();
    return text;
  }

 private:
  static size_t digits_u64(std::uint64_t u) {
    size_t n = 1;
    while (u >= 10) {
      u /= 10;
      ++n;
    }
    return n;
  }

  // The written length, escapes not counted (strings make room for those as they go).
  void measure(const json::value& v, int depth, size_t& total) {
    switch (v.kind()) {
      case json::kind::null: total += 4; break;
      case json::kind::bool_: total += 5; break;
      case json::kind::int64: total += 20; break;
      case json::kind::uint64: total += digits_u64(v.get_uint64()); break;
      case json::kind::double_: total += 24; break;
      case json::kind::string: total += v.get_string().size() + 2; break;
      case json::kind::array: {
        const auto& a = v.get_array();
        total += 2;
        if (a.empty()) break;
        total += (a.size() + 1) * (2 + static_cast<size_t>(depth) * 2) + a.size() * 2;
        for (const auto& item : a) measure(item, depth + 1, total);
        break;
      }
      case json::kind::object: {
        const auto& o = v.get_object();
        total += 2;
        if (o.empty()) break;
        total += (o.size() + 1) * (2 + static_cast<size_t>(depth) * 2) + o.size() * 6;
        for (const auto& kv : o) {
          total += kv.key().size();
          measure(kv.value(), depth + 1, total);
        }
        break;
      }
    }
  }

  void put(std::string_view s) {
    out_->room(s.size());
    std::memcpy(out_->at(), s.data(), s.size());
    out_->at() += s.size();
  }
  void put(char c) {
    out_->room(1);
    *out_->at()++ = c;
  }

  // Hands what is written so far to the sink (once a sink failed, the rest is dropped).
  void hand_over() {
    std::string_view ready = out_->written();
    if (ok_ && !ready.empty()) ok_ = (*sink_)(ready);
    out_->rewind();
  }

  void newline(int depth) {
    if (sink_ && out_->written().size() >= piece_size_) hand_over();
    if (compact_) return;
    size_t n = static_cast<size_t>(depth) * 2;
    out_->room(n + 1);
    *out_->at()++ = '\n';
    std::memset(out_->at(), ' ', n);
    out_->at() += n;
  }

  void value(const json::value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null: put("null"); break;
      case json::kind::bool_: put(v.get_bool() ? std::string_view("true") : std::string_view("false")); break;
      case json::kind::int64:
        out_->room(24);
        out_->at() = std::to_chars(out_->at(), out_->at() + 24, v.get_int64()).ptr;
        break;
      case json::kind::uint64:
        out_->room(24);
        out_->at() = std::to_chars(out_->at(), out_->at() + 24, v.get_uint64()).ptr;
        break;
      case json::kind::double_: write_json_double(*out_, v.get_double()); break;
      case json::kind::string: write_json_string(*out_, v.get_string()); break;
      case json::kind::array: array(v.get_array(), depth); break;
      case json::kind::object: object(v.get_object(), depth); break;
    }
  }

  void array(const json::array& a, int depth) {
    if (a.empty()) return put("[]");
    put('[');
    bool first = true;
    for (const auto& item : a) {
      if (!first) put(',');
      first = false;
      newline(depth + 1);
      value(item, depth + 1);
    }
    newline(depth);
    put(']');
  }

  void member(const json::key_value_pair& kv, int depth) {
    newline(depth);
    write_json_string(*out_, kv.key());
    put(compact_ ? std::string_view(":") : std::string_view(": "));
    value(kv.value(), depth);
  }

  void object(const json::object& o, int depth) {
    if (o.empty()) return put("{}");
    put('{');
    if (sort_keys_) {
      // One scratch list for every object: this object's members go on its end, sorted there,
      // and are taken off again when the object is written (nested objects use the space after).
      const size_t base = members_.size();
      for (const auto& kv : o) members_.push_back(&kv);
      // std::string_view compares like memcmp: plain byte order, as UTF-8 keys sort by code point.
      std::sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); });
      for (size_t i = base; i < base + o.size(); ++i) {
        if (i != base) put(',');
        member(*members_[i], depth + 1);
      }
      members_.resize(base);
    } else {
      bool first = true;
      for (const auto& kv : o) {
        if (!first) put(',');
        first = false;
        member(kv, depth + 1);
      }
    }
    newline(depth);
    put('}');
  }

  bool sort_keys_;
  bool compact_;
  OutBuffer* out_ = nullptr;
  const std::function<bool(std::string_view)>* sink_ = nullptr;
  size_t piece_size_ = 0;
  bool ok_ = true;
  std::vector<const json::key_value_pair*> members_;
};

// Whether any of the eight bytes at `p` is a control character, '"' or '\\'.
inline bool needs_escape(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

void write_json_string(OutBuffer& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Worst case: every byte a six-character escape, plus the quotes.
  out.room(s.size() * 6 + 2);
  char*& at = out.at();
  *at++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of the pending run of characters that need no escape
  for (; p < end; ++p) {
    // Eight bytes at a time while none of them needs an escape (most text needs none).
    while (end - p >= 8 && !needs_escape(p)) p += 8;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    std::memcpy(at, run, static_cast<size_t>(p - run));
    at += p - run;
    run = p + 1;
    *at++ = '\\';
    switch (c) {
      case '"': *at++ = '"'; break;
      case '\\': *at++ = '\\'; break;
      case '\b': *at++ = 'b'; break;
      case '\f': *at++ = 'f'; break;
      case '\n': *at++ = 'n'; break;
      case '\r': *at++ = 'r'; break;
      case '\t': *at++ = 't'; break;
      default:
        *at++ = 'u';
        *at++ = '0';
        *at++ = '0';
        *at++ = kHex[c >> 4];
        *at++ = kHex[c & 0xF];
    }
  }
  std::memcpy(at, run, static_cast<size_t>(end - run));
  at += end - run;
  *at++ = '"';
}

void write_json_double(OutBuffer& out, double d) {
  // At most: sign, 17 digits, 16 padding zeros or "0." and 4 zeros, ".0" or an exponent.
  char* at = out.room(48);
  if (!std::isfinite(d)) {
    // JSON has no spelling for these; a reader would choke on anything else.
    std::memcpy(at, "null", 4);
    out.at() = at + 4;
    return;
  }
  // Shortest round-trip digits and the decimal exponent, then laid out the way the documents
  // have always been written: plain decimals for moderate magnitudes, "1e30" style beyond.
  char sci[32];
  char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *at++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p < sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), sci_end, exponent);  // to_chars writes "e+05" / "e-07"
  const int k = exponent - (n - 1);  // value = digits * 10^k
  const int kk = n + k;              // position of the decimal point within digits

  auto copy = [&](const char* from, int count) {
    std::memcpy(at, from, static_cast<size_t>(count));
    at += count;
  };
  if (k >= 0 && kk <= 16) {
    copy(digits, n);
    std::memset(at, '0', static_cast<size_t>(k));
    at += k;
    copy(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    copy(digits, kk);
    *at++ = '.';
    copy(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    copy("0.", 2);
    std::memset(at, '0', static_cast<size_t>(-kk));
    at += -kk;
    copy(digits, n);
  } else {
    *at++ = digits[0];
    if (n > 1) {
      *at++ = '.';
      copy(digits + 1, n - 1);
    }
    *at++ = 'e';
    at = std::to_chars(at, at + 8, kk - 1).ptr;
  }
  out.at() = at;
}

std::string write(const json::value& v, bool sort_keys) { return DocumentWriter(sort_keys).write(v); }

}  // namespace

void append_json_double(std::string& out, double d) {
  OutBuffer o(out, out.size());
  write_json_double(o, d);
  o.finish();
}

void append_json_string(std::string& out, std::string_view s) {
  OutBuffer o(out, out.size());
  write_json_string(o, s);
  o.finish();
}

std::string to_document_text(const json::value& value) { return write(value, true); }

bool write_document_text(const json::value& value, const std::function<bool(std::string_view)>& sink, size_t piece_size) {
  return DocumentWriter(true).write_pieces(value, sink, std::max<size_t>(piece_size, 1));
}

std::string to_document_text_in_order(const json::value& value) { return write(value, false); }

std::string to_compact_text(const json::value& value) { return DocumentWriter(true, true).write(value); }
std::string to_compact_text_in_order(const json::value& value) { return DocumentWriter(false, true).write(value); }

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

}  // namespace

std::string json_position_text(std::string_view text, size_t offset) {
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
    return fail(fmt::format("{} at {}", what, json_position_text(text, n)));
  }
  return parser.handler().st.release();
}

}  // namespace common
