#pragma once
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.hpp"
#include "bridge/command.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

// Feedback threads on the product service: argument checks, the authorised requests and the six
// commands.
namespace feedback {

// One image attachment as the front end sends it.
struct FeedbackFileIn {
  std::string name;
  std::string bytes_base64;
};

// An accepted attachment: its part's file name, type and bytes.
struct ImagePart {
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

inline constexpr std::size_t kMaxImages = 4;
inline constexpr std::size_t kMaxImageBytes = 4 * 1024 * 1024;

// The trimmed id, or "编号无效" (only ASCII letters, digits, "-" and "_").
common::Result<std::string> check_feedback_id(std::string_view id);
// Texts already trimmed; the kind is tested only for a new thread.
common::Status check_feedback_text(std::string_view kind, std::string_view title, std::string_view body,
                                   bool new_thread);
// The `files` argument's reader: a list of objects {name, bytesBase64} or two-element arrays;
// errors are the bridge's English details naming "struct FeedbackFileIn".
common::Result<std::vector<FeedbackFileIn>> decode_feedback_files(const boost::json::value& files);
common::Result<ImagePart> check_feedback_image(const FeedbackFileIn& file);
// Appends one "images" part per attachment, or refuses the whole request.
common::Status collect_feedback_images(std::vector<common::FormPart>& form, const std::vector<FeedbackFileIn>& files);
// The name an image part is sent under (`extension` as recognised by content).
std::string feedback_file_name(std::string_view name, std::string_view extension);

// The service's answer as a JSON value or one Chinese error text.
common::Result<boost::json::value> read_feedback_response(long status, std::string_view body);
// The tasks hold a reference to `ctx`: it lives until they end.
common::Task<common::Result<boost::json::value>> feedback_request(const account::Context& ctx, std::string method,
                                                                  std::string path);
common::Task<common::Result<boost::json::value>> feedback_post(const account::Context& ctx, std::string path,
                                                               std::vector<common::FormPart> form);
// Whether the account session is valid after the session touch.
common::Task<common::Result<bool>> feedback_auth_step(const account::Context& ctx);

// The commands' bodies.
common::Task<common::Result<boost::json::value>> feedback_ready(const account::Context& ctx);
common::Task<common::Result<boost::json::value>> feedback_inbox(const account::Context& ctx);
common::Task<common::Result<boost::json::value>> feedback_thread(const account::Context& ctx, std::string id);
common::Task<common::Result<boost::json::value>> feedback_mark_seen(const account::Context& ctx, std::string id);
common::Task<common::Result<boost::json::value>> feedback_create(const account::Context& ctx, std::string kind,
                                                                 std::optional<std::string> title, std::string body,
                                                                 std::vector<FeedbackFileIn> files);
common::Task<common::Result<boost::json::value>> feedback_reply(const account::Context& ctx, std::string id,
                                                                std::string body, std::vector<FeedbackFileIn> files);

// feedback_ready, feedback_inbox, feedback_thread, feedback_mark_seen, feedback_create, feedback_reply.
void register_commands(bridge::CommandTable& table);

}  // namespace feedback
