#pragma once
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

// The user agreement as the product's web service publishes it. The front end validates the
// document and falls back to its built-in copy; this side only fetches.
namespace agreement {

// The service's agreement address for a base address: trimmed, trailing "/" removed, then
// "/agreement". Errors: local mode (empty base) and a base that is not http(s).
common::Result<std::string> agreement_url(std::string_view base);

// GET of the agreement with Accept: application/json; answers the parsed body unchanged.
common::Task<common::Result<boost::json::value>> fetch_agreement();

// fetch_agreement (async).
void register_commands(bridge::CommandTable& table);

}  // namespace agreement
