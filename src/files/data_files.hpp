#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace files {

// What copy_into_app_data answers.
struct CopiedFile {
  std::string path;    // absolute path of the copy
  std::uint64_t size;  // length of the source when it was checked
  std::string name;    // the source's own file name ("file" when it has none)
};

// A regular file of the computer, as local_files_info answers it.
struct LocalFileInfo {
  std::string path;    // the absolute path asked about
  std::string name;    // its last component
  std::uint64_t size;  // its length in bytes
};

// Registers save_local_file, copy_into_app_data, local_files_info, download_to_local and
// image_overwrite.
void register_data_file_commands(bridge::CommandTable& table);

// Writes Base64 contents to the data directory (or one folder of it) under the sanitised name;
// answers the file's absolute path.
common::Result<std::string> save_local_file(std::string_view suggested_name, std::string_view contents_base64,
                                            const std::optional<std::string>& subdirectory);

// The same with the bytes at hand.
common::Result<std::string> save_local_bytes(std::string_view suggested_name, std::string_view bytes,
                                             const std::optional<std::string>& subdirectory);

// Copies a file from anywhere into a folder of the data directory under a time-stamped name.
common::Result<CopiedFile> copy_into_app_data(std::string_view src, std::string_view subdirectory,
                                              std::optional<std::uint64_t> max_bytes);

// What stands at `path` when it is an absolute path, in UTF-8, to a regular file (links followed);
// none for anything else (a folder, a device, a missing or unreadable entry, a relative path).
std::optional<LocalFileInfo> regular_file_info(std::string_view path);

// Downloads an http(s) image into "outputs", fixing the name's extension to the picture's type.
common::Task<common::Result<std::string>> download_to_local(std::string url, std::string suggested_name);

// The nine characters that file names may not hold on every desktop (\ / : * ? " < > |) made "_".
std::string sanitize_file_name(std::string_view name);

// "{unix ms}-{n}-{sanitised name}" with n = unix ns mod 65535, both from one reading of `now`.
std::string timestamped_file_name(std::string_view name,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The type of a downloaded picture from its first bytes: "jpg", "png", "gif", "webp" or "".
std::string_view sniff_image_extension(std::string_view bytes);

// The name a download is saved under, given the picture's detected extension ("" for unknown).
std::string download_file_name(std::string_view suggested_name, std::string_view detected_ext);

}  // namespace files
