// The Linux stand-in of the audit session lookup: the kernel's session of
// this process, unless the stand-ins' directory names another.
#include "platform/platform.hpp"

#include <fstream>

#include "support/test_support.hpp"

namespace {

TEST(AuditSession, the_standins_directory_names_the_session_and_otherwise_the_kernel_does) {
  testsupport::TempDir standins;
  const testsupport::ScopedEnv dir("KESTRUNE_STANDIN_DIR", standins.path().string());
  const auto kernel = []() -> std::optional<std::uint32_t> {
    std::ifstream in("/proc/self/sessionid");
    std::uint64_t id = 0;
    if (!(in >> id) || id == 4294967295u) return std::nullopt;
    return static_cast<std::uint32_t>(id);
  }();
  EXPECT_EQ(platform::audit_session_id(), kernel);

  struct Case {
    const char* file;
    std::optional<std::uint32_t> session;
  };
  for (const Case& c : {Case{"77\n", 77}, Case{"4294967295", std::nullopt}, Case{"-3", std::nullopt},
                        Case{"seventy", std::nullopt}}) {
    testsupport::write_file(standins / "audit-session-id", c.file);
    EXPECT_EQ(platform::audit_session_id(), c.session) << c.file;
  }
}

}  // namespace
