// The trusted clock's Date header reader: an accepted date is in range and the program's own
// writer of that instant reads back to it.
#include "app/asset_scope.hpp"
#include "targets/common.hpp"
#include "trusted_time/trusted_time.hpp"

FUZZ_TARGET(http_date) {
  auto seconds = trusted_time::parse_http_date(fuzz::as_text(data, size));
  if (!seconds) return 0;
  FUZZ_CHECK(*seconds >= 0 && *seconds <= 253402300799);
  auto again = trusted_time::parse_http_date(app::http_date(*seconds));
  FUZZ_CHECK(again && *again == *seconds);
  return 0;
}
