// The JSON reader every command argument and document goes through, against Boost.JSON's own
// parser in both directions: a text one accepts and the other refuses is a fault unless it is one
// of the differences listed below. What the reader reads writes back and reads again to the same
// value.
//
// Explained differences (the reader's choice, not a fault):
// - A number too large for a double: Boost.JSON reads it as infinity; the reader refuses it, as
//   JSON has no way to write infinity back.
// - With mend_lone_surrogates, an escape of half a surrogate pair reads as U+FFFD where Boost.JSON
//   refuses the text.
// - A number with a fraction or an exponent: the reader gives the nearest double, Boost.JSON's
//   fast conversion may be a few units in the last place off; the values are compared with that
//   allowance.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

#include "common/json_text.hpp"
#include "targets/common.hpp"

namespace {

bool holds_infinity(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array())
        if (holds_infinity(e)) return true;
      return false;
    case boost::json::kind::object:
      for (const auto& m : v.get_object())
        if (holds_infinity(m.value())) return true;
      return false;
    default: return false;
  }
}

// The same value, numbers compared as the kinds Boost.JSON gives them except doubles, which the
// reader reads exactly where Boost.JSON's fast conversion may be a few units in the last place off
// (more for long mantissas, and near the subnormal range).
bool same_shape(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() || b.is_double()) {
    if (!a.is_double() || !b.is_double()) return false;
    double x = a.get_double(), y = b.get_double();
    if (x == y) return true;
    if (std::signbit(x) != std::signbit(y) && x != 0 && y != 0) return false;
    const double scale = std::max(std::fabs(x), std::fabs(y));
    return scale < 1e-300 || std::fabs(x - y) <= scale * 0x1p-48;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same_shape(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const auto* other = y.if_contains(m.key());
      if (!other || !same_shape(m.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

FUZZ_TARGET(json_text) {
  std::string_view text = fuzz::as_text(data, size);
  boost::json::parse_options po;
  po.max_depth = 512;
  boost::system::error_code ec;
  const boost::json::value theirs = boost::json::parse(text, ec, {}, po);

  for (bool mend : {false, true}) {
    common::JsonReadOptions options;
    options.mend_lone_surrogates = mend;
    auto ours = common::parse_json_text(text, options);
    if (!mend) {
      if (ours) FUZZ_CHECK(!ec && same_shape(*ours, theirs));
      else FUZZ_CHECK(ec || holds_infinity(theirs));
    } else if (!ec) {
      // Mending changes only texts Boost.JSON refuses.
      FUZZ_CHECK(ours.has_value() || holds_infinity(theirs));
      if (ours) FUZZ_CHECK(same_shape(*ours, theirs));
    }
    if (!ours) continue;
    // Round trips: the document form and the compact form read back to the same value.
    std::string doc = common::to_document_text(*ours);
    auto again = common::parse_json_text(doc);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *ours);
    FUZZ_CHECK(common::to_document_text(*again) == doc);
    auto compact = common::parse_json_text(common::to_compact_text(*ours));
    FUZZ_CHECK(compact.has_value() && *compact == *ours);
    auto ordered = common::parse_json_text(common::to_document_text_in_order(*ours));
    FUZZ_CHECK(ordered.has_value() && *ordered == *ours);
  }
  // Refusing repeated keys refuses exactly the texts that repeat a key in one object.
  common::JsonReadOptions strict;
  strict.reject_duplicate_keys = true;
  auto refused = common::parse_json_text(text, strict);
  auto plain = common::parse_json_text(text);
  if (refused) FUZZ_CHECK(plain && *plain == *refused);
  else if (plain) FUZZ_CHECK(refused.error().starts_with("duplicate field `"));
  return 0;
}
