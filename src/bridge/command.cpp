/*
 * Turns the JSON arguments of a call into typed values and builds the table of commands that the
 * dispatcher looks up by name. The Args accessors share one path: present() finds the key, a
 * converter checks the kind and copies the value out, and a failure is wrapped with the key and
 * command name. On the other side, the add_* methods wrap a body so that its throw becomes an
 * answer, then store it as a Command whose flags tell the dispatcher where to run it and in what
 * order.
 */
#include "bridge/command.hpp"

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "common/guard.hpp"

namespace bridge {
namespace json = boost::json;

namespace {

// The search for ".eEn" tells whether the text already reads as a float: 3.0 formats as "3" and
// becomes "3.0", while "0.5" and "1e+20" stay as they are. The "n" catches "nan" and "inf", which
// must not gain a ".0".
std::string float_text(double d) {
  // The reader's style: shortest form, whole numbers with ".0".
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool() ? "true" : "false");
    case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", float_text(v.get_double()));
    // Serialising rather than inserting the raw text keeps the quotes and escapes, so a line break
    // inside the string cannot split the message.
    case json::kind::string: return fmt::format("string {}", json::serialize(v));
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

}  // namespace

std::string unexpected_detail(const json::value& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(got), expected);
}

std::string missing_field_detail(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string Args::error(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// The pointer answered points into object_, so it is good only while this Args lives and is
// unchanged; the converters copy what they need from it. With `required` false this never fails: a
// missing key and a null both give nullptr.
Result<const json::value*> Args::present(std::string_view key, bool required) const {
  auto it = object_.find(key);
  if (it == object_.end()) {
    if (!required) return static_cast<const json::value*>(nullptr);
    // This text is wrapped by error(), so key and command appear twice: "invalid args `id` for
    // command `open`: command open missing required key id".
    return std::unexpected(error(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  // A null under a required key is passed on as a value, and the converter then refuses it as a
  // wrong type, for example "invalid type: null, expected a string".
  if (it->value().is_null()) {
    if (!required) return static_cast<const json::value*>(nullptr);
  }
  return &it->value();
}

namespace {

Result<std::string> as_string(const json::value& v) {
  if (!v.is_string()) return std::unexpected(unexpected_detail(v, "a string"));
  return std::string(v.get_string());
}
Result<bool> as_bool(const json::value& v) {
  if (!v.is_bool()) return std::unexpected(unexpected_detail(v, "a boolean"));
  return v.get_bool();
}
// The JSON value keeps signed and unsigned integers as separate kinds, so both are accepted here:
// a signed 5 gives 5, and a signed -1 is refused before the cast could wrap it to a huge number. A
// double is refused even when whole, as "floating point `5.0`".
Result<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get_int64()));
    return static_cast<std::uint64_t>(v.get_int64());
  }
  return std::unexpected(unexpected_detail(v, "u64"));
}

// Decodes a required key (null refused) or an optional one (null and missing are absent).
template <class T, class F>
Result<T> required(const Args& a, Result<const json::value*> v, std::string_view key, F convert) {
  if (!v) return std::unexpected(v.error());
  // The double dereference needs a non-null pointer, which holds because callers pass the result
  // of present(key, true).
  auto r = convert(**v);
  if (!r) return std::unexpected(a.error(key, r.error()));
  return r;
}
template <class T, class F>
Result<std::optional<T>> optional(const Args& a, Result<const json::value*> v, std::string_view key, F convert) {
  if (!v) return std::unexpected(v.error());
  // An absent value is a success holding an empty optional; only a value of the wrong type is an
  // error.
  if (!*v) return std::optional<T>();
  auto r = convert(**v);
  if (!r) return std::unexpected(a.error(key, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::string> Args::str(std::string_view key) const { return required<std::string>(*this, present(key, true), key, as_string); }
Result<std::optional<std::string>> Args::opt_str(std::string_view key) const {
  return optional<std::string>(*this, present(key, false), key, as_string);
}
Result<bool> Args::boolean(std::string_view key) const { return required<bool>(*this, present(key, true), key, as_bool); }
Result<std::optional<bool>> Args::opt_bool(std::string_view key) const {
  return optional<bool>(*this, present(key, false), key, as_bool);
}
Result<std::uint64_t> Args::u64(std::string_view key) const { return required<std::uint64_t>(*this, present(key, true), key, as_u64); }
Result<std::optional<std::uint64_t>> Args::opt_u64(std::string_view key) const {
  return optional<std::uint64_t>(*this, present(key, false), key, as_u64);
}

Result<json::value> Args::json(std::string_view key) const {
  // A JSON argument takes any value; a required one still refuses null.
  return required<json::value>(*this, present(key, true), key, [](const json::value& v) -> Result<json::value> {
    if (v.is_null()) return std::unexpected(unexpected_detail(v, "any valid JSON value"));
    return v;
  });
}
// Null is already turned into an empty optional before the converter runs, so this accessor has no
// failing input.
Result<std::optional<json::value>> Args::opt_json(std::string_view key) const {
  return optional<json::value>(*this, present(key, false), key, [](const json::value& v) -> Result<json::value> { return v; });
}

// One element that is not a string fails the whole list, and the error names the list's key, not
// the position. An empty array gives an empty vector.
Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  return required<std::vector<std::string>>(*this, present(key, true), key,
                                            [](const json::value& v) -> Result<std::vector<std::string>> {
    if (!v.is_array()) return std::unexpected(unexpected_detail(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) {
      auto s = as_string(item);
      if (!s) return std::unexpected(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  });
}

Result<ChannelSender> Args::channel(std::string_view key) const {
  return required<ChannelSender>(*this, present(key, true), key, [](const json::value& v) -> Result<ChannelSender> {
    // The page serialises a channel as {"__channel": id}.
    if (v.is_object()) {
      if (auto* id = v.get_object().if_contains("__channel")) {
        // An id that is negative or not an integer drops its own error and falls through to the
        // general one, "invalid type: map, expected a channel".
        if (auto n = as_u64(*id)) return ChannelSender(*n);
      }
    }
    return std::unexpected(unexpected_detail(v, "a channel"));
  });
}

void CommandTable::add(std::string name, Command command) {
  // Checked first because emplace on a map silently keeps the old entry when the name exists,
  // which would hide a clash between two modules.
  if (commands_.contains(name)) throw std::logic_error("command registered twice: " + name);
  commands_.emplace(std::move(name), std::move(command));
}

namespace {

// The boundary every body starts behind: a body that throws is answered once with the internal
// error and the program goes on; what it threw goes to the log.
Answer run_body(const std::function<Answer(const Args&)>& body, const Args& args) {
  try {
    return body(args);
  } catch (...) {
    common::log_exception(fmt::format("命令 {}", args.command()), std::current_exception());
    return std::unexpected(std::string(common::kInternalError));
  }
}

std::function<void(Args, Reply)> answering(std::function<Answer(const Args&)> body) {
  // The reply is called outside run_body's try block, so a reply that throws is not taken for a
  // failed body and answered a second time.
  return [body = std::move(body)](Args args, Reply reply) { reply(run_body(body, args)); };
}

}  // namespace

void CommandTable::add_sync(std::string name, Keys keys, std::function<Answer(const Args&)> body) {
  add(std::move(name), Command{Mode::Sync, false, answering(std::move(body)), false, std::move(keys)});
}

void CommandTable::add_sync(std::string name, std::function<Answer(const Args&)> body) {
  add_sync(std::move(name), Keys{kSerialKey}, std::move(body));
}

void CommandTable::add_sync_main(std::string name, std::function<Answer(const Args&)> body) {
  // All main-thread commands share the window key, so one must finish before the next is posted to
  // the main thread.
  add(std::move(name), Command{Mode::Sync, true, answering(std::move(body)), false, Keys{kWindowKey}});
}

void CommandTable::add_async(std::string name, std::function<Answer(const Args&)> body) {
  add(std::move(name), Command{Mode::Async, false, answering(std::move(body)), true});
}

std::function<void(Args, Reply)> answered_once(std::function<void(Args, Reply)> body) {
  // A raw body keeps its reply and may answer later, from elsewhere; the reply is shared so that
  // a body that throws is answered only when it had not answered yet.
  return [body = std::move(body)](Args args, Reply reply) {
    // The flag lives on the heap because `once` is copied into a std::function that may be copied
    // again and outlive this call; all copies must see the same flag.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto once = [answered, reply = std::move(reply)](Answer answer) {
      // The exchange lets exactly one caller through even when two threads answer together; later
      // answers are dropped.
      if (!answered->exchange(true)) reply(std::move(answer));
    };
    // The name is copied before `args` is moved into the body, since the catch block still needs
    // it for the log.
    std::string command = args.command();
    try {
      body(std::move(args), once);
    } catch (...) {
      common::log_exception(fmt::format("命令 {}", command), std::current_exception());
      once(std::unexpected(std::string(common::kInternalError)));
    }
  };
}

void CommandTable::add_async_raw(std::string name, std::function<void(Args, Reply)> body) {
  add(std::move(name), Command{Mode::Async, false, answered_once(std::move(body)), false});
}

// For example "/data/x/../a.json" gives "file:/data/a.json". The normalising works on the text
// alone, so the file need not exist, and the prefix keeps a path apart from fixed keys such as
// "serial".
std::string file_key(const std::string& absolute_path) {
  return "file:" + std::filesystem::path(absolute_path).lexically_normal().string();
}

// The pointer stays good while other commands are added, because map entries do not move; the
// dispatcher holds on to it until the call has run, so the table must outlive its calls. An
// unknown name gives nullptr.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

}  // namespace bridge
