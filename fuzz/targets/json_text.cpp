// The JSON reader every command argument and document goes through: it accepts no text that
// Boost.JSON refuses, and what it reads writes back and reads again to the same value.
#include <boost/json.hpp>

#include "common/json_text.hpp"
#include "targets/common.hpp"

FUZZ_TARGET(json_text) {
  std::string_view text = fuzz::as_text(data, size);
  for (bool mend : {false, true}) {
    common::JsonReadOptions options;
    options.mend_lone_surrogates = mend;
    auto ours = common::parse_json_text(text, options);
    if (!ours) continue;
    if (!mend) {
      boost::json::parse_options po;
      po.max_depth = 512;
      boost::system::error_code ec;
      auto theirs = boost::json::parse(text, ec, {}, po);
      FUZZ_CHECK(!ec);
    }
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
  common::JsonReadOptions strict;
  strict.reject_duplicate_keys = true;
  (void)common::parse_json_text(text, strict);
  return 0;
}
