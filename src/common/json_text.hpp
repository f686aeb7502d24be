#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// The one writer of the program's JSON documents: pretty-printed with a two-space indent, every
// array element and object member on its own line, members as "key": value, empty arrays and
// objects as [] and {}, no newline after the last bracket. Object members are sorted by the byte
// order of their keys at every depth; arrays keep their order. Integers stay integers; other
// numbers are written in their shortest form that reads back to the same double, whole ones with
// ".0" (1e3 -> 1000.0). Strings are escaped as JSON requires; non-ASCII text stays UTF-8.
std::string to_document_text(const boost::json::value& value);

// The same text as to_document_text, handed to `sink` in order, in pieces of about `piece_size`
// bytes as it is written, so that writing it out can start before the whole text exists. A sink
// that answers false stops the writing, and the answer is false.
bool write_document_text(const boost::json::value& value, const std::function<bool(std::string_view)>& sink,
                         size_t piece_size = size_t{1} << 20);

// The same layout, but object members keep the order they have in `value` (for documents whose
// member order is part of their format, such as the history).
std::string to_document_text_in_order(const boost::json::value& value);

// The same values with no white space between tokens ({"a":[1,2],"b":"x"}), members sorted at
// every depth as in to_document_text: one line that two writers of the same value agree on.
std::string to_compact_text(const boost::json::value& value);

// The compact form with object members in the order they have in `value` (for wire formats that
// fix the order of their keys).
std::string to_compact_text_in_order(const boost::json::value& value);

// Parses one JSON value; white space may follow it, nothing else. Numbers with a fraction or an
// exponent are read exactly (the nearest double), integers that fit in 64 bits stay integers,
// text must be valid UTF-8. The error is an English message naming line and column
// ("syntax error at line 3 column 7"). Every JSON text the program reads goes through here, so a
// document read and written back keeps every number as it was.
struct JsonReadOptions {
  // Refuse an object that names one key twice ("duplicate field `id`") instead of keeping the last.
  bool reject_duplicate_keys = false;
  // Read a "\uD8xx" escape of half a surrogate pair that has no other half as U+FFFD instead of
  // refusing the whole text. The page cuts strings by UTF-16 units, so a text cut inside a pair
  // arrives this way; refusing it would make a document that holds it unsavable.
  bool mend_lone_surrogates = false;
};
Result<boost::json::value> parse_json_text(std::string_view text, const JsonReadOptions& options = {});

// "line {l} column {c}" of a byte offset in `text`, as the JSON readers name positions.
std::string json_position_text(std::string_view text, size_t offset);

// Appends a number in the document format (shortest round trip, ".0" for whole doubles).
void append_json_double(std::string& out, double d);
// Appends a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);

}  // namespace common
