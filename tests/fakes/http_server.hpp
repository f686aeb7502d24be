#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent as these pieces, one after the other (chunked), with `chunk_delay`
  // between them: enough to test streaming readers.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Accept the request and never answer (until the server stops).
  bool hang = false;
  // Close the connection at once, without any answer.
  bool drop = false;
  // What follows the chunks: the last chunk (a whole body), nothing but a closed connection (a
  // body cut short), or silence until the server stops (a stalled body).
  enum class After { Finish, Cut, Stall };
  After after_chunks = After::Finish;
  // Wait this long before answering (a stopping server ends the wait).
  std::chrono::milliseconds delay{0};
  // Send the chunks as a plain body announced by this Content-Length instead of chunked encoding;
  // with After::Cut and fewer bytes than announced, the body ends short.
  std::optional<std::size_t> content_length{};
};

// A server certificate (with any intermediate certificates after it) and its private key, PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A real HTTP/1.1 server on 127.0.0.1 with a port of its own, for tests. Each connection is served
// on its own thread by `handler`. Stops and joins on destruction.
class HttpServer {
 public:
  explicit HttpServer(std::function<Response(const Request&)> handler);
  // The same server speaking HTTPS with `tls` (see fakes/test_ca.hpp for a certificate made at
  // test start). Drops and hangs cut or stall the TLS connection the same way.
  HttpServer(std::function<Response(const Request&)> handler, TlsIdentity tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const;
  bool tls() const;
  std::string url(const std::string& path = "") const;  // http(s)://127.0.0.1:port + path
  std::vector<Request> requests() const;                // every request seen so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
unsigned short closed_port();

}  // namespace fakes
