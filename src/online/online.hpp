#pragma once
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "account/config.hpp"
#include "bridge/command.hpp"
#include <memory>

#include "common/result.hpp"
#include "common/task.hpp"

// The product service's published lists: the model catalog for this user and device, the
// notices, and the address of the manual download page.
namespace online {

// The e-mail value the catalog request carries: the verified address, trimmed and with ASCII
// capitals lowered, or "" when there is none, it fails the address rule or the file is unreadable.
std::string catalog_email(const account::Context& ctx);

common::Task<common::Result<boost::json::value>> fetch_server_catalog(const account::Context& ctx);
common::Task<common::Result<boost::json::value>> fetch_notices(const account::Context& ctx);
// The download page of the Linux build; no request.
common::Result<boost::json::value> notices_download_url(const account::Config& config);

// fetch_server_catalog, fetch_notices, notices_download_url.
void register_commands(bridge::CommandTable& table);

}  // namespace online
