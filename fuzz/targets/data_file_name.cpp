// Data-document names: an accepted name stays inside the data folder.
#include "docs/atomic.hpp"
#include "targets/common.hpp"

FUZZ_TARGET(data_file_name) {
  auto name = docs::validate_data_file_name(fuzz::as_text(data, size));
  if (!name) return 0;
  FUZZ_CHECK(!name->empty());
  FUZZ_CHECK(name->find('\0') == std::string::npos);
  std::filesystem::path p(*name);
  FUZZ_CHECK(p.is_relative());
  FUZZ_CHECK(!p.has_root_name() && !p.has_root_directory());
  for (const auto& part : p) FUZZ_CHECK(part != ".." && part != ".");
  return 0;
}
