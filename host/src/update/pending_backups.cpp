/*
 * Keeps a JSON list on disk of bundle backups that wait to be deleted, and works through it.
 * `record` and `cleanup` take the same path: lock the queue, load the whole list, change it in
 * memory, then replace the file through `save_entries`, which takes no lock itself. The lock needs
 * the `updates` directory, so `record` creates that first, while `cleanup` goes on only when the
 * queue file may be there. Path rules are checked both when an entry is recorded and again just
 * before deletion, because the file can change in between.
 */
#include "update/pending_backups.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"

namespace pending_backups {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::sys_failure;

constexpr std::string_view backup_prefix = ".Kestrune.update-";
constexpr std::string_view backup_suffix = ".backup";
// The prefix alone is 17 bytes long. It cannot overlap the suffix, which holds no "-", so the
// shortest name that passes all the checks has 17 + 7 = 24 bytes.
constexpr std::size_t min_backup_name_bytes = 17;
constexpr std::chrono::milliseconds cleanup_poll_step{50};
constexpr int queue_indent = 2;
// A queue holds a handful of entries of a few hundred bytes each.
constexpr std::size_t max_queue_bytes = 4 * 1024 * 1024;

// Every writer holds the queue's lock from reading the queue to replacing
// it, so that none replaces it with a copy that lacks another's entry (the
// helper recording its backup while the daemon or the desktop application
// cleans up). The lock is a file of its own beside the queue, whose format
// stays as it was for programs that do not know the lock. It comes after
// the install lock for the callers that hold that one, and its holder takes
// no other lock; a clean-up pass holds it while it deletes, so a writer
// waits up to `queue_lock_wait` for a pass over large bundles on a slow disk.
constexpr std::chrono::milliseconds queue_lock_step{10};
constexpr std::chrono::seconds queue_lock_wait{30};

constexpr std::string_view text_lock_queue = "failed to lock pending backup queue";
constexpr std::string_view text_open_temp_queue = "failed to open temporary pending backup queue";
constexpr std::string_view text_save_queue = "failed to save pending backup queue";
constexpr std::string_view text_unsafe_backup_path = "refusing to record unsafe deferred backup path";

// Test builds only: before a clean-up pass deletes a backup it creates the
// gate file named here and waits while that file exists, so that a test can
// write the queue at the very moment a pass is deleting.
constexpr const char* test_delete_gate_variable = "KESTRUNE_TEST_BACKUP_DELETE_GATE";
// After this time the deletion goes ahead even if the gate file is still there. The pass holds the
// queue's lock meanwhile, so a test that keeps the gate closed for more than `queue_lock_wait`
// makes other writers time out.
constexpr std::chrono::seconds test_gate_limit{120};
constexpr std::chrono::milliseconds test_gate_step{20};

// Returns at once unless the build has test hooks and the variable is set. If the gate file cannot
// be created and does not exist, there is nothing to wait for and the pass goes on.
void wait_at_test_delete_gate() {
  if constexpr (!build_settings::test_hooks) return;
  const auto named = kestrune::env::text(test_delete_gate_variable);
  if (!named) return;
  const fs::path gate(*named);
  const int fd = ::open(gate.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  (void)kestrune::poll_until(std::chrono::steady_clock::now() + test_gate_limit, test_gate_step,
                             [&] { return !fs::exists(gate); });
}

fs::path queue_dir(const fs::path& data_root) { return layout::updates_dir(data_root); }
fs::path queue_file(const fs::path& data_root) { return layout::pending_backups(data_root); }

// A directory that already exists is no error, and its mode is set to 0700 as well. The result of
// the chmod is not checked, so only a failure to create the directory stops the caller.
Status ensure_queue_dir(const fs::path& data_root) {
  std::error_code ec;
  fs::create_directories(queue_dir(data_root), ec);
  if (ec) return fail(sys_failure("failed to create update state directory", ec.value()));
  ::chmod(queue_dir(data_root).c_str(), 0700);
  return {};
}

// Waits for the queue's lock; the `updates` directory must exist.
Result<instance::InstanceLock> lock_queue(const fs::path& data_root) {
  // Stays unset while another holder has the lock, which keeps the polling going. An error from
  // `acquire` fills it too, so a real failure ends the wait at once instead of being retried for
  // 30 seconds.
  std::optional<Result<instance::InstanceLock>> outcome;
  kestrune::poll_until(std::chrono::steady_clock::now() + queue_lock_wait, queue_lock_step, [&] {
    auto lock = instance::InstanceLock::acquire(layout::pending_backups_lock(data_root));
    if (!lock) outcome = fail(lock.error());
    else if (lock->has_value()) outcome = std::move(**lock);
    return outcome.has_value();
  });
  if (!outcome) return fail(kestrune::failure(text_lock_queue, "another writer held it for too long"));
  if (!*outcome) return fail(kestrune::failure(text_lock_queue, outcome->error()));
  return std::move(**outcome);
}

// A path that cannot be resolved, for example because it no longer exists, comes back unchanged.
// Comparing two such results is then a comparison of the texts, without symbolic links resolved.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool has_parent_reference(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

// Accepts an entry as an object with named fields or as an array in the order backup, parent,
// holder. Unknown object fields are ignored. The pointers refer into `value`, which must outlive
// them.
Result<PendingBackup> entry_from_json(const kestrune::json::Value& value) {
  const kestrune::json::Value* backup = nullptr;
  const kestrune::json::Value* parent = nullptr;
  const kestrune::json::Value* holder = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("backup_path"); it != value.end()) backup = &*it;
    if (auto it = value.find("bundle_parent"); it != value.end()) parent = &*it;
    if (auto it = value.find("holder"); it != value.end()) holder = &*it;
    if (backup == nullptr) return fail("missing field `backup_path`");
    if (parent == nullptr) return fail("missing field `bundle_parent`");
  } else if (value.is_array()) {
    // Two elements are an entry without a holder: ["/A/b", "/A"] reads the same as ["/A/b", "/A",
    // null].
    if (value.size() < 2 || value.size() > 3)
      return fail("invalid length " + std::to_string(value.size()) + ", expected an array of 3 elements");
    backup = &value[0];
    parent = &value[1];
    if (value.size() == 3) holder = &value[2];
  } else {
    return fail("invalid type: expected a pending backup entry");
  }
  if (!backup->is_string() || !parent->is_string()) return fail("invalid type: expected a path string");
  PendingBackup entry{backup->get<std::string>(), parent->get<std::string>(), std::nullopt};
  // A missing holder and a null one both mean that no process holds the backup. A holder that is
  // present but malformed fails the entry instead of counting as absent, since that would release
  // the backup for deletion.
  if (holder != nullptr && !holder->is_null()) {
    auto identity = process_identity::ProcessIdentity::from_json_value(*holder);
    if (!identity) return fail(identity.error());
    entry.holder = std::move(*identity);
  }
  return entry;
}

// The ordered JSON type writes the keys in the order they are set here, and an entry without a
// holder gets an explicit null.
Result<std::string> encode(const std::vector<PendingBackup>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PendingBackup& entry : entries) {
    nlohmann::ordered_json item;
    item["backup_path"] = entry.backup_path.string();
    item["bundle_parent"] = entry.bundle_parent.string();
    if (entry.holder) {
      nlohmann::ordered_json holder;
      holder["pid"] = entry.holder->pid;
      holder["path"] = entry.holder->path.string();
      holder["started_at"] = entry.holder->started_at;
      item["holder"] = std::move(holder);
    } else {
      item["holder"] = nullptr;
    }
    list.push_back(std::move(item));
  }
  // `dump` throws on a string that is not valid UTF-8, which a path may hold. Catching it here
  // turns that into an error before the queue file is touched.
  try {
    return list.dump(queue_indent);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

Status write_queue(const fs::path& data_root, const std::string& text) {
  auto tag = kestrune::unique_temp_tag();
  if (!tag) return fail(tag.error());
  const fs::path temp = layout::pending_backups_temp(data_root, *tag);
  // The temporary name is unique, so an existing one is not a stale leftover.
  auto written =
      kestrune::write_private_file(queue_file(data_root), temp.filename().native(), text, {.replace_stale_temporary = false});
  if (written) return {};
  // A failure in the create step means the temporary file could not be opened; any later step
  // counts as a failure to save. The two cases differ only in the text reported.
  const bool created = written.error().step != kestrune::PrivateWriteStep::create;
  return fail(sys_failure(created ? text_save_queue : text_open_temp_queue, written.error().err));
}

// What one clean-up pass does with one entry.
enum class Verdict { keep, drop, removed };

// The checks run from the entry itself to the disk, and the deletion comes last. `keep` leaves the
// entry for a later pass, `drop` forgets it without deleting anything, and `removed` means the
// directory is gone. An invalid entry is dropped whichever bundle it belongs to.
Verdict clean_entry(const PendingBackup& entry, const std::optional<fs::path>& current_parent,
                    std::vector<std::string>& warnings) {
  const std::string path = entry.backup_path.string();
  if (!is_valid_backup_entry(entry.backup_path, entry.bundle_parent)) {
    warnings.push_back("skipped unsafe pending backup entry: " + path);
    return Verdict::drop;
  }
  // With a known bundle, only backups from its own directory are handled and the others stay
  // queued. `current_parent` is already canonical, so the entry's side is resolved too before
  // comparing. Without a bundle, entries of every directory are handled.
  if (current_parent && canonical_or_same(entry.bundle_parent) != *current_parent) return Verdict::keep;
  if (entry.holder && entry.holder->verify()) return Verdict::keep;
  // `lstat` looks at the name itself, so a symbolic link is seen as a link and fails the directory
  // test below instead of leading to its target. A backup that is already gone needs no warning.
  struct stat st {};
  if (::lstat(entry.backup_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Verdict::drop;
    warnings.push_back(sys_failure("failed to inspect deferred backup " + path, errno));
    return Verdict::keep;
  }
  if (!S_ISDIR(st.st_mode)) {
    warnings.push_back("refusing to delete non-directory or symlink backup: " + path);
    return Verdict::drop;
  }
  wait_at_test_delete_gate();
  std::error_code ec;
  fs::remove_all(entry.backup_path, ec);
  // Part of the tree may be deleted by now. Keeping the entry lets the next pass take up the rest.
  if (ec) {
    warnings.push_back(sys_failure("failed to remove deferred backup " + path, ec.value()));
    return Verdict::keep;
  }
  return Verdict::removed;
}

}  // namespace

bool is_valid_backup_entry(const fs::path& backup_path, const fs::path& bundle_parent) {
  if (!backup_path.is_absolute() || !bundle_parent.is_absolute()) return false;
  if (has_parent_reference(backup_path) || has_parent_reference(bundle_parent)) return false;
  // A path ending in a slash has an empty file name and is refused by the checks below.
  const std::string name = backup_path.filename().string();
  if (!kestrune::text::is_utf8(name) || name.size() < min_backup_name_bytes || !name.starts_with(backup_prefix) ||
      !name.ends_with(backup_suffix))
    return false;
  // Both sides are resolved, so a parent reached through a symbolic link still matches its real
  // directory. The backup must lie directly in it: for the parent /Applications, a backup in
  // /Applications/Old is refused.
  return canonical_or_same(backup_path.parent_path()) == canonical_or_same(bundle_parent);
}

Result<std::vector<PendingBackup>> load_entries(const fs::path& file) {
  auto text = kestrune::read_file(file, max_queue_bytes);
  if (!text) {
    if (text.error().missing()) return std::vector<PendingBackup>{};
    return fail(kestrune::failure("failed to read pending backup queue", text.error().text()));
  }
  auto doc = kestrune::json::parse_strict(*text);
  if (!doc) return fail(kestrune::failure("failed to parse pending backup queue", doc.error()));
  if (!doc->is_array()) return fail("failed to parse pending backup queue: invalid type: expected a sequence");
  std::vector<PendingBackup> entries;
  // One bad entry fails the whole load, so no caller gets a shortened list and saves it over the
  // full one.
  for (const auto& item : *doc) {
    auto entry = entry_from_json(item);
    if (!entry) return fail(kestrune::failure("failed to parse pending backup queue", entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Callers that change an existing queue must hold its lock from before loading until this returns.
// Clearing a queue whose file is already missing counts as success.
Status save_entries(const fs::path& data_root, const std::vector<PendingBackup>& entries) {
  if (entries.empty()) {
    if (::unlink(queue_file(data_root).c_str()) != 0 && errno != ENOENT)
      return fail(sys_failure("failed to clear pending backup queue", errno));
    return {};
  }
  if (auto made = ensure_queue_dir(data_root); !made) return made;
  auto text = encode(entries);
  if (!text) return fail(kestrune::failure("failed to encode pending backup queue", text.error()));
  return write_queue(data_root, *text);
}

Status record(const fs::path& data_root, const fs::path& backup_path, const fs::path& installed_bundle,
              const std::optional<process_identity::ProcessIdentity>& holder) {
  // The root directory is its own parent, so the second test is what refuses "/".
  if (!installed_bundle.has_parent_path() || installed_bundle.parent_path() == installed_bundle)
    return fail("installed App bundle path has no parent directory");
  const fs::path parent = canonical_or_same(installed_bundle.parent_path());
  const fs::path name = backup_path.filename();
  if (name.empty() || name == "." || name == "..") return fail("deferred backup path has no directory name");
  // Only the name of `backup_path` is used; the directory comes from the installed bundle. With
  // the bundle at /Applications/Kestrune.app, a backup given as /tmp/.Kestrune.update-1.backup is
  // queued as /Applications/.Kestrune.update-1.backup.
  PendingBackup entry{parent / name, parent, holder};
  if (!is_valid_backup_entry(entry.backup_path, entry.bundle_parent))
    return fail(kestrune::failure(text_unsafe_backup_path, backup_path.string()));
  if (auto made = ensure_queue_dir(data_root); !made) return made;
  auto lock = lock_queue(data_root);
  if (!lock) return fail(lock.error());
  auto entries = load_entries(queue_file(data_root)).value_or(std::vector<PendingBackup>{});
  // Recording the same backup again replaces its entry, so the newest holder counts. This must
  // come before the push, which moves `entry` away.
  std::erase_if(entries, [&](const PendingBackup& old) {
    return old.backup_path.lexically_normal() == entry.backup_path.lexically_normal();
  });
  entries.push_back(std::move(entry));
  return save_entries(data_root, entries);
}

CleanupReport cleanup(const fs::path& data_root, const std::optional<fs::path>& bundle) {
  CleanupReport report;
  // No queue, nothing to write: no lock either, and no `updates` directory
  // made for it.
  struct stat st {};
  // Only a missing file ends the pass here. Other errors go on to the lock and the load, which
  // report them as warnings.
  if (::lstat(queue_file(data_root).c_str(), &st) != 0 && errno == ENOENT) return report;
  auto lock = lock_queue(data_root);
  if (!lock) {
    report.warnings.push_back(lock.error());
    return report;
  }
  // A queue that cannot be read or parsed is left as it is, and nothing is deleted.
  auto entries = load_entries(queue_file(data_root));
  if (!entries) {
    report.warnings.push_back(entries.error());
    return report;
  }
  if (entries->empty()) return report;
  std::optional<fs::path> current_parent;
  if (bundle && bundle->has_parent_path() && bundle->parent_path() != *bundle)
    current_parent = canonical_or_same(bundle->parent_path());
  std::vector<PendingBackup> kept;
  for (PendingBackup& entry : *entries) {
    switch (clean_entry(entry, current_parent, report.warnings)) {
      case Verdict::keep: kept.push_back(std::move(entry)); break;
      case Verdict::removed: ++report.removed; break;
      case Verdict::drop: break;
    }
  }
  // Saved once, after all deletions and still under the lock. If this fails, the old list stays,
  // and a later pass drops the entries whose directories it finds gone.
  if (auto saved = save_entries(data_root, kept); !saved) report.warnings.push_back(saved.error());
  report.retained = kept.size();
  return report;
}

// The report is that of the last pass alone, not a sum. Entries of other bundle directories count
// as retained, so they keep the polling going until the time is up. `wait` is not handed to
// `cleanup`, so it does not cut a running pass short.
CleanupReport cleanup_waiting_for_exit(const fs::path& data_root, const std::optional<fs::path>& bundle,
                                       std::chrono::milliseconds wait) {
  CleanupReport report;
  kestrune::poll_until(std::chrono::steady_clock::now() + wait, cleanup_poll_step, [&] {
    report = cleanup(data_root, bundle);
    return report.retained == 0;
  });
  return report;
}

}  // namespace pending_backups
