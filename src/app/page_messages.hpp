#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace app {

// The one ordered path from native code to the page. Events and stream-channel messages are
// numbered 1, 2, 3, ... per page load as they are queued (from any thread); the main thread takes
// them as one script, in order. A command's answer carries last_seq() taken when it is answered,
// so the page settles it only after every message queued before it: a stream's last message is
// never overtaken by the answer of the command that carried the stream.
//
// A "whole" event carries all of its state (a whole list, tens of kB): when a newer one of the
// same name is queued before the main thread has taken the older, the older goes as a bare number,
// {"seq": n, "type": "skip"}. The page handles a batch in one go, before it draws or runs anything
// else, so what it shows and what its code sees after the batch is the same either way, and the
// numbering stays without gaps. Of a whole event whose payload holds an "items" list, the records
// the page already got in the last one of that name go as their place in that list:
// {"seq": n, "type": "event", "event": name, "payload": {the rest}, "base": its seq, "items":
// [a record, or the place of an unchanged one]}; the page rebuilds the payload before any
// listener sees it.
class PageMessages {
 public:
  // Queue one message; true when no flush is pending yet, so the caller must schedule one.
  bool push_event(std::string_view name, boost::json::value payload);
  bool push_whole_event(std::string_view name, boost::json::value payload);
  bool push_channel(std::uint64_t channel_id, boost::json::value payload);

  // The number of the last message queued for the current page (0 before the first).
  std::uint64_t last_seq() const;
  // Whether a whole event waits in the queue.
  bool holds_whole_event() const;

  // Main thread: every queued message, oldest first, as one JSON array text, or an empty text when
  // there is nothing to send or no page to send it to yet. Ends the pending flush.
  std::string take_batch();
  // The body of the page function that hands a batch to the page's dispatcher; its one argument,
  // `batch`, is take_batch()'s text.
  static std::string_view batch_function();
  // The same as a script of its own, the batch written into it.
  static std::string batch_script(std::string_view batch);

  // A new document has started: numbering starts again, messages meant for the old one are dropped.
  void page_started();

 private:
  struct Queued {
    std::uint64_t seq;
    std::string text;
    // A whole event's name and message, written when the batch is taken (text stays empty).
    std::string whole;
    boost::json::object message;
  };
  // The last list of a whole event the page was sent, as the text of each record.
  struct Delivered {
    std::uint64_t seq = 0;
    std::vector<std::string> items;
  };
  // `whole`: the name of a whole event, else empty.
  bool push(boost::json::object message, std::string_view whole = {});
  std::string whole_text(Queued& queued);

  mutable std::mutex lock_;
  std::uint64_t seq_ = 0;
  bool page_ready_ = false;
  bool flush_pending_ = false;
  std::deque<Queued> queued_;
  // Whole event name → its newest message in queued_, by index.
  std::unordered_map<std::string, std::size_t> newest_whole_;
  std::unordered_map<std::string, Delivered> delivered_;
};

}  // namespace app
