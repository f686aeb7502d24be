#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lan::http {

// Whole request bodies (JSON records) are read up to this many bytes; uploads stream without a cap.
inline constexpr std::size_t kWholeBodyLimit = 2'097'152;

struct Header {
  std::string name;
  std::string value;
};

// One request as both protocols hand it to a handler, the body aside.
struct Request {
  std::string method;
  std::string path;   // the target up to the query, as sent
  std::string query;  // the text after '?', still encoded
  std::vector<Header> headers;
  std::string peer_ip;  // the connection's remote address, dotted decimal
  std::uint16_t peer_port = 0;
  std::map<std::string, std::string, std::less<>> fields;  // the decoded query fields the route asked for

  // The first header of that name (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
  // A decoded query field the route declared (always present once the handler runs).
  std::string_view field(std::string_view name) const;
};

// A body produced while it is sent, for answers too large to hold: the connection asks for the
// next bytes only when it can send them, so memory does not grow with the body. No length is
// announced (HTTP/1.1 sends it chunked, or until the connection closes for an HTTP/1.0 client).
class BodySource {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;
  virtual ~BodySource() = default;
  // Fills at most `size` bytes of `into`: the count, 0 at the end, or the reason it cannot go on
  // (the answer is then cut off).
  virtual common::Result<std::size_t> read(char* into, std::size_t size) = 0;
  // Told once, on the connection's executor: true when the whole body went out (or a HEAD request
  // wanted none), false when it was dropped (client gone, connection closed, server stopping).
  virtual void finished(bool sent) = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  std::shared_ptr<BodySource> stream = nullptr;  // when set, the body is read from it instead

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(std::string body);                   // 200, application/json
};

struct WholeBody {
  bool ok = false;
  bool too_large = false;  // over kWholeBodyLimit
  std::string body;
  std::string error;  // the transport's description when !ok
};

struct BodyPiece {
  enum class Kind { Data, End, Failed } kind = Kind::End;
  std::string data;
  std::string error;
};

// One request being answered. A handler keeps the pointer while it works; every call may come from
// any thread, and every callback runs on the connection's own executor.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Request& request() = 0;
  // Reads the whole body, at most kWholeBodyLimit bytes.
  virtual void read_whole(std::function<void(WholeBody)> done) = 0;
  // Delivers the next piece of the body. The client is held back until the handler asks again, so a
  // handler that writes each piece before asking for the next one never buffers more than a piece.
  virtual void read_piece(std::function<void(BodyPiece)> done) = 0;
  // Streams the body into `take` piece by piece on the connection's own executor, with no hop
  // between one piece's `take` and the next read: `take` sees each piece (valid during the call
  // only) and answers false to read no more. `done` runs once, on that executor: End when the body
  // is complete, Failed when the transport broke or `take` stopped it. The client is held back
  // while `take` works, as with read_piece.
  virtual void stream_body(std::function<bool(std::string_view)> take, std::function<void(BodyPiece)> done);
  // Sends the answer (once; later calls are ignored). A HEAD request gets the headers alone.
  virtual void respond(Response response) = 0;
};

using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<void(ExchangePtr)>;

}  // namespace lan::http
