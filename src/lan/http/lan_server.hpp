#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lan/http/exchange.hpp"
#include "lan/http/router.hpp"
#include "lan/http/server.hpp"
#include "lan/service.hpp"

namespace lan {

// The handlers that other parts of the service mount on the server; one left empty answers 404.
struct RouteSeams {
  std::function<void(Service, http::ExchangePtr)> prepare_upload;  // whole body
  std::function<void(Service, http::ExchangePtr)> upload;          // query sessionId, fileId, token; body stream
  std::function<void(Service, http::ExchangePtr)> cancel;          // query sessionId
  std::function<void(Service, http::ExchangePtr)> avatar;
  std::function<void(Service, http::ExchangePtr)> work_catalog;
  std::function<void(Service, http::ExchangePtr)> work_pack;  // query kind, id
};
RouteSeams& route_seams();

// The listener's settings (0.0.0.0:53317 and the connection limits); tests shorten the limits.
http::ServerOptions& lan_server_options();

// The eight routes, each handler bound to the service.
std::shared_ptr<http::Router> lan_router(Service service);

// GET /api/localsend/v2/info and POST /api/localsend/v2/register.
void get_info(Service service, http::ExchangePtr exchange);
void handle_register(Service service, http::ExchangePtr exchange);
// Whether a Content-Type value names JSON: application/json or application/*+json, any case,
// parameters allowed.
bool is_json_content_type(const std::string* value);

// Serves until the service's handle asks for shutdown; the error text of a failed start.
Task<common::Status> serve_lan(std::string cert_pem, std::string key_pem, Service service);
// The server task of a running service: serves, then reports how the server ended.
Task<void> run_lan_server(Service service, std::string cert_pem, std::string key_pem);
// Plugs the server into the service (its run_server seam).
void install_server();
// The event that reports a server's end: "lan://port-busy" (busy false after a shutdown, true for a
// port conflict) or "lan://error"; none for a run time that shuts down.
std::optional<std::pair<std::string, boost::json::value>> server_end_event(const common::Status& end);

// The exchange's body as awaitables, resumed on the caller's executor.
Task<http::WholeBody> read_whole_body(http::ExchangePtr exchange);
Task<http::BodyPiece> read_body_piece(http::ExchangePtr exchange);
// The whole body through `take` (moved from) on the connection's executor (Exchange::stream_body);
// resumes the caller once, with the end.
Task<http::BodyPiece> stream_body(http::ExchangePtr exchange, std::function<bool(std::string_view)>& take);

}  // namespace lan
