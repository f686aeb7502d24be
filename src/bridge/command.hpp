#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/events.hpp"
#include "common/result.hpp"

namespace bridge {

using common::Result;
using Answer = common::Result<boost::json::value>;
// Answers a call; called exactly once per call, from any thread.
using Reply = std::function<void(Answer)>;

// A reader of a named object argument: the value in, the record or an English detail out
// ("missing field `id`").
template <class T>
using Reader = std::function<Result<T>(const boost::json::value&)>;

// The arguments of one call, decoded one key at a time. Every accessor answers the dispatcher's
// English error text when the key is missing (required) or of the wrong type; `null` counts as
// missing for optional keys and is refused for required ones. Extra keys are ignored.
class Args {
 public:
  Args(std::string command, boost::json::object object) : command_(std::move(command)), object_(std::move(object)) {}

  const std::string& command() const { return command_; }
  const boost::json::object& object() const { return object_; }

  Result<std::string> str(std::string_view key) const;
  Result<std::optional<std::string>> opt_str(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_bool(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<boost::json::value> json(std::string_view key) const;  // any value but null
  Result<std::optional<boost::json::value>> opt_json(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  Result<ChannelSender> channel(std::string_view key) const;

  template <class T>
  Result<T> record(std::string_view key, const Reader<T>& read) const {
    auto v = present(key, true);
    if (!v) return std::unexpected(v.error());
    auto r = read(**v);
    if (!r) return std::unexpected(error(key, r.error()));
    return r;
  }
  template <class T>
  Result<std::optional<T>> opt_record(std::string_view key, const Reader<T>& read) const {
    auto v = present(key, false);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<T>();
    auto r = read(**v);
    if (!r) return std::unexpected(error(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // "invalid args `{key}` for command `{command}`: {detail}"
  std::string error(std::string_view key, std::string_view detail) const;

 private:
  // The value of a key; nullptr for an absent optional key; an error for an absent required one.
  Result<const boost::json::value*> present(std::string_view key, bool required) const;

  std::string command_;
  boost::json::object object_;
};

// English details in the JSON reader's style, for readers of named objects.
std::string unexpected_detail(const boost::json::value& got, std::string_view expected);
std::string missing_field_detail(std::string_view field);

enum class Mode { Sync, Async };

// What a sync call touches: one data document or data-directory file, or one store. Calls that
// share a key never overlap and run in the order they arrived; calls on different keys run side
// by side on the command threads. A call with no key at all runs at once.
class Keys {
 public:
  // The same keys for every call of the command.
  Keys(std::initializer_list<std::string> fixed) : fixed_(fixed) {}
  // Keys that depend on the arguments (the file a call names). Arguments that do not decode give
  // no key: the body answers their error without touching anything.
  static Keys of_args(std::function<std::vector<std::string>(const Args&)> keys) {
    Keys k{};
    k.of_args_ = std::move(keys);
    return k;
  }

  bool needs_args() const { return static_cast<bool>(of_args_); }
  std::vector<std::string> fixed() const { return fixed_; }
  std::vector<std::string> of(const Args& args) const { return of_args_ ? of_args_(args) : fixed_; }

 private:
  std::vector<std::string> fixed_;
  std::function<std::vector<std::string>(const Args&)> of_args_;
};

// The key of one file: its absolute path, made lexically normal, so a document named by the page
// and the same file named by absolute path meet on one key.
std::string file_key(const std::string& absolute_path);

struct Command {
  Mode mode = Mode::Sync;
  // A sync body that touches the window, tray or other GTK state: it runs on the main thread,
  // in arrival order with the other window calls.
  bool on_main_thread = false;
  // Answers the call, now (sync) or later (async raw bodies that keep the reply).
  std::function<void(Args, Reply)> run;
  // Whether the body runs on the blocking pool (plain async bodies) or on a worker (raw bodies).
  bool blocking = false;
  // Sync commands only: what a call touches (see Keys).
  Keys keys{};
};

// The key of sync commands registered without keys of their own: they keep running one at a
// time, in arrival order, as one group.
inline constexpr const char* kSerialKey = "serial";
// The key of every body that runs on the main thread.
inline constexpr const char* kWindowKey = "window";

// The boundary of a body that answers through its reply: a throw is logged and answered with the
// internal error, unless the body had answered already. Every add_* registration uses one.
std::function<void(Args, Reply)> answered_once(std::function<void(Args, Reply)> body);

// The table of commands: each module adds its own through its register function.
class CommandTable {
 public:
  // Runs whole on a command thread, ordered by `keys` (see Keys).
  void add_sync(std::string name, Keys keys, std::function<Answer(const Args&)> body);
  // The same under the shared serial key: one such call at a time, in arrival order.
  void add_sync(std::string name, std::function<Answer(const Args&)> body);
  // The same, but the body runs on the main (GTK) thread, for bodies that touch GTK.
  void add_sync_main(std::string name, std::function<Answer(const Args&)> body);
  // Runs on the run time's blocking pool; answers with the body's result.
  void add_async(std::string name, std::function<Answer(const Args&)> body);
  // Runs on a worker of the run time and answers through `reply` whenever it is done.
  void add_async_raw(std::string name, std::function<void(Args, Reply)> body);

  // A command made by hand (tests wrap a real body this way).
  void add(std::string name, Command command);

  const Command* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace bridge
