// The robots' platforms' answers: status and body as they come back.
#include "targets/common.hpp"
#include "webhook/service.hpp"

FUZZ_TARGET(robot_answer) {
  if (size < 2) return 0;
  unsigned status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view body = fuzz::as_text(data + 2, size - 2);
  auto value = webhook::parse_body(body);
  for (auto platform : {webhook::Platform::Feishu, webhook::Platform::Dingtalk, webhook::Platform::Wecom}) {
    for (std::string_view op : {"send", "token", "upload"}) {
      (void)webhook::check_platform_response(platform, status, body, op);
      (void)webhook::friendly_platform_error(platform, value, op);
    }
    (void)webhook::platform_error_message(platform, value);
  }
  (void)webhook::integer_member(value, "errcode");
  (void)webhook::string_member(value, "msg");
  (void)webhook::mask_and_cut_message(body);
  return 0;
}
