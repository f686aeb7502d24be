#pragma once
// The work exchange's side of the LAN service: the routes colleagues ask for shared works.
#include <string_view>

#include "lan/http/exchange.hpp"
#include "lan/service.hpp"

namespace lan {

// {"error": message} with that status, as JSON.
http::Response error_response(unsigned status, std::string_view message);

// GET /api/quillomer/work/v1/catalog: the shared works, newest first; 403 while hidden.
void get_work_catalog(Service service, http::ExchangePtr exchange);

// Mounts the work routes on the LAN server.
void install_work_parts();

}  // namespace lan
