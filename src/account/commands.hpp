#pragma once
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_file.hpp"
#include "account/config.hpp"
#include "bridge/command.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace account {

// The code that binds an address while the program runs without the service (local mode).
inline constexpr std::string_view kLocalModeCode = "482913";

// Trimmed of Unicode white space and lower-cased by the Unicode mapping.
std::string normalize_email(std::string_view email);
// The back end's address rule: an "@" that is not first, something after it with a "." somewhere
// after it, and no white space anywhere.
bool is_valid_email(std::string_view normalized);

// {nickname, email, emailVerifiedAt?, mode}; mode is "local" without a service address, else "remote".
boost::json::value account_profile(const Config& config, const AccountFile& file);

// The service's message in an error answer {"error": text}, trimmed; none when there is no usable one.
std::optional<std::string> account_service_error(std::string_view body);

// POST of a JSON body to the service path; answers the parsed 2xx body ({} for an empty one).
common::Task<common::Result<boost::json::value>> account_post_json(const Context& ctx, std::string path,
                                                                   boost::json::value body);

// The commands' bodies, with the context they run in.
common::Result<boost::json::value> account_get(const Context& ctx);
// The tasks hold a reference to `ctx`: it lives until they end.
common::Task<common::Result<boost::json::value>> send_email_code(const Context& ctx, std::string email);
common::Task<common::Result<boost::json::value>> verify_email_code(const Context& ctx, std::string email, std::string code);
common::Task<common::Result<boost::json::value>> save_nickname(const Context& ctx, std::string nickname);
common::Result<boost::json::value> unbind_email(const Context& ctx);

common::Result<boost::json::value> avatar_path();
common::Result<boost::json::value> set_avatar(std::string_view contents_base64);
common::Result<boost::json::value> clear_avatar();

// catalog_has_remote, account_get, account_send_email_code, account_verify_email_code,
// account_save_nickname, account_unbind_email, account_avatar_path, account_set_avatar,
// account_clear_avatar.
void register_commands(bridge::CommandTable& table);

}  // namespace account
