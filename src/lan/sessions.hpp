#pragma once
// The two transfer slots of the service's state and the one-shot channel that carries the user's
// answer to a waiting offer.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lan/async.hpp"
#include "lan/peer.hpp"

namespace lan {

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct OfferedFile {
  std::string id;
  std::string file_name;
  std::string file_type;
  std::uint64_t size = 0;
};

struct IncomingSession {
  std::string session_id;
  LanPeer peer;
  std::map<std::string, OfferedFile> files;         // by the offer's file key
  std::map<std::string, std::string> tokens;        // file key -> upload token
  std::map<std::string, std::string> received;      // file key -> saved path
  std::map<std::string, std::string> transfer_ids;  // file id -> history record id
  Flag cancelled = new_flag();
  std::string sender_ip;
  bool accepted = false;
};

struct OutgoingSession {
  std::string session_id;  // "pending" until the receiver accepts
  LanPeer peer;
  Flag cancel = new_flag();
};

// A one-shot channel of one boolean. The receiving side waits for a value, the sender's drop or
// a time limit; the sending end closes the channel when it goes without having sent.
class AnswerChannel {
 public:
  explicit AnswerChannel(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), timer_(std::make_shared<asio::steady_timer>(strand_)) {}

  void deliver(std::optional<bool> value) {
    {
      std::lock_guard l(lock_);
      if (done_) return;
      done_ = true;
      value_ = value;
    }
    asio::post(strand_, [timer = timer_] { timer->cancel(); });
  }

  // The value sent; nullopt for a closed channel or the end of `limit`.
  Task<std::optional<bool>> wait(std::chrono::milliseconds limit) {
    co_await asio::post(strand_, asio::use_awaitable);
    timer_->expires_after(limit);
    if (!finished()) {
      boost::system::error_code ec;
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::lock_guard l(lock_);
    done_ = true;
    co_return value_;
  }

 private:
  bool finished() {
    std::lock_guard l(lock_);
    return done_;
  }
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::mutex lock_;
  bool done_ = false;
  std::optional<bool> value_;
};

class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  ~AnswerSender() { channel_->deliver(std::nullopt); }
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  void send(bool accept) { channel_->deliver(accept); }

 private:
  std::shared_ptr<AnswerChannel> channel_;
};

}  // namespace lan
