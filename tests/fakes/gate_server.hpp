#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "fakes/http_server.hpp"

namespace fakes {

// Holds every request until `expected` have arrived and the gate is open, then answers it with
// `answer` (by default the request's own path as the body).
class GateServer {
 public:
  explicit GateServer(int expected, std::function<Response(const Request&)> answer = {})
      : expected_(expected), answer_(std::move(answer)), server_([this](const Request& r) { return hold(r); }) {}
  ~GateServer() { open(); }

  std::string url(const std::string& path) const { return server_.url(path); }
  void wait_all_arrived() {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return arrived_ >= expected_; });
  }
  void open() {
    std::lock_guard g(lock_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  Response hold(const Request& r) {
    std::unique_lock g(lock_);
    ++arrived_;
    cv_.notify_all();
    // The bound only frees the server's threads should a test fail half-way.
    cv_.wait_for(g, std::chrono::seconds(120), [&] { return open_ && arrived_ >= expected_; });
    g.unlock();
    return answer_ ? answer_(r) : Response{.body = r.target};
  }

  std::mutex lock_;
  std::condition_variable cv_;
  int expected_;
  std::function<Response(const Request&)> answer_;
  int arrived_ = 0;
  bool open_ = false;
  HttpServer server_;
};

}  // namespace fakes
