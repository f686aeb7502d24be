#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "common/result.hpp"

namespace docs {

// The operating system's text for an errno value ("Permission denied").
std::string os_text(int err);

// Whether an errno from looking a path up means that nothing is there. ENOTDIR counts: a file
// standing where a folder of the path should be means the path itself cannot exist.
bool is_not_found(int err);

// Reads a whole file; the error is the errno of the failure.
std::expected<std::string, int> read_file_errno(const std::filesystem::path& path);

// Reads a whole file; the error is the operating system's text unchanged (a folder fails with
// "Is a directory").
common::Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes` to an open file, going on after interrupted and partial writes; the errno
// of a failure, or 0.
int write_all(int fd, std::string_view bytes);

// Creates or truncates `path` and writes all of `bytes`, flushing them to disk first when
// `sync_to_disk` is set; the errno of the first failure, or 0.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool sync_to_disk);

// Flushes a file or folder to disk, best effort.
void sync_path(const std::filesystem::path& path);

// `path` made canonical (absolute, every link resolved, "." and ".." gone); the errno on failure.
std::expected<std::filesystem::path, int> canonical_path(const std::filesystem::path& path);

// Whether canonical `path` lies in canonical `dir`, component by component (`dir` itself counts).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace docs
