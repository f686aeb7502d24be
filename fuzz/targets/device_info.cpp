// A LAN peer's device record, from a request body and from an announcement datagram.
#include <boost/json.hpp>

#include "common/json_text.hpp"
#include "lan/device_info.hpp"
#include "targets/common.hpp"

FUZZ_TARGET(device_info) {
  std::string_view in = fuzz::as_text(data, size);
  auto read = lan::read_device_info(in);
  if (read) {
    auto again = lan::read_device_info(lan::device_info_json(*read.info));
    FUZZ_CHECK(again && *again.info == *read.info);
  } else {
    (void)read.error.text();
  }
  // An announcement datagram: read as a JSON text first, as the multicast listener does.
  auto value = common::parse_json_text(in);
  if (value) {
    auto from_value = lan::device_info_from_value(*value);
    if (from_value) {
      auto again = lan::read_device_info(lan::device_info_json(*from_value.info));
      FUZZ_CHECK(again && *again.info == *from_value.info);
    }
  }
  return 0;
}
