// The real daemon handing its Agent over from test Agent release X to release
// Y, both served by the loopback download server, set up with the hand-over
// tests' own fixture. This program stands in for both Agents' relay sockets:
// the Agents are told not to listen on them, so the relay bridge the daemon
// opens when the two generations start to coexist connects here, and frames
// written here cross the daemon's own bridge.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "support/release_daemon_fixture.hpp"

namespace bench {

// A listening Unix socket at `path`.
inline kestrune::UniqueFd listen_at(const std::filesystem::path& path) {
  kestrune::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
    throw std::runtime_error("cannot listen at " + path.string());
  return fd;
}

// The next connection on `listener`; throws after `limit`.
inline kestrune::UniqueFd accept_within(int listener, std::chrono::seconds limit) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1)
    throw std::runtime_error("no connection came");
  return kestrune::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Not a test: the fixture's set-up and tear-down are all this program uses.
class HandoverRig : public testsupport::ReleaseDaemonFixture {
 public:
  static constexpr const char* x_commit = "0aaa111bbb2222";
  static constexpr const char* y_commit = "0ccc333ddd4444";

  // X serves from slot "a" with `x_handover` as its side of the hand-over
  // (tests/agent/handover.hpp); this program listens on both relay sockets.
  explicit HandoverRig(const nlohmann::json& x_handover) {
    const std::filesystem::path run = root_ / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    old_listener_ = listen_at(run / "agent-a.relay.sock");
    new_listener_ = listen_at(run / "agent-b.relay.sock");
    agent_.script("a", {{"relay_socket", false}, {"handover", x_handover}});
    agent_.script("b", {{"relay_socket", false}});
    x_.publish(server_.www());
    launch();
    if (!daemon_) throw std::runtime_error("the daemon did not start");
    expect_result(call("start", std::chrono::seconds(240)), "start");
  }
  void TestBody() override {}

  // Publishes Y and asks for an Agent check: the hand-over begins.
  void publish_y() {
    const testsupport::AgentRelease y(releases_ / "y", y_commit, "2030-02-02 03:04:05");
    y.publish(server_.www());
    expect_result(call("agent.update"), "agent.update");
  }

  // The bridge's connections to the old and the new slot's relay socket.
  std::pair<kestrune::UniqueFd, kestrune::UniqueFd> accept_bridge(std::chrono::seconds limit) {
    auto old_side = accept_within(old_listener_.get(), limit);
    auto new_side = accept_within(new_listener_.get(), limit);
    return {std::move(old_side), std::move(new_side)};
  }

  [[nodiscard]] nlohmann::json call(const std::string& method,
                                    std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    const std::string reply =
        ask(nlohmann::json{{"id", 1}, {"method", method}, {"params", nlohmann::json::object()}}.dump(), timeout);
    return nlohmann::json::parse(reply, nullptr, false);
  }
  [[nodiscard]] const testsupport::TestAgentFiles& agents() const { return agent_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }
  [[nodiscard]] pid_t daemon_pid() const { return daemon_->pid(); }

 private:
  static void expect_result(const nlohmann::json& reply, const std::string& method) {
    if (!reply.is_object() || !reply.contains("result"))
      throw std::runtime_error(method + " failed: " + (reply.is_discarded() ? std::string("no reply") : reply.dump()));
  }

  testsupport::AgentRelease x_{releases_ / "x", x_commit, "2030-01-02 03:04:05"};
  kestrune::UniqueFd old_listener_;
  kestrune::UniqueFd new_listener_;
};

}  // namespace bench
