#include "app/page_messages.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace app {
namespace json = boost::json;

bool PageMessages::push_event(std::string_view name, json::value payload) {
  json::object m;
  m["type"] = "event";
  m["event"] = name;
  m["payload"] = std::move(payload);
  return push(std::move(m));
}

bool PageMessages::push_channel(std::uint64_t channel_id, json::value payload) {
  json::object m;
  m["type"] = "channel";
  m["id"] = channel_id;
  m["payload"] = std::move(payload);
  return push(std::move(m));
}

bool PageMessages::push(json::object message) {
  std::lock_guard lock(lock_);
  message["seq"] = ++seq_;
  queued_.push_back(json::serialize(message));
  if (flush_pending_) return false;
  flush_pending_ = true;
  return true;
}

std::uint64_t PageMessages::last_seq() const {
  std::lock_guard lock(lock_);
  return seq_;
}

std::string PageMessages::take_script() {
  std::lock_guard lock(lock_);
  flush_pending_ = false;
  if (!page_ready_ || queued_.empty()) return {};
  // Before the bundle has installed its dispatcher, messages wait in a list that it drains.
  std::string script =
      "(() => { const d = window.__quillomerDispatch || (m => (window.__quillomerPending ||= []).push(m));\n";
  for (const auto& m : queued_) {
    script += "d(";
    script += m;
    script += ");\n";
  }
  script += "})();";
  queued_.clear();
  return script;
}

void PageMessages::page_started() {
  std::lock_guard lock(lock_);
  seq_ = 0;
  queued_.clear();
  flush_pending_ = false;  // at worst one flush too many, never one too few
  page_ready_ = true;
}

}  // namespace app
