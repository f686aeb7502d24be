#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace relay {

// Reads a small document that is one JSON object of string members, the way a strict record
// reader does: every `required` member must be there, no member may appear twice, the named
// members must be strings; other members are ignored. Errors are English and name the line and
// column ("missing field `baseUrl` at line 5 column 1").
common::Result<std::map<std::string, std::string, std::less<>>> read_string_record(
    std::string_view text, const std::vector<std::string_view>& required, const std::vector<std::string_view>& optional);

}  // namespace relay
