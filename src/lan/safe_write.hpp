#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lan {

// Writes one document of the LAN service so that it is always whole and the newest state wins:
// each save takes a ticket when its content is made; the bytes go to a temporary file of a unique
// name beside the target, are flushed, and renamed over it. A save whose ticket is older than
// the last one written is dropped (a newer copy already landed). Errors are "{prefix}{os text}".
class OrderedDocument {
 public:
  explicit OrderedDocument(std::string error_prefix) : prefix_(std::move(error_prefix)) {}
  std::uint64_t ticket() { return ++issued_; }
  common::Status write(const std::filesystem::path& target, std::string_view bytes, std::uint64_t ticket,
                       unsigned mode = 0644);

 private:
  std::string prefix_;
  std::atomic<std::uint64_t> issued_{0};
  std::mutex write_lock_;
  std::uint64_t written_ = 0;
};


}  // namespace lan
