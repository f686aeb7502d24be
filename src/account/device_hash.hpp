#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/config.hpp"

namespace account {

// The name of the credential-store entry that keeps the fallback identifier.
inline constexpr std::string_view kDeviceFallbackEntry = "device-fallback";

// The lower-case hex SHA-256 of "quillomer-device:" followed by the machine identity (the first
// readable, non-blank machine-id file), or by a fallback identifier kept in the credential store.
// Never fails; reads the files and the store again on every call.
std::string device_hash(const Config& config);

// The hash of one identifier: sha256("quillomer-device:" + id) in lower-case hex.
std::string hash_device_identifier(std::string_view identifier);

// The machine identity from one file: trailing NULs dropped, Unicode white space trimmed; none when
// the file cannot be read, is not UTF-8, or is blank.
std::optional<std::string> read_machine_identity(const std::filesystem::path& path);

// A UUID-shaped fallback identifier (8-4-4-4-12 lower-case hex, "4" and "a" leading groups 3 and 4)
// made from a time and a process id.
std::string make_fallback_identifier(std::chrono::system_clock::time_point now, std::uint32_t pid);

}  // namespace account
