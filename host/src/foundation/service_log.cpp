#include "foundation/service_log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "foundation/layout.hpp"
#include "platform/platform.hpp"

namespace service_log {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Record.
constexpr std::string_view component_name = "service";
constexpr std::size_t max_message_bytes = 1'024;
constexpr std::string_view truncated_suffix = "...[truncated]";

// Log directory.
constexpr std::string_view log_name_tail = layout::service_log_name;
constexpr std::size_t log_name_separator_index = 17;
constexpr ::mode_t private_file_mode = 0600;
constexpr std::uint64_t seconds_per_hour = 3'600;

// Reload logs of a Service self-update.
using layout::reload_log_prefix;
using layout::reload_log_suffix;
constexpr std::chrono::seconds reload_log_always_kept_age{30};
constexpr std::chrono::seconds reload_log_max_age{604'800};  // 7 days
constexpr std::size_t reload_log_max_files = 10;
constexpr std::uint64_t reload_log_max_bytes = 10'000'000;

// Maintenance thread.
constexpr std::string_view maintenance_thread_name = "service-log-maintenance";
// The maintenance thread is woken by a stop request; a pass over the log
// directory is short.
constexpr std::chrono::milliseconds maintenance_join_timeout{5'000};
constexpr std::chrono::seconds maintenance_interval{60};

constexpr std::string_view panic_category = "panic";
constexpr std::string_view panic_prefix = "Service panic: ";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Closing a descriptor releases any advisory lock taken through it.
using kestrune::UniqueFd;

bool write_all(int fd, std::string_view bytes) { return kestrune::write_all_errno(fd, bytes).has_value(); }

bool flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint8_t level_rank(Level level) { return static_cast<std::uint8_t>(level); }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  std::unreachable();
}

Level minimum_level(std::string_view text) {
  if (text == "debug") return Level::debug;
  if (text == "warn") return Level::warn;
  if (text == "error") return Level::error;
  return Level::info;
}

// The category table: what a record says beyond its source.
struct CategoryFields {
  std::string_view event;
  std::string_view operation;
  std::string_view reason;
  std::optional<std::string_view> error_code;
};

CategoryFields category_fields(Level level, std::string_view category) {
  const bool warning = level_rank(level) >= level_rank(Level::warn);
  if (category == panic_category) return {"service.panic", "panic_hook", "service_panic", "service_panic"};
  if (category == "agent_upgrade") {
    if (warning) return {"service.agent_upgrade", "agent_upgrade", "agent_upgrade_warning", "service_agent_upgrade_warning"};
    return {"service.agent_upgrade", "agent_upgrade", "agent_upgrade_event", std::nullopt};
  }
  if (warning) return {"service.lifecycle", category, "service_warning", "service_lifecycle_warning"};
  return {"service.lifecycle", category, "service_event", std::nullopt};
}

std::string format_time(system_clock::time_point time) {
  const internal::UtcParts p = internal::utc_parts(time);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
  return buf;
}

// One serialised record with its line feed.
std::string build_record(Level level, std::string_view category, std::string_view message,
                         system_clock::time_point time) {
  const CategoryFields fields = category_fields(level, category);
  kestrune::json::Value record = kestrune::json::Value::object();
  record["component"] = component_name;
  if (fields.error_code) record["error_code"] = *fields.error_code;
  record["event"] = fields.event;
  record["level"] = level_name(level);
  record["message"] = internal::sanitize_line(message);
  record["operation"] = fields.operation;
  record["reason"] = fields.reason;
  record["source"] = category;
  record["time"] = format_time(time);
  std::string line = kestrune::json::dump(record);
  line.push_back('\n');
  return line;
}

// Process-wide counter that keeps file names unique within a process.
std::atomic<std::uint64_t> rotation_seq{0};

std::string new_log_file_name(system_clock::time_point now) {
  const auto since_epoch = std::max(now.time_since_epoch(), system_clock::duration::zero());
  const auto nanos = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const internal::UtcParts p = internal::utc_parts(now);
  const auto seq = static_cast<unsigned long long>(rotation_seq.fetch_add(1) + 1);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u_%02u%02u%02u_%llu_%llu_%s.log", p.year, p.month, p.day, p.hour,
                p.minute, p.second, nanos, seq, component_name.data());
  return buf;
}

// Creates a fresh log file, shared-locked while it stays open, and points
// `service.log` at it.
kestrune::Result<UniqueFd> open_new_log_file(const fs::path& dir) {
  const std::string name = new_log_file_name(kestrune::real_time().wall());
  const fs::path path = dir / name;
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file_mode));
  if (file.get() < 0) return kestrune::fail(kestrune::sys_failure("open Service log file", errno));
  // Best effort: the mode was asked for at creation, and the shared lock only
  // protects the file from other processes' retention passes.
  (void)::fchmod(file.get(), private_file_mode);
  (void)flock_retrying(file.get(), LOCK_SH);

  const fs::path temp_link = layout::service_log_link_temp(dir);
  (void)::unlink(temp_link.c_str());
  if (::symlink(name.c_str(), temp_link.c_str()) != 0)
    return kestrune::fail(kestrune::sys_failure("create Service latest log symlink", errno));
  if (::rename(temp_link.c_str(), layout::service_log_link(dir).c_str()) != 0) {
    const int err = errno;
    (void)::unlink(temp_link.c_str());
    return kestrune::fail(kestrune::sys_failure("update Service latest log symlink", err));
  }
  return file;
}

// The exclusive lock that keeps retention passes of every process using
// the directory apart. Held only while rotating and pruning, always after
// the writer lock.
kestrune::Result<UniqueFd> take_retention_lock(const fs::path& dir) {
  const fs::path path = layout::retention_lock(dir);
  // Never through a link: the mode change below must not reach another file.
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, private_file_mode));
  if (lock.get() < 0) return kestrune::fail(kestrune::sys_failure("open log retention lock", errno));
  (void)::fchmod(lock.get(), private_file_mode);
  if (!flock_retrying(lock.get(), LOCK_EX)) return kestrune::fail(kestrune::sys_failure("lock log retention", errno));
  return lock;
}

// Deletes a regular file only when no process holds a lock on it. Every
// log file in use keeps a shared lock, so a file another daemon still
// writes survives.
bool remove_if_unlocked(const fs::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

struct ListedFile {
  fs::path path;
  std::uint64_t size;
  fs::file_time_type modified;
};

fs::file_time_type unix_epoch_file_time() {
  return fs::file_time_type::clock::from_sys(system_clock::time_point{});
}

// The regular files (not followed through links) of `dir` whose name passes
// `keep`; entries that cannot be examined are skipped, and an unreadable
// directory yields nothing.
template <class Keep>
std::vector<ListedFile> list_regular_files(const fs::path& dir, Keep keep) {
  std::vector<ListedFile> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!keep(kestrune::text::utf8_lossy(entry.path().filename().native()))) continue;
    std::error_code entry_ec;
    if (entry.symlink_status(entry_ec).type() != fs::file_type::regular || entry_ec) continue;
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    fs::file_time_type modified = entry.last_write_time(entry_ec);
    if (entry_ec) modified = unix_epoch_file_time();
    files.push_back({entry.path(), static_cast<std::uint64_t>(size), modified});
  }
  return files;
}

// The oldest time a service log may have; none when it cannot be expressed.
std::optional<fs::file_time_type> retention_cutoff(std::uint64_t retention_hours) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  using FileDuration = fs::file_time_type::duration;
  const fs::file_time_type now = fs::file_time_type::clock::now();
  // Whole seconds keep every step below far from the limits of the clock's
  // 64-bit tick count.
  const std::int64_t max_seconds = duration_cast<seconds>(FileDuration::max()).count();
  if (retention_hours > static_cast<std::uint64_t>(max_seconds) / seconds_per_hour) return std::nullopt;
  const seconds span{static_cast<std::int64_t>(retention_hours * seconds_per_hour)};
  const std::int64_t now_seconds = duration_cast<seconds>(now.time_since_epoch()).count();
  const std::int64_t min_seconds = duration_cast<seconds>(fs::file_time_type::min().time_since_epoch()).count();
  if (now_seconds <= min_seconds + span.count()) return std::nullopt;
  return now - duration_cast<FileDuration>(span);
}

// Deletes service log files, oldest first, while the directory holds more
// than max_total_bytes (with `reserve` bytes about to be written), and every
// file older than the retention period. Files in use stay, and stay counted.
void enforce_service_retention(const settings::ResolvedLogSettings& settings, std::uint64_t reserve) {
  std::vector<ListedFile> files = list_regular_files(settings.dir, internal::is_service_log_name);
  std::uint64_t total = 0;
  for (const ListedFile& f : files) total = saturating_add(total, f.size);
  std::stable_sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path.native() < b.path.native();
  });
  const std::optional<fs::file_time_type> cutoff = retention_cutoff(settings.retention_hours);
  for (const ListedFile& f : files) {
    const bool over_budget = saturating_add(total, reserve) > settings.max_total_bytes;
    const bool too_old = cutoff && f.modified < *cutoff;
    if (!over_budget && !too_old) continue;
    if (remove_if_unlocked(f.path)) total -= std::min(total, f.size);
  }
}

void cleanup_legacy_files(const fs::path& data_root, const fs::path& log_dir) {
  for (std::string_view name : layout::legacy_data_root_logs) (void)remove_if_unlocked(data_root / name);
  for (std::string_view name : layout::legacy_log_dir_logs) (void)remove_if_unlocked(log_dir / name);
}

bool is_reload_log_name(std::string_view name) {
  return name.size() >= reload_log_prefix.size() + reload_log_suffix.size() && name.starts_with(reload_log_prefix) &&
         name.ends_with(reload_log_suffix);
}

}  // namespace

// The current file of a logger.
struct WriterState {
  UniqueFd file;
  steady_clock::time_point opened_at;
  std::uint64_t bytes = 0;  // saturating

  void replace(UniqueFd next) {
    file = std::move(next);
    opened_at = steady_clock::now();
    bytes = 0;
  }
};

class ServiceLogger {
 public:
  ServiceLogger(fs::path data_root, settings::ResolvedLogSettings settings, Level minimum, UniqueFd file)
      : data_root_(std::move(data_root)),
        settings_(std::move(settings)),
        minimum_(minimum),
        writer_(std::in_place, WriterState{std::move(file), steady_clock::now(), 0}) {}

  static kestrune::Result<std::shared_ptr<ServiceLogger>> open(const fs::path& data_root,
                                                               const settings::ResolvedLogSettings& settings) {
    const fs::path& dir = settings.dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return kestrune::fail(kestrune::sys_failure("create Service log directory", ec.value()));
    const Level minimum = minimum_level(settings.level);
    auto retention_lock = take_retention_lock(dir);
    if (!retention_lock) return kestrune::fail(std::move(retention_lock.error()));
    auto file = open_new_log_file(dir);
    if (!file) return kestrune::fail(std::move(file.error()));
    enforce_service_retention(settings, 0);
    return std::make_shared<ServiceLogger>(data_root, settings, minimum, std::move(*file));
  }

  [[nodiscard]] bool accepts(Level level) const { return level_rank(level) >= level_rank(minimum_); }
  [[nodiscard]] const fs::path& log_dir() const { return settings_.dir; }
  [[nodiscard]] const fs::path& data_root() const { return data_root_; }

  // Appends one serialised record, rotating first when the current file is
  // full or old enough.
  void append(std::string_view record) {
    auto writer = writer_.lock();
    if (writer.poisoned()) return;
    WriterState& state = *writer;
    const std::uint64_t length = record.size();
    const bool full = state.bytes > 0 && saturating_add(state.bytes, length) > settings_.max_file_bytes;
    if (full || aged(state)) rotate(state, length);
    if (write_all(state.file.get(), record)) state.bytes = saturating_add(state.bytes, length);
  }

  // Rotates an aged file and prunes the directory, then thins the reload
  // logs and removes the output files of earlier versions.
  void maintain_once() {
    {
      auto writer = writer_.lock();
      if (writer.poisoned()) return;
      if (auto retention_lock = take_retention_lock(log_dir())) {
        WriterState& state = *writer;
        if (aged(state)) {
          if (auto next = open_new_log_file(log_dir())) state.replace(std::move(*next));
        }
        enforce_service_retention(settings_, 0);
      }
    }
    cleanup_service_reload_logs(log_dir());
    cleanup_legacy_files(data_root_, log_dir());
  }

 private:
  [[nodiscard]] bool aged(const WriterState& state) const {
    return steady_clock::now() - state.opened_at >= settings_.rotation_interval;
  }

  void rotate(WriterState& state, std::uint64_t reserve) {
    auto retention_lock = take_retention_lock(log_dir());
    if (!retention_lock) return;
    auto next = open_new_log_file(log_dir());
    if (!next) return;
    state.replace(std::move(*next));
    enforce_service_retention(settings_, reserve);
  }

  const fs::path data_root_;
  const settings::ResolvedLogSettings settings_;
  const Level minimum_;
  // Serialises rotation, pruning and writing; taken before the retention lock.
  kestrune::Guarded<WriterState> writer_;
};

namespace {

using LoggerSlot = kestrune::Guarded<std::shared_ptr<ServiceLogger>>;

// The installed logger read by every emit. Never destroyed, so that threads
// still logging while the process exits find it intact.
LoggerSlot& global_logger() {
  static auto* slot = new LoggerSlot();
  return *slot;
}

std::shared_ptr<ServiceLogger> installed_logger() {
  auto slot = global_logger().lock();
  if (slot.poisoned()) return nullptr;
  return *slot;
}

// One maintenance pass a period, the first a period after start: an idle
// daemon is not woken in between.
void maintenance_pass(const std::shared_ptr<ServiceLogger>& logger) {
  platform::set_current_thread_name(maintenance_thread_name);
  logger->maintain_once();
}

std::string demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && readable != nullptr ? readable : name;
  std::free(readable);
  return text;
}

// The text the C++ runtime itself prints when it terminates.
std::string describe_termination() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  std::string text = "terminate called after throwing an instance of '";
  const std::type_info* type = abi::__cxa_current_exception_type();
  text += type != nullptr ? demangled(type->name()) : "unknown";
  text += "'";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    text += "\n  what():  ";
    text += e.what();
  } catch (...) {
  }
  return text;
}

std::atomic<bool> panic_hook_installed{false};
std::atomic<std::terminate_handler> previous_terminate_handler{nullptr};

[[noreturn]] void on_terminate() {
  try {
    emit(Level::error, panic_category, internal::sanitize_line(std::string(panic_prefix) + describe_termination()));
  } catch (...) {
  }
  if (const std::terminate_handler previous = previous_terminate_handler.load()) previous();
  std::abort();
}

void install_panic_hook() {
  if (panic_hook_installed.exchange(true)) return;
  previous_terminate_handler.store(std::set_terminate(on_terminate));
}

}  // namespace

ServiceLogGuard::ServiceLogGuard(std::shared_ptr<ServiceLogger> logger, kestrune::PeriodicWorker maintenance)
    : logger_(std::move(logger)), maintenance_(std::move(maintenance)) {}

ServiceLogGuard::ServiceLogGuard(ServiceLogGuard&& other) noexcept
    : logger_(std::move(other.logger_)), maintenance_(std::move(other.maintenance_)) {}

ServiceLogGuard::~ServiceLogGuard() {
  if (!logger_) return;
  {
    auto slot = global_logger().lock();
    // A logger installed by a later init stays.
    if (!slot.poisoned() && *slot == logger_) slot->reset();
  }
  (void)maintenance_.stop(std::chrono::steady_clock::now() + maintenance_join_timeout);
}

kestrune::Result<ServiceLogGuard> init(const fs::path& data_root, const settings::ResolvedLogSettings& settings) {
  auto opened = ServiceLogger::open(data_root, settings);
  if (!opened) return kestrune::fail(std::move(opened.error()));
  std::shared_ptr<ServiceLogger> logger = std::move(*opened);
  {
    auto slot = global_logger().lock();
    if (!slot.poisoned()) *slot = logger;
  }
  install_panic_hook();
  cleanup_legacy_files(data_root, logger->log_dir());
  cleanup_service_reload_logs(logger->log_dir());
  // Without maintenance the log still works; rotation by size and age still
  // happens as records are written.
  auto maintenance =
      kestrune::PeriodicWorker::start(std::string(maintenance_thread_name), maintenance_interval,
                                      kestrune::PeriodicWorker::First::after_period, [logger] { maintenance_pass(logger); });
  return ServiceLogGuard(std::move(logger), maintenance ? std::move(*maintenance) : kestrune::PeriodicWorker());
}

void emit(Level level, std::string_view category, std::string_view message) noexcept {
  try {
    const std::shared_ptr<ServiceLogger> logger = installed_logger();
    if (!logger) {
      // Programs without a logger keep only warnings and errors, on
      // standard error, exactly as passed.
      if (level_rank(level) < level_rank(Level::warn)) return;
      std::string line(message);
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    if (!logger->accepts(level)) return;
    // Built before the writer lock is taken, so that slow formatting never
    // holds up other threads.
    const std::string record = build_record(level, category, message, kestrune::real_time().wall());
    logger->append(record);
  } catch (...) {
    // Logging never fails its caller; a record that cannot be written is lost.
  }
}

std::string record_line(Level level, std::string_view category, std::string_view message) {
  return build_record(level, category, message, system_clock::now());
}

bool installed() noexcept {
  try {
    return installed_logger() != nullptr;
  } catch (...) {
    return false;
  }
}

void cleanup_service_reload_logs(const fs::path& dir) noexcept {
  try {
    std::vector<ListedFile> files = list_regular_files(dir, is_reload_log_name);
    std::stable_sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
      if (a.modified != b.modified) return a.modified > b.modified;
      return a.path.native() > b.path.native();
    });
    const fs::file_time_type now = fs::file_time_type::clock::now();
    std::size_t kept_files = 0;
    std::uint64_t kept_bytes = 0;
    for (const ListedFile& f : files) {
      // A file modified in the future counts as just written.
      const auto age = std::max(now - f.modified, fs::file_time_type::duration::zero());
      const bool keep = age < reload_log_always_kept_age ||
                        (age <= reload_log_max_age && kept_files < reload_log_max_files &&
                         saturating_add(kept_bytes, f.size) <= reload_log_max_bytes);
      if (keep) {
        ++kept_files;
        kept_bytes = saturating_add(kept_bytes, f.size);
      } else {
        (void)remove_if_unlocked(f.path);
      }
    }
  } catch (...) {
    // Thinning is best effort; whatever was not deleted stays.
  }
}

namespace internal {

std::string sanitize_line(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), max_message_bytes + truncated_suffix.size()));
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = kestrune::text::decode_at(text, i, len);
    i += len;
    if (kestrune::text::is_control(c) || kestrune::text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    append_utf8(out, c);
  }
  if (out.size() > max_message_bytes) {
    std::size_t cut = max_message_bytes;
    while (cut > 0 && is_continuation_byte(out[cut])) --cut;
    out.resize(cut);
    out += truncated_suffix;
  }
  return out;
}

bool is_service_log_name(std::string_view name) {
  const std::size_t rest_start = log_name_separator_index + 1;
  if (name.size() <= rest_start || name[log_name_separator_index] != '_' || is_continuation_byte(name[rest_start]))
    return false;
  const std::string_view rest = name.substr(rest_start);
  if (rest == log_name_tail) return true;
  if (!rest.ends_with(log_name_tail)) return false;
  const std::string_view numbers = rest.substr(0, rest.size() - log_name_tail.size());
  // "<digits>_<digits>_"
  if (!numbers.ends_with('_')) return false;
  const std::string_view pair = numbers.substr(0, numbers.size() - 1);
  const std::size_t separator = pair.find('_');
  if (separator == std::string_view::npos) return false;
  return all_ascii_digits(pair.substr(0, separator)) && all_ascii_digits(pair.substr(separator + 1));
}

UtcParts utc_parts(system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = std::max(duration_cast<nanoseconds>(time.time_since_epoch()), nanoseconds::zero());
  const sys_time<nanoseconds> t{since_epoch};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{t - day};
  return UtcParts{
      static_cast<std::int32_t>(date.year()),
      static_cast<std::uint32_t>(date.month()),
      static_cast<std::uint32_t>(date.day()),
      static_cast<std::uint32_t>(clock.hours().count()),
      static_cast<std::uint32_t>(clock.minutes().count()),
      static_cast<std::uint32_t>(clock.seconds().count()),
      static_cast<std::uint32_t>(duration_cast<milliseconds>(clock.subseconds()).count()),
  };
}

void maintain_installed_logger() {
  if (const std::shared_ptr<ServiceLogger> logger = installed_logger()) logger->maintain_once();
}

}  // namespace internal

}  // namespace service_log
