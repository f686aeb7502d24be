// The LAN server's own connection code fed raw HTTP/1.1 and HTTP/2 bytes without TLS: the input
// goes through a socketpair into the same connection handling, router and handlers as a TLS
// connection, for a service whose offers are accepted at once and which holds an accepted
// session ("fuzz-session", files "a" and "b" with the tokens "token-a" and "token-b", offered
// from 127.0.0.1). Properties:
//   - every answer is a whole, well-formed HTTP message whose status and body are among those
//     its route gives (404/405 with no body for unknown paths and other methods, the query
//     refusal text exactly when a declared field is missing or repeated);
//   - a request whose head is longer than 64 KiB is never answered;
//   - a whole body over 2 MiB on register and prepare-upload is answered 413, a smaller one never;
//   - nothing is written in the data folder but received files in lan-inbox, partial files in
//     lan-partial and the service's own "lan-*.json" state files.
// In HTTP/1.1 input "@PAD@" stands for 65,536 bytes and "@BIG@" for 2,097,153 blanks, so that
// the head and body limits can be crossed within the fuzzer's input size.
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/events.hpp"
#include "common/data_dir.hpp"
#include "common/runtime.hpp"
#include "lan/http/connection.hpp"
#include "lan/http/lan_server.hpp"
#include "lan/service.hpp"
#include "lan/transfer.hpp"
#include "lan/transfers.hpp"
#include "lan/work.hpp"
#include "targets/common.hpp"

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr const char* kAlias = "模糊测试";
constexpr const char* kFingerprint = "f00d";
constexpr std::size_t kHeadLimit = 64 * 1024;

// Accepts every offer the moment it is announced.
class AcceptAll : public bridge::Outlet {
 public:
  explicit AcceptAll(std::weak_ptr<lan::LanService> service) : service_(std::move(service)) {}
  void emit_event(std::string_view name, json::value payload) override {
    if (name != "lan://incoming") return;
    auto service = service_.lock();
    if (!service) return;
    std::string id(payload.at("sessionId").as_string());
    boost::asio::co_spawn(common::runtime().io(), lan::lan_respond(service, id, true), boost::asio::detached);
  }
  void send_channel(std::uint64_t, json::value) override {}

 private:
  std::weak_ptr<lan::LanService> service_;
};

// Puts the process-wide parts this target changes back as they were.
struct Restore {
  std::shared_ptr<bridge::Outlet> outlet = bridge::outlet();
  lan::RouteSeams routes = lan::route_seams();
  lan::Seams parts = lan::seams();
  ~Restore() {
    bridge::set_outlet(outlet);
    lan::route_seams() = routes;
    lan::seams() = parts;
  }
};

lan::Service make_service() {
  lan::LanState st;
  st.alias = kAlias;
  st.fingerprint = kFingerprint;
  lan::IncomingSession in;
  in.session_id = "fuzz-session";
  in.files["a"] = lan::OfferedFile{"a", "a.txt", "text/plain", 5};
  in.files["b"] = lan::OfferedFile{"b", "../b.txt", "text/plain", 5};
  in.tokens = {{"a", "token-a"}, {"b", "token-b"}};
  in.sender_ip = "127.0.0.1";
  in.accepted = true;
  st.incoming = std::move(in);
  return std::make_shared<lan::LanService>(std::move(st));
}

std::string expand(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    if (in.substr(i, 5) == "@PAD@") {
      out.append(65'536, 'a');
      i += 5;
    } else if (in.substr(i, 5) == "@BIG@") {
      out.append(lan::http::kWholeBodyLimit + 1, ' ');
      i += 5;
    } else {
      out += in[i++];
    }
  }
  return out;
}

// Writes `in`, closes the writing side once `settled` says the answers the input can get have
// come, and reads until the server closes the connection. A server that sends nothing for 5 s
// while the side is open gets it closed too: a guard against a harness that waits for an answer
// no input can bring, never the way an input ends.
std::string talk(int fd, std::string_view in, const std::function<bool(std::string_view)>& settled) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  std::size_t sent = 0;
  bool writing = true;
  bool open = true;
  char buf[65536];
  for (;;) {
    if (open && sent == in.size() && settled(out)) {
      ::shutdown(fd, SHUT_WR);
      open = writing = false;
    }
    writing = writing && sent < in.size();
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, open && !writing ? 5000 : -1);
    if (ready < 0) {
      FUZZ_CHECK(errno == EINTR);
      continue;
    }
    if (ready == 0) {
      ::shutdown(fd, SHUT_WR);
      open = false;
      continue;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data() + sent, std::min<std::size_t>(in.size() - sent, 65536), MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = in.size();  // the server closed first
    }
  }
  return out;
}

// ---- what each route may answer -----------------------------------------------------------

struct Route {
  std::string_view method;
  std::string_view path;
  std::vector<std::string> fields;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"GET", "/api/localsend/v2/info", {}},
      {"POST", "/api/localsend/v2/register", {}},
      {"POST", "/api/localsend/v2/prepare-upload", {}},
      {"POST", "/api/localsend/v2/upload", {"sessionId", "fileId", "token"}},
      {"POST", "/api/localsend/v2/cancel", {"sessionId"}},
      {"GET", "/api/quillomer/work/v1/catalog", {}},
      {"GET", "/api/quillomer/work/v1/pack", {"kind", "id"}},
      {"GET", "/api/quillomer/v1/avatar", {}},
  };
  return all;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The names of a form-encoded query's pairs, decoded, in order; nothing when a name holds a
// percent sign that is no escape (how such a name reads is not this target's question).
std::optional<std::vector<std::string>> field_names(std::string_view query) {
  std::vector<std::string> names;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      std::string_view raw = pair.substr(0, pair.find('='));
      std::string name;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          name += ' ';
        } else if (raw[i] == '%') {
          if (i + 2 >= raw.size() || hex(raw[i + 1]) < 0 || hex(raw[i + 2]) < 0) return std::nullopt;
          name += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
          i += 2;
        } else {
          name += raw[i];
        }
      }
      names.push_back(std::move(name));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return names;
}

// The refusal a query gets from a route declaring `fields`: the first field seen twice, else the
// first declared one that is missing; empty when the query passes.
std::string query_refusal(const std::vector<std::string>& names, const std::vector<std::string>& fields) {
  constexpr std::string_view kPrefix = "Failed to deserialize query string: ";
  std::map<std::string, int> seen;
  for (const auto& n : names) {
    if (std::find(fields.begin(), fields.end(), n) == fields.end()) continue;
    if (++seen[n] == 2) return std::string(kPrefix) + "duplicate field `" + n + "`";
  }
  for (const auto& f : fields)
    if (!seen.contains(f)) return std::string(kPrefix) + "missing field `" + f + "`";
  return {};
}

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<json::value> parsed(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

void check_own_record(const Answer& a, bool head) {
  FUZZ_CHECK(a.status == 200);
  FUZZ_CHECK(starts_with(a.content_type, "application/json"));
  if (head) return;
  auto v = parsed(a.body);
  FUZZ_CHECK(v && v->is_object());
  const auto& o = v->as_object();
  FUZZ_CHECK(o.contains("alias") && o.at("alias") == kAlias);
  FUZZ_CHECK(o.contains("fingerprint") && o.at("fingerprint") == kFingerprint);
  FUZZ_CHECK(!o.contains("announce"));
}

void check_error_json(const Answer& a, bool head) {
  FUZZ_CHECK(starts_with(a.content_type, "application/json"));
  if (head) return;
  auto v = parsed(a.body);
  FUZZ_CHECK(v && v->is_object() && v->as_object().contains("error") && v->as_object().at("error").is_string());
}

constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// `body_size`: the request body's length when the request was read whole from the input.
void check_answer(std::string_view method, std::string_view target, const Answer& a,
                  std::optional<std::size_t> body_size) {
  const bool head = method == "HEAD";
  if (head) FUZZ_CHECK(a.body.empty());
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view query = target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
  const Route* route = nullptr;
  for (const auto& r : routes())
    if (r.path == path) route = &r;
  if (!route) {
    FUZZ_CHECK(a.status == 404 && a.body.empty());
    return;
  }
  if (!(method == route->method || (route->method == "GET" && head))) {
    FUZZ_CHECK(a.status == 405 && a.body.empty());
    return;
  }
  if (!route->fields.empty()) {
    // A declared field missing or repeated is refused with 400 before the handler runs.
    const bool refused = a.status == 400 && starts_with(a.body, "Failed to deserialize query string: ");
    if (auto names = field_names(query)) {
      const std::string expected = query_refusal(*names, route->fields);
      if (!expected.empty()) {
        FUZZ_CHECK(a.status == 400);
        FUZZ_CHECK(head || a.body == expected);
        return;
      }
      FUZZ_CHECK(!refused);
    } else if (refused) {
      return;
    }
  }
  const bool over = body_size && *body_size > lan::http::kWholeBodyLimit;
  if (route->path == "/api/localsend/v2/info") {
    check_own_record(a, head);
  } else if (route->path == "/api/localsend/v2/register") {
    if (a.status == 415) {
      FUZZ_CHECK(a.body == "Expected request with `Content-Type: application/json`");
      return;
    }
    if (body_size) FUZZ_CHECK((a.status == 413) == over);
    if (a.status == 413) FUZZ_CHECK(a.body == kBodyTooLarge);
    else if (a.status == 400)
      FUZZ_CHECK(starts_with(a.body, "Failed to buffer the request body: ") ||
                 starts_with(a.body, "Failed to parse the request body as JSON: "));
    else if (a.status == 422) FUZZ_CHECK(starts_with(a.body, "Failed to deserialize the JSON body into the target type: "));
    else check_own_record(a, false);
  } else if (route->path == "/api/localsend/v2/prepare-upload") {
    if (body_size) FUZZ_CHECK((a.status == 413) == over);
    if (a.status == 413) FUZZ_CHECK(a.body == kBodyTooLarge);
    else if (a.status == 400) FUZZ_CHECK(a.body.empty() || starts_with(a.body, "Failed to buffer the request body: "));
    else if (a.status == 403 || a.status == 409) FUZZ_CHECK(a.body.empty());
    else {
      FUZZ_CHECK(a.status == 200 && starts_with(a.content_type, "application/json"));
      auto v = parsed(a.body);
      FUZZ_CHECK(v && v->is_object());
      const auto& o = v->as_object();
      FUZZ_CHECK(o.size() == 2 && o.contains("sessionId") && o.at("sessionId").is_string());
      FUZZ_CHECK(o.contains("files") && o.at("files").is_object());
      for (const auto& [_, token] : o.at("files").as_object()) FUZZ_CHECK(token.is_string());
    }
  } else if (route->path == "/api/localsend/v2/upload") {
    FUZZ_CHECK((a.status == 200 || a.status == 403 || a.status == 500) && a.body.empty());
  } else if (route->path == "/api/localsend/v2/cancel") {
    FUZZ_CHECK((a.status == 200 || a.status == 403) && a.body.empty());
  } else if (route->path == "/api/quillomer/v1/avatar") {
    // This data folder has no avatar.jpg.
    FUZZ_CHECK(a.status == 404 && a.body.empty());
  } else if (route->path == "/api/quillomer/work/v1/catalog") {
    FUZZ_CHECK(a.status == 200 && starts_with(a.content_type, "application/json"));
    if (head) return;
    auto v = parsed(a.body);
    FUZZ_CHECK(v && v->is_object() && v->as_object().contains("items") && v->as_object().at("items").is_array());
  } else {
    // The work pack: this data folder shares no work.
    FUZZ_CHECK(a.status == 400 || a.status == 404);
    check_error_json(a, head);
  }
}

// ---- HTTP/1.1 ---------------------------------------------------------------------------------

struct Asked {
  std::string method;
  std::string target;
  std::size_t head_size = 0;
  std::optional<std::size_t> body_size;  // none when the body could not be read whole
};

// The requests of the input as a client wrote them, up to the first that cannot be read.
std::vector<Asked> requests_in(std::string_view in) {
  std::vector<Asked> out;
  while (!in.empty()) {
    // A head past the limit is counted by its bytes alone: the parser's fields hold no value that
    // long, and such a request is never answered whatever it says.
    if (std::size_t end = in.find("\r\n\r\n"); end != std::string_view::npos && end + 4 > kHeadLimit) {
      out.push_back(Asked{{}, {}, end + 4, std::nullopt});
      return out;
    }
    bhttp::request_parser<bhttp::string_body> p;
    p.eager(false);
    p.header_limit(std::numeric_limits<std::uint32_t>::max());
    p.body_limit(boost::none);
    boost::system::error_code ec;
    std::size_t used = 0;
    try {
      used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    } catch (const std::length_error&) {
      return out;  // a field longer than the parser holds: a head past the limit, never answered
    }
    if (ec || !p.is_header_done()) return out;
    Asked asked{std::string(p.get().method_string()), std::string(p.get().target()), used, std::nullopt};
    in.remove_prefix(used);
    p.eager(true);
    while (!p.is_done() && !ec && !in.empty()) {
      std::size_t n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(n);
      if (ec == bhttp::error::need_more) ec = {};
      if (n == 0 && !ec) break;
    }
    if (p.is_done()) asked.body_size = p.get().body().size();
    out.push_back(std::move(asked));
    if (!p.is_done()) return out;
  }
  return out;
}

void check_http1(std::string_view in, std::string_view out) {
  const auto asked = requests_in(in);
  std::size_t answered = 0;
  while (!out.empty()) {
    // Every answer belongs to a request the input holds.
    FUZZ_CHECK(answered < asked.size());
    const Asked& req = asked[answered];
    FUZZ_CHECK(req.head_size <= kHeadLimit);
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    if (req.method == "HEAD") p.skip(true);
    boost::system::error_code ec;
    std::size_t n = p.put(boost::asio::buffer(out.data(), out.size()), ec);
    FUZZ_CHECK(!ec && p.is_done());  // whole and well-formed
    out.remove_prefix(n);
    const auto& res = p.get();
    FUZZ_CHECK(res.version() == 11);
    if (res.result_int() == 100) continue;
    std::string content_type(res[bhttp::field::content_type]);
    check_answer(req.method, req.target, Answer{res.result_int(), std::move(content_type), res.body()}, req.body_size);
    ++answered;
  }
}

// ---- HTTP/2 -----------------------------------------------------------------------------------

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string_view payload;
};

// The frames of `bytes`; false when they do not end on a frame boundary.
bool frames_of(std::string_view bytes, std::vector<Frame>& out) {
  while (!bytes.empty()) {
    if (bytes.size() < 9) return false;
    auto b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t len = (std::size_t(b[0]) << 16) | (std::size_t(b[1]) << 8) | b[2];
    if (bytes.size() < 9 + len) return false;
    Frame f{b[3], b[4], ((std::uint32_t(b[5]) << 24) | (std::uint32_t(b[6]) << 16) | (std::uint32_t(b[7]) << 8) | b[8]) & 0x7fffffffu,
            bytes.substr(9, len)};
    out.push_back(f);
    bytes.remove_prefix(9 + len);
  }
  return true;
}

// The length of the whole frames at the start of `bytes`.
std::size_t whole_frames(std::string_view bytes) {
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    auto b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    std::size_t len = (std::size_t(b[0]) << 16) | (std::size_t(b[1]) << 8) | b[2];
    if (bytes.size() - at < 9 + len) break;
    at += 9 + len;
  }
  return at;
}

// A frame's payload without its padding and, for HEADERS, its priority fields; false when the
// padding does not fit.
bool unpadded(const Frame& f, std::string_view& data) {
  data = f.payload;
  std::size_t pad = 0;
  if (f.flags & 0x8) {
    if (data.empty()) return false;
    pad = static_cast<unsigned char>(data[0]);
    data.remove_prefix(1);
  }
  if (f.type == 1 && (f.flags & 0x20)) {
    if (data.size() < 5) return false;
    data.remove_prefix(5);
  }
  if (pad > data.size()) return false;
  data.remove_suffix(pad);
  return true;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

class Inflater {
 public:
  Inflater() { FUZZ_CHECK(nghttp2_hd_inflate_new(&inflater_) == 0); }
  ~Inflater() { nghttp2_hd_inflate_del(inflater_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  std::optional<Fields> decode(std::string_view block) {
    Fields fields;
    auto in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return std::nullopt;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return fields;
      }
      if (n == 0 && left == 0) return std::nullopt;
    }
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

std::string field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return {};
}

// The header blocks of a frame sequence in order, by stream (HEADERS and its CONTINUATIONs).
struct Block {
  std::uint32_t stream;
  std::string bytes;
  std::uint8_t flags;  // of the HEADERS frame
};
bool header_blocks(const std::vector<Frame>& frames, std::vector<Block>& out) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type != 1) continue;
    std::string_view first;
    if (!unpadded(frames[i], first)) return false;
    Block b{frames[i].stream, std::string(first), frames[i].flags};
    bool ended = frames[i].flags & 0x4;
    while (!ended) {
      if (++i >= frames.size() || frames[i].type != 9 || frames[i].stream != b.stream) return false;
      b.bytes.append(frames[i].payload);
      ended = frames[i].flags & 0x4;
    }
    out.push_back(std::move(b));
  }
  return true;
}

// Whether every stream the client ended has its answer ended or reset, or the server sent
// GOAWAY: the server drops an HTTP/2 connection at the end of its input, answers in flight
// included, so its writing side stays open until then.
bool http2_settled(std::string_view in, std::string_view out) {
  std::vector<Frame> asked;
  (void)frames_of(in.substr(kPreface.size()), asked);
  std::set<std::uint32_t> waiting;
  for (const auto& f : asked)
    if ((f.type == 0 || f.type == 1) && (f.flags & 0x1) && f.stream % 2 == 1) waiting.insert(f.stream);
  std::vector<Frame> answered;
  (void)frames_of(out.substr(0, whole_frames(out)), answered);
  for (const auto& f : answered) {
    if (f.type == 7) return true;
    if (((f.type == 0 || f.type == 1) && (f.flags & 0x1)) || f.type == 3) waiting.erase(f.stream);
  }
  return waiting.empty();
}

void check_http2(std::string_view in, std::string_view out) {
  // The requests the client sent, by stream, as far as their header blocks decode.
  std::map<std::uint32_t, Fields> asked;
  {
    std::vector<Frame> frames;
    (void)frames_of(in.substr(kPreface.size()), frames);
    std::vector<Block> blocks;
    (void)header_blocks(frames, blocks);
    Inflater inflater;
    for (const auto& b : blocks) {
      auto fields = inflater.decode(b.bytes);
      if (!fields) break;
      if (!asked.contains(b.stream)) asked[b.stream] = std::move(*fields);
    }
  }

  std::vector<Frame> frames;
  FUZZ_CHECK(frames_of(out, frames));  // the server writes whole frames only
  std::vector<Block> blocks;
  FUZZ_CHECK(header_blocks(frames, blocks));
  struct Stream {
    Answer answer;
    bool ended = false;
    bool reset = false;
  };
  std::map<std::uint32_t, Stream> streams;
  Inflater inflater;
  for (const auto& b : blocks) {
    FUZZ_CHECK(b.stream != 0);
    auto fields = inflater.decode(b.bytes);
    FUZZ_CHECK(fields.has_value());
    const std::string status = field(*fields, ":status");
    FUZZ_CHECK(status.size() == 3 && status[0] >= '1' && status[0] <= '5');
    auto& s = streams[b.stream];
    s.answer.status = static_cast<unsigned>(std::stoul(status));
    s.answer.content_type = field(*fields, "content-type");
    if (b.flags & 0x1) s.ended = true;
  }
  for (const auto& f : frames) {
    const bool known = f.type <= 9 && f.type != 2 && f.type != 5;  // no PRIORITY, no push
    FUZZ_CHECK(known);
    if (f.type == 0) {
      FUZZ_CHECK(streams.contains(f.stream));  // data only after the answer's head
      std::string_view data;
      FUZZ_CHECK(unpadded(f, data));
      streams[f.stream].answer.body.append(data);
      if (f.flags & 0x1) streams[f.stream].ended = true;
    } else if (f.type == 3 && streams.contains(f.stream)) {
      streams[f.stream].reset = true;
    }
  }
  for (const auto& [id, s] : streams) {
    if (!s.ended || s.reset) continue;  // cut off: the client's own bytes may have asked for it
    auto req = asked.find(id);
    if (req == asked.end()) continue;
    check_answer(field(req->second, ":method"), field(req->second, ":path"), s.answer, std::nullopt);
  }
}

// ---- the data folder --------------------------------------------------------------------------

void check_files(const fs::path& home, const fs::path& data) {
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const auto st = it->symlink_status();
    if (p == data || (fs::is_directory(st) && data.string().starts_with(p.string() + "/"))) continue;
    const fs::path rel = p.lexically_relative(data);
    const std::string first = rel.begin()->string();
    const bool ok =
        !rel.empty() && first != ".." &&
        ((first == "lan-inbox" || first == "lan-partial" || first == "lan-work") && std::distance(rel.begin(), rel.end()) <= 2
             ? (std::distance(rel.begin(), rel.end()) == 1 ? fs::is_directory(st) : fs::is_regular_file(st) && first != "lan-work")
             : std::distance(rel.begin(), rel.end()) == 1 && fs::is_regular_file(st) && first.starts_with("lan-") &&
                   first.ends_with(".json"));
    if (!ok) std::fprintf(stderr, "written outside the inbox: %s\n", p.c_str());
    FUZZ_CHECK(ok);
  }
}

}  // namespace

FUZZ_TARGET(lan_server) {
  const std::string_view raw = fuzz::as_text(data, size);
  const bool http2 = raw.starts_with(kPreface);
  const std::string input = http2 ? std::string(raw) : expand(raw);

  Restore restore;
  const fs::path home = fuzz::scratch_dir() / "lan_server";
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home);
  fuzz::DataHomeHere here(home);
  const fs::path data_dir = *common::app_data_dir();

  auto service = make_service();
  bridge::set_outlet(std::make_shared<AcceptAll>(service));
  lan::seams() = {};  // nothing reaches out to the network
  lan::route_seams() = {};
  lan::install_transfer_parts();
  lan::install_work_parts();
  lan::seams() = {};

  namespace detail = lan::http::detail;
  auto shared = std::make_shared<detail::ServerShared>();
  shared->router = lan::lan_router(service);
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  detail::Socket socket(boost::asio::make_strand(common::runtime().io()));
  socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
  detail::serve_accepted(detail::Accepted{shared, std::make_unique<detail::Stream>(std::move(socket)),
                                          detail::PeerEndpoint{"127.0.0.1", 40000}, nullptr});
  const std::string output = talk(fds[1], input, [&](std::string_view out) { return !http2 || http2_settled(input, out); });
  ::close(fds[1]);
  // Every connection and every exchange has let go, then (with the router, which holds the
  // service too) every handler: nothing of this input runs any more.
  while (shared.use_count() > 1) std::this_thread::yield();
  shared.reset();
  while (service.use_count() > 1) std::this_thread::yield();
  // The transfer history is saved behind the handlers' backs: its temporary file is only there
  // while a save runs, so the folder is looked at once the last one has ended.
  lan::flush_history();

  if (http2) check_http2(input, output);
  else if (kPreface.starts_with(input)) FUZZ_CHECK(output.empty());  // a preface cut short is never answered
  else check_http1(input, output);
  check_files(home, data_dir);
  return 0;
}
