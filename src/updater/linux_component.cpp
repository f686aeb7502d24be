// The Linux self-updater: the manifest and the package over https only, the package checked with
// minisign, and the program's own executable replaced in place.
#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/settings.hpp"
#include "common/http.hpp"
#include "common/task.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace json = boost::json;

// Names this build's entry in the `platforms` object of the release JSON. check() splits it at the
// first "-", so "linux-x86_64" fills {{target}} with "linux" and {{arch}} with "x86_64"; a new key
// must keep that shape.
std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

namespace {

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

UpdateError other(std::string text) { return UpdateError{UpdateError::Kind::Other, std::move(text)}; }

std::string describe(const common::HttpError& e) {
  std::string text = e.message;
  for (const auto& c : e.causes) text += ": " + c;
  if (e.kind == common::HttpError::Kind::Timeout && text.find("timed out") == std::string::npos) text += " (timed out)";
  return text;
}

const char kNotWritable[] = "程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新";

class LinuxComponent final : public Component {
 public:
  explicit LinuxComponent(LinuxConfig config) : config_(std::move(config)) {}

  common::Task<CheckResult> check(std::string endpoint, CancelSignal* stop) override {
    auto key = platform_key();
    std::string os = key.substr(0, key.find('-')), arch = key.substr(key.find('-') + 1);
    std::string url = replace_all(replace_all(endpoint, "{{target}}", os), "{{arch}}", arch);
    if (!url.starts_with("https://"))
      co_return std::unexpected(other("insecure transport: the update endpoint must be an https address"));
    common::HttpClient client(options(config_.check_timeout, std::nullopt));
    common::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    // exchange() takes its arguments by reference; client, request and hooks are locals of this
    // coroutine and so stay alive until the co_await is over.
    const common::StreamHooks none;
    auto answer = co_await exchange(client, request, none, stop);
    if (!answer) co_return std::unexpected(other(describe(answer.error())));
    co_return read_manifest(answer->status, answer->body, config_.running_version);
  }

  // Gathers the package in memory and returns it only once its signature holds, so the bytes
  // install() later writes are the very bytes that were checked. Each call starts from an empty
  // buffer; nothing is resumed. `update` and `hooks` are references used across a suspension, so
  // the caller must keep both until the task ends.
  common::Task<DownloadResult> download(const UpdateDescriptor& update, const DownloadHooks& hooks) override {
    if (!update.url.starts_with("https://"))
      co_return std::unexpected(other("insecure transport: the package address must be an https address"));
    // No time-out for the whole download (it may be large), but one for a stalled connection.
    common::HttpClient client(options(std::nullopt, config_.stall_timeout));
    common::HttpRequest request;
    request.url = update.url;
    request.headers = {{"Accept", "application/octet-stream"},
                       {"User-Agent", "quillomer-updater/" + config_.running_version}};
    std::string bytes;
    long status = 0;
    std::optional<std::uint64_t> total;
    common::StreamHooks stream;
    stream.on_status = [&](long s, const std::vector<std::pair<std::string, std::string>>& headers) {
      status = s;
      for (const auto& [k, v] : headers)
        if (k == "content-length") {
          char* end = nullptr;
          auto n = std::strtoull(v.c_str(), &end, 10);
          if (end && *end == '\0' && !v.empty()) total = n;
        }
      // The length is the server's claim: it sizes the buffer only up to a bound, and only for
      // the package itself (an error page's body is not kept).
      constexpr std::uint64_t kMostReserved = 256ull << 20;
      // A claim of 1 GiB reserves 256 MiB; the buffer grows past that only as bytes really arrive.
      // `total` itself goes to the progress hook unclamped.
      if (total && s >= 200 && s <= 299) bytes.reserve(static_cast<std::size_t>(std::min(*total, kMostReserved)));
    };
    stream.on_data = [&](std::string_view piece) {
      if (status < 200 || status > 299) return true;  // an error page: read, not kept
      bytes.append(piece);
      if (hooks.on_chunk) hooks.on_chunk(piece.size(), total);
      return true;
    };
    auto answer = co_await exchange(client, request, stream, hooks.cancel);
    if (!answer) co_return std::unexpected(other("download failed: " + describe(answer.error())));
    if (status < 200 || status > 299)
      co_return std::unexpected(other("download failed with status " + std::to_string(status)));
    // Called before the signature check, so it means that all bytes have arrived, not that the
    // package is good.
    if (hooks.on_end) hooks.on_end();
    auto verified = verify_minisign(config_.public_key, update.signature, bytes);
    if (!verified) co_return std::unexpected(verified.error());
    co_return bytes;
  }

  // One exchange, cut short when `stop` fires (at once if it already has).
  static common::Task<common::HttpResult> exchange(const common::HttpClient& client, const common::HttpRequest& request,
                                                   const common::StreamHooks& hooks, CancelSignal* stop) {
    // Set only when the action was really stored. With a signal that had already fired, on_fire
    // runs the cancel at once and returns no id, so there is nothing to forget.
    std::optional<std::uint64_t> watch;
    auto answer = co_await common::send_async(client, request, hooks, [&](std::shared_ptr<common::HttpExchange> started) {
      if (stop) watch = stop->on_fire([started] { started->cancel(); });
    });
    if (watch) stop->forget(*watch);
    co_return answer;
  }

  std::expected<void, UpdateError> install(const UpdateDescriptor&, const std::string& package) override {
    auto replaced = replace_executable(config_.executable, package);
    if (!replaced) return std::unexpected(other(replaced.error()));
    return {};
  }

 private:
  common::HttpClientOptions options(std::optional<std::chrono::milliseconds> total,
                                    std::optional<std::chrono::milliseconds> stall) const {
    common::HttpClientOptions o;
    o.total_timeout = total;
    o.connect_timeout = config_.connect_timeout;
    o.read_timeout = stall;
    o.https_only = true;
    o.ca_file = config_.ca_file;
    o.connect_to = config_.connect_to;
    o.max_idle_connections = 1;
    return o;
  }

  LinuxConfig config_;
};

}  // namespace

std::expected<std::optional<UpdateDescriptor>, UpdateError> read_manifest(long status, std::string_view body,
                                                                         std::string_view running_version) {
  if (status == 204) return std::optional<UpdateDescriptor>();
  if (status < 200 || status > 299)
    return std::unexpected(
        other("could not fetch a valid release JSON from the remote (status " + std::to_string(status) + ")"));
  json::error_code ec;
  json::value manifest = json::parse(body, ec);
  if (ec || !manifest.is_object()) return std::unexpected(other("the release JSON could not be deserialized"));
  const auto& o = manifest.get_object();
  const auto* version = o.if_contains("version");
  if (!version || !version->is_string()) return std::unexpected(other("the `version` field was not set on the updater response"));
  // Fields come from the top level unless there is a `platforms` object; then only this build's
  // entry counts, and a missing entry is an error rather than a fall-back to the top level.
  const json::object* source = &o;
  if (const auto* platforms = o.if_contains("platforms"); platforms && platforms->is_object()) {
    const std::string key = platform_key();
    const auto* mine = platforms->get_object().if_contains(key);
    if (!mine || !mine->is_object()) return std::unexpected(other("target not found in the release JSON: " + key));
    source = &mine->get_object();
  }
  const auto* url_field = source->if_contains("url");
  if (!url_field || !url_field->is_string()) return std::unexpected(other("the `url` field was not set on the updater response"));
  const auto* signature = source->if_contains("signature");
  if (!signature || !signature->is_string())
    return std::unexpected(other("the `signature` field was not set on the updater response"));
  std::string found(version->get_string());
  // Compared last, so a manifest without url or signature is an error even when its version is not
  // newer.
  if (!version_is_newer(found, running_version)) return std::optional<UpdateDescriptor>();
  return std::optional<UpdateDescriptor>(
      UpdateDescriptor{found, std::string(url_field->get_string()), std::string(signature->get_string())});
}

// Writes the package beside the target and renames it over the target. Until the rename the old
// program is untouched, and a failure on the way removes the temporary file.
common::Status replace_executable(const std::filesystem::path& target, const std::string& package) {
  const std::filesystem::path folder = target.parent_path();
  // The temporary file is in the target's own folder, since rename() works only within one file
  // system. For "/opt/app/tool" the pattern is "/opt/app/.tool.update-XXXXXX", and mkstemp writes
  // the real letters over the X's.
  std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS) return common::fail(kNotWritable);
    return common::fail(std::string("安装更新失败: ") + std::strerror(e));
  }
  const std::filesystem::path temp = pattern;
  // Takes the error number by value, because close() and unlink() may change errno before the text
  // is made.
  auto give_up = [&](int e) -> common::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    if (e == EACCES || e == EPERM || e == EROFS) return common::fail(kNotWritable);
    return common::fail(std::string("安装更新失败: ") + std::strerror(e));
  };
  // write() may take fewer bytes than asked, so the loop goes on from `at`; an EINTR only repeats
  // the call.
  for (size_t at = 0; at < package.size();) {
    ssize_t n = ::write(fd, package.data() + at, package.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    at += static_cast<size_t>(n);
  }
  // The data must be on disk before the name points to it, or a crash could leave an empty
  // program. mkstemp creates the file with mode 0600, so the execute bits have to be set.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    // Linux releases the descriptor even when close() fails, so give_up must not close it again.
    fd = -1;
    return give_up(errno);
  }
  fd = -1;
  // A rename swaps the name only: the running program keeps its old file until it ends.
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);
  // Makes the rename itself last through a crash. The new program is already in place, so a
  // failure here is not reported.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

LinuxConfig production_linux_config() {
  LinuxConfig c;
  c.running_version = app::version();
  c.public_key = app::updater_pubkey();
  std::error_code ec;
  // Resolved before any install: once the file is replaced, /proc/self/exe names the deleted old
  // one. With `ec` a failure gives an empty path instead of an exception.
  c.executable = std::filesystem::canonical("/proc/self/exe", ec);
#ifdef QUILLOMER_TESTING
  if (const char* ca = std::getenv("QUILLOMER_TEST_CA_FILE"); ca && *ca) c.ca_file = ca;
#endif
  return c;
}

std::shared_ptr<Component> make_linux_component(LinuxConfig config) {
  return std::make_shared<LinuxComponent>(std::move(config));
}

}  // namespace updater
