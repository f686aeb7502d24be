#pragma once
#include <string>

namespace app {

// Build-time addresses. A test build (QUILLOMER_TESTING) lets the environment override them
// (QUILLOMER_TEST_SERVICE_BASE_URL, QUILLOMER_TEST_DEEPSEEK_BASE_URL) so tests reach fakes on
// 127.0.0.1; a release build always answers the built-in value.
std::string service_base_url();
std::string deepseek_base_url();
std::string updater_pubkey();
const char* version();

}  // namespace app
