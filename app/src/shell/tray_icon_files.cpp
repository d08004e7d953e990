/*
 * Turns two in-memory PNG images into files that last as long as one object. Both images are
 * decoded before anything touches the disk, so a rejected one leaves nothing behind. The object
 * then owns a fresh temporary directory, and its destructor deletes that directory with its
 * contents.
 */
#include "shell/tray_icon_files.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/private_file.hpp"

namespace shell {
namespace {

constexpr int icon_side = 44;
constexpr std::string_view dir_template = "kestrune-tray-XXXXXX";
constexpr std::string_view normal_name = "tray-icon.png";
constexpr std::string_view badge_name = "tray-icon-badge.png";
constexpr std::string_view bad_icon_text = "tray icon is not a 44 x 44 RGBA PNG image";

// Decoded once, to refuse a broken image before the indicator shows it.
kestrune::Status check_icon(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return kestrune::fail(std::string(bad_icon_text));
  GError* error = nullptr;
  // Close runs only after a successful write, so `error` is set at most once.
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != 0 &&
                       gdk_pixbuf_loader_close(loader, &error) != 0;
  // The loader owns this pixbuf, so it is measured before the loader is released.
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  const bool fits = pixbuf != nullptr && gdk_pixbuf_get_width(pixbuf) == icon_side &&
                    gdk_pixbuf_get_height(pixbuf) == icon_side && gdk_pixbuf_get_has_alpha(pixbuf) != 0;
  // Copied before the error is freed. A 32 x 32 PNG decodes without error, so its failure carries
  // no detail.
  std::string detail = error != nullptr ? std::string(": ") + error->message : std::string();
  if (error != nullptr) g_error_free(error);
  g_object_unref(loader);
  if (!fits) return kestrune::fail(std::string(bad_icon_text) + detail);
  return {};
}

kestrune::Status write_icon(const std::filesystem::path& dir, std::string_view name, std::span<const unsigned char> png) {
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  auto written = kestrune::write_private_file(dir / name, kestrune::private_temp_name(name), bytes);
  if (!written) return kestrune::fail(kestrune::private_write_failure(written.error(), "tray icon"));
  return {};
}

}  // namespace

kestrune::Result<TrayIconFiles> TrayIconFiles::write(std::span<const unsigned char> normal,
                                                     std::span<const unsigned char> badge) {
  if (auto ok = check_icon(normal); !ok) return kestrune::fail(ok.error());
  if (auto ok = check_icon(badge); !ok) return kestrune::fail(ok.error());
  std::string dir = (std::filesystem::path(g_get_tmp_dir()) / dir_template).string();
  // mkdtemp replaces the six X's in place, hence the mutable string; `dir` then holds the real
  // path.
  if (::mkdtemp(dir.data()) == nullptr) return kestrune::fail(kestrune::sys_failure("tray icon directory", errno));
  // Owned from here on: if either write below fails, the destructor removes the directory.
  TrayIconFiles files{std::filesystem::path(dir)};
  if (auto ok = write_icon(files.dir_, normal_name, normal); !ok) return kestrune::fail(ok.error());
  if (auto ok = write_icon(files.dir_, badge_name, badge); !ok) return kestrune::fail(ok.error());
  return files;
}

// Emptied explicitly, since a moved-from path has no guaranteed value and two destructors must not
// remove one directory.
TrayIconFiles::TrayIconFiles(TrayIconFiles&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}

TrayIconFiles::~TrayIconFiles() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

// Any value but `badge` gives the normal icon.
std::filesystem::path TrayIconFiles::path(tray::TrayIcon icon) const {
  return dir_ / (icon == tray::TrayIcon::badge ? badge_name : normal_name);
}

}  // namespace shell
