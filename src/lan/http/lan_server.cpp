/*
 * Connects the LAN service to the HTTPS server: it builds the route table, answers the info and
 * register requests itself and passes the other routes to handlers kept in route_seams(). A
 * request enters through a router lambda; for the two built-in routes this starts a coroutine on
 * the run time, which ends by calling respond on the exchange. The body helpers let such
 * coroutines await the callback-based reads of an exchange. Beside the requests, run_lan_server
 * waits in serve_lan until the server ends and turns the final status into a bridge event.
 */
#include "lan/http/lan_server.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>
#include <exception>

#include "bridge/events.hpp"
#include "common/guard.hpp"
#include "common/runtime.hpp"
#include "lan/device_info.hpp"
#include "lan/peer_table.hpp"

namespace lan {

namespace {

// The port is written into the text, so a change of the listener's port has to be repeated here.
constexpr const char* kBusyMessage = "53317 被占用。请关掉占用这个端口的程序后重试。";

// Runs a handler's coroutine on the run time; a handler that throws answers 500.
void spawn_handler(http::ExchangePtr exchange, Task<void> body) {
  // The completion callback holds its own reference to the exchange, so the 500 can still be sent
  // after the coroutine's frame, with its copy, is gone.
  asio::co_spawn(common::runtime().io(), std::move(body), [exchange](std::exception_ptr e) {
    if (e) {
      common::log_exception("邻座请求", e);
      exchange->respond(http::Response::empty(500));
    }
  });
}

// Mounts a seam: the handler when one is installed, 404 otherwise.
http::Handler seam(Service service, std::function<void(Service, http::ExchangePtr)> RouteSeams::*member) {
  return [service, member](http::ExchangePtr ex) {
    // Looked up per request, not when the route is mounted: a handler installed after lan_router
    // ran is still found. The local copy also keeps the callable alive during the call if the seam
    // is reassigned.
    auto handler = route_seams().*member;
    if (!handler) return ex->respond(http::Response::empty(404));
    handler(service, std::move(ex));
  };
}

bool tchar(char c) {
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 0x7F.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, tchar); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}


// The answers of a register request that fails before the peer is recorded. Built outside the
// coroutine: GCC 12 mishandles some temporaries of a coroutine's full expressions.
http::Response body_refusal(const http::WholeBody& body) {
  // Only an oversized body gets 413; other read failures count as a bad request. The reader's own
  // error text is appended in both cases.
  return http::Response::text(body.too_large ? 413 : 400, "Failed to buffer the request body: " + body.error);
}

http::Response record_refusal(const DeviceInfoError& error) {
  // Text that is not JSON answers 400, while valid JSON that does not fit the device record
  // answers 422.
  if (error.kind == DeviceInfoError::Kind::Syntax)
    return http::Response::text(400, "Failed to parse the request body as JSON: " + error.text());
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.text());
}

http::Response own_record(const DeviceInfo& own) { return http::Response::json(device_info_json(own)); }

Task<void> info_task(Service service, http::ExchangePtr exchange) {
  DeviceInfo own = co_await local_device_info(service);
  exchange->respond(own_record(own));
}

Task<void> register_task(Service service, http::ExchangePtr exchange) {
  // Checked before the body is read, so a request with the wrong type is refused without buffering
  // anything.
  if (!is_json_content_type(exchange->request().header("content-type"))) {
    exchange->respond(http::Response::text(415, "Expected request with `Content-Type: application/json`"));
    co_return;
  }
  http::WholeBody body = co_await read_whole_body(exchange);
  if (!body.ok) {
    exchange->respond(body_refusal(body));
    co_return;
  }
  DeviceInfoRead read = read_device_info(body.body);
  if (!read) {
    exchange->respond(record_refusal(read.error));
    co_return;
  }
  // The peer's address comes from the exchange, not from the JSON it sent. The copy is a named
  // local because it is moved into the call below.
  std::string from = exchange->request().peer_ip;
  // The peer is recorded before the answer goes out; if recording throws, spawn_handler answers
  // 500 instead of our own record.
  co_await remember_peer(service, std::move(*read.info), std::move(from));
  DeviceInfo own = co_await local_device_info(service);
  exchange->respond(own_record(own));
}

}  // namespace

RouteSeams& route_seams() {
  // One instance per process, created on first use. Callers get a reference, so an assignment to a
  // member takes effect for the routes already mounted.
  static RouteSeams seams;
  return seams;
}

http::ServerOptions& lan_server_options() {
  // serve_lan passes these by value when it starts the server; changes made after that reach only
  // a later start.
  static http::ServerOptions options;
  return options;
}

// Splits the value at semicolons, checks the syntax of all parts and only then compares the names,
// so a malformed parameter refuses even application/json. For "Application/ld+json; charset=utf-8"
// the essence is "Application/ld+json", the parameter passes as two tokens, and the subtype
// "ld+json" ends in "+json", so the result is true. A missing header gives false.
bool is_json_content_type(const std::string* value) {
  if (!value) return false;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    // Accepts tab and 0x20 to 0x7E; control characters and non-ASCII bytes refuse the whole value.
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  std::string_view v = *value;
  size_t semi = v.find(';');
  // Without a semicolon semi is npos, and substr(0, npos) takes the whole value.
  std::string_view essence = trim_ows(v.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  // Parameters: "; name=value" with a token name and a token or quoted value.
  while (semi != std::string_view::npos) {
    v = v.substr(semi + 1);
    semi = v.find(';');
    std::string_view param = trim_ows(v.substr(0, semi));
    // Empty parameters are tolerated: "application/json;" leaves an empty rest, and the loop ends
    // because semi is npos by then.
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    std::string_view val = param.substr(eq + 1);
    // The size test keeps a single quote character from counting as both the opening and the
    // closing quote.
    bool quoted = val.size() >= 2 && val.front() == '"' && val.back() == '"';
    if (!quoted && !is_token(val)) return false;
  }
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The suffix needs something before it: "ld+json" has 7 characters and passes, a bare "+json"
  // has 5 and fails.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

void get_info(Service service, http::ExchangePtr exchange) {
  // The exchange goes out twice by copy: one reference for the coroutine, one for the error path
  // of spawn_handler.
  spawn_handler(exchange, info_task(std::move(service), exchange));
}

void handle_register(Service service, http::ExchangePtr exchange) {
  spawn_handler(exchange, register_task(std::move(service), exchange));
}

std::shared_ptr<http::Router> lan_router(Service service) {
  auto r = std::make_shared<http::Router>();
  r->add("GET", "/api/localsend/v2/info", [service](http::ExchangePtr ex) { get_info(service, std::move(ex)); });
  r->add("POST", "/api/localsend/v2/register",
         [service](http::ExchangePtr ex) { handle_register(service, std::move(ex)); });
  r->add("POST", "/api/localsend/v2/prepare-upload", seam(service, &RouteSeams::prepare_upload));
  // The names in braces are required query fields; the router refuses the request before the seam
  // runs if one is missing.
  r->add("POST", "/api/localsend/v2/upload", seam(service, &RouteSeams::upload), {"sessionId", "fileId", "token"});
  r->add("POST", "/api/localsend/v2/cancel", seam(service, &RouteSeams::cancel), {"sessionId"});
  r->add("GET", "/api/quillomer/work/v1/catalog", seam(service, &RouteSeams::work_catalog));
  r->add("GET", "/api/quillomer/work/v1/pack", seam(service, &RouteSeams::work_pack), {"kind", "id"});
  r->add("GET", "/api/quillomer/v1/avatar", seam(service, &RouteSeams::avatar));
  return r;
}

// The initiations below capture only pointers into the awaiting frame: GCC 12 destroys the
// captures of an initiation (a by-value argument of a coroutine in a co_await) twice, which
// over-releases a captured shared pointer.
namespace {

template <class T>
Task<T> await_body(http::ExchangePtr exchange, void (http::Exchange::*read)(std::function<void(T)>)) {
  // The executor of the awaiting coroutine; the result is sent back through it, whatever thread
  // the connection runs on. The exchange and this local stay in the suspended frame, so the
  // pointers taken below remain valid during the initiation.
  auto ex = co_await asio::this_coro::executor;
  auto* exchange_ptr = &exchange;
  auto* ex_ptr = &ex;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [exchange_ptr, ex_ptr, read](auto handler) {
        // The completion handler can only be moved, but std::function needs a copyable callable,
        // hence the shared pointer around it.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        ((**exchange_ptr).*read)([h, ex = *ex_ptr](T value) {
          // Back to the handler as a continuation of the connection's step: no other thread is woken.
          asio::defer(ex, [h, value = std::move(value)]() mutable { std::move (*h)(std::move(value)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

Task<http::WholeBody> read_whole_body(http::ExchangePtr exchange) {
  return await_body<http::WholeBody>(std::move(exchange), &http::Exchange::read_whole);
}

Task<http::BodyPiece> read_body_piece(http::ExchangePtr exchange) {
  return await_body<http::BodyPiece>(std::move(exchange), &http::Exchange::read_piece);
}

// Unlike a loop over read_body_piece, this does not return to the caller between pieces: `take`
// runs where the pieces arrive, and only the end crosses to the caller's executor. `take` is
// emptied when the read begins, so the caller must not use it again without assigning it.
Task<http::BodyPiece> stream_body(http::ExchangePtr exchange, std::function<bool(std::string_view)>& take) {
  auto ex = co_await asio::this_coro::executor;
  auto* exchange_ptr = &exchange;
  auto* take_ptr = &take;
  auto* ex_ptr = &ex;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(http::BodyPiece)>(
      [exchange_ptr, take_ptr, ex_ptr](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        (**exchange_ptr).stream_body(std::move(*take_ptr), [h, ex = *ex_ptr](http::BodyPiece end) {
          asio::defer(ex, [h, end = std::move(end)]() mutable { std::move(*h)(std::move(end)); });
        });
      },
      asio::use_awaitable);
}

Task<common::Status> serve_lan(std::string cert_pem, std::string key_pem, Service service) {
  // Holds what the initiation needs in the coroutine's frame, so that the lambda captures one raw
  // pointer. The frame outlives the initiation, which moves the certificate and key out of it.
  struct Start {
    std::string cert, key;
    std::shared_ptr<http::Router> router;
    std::shared_ptr<ServerHandle> handle;
    std::weak_ptr<LanService> ready;
    asio::any_io_executor ex;
  };
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Start start;
  start.cert = std::move(cert_pem);
  start.key = std::move(key_pem);
  start.router = lan_router(service);
  start.handle = service->server;
  // Weak, so that the callback given to the server does not extend the service's life.
  start.ready = service;
  start.ex = ex;
  auto* st = &start;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(common::Status)>(
      [st](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The callback runs once the listener is bound. It registers the stop action before it
        // sets server_ready, so the action has been handed over by the time the flag is up. A
        // failed start reaches only the last callback, leaving the flag untouched.
        http::serve_https(
            common::runtime(), std::move(st->cert), std::move(st->key), st->router,
            [handle = st->handle, ready = st->ready](std::function<void()> action) {
              handle->on_shutdown(std::move(action));
              if (auto service = ready.lock()) service->server_ready = true;  // bound and listening
            },
            lan_server_options(), [h, ex = st->ex](common::Status end) {
              // Posted rather than called directly: the server may report its end from inside its
              // own stop routine, and the coroutine should resume on its own executor, not in the
              // middle of that.
              asio::post(ex, [h, end = std::move(end)]() mutable { std::move (*h)(std::move(end)); });
            });
      },
      asio::use_awaitable);
}

std::optional<std::pair<std::string, boost::json::value>> server_end_event(const common::Status& end) {
  boost::json::object payload;
  if (end) {
    payload["busy"] = false;
    return std::pair(std::string("lan://port-busy"), boost::json::value(std::move(payload)));
  }
  const std::string& text = end.error();
  // Covers both platforms: 10048 is the Windows socket code for an address in use, 98 the Linux
  // one.
  for (const char* marker : {"10048", "AddrInUse", "address", "os error 98"}) {
    if (text.find(marker) == std::string::npos) continue;
    payload["busy"] = true;
    payload["message"] = kBusyMessage;
    return std::pair(std::string("lan://port-busy"), boost::json::value(std::move(payload)));
  }
  if (text.find("shutdown") != std::string::npos) return std::nullopt;
  payload["message"] = text;
  return std::pair(std::string("lan://error"), boost::json::value(std::move(payload)));
}

Task<void> run_lan_server(Service service, std::string cert_pem, std::string key_pem) {
  // The service is passed as a copy, so this coroutine holds it until the server has ended.
  auto end = co_await serve_lan(std::move(cert_pem), std::move(key_pem), service);
  if (auto event = server_end_event(end)) bridge::emit_event(event->first, std::move(event->second));
}

void install_server() { seams().run_server = run_lan_server; }

}  // namespace lan
