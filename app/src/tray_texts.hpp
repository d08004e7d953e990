// The tray's texts in its eight languages and the choice of language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

// The tray's languages; the order indexes the texts.
enum class TrayLocale : std::uint8_t { en, zh_cn, zh_tw, ko, ja, fr, de, ru };
inline constexpr std::size_t locale_count = 8;

// Every text the tray shows, in table order.
enum class TextKey : std::uint8_t {
  open_app,
  bind_device,
  unbind_device,
  check_updates,
  checking,
  upgrade_restart,
  updating,
  quit_app,
  quit_confirm_title,
  quit_confirm_body,
  quit_confirm_body_sessions,
  quit_confirm_button,
  force_upgrade_body,
  continue_button,
  cancel_button,
  ok_button,
  status_service_error,
  status_starting,
  status_unbound,
  status_binding,
  status_rebind_required,
  status_capability_unavailable,
  status_cloud_offline,
  update_available,
  uptime_label,
  live_rate_label,
  total_transfer_label,
  active_sessions_label,
  read_failed,
};
inline constexpr std::size_t text_count = 29;

// The text of one key in one language, exactly as shown.
std::string_view text(TrayLocale locale, TextKey key);

// The language's code: "en", "zh-CN", "zh-TW", "ko", "ja", "fr", "de", "ru".
std::string_view locale_code(TrayLocale locale);

// The language a setting names exactly (surrounding blanks ignored); none
// for anything else, "system" and the empty text included.
std::optional<TrayLocale> parse_explicit_locale(std::string_view setting);

// The user's preferred languages from the global preferences under `home`
// (binary or XML property list): the non-blank strings of AppleLanguages,
// untrimmed, in order. Empty when the file is missing or unreadable.
std::vector<std::string> preferred_languages(const std::filesystem::path& home);

// The tray language of one candidate such as "zh-Hant-TW" or "fr_FR.UTF-8".
std::optional<TrayLocale> locale_of_candidate(std::string_view candidate);

// The setting when it names a language, else the first of the preferred
// languages (HOME) and LC_ALL, LC_MESSAGES, LANG that gives one, else English.
TrayLocale resolve_locale(std::string_view setting);

// The quit confirmation's message: the plain one without sessions, else the
// one naming their count.
std::string render_quit_confirm_body(std::uint64_t active_sessions, TrayLocale locale);

}  // namespace tray
