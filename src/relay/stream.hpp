#pragma once
#include <boost/json/value.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"

namespace relay {

// Cuts a server-sent-event byte stream into event blocks at blank lines (LF LF or CR LF CR LF;
// the first boundary in the buffer wins). Holds only the unfinished tail between chunks.
class SseSplitter {
 public:
  // Appends a chunk; answers the blocks it completed, in order (without their boundary).
  std::vector<std::string> feed(std::string_view chunk);
  // What is left once the body ended: the last block when it was not closed by a blank line.
  std::string take_rest();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scan_from_ = 0;  // no boundary begins before this offset
};

// The data of one event block: its "data:" lines (one leading space dropped) joined by LF, or
// nothing when the block has no data line. Comments and other fields are skipped.
std::optional<std::string> parse_sse_event(std::string_view block);

// A one-shot cancel signal of one stream.
class CancelHandle {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  const std::atomic<bool>* flag() const { return &fired_; }
  // Runs `action` once when the handle fires (at once when it has fired already).
  void on_fire(std::function<void()> action);

 private:
  std::atomic<bool> fired_{false};
  std::mutex lock_;
  std::function<void()> action_;
};

// Request id -> cancel handle of the running stream.
class CancelRegistry {
 public:
  // Registers `handle` under `id`. An older stream under the same id is fired and replaced. When a
  // cancel for this id came before the stream registered, the handle is fired at once and true is
  // answered: the stream is to end without sending its request.
  bool add(const std::string& id, const std::shared_ptr<CancelHandle>& handle);
  // Fires and removes the entry. An unknown id is remembered for a while, because a cancel may
  // overtake the stream it is meant for (the stream's set-up runs on another thread).
  void cancel(const std::string& id);
  // Removes the entry only while it is still `handle`: a newer stream under the id stays.
  void remove(const std::string& id, const CancelHandle* handle);

  std::size_t size() const;
  std::size_t pending_cancels() const;

  // How long and how many early cancels are kept.
  static constexpr std::chrono::minutes kPendingLifetime{10};
  static constexpr std::size_t kMaxPending = 1024;

 private:
  void prune(std::chrono::steady_clock::time_point now);
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<CancelHandle>, std::less<>> running_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> pending_;
};

// The process-wide registry of `relay_stream`.
CancelRegistry& stream_registry();

struct StreamRequest {
  std::string request_id;
  std::string method;
  std::string path;
  std::optional<boost::json::value> body;
  std::optional<std::string> channel;
};

// Receives each stream message ({"type":"status"|"data"|"error"|"done", ...}).
using StreamSink = std::function<void(boost::json::value)>;

// Starts one stream. A set-up failure (channel, method, client) is answered as an error and
// nothing is sent; otherwise every message, the last one "done" or "error", has gone to `sink`
// before `done` runs. The set-up runs on the calling thread; the exchange holds no thread, and
// its messages and `done` come from the run time's threads, one at a time.
void relay_stream(const StreamRequest& request, StreamSink sink, std::function<void(common::Status)> done);
// The same, waiting on the calling thread for the end.
common::Status relay_stream(const StreamRequest& request, const StreamSink& sink);

// Fires the stream registered under `request_id`, if any.
void relay_stream_cancel(const std::string& request_id);

// The client of all streams (connect 20 s, read 90 s, no total time-out), built on first use.
common::Result<std::shared_ptr<const common::HttpClient>> stream_client();
// Replaces the stream client (tests: short read time-outs); nullptr restores the built-in one.
void set_stream_client(std::shared_ptr<const common::HttpClient> client);

}  // namespace relay
