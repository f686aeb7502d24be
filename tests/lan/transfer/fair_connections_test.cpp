// One host that floods the server with connections (bare TCP, TLS without a request, half a
// request head) holds only its own share of them: another host's info, offer and upload answer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "lan/transfer/transfer_fixture.hpp"

namespace {
namespace asio = boost::asio;
using lantest::TransferTest;

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A bare TCP connection from `from` to the server.
struct Tcp {
  int fd = -1;
  explicit Tcp(const char* from) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto local = address(from, 0), server = address("127.0.0.1", 53317);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  Tcp(Tcp&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Tcp() {
    if (fd >= 0) ::close(fd);
  }
  // True once the server has closed the connection within `ms`.
  bool closed_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
  }
};

// A finished TLS handshake from `from`, then `text` (maybe nothing) and silence.
struct Tls {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<asio::ip::tcp::socket> stream{io, ctx};
  bool ok = false;
  Tls(const char* from, std::string_view text) {
    ctx.set_verify_mode(asio::ssl::verify_none);
    boost::system::error_code ec;
    auto& s = stream.next_layer();
    s.open(asio::ip::tcp::v4(), ec);
    s.bind({asio::ip::make_address(from), 0}, ec);
    s.connect({asio::ip::make_address("127.0.0.1"), 53317}, ec);
    if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
    if (!ec && !text.empty()) asio::write(stream, asio::buffer(text.data(), text.size()), ec);
    ok = !ec;
  }
};

TEST_F(TransferTest, OneHostsFloodLeavesOtherHostsServed) {
  start();
  // 127.0.0.2 opens more connections than the server holds in all, in the three idle forms.
  std::vector<std::unique_ptr<Tls>> held;
  for (int i = 0; i < 12; ++i)
    held.push_back(std::make_unique<Tls>("127.0.0.2", i % 2 ? "POST /api/localsend/v2/upload?session" : ""));
  std::vector<Tcp> flood;
  for (int i = 0; i < 300; ++i) flood.emplace_back("127.0.0.2");
  for (const auto& t : held) EXPECT_TRUE(t->ok);
  // Its connections past its share are closed at once; the ones it holds stay open.
  Tcp late("127.0.0.2");
  EXPECT_TRUE(late.closed_within(5'000));
  EXPECT_TRUE(flood.back().closed_within(5'000));

  // 127.0.0.1 is served meanwhile: info over both protocols, an offer and its upload.
  for (const char* protocol : {"--http1.1", "--http2"}) {
    auto info = lanhttp::curl(protocol, "/api/localsend/v2/info");
    EXPECT_EQ(info.status, 200) << protocol;
  }
  auto [id, tokens] = accepted_offer({{"k1", "during-flood.txt", 5}});
  ASSERT_FALSE(id.empty());
  auto up = request(upload_request(id, "k1", tokens["k1"], {"hello"}));
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(inbox_names(), std::vector<std::string>{"during-flood.txt"});
  EXPECT_EQ(slurp(inbox() / "during-flood.txt"), "hello");
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].status, "done");
  // The flood's connections within its share were not cut for the other host's sake.
  EXPECT_FALSE(flood.front().closed_within(0));
}

}  // namespace
