#include "lan/transfers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "bridge/events.hpp"
#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "lan/clock.hpp"
#include "docs/fs_util.hpp"
#include "lan/safe_write.hpp"

namespace lan {
namespace json = boost::json;

namespace {

OrderedDocument& transfers_document() {
  static OrderedDocument doc("写入邻座记录失败: ");
  return doc;
}

common::Status save_with_ticket(const std::vector<LanTransfer>& list, std::uint64_t ticket) {
  Q_TRY(dir, common::app_data_dir());
  return transfers_document().write(dir / kTransfersFile, transfers_document_text(list), ticket);
}

// Saves of the history off the transfers' path: a change hands its copy to one writer on the
// blocking pool and goes on. A copy handed over while another waits replaces it (the newer ticket
// wins), and after a save the next one waits until kSavePause has passed: a burst of changes, a
// thousand small files, costs a few fsync'd replacements a second instead of one per change, whose
// writes and inode allocations took a fifth of a sending node's pace. The newest copy is written
// last; flush writes what waits at once.
class HistoryWriter {
 public:
  static constexpr std::chrono::milliseconds kSavePause{250};

  void submit(std::vector<LanTransfer> list, std::uint64_t ticket) {
    std::lock_guard l(lock_);
    if (pending_ && pending_->first > ticket) return;
    pending_.emplace(ticket, std::move(list));
    if (posted_) return;
    posted_ = true;
    schedule();
  }

  // Writes what is waiting on the calling thread too, so that it cannot wait for a pool thread
  // that is itself waiting here. A drain that was scheduled before no longer counts: one whose
  // timer never fires (its run time ended) cannot keep later changes from being scheduled.
  void flush() {
    drain(true, 0);
    std::lock_guard l(lock_);
    ++round_;
    posted_ = false;
    if (pending_) {
      posted_ = true;
      schedule();
    }
  }

 private:
  // Under the lock, with posted_ set: a drain now, or once the pause after the last save is over.
  void schedule() {
    const std::uint64_t round = round_;
    const auto wait = last_save_ + kSavePause - std::chrono::steady_clock::now();
    if (wait <= std::chrono::steady_clock::duration::zero()) {
      common::runtime().post_blocking([this, round] { drain(false, round); });
      return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(common::runtime().io(), wait);
    timer->async_wait([this, timer, round](boost::system::error_code) {
      common::runtime().post_blocking([this, round] { drain(false, round); });
    });
  }

  void drain(bool flushing, std::uint64_t round) {
    std::unique_lock l(lock_);
    if (!flushing && round != round_) return;
    for (;;) {
      if (writing_) {
        idle_.wait(l);
        continue;
      }
      if (!pending_) {
        if (!flushing) posted_ = false;
        return;
      }
      if (!flushing && std::chrono::steady_clock::now() < last_save_ + kSavePause) return schedule();
      auto [ticket, list] = std::move(*pending_);
      pending_.reset();
      writing_ = true;
      l.unlock();
      (void)save_with_ticket(list, ticket);
      l.lock();
      writing_ = false;
      last_save_ = std::chrono::steady_clock::now();
      idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable idle_;
  std::optional<std::pair<std::uint64_t, std::vector<LanTransfer>>> pending_;
  bool posted_ = false;   // a drain is scheduled, queued or running on the pool
  bool writing_ = false;  // a copy is being written
  std::uint64_t round_ = 0;
  std::chrono::steady_clock::time_point last_save_{};
};

HistoryWriter& history_writer() {
  // Never destroyed: a drain queued on the run time's pool may run while the process's statics
  // are being destroyed at exit, and must find the writer still there.
  static auto* writer = new HistoryWriter;
  return *writer;
}

std::optional<std::uint64_t> as_unsigned(const json::value& v) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return std::nullopt;
}

using Fields = std::array<const json::value*, 11>;
constexpr std::array<std::string_view, 11> kKeys = {"id",     "direction", "peerAlias", "peerId",    "fileName",  "size",
                                                    "path",   "status",    "error",     "createdAt", "finishedAt"};

common::Result<LanTransfer> read_record(const json::value& v, size_t index) {
  Fields f{};
  if (v.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) f[i] = v.as_object().if_contains(kKeys[i]);
  } else if (v.is_array()) {
    if (v.as_array().size() != kKeys.size()) return common::fail(fmt::format("item {}: expected 11 values", index));
    for (size_t i = 0; i < kKeys.size(); ++i) f[i] = &v.as_array()[i];
  } else {
    return common::fail(fmt::format("item {}: not a record", index));
  }
  auto bad = [&](size_t i) { return common::fail(fmt::format("item {}: invalid `{}`", index, kKeys[i])); };
  auto req_str = [&](size_t i, std::string& out) -> bool {
    if (!f[i] || !f[i]->is_string()) return false;
    out = std::string(f[i]->as_string());
    return true;
  };
  auto opt_str = [&](size_t i, std::optional<std::string>& out) -> bool {
    if (!f[i] || f[i]->is_null()) return true;
    if (!f[i]->is_string()) return false;
    out = std::string(f[i]->as_string());
    return true;
  };
  LanTransfer t;
  if (!req_str(0, t.id)) return bad(0);
  if (!req_str(1, t.direction)) return bad(1);
  if (!req_str(2, t.peerAlias)) return bad(2);
  if (!req_str(3, t.peerId)) return bad(3);
  if (!req_str(4, t.fileName)) return bad(4);
  if (!f[5]) return bad(5);
  if (auto n = as_unsigned(*f[5])) t.size = *n; else return bad(5);
  if (!opt_str(6, t.path)) return bad(6);
  if (!req_str(7, t.status)) return bad(7);
  if (!opt_str(8, t.error)) return bad(8);
  if (!f[9]) return bad(9);
  if (auto n = as_unsigned(*f[9])) t.createdAt = *n; else return bad(9);
  if (f[10] && !f[10]->is_null()) {
    if (auto n = as_unsigned(*f[10])) t.finishedAt = *n; else return bad(10);
  }
  return t;
}

}  // namespace

json::value transfer_value(const LanTransfer& t) {
  json::object o;
  o["id"] = t.id;
  o["direction"] = t.direction;
  o["peerAlias"] = t.peerAlias;
  o["peerId"] = t.peerId;
  o["fileName"] = t.fileName;
  o["size"] = t.size;
  if (t.path) o["path"] = *t.path;
  o["status"] = t.status;
  if (t.error) o["error"] = *t.error;
  o["createdAt"] = t.createdAt;
  if (t.finishedAt) o["finishedAt"] = *t.finishedAt;
  return o;
}

json::value transfers_value(const std::vector<LanTransfer>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& t : list) a.push_back(transfer_value(t));
  return a;
}

std::string transfers_document_text(const std::vector<LanTransfer>& list) {
  json::object o;
  o["version"] = 1;
  json::array items;
  for (size_t i = 0; i < list.size() && i < kHistoryLimit; ++i) items.push_back(transfer_value(list[i]));
  o["items"] = std::move(items);
  return common::to_document_text_in_order(o);
}

common::Result<std::vector<LanTransfer>> parse_transfers_document(std::string_view text) {
  common::JsonReadOptions opts;
  opts.reject_duplicate_keys = true;
  Q_TRY(doc, common::parse_json_text(text, opts));
  if (!doc.is_object()) return common::fail("not an object");
  const auto* version = doc.as_object().if_contains("version");
  if (!version || !as_unsigned(*version) || *as_unsigned(*version) > 0xFFFFFFFFu) return common::fail("invalid `version`");
  const auto* items = doc.as_object().if_contains("items");
  if (!items || !items->is_array()) return common::fail("invalid `items`");
  std::vector<LanTransfer> out;
  out.reserve(items->as_array().size());
  size_t i = 0;
  for (const auto& v : items->as_array()) {
    Q_TRY(t, read_record(v, i++));
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<LanTransfer> load_transfers() {
  auto dir = common::app_data_dir();
  if (!dir) return {};
  auto text = docs::read_file_errno(*dir / kTransfersFile);
  if (!text) return {};
  auto list = parse_transfers_document(*text);
  if (!list) return {};
  const std::uint64_t now = now_ms();
  for (auto& t : *list) {
    if (t.status == "sending" || t.status == "receiving") {
      t.status = "failed";
      t.error = kInterruptedText;
      t.finishedAt = now;
    }
  }
  return std::move(*list);
}

common::Status save_transfers(const std::vector<LanTransfer>& list) {
  return save_with_ticket(list, transfers_document().ticket());
}

std::uint64_t history_ticket() { return transfers_document().ticket(); }

void keep_history(std::vector<LanTransfer> list, std::uint64_t ticket) {
  emit_history(list);
  history_writer().submit(std::move(list), ticket);
}

void flush_history() { history_writer().flush(); }

void emit_history(const std::vector<LanTransfer>& list) {
  json::object payload;
  payload["items"] = transfers_value(list);
  // Each one carries the whole list: of several on their way at once, the page needs the last.
  bridge::emit_whole_event("lan://history", std::move(payload));
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace lan
