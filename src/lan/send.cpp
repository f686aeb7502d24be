// The sending side: lan_send, the outgoing transfer session and the upload of one file.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "bridge/events.hpp"
#include "common/os_error.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "lan/clock.hpp"
#include "lan/names.hpp"
#include "lan/peer_table.hpp"
#include "lan/pinned_client.hpp"
#include "lan/transfer.hpp"

namespace lan {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kCancelledText = "已取消";

// An operation raced against a ticking check on one strand: `tick` runs at once and then every
// tick until the operation ends; a tick answering true abandons the operation (its connection is
// cancelled and dropped).
template <class T>
struct Race {
  explicit Race(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::optional<T> result;
};

template <class T>
Task<std::optional<T>> race_loop(Race<T>* race, std::function<Task<bool>()>* tick) {
  for (;;) {
    if (race->result) co_return std::move(race->result);
    if (co_await (*tick)()) {
      race->cancel.emit(asio::cancellation_type::terminal);
      co_return std::nullopt;
    }
    if (race->result) co_return std::move(race->result);
    race->timer.expires_after(timings().tick);
    boost::system::error_code ec;
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

template <class T>
Task<std::optional<T>> run_ticking(Task<T> op, std::function<Task<bool>()>* tick, T on_exception) {
  auto race = std::make_shared<Race<T>>(common::runtime().io().get_executor());
  asio::co_spawn(race->strand, std::move(op),
                 asio::bind_cancellation_slot(
                     race->cancel.slot(),
                     asio::bind_executor(race->strand, [race, on_exception](std::exception_ptr e, T value) {
                       race->result = e ? on_exception : std::move(value);
                       race->timer.cancel();
                     })));
  auto* r = race.get();
  std::optional<T> out = co_await asio::co_spawn(r->strand, race_loop<T>(r, tick), asio::use_awaitable);
  co_return out;
}

// --- prepare-upload -------------------------------------------------------------------------

struct PrepareOutcome {
  enum class Kind { Accepted, Refused, Failed } kind = Kind::Failed;
  PrepareRes res;
  unsigned status = 0;
  std::string error;
};

Task<PrepareOutcome> prepare_request(LanPeer peer, DeviceInfo info, std::vector<FileDto> offer,
                                     std::optional<std::string> pin) {
  PrepareOutcome out;
  auto client = pinned_client(common::lower_ascii(peer.id), 70);
  if (!client) {
    out.error = client.error();
    co_return out;
  }
  PeerRequest req;
  req.method = "POST";
  req.host = peer.ip;
  req.port = peer.port;
  req.target = "/api/localsend/v2/prepare-upload";
  if (pin && !pin->empty()) req.target += "?pin=" + common::percent_encode(*pin);
  req.content_type = "application/json";
  req.body = prepare_request_json(info, offer);
  // A refusal is acted on by its status alone.
  req.body_wanted = [](unsigned status) { return status == 200; };
  auto answer = co_await client->send(std::move(req));
  if (!answer) {
    out.error = answer.error();
    co_return out;
  }
  if (answer->status != 200) {
    out.kind = PrepareOutcome::Kind::Refused;
    out.status = answer->status;
    co_return out;
  }
  auto res = read_prepare_res(answer->body);
  if (!res) {
    out.error = res.error();
    co_return out;
  }
  out.kind = PrepareOutcome::Kind::Accepted;
  out.res = std::move(*res);
  co_return out;
}

// --- upload ---------------------------------------------------------------------------------

// A block of the file as read on the blocking pool.
struct Block {
  std::unique_ptr<char[]> data;
  std::size_t room = 0;
  std::size_t have = 0;
  bool at_end = false;
  int error = 0;
};

struct UploadBody : std::enable_shared_from_this<UploadBody> {
  int fd = -1;
  Flag cancel;
  std::atomic<std::uint64_t> sent{0};
  bool ended = false;
  bool at_end = false;  // the file has nothing more to read
  int read_error = 0;   // of the read made with the open, reported with the first piece
  // Read from the file, not yet handed on: [at, have) of a block of `room` bytes.
  std::unique_ptr<char[]> block;
  std::size_t room = 0;
  std::size_t have = 0;
  std::size_t at = 0;
  std::optional<PoolWork<Block>> next;  // the block after the current one: being read, or not yet taken
  std::unique_ptr<char[]> spare;    // the last block, for the next read to fill again
  std::size_t spare_room = 0;
  ~UploadBody() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `want` bytes into `into`; 0 or an errno. Runs on the blocking pool.
int read_block(int fd, char* into, std::size_t want, std::size_t& have, bool& at_end) {
  have = 0;
  while (have < want) {
    const ssize_t n = ::read(fd, into + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) {
      at_end = true;
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  return 0;
}

// Fills the block with up to `want` bytes (at most kUploadReadAhead); 0 or an errno. Runs on the
// blocking pool.
int read_ahead(UploadBody* body, std::size_t want) {
  want = std::min(want, kUploadReadAhead);
  if (body->room < want) {
    body->block = std::make_unique_for_overwrite<char[]>(want);
    body->room = want;
  }
  body->at = 0;
  return read_block(body->fd, body->block.get(), want, body->have, body->at_end);
}

// Starts reading the block after the current one, into the spare block. The pool's task keeps the
// body (and its file) until the read has ended, also when the upload ends first.
void read_next(UploadBody* body) {
  Block spare{std::move(body->spare), std::exchange(body->spare_room, 0)};
  body->next.emplace(std::move(spare), [owner = body->shared_from_this()](Block& b) {
    if (b.room < kUploadReadAhead) {
      b.data = std::make_unique_for_overwrite<char[]>(kUploadReadAhead);
      b.room = kUploadReadAhead;
    }
    b.error = read_block(owner->fd, b.data.get(), kUploadReadAhead, b.have, b.at_end);
  });
}

Task<common::Result<std::string>> next_piece(UploadBody* body) {
  if (body->ended) co_return std::string();
  if (body->cancel->load()) {
    body->ended = true;
    co_return common::fail("cancelled");
  }
  if (body->read_error) {
    body->ended = true;
    co_return common::fail(common::os_error_text(body->read_error));
  }
  // The file is read ahead in large blocks on the blocking pool and handed on in pieces: one hop
  // to the pool per block, not per piece. The next block is read while this one is sent, so that
  // the connection's thread, the pace of a large upload, does not wait for the disk or the pool.
  if (body->at == body->have && !body->at_end) {
    if (!body->next) read_next(body);
    PoolWork<Block> reading = std::move(*body->next);
    body->next.reset();
    Block next = co_await reading.take();
    if (next.error) {
      body->ended = true;
      co_return common::fail(common::os_error_text(next.error));
    }
    body->spare = std::exchange(body->block, std::move(next.data));
    body->spare_room = std::exchange(body->room, next.room);
    body->have = next.have;
    body->at = 0;
    body->at_end = next.at_end;
  }
  if (!body->at_end && !body->next) read_next(body);
  const std::size_t n = std::min(kPieceBytes, body->have - body->at);
  if (n == 0) {
    body->ended = true;
    co_return std::string();
  }
  std::string piece(body->block.get() + body->at, n);
  body->at += n;
  body->sent += n;
  co_return piece;
}

// The file of an upload, opened and its first block read on the blocking pool from the moment
// this is made, while the caller goes on (it pushes the file's record meanwhile); `take` awaits it
// (an open that failed leaves the body's fd below 0 and its errno in `open_error`). The first
// block is the whole file when it is under the read-ahead, one byte more so that its end is seen
// there too.
struct Opened {
  std::shared_ptr<UploadBody> body = std::make_shared<UploadBody>();
  int open_error = 0;
};

PoolWork<Opened> open_upload(const fs::path& path, std::uint64_t size) {
  const std::size_t first = size < kUploadReadAhead ? static_cast<std::size_t>(size) + 1 : kUploadReadAhead;
  return PoolWork<Opened>(Opened{}, [path, first](Opened& o) {
    UploadBody* body = o.body.get();
    body->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (body->fd < 0) o.open_error = errno;
    // A read that fails here fails the body's first piece, as a later one would.
    else body->read_error = read_ahead(body, first);
  });
}

Task<common::Result<PeerAnswer>> upload_request(PinnedClient client, PeerRequest* req) {
  co_return co_await client.send(std::move(*req));
}

Task<bool> report_tick(UploadBody* body, const std::function<void(std::uint64_t)>* progress) {
  (*progress)(body->sent.load());
  co_return false;
}

// Uploads one accepted file whose opening has begun; nothing when the peer answered 2xx, else the
// failure text.
Task<common::Status> upload_opened(LanPeer peer, std::string session_id, std::string file_id, std::string token,
                                   PoolWork<Opened>* opening, std::uint64_t size, Flag cancel,
                                   const std::function<void(std::uint64_t)>& progress) {
  auto client = pinned_client(common::lower_ascii(peer.id), upload_timeout_seconds(size));
  if (!client) co_return common::fail(client.error());
  Opened opened = co_await opening->take();
  std::shared_ptr<UploadBody> body = std::move(opened.body);
  if (body->fd < 0) co_return common::fail("读文件失败: " + common::os_error_text(opened.open_error));
  body->cancel = cancel;

  PeerRequest req;
  req.method = "POST";
  req.host = peer.ip;
  req.port = peer.port;
  req.target = "/api/localsend/v2/upload?sessionId=" + session_id + "&fileId=" + file_id + "&token=" + token;
  req.content_type = "application/octet-stream";
  // Every answer is acted on by its status alone.
  req.body_wanted = [](unsigned) { return false; };
  UploadBody* raw = body.get();
  req.next_piece = [raw] { return next_piece(raw); };
  const auto* progress_ptr = &progress;
  std::function<Task<bool>()> tick = [raw, progress_ptr] { return report_tick(raw, progress_ptr); };
  PeerRequest* req_ptr = &req;
  common::Result<PeerAnswer> failed_run = common::fail(std::string("cancelled"));
  auto answer = co_await run_ticking<common::Result<PeerAnswer>>(upload_request(*client, req_ptr), &tick,
                                                                 failed_run);
  progress(body->sent.load());
  if (!answer || !*answer) co_return common::fail(answer ? answer->error() : std::string("cancelled"));
  unsigned status = (*answer)->status;
  if (status >= 200 && status <= 299) co_return common::Status{};
  co_return common::fail(fmt::format("upload {} {}", status, status_reason(status)));
}

Task<bool> cancel_tick(Service* service) {
  auto st = co_await (*service)->state.lock();
  co_return st->outgoing && st->outgoing->cancel->load();
}

Task<bool> flag_set(Service service) {
  auto st = co_await service->state.lock();
  co_return st->outgoing && st->outgoing->cancel->load();
}

Task<void> clear_outgoing(Service service, Flag flag) {
  auto st = co_await service->state.lock();
  if (st->outgoing && st->outgoing->cancel == flag) st->outgoing.reset();
}

Task<void> mark_newest_sending_cancelled(Service service) {
  std::vector<LanTransfer> list;
  std::uint64_t ticket = 0;
  {
    auto st = co_await service->state.lock();
    for (auto& t : st->transfers)
      if (t.direction == "out" && t.status == "sending") {
        t.status = "cancelled";
        t.error = kCancelledText;
        t.path.reset();
        t.finishedAt = now_ms();
        break;
      }
    list = st->transfers;
    ticket = history_ticket();
  }
  keep_history(std::move(list), ticket);
}

// --- lan_send items -------------------------------------------------------------------------

struct Prepared {
  std::optional<OutgoingFile> file;
  std::string error;
};

Prepared prepare_item(const LanSendFile& item) {
  Prepared out;
  OutgoingFile f;
  f.id = new_uuid_v4();
  if (item.is_path) {
    std::error_code ec;
    auto st = fs::status(item.path, ec);
    if (ec || !fs::is_regular_file(st)) {
      out.error = "源不是普通文件";
      return out;
    }
    auto size = fs::file_size(item.path, ec);
    if (ec) {
      out.error = "源不是普通文件";
      return out;
    }
    const std::string& source = common::trim_unicode_space(item.name).empty() ? item.path : item.name;
    f.fileName = safe_file_name(source);
    f.fileType = item.mime && !item.mime->empty() ? *item.mime : guess_mime(f.fileName);
    f.size = size;
    f.path = item.path;
  } else {
    f.fileName = safe_file_name(item.name);
    auto outbox = lan_outbox_dir();
    if (!outbox) {
      out.error = outbox.error();
      return out;
    }
    f.path = unique_file_name(*outbox, f.fileName);
    std::ofstream file(f.path, std::ios::binary | std::ios::trunc);
    if (file) file.write(item.text.data(), static_cast<std::streamsize>(item.text.size()));
    if (file) file.close();
    if (!file) {
      out.error = "无法写临时文件: " + common::os_error_text(errno ? errno : EIO);
      return out;
    }
    std::error_code ec;
    auto size = fs::file_size(f.path, ec);
    f.size = ec ? 0 : size;
    f.fileType = guess_mime(f.fileName);
  }
  out.file = std::move(f);
  return out;
}

Task<common::Status> send_reserved(Service service, std::string peer_id, std::vector<LanSendFile> items,
                                   std::optional<std::string> pin, Flag flag) {
  std::optional<LanPeer> peer;
  {
    auto st = co_await service->state.lock();
    auto it = st->peers.find(peer_id);
    if (it != st->peers.end()) peer = it->second;
  }
  if (!peer) co_return common::fail("对方已经离开");
  // The items one after the other in one trip to the blocking pool (a trip per item cost a hop to
  // the pool and back for each); the first failure ends it, and what was staged before it stays.
  std::vector<OutgoingFile> files;
  std::string failure;
  auto* files_ptr = &files;
  auto* failure_ptr = &failure;
  const auto* items_ptr = &items;
  co_await on_blocking_pool([files_ptr, failure_ptr, items_ptr] {
    for (const auto& item : *items_ptr) {
      Prepared p = prepare_item(item);
      if (!p.file) {
        *failure_ptr = std::move(p.error);
        return;
      }
      files_ptr->push_back(std::move(*p.file));
    }
  });
  if (!failure.empty()) co_return common::fail(failure);
  DeviceInfo info = co_await local_device_info(service);
  co_return co_await run_send(service, std::move(*peer), std::move(files), std::move(pin), std::move(info), flag);
}

}  // namespace

void emit_outgoing(const OutgoingEvent& e) {
  json::object o;
  o["sessionId"] = e.sessionId;
  o["peerAlias"] = e.peerAlias;
  o["status"] = e.status;
  o["received"] = e.received;
  o["total"] = e.total;
  if (e.fileName) o["fileName"] = *e.fileName;
  if (e.error) o["error"] = *e.error;
  bridge::emit_event("lan://outgoing", std::move(o));
}

common::Result<LanSendFile> read_lan_send_file(const json::value& v) {
  const char* mismatch = "data did not match any variant of untagged enum LanSendFile";
  if (!v.is_object()) return common::fail(mismatch);
  const auto& o = v.as_object();
  auto str = [&](const char* key) -> const json::string* {
    const auto* x = o.if_contains(key);
    return x && x->is_string() ? &x->as_string() : nullptr;
  };
  LanSendFile f;
  const auto* mime = o.if_contains("mime");
  bool mime_ok = !mime || mime->is_null() || mime->is_string();
  if (str("path") && str("name") && mime_ok) {
    f.is_path = true;
    f.path = std::string(*str("path"));
    f.name = std::string(*str("name"));
    if (mime && mime->is_string()) f.mime = std::string(mime->as_string());
    return f;
  }
  if (str("text") && str("name")) {
    f.is_path = false;
    f.text = std::string(*str("text"));
    f.name = std::string(*str("name"));
    return f;
  }
  return common::fail(mismatch);
}

std::uint64_t upload_timeout_seconds(std::uint64_t size) { return std::min<std::uint64_t>(size / 80'000, 21'540) + 60; }

Task<void> send_cancel(std::string ip, std::uint16_t port, std::string fingerprint, std::string session_id) {
  auto client = pinned_client(common::lower_ascii(fingerprint), 5);
  if (!client) co_return;
  PeerRequest req;
  req.method = "POST";
  req.host = ip;
  req.port = port;
  req.target = "/api/localsend/v2/cancel?sessionId=" + session_id;
  (void)co_await client->send(std::move(req));
}

Task<common::Status> run_send(Service service, LanPeer peer, std::vector<OutgoingFile> files,
                              std::optional<std::string> pin, DeviceInfo info, Flag flag) {
  if (files.size() > kMaxSendFiles) {
    co_await clear_outgoing(service, flag);
    co_return common::fail("一次最多 10 个文件");
  }
  std::vector<FileDto> offer;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    total += f.size;
    if (f.size > kMaxSendBytes) {
      emit_lan_error("超过 2 GB，请拆开再发");
      continue;
    }
    offer.push_back(FileDto{f.id, f.fileName, f.size, f.fileType});
  }
  if (offer.empty()) {
    co_await clear_outgoing(service, flag);
    co_return common::fail("超过 2 GB，请拆开再发");
  }
  const std::string first_name = first_file_name(files.empty() ? std::nullopt : std::optional(files.front().fileName));
  {
    auto st = co_await service->state.lock();
    st->outgoing = OutgoingSession{"pending", peer, flag};
  }
  auto outgoing = [&](std::string session, std::string status, std::uint64_t received, std::optional<std::string> name,
                      std::optional<std::string> error) {
    emit_outgoing(OutgoingEvent{std::move(session), peer.alias, std::move(status), received, total, std::move(name),
                                std::move(error)});
  };
  outgoing("pending", "waiting", 0, first_name, std::nullopt);

  Service* service_ptr = &service;
  std::function<Task<bool>()> watch = [service_ptr] { return cancel_tick(service_ptr); };
  PrepareOutcome on_exception;
  on_exception.error = "cancelled";
  auto decided = co_await run_ticking<PrepareOutcome>(prepare_request(peer, info, offer, pin), &watch,
                                                      on_exception);
  if (!decided) {
    outgoing("pending", "cancelled", 0, first_name, std::string(kCancelledText));
    co_await clear_outgoing(service, flag);
    co_return common::Status{};
  }
  PrepareOutcome outcome = std::move(*decided);
  if (outcome.kind != PrepareOutcome::Kind::Accepted) {
    std::string text;
    if (outcome.kind == PrepareOutcome::Kind::Failed) text = outcome.error;
    else if (outcome.status == 401) {
      co_await clear_outgoing(service, flag);
      json::object o;
      o["peerAlias"] = peer.alias;
      o["peerId"] = peer.id;
      bridge::emit_event("lan://pin-required", std::move(o));
      co_return common::Status{};
    } else if (outcome.status == 403) {
      LanTransfer t;
      t.id = new_uuid_v4();
      t.direction = "out";
      t.peerAlias = peer.alias;
      t.peerId = peer.id;
      t.fileName = first_name;
      t.size = total;
      t.status = "rejected";
      t.error = "对方没有收下";
      t.createdAt = now_ms();
      t.finishedAt = now_ms();
      co_await push_history(service, std::move(t));
      outgoing("pending", "rejected", 0, first_name, std::string("对方没有收下"));
      co_await clear_outgoing(service, flag);
      co_return common::fail("对方没有收下");
    } else if (outcome.status == 409) text = "对方正忙，稍后再发";
    else text = fmt::format("发送失败 ({})", outcome.status);
    outgoing("pending", "failed", 0, first_name, text);
    co_await clear_outgoing(service, flag);
    co_return common::fail(text);
  }

  const std::string session_id = outcome.res.sessionId;
  {
    auto st = co_await service->state.lock();
    if (st->outgoing && st->outgoing->cancel == flag) st->outgoing->session_id = session_id;
  }
  outgoing(session_id, "sending", 0, first_name, std::nullopt);
  std::uint64_t sent_before = 0;
  for (const auto& f : files) {
    auto token = outcome.res.files.find(f.id);
    if (token == outcome.res.files.end() || f.size > kMaxSendBytes) continue;
    if (co_await flag_set(service)) {
      co_await send_cancel(peer.ip, peer.port, peer.id, session_id);
      co_await mark_newest_sending_cancelled(service);
      outgoing(session_id, "cancelled", sent_before, f.fileName, std::string(kCancelledText));
      co_await clear_outgoing(service, flag);
      co_return common::Status{};
    }
    LanTransfer t;
    t.id = new_uuid_v4();
    t.direction = "out";
    t.peerAlias = peer.alias;
    t.peerId = peer.id;
    t.fileName = f.fileName;
    t.size = f.size;
    t.path = f.path.string();
    t.status = "sending";
    t.createdAt = now_ms();
    // Opened while its record is pushed: both are on every file's path.
    PoolWork<Opened> opening = open_upload(f.path, f.size);
    std::string record = co_await push_history(service, std::move(t));
    const std::uint64_t before = sent_before;
    const OutgoingFile* file = &f;
    std::function<void(std::uint64_t)> report = [&, before, file](std::uint64_t n) {
      emit_progress(session_id, file->id, n, file->size, "out");
      outgoing(session_id, "sending", before + n, file->fileName, std::nullopt);
    };
    auto uploaded =
        co_await upload_opened(peer, session_id, f.id, token->second, &opening, f.size, flag, report);
    if (uploaded) {
      sent_before += f.size;
      co_await finish_history(service, record, "done", std::nullopt, f.path.string());
      continue;
    }
    const bool cancelled = co_await flag_set(service) || flag->load();
    const std::string status = cancelled ? "cancelled" : "failed";
    const std::string reason = cancelled ? std::string(kCancelledText) : uploaded.error();
    co_await finish_history(service, record, status, reason, std::nullopt);
    outgoing(session_id, status, sent_before, f.fileName, reason);
    if (cancelled) co_await send_cancel(peer.ip, peer.port, peer.id, session_id);
    co_await clear_outgoing(service, flag);
    if (cancelled) co_return common::Status{};
    co_return common::fail(reason);
  }
  outgoing(session_id, "done", total, first_name, std::nullopt);
  co_await clear_outgoing(service, flag);
  co_return common::Status{};
}

Task<common::Status> lan_send(std::string peer_id, std::vector<LanSendFile> items, std::optional<std::string> pin) {
  auto handle = lan_handle();
  if (!handle) co_return common::fail(handle.error());
  Service service = *handle;
  // The busy check reserves the slot, so two sends arriving together cannot both pass it.
  Flag flag = new_flag();
  {
    auto st = co_await service->state.lock();
    if (st->outgoing) co_return common::fail("正在发送，请稍候");
    st->outgoing = OutgoingSession{"pending", LanPeer{}, flag};
  }
  auto result = co_await send_reserved(service, std::move(peer_id), std::move(items), std::move(pin), flag);
  co_await clear_outgoing(service, flag);
  co_return result;
}

}  // namespace lan
