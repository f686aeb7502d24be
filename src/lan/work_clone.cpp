/*
 * Fetches one shared work from a nearby device and unpacks it locally. clone_work finds the peer
 * and sends a request whose sink calls take_head for the status and length and take_piece for the
 * body; both record what happened in one Download, which clone_work owns and reads afterwards. The
 * archive is flushed and closed before extract_work_pack reads it on the blocking pool.
 * drop_folder undoes a download that broke off before the unpacking.
 */
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "common/guard.hpp"
#include "common/text.hpp"
#include "bridge/command.hpp"
#include "bridge/events.hpp"
#include "common/data_dir.hpp"
#include "common/os_error.hpp"
#include "lan/names.hpp"
#include "lan/pack_work.hpp"
#include "lan/pinned_client.hpp"
#include "lan/transfers.hpp"
#include "lan/work.hpp"

// Cloning a colleague's shared work: the pack is downloaded into a fresh lan-work/<uuid> with
// progress events, then unpacked on the blocking pool.
namespace lan {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Six hours, given to pinned_client where a catalog request gives its 8 seconds.
constexpr std::uint64_t kCloneSeconds = 21600;

// Shared by clone_work and the sink callbacks, which hold a plain pointer to it, so it must
// outlive the request. fd is -1 while no archive is open; code that closes it must put -1 back, or
// the destructor closes a number that may by then belong to another file.
struct Download {
  fs::path data_dir;
  fs::path folder;
  int fd = -1;
  unsigned status = 0;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  bool too_big = false;
  std::string failure;  // set when the folder or the archive could not be made
  ~Download() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns true only once the archive is open for take_piece. A status outside 200 to 299 creates
// no folder, which is why clone_work can return for those without cleaning up. total stays 0 when
// no length was sent.
bool take_head(Download* d, unsigned status, std::optional<std::uint64_t> length) {
  d->status = status;
  d->total = length.value_or(0);
  if (status < 200 || status > 299) return false;
  std::error_code ec;
  d->folder = d->data_dir / "lan-work" / new_uuid_v4();
  fs::create_directories(d->folder, ec);
  if (ec) {
    d->failure = common::os_error_text(ec);
    return false;
  }
  d->fd = ::open((d->folder / "pack.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (d->fd < 0) {
    d->failure = common::os_error_text(errno);
    return false;
  }
  return true;
}

// Counts a piece before writing it, so the limit applies to the bytes that arrive, not to the
// announced length. With a limit of 100 and 90 received, a piece of 20 fails at 110 and none of it
// is written; exactly 100 passes.
Task<common::Status> take_piece(Download* d, std::string_view piece) {
  d->received += piece.size();
  if (d->received > d->limit) {
    d->too_big = true;
    co_return common::fail(std::string(kWorkTooBig));
  }
  // write may take only part of the piece or be interrupted by a signal, so the loop continues
  // from done until everything is out.
  for (std::size_t done = 0; done < piece.size();) {
    const ssize_t n = ::write(d->fd, piece.data() + done, piece.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return common::fail(common::os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  bridge::emit_event("lan://work-progress", json::object{{"received", d->received}, {"total", d->total}, {"fileId", "work"}});
  co_return common::Status{};
}

Task<common::Result<PeerAnswer>> send_request(PinnedClient client, PeerRequest* req) {
  co_return co_await client.send(std::move(*req));
}

// Closes the archive and removes the work folder on the blocking pool; a failure to remove is ignored.
Task<void> drop_folder(Download* d) {
  if (d->fd >= 0) ::close(std::exchange(d->fd, -1));
  if (d->folder.empty()) co_return;
  const fs::path* folder = &d->folder;
  co_await on_blocking_pool([folder] {
    std::error_code ec;
    fs::remove_all(*folder, ec);
  });
}

}  // namespace

Task<common::Result<json::value>> clone_work(std::string peer_id, std::string kind, std::string remote_id) {
  auto service = lan_handle();
  if (!service) co_return common::fail(service.error());
  if (!parse_work_kind(kind)) co_return common::fail(std::string(kWorkNotFound));
  const auto peers = co_await snapshot_peers(*service);
  const auto peer = std::find_if(peers.begin(), peers.end(), [&](const LanPeer& p) { return p.id == peer_id; });
  // A peer that has left the snapshot and one that runs another program get the same answer.
  if (peer == peers.end() || peer->deviceModel != std::optional<std::string>("Quillomer"))
    co_return common::fail("对方不在线");
  auto client = pinned_client(common::lower_ascii(peer->id), kCloneSeconds);
  if (!client) co_return common::fail(client.error());
  auto dir = common::app_data_dir();
  if (!dir) co_return common::fail(dir.error());

  auto download = std::make_unique<Download>();
  Download* d = download.get();
  d->data_dir = *dir;
  d->limit = work_download_limit();
  PeerRequest req;
  req.host = peer->ip;
  req.port = peer->port ? peer->port : 53317;
  // remote_id can hold any text and has to be encoded; kind has passed parse_work_kind and goes in
  // as it is.
  req.target = "/api/quillomer/work/v1/pack?kind=" + kind + "&id=" + common::percent_encode(remote_id, /*keep_tilde=*/false);
  req.sink = PeerRequest::BodySink{[d](unsigned status, std::optional<std::uint64_t> length) { return take_head(d, status, length); },
                                   [d](std::string_view piece) { return take_piece(d, piece); }};
  PeerRequest* req_ptr = &req;
  auto answer = co_await send_request(*client, req_ptr);

  if (!answer) {
    // Every failed clone leaves no work folder behind.
    co_await drop_folder(d);
    co_return common::fail(answer.error());
  }
  const unsigned status = d->status;
  if (status == 413) co_return common::fail(std::string(kWorkTooBig));
  if (status == 404) co_return common::fail(std::string(kWorkNotFound));
  // A hidden peer answers 403, and the user is told the same as for a peer that is gone.
  if (status == 403) co_return common::fail("对方不在线");
  if (status < 200 || status > 299) co_return common::fail(fmt::format("下载失败 {}", status));
  if (!d->failure.empty()) {
    co_await drop_folder(d);
    co_return common::fail(d->failure);
  }
  // Both calls can report a write error that write itself did not, so they come before the
  // unpacking. errno is turned into text before drop_folder runs, as its calls may change it. When
  // fsync fails, close is skipped here and drop_folder does it.
  if (::fsync(d->fd) != 0 || ::close(std::exchange(d->fd, -1)) != 0) {
    const std::string why = common::os_error_text(errno);
    co_await drop_folder(d);
    co_return common::fail(why);
  }
  // unpack, peers and download stay in this suspended frame while the pool works, which keeps the
  // pointers in the lambda valid.
  struct Unpack {
    const Download* d;
    const LanPeer* peer;
  } unpack{d, &*peer};
  const Unpack* u = &unpack;
  // An unpacking task that ends abnormally leaves the folder and answers what ended it.
  std::exception_ptr failure;
  try {
    co_return co_await on_blocking_pool(
        [u] { return extract_work_pack(u->d->folder, u->d->folder / "pack.zip", u->peer->id, u->peer->alias); });
  } catch (...) {
    failure = std::current_exception();
  }
  common::log_exception("作品解包任务", failure);
  co_return common::fail(fmt::format("解包任务失败: {}", common::exception_text(failure)));
}

}  // namespace lan
