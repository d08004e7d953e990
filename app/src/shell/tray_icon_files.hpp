// The tray icons as files: an indicator on Linux names its icon by path, so
// the two embedded images are checked once and written into a directory of
// their own (mode 0700, files 0600), removed again when the shell ends.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.hpp"
#include "tray_model.hpp"

namespace shell {

class TrayIconFiles {
 public:
  // Decodes both PNG images (44 x 44, with an alpha channel) and writes them.
  static kestrune::Result<TrayIconFiles> write(std::span<const unsigned char> normal,
                                               std::span<const unsigned char> badge);
  TrayIconFiles(TrayIconFiles&& other) noexcept;
  TrayIconFiles& operator=(TrayIconFiles&&) = delete;
  TrayIconFiles(const TrayIconFiles&) = delete;
  ~TrayIconFiles();

  [[nodiscard]] std::filesystem::path path(tray::TrayIcon icon) const;

 private:
  explicit TrayIconFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;  // empty once moved from
};

}  // namespace shell
