// Files of the data root that are not files: a FIFO, a link to an endless
// device, a directory or an oversized file where a reader expects a small
// regular file. Each reader must come back at once, with its own failure text
// or as if the file were missing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>

#include "base/private_file.hpp"
#include "base/unique_fd.hpp"
#include "diagnostics/device.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/layout.hpp"
#include "foundation/rollout.hpp"
#include "foundation/settings.hpp"
#include "process/process_identity.hpp"
#include "support/test_support.hpp"
#include "update/pending_backups.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for any honest read on a loaded machine; a reader that blocks
// on a FIFO or reads /dev/zero never gets there.
constexpr auto read_deadline = 10s;
// Larger than the cap of every reader.
constexpr off_t oversized_bytes = 64 * 1024 * 1024;

// Runs `call` in a forked child and returns what it produced; nullopt when
// it did not finish before `deadline` (the child is then killed and reaped).
std::optional<std::string> outcome_within(const std::function<std::string()>& call,
                                          std::chrono::milliseconds deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = call();
    (void)kestrune::write_all_errno(fds[1], text);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool finished = false;
  while (!finished) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      finished = true;
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!finished) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "reader died with status " + std::to_string(status);
  return text;
}

enum class Hostile { fifo, link_to_dev_zero, directory, oversized };

struct HostileCase {
  Hostile kind;
  std::string_view name;
  std::string cause;  // the cause the reader's failure text ends with (a prefix for oversized)
};

const std::array<HostileCase, 4> hostile_cases = {{
    {Hostile::fifo, "FIFO", "not a regular file"},
    {Hostile::link_to_dev_zero, "link to /dev/zero", "not a regular file"},
    {Hostile::directory, "directory", kestrune::errno_text(EISDIR)},
    {Hostile::oversized, "oversized file", "file is larger than "},
}};

void plant(Hostile kind, const fs::path& path) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Hostile::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Hostile::link_to_dev_zero: fs::create_symlink("/dev/zero", path); break;
    case Hostile::directory: fs::create_directory(path); break;
    case Hostile::oversized: {
      const kestrune::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::ftruncate(fd.get(), oversized_bytes), 0);
      break;
    }
  }
}

template <class T>
std::string text_of(const kestrune::Result<T>& result) {
  return result ? "ok" : result.error();
}

struct Reader {
  std::string_view what;                           // the file, for messages
  std::function<fs::path(const fs::path&)> where;  // its path in a data root
  std::function<void(const fs::path&)> prepare;    // what the root needs besides the file
  std::function<std::string(const fs::path&)> read;
  // The caller's failure wording; empty when the caller falls through as if
  // the file were missing (expected: the same outcome as with no file).
  std::string_view failure;
  // A fixed outcome instead, where the caller refuses every such file alike.
  std::string_view fixed = {};
};

void nothing(const fs::path&) {}

void private_identity_dir(const fs::path& root) {
  fs::create_directories(layout::identity_dir(root));
  ::chmod(layout::identity_dir(root).c_str(), 0700);
}

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"service.toml", layout::service_settings, nothing,
       [](const fs::path& root) { return text_of(settings::load(root)); }, "failed to read settings file"},
      {"agent/current", layout::current_slot_record, nothing,
       [](const fs::path& root) { return text_of(config_paths::agent_binary_for_root(root)); },
       "failed to read Agent current slot"},
      {"agent.toml", layout::agent_config, nothing,
       [](const fs::path& root) { return config_paths::effective_cloud_base_url(root); }, ""},
      {"network directory cache", layout::network_directory_cache, nothing,
       [](const fs::path& root) { return config_paths::effective_web_origin(root); }, ""},
      {"deferred-backup queue", layout::pending_backups, nothing,
       [](const fs::path& root) { return text_of(pending_backups::load_entries(layout::pending_backups(root))); },
       "failed to read pending backup queue"},
      {"rollout bucket", layout::rollout_bucket, nothing,
       [](const fs::path& root) { return text_of(rollout::load_or_create_bucket(root)); },
       "failed to read local rollout bucket"},
      {"device identity", [](const fs::path& root) { return layout::device_record(layout::identity_dir(root)); },
       private_identity_dir, [](const fs::path& root) { return diagnostics::device(root) ? "device" : "no device"; },
       ""},
      {"Agent process record", [](const fs::path& root) { return layout::agent_record(root, layout::Slot::a); },
       nothing,
       [](const fs::path& root) {
         return text_of(process_identity::AgentProcessRecord::read(layout::agent_record(root, layout::Slot::a), root));
       },
       "", "invalid ownership or format for Agent process record"},
  };
  return all;
}

class DataRootFiles : public ::testing::Test {
 protected:
  testsupport::ScopedEnv cloud_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt};
  testsupport::ScopedEnv agent_{"KESTRUNE_DESKTOP_AGENT_BINARY", std::nullopt};
};

TEST_F(DataRootFiles, every_reader_refuses_what_is_not_a_small_regular_file_without_waiting) {
  for (const Reader& reader : readers()) {
    std::string missing;
    {
      testsupport::TempDir root;
      reader.prepare(root.path());
      missing = outcome_within([&] { return reader.read(root.path()); }, read_deadline).value_or("(hung)");
    }
    for (const HostileCase& hostile : hostile_cases) {
      SCOPED_TRACE(std::string(reader.what) + " as a " + std::string(hostile.name));
      testsupport::TempDir root;
      reader.prepare(root.path());
      plant(hostile.kind, reader.where(root.path()));
      const auto outcome = outcome_within([&] { return reader.read(root.path()); }, read_deadline);
      ASSERT_TRUE(outcome.has_value()) << "the reader did not come back within the deadline";
      if (!reader.fixed.empty()) {
        EXPECT_EQ(*outcome, reader.fixed);
      } else if (reader.failure.empty()) {
        EXPECT_EQ(*outcome, missing);
      } else if (hostile.kind == Hostile::oversized) {
        EXPECT_TRUE(outcome->starts_with(kestrune::failure(reader.failure, hostile.cause))) << *outcome;
      } else {
        EXPECT_EQ(*outcome, kestrune::failure(reader.failure, hostile.cause));
      }
    }
  }
}

TEST(BoundedRead, reads_up_to_the_cap_and_refuses_one_byte_more) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "f", std::string(100, 'x'));
  EXPECT_EQ(kestrune::read_file(dir / "f", 100), std::string(100, 'x'));
  const auto over = kestrune::read_file(dir / "f", 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "file is larger than 99 bytes");
  EXPECT_TRUE(kestrune::read_file(dir / "none", 99).error().missing());
  // Files under /proc report no size: the cap holds on what is read.
  const auto cmdline = kestrune::read_file("/proc/self/cmdline", 2);
  ASSERT_FALSE(cmdline.has_value());
  EXPECT_EQ(cmdline.error().kind, kestrune::ReadError::Kind::too_large);
}

}  // namespace
