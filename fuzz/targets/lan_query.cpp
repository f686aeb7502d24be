// The LAN routes' query strings.
#include "lan/http/router.hpp"
#include "targets/common.hpp"

FUZZ_TARGET(lan_query) {
  static const std::vector<std::string> fields{"sessionId", "fileId", "token"};
  auto decoded = lan::http::decode_query(fuzz::as_text(data, size), fields);
  if (decoded) {
    FUZZ_CHECK(decoded->size() == fields.size());
    for (const auto& f : fields) FUZZ_CHECK(decoded->contains(f));
  }
  return 0;
}
