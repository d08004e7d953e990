/*
 * Holds the tray's texts in a constant table and decides which language to use. resolve_locale
 * drives the choice: an exact setting wins, otherwise it gathers candidates from the user's
 * preference file and the environment and lets locale_of_candidate judge them in turn. The
 * enumerators of TrayLocale and TextKey serve directly as table indexes, so the enums, the tables
 * and the two counts must change together. Looked-up texts are views into constant data and stay
 * valid for the whole run.
 */
#include "tray_texts.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/env.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"

namespace tray {

namespace {

// locale_code reads this by enumerator and parse_explicit_locale turns a position back into an
// enumerator, so an entry out of order would break both directions.
constexpr std::array<std::string_view, locale_count> locale_codes = {"en", "zh-CN", "zh-TW", "ko",
                                                                     "ja", "fr",    "de",    "ru"};

// Indexed [key][language]; the key and language orders are those of
// TextKey and TrayLocale.
constexpr std::array<std::array<std::string_view, locale_count>, text_count> texts = {{
    // open_app
    {{"Open Kestrune",
      "打开 Kestrune",
      "開啟 Kestrune",
      "Kestrune 열기",
      "Kestrune を開く",
      "Ouvrir Kestrune",
      "Kestrune öffnen",
      "Открыть Kestrune"}},
    // bind_device
    {{"Bind Device",
      "绑定设备",
      "綁定裝置",
      "기기 연결",
      "デバイスを連携",
      "Lier l'appareil",
      "Gerät binden",
      "Привязать устройство"}},
    // unbind_device
    {{"Unbind Device",
      "解除绑定",
      "解除綁定",
      "연결 해제",
      "連携を解除",
      "Délier l'appareil",
      "Bindung aufheben",
      "Отвязать устройство"}},
    // check_updates
    {{"Check for Updates",
      "检查更新",
      "檢查更新",
      "업데이트 확인",
      "アップデートを確認",
      "Vérifier les mises à jour",
      "Nach Updates suchen",
      "Проверить обновления"}},
    // checking
    {{"Checking…",
      "检查中…",
      "檢查中…",
      "확인 중…",
      "確認中…",
      "Vérification…",
      "Suche läuft…",
      "Проверка…"}},
    // upgrade_restart
    {{"Upgrade & Restart",
      "升级并重启",
      "升級並重新啟動",
      "업그레이드 및 재시작",
      "アップグレードして再起動",
      "Mettre à jour et redémarrer",
      "Aktualisieren & neu starten",
      "Обновить и перезапустить"}},
    // updating
    {{"Updating…",
      "正在更新…",
      "正在更新…",
      "업데이트 중…",
      "更新中…",
      "Mise à jour…",
      "Wird aktualisiert…",
      "Обновление…"}},
    // quit_app
    {{"Quit Kestrune",
      "退出 Kestrune",
      "結束 Kestrune",
      "Kestrune 종료",
      "Kestrune を終了",
      "Quitter Kestrune",
      "Kestrune beenden",
      "Выйти из Kestrune"}},
    // quit_confirm_title
    {{"Quit Kestrune Service",
      "完全退出 Kestrune Service",
      "完全退出 Kestrune Service",
      "Kestrune Service 완전 종료",
      "Kestrune Service を完全に終了",
      "Quitter Kestrune Service",
      "Kestrune Service beenden",
      "Выйти из Kestrune Service"}},
    // quit_confirm_body
    {{"This will stop the background Agent and quit Kestrune Service. Remote access will disconnect without changing Launch at Login.",
      "将停止后台 Agent 并退出 Kestrune Service，远程设备访问将随之断开，不影响开机启动设置。",
      "將停止背景 Agent 並退出 Kestrune Service，遠端裝置存取將隨之中斷，不影響開機啟動設定。",
      "백그라운드 Agent를 중지하고 Kestrune Service를 종료합니다. 원격 연결이 끊어지며 로그인 시 실행 설정은 유지됩니다.",
      "バックグラウンドの Agent を停止して Kestrune Service を終了します。リモート接続は切断されますが、ログイン時の起動設定は変更されません。",
      "Arrête l'Agent en arrière-plan et quitte Kestrune Service. L'accès à distance sera interrompu sans modifier le lancement à l'ouverture.",
      "Beendet den Hintergrund-Agent und schließt Kestrune Service. Der Fernzugriff wird getrennt; die Autostart-Einstellung bleibt unverändert.",
      "Фоновый Agent будет остановлен, а Kestrune Service завершён. Удалённый доступ прервётся, настройка автозапуска не изменится."}},
    // quit_confirm_body_sessions
    {{"This Agent currently has {count} active session(s). Quitting will interrupt them immediately and disconnect remote access (external client sessions are unaffected).",
      "当前本 Agent 有 {count} 个活跃会话正在运行，完全退出将立即中断这些任务并断开远程访问（外部客户端会话不受影响）。",
      "目前本 Agent 有 {count} 個活躍工作階段正在執行，完全退出將立即中斷這些任務並中斷遠端存取（外部用戶端工作階段不受影響）。",
      "현재 이 Agent에서 활성 세션 {count}개가 실행 중입니다. 종료하면 해당 작업이 즉시 중단되고 원격 연결이 끊어집니다(외부 클라이언트 세션은 영향 없음).",
      "現在この Agent で {count} 件のアクティブセッションが実行中です。終了するとこれらのタスクが直ちに中断され、リモート接続が切断されます（外部クライアントのセッションには影響しません）。",
      "Cet Agent exécute actuellement {count} session(s) active(s). Quitter interrompra immédiatement ces tâches et coupera l'accès à distance (les sessions externes ne sont pas affectées).",
      "Dieser Agent führt derzeit {count} aktive Sitzung(en) aus. Beim Beenden werden diese Aufgaben sofort unterbrochen und der Fernzugriff getrennt (externe Sitzungen bleiben unberührt).",
      "Сейчас в этом Agent выполняется активных сессий: {count}. Выход немедленно прервёт эти задачи и разорвёт удалённый доступ (сессии внешних клиентов не затронуты)."}},
    // quit_confirm_button
    {{"Quit Service",
      "完全退出",
      "完全退出",
      "완전 종료",
      "完全に終了",
      "Quitter",
      "Beenden",
      "Выйти"}},
    // force_upgrade_body
    {{"Upgrading will interrupt active sessions. Continue?",
      "升级会中断正在执行中的会话，是否继续？",
      "升級會中斷正在執行中的工作階段，是否繼續？",
      "업그레이드하면 실행 중인 세션이 중단됩니다. 계속하시겠습니까?",
      "アップグレードすると実行中のセッションが中断されます。続行しますか？",
      "La mise à jour interrompra les sessions en cours. Continuer ?",
      "Beim Aktualisieren werden laufende Sitzungen unterbrochen. Fortfahren?",
      "Обновление прервёт выполняющиеся сессии. Продолжить?"}},
    // continue_button
    {{"Continue",
      "继续",
      "繼續",
      "계속",
      "続行",
      "Continuer",
      "Fortfahren",
      "Продолжить"}},
    // cancel_button
    {{"Cancel",
      "取消",
      "取消",
      "취소",
      "キャンセル",
      "Annuler",
      "Abbrechen",
      "Отмена"}},
    // ok_button
    {{"OK",
      "好",
      "好",
      "확인",
      "OK",
      "OK",
      "OK",
      "ОК"}},
    // status_service_error
    {{"Service error",
      "服务异常",
      "服務異常",
      "서비스 오류",
      "サービスエラー",
      "Erreur du service",
      "Dienstfehler",
      "Ошибка сервиса"}},
    // status_starting
    {{"Starting",
      "启动中",
      "啟動中",
      "시작 중",
      "起動中",
      "Démarrage",
      "Wird gestartet",
      "Запуск"}},
    // status_unbound
    {{"Unbound",
      "未绑定",
      "未綁定",
      "미연결",
      "未連携",
      "Non lié",
      "Nicht gebunden",
      "Не привязан"}},
    // status_binding
    {{"Binding…",
      "绑定中…",
      "綁定中…",
      "연결 중…",
      "連携中…",
      "Liaison…",
      "Wird gebunden…",
      "Привязка…"}},
    // status_rebind_required
    {{"Re-binding required",
      "需要重新绑定",
      "需要重新綁定",
      "재연결 필요",
      "再連携が必要",
      "Nouvelle liaison requise",
      "Neu binden erforderlich",
      "Требуется повторная привязка"}},
    // status_capability_unavailable
    {{"Capability unavailable",
      "能力不可用",
      "能力不可用",
      "기능 사용 불가",
      "機能を利用できません",
      "Capacité indisponible",
      "Fähigkeit nicht verfügbar",
      "Возможность недоступна"}},
    // status_cloud_offline
    {{"Cloud offline",
      "Cloud 离线",
      "Cloud 離線",
      "Cloud 오프라인",
      "Cloud オフライン",
      "Cloud hors ligne",
      "Cloud offline",
      "Cloud не в сети"}},
    // update_available
    {{"Update available",
      "有可用更新",
      "有可用更新",
      "업데이트 가능",
      "アップデート利用可能",
      "Mise à jour disponible",
      "Update verfügbar",
      "Доступно обновление"}},
    // uptime_label
    {{"Uptime: ",
      "运行时长：",
      "執行時長：",
      "가동 시간: ",
      "稼働時間：",
      "Durée de fonctionnement : ",
      "Laufzeit: ",
      "Время работы: "}},
    // live_rate_label
    {{"Live rate: ",
      "实时速率：",
      "即時速率：",
      "실시간 속도: ",
      "リアルタイム速度：",
      "Débit en direct : ",
      "Live-Rate: ",
      "Текущая скорость: "}},
    // total_transfer_label
    {{"Total transfer: ",
      "累计传输：",
      "累計傳輸：",
      "누적 전송량: ",
      "累計転送量：",
      "Transfert cumulé : ",
      "Gesamtübertragung: ",
      "Всего передано: "}},
    // active_sessions_label
    {{"Active sessions: ",
      "活跃会话：",
      "活躍工作階段：",
      "활성 세션: ",
      "アクティブセッション：",
      "Sessions actives : ",
      "Aktive Sitzungen: ",
      "Активные сессии: "}},
    // read_failed
    {{"Read failed",
      "读取失败",
      "讀取失敗",
      "읽기 실패",
      "読み込み失敗",
      "Échec de lecture",
      "Lesefehler",
      "Ошибка чтения"}},
}};

// Relative on purpose: joining a path that begins with a slash would discard the home directory.
constexpr std::string_view global_preferences = "Library/Preferences/.GlobalPreferences.plist";
// Must match the marker in the quit_confirm_body_sessions texts character for character; a
// translation that spells it differently would show the marker instead of the number.
constexpr std::string_view count_placeholder = "{count}";
// The user's global preferences are small; anything larger is not them.
constexpr std::size_t max_preferences_bytes = 4 * 1024 * 1024;

using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

// A locale variable's value worth trying: set, UTF-8, not blank and not
// the C or POSIX locale.
std::optional<std::string> environment_candidate(std::string_view name) {
  const auto value = kestrune::env::text(name);
  if (!value) return std::nullopt;
  // Trimming and lowering come before the tests, so " POSIX " is recognised too.
  const std::string trimmed(kestrune::text::trim(*value));
  const std::string lower = kestrune::text::ascii_lower(trimmed);
  // The prefix test drops values such as "C.UTF-8", lowered to "c.utf-8". A value such as "cs_CZ"
  // passes here and is left for locale_of_candidate to judge.
  if (trimmed.empty() || lower == "c" || lower == "posix" || lower.starts_with("c.")) return std::nullopt;
  // Returns the trimmed value with its original case; locale_of_candidate does its own lowering.
  return trimmed;
}

}  // namespace

// Indexes without a range check, so both arguments must be real enumerators. The key picks the row
// and the language the column, the reverse of the parameter order.
std::string_view text(TrayLocale locale, TextKey key) {
  return texts[static_cast<std::size_t>(key)][static_cast<std::size_t>(locale)];
}

std::string_view locale_code(TrayLocale locale) { return locale_codes[static_cast<std::size_t>(locale)]; }

// Apart from the trimming the comparison is exact, case included: " zh-CN " matches, while "zh-cn"
// gives none and leaves resolve_locale to look at its candidates.
std::optional<TrayLocale> parse_explicit_locale(std::string_view setting) {
  const std::string_view trimmed = kestrune::text::trim(setting);
  for (std::size_t i = 0; i < locale_count; ++i)
    if (trimmed == locale_codes[i]) return static_cast<TrayLocale>(i);
  return std::nullopt;
}

// Every failure ends in an empty list, never an error, so the caller simply moves on to the
// environment variables.
std::vector<std::string> preferred_languages(const std::filesystem::path& home) {
  // The cap of 4 MiB is far below the largest value of the 32-bit length that the parser takes.
  const auto bytes = kestrune::read_file(home / global_preferences, max_preferences_bytes);
  if (!bytes || bytes->empty()) return {};
  // Starts null because the parser's result code is not read: a failed parse is recognised by the
  // root still being null.
  plist_t raw = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &raw);
  // Frees the whole tree on every return. The dictionary and array items fetched below are
  // borrowed from it, so they must not be freed on their own or used after root is gone.
  const PlistPtr root(raw, &plist_free);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return {};
  plist_t languages = plist_dict_get_item(root.get(), "AppleLanguages");
  if (languages == nullptr || plist_get_node_type(languages) != PLIST_ARRAY) return {};
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < plist_array_get_size(languages); ++i) {
    plist_t item = plist_array_get_item(languages, i);
    // An entry of another type is skipped, and the strings after it are still read.
    if (plist_get_node_type(item) != PLIST_STRING) continue;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    // libplist hands out a copy that the caller must free. Taking ownership at once covers the
    // continue below, and out stores its own copy before this one is released.
    const std::unique_ptr<char, decltype(&std::free)> owned(value, &std::free);
    // The null test has to come first, since the calls after it treat value as text.
    if (value == nullptr || !kestrune::text::is_utf8(value)) continue;
    if (!kestrune::text::trim(value).empty()) out.emplace_back(value);
  }
  return out;
}

// Cuts the encoding and modifier, lowers the rest and splits it at dashes, then judges by the
// first part. "fr_FR.UTF-8" becomes "fr-fr", splits into "fr" and "fr", and gives fr; "pt_BR"
// gives none.
std::optional<TrayLocale> locale_of_candidate(std::string_view candidate) {
  std::string_view trimmed = kestrune::text::trim(candidate);
  // "de_DE@euro" is cut to "de_DE". With neither mark present the search returns npos, and substr
  // keeps the whole text.
  trimmed = trimmed.substr(0, trimmed.find_first_of(".@"));
  std::string normal = kestrune::text::ascii_lower(trimmed);
  std::ranges::replace(normal, '_', '-');
  // These are views into normal, which must not be changed or moved once the split has begun.
  std::vector<std::string_view> parts;
  // The part is stored before the end test, so even an empty candidate yields one empty part and
  // parts.front() below is valid. For "zh-hant-tw" the dashes at 2 and 7 give "zh", "hant" and
  // "tw".
  for (std::size_t start = 0;;) {
    const std::size_t dash = normal.find('-', start);
    parts.push_back(std::string_view(normal).substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // Chinese needs the later parts as well: "zh_HK" and "zh-Hant" give zh_tw, while a bare "zh" or
  // "zh-SG" gives zh_cn.
  if (parts.front() == "zh") {
    for (const std::string_view part : parts)
      if (part == "hant" || part == "tw" || part == "hk" || part == "mo") return TrayLocale::zh_tw;
    return TrayLocale::zh_cn;
  }
  // The two Chinese languages are left out because their codes contain a dash and could not equal
  // a single part.
  for (const TrayLocale plain : {TrayLocale::en, TrayLocale::ko, TrayLocale::ja, TrayLocale::fr, TrayLocale::de,
                                 TrayLocale::ru})
    if (parts.front() == locale_code(plain)) return plain;
  return std::nullopt;
}

// A setting of "system" is not a language code, so it falls through to the candidates like any
// unknown text. Unless the setting is explicit, the preference file is read again on each call,
// and tray_view makes one call per view.
TrayLocale resolve_locale(std::string_view setting) {
  if (const auto explicit_locale = parse_explicit_locale(setting)) return *explicit_locale;
  std::vector<std::string> candidates;
  // An empty HOME would make the path relative to wherever the program runs.
  if (const auto home = kestrune::env::raw("HOME"); home && !home->empty()) candidates = preferred_languages(*home);
  // Appended after the preferred languages, so the environment decides only when none of those
  // maps to a tray language.
  for (const std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto value = environment_candidate(name)) candidates.push_back(std::move(*value));
  // A candidate without a tray language is passed over, not treated as the answer: preferences of
  // "pt-BR" then "fr-FR" give French.
  for (const std::string& candidate : candidates)
    if (const auto locale = locale_of_candidate(candidate)) return *locale;
  return TrayLocale::en;
}

// Zero sessions select a separate text that has no placeholder, so nothing is replaced in it.
std::string render_quit_confirm_body(std::uint64_t active_sessions, TrayLocale locale) {
  if (active_sessions == 0) return std::string(text(locale, TextKey::quit_confirm_body));
  std::string body(text(locale, TextKey::quit_confirm_body_sessions));
  const std::string count = std::to_string(active_sessions);
  // The search resumes behind the inserted digits, whose length differs from the placeholder's.
  // With 12 sessions, seven characters become two and the next search starts at at + 2; the loop
  // also covers a text that uses the marker more than once.
  for (std::size_t at = body.find(count_placeholder); at != std::string::npos;
       at = body.find(count_placeholder, at + count.size()))
    body.replace(at, count_placeholder.size(), count);
  return body;
}

}  // namespace tray
