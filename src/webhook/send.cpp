/*
 * Sends one robot message made of text, images and files, and words the receipt. send_webhook_core
 * takes the parts in that order, asks for a send slot before sending each, and hands them to
 * send_text, send_image or send_file, which build the platform's JSON and end in post_and_check.
 * Feishu and DingTalk images are uploaded first and then sent by the key the upload returned;
 * WeCom images travel inside the message. resolve_local_path holds local files to the app data
 * directory. A failed post ends the send, while an unusable image or file is noted as skipped.
 */
#include "webhook/send.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <system_error>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/data_dir.hpp"
#include "common/mask.hpp"
#include "common/text.hpp"
#include "docs/fs_util.hpp"
#include "webhook/rules.hpp"

namespace webhook {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxImages = 9;
constexpr std::uintmax_t kWecomImageMax = 2 * 1024 * 1024;
constexpr std::uintmax_t kWecomFileMax = 20 * 1024 * 1024;
constexpr std::string_view kFeishuAtAll = "<at user_id=\"all\">所有人</at>";
// Also the marker that send_webhook_core compares skip reasons with, to tell a pure rate-limit
// failure from other ones.
constexpr std::string_view kRateSkip = "群机器人每分钟条数到上限，剩下的没发";
constexpr std::string_view kOutside = "本机图片只能从应用数据目录读取";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// JPEG or PNG by the given type, or by the file name when the type says nothing.
bool wecom_format_ok(const SendImage& image) {
  std::string type = image.mime_type ? ascii_lower(common::trim_unicode_space(*image.mime_type)) : std::string();
  if (type == "image/jpeg" || type == "image/jpg" || type == "image/png") return true;
  // A stated type wins over the name: "image/webp" with "a.png" is refused, while an empty type or
  // "application/octet-stream" leaves the decision to the extension.
  if (!type.empty() && type != "application/octet-stream") return false;
  const std::string path = ascii_lower(image.path);
  return path.ends_with(".jpg") || path.ends_with(".jpeg") || path.ends_with(".png");
}

bool present(std::string_view s) { return !is_blank(s); }

std::string dingtalk_open_api(std::string_view path) { return "https://" + std::string(hosts::kDingtalkApi) + std::string(path); }

common::Task<common::Status> post_and_check(Service& svc, Platform platform, std::string url, json::value body,
                                            std::string_view operation, Headers headers = {}) {
  Q_CO_TRY(reply, co_await post_json_with_retry(svc, std::move(url), std::move(body), std::move(headers)));
  co_return check_platform_response(platform, reply.status, reply.body, operation);
}

// Picks one of two routes. The enterprise route fetches a token and posts to DingTalk's open API;
// it dereferences item.app, so enterprise may be true just for a robot with app data. The webhook
// route posts to the robot's own address. With a secret present, DingTalk is signed in the URL and
// Feishu in the body.
common::Task<common::Status> send_text(Service& svc, const RobotInputs& robot, bool enterprise, std::string body,
                                       bool mention_all) {
  const auto& item = robot.item;
  if (enterprise) {
    Q_CO_TRY(token, co_await dingtalk_access_token(svc, robot));
    json::object param{{"content", body}};
    // msgParam is a JSON text inside the JSON message, hence the separate serialize: body "hi"
    // gives the string {"content":"hi"}.
    json::value message = json::object{{"robotCode", item.app->robot_code.value_or("")},
                                       {"openConversationId", item.app->conversation_id.value_or("")},
                                       {"msgKey", "sampleText"},
                                       {"msgParam", json::serialize(param)}};
    Headers headers{{"x-acs-dingtalk-access-token", token}};
    co_return co_await post_and_check(svc, Platform::Dingtalk, dingtalk_open_api("/v1.0/robot/groupMessages/send"),
                                      std::move(message), "send", std::move(headers));
  }
  // Checked after the enterprise route, which does not use the webhook address.
  if (is_blank(robot.url)) co_return common::fail("请填写 Webhook");
  json::object message;
  std::string url = robot.url;
  switch (item.platform) {
    case Platform::Wecom: {
      json::object text{{"content", body}};
      if (mention_all) text["mentioned_list"] = json::array{"@all"};
      message = json::object{{"msgtype", "text"}, {"text", text}};
      break;
    }
    case Platform::Dingtalk: {
      message = json::object{{"msgtype", "text"}, {"text", json::object{{"content", body}}}, {"at", json::object{{"isAtAll", mention_all}}}};
      if (present(robot.secret)) url = dingtalk_signed_url(svc, robot.url, robot.secret);
      break;
    }
    case Platform::Feishu: {
      message = json::object{{"msg_type", "text"}, {"content", json::object{{"text", body}}}};
      if (present(robot.secret)) {
        // One reading of the timestamp feeds both the field and the signature; the two have to
        // agree for the signature to match.
        const std::string t = feishu_timestamp(svc);
        message["timestamp"] = t;
        message["sign"] = feishu_sign(t, robot.secret);
      }
      break;
    }
  }
  co_return co_await post_and_check(svc, item.platform, std::move(url), std::move(message), "text");
}

common::Task<common::Status> send_image(Service& svc, const RobotInputs& robot, const SendImage& image, std::string bytes) {
  switch (robot.item.platform) {
    case Platform::Wecom: co_return co_await wecom_send_image(svc, robot.url, std::move(bytes));
    case Platform::Dingtalk: {
      Q_CO_TRY(media_id, co_await dingtalk_upload_media(svc, robot, std::move(bytes), upload_file_name(image.path)));
      co_return co_await dingtalk_robot_send_image(svc, robot, std::move(media_id));
    }
    case Platform::Feishu: {
      Q_CO_TRY(key, co_await feishu_upload_image(svc, robot, std::move(bytes), upload_file_name(image.path)));
      co_return co_await feishu_send_image(svc, robot, std::move(key));
    }
  }
  co_return common::Status{};
}

common::Task<common::Status> send_file(Service& svc, const RobotInputs& robot, const SendImage& file, std::string bytes) {
  // The upload address is rebuilt from the robot's key. query_value answers it decoded, so it is
  // percent-encoded again before going into the new query.
  auto key = query_value(robot.url, "key");
  if (!key) co_return common::fail(std::string(kNotOfficial));
  std::string url = "https://" + std::string(hosts::kWecom) + "/cgi-bin/webhook/upload_media?" +
                    fmt::format("key={}&type=file", common::percent_encode(*key));
  std::vector<common::FormPart> form;
  form.push_back(common::FormPart{"media", std::move(bytes), upload_file_name(file.path), std::nullopt});
  Q_CO_TRY(reply, co_await post_multipart(svc, std::move(url), std::move(form)));
  Q_CO_CHECK(check_platform_response(Platform::Wecom, reply.status, reply.body, "upload"));
  auto media_id = string_member(parse_body(reply.body), "media_id");
  if (!media_id) co_return common::fail("上传原图失败");
  json::value message = json::object{{"msgtype", "file"}, {"file", json::object{{"media_id", *media_id}}}};
  co_return co_await post_and_check(svc, Platform::Wecom, robot.url, std::move(message), "file");
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // A size that cannot be read counts as 0 and so passes the limit; the callers test the byte
  // count again after reading.
  return ec ? 0 : n;
}

}  // namespace

json::value receipt_json(const SendReceipt& r) {
  json::array skipped;
  for (const auto& s : r.skipped) skipped.push_back(json::object{{"index", s.index}, {"reason", s.reason}});
  json::object o;
  o["receipt"] = r.receipt;
  o["sentImages"] = r.sent_images;
  o["skipped"] = std::move(skipped);
  return o;
}

bool robot_can_send_images(const RobotInputs& robot) { return has_app_credentials(robot.item, present(robot.app_secret)); }

// Answers a receipt when at least one part was posted and no post failed. A missing slot is
// treated differently by part: for the text it ends the send with an error, for an image or file
// it skips that item.
common::Task<common::Result<SendReceipt>> send_webhook_core(Service& svc, const RobotInputs& robot, std::string text,
                                                            std::vector<SendImage> images, std::vector<SendImage> files,
                                                            bool mention_all) {
  const WebhookItem& item = robot.item;
  const bool complete = robot_can_send_images(robot);
  // For DingTalk, complete credentials also move the text from the webhook to the enterprise
  // route.
  const bool enterprise = item.platform == Platform::Dingtalk && complete;
  const bool has_text = present(text);
  if (images.empty() && !has_text && files.empty()) co_return common::fail("没有可发送的内容");

  std::string note;
  // The group itself is told about images that cannot go out: three images on a Feishu robot
  // without credentials add a line with the count 3, and that line becomes the message when there
  // is no text.
  if (!images.empty() && !complete) {
    if (item.platform == Platform::Feishu) note = fmt::format("另有 {} 张图片没发：飞书机器人要填应用凭证才能发图", images.size());
    if (item.platform == Platform::Dingtalk) note = fmt::format("另有 {} 张图片没发：钉钉要配置企业机器人才能发图", images.size());
  }

  bool text_sent = false;
  if (has_text || !note.empty()) {
    std::string body = has_text ? text : note;
    const std::string keyword(common::trim_unicode_space(item.keyword));
    // Makes sure the configured keyword is in the message: keyword "告警" and text "ok" give "告警", a
    // line break and "ok". It goes in front because the cut below drops the tail. When there is
    // text, the note is added after this test and is not searched.
    if (!keyword.empty() && body.find(keyword) == std::string::npos) body = keyword + "\n" + body;
    if (has_text && !note.empty()) body += "\n" + note;
    body = cut_to_bytes(body, item.platform == Platform::Wecom ? 2048 : 18000);
    // Appended after the cut so that the tag cannot be cut in half; it adds 32 bytes, so a Feishu
    // body can reach 18032.
    if (item.platform == Platform::Feishu && mention_all) body += kFeishuAtAll;
    Q_CO_CHECK(co_await svc.take_send_slot(item.id, item.platform, enterprise));
    Q_CO_CHECK(co_await send_text(svc, robot, enterprise, std::move(body), mention_all));
    text_sent = true;
  }

  SendReceipt out;
  size_t compressed = 0;
  if (complete) {
    for (size_t i = 0; i < images.size(); ++i) {
      const SendImage& image = images[i];
      // Counted by position, not by success: an image skipped earlier still uses up one of the
      // nine. Later ones are refused before a slot is taken.
      if (i >= kMaxImages) {
        out.skipped.push_back({i, "一次最多发 9 张"});
        continue;
      }
      if (!co_await svc.take_send_slot(item.id, item.platform, enterprise)) {
        out.skipped.push_back({i, std::string(kRateSkip)});
        continue;
      }
      auto path = resolve_local_path(image.path);
      if (!path) {
        out.skipped.push_back({i, "图片文件找不到了"});
        continue;
      }
      // The size is known before the bytes are read: a huge file is refused without loading it.
      if (item.platform == Platform::Wecom && (size_of(*path) > kWecomImageMax)) {
        out.skipped.push_back({i, "图片不符合企微要求"});
        continue;
      }
      auto bytes = resolve_local_image(path->string());
      if (!bytes) {
        out.skipped.push_back({i, "图片文件找不到了"});
        continue;
      }
      // Tests the bytes really read, since size_of may have answered 0, and adds the checks for
      // empty content and format.
      if (item.platform == Platform::Wecom && (bytes->empty() || bytes->size() > kWecomImageMax || !wecom_format_ok(image))) {
        out.skipped.push_back({i, "图片不符合企微要求"});
        continue;
      }
      // A failed post ends the whole send. With the text and two images out, the error reports two
      // sent and the third failed, so the user knows what the group has received.
      if (auto sent = co_await send_image(svc, robot, image, std::move(*bytes)); !sent) {
        if (text_sent || out.sent_images > 0)
          co_return common::fail(fmt::format("已发文字和 {} 张图，第 {} 张失败：{}", out.sent_images, out.sent_images + 1, sent.error()));
        co_return common::fail(sent.error());
      }
      ++out.sent_images;
      if (image.compressed || (image.mime_type == "image/jpeg" && image.path.find("webhook-tmp") != std::string::npos))
        ++compressed;
    }
  }

  size_t files_sent = 0;
  if (item.platform == Platform::Wecom) {
    for (size_t j = 0; j < files.size(); ++j) {
      const SendImage& file = files[j];
      // Files are numbered after the images: with 2 images, the second file has index 3. The
      // receipt below relies on this to tell the two apart.
      const size_t index = images.size() + j;
      if (!co_await svc.take_send_slot(item.id, item.platform, enterprise)) {
        out.skipped.push_back({index, std::string(kRateSkip)});
        continue;
      }
      auto path = resolve_local_path(file.path);
      if (!path) {
        out.skipped.push_back({index, "原图文件找不到了"});
        continue;
      }
      if (size_of(*path) > kWecomFileMax) {
        out.skipped.push_back({index, "原图超过 20MB"});
        continue;
      }
      auto bytes = resolve_local_image(path->string());
      if (!bytes) {
        out.skipped.push_back({index, "原图文件找不到了"});
        continue;
      }
      if (bytes->size() > kWecomFileMax) {
        out.skipped.push_back({index, "原图超过 20MB"});
        continue;
      }
      Q_CO_CHECK(co_await send_file(svc, robot, file, std::move(*bytes)));
      ++files_sent;
    }
  }

  if (!text_sent && out.sent_images == 0 && files_sent == 0) {
    // Reached, for example, with files alone on a platform other than WeCom: the file loop does
    // not run and notes no skip.
    if (out.skipped.empty()) co_return common::fail("没有可发送的内容");
    bool all_rate = true;
    std::vector<std::string> reasons;
    for (const auto& s : out.skipped) {
      if (s.reason != kRateSkip) all_rate = false;
      if (std::find(reasons.begin(), reasons.end(), s.reason) == reasons.end()) reasons.push_back(s.reason);
    }
    if (all_rate) co_return common::fail(std::string(kTooFast));
    // Nothing reached the group: a receipt would say "已发送" for a send that posted nothing.
    std::string joined;
    for (size_t k = 0; k < reasons.size(); ++k) joined += (k ? "；" : "") + reasons[k];
    co_return common::fail("没有可发送的内容（" + joined + "）");
  }

  std::string receipt = fmt::format("已发送 · {}", platform_label(item.platform));
  if (text_sent) receipt += " · 文字 1 条";
  if (out.sent_images > 0) {
    receipt += fmt::format(" · 图片 {} 张", out.sent_images);
    if (compressed > 0) receipt += fmt::format("（{} 张已压缩）", compressed);
  }
  if (item.platform == Platform::Wecom && !files.empty()) {
    // A failed file post has returned earlier, so files not skipped were sent: 3 files with one
    // skipped show 2.
    size_t skipped_files = 0;
    for (const auto& s : out.skipped)
      if (s.index >= images.size()) ++skipped_files;
    receipt += fmt::format(" · 原图文件 {} 个", files.size() > skipped_files ? files.size() - skipped_files : 0);
  }
  if (!out.skipped.empty()) receipt += fmt::format(" · 跳过 {} 张", out.skipped.size());
  out.receipt = std::move(receipt);
  co_return out;
}

// A relative path is taken from the data directory. Both sides go through canonical_path before
// is_within compares them, so the test does not rest on the text as given. A path that does not
// resolve and one outside the directory get the same message.
common::Result<fs::path> resolve_local_path(std::string_view path) {
  std::string_view trimmed = common::trim_unicode_space(path);
  if (trimmed.empty()) return common::fail(std::string(kOutside));
  Q_TRY(dir, common::app_data_dir());
  auto root = docs::canonical_path(dir);
  if (!root) return common::fail("无法定位应用数据目录: " + docs::os_text(root.error()));
  fs::path candidate(trimmed);
  if (candidate.is_relative()) candidate = *root / candidate;
  auto real = docs::canonical_path(candidate);
  if (!real || !docs::is_within(*real, *root)) return common::fail(std::string(kOutside));
  return *real;
}

common::Result<std::string> resolve_local_image(std::string_view path) {
  Q_TRY(real, resolve_local_path(path));
  auto bytes = docs::read_whole_file(real);
  if (!bytes) return common::fail(common::mask_secrets("读文件失败: " + bytes.error()));
  return std::move(*bytes);
}

// Cuts at character borders and keeps 3 bytes for the "…", its length in UTF-8. Limit 2048 leaves
// 2045: of 700 three-byte characters (2100 bytes) 681 fit, which is 2043 bytes, and the result has
// 2046. For a longer text, a limit below 3 leaves the ellipsis alone.
std::string cut_to_bytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const size_t budget = limit >= 3 ? limit - 3 : 0;
  size_t end = 0, i = 0;
  while (i < text.size()) {
    size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    if (next > budget) break;
    end = next;
    i = next;
  }
  return std::string(text.substr(0, end)) + "…";
}

// Takes the last real path component: "tmp/a.png/./" loses "/", then "/.", and gives "a.png".
// Without a usable name the upload still gets one, "image.bin".
std::string upload_file_name(std::string_view path) {
  std::string_view p = path;
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.ends_with("/.")) {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "image.bin";
  return std::string(name);
}

common::Task<common::Result<std::string>> feishu_upload_image(Service& svc, const RobotInputs& robot, std::string bytes,
                                                              std::string file_name) {
  if (!robot.item.app) co_return common::fail("飞书机器人要填应用凭证才能发图");
  Q_CO_TRY(token, co_await feishu_tenant_token(svc, robot));
  // The API host comes from the robot's address, so a Lark robot uploads to Lark's own host and
  // not to Feishu's.
  Q_CO_TRY(url, feishu_api_url(robot.url, "/open-apis/im/v1/images"));
  std::vector<common::FormPart> form;
  form.push_back(common::FormPart{"image_type", "message", std::nullopt, std::nullopt});
  form.push_back(common::FormPart{"image", std::move(bytes), std::move(file_name), std::nullopt});
  Headers headers{{"Authorization", "Bearer " + token}};
  Q_CO_TRY(reply, co_await post_multipart(svc, std::move(url), std::move(form), std::move(headers)));
  const json::value value = parse_body(reply.body);
  // Success takes a 2xx status, code 0 and an image_key; a reply lacking one of them falls through
  // to the error below.
  if (reply.status >= 200 && reply.status <= 299 && integer_member(value, "code") == 0) {
    if (const auto* data = value.get_object().if_contains("data"))
      if (auto key = string_member(*data, "image_key")) co_return *key;
  }
  co_return common::fail(friendly_platform_error(Platform::Feishu, value, "upload"));
}

// Goes out through the webhook, unlike the upload, so it needs no token but is signed like a text
// message when a secret is set.
common::Task<common::Status> feishu_send_image(Service& svc, const RobotInputs& robot, std::string image_key) {
  json::object message{{"msg_type", "image"}, {"content", json::object{{"image_key", image_key}}}};
  if (present(robot.secret)) {
    const std::string t = feishu_timestamp(svc);
    message["timestamp"] = t;
    message["sign"] = feishu_sign(t, robot.secret);
  }
  co_return co_await post_and_check(svc, Platform::Feishu, robot.url, std::move(message), "image");
}

common::Task<common::Result<std::string>> dingtalk_upload_media(Service& svc, const RobotInputs& robot, std::string bytes,
                                                                std::string file_name) {
  if (!robot.item.app) co_return common::fail("钉钉要配置企业机器人才能发图");
  Q_CO_TRY(token, co_await dingtalk_access_token(svc, robot));
  // This upload takes the token in the query, so it is percent-encoded; dingtalk_robot_send_image
  // carries it in a header.
  std::string url = "https://" + std::string(hosts::kDingtalkWebhook) + "/media/upload?access_token=" +
                    common::percent_encode(token) + "&type=image";
  std::vector<common::FormPart> form;
  form.push_back(common::FormPart{"media", std::move(bytes), std::move(file_name), std::nullopt});
  Q_CO_TRY(reply, co_await post_multipart(svc, std::move(url), std::move(form)));
  Q_CO_CHECK(check_platform_response(Platform::Dingtalk, reply.status, reply.body, "upload"));
  auto media_id = string_member(parse_body(reply.body), "media_id");
  if (!media_id) co_return common::fail("上传图片失败");
  co_return *media_id;
}

common::Task<common::Status> dingtalk_robot_send_image(Service& svc, const RobotInputs& robot, std::string media_id) {
  const auto& app = robot.item.app;
  if (!app) co_return common::fail("钉钉要配置企业机器人才能发图");
  Q_CO_TRY(token, co_await dingtalk_access_token(svc, robot));
  // photoURL is given the uploaded media id, and the message leaves through the open API, not the
  // webhook.
  json::object param{{"photoURL", media_id}};
  json::value message = json::object{{"robotCode", app->robot_code.value_or("")},
                                     {"openConversationId", app->conversation_id.value_or("")},
                                     {"msgKey", "sampleImageMsg"},
                                     {"msgParam", json::serialize(param)}};
  Headers headers{{"x-acs-dingtalk-access-token", token}};
  co_return co_await post_and_check(svc, Platform::Dingtalk, dingtalk_open_api("/v1.0/robot/groupMessages/send"),
                                    std::move(message), "send", std::move(headers));
}

// The MD5 is taken over the raw bytes, not over the base64 text, so both fields must be made from
// the same bytes.
common::Task<common::Status> wecom_send_image(Service& svc, std::string url, std::string bytes) {
  json::value message = json::object{
      {"msgtype", "image"}, {"image", json::object{{"base64", common::base64_encode(bytes)}, {"md5", common::md5_hex(bytes)}}}};
  co_return co_await post_and_check(svc, Platform::Wecom, std::move(url), std::move(message), "image");
}

}  // namespace webhook
