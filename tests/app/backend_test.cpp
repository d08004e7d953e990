// Securing the data root before a daemon is started on it.
#include "backend.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(SecureDataRoot, creates_the_root_private_and_refuses_a_link_in_its_place) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "a" / "root";
  ASSERT_TRUE(remote::secure_data_root(root).has_value());
  EXPECT_EQ(mode_of(root), 0700u);

  const fs::path target = dir.path() / "elsewhere";
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0755));
  fs::create_directory_symlink(target, dir.path() / "link");
  EXPECT_EQ(testsupport::error_of(remote::secure_data_root(dir.path() / "link")),
            "background host data root is not a regular directory owned by the current user");
  EXPECT_EQ(mode_of(target), 0755u);
}

// A link swapped in for the data root while it is being secured must never
// have its target re-moded: the check and the mode change hold one
// descriptor. Checked by path, the swap lands between them within a few
// thousand rounds.
TEST(SecureDataRoot, a_link_swapped_in_meanwhile_is_never_followed) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path spare = dir.path() / "spare";
  const fs::path target = dir.path() / "target";
  fs::create_directory(root);
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0755));
  fs::create_directory_symlink(target, spare);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) (void)platform::rename_swap(root, spare);
  });
  constexpr int rounds = 20'000;
  for (int i = 0; i < rounds && mode_of(target) == 0755u; ++i) (void)remote::secure_data_root(root);
  stop = true;
  swapper.join();
  EXPECT_EQ(mode_of(target), 0755u);
}

}  // namespace
