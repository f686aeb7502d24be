/*
 * Runs a streamed request and passes its server-sent events to a sink as JSON messages.
 * relay_stream resolves the channel, enters the stream in the cancel registry and starts the
 * exchange; StreamRun then takes status and bytes from the client's hooks, cuts them into events
 * with SseSplitter and closes with a done or error message. A cancel finds the stream by its id
 * and fires its CancelHandle, which ends the exchange. Streams share the registry and the client,
 * each behind its own lock.
 */
#include "relay/stream.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstring>
#include <future>

#include "common/log.hpp"
#include "common/mask.hpp"
#include "relay/channels.hpp"
#include "relay/method.hpp"
#include "relay/relay_url.hpp"
#include "relay/text.hpp"

namespace relay {
namespace json = boost::json;

// --- event splitting -------------------------------------------------------------------------

std::vector<std::string> SseSplitter::feed(std::string_view chunk) {
  // Blocks are returned without their blank line, and an unfinished one stays buffered. Feeding
  // "a\n\nb" yields "a" and keeps "b"; feeding "\n\n" next yields "b".
  std::vector<std::string> blocks;
  buffer_.append(chunk);
  const char* base = buffer_.data();
  const std::size_t size = buffer_.size();
  std::size_t start = 0;  // beginning of the unconsumed part of buffer_
  // Spares searching a long unfinished event from its start for each chunk. Two bytes back are
  // enough: after CR LF CR the deciding LF is second to last, after a single LF it is last.
  std::size_t from = scan_from_;
  // Every boundary holds an LF: at each LF, LF LF begins there and CR LF CR LF one byte before.
  // Taking the LFs in order finds the boundaries in order of where they begin.
  while (from < size) {
    const void* hit = std::memchr(base + from, '\n', size - from);
    if (!hit) break;
    std::size_t j = static_cast<const char*>(hit) - base;
    std::size_t at = std::string::npos, length = 0;
    // The CR before the LF must belong to the unconsumed part, hence start + 1. For "x\r\n\r\n" j
    // is 2, at is 1 and start moves to 5.
    if (j >= start + 1 && base[j - 1] == '\r' && j + 2 < size && base[j + 1] == '\r' && base[j + 2] == '\n') {
      at = j - 1;
      length = 4;
    } else if (j + 1 < size && base[j + 1] == '\n') {
      at = j;
      length = 2;
    }
    if (at == std::string::npos) {
      from = j + 1;
      continue;
    }
    blocks.emplace_back(base + start, at - start);
    start = at + length;
    from = start;
  }
  // Erased only after the loop, as base and the offsets refer to the buffer as it was.
  buffer_.erase(0, start);
  // A boundary may still be completed by bytes yet to come: look again at the last LF's region.
  scan_from_ = buffer_.size() > 2 ? buffer_.size() - 2 : 0;
  return blocks;
}

std::string SseSplitter::take_rest() {
  std::string rest = std::move(buffer_);
  buffer_.clear();
  scan_from_ = 0;
  return rest;
}

// Joins the values of the data lines with a line feed: "data: a\ndata:b" gives "a\nb". Other lines
// are dropped. A block with no data line gives nothing, while a bare "data:" gives an empty
// string, which is still sent on as an event.
std::optional<std::string> parse_sse_event(std::string_view block) {
  // Decoded per block, not per chunk, so a character split between two chunks is whole again.
  const std::string text = utf8_lossy(block);
  std::optional<std::string> data;
  std::size_t pos = 0;
  for (;;) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(':') && line.size() >= 5 && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (data) {
        data->push_back('\n');
        data->append(value);
      } else {
        data.emplace(value);
      }
    }
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return data;
}

// --- cancel registry -------------------------------------------------------------------------

void CancelHandle::fire() {
  // Run outside the lock, so an action that comes back to this handle does not block on it.
  std::function<void()> action;
  {
    std::lock_guard guard(lock_);
    fired_.store(true);
    action = std::move(action_);
  }
  if (action) action();
}

// Checking the flag and storing the action share one lock with fire, so a cancel is not lost
// between them: either fire takes the stored action or, if it has already run, the action runs
// here at once.
void CancelHandle::on_fire(std::function<void()> action) {
  {
    std::lock_guard guard(lock_);
    if (!fired_.load()) {
      action_ = std::move(action);
      return;
    }
  }
  action();
}

// Answers true when a cancel for this id came first; the new handle is then fired and not kept. A
// stream still registered under the same id is displaced and fired as well.
bool CancelRegistry::add(const std::string& id, const std::shared_ptr<CancelHandle>& handle) {
  std::shared_ptr<CancelHandle> replaced;
  bool cancelled_early = false;
  {
    std::lock_guard guard(lock_);
    prune(std::chrono::steady_clock::now());
    if (auto it = pending_.find(id); it != pending_.end()) {
      pending_.erase(it);
      cancelled_early = true;
    }
    auto& slot = running_[id];
    replaced = std::move(slot);
    slot = handle;
    if (cancelled_early) running_.erase(id);
  }
  // Fired without the registry's lock: ending a stream can lead to remove, which takes it.
  if (replaced) replaced->fire();
  if (cancelled_early) handle->fire();
  return cancelled_early;
}

void CancelRegistry::cancel(const std::string& id) {
  std::shared_ptr<CancelHandle> handle;
  {
    std::lock_guard guard(lock_);
    auto now = std::chrono::steady_clock::now();
    prune(now);
    if (auto it = running_.find(id); it != running_.end()) {
      handle = std::move(it->second);
      running_.erase(it);
    } else {
      // The cancel came before its stream or after its end; the id is kept so that a later add can
      // find it. A repeated cancel renews the time.
      pending_[id] = now;
      if (pending_.size() > kMaxPending) {
        auto oldest = pending_.begin();
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
          if (it->second < oldest->second) oldest = it;
        pending_.erase(oldest);
      }
    }
  }
  if (handle) handle->fire();
}

// The handle is compared so that a displaced stream, ending late, does not remove the newer one
// under the same id.
void CancelRegistry::remove(const std::string& id, const CancelHandle* handle) {
  std::lock_guard guard(lock_);
  if (auto it = running_.find(id); it != running_.end() && it->second.get() == handle) running_.erase(it);
}

std::size_t CancelRegistry::size() const {
  std::lock_guard guard(lock_);
  return running_.size();
}

std::size_t CancelRegistry::pending_cancels() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

// The caller must hold lock_. This runs only on add and cancel, so pending_cancels may still count
// expired entries.
void CancelRegistry::prune(std::chrono::steady_clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second > kPendingLifetime) it = pending_.erase(it);
    else ++it;
  }
}

CancelRegistry& stream_registry() {
  static CancelRegistry registry;
  return registry;
}

void relay_stream_cancel(const std::string& request_id) { stream_registry().cancel(request_id); }

// --- stream client ---------------------------------------------------------------------------

namespace {
std::mutex g_client_lock;
// Never destroyed: a client works on the run time, which ends before static objects do.
std::shared_ptr<const common::HttpClient>& g_client = *new std::shared_ptr<const common::HttpClient>();
}  // namespace

common::Result<std::shared_ptr<const common::HttpClient>> stream_client() {
  std::lock_guard guard(g_client_lock);
  // Built on first use, and again after set_stream_client(nullptr). Callers get their own shared
  // pointer, so a replaced client lives on while one is held.
  if (!g_client) {
    common::HttpClientOptions o;
    o.total_timeout.reset();  // a stream lives as long as the server keeps talking
    o.connect_timeout = std::chrono::seconds(20);
    o.read_timeout = std::chrono::seconds(90);
    o.idle_connection_lifetime = std::chrono::seconds(15);
    o.max_idle_connections = 2;
    g_client = std::make_shared<const common::HttpClient>(o);
  }
  return g_client;
}

void set_stream_client(std::shared_ptr<const common::HttpClient> client) {
  std::lock_guard guard(g_client_lock);
  g_client = std::move(client);
}

// --- the stream ------------------------------------------------------------------------------

namespace {

// Messages for the sink, told apart by "type": a status, then data, then a closing error or done.
// A stream cancelled before its start sends done alone.
json::value status_message(long status) { return json::object{{"type", "status"}, {"status", status}}; }
json::value data_message(std::string data) { return json::object{{"type", "data"}, {"data", std::move(data)}}; }
json::value error_message(std::string text) { return json::object{{"type", "error"}, {"message", std::move(text)}}; }
json::value done_message() { return json::object{{"type", "done"}}; }

// Ends the registry entry of one stream however the stream ends.
struct Registration {
  std::string id;
  std::shared_ptr<CancelHandle> handle;
  ~Registration() { stream_registry().remove(id, handle.get()); }
};

}  // namespace

namespace {

// One stream from its request on: the hooks run on the client's strand one at a time, the end
// runs once after the last of them.
struct StreamRun {
  Registration registration;
  StreamSink sink;
  std::string key;
  std::string label;
  bool success = false;
  bool head = false;
  SseSplitter splitter;
  std::string error_body;

  void on_status(long code) {
    head = true;
    success = code >= 200 && code <= 299;
    sink(status_message(code));
  }

  bool on_data(std::string_view chunk) {
    if (!success) {
      // Kept whole until the end, so that hide_key also finds a key split between two chunks.
      error_body.append(chunk);
      return true;
    }
    if (registration.handle->fired()) return false;
    for (auto& block : splitter.feed(chunk))
      if (auto data = parse_sse_event(block)) sink(data_message(std::move(*data)));
    return true;
  }

  // A non-2xx answer gives its body as the error, empty if reading it broke off. A complete 2xx
  // answer gives done. A failure after a cancel also counts as done, since the cancel itself
  // breaks the exchange; any other failure is described as an error.
  void end(const common::HttpResult& result) {
    const CancelHandle& cancel = *registration.handle;
    if (head && !success) {
      // The server's own answer, as it came (less the key, should it echo it back).
      sink(error_message(result ? hide_key(utf8_lossy(error_body), key) : std::string()));
    } else if (result) {
      // A last event without its blank line still counts, unless the stream was cancelled.
      std::string rest = splitter.take_rest();
      if (!rest.empty() && !cancel.fired())
        if (auto data = parse_sse_event(rest)) sink(data_message(std::move(*data)));
      sink(done_message());
    } else if (cancel.fired()) {
      sink(done_message());
    } else {
      sink(error_message(hide_key(common::describe_request_error(result.error(), label), key)));
    }
  }
};

}  // namespace

// Failures before the start go to done, with nothing sent to sink; later ones go to sink as a
// message and done gets success. Either way done is called last.
void relay_stream(const StreamRequest& request, StreamSink sink, std::function<void(common::Status)> done) {
  auto channel = resolve_channel(request.channel);
  if (!channel) return done(common::fail(channel.error()));
  (void)common::append_log("info", fmt::format("relay_stream {} {}", request.method, request.path));
  const std::string url = join_relay_url(channel->base_url, request.path);
  if (!is_method_token(request.method)) return done(common::fail("不支持的 HTTP 方法"));
  auto client = stream_client();
  if (!client) return done(common::fail(client.error()));

  auto run = std::make_shared<StreamRun>();
  run->registration.id = request.request_id;
  run->registration.handle = std::make_shared<CancelHandle>();
  run->sink = std::move(sink);
  run->key = channel->key;
  run->label = std::string(channel->label());
  // Entered after the set-up checks, so their early returns leave no entry behind.
  if (stream_registry().add(request.request_id, run->registration.handle)) {
    // Cancelled before it could start: nothing is sent.
    run->sink(done_message());
    run.reset();  // ends the registration before the answer
    return done({});
  }

  common::HttpRequest http;
  http.method = request.method;
  http.url = url;
  http.headers.emplace_back("Authorization", "Bearer " + channel->key);
  http.headers.emplace_back("Accept", "text/event-stream");
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = json::serialize(*request.body);
  }

  common::StreamHooks hooks;
  hooks.on_status = [run](long code, const auto&) { run->on_status(code); };
  hooks.on_data = [run](std::string_view chunk) { return run->on_data(chunk); };
  // A cancel may arrive between start and on_fire below; the handle has then already fired, and
  // on_fire cancels the exchange at once.
  auto exchange = (*client)->start(std::move(http), std::move(hooks),
                                   [run, done = std::move(done)](common::HttpResult result) mutable {
    run->end(result);
    run.reset();
    done({});
  });
  // A cancel ends the exchange at once, also while it waits for the server.
  run->registration.handle->on_fire([exchange] { exchange->cancel(); });
}

common::Status relay_stream(const StreamRequest& request, const StreamSink& sink) {
  // The callback refers to this local promise, which stays alive because get waits until the
  // callback has set it.
  std::promise<common::Status> promise;
  auto answer = promise.get_future();
  relay_stream(request, sink, [&promise](common::Status s) { promise.set_value(std::move(s)); });
  return answer.get();
}

}  // namespace relay
