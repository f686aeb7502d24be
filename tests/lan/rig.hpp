#pragma once
// The network rig from C++ tests: namespaces made by scripts/lan-rig.sh and the Python LocalSend
// peer driven over its JSON lines.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lantest {

inline std::string source_path(const std::string& rel) { return std::string(QUILLOMER_SOURCE_DIR) + "/" + rel; }

inline std::string run_text(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// `up N` for the test's lifetime; skipped where namespaces cannot be made (not root).
class Rig {
 public:
  explicit Rig(int hosts) {
    if (::geteuid() != 0) return;
    id_ = run_text(source_path("scripts/lan-rig.sh") + " up " + std::to_string(hosts) + " 2>/dev/null");
  }
  ~Rig() {
    if (!id_.empty()) run_text(source_path("scripts/lan-rig.sh") + " down " + id_);
  }
  bool ok() const { return !id_.empty(); }
  const std::string& id() const { return id_; }
  static std::string ip(int host) { return "192.168.77." + std::to_string(host); }
  std::string ns(int host) const { return "qlan-h" + std::to_string(host) + "-" + id_; }
  void multicast_off() const { run_text(source_path("scripts/lan-rig.sh") + " multicast " + id_ + " off"); }
  // The argument list that runs a program in host namespace `host`.
  std::vector<std::string> in(int host, std::vector<std::string> argv) const {
    std::vector<std::string> all{source_path("scripts/lan-rig.sh"), "exec", id_, std::to_string(host), "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

 private:
  std::string id_;
};

// A child process with JSON lines in and out.
class LineProcess {
 public:
  explicit LineProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }
  ~LineProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // The whole group: the rig wrapper and what it runs.
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
  }

  void send(const boost::json::value& v) {
    std::string line = boost::json::serialize(v) + "\n";
    (void)!::write(to_, line.data(), line.size());
  }

  // The first line (from the start) whose "event" is `event` and that `match` accepts.
  std::optional<boost::json::value> wait_for(const std::string& event,
                                             std::function<bool(const boost::json::object&)> match = nullptr,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock l(lock_);
    std::optional<boost::json::value> found;
    cv_.wait_for(l, timeout, [&] {
      for (const auto& v : lines_) {
        if (!v.is_object()) continue;
        const auto& o = v.as_object();
        const auto* e = o.if_contains("event");
        if (e && e->is_string() && e->as_string() == event && (!match || match(o))) {
          found = v;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  std::vector<boost::json::value> lines() const {
    std::lock_guard l(lock_);
    return lines_;
  }

 private:
  void read_loop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        std::lock_guard l(lock_);
        lines_.push_back(ec ? boost::json::value(line) : v);
        cv_.notify_all();
      }
    }
    std::lock_guard l(lock_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<boost::json::value> lines_;
  bool closed_ = false;
};

// The headless node (the program without a window) in a rig namespace, with its own data folder
// and no Secret Service (its key goes to a file).
class Node {
 public:
  Node(const Rig& rig, int host, const std::string& home, std::vector<std::string> env = {})
      : home_(home), process_([&] {
          std::vector<std::string> argv{"env", "XDG_DATA_HOME=" + home, "HOME=" + home,
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus"};
          argv.insert(argv.end(), env.begin(), env.end());
          argv.push_back(QUILLOMER_LAN_NODE);
          return rig.in(host, argv);
        }()) {}

  // One command: its answer line ({"id", "ok"} or {"id", "error"}).
  std::optional<boost::json::value> call(const std::string& cmd, boost::json::object args = {},
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const int id = ++next_;
    process_.send(boost::json::object{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : process_.lines())
        if (l.is_object() && l.as_object().contains("id") && l.at("id") == id) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  LineProcess& lines() { return process_; }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
  LineProcess process_;
  int next_ = 0;
};

// The Python LocalSend peer in a rig namespace.
inline std::vector<std::string> peer_command(const std::string& ip, const std::string& alias) {
  return {"python3", source_path("tests/lan/peer/peer.py"), "--ip", ip, "--alias", alias};
}

}  // namespace lantest
