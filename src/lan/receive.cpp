// The receiving side: offers, uploads into lan-inbox, cancel notices, and the user's answers.
#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "bridge/events.hpp"
#include "common/guard.hpp"
#include "common/os_error.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "files/data_files.hpp"
#include "lan/clock.hpp"
#include "lan/http/lan_server.hpp"
#include "lan/names.hpp"
#include "lan/peer_table.hpp"
#include "lan/transfer.hpp"
#include "platform/open.hpp"
#include "tray/tray.hpp"

namespace lan {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Starts a handler's coroutine on the runtime's io context and returns at once. The completion
// callback holds its own reference to the exchange, so a coroutine that ends with an exception
// still gets its request answered, with 500.
void spawn_handler(http::ExchangePtr exchange, Task<void> body) {
  asio::co_spawn(common::runtime().io(), std::move(body), [exchange](std::exception_ptr e) {
    if (e) {
      common::log_exception("邻座接收", e);
      exchange->respond(http::Response::empty(500));
    }
  });
}

// Empty until set_cancel_check_hook fills it, and cancel_task then skips it.
std::function<void()>& cancel_check_hook() {
  static std::function<void()> hook;
  return hook;
}

void emit_incoming_clear(const std::string& session_id) {
  json::object o;
  o["sessionId"] = session_id;
  bridge::emit_event("lan://incoming-clear", std::move(o));
}

// Final names held by uploads still running: two uploads of one name never pick the same file.
std::mutex g_names_lock;
// Full paths, read and changed under g_names_lock. An entry covers the time in which a name is
// chosen but no file of that name is in the inbox yet.
std::set<fs::path> g_reserved;

// Choosing and reserving happen under one lock. If two uploads offer "a.txt", the first reserves
// the path before any such file exists, and the predicate then reports that path as taken to the
// second.
fs::path reserve_name(const fs::path& folder, const std::string& name) {
  std::lock_guard l(g_names_lock);
  fs::path p = unique_file_name(folder, name, [](const fs::path& c) { return g_reserved.contains(c); });
  g_reserved.insert(p);
  return p;
}

void release_name(const fs::path& p) {
  std::lock_guard l(g_names_lock);
  g_reserved.erase(p);
}


// `files` is an ordered map, so the list follows its keys. receive_offer passes 0 as `expires_at`
// and fills in the real time just before it emits the event.
json::value incoming_event(const std::string& session_id, const LanPeer& peer,
                           const std::map<std::string, OfferedFile>& files, std::uint64_t expires_at) {
  json::object o;
  o["sessionId"] = session_id;
  o["peer"] = json::parse(peer_json_text(peer));
  json::array list;
  for (const auto& [_, f] : files)
    list.push_back(json::object{{"id", f.id}, {"fileName", f.file_name}, {"size", f.size}, {"fileType", f.file_type}});
  o["files"] = std::move(list);
  o["expiresAt"] = expires_at;
  return o;
}

// A body over the size limit gets 413, and any other failure to read it gets 400.
http::Response body_refusal(const http::WholeBody& body) {
  return http::Response::text(body.too_large ? 413 : 400, "Failed to buffer the request body: " + body.error);
}

// The response stays open until receive_offer returns, which for a shown offer means until the
// user answers, the offer is withdrawn or the wait runs out.
Task<void> offer_task(Service service, http::ExchangePtr exchange) {
  http::WholeBody body = co_await read_whole_body(exchange);
  if (!body.ok) {
    exchange->respond(body_refusal(body));
    co_return;
  }
  auto request = read_prepare_req(body.body);
  if (!request) {
    exchange->respond(http::Response::empty(400));
    co_return;
  }
  // The address comes from the connection and not from the request's text. upload_task and
  // cancel_task later compare their own connection's address with it.
  std::string ip = exchange->request().peer_ip;
  http::Response answer = co_await receive_offer(service, std::move(ip), std::move(*request));
  exchange->respond(std::move(answer));
}

// --- uploads ----------------------------------------------------------------------------------

struct Saved {
  // Ok comes with `path`, Failed with `error`, and Cancelled with neither.
  enum class Kind { Ok, Cancelled, Failed } kind = Kind::Ok;
  std::string error;
  fs::path path;
};

Saved failed(std::string text) { return Saved{Saved::Kind::Failed, std::move(text), {}}; }

// O_TRUNC empties a partial file left under the same name, so old bytes cannot trail behind a
// shorter new body. On failure the result is -1 and errno holds the reason.
int open_part(const fs::path& part) { return ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

// Writes all of `data`; 0 or an errno.
int write_all(int fd, std::string_view data) {
  // write() may take less than it was given: of 65,536 bytes it may accept 40,000, and the next
  // round then starts at offset 40,000 with 25,536 left. A signal repeats the round, and a result
  // of 0 becomes EIO so that the loop cannot spin forever.
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Moves the finished file to its name without replacing anything: a name that turned up in the
// meantime makes it take the next free one.
common::Result<fs::path> move_into_place(const fs::path& part, fs::path final_path, const std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int err = move_without_replacing(part, final_path);
    // Released after the attempt, not before: on success the file itself now occupies the name,
    // while an earlier release would let another upload choose it just ahead of the move.
    release_name(final_path);
    if (err == 0) return final_path;
    if (err != EEXIST) return common::fail("保存失败: " + common::os_error_text(err));
    // Starts again from the offered name rather than from the path that was taken, so a number
    // added to avoid one clash is not built upon for the next.
    final_path = reserve_name(final_path.parent_path(), name);
  }
  return common::fail("保存失败: " + common::os_error_text(EEXIST));
}

// Writes one upload to a partial file and then moves it to its final name. `session` is a
// reference into upload_task's frame, which stays alive because that coroutine awaits this one.
// The state lock is not held here.
Task<Saved> save_body(Service, http::ExchangePtr exchange, const IncomingSession& session, std::string file_key) {
  auto it = session.files.find(file_key);
  if (it == session.files.end()) co_return failed("没有这个文件");
  const OfferedFile file = it->second;
  auto folders = co_await on_blocking_pool([]() -> common::Result<std::pair<fs::path, fs::path>> {
    Q_TRY(inbox, lan_inbox_dir());
    Q_TRY(partial, lan_partial_dir());
    return std::pair(std::move(inbox), std::move(partial));
  });
  if (!folders) co_return failed(folders.error());
  // The reserved final name is unique among running uploads, so its ".part" in the private folder
  // is too; an offered "x.part" lands in the inbox and never meets the partial file of "x".
  const fs::path final_path = reserve_name(folders->first, file.file_name);
  const fs::path part = folders->second / (final_path.filename().string() + ".part");
  // Gives the reserved name back on the exits before the move. move_into_place releases names
  // itself, so `moved` is set after it even when it failed; a second release could free a name
  // that another upload has reserved since.
  struct Held {
    fs::path name;
    bool moved = false;
    ~Held() {
      if (!moved) release_name(name);
    }
  } held{final_path};
  // The error number is read on the thread that opened: errno does not travel back with the result.
  auto [fd, open_err] = co_await on_blocking_pool([&part] {
    int fd = open_part(part);
    return std::pair(fd, fd < 0 ? errno : 0);
  });
  if (fd < 0) co_return failed("无法写入: " + common::os_error_text(open_err));
  // Closes the file on early returns. Code that closes it by hand sets `fd` to -1, because a
  // second close could hit a descriptor that another thread has just been given under the same
  // number.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};

  // The body is written on the connection's own thread as it is read: a hop to another thread and
  // back per piece let the socket fill while nobody read it, and held the sender back. Writes go to
  // the page cache.
  struct Writing {
    // Records why `take` refused a piece, since its bare false does not tell a cancel from an
    // oversized body or a failed write.
    enum class Stop { None, Cancelled, TooLarge, WriteFailed } stop = Stop::None;
    int err = 0;
    std::uint64_t received = 0;
    std::chrono::steady_clock::time_point last;
  } w;
  emit_progress(session.session_id, file_key, 0, file.size, "in");
  // Set after the first report, so the next one follows no sooner than 200 ms later.
  w.last = std::chrono::steady_clock::now();
  // `take` holds plain pointers into this coroutine's frame. They stay valid because stream_body
  // is awaited here, before any of these locals goes away.
  Writing* wp = &w;
  const IncomingSession* sp = &session;
  const OfferedFile* fp = &file;
  const std::string* kp = &file_key;
  const int fd_value = owned.fd;
  std::function<bool(std::string_view)> take = [wp, sp, fp, kp, fd_value](std::string_view data) {
    // Checked once per piece, so a cancel takes effect when the next piece arrives.
    if (sp->cancelled->load()) {
      wp->stop = Writing::Stop::Cancelled;
      return false;
    }
    // An accepted peer gets the room it asked for, no more: a body past its offered size is cut
    // off and nothing of it is kept.
    if (data.size() > fp->size - wp->received) {
      wp->stop = Writing::Stop::TooLarge;
      return false;
    }
    if (int err = write_all(fd_value, data)) {
      wp->stop = Writing::Stop::WriteFailed;
      wp->err = err;
      return false;
    }
    // Each piece let through fits the room left, so `received` stays at or below the offered size
    // and the subtraction above cannot wrap. With 90 of 100 bytes in, a piece of 10 passes and one
    // of 11 is refused.
    wp->received += data.size();
    auto now = std::chrono::steady_clock::now();
    // At most one report per 200 ms, however small the pieces are.
    if (now - wp->last >= std::chrono::milliseconds(200)) {
      emit_progress(sp->session_id, *kp, wp->received, fp->size, "in");
      wp->last = now;
    }
    return true;
  };
  http::BodyPiece end = co_await stream_body(exchange, take);
  // Closes and removes the partial file. A failed removal is ignored, as the upload has already
  // ended for another reason.
  auto drop_part = [&] {
    ::close(owned.fd);
    owned.fd = -1;
    std::error_code ec;
    fs::remove(part, ec);
  };
  // A piece that arrives after a cancel, or a transport failure seen after one, is a cancellation.
  if (w.stop == Writing::Stop::Cancelled || (end.kind == http::BodyPiece::Kind::Failed &&
                                             w.stop == Writing::Stop::None && session.cancelled->load())) {
    co_await on_blocking_pool(drop_part);
    co_return Saved{Saved::Kind::Cancelled, {}, {}};
  }
  if (w.stop == Writing::Stop::TooLarge) {
    co_await on_blocking_pool(drop_part);
    co_return failed(fmt::format("写入失败: 超出了对方声明的大小 ({} 字节)", file.size));
  }
  if (w.stop == Writing::Stop::WriteFailed) co_return failed("写入失败: " + common::os_error_text(w.err));
  if (end.kind == http::BodyPiece::Kind::Failed) co_return failed(end.error);
  const std::uint64_t received = w.received;
  // A write error may surface as late as close(), so its result is checked before the file gets
  // its final name. `fd` becomes -1 even on failure, because Linux has given up the descriptor by
  // then.
  int close_err = co_await on_blocking_pool([&owned] {
    int rc = ::close(owned.fd);
    owned.fd = -1;
    return rc == 0 ? 0 : errno;
  });
  if (close_err) co_return failed(common::os_error_text(close_err));
  auto moved = co_await on_blocking_pool([&] { return move_into_place(part, final_path, file.file_name); });
  held.moved = true;
  if (!moved) co_return failed(moved.error());
  // Sent regardless of the 200 ms spacing, so listeners also see the final count of a quick
  // upload.
  emit_progress(session.session_id, file_key, received, file.size, "in");
  co_return Saved{Saved::Kind::Ok, {}, *moved};
}

// Takes the state lock twice, once to check the request and once to record the outcome. The body
// is received in between without it, so a long upload does not block other requests, and the
// session may end or be replaced meanwhile.
Task<void> upload_task(Service service, http::ExchangePtr exchange) {
  const http::Request& req = exchange->request();
  const std::string session_id(req.field("sessionId"));
  const std::string file_key(req.field("fileId"));
  const std::string token(req.field("token"));
  const std::string ip = req.peer_ip;
  IncomingSession copy;
  {
    auto st = co_await service->state.lock();
    const auto& in = st->incoming;
    // The session must be the current one, accepted by the user, and reached from the address that
    // made the offer. The token is then compared with the one issued for this very file.
    bool ok = in && in->session_id == session_id && in->accepted && in->sender_ip == ip;
    if (ok) {
      auto t = in->tokens.find(file_key);
      ok = t != in->tokens.end() && t->second == token;
    }
    if (!ok) {
      st.unlock();
      exchange->respond(http::Response::empty(403));
      co_return;
    }
    // The copy shares its `cancelled` flag with the stored session, which is how a cancel reaches
    // save_body even after the session has been removed from the state.
    copy = *in;
    copy.received.clear();
  }

  Saved saved = co_await save_body(service, exchange, copy, file_key);
  if (saved.kind == Saved::Kind::Cancelled) {
    co_await incoming_cancelled(service, session_id);
    exchange->respond(http::Response::empty(403));
    co_return;
  }

  bool last = false;
  std::vector<LanTransfer> list;
  std::uint64_t ticket = 0;
  {
    auto st = co_await service->state.lock();
    auto& in = st->incoming;
    // If the session ended while the body was being written, no record is touched. The saved file
    // stays, and the answer below still follows `saved.kind`.
    if (in && in->session_id == session_id) {
      auto file = in->files.find(file_key);
      // Two steps, because `files` is keyed by the request's file key and `transfer_ids` by the
      // file's own id. An unknown key leads to end() and skips the record.
      auto link = file == in->files.end() ? in->transfer_ids.end() : in->transfer_ids.find(file->second.id);
      if (link != in->transfer_ids.end()) {
        for (auto& t : st->transfers) {
          if (t.id != link->second) continue;
          if (saved.kind == Saved::Kind::Ok) {
            t.status = "done";
            t.path = saved.path.string();
            t.finishedAt = now_ms();
          } else if (t.status == "receiving" || t.status == "failed") {
            // A failed upload says why instead of staying "receiving"; a retry may still end it "done".
            t.status = "failed";
            t.error = saved.error;
            t.finishedAt = now_ms();
          }
          break;
        }
      }
      if (saved.kind == Saved::Kind::Ok) {
        // Keyed by file, so sending one file twice counts once: of three files, "a" sent twice and
        // "b" sent once give a size of 2, and the session stays open for the third.
        in->received[file_key] = saved.path.string();
        if (in->received.size() >= in->files.size()) {
          last = true;
          st->incoming.reset();
          st->answer.reset();
        }
      }
    }
    // The snapshot and its ticket are taken under one lock, so tickets are drawn in the order in
    // which the lists changed. keep_history gets both once the lock is free.
    list = st->transfers;
    ticket = history_ticket();
  }
  keep_history(std::move(list), ticket);
  if (last) {
    tray::take_tray_flash();
    emit_incoming_clear(session_id);
  }
  exchange->respond(http::Response::empty(saved.kind == Saved::Kind::Ok ? 200 : 500));
}

// A notice counts when its address is that of the current incoming or outgoing peer; otherwise it
// gets 403. The session id is not required to match here, because a sender whose offer is still
// waiting has not been told it.
Task<void> cancel_task(Service service, http::ExchangePtr exchange) {
  const std::string session_id(exchange->request().field("sessionId"));
  const std::string ip = exchange->request().peer_ip;
  CancelScope scope{false, false};
  scope.from = ip;
  {
    auto st = co_await service->state.lock();
    scope.incoming = st->incoming && st->incoming->sender_ip == ip;
    // Lets this notice withdraw an unanswered offer whatever session id it carries.
    scope.any_waiting_offer = scope.incoming;
    scope.outgoing = st->outgoing && st->outgoing->peer.ip == ip;
  }
  if (!scope.incoming && !scope.outgoing) {
    exchange->respond(http::Response::empty(403));
    co_return;
  }
  // Runs between the check above and the cancel below, where the state may change. The copy lives
  // in this frame while the pool thread uses the pointer to it.
  if (const std::function<void()> hook = cancel_check_hook()) {
    const auto* h = &hook;
    co_await on_blocking_pool([h] { (*h)(); });
  }
  co_await incoming_cancelled(service, session_id, scope);
  exchange->respond(http::Response::empty(200));
}

}  // namespace

// An empty function turns the hook off again.
void set_cancel_check_hook(std::function<void()> hook) { cancel_check_hook() = std::move(hook); }

void emit_progress(const std::string& session_id, const std::string& file_id, std::uint64_t received,
                   std::uint64_t total, const char* direction) {
  json::object o;
  o["sessionId"] = session_id;
  o["fileId"] = file_id;
  o["received"] = received;
  o["total"] = total;
  o["direction"] = direction;
  bridge::emit_event("lan://progress", std::move(o));
}

// This and the two handlers below return before the request is answered; the answer goes out
// through the exchange.
void handle_prepare_upload(Service service, http::ExchangePtr exchange) {
  spawn_handler(exchange, offer_task(std::move(service), exchange));
}
void handle_upload(Service service, http::ExchangePtr exchange) {
  spawn_handler(exchange, upload_task(std::move(service), exchange));
}
void handle_cancel(Service service, http::ExchangePtr exchange) {
  spawn_handler(exchange, cancel_task(std::move(service), exchange));
}

// Registers the offer as the one incoming session, shows it, and waits for the user. Accepting
// returns the session id and the upload tokens; a refusal or a time-out returns 403.
Task<http::Response> receive_offer(Service service, std::string sender_ip, PrepareReq request) {
  const std::string session_id = new_uuid_v4();
  auto channel = std::make_shared<AnswerChannel>(common::runtime().io().get_executor());
  LanPeer peer = peer_from_info(request.info, sender_ip, now_ms());
  // Counted now, because the files are moved into the session before the notification text needs
  // the number.
  const std::size_t count = request.files.size();
  json::value event;
  std::map<std::string, std::string> tokens;
  {
    auto st = co_await service->state.lock();
    if (!st->visible) co_return http::Response::empty(403);
    // One incoming session at a time: until the present one is reset, further offers get 409.
    if (st->incoming) co_return http::Response::empty(409);
    IncomingSession in;
    in.session_id = session_id;
    for (const auto& [key, _] : request.files) in.tokens[key] = new_uuid_v4();
    // A copy, because the session may be gone by the time the accepting answer is built from the
    // tokens.
    tokens = in.tokens;
    in.peer = peer;
    in.files = std::move(request.files);
    in.sender_ip = sender_ip;
    event = incoming_event(session_id, peer, in.files, 0);
    // Set under the same lock as `incoming`, so lan_respond cannot find the session without a way
    // to answer it.
    st->answer = std::make_shared<AnswerSender>(channel);
    st->incoming = std::move(in);
  }
  // Taken right before the wait, so the shown time matches it closely: with a wait of 30,000 ms,
  // an offer shown at 1,000,000 expires at 1,030,000.
  event.as_object()["expiresAt"] = now_ms() + static_cast<std::uint64_t>(timings().offer_wait.count());
  bridge::emit_event("lan://incoming", std::move(event));
  if (tray::main_window_needs_attention()) {
    tray::start_tray_flash();
    const std::string text = fmt::format("{} 想发给你 {} 个文件", peer.alias, count);
    // Through the tray's own outputs where it has them (the headless node prints them).
    if (auto tray_state = tray::current(); tray_state && tray_state->outputs().notify)
      (void)tray_state->outputs().notify(text);
    else
      (void)tray::show_notification(text);
  }

  // The state lock is not held while waiting, since lan_respond and lan_cancel need it to reach
  // the sender. An empty result is treated as a refusal.
  std::optional<bool> answer = co_await channel->wait(timings().offer_wait);
  auto st = co_await service->state.lock();
  if (!(answer && *answer)) {
    // The session may already have been removed and another offer taken its place, so it is
    // cleared only if it is still this one.
    if (st->incoming && st->incoming->session_id == session_id) {
      st->incoming.reset();
      st->answer.reset();
    }
    st.unlock();
    tray::take_tray_flash();
    emit_incoming_clear(session_id);
    co_return http::Response::empty(403);
  }
  tray::take_tray_flash();
  // A session cancelled in between adds no record; its sender still gets the tokens, and its
  // uploads are refused.
  if (st->incoming && st->incoming->session_id == session_id) {
    auto& in = *st->incoming;
    in.accepted = true;
    // Newest first: the offer's last file leads. Built once and joined with the old list once, so
    // that an offer of many thousands of files is accepted in time linear in its size.
    std::vector<LanTransfer> added;
    added.reserve(in.files.size());
    for (const auto& [_, f] : in.files) {
      LanTransfer t;
      t.id = new_uuid_v4();
      t.direction = "in";
      t.peerAlias = in.peer.alias;
      t.peerId = in.peer.id;
      t.fileName = f.file_name;
      t.size = f.size;
      t.status = "receiving";
      t.createdAt = now_ms();  // each record reads the clock when it is made
      // The link by which upload_task and incoming_cancelled later find the record of a file.
      in.transfer_ids[f.id] = t.id;
      added.push_back(std::move(t));
    }
    std::reverse(added.begin(), added.end());
    // New records take precedence over old ones. Were the limit 100, 30 new files would keep up to
    // 70 old records, while 150 would keep none and be cut to their first 100. A record cut off
    // here is simply not found by later updates.
    const std::size_t keep_old = added.size() >= kHistoryLimit ? 0 : kHistoryLimit - added.size();
    if (added.size() > kHistoryLimit) added.resize(kHistoryLimit);
    added.insert(added.end(), std::make_move_iterator(st->transfers.begin()),
                 std::make_move_iterator(st->transfers.begin() + std::min(keep_old, st->transfers.size())));
    st->transfers = std::move(added);
  }
  std::vector<LanTransfer> list = st->transfers;
  const std::uint64_t ticket = history_ticket();
  st.unlock();
  keep_history(std::move(list), ticket);
  co_return http::Response::json(prepare_res_json(session_id, tokens));
}

// Ends an incoming session, or flags an outgoing one, as far as `scope` allows. Finding nothing to
// end is not an error: the list is still passed on and the clear event still sent.
Task<void> incoming_cancelled(Service service, std::string session_id, CancelScope scope) {
  bool ended = false;
  std::vector<LanTransfer> list;
  std::uint64_t ticket = 0;
  std::shared_ptr<AnswerSender> dropped;
  {
    auto st = co_await service->state.lock();
    // A notice reaches only the transfers that are that device's now: the ones it was checked
    // against may have ended since, and another device's may have taken their place.
    if (scope.from) {
      // Rechecked under this lock, and it can only narrow the scope: a flag that was false stays
      // false.
      scope.incoming = scope.incoming && st->incoming && st->incoming->sender_ip == *scope.from;
      scope.outgoing = scope.outgoing && st->outgoing && st->outgoing->peer.ip == *scope.from;
    }
    if (scope.outgoing && st->outgoing && st->outgoing->session_id == session_id) st->outgoing->cancel->store(true);
    const bool own = st->incoming && st->incoming->session_id == session_id;
    // Taking the sender out of the state withdraws the offer, because lan_respond then finds
    // nothing to answer through. `own` covers the named session, and `any_waiting_offer` covers an
    // offer whose id the device does not know yet.
    if (scope.incoming && (own || scope.any_waiting_offer)) dropped = std::exchange(st->answer, nullptr);
    if (scope.incoming && own) {
      auto& in = *st->incoming;
      // Uploads still running hold copies of the session and see this through the shared flag at
      // their next piece.
      in.cancelled->store(true);
      const std::uint64_t now = now_ms();
      for (const auto& [_, f] : in.files) {
        auto link = in.transfer_ids.find(f.id);
        if (link == in.transfer_ids.end()) continue;
        for (auto& t : st->transfers) {
          // Records already "done" or "failed" keep their outcome; the cancel marks just those
          // still receiving.
          if (t.id != link->second || t.status != "receiving") continue;
          t.status = "cancelled";
          t.error = "对方取消了发送";
          t.finishedAt = now;
          break;
        }
      }
      st->incoming.reset();
      ended = true;
    }
    list = st->transfers;
    ticket = history_ticket();
  }
  // Let go after the lock is released, so nothing that the sender's end sets off runs under it.
  dropped.reset();
  keep_history(std::move(list), ticket);
  if (ended) tray::take_tray_flash();
  emit_incoming_clear(session_id);
}

// The first answer takes the sender out of the state, so a second click, or an answer to an offer
// that is gone, finds null and does nothing. The sending happens outside the lock.
Task<void> lan_respond(Service service, std::string session_id, bool accept) {
  std::shared_ptr<AnswerSender> sender;
  {
    auto st = co_await service->state.lock();
    if (st->incoming && st->incoming->session_id == session_id) sender = std::exchange(st->answer, nullptr);
  }
  if (sender) sender->send(accept);
}

// Looks for the session among the outgoing first. An incoming one is either still waiting for an
// answer or already accepted, and the two are ended in different ways.
Task<void> lan_cancel(Service service, std::string session_id) {
  std::optional<LanPeer> peer;
  {
    auto st = co_await service->state.lock();
    if (st->outgoing && st->outgoing->session_id == session_id) peer = st->outgoing->peer;
  }
  if (peer) {
    {
      auto st = co_await service->state.lock();
      // Checked again because the lock was released in between. The flag is set before the notice
      // goes out, so the local side is told to stop without waiting for the peer.
      if (st->outgoing && st->outgoing->session_id == session_id) st->outgoing->cancel->store(true);
    }
    co_await send_cancel(peer->ip, peer->port, peer->id, session_id);
    co_return;
  }
  std::shared_ptr<AnswerSender> sender;
  bool found = false;
  {
    auto st = co_await service->state.lock();
    if (st->incoming && st->incoming->session_id == session_id) {
      found = true;
      st->incoming->cancelled->store(true);
      sender = std::exchange(st->answer, nullptr);
    }
  }
  // A sender still present means the offer was unanswered: sending false makes receive_offer clear
  // the session and answer 403. Without one, the offer was answered earlier and incoming_cancelled
  // does the clearing.
  if (found && sender) {
    sender->send(false);
    co_return;
  }
  co_await incoming_cancelled(service, session_id);
}

// Copies a received file into the shelf folder. Just the path is read under the lock; the copying
// runs on the blocking pool without it. An unknown id and a record without a saved file give the
// same error.
Task<common::Result<json::value>> lan_add_to_shelf(Service service, std::string transfer_id) {
  std::optional<std::string> path;
  {
    auto st = co_await service->state.lock();
    for (const auto& t : st->transfers)
      if (t.id == transfer_id) {
        path = t.path;
        break;
      }
  }
  if (!path) co_return common::fail("没有可放入的文件");
  auto copied = co_await on_blocking_pool([&path] { return files::copy_into_app_data(*path, "shelf", std::nullopt); });
  if (!copied) co_return common::fail(copied.error());
  co_return json::value(json::object{{"path", copied->path}, {"size", copied->size}, {"name", copied->name}});
}

common::Status lan_open_inbox() {
  Q_TRY(dir, lan_inbox_dir());
  auto opened = platform::open_folder(dir);
  if (!opened) return common::fail("无法打开文件夹: " + opened.error());
  return {};
}

}  // namespace lan
