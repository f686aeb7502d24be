// Answers given over HTTP/2 before the request body is in, to a client that keeps sending: a small
// known rest is drained and the stream ends normally; a large or unknown rest is stopped with a
// reset that carries no error, right after the whole answer.
#include <gtest/gtest.h>

#include "lan/h2_client.hpp"
#include "lan/transfer/transfer_fixture.hpp"

namespace {
using lantest::H2Client;
using lantest::H2Request;
using lantest::TransferTest;

constexpr std::uint64_t kMiB = 1 << 20;

struct Route {
  const char* name;
  std::string path;
  int status;  // the early answer
};

// How the stream ends: the rest drained after the answer, the answer and then a reset with no
// error, or a reset for a malformed request before any handler runs (a length that is no 64-bit
// number is malformed for the HTTP/2 layer).
enum class End { Drained, Reset, Malformed };

struct Rest {
  const char* name;
  std::optional<std::string> content_length;
  std::uint64_t body_bytes;
  End end;
  bool slow_to_read = false;  // the client reads the answer's body only once it is held back
};

const Route kRoutes[] = {
    {"a whole-body route past its cap", "/api/localsend/v2/prepare-upload", 413},
    {"an upload refused before its body", "/api/localsend/v2/upload?sessionId=s&fileId=f&token=t", 403},
};

const Rest kRests[] = {
    {"a rest under the drain limit", std::to_string(6 * kMiB), 6 * kMiB, End::Drained},
    {"20 MiB", std::to_string(20 * kMiB), 20 * kMiB, End::Reset},
    {"100 MiB", std::to_string(100 * kMiB), 100 * kMiB, End::Reset},
    {"no length", std::nullopt, 1024 * kMiB, End::Reset},
    {"a length beyond 64 bits", "18446744073709551616", 1024 * kMiB, End::Malformed},
    // The answer cannot end while the client keeps its window shut; the client gets no room to
    // send the rest meanwhile, so the rest is still large when the answer ends.
    {"20 MiB to a client slow to read", std::to_string(20 * kMiB), 20 * kMiB, End::Reset, true},
};

void expect_outcome(const Route& route, const Rest& rest, const lantest::H2Outcome& got) {
  EXPECT_EQ(got.failure, "");
  EXPECT_TRUE(got.closed);
  if (rest.end == End::Malformed) {
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.reset, std::optional<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    return;
  }
  EXPECT_EQ(got.status, route.status);
  EXPECT_TRUE(got.answer_ended);  // the whole answer, before any reset
  if (rest.end == End::Drained) {
    EXPECT_FALSE(got.reset);
    EXPECT_TRUE(got.body_ended);
    EXPECT_EQ(got.sent, rest.body_bytes);
  } else {
    EXPECT_EQ(got.reset, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_FALSE(got.body_ended);
    EXPECT_LT(got.sent, rest.body_bytes);
  }
}

TEST_F(TransferTest, EarlyHttp2AnswersEndTheirStreams) {
  start();
  for (const auto& route : kRoutes) {
    for (const auto& rest : kRests) {
      SCOPED_TRACE(std::string(route.name) + ", " + rest.name);
      H2Client client("127.0.0.1", 53317, rest.slow_to_read);
      H2Request req;
      req.path = route.path;
      req.content_length = rest.content_length;
      req.body_bytes = rest.body_bytes;
      expect_outcome(route, rest, client.exchange(req, std::chrono::seconds(60)));
      EXPECT_EQ(lanhttp::curl("--http2", "/api/localsend/v2/info").status, 200);
    }
  }
}

}  // namespace
