#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace fakes {

// A certificate authority made with OpenSSL when a test starts, and one server certificate it
// signed for `hosts` (DNS names; 127.0.0.1 and ::1 are always included). Nothing is read from or
// left on disk except the CA file, which lies in a temp folder of its own until the object goes.
// HTTPS fakes serve `identity()`; a client is told to trust `ca_file()` (and only that).
class TestCa {
 public:
  explicit TestCa(std::vector<std::string> hosts = {"localhost"});
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  // The server certificate and its key.
  const TlsIdentity& identity() const { return identity_; }
  // A PEM file holding the CA certificate alone.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Writes the CA certificate to `path` as well (for a fake run as a program).
  void write_ca_file(const std::filesystem::path& path) const;

 private:
  std::string ca_pem_;
  TlsIdentity identity_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

}  // namespace fakes
