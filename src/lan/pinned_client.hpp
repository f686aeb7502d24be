#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lan/async.hpp"

namespace lan {

// One HTTPS request to a LAN peer.
struct PeerRequest {
  std::string method = "GET";
  std::string host;  // the peer's address (or name)
  std::uint16_t port = 53317;
  std::string target;  // path and query
  std::optional<std::string> content_type;
  std::string body;
  // A streamed body, sent with chunked framing: each call gives the next piece; an empty piece
  // ends the body, an error ends the request with it.
  std::function<Task<common::Result<std::string>>()> next_piece;
  // Answers longer than this are refused as unreadable: whoever answers at a peer's address may
  // not push any amount into memory.
  std::size_t answer_limit = 64 * 1024;
  // Takes the answer's body piece by piece as it arrives instead of collecting it (answer_limit
  // then does not apply): `head` sees the status and the announced length and says whether the body
  // is wanted; each `piece` (at most 64 KiB) is awaited before the next is read, and its error
  // ends the request with that text. The answer then carries no body.
  struct BodySink {
    std::function<bool(unsigned status, std::optional<std::uint64_t> length)> head;
    std::function<Task<common::Status>(std::string_view piece)> piece;
  };
  std::optional<BodySink> sink;
  // Says by the answer's status whether its body is read at all: an answer acted on by its status
  // alone is taken as soon as its head is in, however long (or unending) its body.
  std::function<bool(unsigned status)> body_wanted;
};

struct PeerAnswer {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

inline constexpr const char* kFingerprintMismatch = "fingerprint mismatch";

// An HTTPS client for requests to one peer: TLS 1.2 or 1.3, no client certificate, HTTP/1.1, no
// proxy, one connection per request, connecting within 3 s, the whole request within `seconds`.
// It accepts a server certificate exactly when hex_lower(SHA-256(leaf DER)) equals `expected`
// byte for byte (any certificate when none is expected); the handshake's signature is still
// checked, so the peer must hold the certificate's key.
class PinnedClient {
 public:
  PinnedClient(std::optional<std::string> expected, std::chrono::seconds total) : expected_(std::move(expected)), total_(total) {}
  Task<common::Result<PeerAnswer>> send(PeerRequest request) const;

  // Test builds may shorten the connect time-out.
  static std::chrono::milliseconds connect_timeout();
  static void set_connect_timeout(std::chrono::milliseconds t);

 private:
  Task<common::Result<PeerAnswer>> exchange(PeerRequest request) const;

  std::optional<std::string> expected_;
  std::chrono::seconds total_;
};

common::Result<PinnedClient> pinned_client(std::optional<std::string> expected, std::uint64_t seconds);

// The standard reason phrase of an HTTP status ("<unknown status code>" for others).
std::string status_reason(unsigned status);

}  // namespace lan
