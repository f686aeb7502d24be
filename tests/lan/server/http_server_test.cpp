// The HTTPS server with test handlers on its routes, reached with curl over both protocols. Runs in
// the LAN test executable, inside a loopback-only network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "http_fixture.hpp"
#include "lan/http/tls.hpp"

namespace {
using namespace lanhttp;
using lan::http::BodyPiece;
using lan::http::ExchangePtr;
using lan::http::Response;
using lan::http::WholeBody;

std::uint64_t fnv(std::string_view s, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// What the streaming handler saw.
struct Upload {
  std::mutex lock;
  int pieces = 0;
  std::size_t bytes = 0;
  std::uint64_t hash = 1469598103934665603ull;
  std::promise<void> first;
  std::promise<std::string> ended;  // "end" or the failure
  bool first_set = false;
};

void read_pieces(ExchangePtr ex, std::shared_ptr<Upload> up) {
  ex->read_piece([ex, up](BodyPiece p) {
    if (p.kind == BodyPiece::Kind::Data) {
      {
        std::lock_guard g(up->lock);
        ++up->pieces;
        up->bytes += p.data.size();
        up->hash = fnv(p.data, up->hash);
        if (!up->first_set) {
          up->first_set = true;
          up->first.set_value();
        }
      }
      return read_pieces(ex, up);
    }
    up->ended.set_value(p.kind == BodyPiece::Kind::End ? "end" : "failed: " + p.error);
    if (p.kind == BodyPiece::Kind::End)
      ex->respond(Response::text(200, std::to_string(up->pieces) + " " + std::to_string(up->bytes)));
  });
}

// The same through stream_body: pieces on the connection's executor, one end. A piece that would
// take the count past `most` bytes is refused, which stops the body there.
void stream_pieces(ExchangePtr ex, std::shared_ptr<Upload> up, std::size_t most) {
  ex->stream_body(
      [up, most](std::string_view piece) {
        std::lock_guard g(up->lock);
        if (up->bytes + piece.size() > most) return false;
        ++up->pieces;
        up->bytes += piece.size();
        up->hash = fnv(piece, up->hash);
        return true;
      },
      [ex, up](BodyPiece end) {
        up->ended.set_value(end.kind == BodyPiece::Kind::End ? "end" : "failed: " + end.error);
        if (end.kind == BodyPiece::Kind::End)
          return ex->respond(Response::text(200, std::to_string(up->pieces) + " " + std::to_string(up->bytes)));
        ex->respond(Response::empty(413));
      });
}

class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<lan::http::Router>();
    r->add("GET", "/api/localsend/v2/info", [this](ExchangePtr ex) {
      {
        std::lock_guard g(held_lock);
        if (!info_set) info_reached.set_value();
        info_set = true;
      }
      ex->respond(Response::json(R"({"peer":")" + ex->request().peer_ip + "\"}"));
    });
    r->add("POST", "/api/localsend/v2/register", [](ExchangePtr ex) {
      ex->read_whole([ex](WholeBody b) {
        if (b.too_large) return ex->respond(Response::text(413, "too large: " + b.error));
        if (!b.ok) return ex->respond(Response::text(400, b.error));
        ex->respond(Response::text(200, std::to_string(b.body.size())));
      });
    });
    r->add(
        "POST", "/api/localsend/v2/upload",
        [this](ExchangePtr ex) { read_pieces(ex, upload); }, {"sessionId", "fileId", "token"});
    r->add(
        "POST", "/stream",
        [this](ExchangePtr ex) {
          stream_pieces(ex, upload, std::strtoull(std::string(ex->request().field("most")).c_str(), nullptr, 10));
        },
        {"most"});
    r->add(
        "POST", "/api/localsend/v2/cancel",
        [](ExchangePtr ex) { ex->respond(Response::text(200, std::string(ex->request().field("sessionId")))); },
        {"sessionId"});
    // Answers once the info route has been reached: only streams served side by side answer (a
    // server that served them one after the other leaves the client to give up). The waiting
    // thread is the fixture's, released and joined when the test ends.
    info_seen = info_reached.get_future().share();
    r->add("GET", "/wait", [this](ExchangePtr ex) {
      std::lock_guard g(held_lock);
      waiters.emplace_back([this, ex] {
        info_seen.wait();
        ex->respond(Response::text(200, ending ? "ended" : "both"));
      });
    });
    r->add("POST", "/hold", [this](ExchangePtr ex) {
      std::lock_guard g(held_lock);
      held.push_back(std::move(ex));  // never asks for the body
    });
    router = r;
  }

  std::filesystem::path body_file(std::size_t size) {
    auto p = std::filesystem::temp_directory_path() / ("qbody-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(size));
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    std::ofstream(p, std::ios::binary) << data;
    files.push_back(p);
    expected_hash = fnv(data);
    return p;
  }
  void TearDown() override {
    for (auto& f : files) std::filesystem::remove(f);
    std::vector<std::thread> waiting;
    {
      std::lock_guard g(held_lock);
      for (auto& ex : held) ex->respond(Response::empty(204));
      if (!info_set) {
        ending = true;
        info_reached.set_value();
        info_set = true;
      }
      waiting = std::move(waiters);
    }
    for (auto& t : waiting) t.join();
  }

  common::Runtime rt{2, 2};
  std::shared_ptr<lan::http::Router> router;
  std::shared_ptr<Upload> upload = std::make_shared<Upload>();
  std::vector<std::filesystem::path> files;
  std::uint64_t expected_hash = 0;
  std::mutex held_lock;
  std::vector<ExchangePtr> held;
  std::promise<void> info_reached;
  std::shared_future<void> info_seen;
  bool info_set = false;
  std::atomic<bool> ending{false};
  std::vector<std::thread> waiters;
};

struct Protocol {
  const char* flag;
  const char* version;
};
const Protocol kProtocols[] = {{"--http1.1", "1.1"}, {"--http2", "2"}};

// A raw TCP connection to the test port; `wait_closed` tells whether the server closed it.
struct RawClient {
  int fd = -1;
  explicit RawClient(std::uint16_t port = 53317) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // True once the server has closed the connection (EOF or reset) within `ms`.
  bool wait_closed(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
  }
};

TEST_F(HttpServer, AnswersOverBothProtocolsWithEmptyRefusals) {
  RunningServer server(rt, router);
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.flag);
    auto info = curl(p.flag, "/api/localsend/v2/info?fingerprint=x");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.version, p.version);
    EXPECT_EQ(info.body, R"({"peer":"127.0.0.1"})");
    EXPECT_NE(info.headers.find("application/json"), std::string::npos) << info.headers;

    auto head = curl(std::string(p.flag) + " -I", "/api/localsend/v2/info");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, head.headers);  // curl prints the head where the body would go
    EXPECT_EQ(head.body.find('{'), std::string::npos);
    EXPECT_NE(head.headers.find("ength: 20"), std::string::npos) << head.headers;

    auto wrong_method = curl(p.flag, "/api/localsend/v2/cancel?sessionId=s");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.body, "");
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto unknown = curl(std::string(p.flag) + " -X " + method, "/api/localsend/v2/nothing");
      EXPECT_EQ(unknown.status, 404) << method;
      EXPECT_EQ(unknown.body, "");
    }
  }
}

TEST_F(HttpServer, RefusesMissingOrRepeatedQueryFields) {
  RunningServer server(rt, router);
  struct Case {
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"?sessionId=a%20b+c", 200, "a b c"},
      {"?other=1&sessionId=x", 200, "x"},
      {"", 400, "Failed to deserialize query string: missing field `sessionId`"},
      {"?sessionId=1&sessionId=2", 400, "Failed to deserialize query string: duplicate field `sessionId`"},
  };
  for (const auto& p : kProtocols)
    for (const auto& c : cases) {
      auto r = curl(std::string(p.flag) + " -X POST", std::string("/api/localsend/v2/cancel") + c.query);
      EXPECT_EQ(r.status, c.status) << p.flag << c.query;
      EXPECT_EQ(r.body, c.body) << p.flag << c.query;
    }
  auto upload = curl("--http1.1 -X POST", "/api/localsend/v2/upload?sessionId=s&token=t");
  EXPECT_EQ(upload.status, 400);
  EXPECT_EQ(upload.body, "Failed to deserialize query string: missing field `fileId`");
}

TEST_F(HttpServer, CapsWholeBodiesAt2MiB) {
  RunningServer server(rt, router);
  auto at_limit = body_file(lan::http::kWholeBodyLimit);
  auto over = body_file(lan::http::kWholeBodyLimit + 1);
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.flag);
    auto ok = curl(std::string(p.flag) + " --data-binary @" + at_limit.string(), "/api/localsend/v2/register");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "2097152");
    auto big = curl(std::string(p.flag) + " --data-binary @" + over.string(), "/api/localsend/v2/register");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "too large: length limit exceeded");
  }
}

TEST_F(HttpServer, StreamsAnUploadPieceByPiece) {
  RunningServer server(rt, router);
  constexpr std::size_t kSize = 5 * 1024 * 1024 + 17;
  auto file = body_file(kSize);
  // Asking piece by piece, and taking the whole body on the connection's executor.
  for (const char* target : {"/api/localsend/v2/upload?sessionId=s&fileId=f&token=t", "/stream?most=99999999"}) {
    for (const auto& p : kProtocols) {
      SCOPED_TRACE(std::string(p.flag) + " " + target);
      upload = std::make_shared<Upload>();
      auto r = curl(std::string(p.flag) + " --data-binary @" + file.string(), target);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(upload->ended.get_future().get(), "end");
      std::lock_guard g(upload->lock);
      EXPECT_GT(upload->pieces, 1);
      EXPECT_EQ(upload->bytes, kSize);
      EXPECT_EQ(upload->hash, expected_hash);
    }
  }
}

TEST_F(HttpServer, AStreamedBodyThatIsRefusedReadsNoFurther) {
  RunningServer server(rt, router);
  constexpr std::size_t kMost = 1024 * 1024;
  auto file = body_file(32 * 1024 * 1024);
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.flag);
    upload = std::make_shared<Upload>();
    // The client may see the answer or a broken send: the server stops reading and answers.
    (void)curl(std::string(p.flag) + " --max-time 10 --data-binary @" + file.string(),
               "/stream?most=" + std::to_string(kMost));
    EXPECT_EQ(upload->ended.get_future().get(), "failed: body not taken");
    {
      std::lock_guard g(upload->lock);
      EXPECT_LE(upload->bytes, kMost);
    }
    // The server goes on serving.
    EXPECT_EQ(curl(p.flag, "/api/localsend/v2/info").status, 200);
  }
}

TEST_F(HttpServer, HoldsTheClientBackWhileTheHandlerDoesNotRead) {
  RunningServer server(rt, router);
  constexpr std::size_t kSize = 64 * 1024 * 1024;
  auto file = body_file(kSize);
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.flag);
    std::string cmd = std::string("curl -k -sS --max-time 2 -o /dev/null -w '%{size_upload}' ") + p.flag +
                      " --data-binary @" + file.string() + " https://127.0.0.1:53317/hold 2>/dev/null";
    FILE* out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    int rc = ::pclose(out);
    EXPECT_EQ(WEXITSTATUS(rc), 28);  // timed out, still sending
    std::size_t sent = std::strtoull(std::string(buf, n).c_str(), nullptr, 10);
    // Flow control (HTTP/2) or the socket buffers (HTTP/1.1) stopped it far below the whole body.
    EXPECT_LT(sent, kSize / 2);
  }
}

TEST_F(HttpServer, StopCutsARunningUploadAndEndsWithSuccess) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.flag);
    upload = std::make_shared<Upload>();
    auto server = std::make_unique<RunningServer>(rt, router);
    auto file = body_file(8 * 1024 * 1024);
    auto client = std::async(std::launch::async, [&] {
      return curl(std::string(p.flag) + " --limit-rate 256k --data-binary @" + file.string(),
                  "/api/localsend/v2/upload?sessionId=s&fileId=f&token=t");
    });
    ASSERT_EQ(upload->first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    server->handle->shutdown();
    auto ended = server->ended(std::chrono::seconds(10));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
    auto how = upload->ended.get_future();
    ASSERT_EQ(how.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(how.get().starts_with("failed")) << p.flag;
    auto r = client.get();
    EXPECT_NE(r.status, 200);
  }
}

TEST_F(HttpServer, PlainHttpAndSilentClientsAreClosedUnanswered) {
  auto options = RunningServer::test_options();
  options.handshake_limit = std::chrono::milliseconds(300);
  RunningServer server(rt, router, options);
  auto plain = curl("", "/api/localsend/v2/info", "http");
  EXPECT_NE(plain.exit_code, 0);
  EXPECT_EQ(plain.status, 0);

  RawClient silent;
  ASSERT_GE(silent.fd, 0);
  EXPECT_TRUE(silent.wait_closed(10'000));
}

TEST_F(HttpServer, Http2StreamsOfOneConnectionRunConcurrently) {
  RunningServer server(rt, router);
  auto dir = std::filesystem::temp_directory_path() / ("qpar-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = "cd '" + dir.string() +
                    "' && curl -k -sS --http2 --parallel --max-time 20 -w '%{num_connects}\\n' "
                    "-o wait https://127.0.0.1:53317/wait -o info https://127.0.0.1:53317/api/localsend/v2/info 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  ::pclose(out);
  std::ifstream waited(dir / "wait");
  std::string answer((std::istreambuf_iterator<char>(waited)), {});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(answer, "both");
  // One connection carried both requests (the second counted no connect of its own).
  std::string connects(buf, n);
  EXPECT_NE(connects.find('0'), std::string::npos) << connects;
}

// A TLS client that writes what it is given and tells whether the server closed the connection.
struct TlsClient {
  boost::asio::io_context io;
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream{io, ctx};

  TlsClient() {
    ctx.set_verify_mode(boost::asio::ssl::verify_none);
    SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), 53317});
    stream.handshake(boost::asio::ssl::stream_base::client);
  }
  void write(std::string_view text) { boost::asio::write(stream, boost::asio::buffer(text.data(), text.size())); }
  // Reads until `enough` holds for what came (true) or `ms` pass (false). Asynchronous: records
  // that already arrived may wait in the stream's own buffer, where a poll on the socket misses them.
  bool read_until(int ms, std::string& got, const std::function<bool(const std::string&)>& enough) {
    char buf[4096];
    bool held = false;
    std::function<void()> next = [&] {
      stream.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        got.append(buf, n);
        if (enough(got)) {
          held = true;
          return io.stop();
        }
        if (!ec) next();
      });
    };
    io.restart();
    next();
    io.run_for(std::chrono::milliseconds(ms));
    return held;
  }
  // Reads what comes until the server closes (true) or nothing more arrives for `ms` (false).
  bool closed_within(int ms, std::string* got = nullptr) {
    for (;;) {
      if (SSL_pending(stream.native_handle()) == 0) {
        pollfd p{stream.next_layer().native_handle(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
      }
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = stream.read_some(boost::asio::buffer(buf), ec);
      if (ec) return true;
      if (got) got->append(buf, n);
    }
  }
};

TEST_F(HttpServer, ABodyInDripsThenTheNextRequestOnTheSameConnection) {
  RunningServer server(rt, router);
  std::string data(100'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  std::string chunked;
  for (std::size_t at = 0; at < data.size(); at += 30'000) {
    const std::size_t n = std::min<std::size_t>(30'000, data.size() - at);
    chunked += fmt::format("{:x}\r\n", n) + data.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  } cases[] = {
      {"length", "POST /stream?most=999999 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", data},
      {"chunked", "POST /stream?most=999999 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunked},
  };
  const std::string next = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upload = std::make_shared<Upload>();
    TlsClient client;
    client.write(c.head);
    // Cut where the server must wait for more: inside a chunk's size line, inside data, at a
    // record's end. The server sees an empty socket between the drips.
    const std::size_t cuts[] = {1, 3, 30'004, 30'007, 65'536, 90'001};
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      client.write(std::string_view(c.body).substr(from, cut - from));
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    client.write(c.body.substr(from) + next);  // the next request right behind the body
    std::string got;
    const std::string info = R"({"peer":"127.0.0.1"})";
    EXPECT_TRUE(client.read_until(10'000, got, [&](const std::string& g) { return g.find(info) != std::string::npos; }))
        << got;
    EXPECT_EQ(upload->ended.get_future().get(), "end");
    {
      std::lock_guard g(upload->lock);
      EXPECT_EQ(upload->bytes, data.size());
      EXPECT_EQ(upload->hash, fnv(data));
    }
    const auto first = got.find("HTTP/1.1 200");
    ASSERT_NE(first, std::string::npos) << got;
    EXPECT_NE(got.find(" 100000", first), std::string::npos) << got;
    EXPECT_NE(got.find("HTTP/1.1 200", first + 1), std::string::npos) << got;
  }
}

TEST_F(HttpServer, ClosesAHalfSentHeadAndAnIdleConnection) {
  auto options = RunningServer::test_options();
  options.head_limit = std::chrono::milliseconds(300);
  options.idle_limit = std::chrono::milliseconds(300);
  RunningServer server(rt, router, options);

  TlsClient half;
  half.write("GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\n");
  std::string got;
  EXPECT_TRUE(half.closed_within(10'000, &got));
  EXPECT_EQ(got, "");  // no answer to an unfinished head

  TlsClient idle;
  idle.write("GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(idle.closed_within(10'000, &answer));  // answered, kept alive, then dropped when idle
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
}

TEST_F(HttpServer, ClosesConnectionsBeyondTheCap) {
  auto options = RunningServer::test_options();
  options.max_connections = 2;
  RunningServer server(rt, router, options);
  RawClient a, b;
  ASSERT_TRUE(a.fd >= 0 && b.fd >= 0);
  EXPECT_FALSE(a.wait_closed(200));
  RawClient c;
  EXPECT_TRUE(c.wait_closed(10'000));
  EXPECT_FALSE(b.wait_closed(0));
}

TEST_F(HttpServer, RestartsAtOnceWhileAConnectionWasOpen) {
  auto first = std::make_unique<RunningServer>(rt, router);
  ASSERT_EQ(curl("--http1.1", "/api/localsend/v2/info").status, 200);
  RawClient open;
  ASSERT_GE(open.fd, 0);
  ASSERT_FALSE(open.wait_closed(100));
  first.reset();  // shutdown; the server side of `open` closes first and lingers in TIME_WAIT
  EXPECT_TRUE(open.wait_closed(5'000));
  RunningServer second(rt, router);
  EXPECT_FALSE(second.ended(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(curl("--http2", "/api/localsend/v2/info").status, 200);
}

TEST_F(HttpServer, ABoundPortEndsTheServerWithTheOsError) {
  RawClient none;  // nothing listens yet
  EXPECT_LT(none.fd, 0);
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // the port may still have connections of earlier tests in TIME_WAIT
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53317);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  RunningServer server(rt, router);
  auto ended = server.ended(std::chrono::seconds(10));
  ::close(holder);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error(), "Address already in use (os error 98)");
}

TEST(ServerTls, KeyBlocksAndCertificates) {
  std::string two_keys = std::string(kKeyPem) + kSec1KeyPem;
  std::string bad_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string cert, key, error;
  } cases[] = {
      {"pkcs8", kCertPem, kKeyPem, ""},
      {"sec1", kCertPem, kSec1KeyPem, ""},
      {"two_keys", kCertPem, two_keys, "private key format not supported"},
      {"no_key", kCertPem, kCertPem, "private key format not supported"},
      {"garbled_key", kCertPem, bad_key, "unknown or invalid key format"},
  };
  for (const auto& c : cases) {
    auto tls = lan::http::make_server_tls(c.cert, c.key);
    if (c.error.empty()) EXPECT_TRUE(tls) << c.name << ": " << tls.error();
    else {
      ASSERT_FALSE(tls) << c.name;
      EXPECT_EQ(tls.error(), c.error) << c.name;
    }
  }
  EXPECT_FALSE(lan::http::make_server_tls("", kKeyPem));
}

}  // namespace
