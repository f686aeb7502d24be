#include "app/page_messages.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace app {
namespace json = boost::json;

namespace {
json::object event_message(std::string_view name, json::value payload) {
  json::object m;
  m["type"] = "event";
  m["event"] = name;
  m["payload"] = std::move(payload);
  return m;
}
}  // namespace

bool PageMessages::push_event(std::string_view name, json::value payload) {
  return push(event_message(name, std::move(payload)));
}

bool PageMessages::push_whole_event(std::string_view name, json::value payload) {
  return push(event_message(name, std::move(payload)), name);
}

bool PageMessages::push_channel(std::uint64_t channel_id, json::value payload) {
  json::object m;
  m["type"] = "channel";
  m["id"] = channel_id;
  m["payload"] = std::move(payload);
  return push(std::move(m));
}

bool PageMessages::push(json::object message, std::string_view whole) {
  std::lock_guard lock(lock_);
  const std::uint64_t seq = ++seq_;
  message["seq"] = seq;
  if (!whole.empty()) {
    auto [at, first] = newest_whole_.try_emplace(std::string(whole), queued_.size());
    if (!first) {
      auto& older = queued_[at->second];
      older.text = json::serialize(json::object{{"seq", older.seq}, {"type", "skip"}});
      older.whole.clear();
      older.message = {};
      at->second = queued_.size();
    }
    // Written when the batch is taken: only then is it known what the page last got of this name.
    queued_.push_back({seq, {}, std::string(whole), std::move(message)});
  } else {
    queued_.push_back({seq, json::serialize(message), {}, {}});
  }
  if (flush_pending_) return false;
  flush_pending_ = true;
  return true;
}

std::uint64_t PageMessages::last_seq() const {
  std::lock_guard lock(lock_);
  return seq_;
}

bool PageMessages::holds_whole_event() const {
  std::lock_guard lock(lock_);
  return !newest_whole_.empty();
}

std::string PageMessages::take_batch() {
  std::lock_guard lock(lock_);
  flush_pending_ = false;
  if (!page_ready_ || queued_.empty()) return {};
  std::string batch = "[";
  for (auto& m : queued_) {
    if (batch.size() > 1) batch += ',';
    batch += m.whole.empty() ? m.text : whole_text(m);
  }
  batch += ']';
  queued_.clear();
  newest_whole_.clear();
  return batch;
}

std::string PageMessages::whole_text(Queued& queued) {
  auto& list = delivered_[queued.whole];
  json::object& message = queued.message;
  json::object* payload = message["payload"].if_object();
  json::value* items = payload ? payload->if_contains("items") : nullptr;
  if (!items || !items->is_array()) {
    list = {};
    return json::serialize(message);
  }
  std::vector<std::string> texts;
  texts.reserve(items->as_array().size());
  for (const auto& item : items->as_array()) texts.push_back(json::serialize(item));
  if (list.seq != 0) {
    // A list that changed by a record or two repeats the rest: those go as their place in the
    // list the page got last, and the page puts them back before any listener sees the event.
    std::unordered_map<std::string_view, std::size_t> before;
    for (std::size_t i = 0; i < list.items.size(); ++i) before.try_emplace(list.items[i], i);
    json::array kept;
    kept.reserve(texts.size());
    auto& fresh = items->as_array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (auto at = before.find(texts[i]); at != before.end())
        kept.emplace_back(at->second);
      else
        kept.push_back(std::move(fresh[i]));
    }
    payload->erase("items");
    message["base"] = list.seq;
    message["items"] = std::move(kept);
  }
  list = {queued.seq, std::move(texts)};
  return json::serialize(message);
}

std::string_view PageMessages::batch_function() {
  // Before the bundle has installed its dispatcher, messages wait in a list that it drains.
  return "const d = window.__quillomerDispatch || (m => (window.__quillomerPending ||= []).push(m));\n"
         "for (const m of JSON.parse(batch)) d(m);";
}

std::string PageMessages::batch_script(std::string_view batch) {
  // As object literals in the script itself, the engine compiled every message as code; as a JSON
  // text in a string it only parses data.
  std::string script = "((batch) => {";
  script += batch_function();
  script += "})(";
  script += json::serialize(json::string_view(batch));
  script += ");";
  return script;
}

void PageMessages::page_started() {
  std::lock_guard lock(lock_);
  seq_ = 0;
  queued_.clear();
  newest_whole_.clear();
  delivered_.clear();
  flush_pending_ = false;  // at worst one flush too many, never one too few
  page_ready_ = true;
}

}  // namespace app
