#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "webhook/service.hpp"
#include "webhook/signing.hpp"

namespace webhook {

struct SendImage {
  std::string path;
  bool compressed = false;
  std::optional<std::string> mime_type;
};

struct SkippedItem {
  size_t index = 0;
  std::string reason;
};

struct SendReceipt {
  std::string receipt;
  size_t sent_images = 0;
  std::vector<SkippedItem> skipped;
};
boost::json::value receipt_json(const SendReceipt& r);

// Posts a text, then the images, then (WeCom) the source files, one request after another.
// The robot lives until the task ends.
common::Task<common::Result<SendReceipt>> send_webhook_core(Service& svc, const RobotInputs& robot, std::string text,
                                                            std::vector<SendImage> images, std::vector<SendImage> files,
                                                            bool mention_all);

// A local file inside the data directory (relative paths are taken from there), canonical;
// "本机图片只能从应用数据目录读取" for anything else, a missing file included.
common::Result<std::filesystem::path> resolve_local_path(std::string_view path);
// Its bytes; read errors "读文件失败: {}".
common::Result<std::string> resolve_local_image(std::string_view path);

// At most `limit` UTF-8 bytes, cut at a character boundary with "…" appended when it was longer.
std::string cut_to_bytes(std::string_view text, size_t limit);
// The last component of a path (trailing separators ignored), or "image.bin".
std::string upload_file_name(std::string_view path);

// The uploads and image messages of each platform.
common::Task<common::Result<std::string>> feishu_upload_image(Service& svc, const RobotInputs& robot, std::string bytes,
                                                              std::string file_name);
common::Task<common::Status> feishu_send_image(Service& svc, const RobotInputs& robot, std::string image_key);
common::Task<common::Result<std::string>> dingtalk_upload_media(Service& svc, const RobotInputs& robot, std::string bytes,
                                                                std::string file_name);
common::Task<common::Status> dingtalk_robot_send_image(Service& svc, const RobotInputs& robot, std::string media_id);
common::Task<common::Status> wecom_send_image(Service& svc, std::string url, std::string bytes);

// The robot's image capability: has_app_credentials with its app secret.
bool robot_can_send_images(const RobotInputs& robot);

}  // namespace webhook
