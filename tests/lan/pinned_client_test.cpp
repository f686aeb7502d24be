// The pinned client against `openssl s_server` on loopback: what it accepts, what it refuses, and
// how it gives up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lan/identity.hpp"
#include "lan/pinned_client.hpp"
#include "lan_fixture.hpp"
#include "rig.hpp"

namespace {
namespace fs = std::filesystem;
using lantest::run;

// Each test sends HTTPS requests through a pinned client and checks either the answer or the exact
// way it fails. The fixture makes two certificates and two files, then starts a server process
// that presents the first certificate and serves the files. These must exist before the server
// starts, and wait_listening() must succeed before the first request. Most tests go through get(),
// which differs between calls only in pin, target and port; the second certificate serves as a
// wrong pin and later as a replacement server's identity.
struct Cert {
  fs::path cert, key;
  std::string fingerprint;
};

// A self-signed P-256 certificate for `cn`, valid from `from` to `to` seconds around now.
Cert make_cert(const fs::path& dir, const std::string& name, const std::string& cn, long from, long to) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // X509_gmtime_adj counts from the current time, so -2 * 86400 means two days ago and -86400 one
  // day ago.
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the subject, so it has to follow the name entry above. Issuer equal to subject, signed
  // with the certificate's own key, is what makes it self-signed.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  // The signature covers the fields set above; changing one after this would invalidate it.
  X509_sign(x, key, EVP_sha256());
  Cert c{dir / (name + ".pem"), dir / (name + ".key"), {}};
  FILE* f = std::fopen(c.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(c.key.c_str(), "w");
  // Written without a cipher, so the server can load the key without asking for a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, hence OPENSSL_free below. The
  // fingerprint is taken over these DER bytes, the form a peer sends in the handshake, not over
  // the PEM text.
  int len = i2d_X509(x, &der);
  c.fingerprint = lan::sha256_hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Binding to port 0 lets the kernel pick a port, and getsockname reads back which. The socket is
// closed again so that the server can bind the number.
std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

bool wait_listening(std::uint16_t port) {
  // A fresh socket for each try, because one whose connect failed cannot be portably reused. The
  // pauses add up to 5 seconds before giving up.
  for (int i = 0; i < 100; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class PinnedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quillomer-pin-" + lan::new_uuid_v4());
    fs::create_directories(dir);
    // Self-signed, expired a day ago, for a name that is not the address.
    served = make_cert(dir, "served", "somewhere-else.example", -2 * 86400, -86400);
    other = make_cert(dir, "other", "quillomer-lan", 0, 86400);
    // 70 * 1024 is 71680 bytes, just over the 65536 that a buffered answer may have.
    std::ofstream(dir / "big.txt") << std::string(70 * 1024, 'x');
    std::ofstream(dir / "small.txt") << "hello";
    port = free_port();
    // The cd makes the certificate names and the requested paths resolve inside dir. The exec
    // replaces the shell with openssl, so ending the child ends the server itself.
    server = std::make_unique<lantest::LineProcess>(std::vector<std::string>{
        "sh", "-c",
        "cd " + dir.string() + " && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
            " -cert served.pem -key served.key >/dev/null 2>&1"});
    ASSERT_TRUE(wait_listening(port));
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(dir);
    // The variable and the connect timeout belong to the whole process. They are put back here so
    // that a test which stops at a failed ASSERT does not change the next one.
    unsetenv("https_proxy");
    lan::PinnedClient::set_connect_timeout(std::chrono::seconds(3));
  }

  // An `at` of 0 means the fixture's server; another value sends the request to that port on
  // loopback.
  common::Result<lan::PeerAnswer> get(std::optional<std::string> expected, std::string target = "/small.txt",
                                      std::uint16_t at = 0) {
    auto client = lan::pinned_client(std::move(expected), 5);
    EXPECT_TRUE(client);
    lan::PeerRequest r;
    r.host = "127.0.0.1";
    r.port = at ? at : port;
    r.target = std::move(target);
    return run(client->send(std::move(r)));
  }

  fs::path dir;
  Cert served, other;
  std::uint16_t port = 0;
  std::unique_ptr<lantest::LineProcess> server;
};

TEST_F(PinnedClientTest, AcceptsExactlyTheExpectedCertificate) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    bool accepted;
  };
  std::string upper = served.fingerprint;
  // The pin is compared as text, so "ab12" does not match "AB12". The cast is needed because
  // toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"matching pin on a self-signed, expired, wrong-name certificate", served.fingerprint, true},
      {"no pin accepts any certificate", std::nullopt, true},
      {"another certificate's fingerprint", other.fingerprint, false},
      {"upper-case expected text", upper, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = get(c.expected);
    if (c.accepted) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200u);
      EXPECT_EQ(answer->body, "hello");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "fingerprint mismatch");
    }
  }
}

// Requests one after another resume the pinned peer's TLS session; a session kept from the peer
// once at this address lets no other certificate through, whatever pin it is tried under.
TEST_F(PinnedClientTest, AKeptSessionNeverStandsInForThePin) {
  // The first request has no earlier session to resume; the later two may, and must give the same
  // answer.
  for (int i = 0; i < 3; ++i) {
    auto answer = get(served.fingerprint);
    ASSERT_TRUE(answer) << i << ": " << answer.error();
    EXPECT_EQ(answer->body, "hello");
  }
  // Another program at the same address and port, with another certificate.
  server.reset();
  // The old server is reset first. Assigning alone would start the new process before destroying
  // the old one, and both would want the same port.
  server = std::make_unique<lantest::LineProcess>(std::vector<std::string>{
      "sh", "-c",
      "cd " + dir.string() + " && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
          " -cert other.pem -key other.key >/dev/null 2>&1"});
  ASSERT_TRUE(wait_listening(port));
  struct Case {
    const char* name;
    std::string expected;
    bool accepted;
  };
  // The order matters. The old pin is tried twice to show that a refused attempt leaves nothing
  // behind that lets the next one pass, and the new pin twice to cover a first contact and a
  // repeat.
  const Case cases[] = {
      {"the old pin", served.fingerprint, false},
      {"the old pin again", served.fingerprint, false},
      {"the new certificate's pin", other.fingerprint, true},
      {"the new pin, resumed", other.fingerprint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = get(c.expected);
    if (c.accepted) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->body, "hello");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "fingerprint mismatch");
    }
  }
}

TEST_F(PinnedClientTest, IgnoresTheSystemProxy) {
  // A client that honoured the variable would fail to connect, so a 200 shows that it went
  // straight to the server.
  setenv("https_proxy", "http://127.0.0.1:9", 1);  // nothing listens there
  auto answer = get(served.fingerprint);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200u);
}

TEST_F(PinnedClientTest, RefusesAnAnswerOverSixtyFourKibibytes) {
  auto answer = get(served.fingerprint, "/big.txt");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("too large"), std::string::npos) << answer.error();
  EXPECT_EQ(lan::status_reason(403), "Forbidden");
  // 299 has no registered reason phrase, so the placeholder text is expected.
  EXPECT_EQ(lan::status_reason(299), "<unknown status code>");
}

TEST_F(PinnedClientTest, StreamsAnAnswerIntoASinkPieceByPiece) {
  struct Case {
    const char* name;
    bool want_body;
    std::optional<std::string> piece_error;
  };
  const Case cases[] = {
      {"whole body in pieces", true, std::nullopt},
      {"body not wanted", false, std::nullopt},
      {"the sink refuses a piece", true, "磁盘满了"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned seen_status = 0;
    std::string received;
    std::size_t largest = 0, pieces = 0;
    lan::PeerRequest r;
    r.host = "127.0.0.1";
    r.port = port;
    r.target = "/big.txt";
    // The first callback sees the status and decides whether the body is wanted; the second takes
    // each piece. Both write to locals by reference, which is fine because run() blocks until the
    // request has ended.
    r.sink = lan::PeerRequest::BodySink{
        [&](unsigned status, std::optional<std::uint64_t>) {
          seen_status = status;
          return c.want_body;
        },
        [&](std::string_view piece) -> lan::Task<common::Status> {
          received += piece;
          largest = std::max(largest, piece.size());
          ++pieces;
          // Fails on the first piece. The count of 1 checked below shows that no more pieces are
          // delivered after an error, and the sink's own text becomes the request's error.
          if (c.piece_error) co_return common::fail(*c.piece_error);
          co_return common::Status{};
        }};
    auto answer = run(lan::pinned_client(served.fingerprint, 5)->send(std::move(r)));
    EXPECT_EQ(seen_status, 200u);
    if (c.piece_error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.piece_error);
      EXPECT_EQ(pieces, 1u);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    // With a sink the body goes only to the callback. The same file that is refused without one is
    // accepted here.
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(received, c.want_body ? std::string(70 * 1024, 'x') : "");
    // The limit holds for each piece, so 71680 bytes need at least two.
    EXPECT_LE(largest, 64u * 1024);
  }
}

TEST_F(PinnedClientTest, AnAddressThatNeverAnswersEndsWithTheConnectTimeOut) {
  // A listener that never accepts, its queue filled: further connection attempts get no answer.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux a backlog of 0 still admits one connection, so four fillers are more than enough.
  // Further attempts are then dropped rather than refused, which leaves the client waiting.
  ASSERT_EQ(::listen(l, 0), 0);
  socklen_t n = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a filler that finds the queue full would otherwise hang in connect
    // itself.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  lan::PinnedClient::set_connect_timeout(std::chrono::milliseconds(300));
  // No pin is needed, as the attempt never gets as far as a certificate. The fillers stay open
  // until it has ended.
  auto answer = get(std::nullopt, "/", ntohs(a.sin_port));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
  for (int c : fillers) ::close(c);
  ::close(l);
}

}  // namespace
