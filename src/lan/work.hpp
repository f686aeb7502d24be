#pragma once
// The work exchange's side of the LAN service: the routes colleagues ask for shared works.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

#include "lan/http/exchange.hpp"
#include "lan/service.hpp"

namespace lan {

// {"error": message} with that status, as JSON.
http::Response error_response(unsigned status, std::string_view message);

// Whether the device shows itself; the state lock is held only to read the flag.
Task<bool> is_visible(Service service);

// GET /api/quillomer/work/v1/catalog: the shared works, newest first; 403 while hidden.
void get_work_catalog(Service service, http::ExchangePtr exchange);
// GET /api/quillomer/work/v1/pack?kind&id: the shared work as a streamed work pack.
void get_work_pack(Service service, http::ExchangePtr exchange);

// Mounts the work routes on the LAN server.
void install_work_parts();

// Downloads a colleague's shared work with "lan://work-progress" events and unpacks it: the work
// with local paths and its origin, or the error text.
Task<common::Result<boost::json::value>> clone_work(std::string peer_id, std::string kind, std::string remote_id);

// Asks every nearby instance of the program for its shared works, one after another, and keeps
// the answer in the service; "邻座还没启动" when the service is not running.
Task<common::Result<std::vector<PeerCatalog>>> refresh_work_catalogs();
// What the last refresh kept.
Task<common::Result<std::vector<PeerCatalog>>> cached_work_catalogs();
boost::json::value peer_catalogs_json(const std::vector<PeerCatalog>& list);

// The most bytes a clone downloads (2 GiB) and the seconds a catalog request may take (8). A test
// build may lower them through QUILLOMER_TEST_WORK_DOWNLOAD_LIMIT and QUILLOMER_TEST_WORK_CATALOG_SECONDS.
std::uint64_t work_download_limit();
std::uint64_t work_catalog_seconds();

// lan_work_refresh, lan_work_catalog, lan_work_clone.
void register_work_commands(bridge::CommandTable& table);

}  // namespace lan
