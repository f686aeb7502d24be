// The LAN upload's prepare request and its answer.
#include "lan/wire.hpp"
#include "targets/common.hpp"

FUZZ_TARGET(lan_prepare) {
  std::string_view in = fuzz::as_text(data, size);
  (void)lan::read_prepare_req(in);
  (void)lan::read_prepare_res(in);
  return 0;
}
