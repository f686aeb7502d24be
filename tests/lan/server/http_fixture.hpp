#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "common/runtime.hpp"
#include "lan/http/server.hpp"
#include "lan/service.hpp"

namespace lanhttp {

// A throw-away P-256 identity for the test servers.
inline constexpr const char* kCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBhzCCAS2gAwIBAgIUE3Wg6DWB65XO2sXdskut8UDHxfcwCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNcXVpbGxvbWVyLWxhbjAgFw0yNjEyMTcwNDEyMDdaGA8yMTI2
MTEyMzA0MTIwN1owGDEWMBQGA1UEAwwNcXVpbGxvbWVyLWxhbjBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABEOVgEnmiDYfvkfvy2vSXHpEBPl9XQJX6DooZUjbTfw9
/G0AMDX0VKrUnHVmV6n0FaF7penxVVN4Q785KQ64Pl+jUzBRMB0GA1UdDgQWBBQA
GK+QsOvHQlooPpEeyXTwzrEiDDAfBgNVHSMEGDAWgBQAGK+QsOvHQlooPpEeyXTw
zrEiDDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIG5rfyeu98yS
CYE5+5MTK5H+z8Us+7rnn0gP4dpqla/4AiEAs6bOX4zAYVTQOD0mqNz1d1WTkYfI
GWOcvk9uOogPezk=
-----END CERTIFICATE-----
)";
inline constexpr const char* kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg/3RN6XpJcVzN4BIR
aMgVC4P7dVWciVFjkGG5NFElSxahRANCAARDlYBJ5og2H75H78tr0lx6RAT5fV0C
V+g6KGVI2038PfxtADA19FSq1Jx1Zlep9BWhe6Xp8VVTeEO/OSkOuD5f
-----END PRIVATE KEY-----
)";
inline constexpr const char* kSec1KeyPem = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIP90Tel6SXFczeASEWjIFQuD+3VVnIlRY5BhuTRRJUsWoAoGCCqGSM49
AwEHoUQDQgAEQ5WASeaINh++R+/La9JcekQE+X1dAlfoOihlSNtN/D38bQAwNfRU
qtScdWZXqfQVoXul6fFVU3hDvzkpDrg+Xw==
-----END EC PRIVATE KEY-----
)";

// One running server and the way it ended.
class RunningServer {
 public:
  RunningServer(common::Runtime& rt, std::shared_ptr<const lan::http::Router> router,
                lan::http::ServerOptions options = test_options(), std::string cert = kCertPem,
                std::string key = kKeyPem)
      : handle(std::make_shared<lan::ServerHandle>()) {
    auto promise = std::make_shared<std::promise<common::Status>>();
    ended_ = promise->get_future();
    auto listening = std::make_shared<std::promise<void>>();
    auto up = listening->get_future();
    options.listening = [listening] { listening->set_value(); };
    lan::http::serve_https(rt, std::move(cert), std::move(key), std::move(router),
                           [h = handle](std::function<void()> action) { h->on_shutdown(std::move(action)); },
                           std::move(options),
                           [promise](common::Status s) { promise->set_value(std::move(s)); });
    // Listening, or ended (a failed start); both within moments.
    while (up.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           ended_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    }
  }
  ~RunningServer() {
    handle->shutdown();
    if (ended_.valid()) ended_.wait();
  }

  // Waits for the end (a failed start ends at once); nullopt while it still runs after `wait`.
  std::optional<common::Status> ended(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    if (ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

  static lan::http::ServerOptions test_options() {
    lan::http::ServerOptions o;
    o.address = "127.0.0.1";
    return o;
  }

  std::shared_ptr<lan::ServerHandle> handle;

 private:
  std::future<common::Status> ended_;
};

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string version;  // "1.1" or "2"
  std::string body;
  std::string headers;
};

// Runs curl against the test server (certificate not checked) and collects what it saw.
inline CurlResult curl(const std::string& args, const std::string& path, const std::string& scheme = "https",
                       std::uint16_t port = 53317) {
  // A folder per call, so calls from several threads do not share their files.
  static std::atomic<unsigned> calls{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("qcurl-" + std::to_string(::getpid()) + "-" + std::to_string(calls.fetch_add(1)));
  std::filesystem::create_directories(dir);
  auto body = dir / "body", headers = dir / "headers", meta = dir / "meta";
  std::string cmd = "curl -k -sS --max-time 30 -o '" + body.string() + "' -D '" + headers.string() +
                    "' -w '%{http_code} %{http_version}' " + args + " '" + scheme + "://127.0.0.1:" +
                    std::to_string(port) + path + "' > '" + meta.string() + "' 2>/dev/null";
  CurlResult r;
  int raw = std::system(cmd.c_str());
  r.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string m = slurp(meta);
  r.status = std::atoi(m.c_str());
  if (auto sp = m.find(' '); sp != std::string::npos) r.version = m.substr(sp + 1);
  r.body = slurp(body);
  r.headers = slurp(headers);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace lanhttp
