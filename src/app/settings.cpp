/*
 * Answers the build-time settings, passing the two addresses and the updater key through one
 * helper that can prefer an environment variable, while the version is always the built-in one.
 */
#include "app/settings.hpp"

#include <cstdlib>

#include "app/build_config.hpp"

namespace app {
namespace {
std::string overridable(const char* built_in, [[maybe_unused]] const char* env_name) {
#ifdef QUILLOMER_TESTING
  // Read again at each call; a variable set to an empty text still overrides.
  if (const char* v = std::getenv(env_name)) return v;
#endif
  return built_in;
}
}  // namespace

std::string service_base_url() { return overridable(build::kServiceBaseUrl, "QUILLOMER_TEST_SERVICE_BASE_URL"); }
std::string deepseek_base_url() { return overridable(build::kDeepseekBaseUrl, "QUILLOMER_TEST_DEEPSEEK_BASE_URL"); }
std::string updater_pubkey() { return overridable(build::kUpdaterPubkey, "QUILLOMER_TEST_UPDATER_PUBKEY"); }
const char* version() { return build::kVersion; }

}  // namespace app
