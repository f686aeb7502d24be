/*
 * Gathers the separately compiled fuzz entries into one table that a caller can walk by name. The
 * declarations stand in for a header per target: each must match the namespace that FUZZ_TARGET
 * opens in the target's own source, and since the table takes the address of each entry, a target
 * left out of the build fails at link time. The libFuzzer driver does not go through this table;
 * it calls its one entry directly.
 */
#include "fuzz_target.hpp"

// One line per target; fuzz/targets.list names the same targets for scripts/fuzz.sh.
namespace fuzz::sse { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::json_text { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::command_args { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::asset_url { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::data_file_name { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::library_path { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::http_date { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::device_info { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::lan_query { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::lan_prepare { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::webhook_url { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::robot_answer { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::market_pack { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::work_pack { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::minisign { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::update_manifest { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::start_files { int fuzz_one(const std::uint8_t*, std::size_t); }
namespace fuzz::lan_server { int fuzz_one(const std::uint8_t*, std::size_t); }

namespace fuzz {
std::span<const Target> targets() {
  // Static, because the span returned below only points at the rows and must stay valid after the
  // call. The compiler does not compare a row's string with the namespace beside it, so a misspelt
  // name would still build and point to the wrong corpus folder.
  static const Target all[] = {
      {"sse", &fuzz::sse::fuzz_one},
      {"json_text", &fuzz::json_text::fuzz_one},
      {"command_args", &fuzz::command_args::fuzz_one},
      {"asset_url", &fuzz::asset_url::fuzz_one},
      {"data_file_name", &fuzz::data_file_name::fuzz_one},
      {"library_path", &fuzz::library_path::fuzz_one},
      {"http_date", &fuzz::http_date::fuzz_one},
      {"device_info", &fuzz::device_info::fuzz_one},
      {"lan_query", &fuzz::lan_query::fuzz_one},
      {"lan_prepare", &fuzz::lan_prepare::fuzz_one},
      {"webhook_url", &fuzz::webhook_url::fuzz_one},
      {"robot_answer", &fuzz::robot_answer::fuzz_one},
      {"market_pack", &fuzz::market_pack::fuzz_one},
      {"work_pack", &fuzz::work_pack::fuzz_one},
      {"minisign", &fuzz::minisign::fuzz_one},
      {"update_manifest", &fuzz::update_manifest::fuzz_one},
      {"start_files", &fuzz::start_files::fuzz_one},
      {"lan_server", &fuzz::lan_server::fuzz_one},
  };
  // The span takes its length from the array, so a new row needs no count changed.
  return all;
}
}  // namespace fuzz
