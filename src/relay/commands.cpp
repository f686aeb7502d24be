/*
 * Turns bridge commands into calls of the relay's functions. Each handler here first copies its
 * JSON arguments into typed values and answers with an error at the first one that does not fit,
 * before any request goes out. The fetch and stream handlers then hand over callbacks and return,
 * so whatever the later answer needs is captured by value. A stream and its cancel command are
 * tied together by the request id alone.
 */
#include "relay/commands.hpp"

#include <boost/json/object.hpp>
#include <functional>
#include <optional>

#include "bridge/command.hpp"
#include "bridge/task.hpp"
#include "relay/channels.hpp"
#include "relay/fetch.hpp"
#include "relay/settings.hpp"
#include "relay/stream.hpp"

namespace relay {
namespace json = boost::json;

namespace {

common::Result<std::string> string_member(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v) return common::fail(bridge::missing_field_detail(key));
  if (!v->is_string()) return common::fail(bridge::unexpected_detail(*v, "a string"));
  return std::string(v->get_string());
}

// Both "fields" and "files" must be present, even when empty: {"fields": {}, "files": []} reads as
// an empty form, while {} fails on "fields". Members with other names are ignored. File contents
// stay Base64 text here; relay_fetch decodes them and checks their size.
common::Result<FormBody> read_form(const json::value& v) {
  if (!v.is_object()) return common::fail(bridge::unexpected_detail(v, "struct RelayFormBody"));
  const auto& o = v.get_object();
  FormBody form;
  auto* fields = o.if_contains("fields");
  if (!fields) return common::fail(bridge::missing_field_detail("fields"));
  if (!fields->is_object()) return common::fail(bridge::unexpected_detail(*fields, "a map"));
  for (const auto& member : fields->get_object()) {
    if (!member.value().is_string()) return common::fail(bridge::unexpected_detail(member.value(), "a string"));
    form.fields.emplace_back(std::string(member.key()), std::string(member.value().get_string()));
  }
  auto* files = o.if_contains("files");
  if (!files) return common::fail(bridge::missing_field_detail("files"));
  if (!files->is_array()) return common::fail(bridge::unexpected_detail(*files, "a sequence"));
  for (const auto& item : files->get_array()) {
    if (!item.is_object()) return common::fail(bridge::unexpected_detail(item, "struct RelayFormFile"));
    const auto& f = item.get_object();
    FormFile file;
    Q_TRY(field, string_member(f, "field"));
    Q_TRY(filename, string_member(f, "filename"));
    Q_TRY(mime_type, string_member(f, "mimeType"));
    Q_TRY(contents, string_member(f, "contentsBase64"));
    // FormFile is filled by position and all four members are strings, so a changed order would
    // compile and mix them up.
    form.files.push_back(FormFile{std::move(field), std::move(filename), std::move(mime_type), std::move(contents)});
  }
  return form;
}

}  // namespace

void register_commands(bridge::CommandTable& table) {
  register_channel_commands(table);
  register_settings_commands(table);

  // Both relay commands read the channel and its key (files, the credential store) on the
  // blocking pool, then wait for the vendor without holding any thread: their answer comes later.
  bridge::add_blocking_raw(table, "relay_fetch", [](bridge::Args a, bridge::Reply reply) {
    FetchRequest request;
    // Q_TRY leaves the enclosing function with the error, so the reads sit in a lambda that
    // returns a Status, while the handler itself answers through reply.
    auto read = [&]() -> common::Status {
      Q_TRY(method, a.str("method"));
      Q_TRY(path, a.str("path"));
      Q_TRY(body, a.opt_json("body"));
      Q_TRY(form, a.opt_record<FormBody>("form", read_form));
      Q_TRY(channel, a.opt_str("channel"));
      request.method = std::move(method);
      request.path = std::move(path);
      request.body = std::move(body);
      request.form = std::move(form);
      request.channel = std::move(channel);
      return {};
    };
    if (auto ok = read(); !ok) return reply(std::unexpected(ok.error()));
    relay_fetch(request, [reply](common::Result<FetchResponse> response) {
      if (!response) return reply(std::unexpected(response.error()));
      // Any HTTP status lands here, a 404 as well as a 200; the error branch above is for set-up
      // and transport failures.
      reply(json::object{{"status", response->status}, {"bodyText", std::move(response->body_text)}});
    });
  });

  // Its answer (null) follows the last channel message.
  bridge::add_blocking_raw(table, "relay_stream", [](bridge::Args a, bridge::Reply reply) {
    StreamRequest request;
    std::optional<bridge::ChannelSender> on_event;
    auto read = [&]() -> common::Status {
      Q_TRY(request_id, a.str("requestId"));
      Q_TRY(method, a.str("method"));
      Q_TRY(path, a.str("path"));
      Q_TRY(body, a.opt_json("body"));
      Q_TRY(channel, a.opt_str("channel"));
      Q_TRY(sender, a.channel("onEvent"));
      request.request_id = std::move(request_id);
      request.method = std::move(method);
      request.path = std::move(path);
      request.body = std::move(body);
      request.channel = std::move(channel);
      on_event = sender;
      return {};
    };
    if (auto ok = read(); !ok) return reply(std::unexpected(ok.error()));
    // The dereference relies on the check above: read fills on_event in its last step before it
    // reports success.
    relay_stream(request, [sender = *on_event](json::value message) { sender.send(std::move(message)); },
                 [reply](common::Status status) {
                   // Only set-up failures come back as an error; once the exchange has started,
                   // its failures travel through the sender and the answer is null.
                   if (!status) return reply(std::unexpected(status.error()));
                   reply(nullptr);
                 });
  });

  table.add_sync("relay_stream_cancel", bridge::Keys{}, [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(request_id, a.str("requestId"));
    // The answer is null whether or not such a stream runs: an unknown id is remembered for a
    // while, in case its start is still on the way.
    relay_stream_cancel(request_id);
    return nullptr;
  });
}

}  // namespace relay
