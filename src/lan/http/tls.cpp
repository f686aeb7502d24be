/*
 * Turns a certificate PEM and a key PEM into a server-side TLS context. Both texts are cut into
 * labelled blocks first; certificates are loaded before the key, because the final match check
 * needs both in the context, and protocol limits and ALPN are set last. The first failing step
 * returns its error text, and the half-built context goes away with its shared_ptr. OpenSSL's
 * error queue is state shared by the steps, so it is emptied before the work and after it.
 */
#include "lan/http/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

namespace lan::http {
namespace ssl = boost::asio::ssl;

namespace {

struct PemBlock {
  std::string label;
  // A view into the caller's PEM text, so a block must not outlive that text.
  std::string_view text;  // BEGIN line through END line
};

// The "-----BEGIN X-----" ... "-----END X-----" blocks of a PEM text, in order.
std::vector<PemBlock> pem_blocks(std::string_view pem) {
  std::vector<PemBlock> out;
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t label_end = pem.find("-----", pos + kBegin.size());
    if (label_end == std::string_view::npos) break;
    std::string label(pem.substr(pos + kBegin.size(), label_end - pos - kBegin.size()));
    std::string end_line = "-----END " + label + "-----";
    // The END line must repeat the label of the BEGIN line. A block without one ends the scan, and
    // the blocks found before it are still returned.
    size_t end = pem.find(end_line, label_end);
    if (end == std::string_view::npos) break;
    end += end_line.size();
    out.push_back({label, pem.substr(pos, end - pos)});
    pos = end;
  }
  return out;
}

// Drains the error queue and reports its newest entry, not the oldest. The fallback is used when
// the queue is empty, and the full formatted error when OpenSSL has no reason text for the code.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (unsigned long next = ERR_get_error()) last = next;
  ERR_clear_error();
  if (!last) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(last);
  return reason ? std::string(reason) : std::string(buf);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio memory_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // ALPN wire form: a length byte before each name, so 1+2+1+8 = 12 bytes, with sizeof minus one
  // dropping the closing zero. The server's list is passed first, so its order decides: a client
  // offering http/1.1 then h2 gets h2. It is static because the chosen pointer may point into it
  // after the return.
  static const unsigned char kOurs[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

common::Result<std::shared_ptr<ssl::context>> make_server_tls(std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();

  std::vector<PemBlock> certs;
  for (auto& b : pem_blocks(cert_pem))
    if (b.label == "CERTIFICATE" || b.label == "TRUSTED CERTIFICATE" || b.label == "X509 CERTIFICATE")
      certs.push_back(b);
  if (certs.empty()) return common::fail("no certificate found in the certificate PEM");
  for (size_t i = 0; i < certs.size(); ++i) {
    Bio bio = memory_bio(certs[i].text);
    X509* x = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
    if (!x) return common::fail(openssl_error("invalid certificate"));
    // Block 0 is the server's own certificate, later ones its chain. Both calls take their own
    // reference, so the X509_free below is right on either path and on failure.
    int ok = i == 0 ? SSL_CTX_use_certificate(raw, x) : SSL_CTX_add1_chain_cert(raw, x);
    X509_free(x);
    if (ok != 1) return common::fail(openssl_error("certificate refused"));
  }

  std::vector<PemBlock> keys;
  for (auto& b : pem_blocks(key_pem))
    if (b.label == "PRIVATE KEY" || b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY") keys.push_back(b);
  if (keys.size() != 1) return common::fail("private key format not supported");
  Bio key_bio = memory_bio(keys[0].text);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (!key) {
    ERR_clear_error();
    return common::fail("unknown or invalid key format");
  }
  int key_ok = SSL_CTX_use_PrivateKey(raw, key);
  EVP_PKEY_free(key);
  if (key_ok != 1 || SSL_CTX_check_private_key(raw) != 1) return common::fail(openssl_error("private key refused"));

  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // This list governs TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately, and they
  // keep their defaults.
  if (SSL_CTX_set_cipher_list(raw,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(raw, "X25519:P-256:P-384") != 1)
    return common::fail(openssl_error("TLS settings refused"));
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(raw, select_alpn, nullptr);
  ERR_clear_error();
  return ctx;
}

}  // namespace lan::http
