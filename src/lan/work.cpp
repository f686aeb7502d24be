#include "lan/work.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "lan/http/lan_server.hpp"
#include "lan/work_catalog.hpp"

namespace lan {

namespace json = boost::json;

namespace {

Task<bool> is_visible(Service service) {
  auto st = co_await service->state.lock();
  co_return st->visible;
}

Task<void> catalog_task(Service service, http::ExchangePtr exchange) {
  if (!co_await is_visible(service)) {
    exchange->respond(error_response(403, "已隐身，未接收"));
    co_return;
  }
  auto dir = common::app_data_dir();
  if (!dir) {
    exchange->respond(error_response(500, dir.error()));
    co_return;
  }
  json::array items;
  for (const auto& card : work_catalog(*dir)) items.push_back(card_json(card));
  exchange->respond(http::Response::json(common::to_compact_text_in_order(json::object{{"items", std::move(items)}})));
}

}  // namespace

http::Response error_response(unsigned status, std::string_view message) {
  http::Response r{status, {{"Content-Type", "application/json"}}, {}};
  r.body = common::to_compact_text(json::object{{"error", message}});
  return r;
}

void get_work_catalog(Service service, http::ExchangePtr exchange) {
  asio::co_spawn(common::runtime().io(), catalog_task(std::move(service), exchange), [exchange](std::exception_ptr e) {
    if (e) exchange->respond(http::Response::empty(500));
  });
}

void install_work_parts() { route_seams().work_catalog = get_work_catalog; }

}  // namespace lan
