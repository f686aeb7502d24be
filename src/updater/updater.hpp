#pragma once
#include <boost/json/value.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

// The self-updater: one status record for the process, the background check and download with
// their retries, the install of a verified package, and the "update-progress" events.
namespace updater {

// Fired once to stop work: a download, or all of the updater's work when it goes. Waits and
// HTTP exchanges watching it end at once.
class CancelSignal {
 public:
  void fire();
  bool fired() const { return flag_.load(); }
  // Runs `action` once when fired, on the firing thread; when already fired, runs it now and
  // answers nullopt. Otherwise the answer is the id to forget it by.
  std::optional<std::uint64_t> on_fire(std::function<void()> action);
  void forget(std::uint64_t id);

 private:
  std::atomic<bool> flag_{false};
  std::mutex lock_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> actions_;
};

// --- what the platform component does --------------------------------------------------------

struct UpdateDescriptor {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};

struct UpdateError {
  // The three signature kinds are never retried and always read "安装包签名不对，已停止安装".
  enum class Kind { Other, Signature, SignatureBase64, SignatureUtf8 };
  Kind kind = Kind::Other;
  std::string text;  // the display text the wording works from
  bool is_signature() const { return kind != Kind::Other; }
};

struct DownloadHooks {
  std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_end;
  CancelSignal* cancel = nullptr;  // ends the download's exchange
};

using CheckResult = std::expected<std::optional<UpdateDescriptor>, UpdateError>;
using DownloadResult = std::expected<std::string, UpdateError>;

// Check, download (verified), install: the platform's part of updating. The check and the
// download are tasks that hold no thread while they wait on the network.
class Component {
 public:
  virtual ~Component() = default;
  // An update newer than the running version, none, or an error; `stop` fired ends the exchange.
  virtual common::Task<CheckResult> check(std::string endpoint, CancelSignal* stop = nullptr) = 0;
  // The package's bytes once verified against the descriptor's signature. `update` and `hooks`
  // stay alive while the task runs.
  virtual common::Task<DownloadResult> download(const UpdateDescriptor& update, const DownloadHooks& hooks) = 0;
  // Puts the package in place of the program; the caller ends the program afterwards.
  virtual std::expected<void, UpdateError> install(const UpdateDescriptor& update, const std::string& package) = 0;
};

// Everything the Linux component takes from outside; tests build their own.
struct LinuxConfig {
  std::string running_version;
  std::string public_key;  // Base64 of a minisign public-key file
  std::optional<std::string> ca_file;  // trusted instead of the system's store (test builds)
  std::vector<std::string> connect_to;
  std::chrono::milliseconds check_timeout{20000};
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds stall_timeout{30000};
  std::filesystem::path executable;  // the file an install replaces
};

// Production values: app::version(), the build's key, /proc/self/exe's target; a test build also
// reads QUILLOMER_TEST_CA_FILE.
LinuxConfig production_linux_config();
std::shared_ptr<Component> make_linux_component(LinuxConfig config);

// The platform key of the update endpoint on this machine ("linux-x86_64").
std::string platform_key();

// --- pieces with their own rules ---------------------------------------------------------------

// What the update endpoint answered, as the check's outcome: 204 is no update; another status
// outside 200-299, a body that is not a JSON object, or a missing version, package address or
// signature is an error; a version not newer than `running_version` is no update.
std::expected<std::optional<UpdateDescriptor>, UpdateError> read_manifest(long status, std::string_view body,
                                                                         std::string_view running_version);

// Minisign: the key file's and the signature file's texts, each as Base64 of the file.
std::expected<void, UpdateError> verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                                                 std::string_view data);

// Semantic Versioning with leading "v"s allowed.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::string build;
};
std::optional<Version> parse_version(std::string_view text);
bool version_is_newer(std::string_view a, std::string_view b);

std::string cut_error_text(std::string_view text);
std::string update_error_message(const UpdateError& error, bool during_download);

// The endpoint with its placeholders, or "本地模式没有更新地址" / "更新地址无效".
common::Result<std::string> update_endpoint(std::string_view service_base);

// Writes `package` beside `target` under a temporary name, makes it executable and moves it over
// `target`; the running program is never opened for writing. A folder that cannot be written
// answers "程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新"; nothing is left behind.
common::Status replace_executable(const std::filesystem::path& target, const std::string& package);

// --- the status record and its tasks ------------------------------------------------------------

struct Config {
  std::string service_base_url;
  std::string running_version;
  std::shared_ptr<Component> component;
  // The waits after failed attempts 1, 2 and 3.
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(45)};
  std::chrono::milliseconds event_interval{100};
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(const boost::json::value&)> emit;
  // Ends the program after an install now (the shell's exit; the new file starts after it).
  std::function<void(const std::filesystem::path&)> restart;
  std::filesystem::path executable;
};

// The updater's tasks (a check and the download it starts) run on the shared run time's blocking
// pool, holding no thread while they wait (on the network or between attempts), and belong to the updater: destroying it stops them (a wait between attempts or a download
// ends at once) and waits for them to end; none emits after that. At quit the process ends without
// destroying it, so nothing waits there.
class Updater {
 public:
  explicit Updater(Config config);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  boost::json::value update_state();
  boost::json::value update_clear_error();
  // Holds no thread while it waits; the updater outlives it.
  common::Task<common::Result<boost::json::value>> update_check();
  common::Result<boost::json::value> update_download();
  common::Result<boost::json::value> update_cancel();
  common::Result<boost::json::value> update_install_now();
  // app_quit's share: installs a held package without restarting; the worded error when it failed.
  std::optional<std::string> install_at_quit();

  // Whether a check task runs (tests wait for it).
  bool checking();
  // Blocks until no task of this updater runs (tests).
  void wait_for_tasks();
  const Config& config() const { return config_; }

 private:
  struct Pending {
    UpdateDescriptor update;
    std::string package;
  };
  enum class Phase { Idle, Downloading, Ready, Error };

  boost::json::value snapshot_locked(bool raise);
  void emit(const boost::json::value& snapshot);
  bool local_mode() const;
  common::Task<void> run_update_task(std::string endpoint, std::uint64_t generation);
  common::Task<void> run_download(UpdateDescriptor update, std::uint64_t generation, std::shared_ptr<CancelSignal> cancel);
  std::chrono::milliseconds wait_after(int attempt) const;
  void start_task(common::Task<void> work);

  Config config_;
  std::mutex lock_;
  Phase phase_ = Phase::Idle;
  std::string version_;
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> total_;
  std::string error_;
  std::uint64_t seq_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<CancelSignal> cancel_;
  std::optional<Pending> pending_;
  bool checking_ = false;

  // The running tasks; `stop_` fires when the updater goes.
  std::mutex tasks_lock_;
  std::condition_variable tasks_done_;
  int running_ = 0;
  std::atomic<bool> closing_{false};
  CancelSignal stop_;
};

// The process-wide updater, built on first use from the program's settings.
std::shared_ptr<Updater> instance();
void set_instance(std::shared_ptr<Updater> next);  // tests; nullptr goes back to the production one

// The file main starts once the shell has let go of the program (after an install now).
std::optional<std::filesystem::path> take_relaunch();

// update_state, update_clear_error, update_check, update_download, update_cancel,
// update_install_now; and app_quit's installer.
void register_commands(bridge::CommandTable& table);

}  // namespace updater
