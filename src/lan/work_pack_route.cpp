// GET /api/quillomer/work/v1/pack: packs one shared work into lan-work/out-<uuid>.zip on the
// blocking pool and streams the archive back. The archive is removed once its body has gone out
// or was dropped, and after a failed packing, so repeated requests cannot fill the disk.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "common/data_dir.hpp"
#include "common/guard.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "lan/async.hpp"
#include "lan/transfers.hpp"
#include "lan/work.hpp"
#include "lan/work_catalog.hpp"

namespace lan {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The served archive: read piece by piece, closed and deleted when the body ends either way.
class ArchiveBody : public http::BodySource {
 public:
  ArchiveBody(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~ArchiveBody() override { release(); }

  common::Result<std::size_t> read(char* into, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, into, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return common::fail(common::os_error_text(errno));
    }
  }
  void finished(bool) override { release(); }

 private:
  void release() {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    remove_quietly(path_);
  }

  int fd_;
  fs::path path_;
};

// Removes the archive of a request unless its body took it over.
struct ArchiveGuard {
  fs::path path;
  ~ArchiveGuard() {
    if (!path.empty()) remove_quietly(path);
  }
};

struct PackJob {
  fs::path data_dir;
  WorkKind kind;
  std::string id;
  fs::path out;
};

// The packer on the blocking pool; an exception in it is a failed packing task, not a lost thread.
common::Status run_pack(const PackJob* job) {
  try {
    return pack_work(job->data_dir, job->kind, job->id, job->out);
  } catch (const std::exception& e) {
    return common::fail(std::string("打包任务失败: ") + e.what());
  } catch (...) {
    return common::fail(std::string("打包任务失败"));
  }
}

http::Response packer_refusal(const std::string& text) {
  if (text.find("太大") != std::string::npos) return error_response(413, kWorkTooBig);
  if (text.find("没有") != std::string::npos) return error_response(404, kWorkNotFound);
  return error_response(500, text);
}

Task<void> pack_task(Service service, http::ExchangePtr exchange) {
  if (!co_await is_visible(service)) {
    exchange->respond(error_response(403, "已隐身，未接收"));
    co_return;
  }
  const http::Request& req = exchange->request();
  const auto kind = parse_work_kind(req.field("kind"));
  if (!kind) {
    exchange->respond(error_response(400, kWorkNotFound));
    co_return;
  }
  // Blank ids are refused without reading the documents; any other id is looked up as sent.
  if (common::trim_unicode_space(req.field("id")).empty()) {
    exchange->respond(error_response(404, kWorkNotFound));
    co_return;
  }
  auto dir = common::app_data_dir();
  if (!dir) {
    exchange->respond(error_response(500, dir.error()));
    co_return;
  }
  if (!find_work(*dir, *kind, req.field("id"))) {
    exchange->respond(error_response(404, kWorkNotFound));
    co_return;
  }
  PackJob job{*dir, *kind, std::string(req.field("id")), *dir / "lan-work" / ("out-" + new_uuid_v4() + ".zip")};
  ArchiveGuard guard{job.out};
  const PackJob* j = &job;
  const common::Status packed = co_await on_blocking_pool([j] { return run_pack(j); });
  if (!packed) {
    exchange->respond(packer_refusal(packed.error()));
    co_return;
  }
  const int fd = ::open(job.out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    exchange->respond(error_response(500, common::os_error_text(errno)));
    co_return;
  }
  auto body = std::make_shared<ArchiveBody>(fd, std::move(guard.path));
  guard.path.clear();
  exchange->respond(http::Response{200, {{"Content-Type", "application/zip"}}, {}, std::move(body)});
}

}  // namespace

void get_work_pack(Service service, http::ExchangePtr exchange) {
  asio::co_spawn(common::runtime().io(), pack_task(std::move(service), exchange), [exchange](std::exception_ptr e) {
    if (e) {
      common::log_exception("邻座打包请求", e);
      exchange->respond(http::Response::empty(500));
    }
  });
}

}  // namespace lan
