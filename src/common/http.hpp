#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace common {

// A failed HTTP exchange as the client reports it: the kind, the outer message and the chain of
// underlying causes (outermost first).
struct HttpResponse;

struct HttpError {
  enum class Kind { Timeout, Connect, Cancelled, Other };
  Kind kind = Kind::Other;
  std::string message;
  std::vector<std::string> causes;
  // Status and headers of the answer when its head had arrived and only the body failed (its body
  // left empty), for callers that treat such an answer as one without a body.
  std::shared_ptr<const HttpResponse> head;
};

struct FormPart {
  std::string name;
  std::string value;                       // text value, or the file's bytes when file_name is set
  std::optional<std::string> file_name;    // set for file parts
  // A file part without one carries no Content-Type line at all (nothing guessed from its name).
  std::optional<std::string> content_type;
};

// A request with a body (a POST, a form) is sent once per call: when a kept-alive connection
// dies before answering, the call fails instead of sending the body again on a new connection.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;          // raw body (callers set Content-Type themselves)
  std::optional<std::vector<FormPart>> form;  // multipart/form-data body
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange; overrides the client's total time-out
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> total_timeout;    // whole exchange
  std::chrono::milliseconds connect_timeout{20000};
  std::optional<std::chrono::milliseconds> read_timeout;     // longest wait for the next bytes
  std::chrono::seconds idle_connection_lifetime{15};
  long max_idle_connections = 2;
  bool follow_redirects = true;
  // A PEM file of certificate authorities to trust instead of the system's (test builds point a
  // client at the CA of their HTTPS fakes); none keeps the system's.
  std::optional<std::string> ca_file;
  // libcurl connect-to entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT": a request to HOST:PORT
  // keeps its address (Host header, certificate name check) but its connection goes to the other
  // place (test builds reach fakes on 127.0.0.1 this way).
  std::vector<std::string> connect_to;
  // Only https, for the request and every redirect (the updater's client).
  bool https_only = false;
};

// Streaming hooks: `on_status` runs once the status line and headers are in; `on_data` for each
// piece of the body (return false to stop). `cancel` is polled while the exchange runs. The hooks
// of an exchange run one at a time on the client's strand: they must not block.
struct StreamHooks {
  std::function<void(long status, const std::vector<std::pair<std::string, std::string>>& headers)> on_status;
  std::function<bool(std::string_view chunk)> on_data;
  const std::atomic<bool>* cancel = nullptr;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// The answer an exchange got: the whole answer, or the head of one whose body broke off (its body
// then empty); none when no answer arrived. Callers that read a missing body as an empty one use it.
inline const HttpResponse* received_answer(const HttpResult& result) {
  return result ? &*result : result.error().head.get();
}

// A started exchange. cancel() ends it from any thread: its completion then reports Cancelled
// (unless it had already ended).
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual void cancel() = 0;
};

// An HTTP client over libcurl that keeps a pool of connections between requests. It follows the
// proxy settings of the environment (http_proxy, https_proxy, no_proxy). Thread-safe.
//
// Exchanges wait on the network without holding a thread: one libcurl multi handle per client is
// driven by the run time's sockets and a timer, on one strand, so any number may run at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts an exchange and returns at once. `done` runs once, after the last hook, on the client's
  // strand (small answers) or a worker of the run time: it must not block. Without `on_data` the
  // answer carries the whole body; with it, an empty one.
  std::shared_ptr<HttpExchange> start(HttpRequest request, StreamHooks hooks,
                                      std::function<void(HttpResult)> done) const;
  // The same with a request the caller shares: its body is sent from where it lies, never copied,
  // so a caller that sends it again (a retry) holds it once for all its exchanges.
  std::shared_ptr<HttpExchange> start(std::shared_ptr<const HttpRequest> request, StreamHooks hooks,
                                      std::function<void(HttpResult)> done) const;

  // The same, waiting for the end on the calling thread (tests, tools, work already on its own
  // thread). Never on a worker of the run time: the exchange needs one to finish.
  HttpResult send(const HttpRequest& request) const;
  // Streams the body through `hooks`; the answer carries status and headers, with an empty body.
  HttpResult send_streaming(const HttpRequest& request, const StreamHooks& hooks) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Impl;
  HttpClientOptions options_;
  std::shared_ptr<Impl> impl_;
};

// The process-wide client (total time-out 300 s, connect 20 s, idle connections kept 15 s, two per
// host), built on first use.
Result<std::shared_ptr<const HttpClient>> http_client();

// Turns a client error into the user's wording; `label` names what was being reached.
std::string describe_request_error(const HttpError& error, std::string_view label);

}  // namespace common
