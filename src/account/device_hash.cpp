/*
 * Turns an identity of this machine into a fixed-length hex digest. Machine-id files are tried in
 * the configured order, and when none gives usable text an identifier held in the credential store
 * stands in, created on first need. Both kinds go through the same hash, so a caller cannot tell
 * which source was used. Nothing is cached in memory, so a repeatable answer depends on the files
 * or the store staying as they are.
 */
#include "account/device_hash.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/text.hpp"
#include "platform/credentials.hpp"

namespace account {
namespace {
// Part of the hashed input, so the result differs from a plain SHA-256 of the same id; changing it
// changes the hash of every device.
constexpr std::string_view kDevicePrefix = "quillomer-device:";
}  // namespace

std::string hash_device_identifier(std::string_view identifier) {
  std::string input(kDevicePrefix);
  input += identifier;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<std::string> read_machine_identity(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // With an explicit length GLib also rejects NUL bytes inside the text, which is why the trailing
  // ones are dropped first.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  std::string_view trimmed = common::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string make_fallback_identifier(std::chrono::system_clock::time_point now, std::uint32_t pid) {
  auto since = now.time_since_epoch();
  std::uint64_t secs = 0, nanos = 0;
  if (since.count() > 0) {
    auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(since);
    secs = static_cast<std::uint64_t>(total.count() / 1000000000);
    nanos = static_cast<std::uint64_t>(total.count() % 1000000000);
  }
  std::uint64_t all_nanos = secs * 1000000000ULL + nanos;
  // The masks hold each group to its width: 1 s plus 65536 ns with pid 0x1234 gives
  // 00000001-1234-4001-a000-00003b9bca00.
  return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", secs & 0xFFFFFFFFULL, pid & 0xFFFFU,
                     (nanos >> 16) & 0xFFF, nanos & 0xFFC, all_nanos & 0xFFFFFFFFFFFCULL);
}

std::string device_hash(const Config& config) {
  for (const auto& path : config.machine_id_paths)
    if (auto id = read_machine_identity(path)) return hash_device_identifier(*id);

  auto fresh = [&] {
    auto now = config.clock.system_now ? config.clock.system_now() : std::chrono::system_clock::now();
    return make_fallback_identifier(now, static_cast<std::uint32_t>(::getpid()));
  };
  // Without a store the identifier cannot be kept: this call's hash is one of its own.
  if (!config.credentials || !config.credentials->open()) return hash_device_identifier(fresh());
  auto stored = config.credentials->get(platform::kCredentialService, kDeviceFallbackEntry);
  // A failed read, an absent entry and a blank one all lead to a new identifier. Unlike the text
  // of a machine-id file, a stored value is hashed untrimmed.
  if (stored && *stored && !common::trim_unicode_space(**stored).empty()) return hash_device_identifier(**stored);
  std::string id = fresh();
  (void)config.credentials->set(platform::kCredentialService, kDeviceFallbackEntry, id);  // a failed write only costs stability
  return hash_device_identifier(id);
}

}  // namespace account
