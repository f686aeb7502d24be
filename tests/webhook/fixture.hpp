#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fakes/robot_platform.hpp"
#include "platform/credentials.hpp"
#include "support/temp_home.hpp"
#include "webhook/service.hpp"

namespace testsupport {

// A private data directory, a credential store in memory, the fake robot platform over HTTPS and
// a robot service that reaches it, on a clock the test moves (waits move it too).
class RobotPlatformTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(data_dir());
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    store = std::make_shared<platform::MemoryCredentialStore>();
    platform::set_credential_store(store);
    svc = make_service(fake.client_options());
  }
  void TearDown() override {
    platform::set_credential_store(nullptr);
    TempHome::TearDown();
  }
  std::unique_ptr<webhook::Service> make_service(common::HttpClientOptions client) {
    return std::make_unique<webhook::Service>(webhook::Service::Options{
        std::move(client), [this] { return now.load(); }, [this](std::int64_t ms) { now += ms; }});
  }

  fakes::FakeRobotPlatform fake;
  std::shared_ptr<platform::MemoryCredentialStore> store;
  std::atomic<std::int64_t> now{1'700'000'000'000};
  std::unique_ptr<webhook::Service> svc;
};

}  // namespace testsupport
