/*
 * Sends user feedback, with optional images, to the account service and reads threads and the
 * inbox back. Input is trimmed and checked locally first, so a bad id, text or image is refused
 * before a request is made. Both request builders end in one authorised send, which obtains the
 * session token, joins the address and turns the answer into JSON or a message to show. Commands
 * start coroutines that keep a reference to the account context, so the context has to be held
 * until each one finishes.
 */
#include "feedback/feedback.hpp"

#include <boost/json/parse.hpp>
#include <glib.h>

#include <chrono>

#include "account/account_file.hpp"
#include "account/service.hpp"
#include "bridge/task.hpp"
#include "app/settings.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"

namespace feedback {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Applied to each request, including those that upload images.
constexpr auto kExchangeTimeout = 20s;
constexpr std::string_view kSendFailed = "暂时发不出去，稍后再试";
constexpr std::string_view kNotAnImage = "只支持 JPG、PNG 或 WebP";
// The platform the report comes from.
constexpr std::string_view kOs = "linux";

// Counts code points, not bytes, by skipping UTF-8 continuation bytes (binary 10xxxxxx). "标题" is 6
// bytes and counts as 2. A symbol built from several code points counts once for each of them.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_space(s)); }

// Written out for ASCII so that the locale plays no part. The set has no "/", "?", "%" or ".", so
// an accepted id stays one segment of the request path.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Invalid bytes are replaced rather than refused, so a damaged answer can still be parsed and its
// error message shown. GLib allocates the copy, which must go back through g_free.
std::string lossy_utf8(std::string_view body) {
  gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Accepts a file either as an object with "name" and "bytesBase64" or as a two-element array in
// that order. Other object members are ignored. The image data stays in Base64 here and is decoded
// by check_feedback_image.
common::Result<FeedbackFileIn> read_file_in(const json::value& v) {
  auto text = [](const json::value& x) -> common::Result<std::string> {
    if (!x.is_string()) return common::fail(bridge::unexpected_detail(x, "a string"));
    return std::string(x.get_string());
  };
  if (const auto* a = v.if_array()) {
    if (a->size() != 2)
      return common::fail("invalid length " + std::to_string(a->size()) + ", expected struct FeedbackFileIn with 2 elements");
    Q_TRY(name, text((*a)[0]));
    Q_TRY(bytes, text((*a)[1]));
    return FeedbackFileIn{std::move(name), std::move(bytes)};
  }
  const auto* o = v.if_object();
  if (!o) return common::fail(bridge::unexpected_detail(v, "struct FeedbackFileIn"));
  // Both members are looked up before either is type-checked, so a numeric name with no
  // "bytesBase64" is reported as the missing field.
  const auto* name = o->if_contains("name");
  if (!name) return common::fail(bridge::missing_field_detail("name"));
  const auto* bytes = o->if_contains("bytesBase64");
  if (!bytes) return common::fail(bridge::missing_field_detail("bytesBase64"));
  Q_TRY(n, text(*name));
  Q_TRY(b, text(*bytes));
  return FeedbackFileIn{std::move(n), std::move(b)};
}

// The inbox shown without a valid session; it carries both members so a reader finds the list and
// the count in place.
json::value empty_inbox() { return json::object{{"items", json::array()}, {"unreadCount", 0}}; }

}  // namespace

// Answers the trimmed id, and callers must build paths from that result rather than from their
// argument, which may still have spaces around it.
common::Result<std::string> check_feedback_id(std::string_view id) {
  std::string out = trimmed(id);
  if (out.empty()) return common::fail("编号无效");
  for (char c : out)
    if (!is_id_char(c)) return common::fail("编号无效");
  return out;
}

// Expects trimmed text: a body of spaces alone would pass the empty test. The first failing check
// decides the message, so a wrong kind is reported before a long title.
common::Status check_feedback_text(std::string_view kind, std::string_view title, std::string_view body,
                                   bool new_thread) {
  // Replies pass an empty kind, which is why it is tested for new threads only.
  if (new_thread && kind != "bug" && kind != "feature") return common::fail("种类不对");
  // The limit itself is allowed: 40 characters pass and 41 are refused. An empty title passes as
  // well.
  if (char_count(title) > 40) return common::fail("标题最多 40 字");
  if (body.empty()) return common::fail("请写正文");
  if (char_count(body) > 2000) return common::fail("正文最多 2000 字");
  return {};
}

common::Result<std::vector<FeedbackFileIn>> decode_feedback_files(const json::value& files) {
  // Null means no attachments; any other value that is not an array is an error.
  if (files.is_null()) return std::vector<FeedbackFileIn>();
  const auto* list = files.if_array();
  if (!list) return common::fail(bridge::unexpected_detail(files, "a sequence"));
  std::vector<FeedbackFileIn> out;
  for (const auto& item : *list) {
    Q_TRY(file, read_file_in(item));
    out.push_back(std::move(file));
  }
  return out;
}

// Builds the upload name from the user's file name and the extension found in the image data. With
// "jpg", "C:\pics\my photo (1).PNG" loses its folders, then ".PNG", then the brackets, and becomes
// "my photo 1.jpg".
std::string feedback_file_name(std::string_view name, std::string_view extension) {
  std::string_view s = common::trim_unicode_space(name);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  // Both separators count, so a Windows path is cut down to its last part on Linux too.
  auto sep = s.find_last_of("/\\");
  std::string_view component = sep == std::string_view::npos ? s : s.substr(sep + 1);
  if (component == "." || component == "..") component = {};
  std::string stem = component.empty() ? std::string("image") : std::string(component);
  // Cuts at the last dot: "a.tar.gz" leaves "a.tar", which the filter below turns into "atar". A
  // name such as ".png" leaves nothing and ends up as "image".
  if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  std::string kept;
  std::size_t count = 0;
  for (char c : stem) {
    // The limit counts kept characters, not those read, so dropped ones use up none of the 40.
    if (count == 40) break;
    // Bytes of non-ASCII characters all fail this test, so "照片.png" keeps nothing and falls back
    // to "image".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
        c == '_') {
      kept.push_back(c);
      ++count;
    }
  }
  // Trimmed again because dropping characters can leave a space at either end: "photo (图)" is kept
  // as "photo " first.
  std::string base = trimmed(kept);
  return (base.empty() ? std::string("image") : base) + "." + std::string(extension);
}

// Decides the image type from its leading bytes, never from the file name, and uses that type for
// both the content type and the new extension. A PNG named "a.jpg" is sent as "a.png".
common::Result<ImagePart> check_feedback_image(const FeedbackFileIn& file) {
  auto bytes = common::base64_decode(common::trim_unicode_space(file.bytes_base64));
  // Text that is not Base64 gets the same message as an unsupported format.
  if (!bytes) return common::fail(std::string(kNotAnImage));
  // The limit applies to the decoded bytes; the Base64 text is about a third longer.
  if (bytes->size() > kMaxImageBytes) return common::fail("单张图片不能超过 4MB");
  const auto& b = *bytes;
  // char may be signed, and 0xFF would then compare as -1; the cast makes the signature tests
  // work.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  std::string_view type, extension;
  // Each branch tests the size first, so the indexed reads stay inside the data even for an empty
  // file.
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) {
    type = "image/jpeg", extension = "jpg";
  } else if (b.size() >= 4 && at(0) == 0x89 && at(1) == 0x50 && at(2) == 0x4E && at(3) == 0x47) {
    type = "image/png", extension = "png";
  } else if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) {
    // RIFF is a container shared with other formats such as WAV, so the tag at offset 8 is needed
    // as well. Bytes 4 to 7 hold a length and are not looked at.
    type = "image/webp", extension = "webp";
  } else {
    return common::fail(std::string(kNotAnImage));
  }
  return ImagePart{feedback_file_name(file.name, extension), std::string(type), std::move(*bytes)};
}

common::Status collect_feedback_images(std::vector<common::FormPart>& form, const std::vector<FeedbackFileIn>& files) {
  // Checked before decoding, so a list that is too long costs no work.
  if (files.size() > kMaxImages) return common::fail("最多 4 张图");
  // Images are gathered apart from the form, which is added to only once they have all passed; on
  // an error it is left as it was.
  std::vector<ImagePart> parts;
  for (const auto& file : files) {
    Q_TRY(part, check_feedback_image(file));
    parts.push_back(std::move(part));
  }
  // The images share one field name, and their order follows the list given.
  for (auto& p : parts) form.push_back(common::FormPart{"images", std::move(p.bytes), p.file_name, p.content_type});
  return {};
}

// Turns a status and body into a JSON value or a message for the user. On failure, the service's
// own "error" text comes first, then a fixed text for the status, then the general one.
common::Result<json::value> read_feedback_response(long status, std::string_view raw) {
  std::string body = lossy_utf8(raw);
  if (status >= 200 && status <= 299) {
    // A success without content becomes an empty object, so the caller gets JSON in either case.
    if (common::trim_unicode_space(body).empty()) return json::object();
    json::error_code ec;
    json::value v = json::parse(body, ec);
    // A success status with a body that is not JSON counts as a failed exchange.
    if (ec) return common::fail(std::string(kSendFailed));
    return v;
  }
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (const auto* e = v.get_object().if_contains("error"); e && e->is_string()) {
      std::string text = trimmed(std::string_view(e->get_string()));
      // A blank message such as {"error": "  "} is passed over, so the user gets one of the texts
      // below instead.
      if (!text.empty()) return common::fail(std::move(text));
    }
  }
  if (status == 401) return common::fail("请重新验证邮箱");
  if (status == 409) return common::fail("这条已经关闭，请新开一条");
  return common::fail(std::string(kSendFailed));
}

namespace {

// The context is held by reference and must outlive the task. The request and path are taken by
// value, so they live in the coroutine's own frame across each suspension.
common::Task<common::Result<json::value>> send_authorised(const account::Context& ctx, common::HttpRequest request,
                                                          std::string path) {
  auto token = co_await account::require_account_session_async(ctx);
  // Without a session nothing is sent, and the account module's own error is what the user sees.
  if (!token) co_return std::unexpected(token.error());
  // No local-mode test of its own: the panel stays closed without a service, and an empty base
  // gives an address that cannot be sent. A base written with a trailing "/" must not give "//".
  request.url = account::join_service_path(account::service_base(ctx.config()), path);
  auto client = common::http_client();
  if (!client) co_return std::unexpected(client.error());
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.timeout = kExchangeTimeout;
  auto answer = co_await common::send_async(**client, request);
  // An answer whose body broke off is read as one with an empty body: its status decides.
  const common::HttpResponse* got = common::received_answer(answer);
  // No answer was received, so there is no status to judge. From here on, even an error status
  // goes through read_feedback_response.
  if (!got) co_return common::fail(std::string(kSendFailed));
  co_return read_feedback_response(got->status, got->body);
}

}  // namespace

common::Task<common::Result<json::value>> feedback_request(const account::Context& ctx, std::string method,
                                                           std::string path) {
  common::HttpRequest request;
  request.method = std::move(method);
  request.headers = {{"Accept", "application/json"}};
  co_return co_await send_authorised(ctx, std::move(request), std::move(path));
}

// The path must be built from a checked id, since it is joined to the address as it stands. The
// form is moved on, as its parts may hold several images.
common::Task<common::Result<json::value>> feedback_post(const account::Context& ctx, std::string path,
                                                        std::vector<common::FormPart> form) {
  common::HttpRequest request;
  request.method = "POST";
  // An empty value removes the transport's own "Accept: */*": a multipart post carries none.
  request.headers = {{"Accept", ""}};
  request.form = std::move(form);
  co_return co_await send_authorised(ctx, std::move(request), std::move(path));
}

// True or false says whether the session is valid; an error means that this could not be found
// out. Callers need both tests: first the result, then the value.
common::Task<common::Result<bool>> feedback_auth_step(const account::Context& ctx) {
  // Without a session the touch answers false whatever the time: the trusted clock (which may
  // probe several web sites) is read only when there is a session to touch.
  auto file = account::load_account_file(ctx, account::Token::Read);
  if (!file) co_return std::unexpected(file.error());
  if (file->token().empty()) co_return false;
  const std::uint64_t now = (co_await ctx.clock().now_async()).now_ms;
  co_return co_await account::touch_session_async(ctx, now);
}

common::Task<common::Result<json::value>> feedback_ready(const account::Context& ctx) {
  auto valid = co_await feedback_auth_step(ctx);
  if (!valid) co_return std::unexpected(valid.error());
  // An invalid session is a normal answer here, {"ok": false}, not an error.
  co_return json::object{{"ok", *valid}};
}

common::Task<common::Result<json::value>> feedback_inbox(const account::Context& ctx) {
  auto valid = co_await feedback_auth_step(ctx);
  if (!valid) co_return std::unexpected(valid.error());
  // Without a session the inbox is empty rather than failed. The other requests go straight to the
  // send step, where a missing session is an error.
  if (!*valid) co_return empty_inbox();
  co_return co_await feedback_request(ctx, "GET", "/feedback");
}

common::Task<common::Result<json::value>> feedback_thread(const account::Context& ctx, std::string id) {
  // The check comes before the first wait, so a bad id is refused without reading the session.
  auto checked = check_feedback_id(id);
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await feedback_request(ctx, "GET", "/feedback/" + *checked);
}

common::Task<common::Result<json::value>> feedback_mark_seen(const account::Context& ctx, std::string id) {
  auto checked = check_feedback_id(id);
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await feedback_request(ctx, "POST", "/feedback/" + *checked + "/seen");
}

namespace {

// Checks run on the trimmed copies, and those same copies are sent, so the service sees just the
// text that was counted. A missing title is treated as an empty one and still sent as a part.
common::Result<std::vector<common::FormPart>> create_form(std::string_view kind, std::optional<std::string> title,
                                                          std::string_view body, const std::vector<FeedbackFileIn>& files) {
  std::string k = trimmed(kind), t = trimmed(title.value_or("")), b = trimmed(body);
  Q_CHECK(check_feedback_text(k, t, b, true));
  std::vector<common::FormPart> form{{"kind", k, {}, {}},
                                     {"title", t, {}, {}},
                                     {"body", b, {}, {}},
                                     {"appVersion", app::version(), {}, {}},
                                     {"os", std::string(kOs), {}, {}}};
  // Runs after the text checks, so images are not decoded for a report that is refused anyway.
  Q_CHECK(collect_feedback_images(form, files));
  return form;
}

common::Result<std::vector<common::FormPart>> reply_form(std::string_view body, const std::vector<FeedbackFileIn>& files) {
  std::string b = trimmed(body);
  if (b.empty()) return common::fail("请写正文");
  // With `new_thread` false the empty kind is accepted, and the empty title is within its limit,
  // so only the body is really tested.
  Q_CHECK(check_feedback_text("", "", b, false));
  std::vector<common::FormPart> form{{"body", b, {}, {}}};
  Q_CHECK(collect_feedback_images(form, files));
  return form;
}

}  // namespace

common::Task<common::Result<json::value>> feedback_create(const account::Context& ctx, std::string kind,
                                                          std::optional<std::string> title, std::string body,
                                                          std::vector<FeedbackFileIn> files) {
  // The whole form, images included, is prepared before anything is sent; an error here leaves no
  // half-made thread on the service.
  auto form = create_form(kind, std::move(title), body, files);
  if (!form) co_return std::unexpected(form.error());
  co_return co_await feedback_post(ctx, "/feedback", std::move(*form));
}

common::Task<common::Result<json::value>> feedback_reply(const account::Context& ctx, std::string id, std::string body,
                                                         std::vector<FeedbackFileIn> files) {
  // The id is tested before the form, so a reply with both faults reports the id and decodes no
  // image.
  auto checked = check_feedback_id(id);
  if (!checked) co_return std::unexpected(checked.error());
  auto form = reply_form(body, files);
  if (!form) co_return std::unexpected(form.error());
  co_return co_await feedback_post(ctx, "/feedback/" + *checked + "/messages", std::move(*form));
}

namespace {

common::Result<std::vector<FeedbackFileIn>> files_arg(const bridge::Args& a) {
  Q_TRY(files, a.opt_record<std::vector<FeedbackFileIn>>("files", decode_feedback_files));
  // A call without "files" gives an empty list, so the form builders need no separate case for it.
  return files ? std::move(*files) : std::vector<FeedbackFileIn>();
}

// Runs a body that reads the account context; the context lives until the body ends.
template <class Body>
void add_feedback_command(bridge::CommandTable& table, std::string name, Body body) {
  // `body` is copied into the stored callback, as it is used again for each call of the command.
  table.add_async_raw(std::move(name), [body](bridge::Args a, bridge::Reply reply) {
    auto ctx = account::context();
    auto task = body(a, *ctx);
    // An argument error is answered at once; there is no task to wait for in that case.
    if (!task) return reply(std::unexpected(task.error()));
    // The task refers to *ctx, and this callback returns before the task is done. Tying the handle
    // to the task keeps the context alive until the answer is given.
    bridge::answer_with_task(bridge::holding(ctx, std::move(*task)), std::move(reply));
  });
}

using Started = common::Result<common::Task<bridge::Answer>>;

}  // namespace

// Each body reads its arguments in full before it creates the task, so a missing or mistyped one
// is answered without starting any work. Where several are wrong, the first one read is reported.
void register_commands(bridge::CommandTable& table) {
  add_feedback_command(table, "feedback_ready", [](const bridge::Args&, const account::Context& ctx) -> Started {
    return feedback_ready(ctx);
  });
  add_feedback_command(table, "feedback_inbox", [](const bridge::Args&, const account::Context& ctx) -> Started {
    return feedback_inbox(ctx);
  });
  add_feedback_command(table, "feedback_thread", [](const bridge::Args& a, const account::Context& ctx) -> Started {
    Q_TRY(id, a.str("id"));
    // Arguments are moved into by-value parameters, so the coroutine owns them and does not depend
    // on `a`, which is gone once the callback returns.
    return feedback_thread(ctx, std::move(id));
  });
  add_feedback_command(table, "feedback_mark_seen", [](const bridge::Args& a, const account::Context& ctx) -> Started {
    Q_TRY(id, a.str("id"));
    return feedback_mark_seen(ctx, std::move(id));
  });
  add_feedback_command(table, "feedback_create", [](const bridge::Args& a, const account::Context& ctx) -> Started {
    Q_TRY(kind, a.str("kind"));
    // The title may be left out, unlike kind and body; create_form then uses an empty one.
    Q_TRY(title, a.opt_str("title"));
    Q_TRY(body, a.str("body"));
    Q_TRY(files, files_arg(a));
    return feedback_create(ctx, std::move(kind), std::move(title), std::move(body), std::move(files));
  });
  add_feedback_command(table, "feedback_reply", [](const bridge::Args& a, const account::Context& ctx) -> Started {
    Q_TRY(id, a.str("id"));
    Q_TRY(body, a.str("body"));
    Q_TRY(files, files_arg(a));
    return feedback_reply(ctx, std::move(id), std::move(body), std::move(files));
  });
}

}  // namespace feedback
