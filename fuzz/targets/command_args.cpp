// A command's arguments as the page sends them: every reader of Args on every key.
#include <boost/json.hpp>

#include "bridge/command.hpp"
#include "common/json_text.hpp"
#include "targets/common.hpp"

FUZZ_TARGET(command_args) {
  auto parsed = common::parse_json_text(fuzz::as_text(data, size));
  if (!parsed || !parsed->is_object()) return 0;
  bridge::Args args("fuzz_command", parsed->as_object());
  std::vector<std::string> keys{"missing", ""};
  for (const auto& member : parsed->as_object()) keys.emplace_back(member.key());
  for (const auto& key : keys) {
    (void)args.str(key);
    (void)args.opt_str(key);
    (void)args.boolean(key);
    (void)args.opt_bool(key);
    auto n = args.u64(key);
    if (n) {
      // An integer read must be the value sent, not a rounded double.
      const auto& v = parsed->as_object().at(key);
      FUZZ_CHECK((v.is_uint64() && v.as_uint64() == *n) || (v.is_int64() && v.as_int64() >= 0 &&
                                                                static_cast<std::uint64_t>(v.as_int64()) == *n) ||
                 v.is_double());
    }
    (void)args.opt_u64(key);
    (void)args.json(key);
    (void)args.opt_json(key);
    (void)args.strings(key);
    (void)args.channel(key);
  }
  return 0;
}
