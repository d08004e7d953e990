// A tiny stand-in desktop application for the tests: copied into a fake
// `.app` bundle, it takes `gui.lock` in the data root named by
// KESTRUNE_DESKTOP_DATA_ROOT, listens on `gui.sock` and answers the word
// protocol the way the real application does:
//   "ping"     -> its identity record (its own pid)
//   "show"     -> "kestrune-service-gui", the window counts as visible
//   "quit"     -> "kestrune-service-gui", then it exits 0
//   "relaunch" -> "kestrune-service-gui", then it releases the lock and the
//                 socket, starts a fresh copy of its own executable in a
//                 session of its own and exits 0
//   other      -> the connection is closed without a reply.
// It creates the data root when missing, as the application does, and
// records how it was started in <data root>/fake-gui-<pid>.json (its
// arguments, its environment in order, its session id and where its
// standard streams lead) and reads one optional instruction from
// <data root>/fake-gui.script:
//   "exit <code>"  exit at once with that code, before taking the lock;
//   "silent"       accept connections but never answer;
//   "no-relaunch"  answer as usual, but close a "relaunch" request's
//                  connection without a reply and keep running;
//   "stay"         answer as usual, "relaunch" included, but keep running
//                  instead of relaunching.
// When the lock is busy it exits with code 3, as a second copy would. It
// ends by itself when the data root disappears or after five minutes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/instance.hpp"
#include "process/gui_launch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::minutes max_lifetime{5};
constexpr int accept_poll_ms = 100;
constexpr int read_timeout_ms = 2000;

std::string fd_target(int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "closed" : target.string();
}

void record_start(const fs::path& root, int argc, char** argv) {
  nlohmann::json doc;
  doc["args"] = std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  doc["env"] = env;
  doc["pid"] = ::getpid();
  doc["sid"] = ::getsid(0);
  doc["ppid"] = ::getppid();
  doc["stdin"] = fd_target(0);
  doc["stdout"] = fd_target(1);
  doc["stderr"] = fd_target(2);
  const fs::path record = root / ("fake-gui-" + std::to_string(::getpid()) + ".json");
  const fs::path temp = record.string() + ".tmp";
  std::ofstream(temp) << doc.dump();
  fs::rename(temp, record);
}

std::string script(const fs::path& root) {
  std::ifstream in(root / "fake-gui.script");
  std::string line;
  std::getline(in, line);
  return line;
}

std::string read_word(int fd) {
  std::string line;
  char buf[256];
  pollfd pfd{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, read_timeout_ms) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return std::string(kestrune::text::trim(line.substr(0, line.find('\n'))));
}

bool reply(int fd, const std::string& line) {
  const std::string bytes = line + "\n";
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void start_fresh_copy(const fs::path& root) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0), ::dup2(null_fd, 1), ::dup2(null_fd, 2);
    ::setenv("KESTRUNE_DESKTOP_DATA_ROOT", root.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--background", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* root_env = std::getenv("KESTRUNE_DESKTOP_DATA_ROOT");
  if (root_env == nullptr) return 2;
  const fs::path root = root_env;
  std::error_code ec;
  fs::create_directories(root, ec);
  record_start(root, argc, argv);
  const std::string instruction = script(root);
  if (instruction.starts_with("exit ")) return std::atoi(instruction.c_str() + 5);

  auto lock = instance::InstanceLock::acquire(root / "gui.lock");
  if (!lock || !lock->has_value()) return 3;
  auto listener = (*lock)->bind(root / "gui.sock");
  if (!listener) return 4;

  gui_launch::GuiPing me{std::string(gui_launch::gui_product), static_cast<std::uint32_t>(::getpid()),
                         std::string(build_settings::version), std::string(build_settings::commit), false};
  std::vector<kestrune::UniqueFd> unanswered;
  const auto end = std::chrono::steady_clock::now() + max_lifetime;
  while (std::chrono::steady_clock::now() < end && fs::exists(root)) {
    pollfd pfd{listener->get(), POLLIN, 0};
    if (::poll(&pfd, 1, accept_poll_ms) <= 0) continue;
    kestrune::UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    if (instruction == "silent") {
      unanswered.push_back(std::move(conn));
      continue;
    }
    const std::string word = read_word(conn.get());
    if (word == "ping") {
      reply(conn.get(), gui_launch::render_gui_ping(me));
    } else if (word == "show") {
      if (reply(conn.get(), std::string(gui_launch::gui_product))) me.window_visible = true;
    } else if (word == "quit") {
      if (reply(conn.get(), std::string(gui_launch::gui_product))) return 0;
    } else if (word == "relaunch" && instruction == "stay") {
      reply(conn.get(), std::string(gui_launch::gui_product));
    } else if (word == "relaunch" && instruction != "no-relaunch") {
      if (reply(conn.get(), std::string(gui_launch::gui_product))) {
        conn.reset();
        listener->reset();
        ::unlink((root / "gui.sock").c_str());
        lock->reset();
        start_fresh_copy(root);
        return 0;
      }
    }
  }
  return 0;
}
