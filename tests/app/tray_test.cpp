// The tray's texts, the choice of language and the menus as data.
#include "tray_texts.hpp"
#include "tray_model.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using tray::TextKey;
using tray::TrayLocale;

// The texts as the product's documentation gives them: one row per key, in
// key order; the columns are en, zh-CN, zh-TW, ko, ja, fr, de, ru.
constexpr const char* expected_rows = R"TABLE(
| 0 | `open_app` | "Open Kestrune" | "打开 Kestrune" | "開啟 Kestrune" | "Kestrune 열기" | "Kestrune を開く" | "Ouvrir Kestrune" | "Kestrune öffnen" | "Открыть Kestrune" |
| 1 | `bind_device` | "Bind Device" | "绑定设备" | "綁定裝置" | "기기 연결" | "デバイスを連携" | "Lier l'appareil" | "Gerät binden" | "Привязать устройство" |
| 2 | `unbind_device` | "Unbind Device" | "解除绑定" | "解除綁定" | "연결 해제" | "連携を解除" | "Délier l'appareil" | "Bindung aufheben" | "Отвязать устройство" |
| 3 | `check_updates` | "Check for Updates" | "检查更新" | "檢查更新" | "업데이트 확인" | "アップデートを確認" | "Vérifier les mises à jour" | "Nach Updates suchen" | "Проверить обновления" |
| 4 | `checking` | "Checking…" | "检查中…" | "檢查中…" | "확인 중…" | "確認中…" | "Vérification…" | "Suche läuft…" | "Проверка…" |
| 5 | `upgrade_restart` | "Upgrade & Restart" | "升级并重启" | "升級並重新啟動" | "업그레이드 및 재시작" | "アップグレードして再起動" | "Mettre à jour et redémarrer" | "Aktualisieren & neu starten" | "Обновить и перезапустить" |
| 6 | `updating` | "Updating…" | "正在更新…" | "正在更新…" | "업데이트 중…" | "更新中…" | "Mise à jour…" | "Wird aktualisiert…" | "Обновление…" |
| 7 | `quit_app` | "Quit Kestrune" | "退出 Kestrune" | "結束 Kestrune" | "Kestrune 종료" | "Kestrune を終了" | "Quitter Kestrune" | "Kestrune beenden" | "Выйти из Kestrune" |
| 8 | `quit_confirm_title` | "Quit Kestrune Service" | "完全退出 Kestrune Service" | "完全退出 Kestrune Service" | "Kestrune Service 완전 종료" | "Kestrune Service を完全に終了" | "Quitter Kestrune Service" | "Kestrune Service beenden" | "Выйти из Kestrune Service" |
| 9 | `quit_confirm_body` | "This will stop the background Agent and quit Kestrune Service. Remote access will disconnect without changing Launch at Login." | "将停止后台 Agent 并退出 Kestrune Service，远程设备访问将随之断开，不影响开机启动设置。" | "將停止背景 Agent 並退出 Kestrune Service，遠端裝置存取將隨之中斷，不影響開機啟動設定。" | "백그라운드 Agent를 중지하고 Kestrune Service를 종료합니다. 원격 연결이 끊어지며 로그인 시 실행 설정은 유지됩니다." | "バックグラウンドの Agent を停止して Kestrune Service を終了します。リモート接続は切断されますが、ログイン時の起動設定は変更されません。" | "Arrête l'Agent en arrière-plan et quitte Kestrune Service. L'accès à distance sera interrompu sans modifier le lancement à l'ouverture." | "Beendet den Hintergrund-Agent und schließt Kestrune Service. Der Fernzugriff wird getrennt; die Autostart-Einstellung bleibt unverändert." | "Фоновый Agent будет остановлен, а Kestrune Service завершён. Удалённый доступ прервётся, настройка автозапуска не изменится." |
| 10 | `quit_confirm_body_sessions` | "This Agent currently has {count} active session(s). Quitting will interrupt them immediately and disconnect remote access (external client sessions are unaffected)." | "当前本 Agent 有 {count} 个活跃会话正在运行，完全退出将立即中断这些任务并断开远程访问（外部客户端会话不受影响）。" | "目前本 Agent 有 {count} 個活躍工作階段正在執行，完全退出將立即中斷這些任務並中斷遠端存取（外部用戶端工作階段不受影響）。" | "현재 이 Agent에서 활성 세션 {count}개가 실행 중입니다. 종료하면 해당 작업이 즉시 중단되고 원격 연결이 끊어집니다(외부 클라이언트 세션은 영향 없음)." | "現在この Agent で {count} 件のアクティブセッションが実行中です。終了するとこれらのタスクが直ちに中断され、リモート接続が切断されます（外部クライアントのセッションには影響しません）。" | "Cet Agent exécute actuellement {count} session(s) active(s). Quitter interrompra immédiatement ces tâches et coupera l'accès à distance (les sessions externes ne sont pas affectées)." | "Dieser Agent führt derzeit {count} aktive Sitzung(en) aus. Beim Beenden werden diese Aufgaben sofort unterbrochen und der Fernzugriff getrennt (externe Sitzungen bleiben unberührt)." | "Сейчас в этом Agent выполняется активных сессий: {count}. Выход немедленно прервёт эти задачи и разорвёт удалённый доступ (сессии внешних клиентов не затронуты)." |
| 11 | `quit_confirm_button` | "Quit Service" | "完全退出" | "完全退出" | "완전 종료" | "完全に終了" | "Quitter" | "Beenden" | "Выйти" |
| 12 | `force_upgrade_body` | "Upgrading will interrupt active sessions. Continue?" | "升级会中断正在执行中的会话，是否继续？" | "升級會中斷正在執行中的工作階段，是否繼續？" | "업그레이드하면 실행 중인 세션이 중단됩니다. 계속하시겠습니까?" | "アップグレードすると実行中のセッションが中断されます。続行しますか？" | "La mise à jour interrompra les sessions en cours. Continuer ?" | "Beim Aktualisieren werden laufende Sitzungen unterbrochen. Fortfahren?" | "Обновление прервёт выполняющиеся сессии. Продолжить?" |
| 13 | `continue_button` | "Continue" | "继续" | "繼續" | "계속" | "続行" | "Continuer" | "Fortfahren" | "Продолжить" |
| 14 | `cancel_button` | "Cancel" | "取消" | "取消" | "취소" | "キャンセル" | "Annuler" | "Abbrechen" | "Отмена" |
| 15 | `ok_button` | "OK" | "好" | "好" | "확인" | "OK" | "OK" | "OK" | "ОК" |
| 16 | `status_service_error` | "Service error" | "服务异常" | "服務異常" | "서비스 오류" | "サービスエラー" | "Erreur du service" | "Dienstfehler" | "Ошибка сервиса" |
| 17 | `status_starting` | "Starting" | "启动中" | "啟動中" | "시작 중" | "起動中" | "Démarrage" | "Wird gestartet" | "Запуск" |
| 18 | `status_unbound` | "Unbound" | "未绑定" | "未綁定" | "미연결" | "未連携" | "Non lié" | "Nicht gebunden" | "Не привязан" |
| 19 | `status_binding` | "Binding…" | "绑定中…" | "綁定中…" | "연결 중…" | "連携中…" | "Liaison…" | "Wird gebunden…" | "Привязка…" |
| 20 | `status_rebind_required` | "Re-binding required" | "需要重新绑定" | "需要重新綁定" | "재연결 필요" | "再連携が必要" | "Nouvelle liaison requise" | "Neu binden erforderlich" | "Требуется повторная привязка" |
| 21 | `status_capability_unavailable` | "Capability unavailable" | "能力不可用" | "能力不可用" | "기능 사용 불가" | "機能を利用できません" | "Capacité indisponible" | "Fähigkeit nicht verfügbar" | "Возможность недоступна" |
| 22 | `status_cloud_offline` | "Cloud offline" | "Cloud 离线" | "Cloud 離線" | "Cloud 오프라인" | "Cloud オフライン" | "Cloud hors ligne" | "Cloud offline" | "Cloud не в сети" |
| 23 | `update_available` | "Update available" | "有可用更新" | "有可用更新" | "업데이트 가능" | "アップデート利用可能" | "Mise à jour disponible" | "Update verfügbar" | "Доступно обновление" |
| 24 | `uptime_label` | "Uptime: " | "运行时长：" | "執行時長：" | "가동 시간: " | "稼働時間：" | "Durée de fonctionnement : " | "Laufzeit: " | "Время работы: " |
| 25 | `live_rate_label` | "Live rate: " | "实时速率：" | "即時速率：" | "실시간 속도: " | "リアルタイム速度：" | "Débit en direct : " | "Live-Rate: " | "Текущая скорость: " |
| 26 | `total_transfer_label` | "Total transfer: " | "累计传输：" | "累計傳輸：" | "누적 전송량: " | "累計転送量：" | "Transfert cumulé : " | "Gesamtübertragung: " | "Всего передано: " |
| 27 | `active_sessions_label` | "Active sessions: " | "活跃会话：" | "活躍工作階段：" | "활성 세션: " | "アクティブセッション：" | "Sessions actives : " | "Aktive Sitzungen: " | "Активные сессии: " |
| 28 | `read_failed` | "Read failed" | "读取失败" | "讀取失敗" | "읽기 실패" | "読み込み失敗" | "Échec de lecture" | "Lesefehler" | "Ошибка чтения" |
)TABLE";

// One row of the table. The key serves only failure messages; what ties a row to its text is its
// position, and the texts stand in the order of the locale values.
struct ExpectedRow {
  std::string key;
  std::vector<std::string> texts;
};

// Takes the key from the backquotes and the texts from the double quotes of each table line. The
// number in the first column is not read, so moving a row changes which key it is compared with,
// whatever number it carries.
std::vector<ExpectedRow> parse_rows() {
  std::vector<ExpectedRow> rows;
  std::istringstream in(expected_rows);
  const std::regex key_pattern("`([a-z_]+)`");
  // A text ends at the next double quote, so no text in the table may contain one. An extra quote
  // would split the row differently and the column count would no longer match.
  const std::regex text_pattern("\"([^\"]*)\"");
  for (std::string line; std::getline(in, line);) {
    // The raw string begins with a line break, so the first line read is empty.
    if (line.empty()) continue;
    std::smatch key;
    // A line without a key in backquotes is skipped, which would let a heading or a divider stand
    // in the table.
    if (!std::regex_search(line, key, key_pattern)) continue;
    ExpectedRow row{key[1], {}};
    // A default-constructed iterator marks the end of the matches. The iterators point into the
    // line, so it must not change during the loop.
    for (auto it = std::sregex_iterator(line.begin(), line.end(), text_pattern); it != std::sregex_iterator(); ++it)
      row.texts.push_back((*it)[1]);
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(TrayTexts, every_text_of_every_language_is_exact) {
  const auto rows = parse_rows();
  // Stops the test when a key was added without a row or the other way round, before the index is
  // used as a key.
  ASSERT_EQ(rows.size(), tray::text_count);
  std::size_t compared = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].texts.size(), tray::locale_count) << rows[k].key;
    for (std::size_t l = 0; l < tray::locale_count; ++l) {
      // Row and column numbers are cast to the enum values, so the table must follow the order of
      // both enums. A key inserted in the middle needs its row at the same place.
      EXPECT_EQ(tray::text(static_cast<TrayLocale>(l), static_cast<TextKey>(k)), rows[k].texts[l])
          << rows[k].key << " in " << tray::locale_code(static_cast<TrayLocale>(l));
      ++compared;
    }
  }
  // 29 keys in 8 languages make 232 comparisons. The fixed number shows that the loops really ran,
  // and it has to be updated whenever a key or language is added.
  EXPECT_EQ(compared, 232u);
}

// With no sessions the plain body is used, with no mention of a count. Otherwise {count} is
// replaced wherever the language puts it: in the middle of the English sentence, after a colon in
// the Russian one.
TEST(TrayTexts, quit_body_names_the_session_count_only_when_there_are_sessions) {
  EXPECT_EQ(tray::render_quit_confirm_body(0, TrayLocale::en), tray::text(TrayLocale::en, TextKey::quit_confirm_body));
  EXPECT_EQ(tray::render_quit_confirm_body(3, TrayLocale::en),
            "This Agent currently has 3 active session(s). Quitting will interrupt them immediately and disconnect "
            "remote access (external client sessions are unaffected).");
  EXPECT_EQ(tray::render_quit_confirm_body(12, TrayLocale::ru),
            "Сейчас в этом Agent выполняется активных сессий: 12. Выход немедленно прервёт эти задачи и разорвёт "
            "удалённый доступ (сессии внешних клиентов не затронуты).");
}

TEST(TrayLocaleChoice, explicit_settings_are_exact_codes) {
  // Spaces around a code are ignored, but case and region are not: " ko " is accepted, while
  // "ko-KR", "zh-cn" and "EN" are not explicit choices. No value means that the language is chosen
  // from the system's candidates instead.
  const std::vector<std::pair<std::string, std::optional<TrayLocale>>> cases = {
      {"en", TrayLocale::en},       {" ko ", TrayLocale::ko},   {"zh-CN", TrayLocale::zh_cn},
      {"zh-TW", TrayLocale::zh_tw}, {"ja", TrayLocale::ja},     {"fr", TrayLocale::fr},
      {"de", TrayLocale::de},       {"ru", TrayLocale::ru},     {"ko-KR", std::nullopt},
      {"zh-cn", std::nullopt},      {"EN", std::nullopt},       {"system", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [setting, expected] : cases) EXPECT_EQ(tray::parse_explicit_locale(setting), expected) << setting;
}

TEST(TrayLocaleChoice, candidates_map_to_languages) {
  // Unlike an explicit setting, a candidate may have any case, a region, an encoding or a
  // modifier, joined by "-" or "_". For Chinese the script or region decides: Hant, HK and MO give
  // zh-TW, while Hans or no hint gives zh-CN. The language part must match as a whole, so
  // "english" is not taken for "en".
  const std::vector<std::pair<std::string, std::optional<TrayLocale>>> cases = {
      {"zh-Hant-TW", TrayLocale::zh_tw}, {"zh-Hans-CN", TrayLocale::zh_cn}, {"zh_HK.UTF-8", TrayLocale::zh_tw},
      {"zh-MO", TrayLocale::zh_tw},      {"zh", TrayLocale::zh_cn},         {"fr-FR", TrayLocale::fr},
      {"de_DE@euro", TrayLocale::de},    {" ja_JP.eucJP ", TrayLocale::ja}, {"EN-gb", TrayLocale::en},
      {"ru", TrayLocale::ru},            {"ko-KR", TrayLocale::ko},         {"pt-BR", std::nullopt},
      {"english", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& [candidate, expected] : cases)
    EXPECT_EQ(tray::locale_of_candidate(candidate), expected) << candidate;
}

// A HOME with a global preferences file written by libplist, and no locale
// variables but the ones a case sets.
class PreferredLanguages : public ::testing::Test {
 protected:
  // Builds the property list with libplist and writes it where the code under test looks for it
  // below HOME. The optional extra node lets a test add an entry that is not a string. It becomes
  // part of the tree, so the caller must not free it or pass it twice.
  void write_preferences(const std::vector<std::string>& languages, bool binary, plist_t extra = nullptr) {
    plist_t root = plist_new_dict();
    plist_t array = plist_new_array();
    for (const auto& language : languages) plist_array_append_item(array, plist_new_string(language.c_str()));
    if (extra != nullptr) plist_array_append_item(array, extra);
    // The dictionary takes over the array, as the array took over its items, so freeing the root
    // at the end releases the whole tree.
    plist_dict_set_item(root, "AppleLanguages", array);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (binary) {
      plist_to_bin(root, &bytes, &length);
    } else {
      plist_to_xml(root, &bytes, &length);
    }
    std::filesystem::create_directories(home_ / "Library/Preferences");
    // The length is passed explicitly because a binary property list can contain zero bytes, at
    // which a plain C string would end.
    testsupport::write_file(home_ / "Library/Preferences/.GlobalPreferences.plist", std::string(bytes, length));
    // The output buffer is separate from the tree, so both have to be released.
    std::free(bytes);
    plist_free(root);
  }

  // Declared before the HOME override, which takes its path from it during construction.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // The three locale variables are unset so that the language of the machine running the tests
  // cannot decide a case.
  ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", std::nullopt};
};

TEST_F(PreferredLanguages, reads_binary_and_xml_property_lists) {
  for (const bool binary : {true, false}) {
    // The blank string and the number 7 are to be dropped. Both formats must give the same result,
    // and each pass needs its own number node, since the tree it joins is freed with it.
    write_preferences({"pt-BR", "  ", "fr-FR", "en"}, binary, plist_new_uint(7));
    // The list is returned in the user's order and still holds pt-BR, for which there are no
    // texts. Passing over it is left to the choice of locale, which settles on fr-FR below.
    EXPECT_EQ(tray::preferred_languages(home_.path()), (std::vector<std::string>{"pt-BR", "fr-FR", "en"}));
    EXPECT_EQ(tray::resolve_locale("system"), TrayLocale::fr) << (binary ? "binary" : "xml");
  }
}

TEST_F(PreferredLanguages, first_usable_candidate_wins) {
  struct Case {
    std::vector<std::string> languages;
    std::optional<std::string> lang;
    std::string setting;
    TrayLocale expected;
  };
  // Shows the order of the choice: an exact setting first, then the preferred languages, then the
  // environment, and English when nothing fits. An empty setting acts like "system". In the second
  // case the listed zh-Hans-CN wins although LANG names French.
  const std::vector<Case> cases = {
      {{"zh-Hant-TW", "en"}, std::nullopt, "system", TrayLocale::zh_tw},
      {{"zh-Hans-CN"}, "fr_FR.UTF-8", "", TrayLocale::zh_cn},
      {{"pt-BR", "fr-FR"}, std::nullopt, "system", TrayLocale::fr},
      {{"ko-KR"}, std::nullopt, "ko-KR", TrayLocale::ko},        // not explicit: falls through to the list
      {{"de-DE"}, std::nullopt, " ja ", TrayLocale::ja},         // explicit wins over the list
      {{"pt-BR"}, "ru_RU.UTF-8", "system", TrayLocale::ru},      // the environment after the list
      {{"pt-BR"}, "C.UTF-8", "system", TrayLocale::en},          // the C locale is skipped
      {{}, "POSIX", "system", TrayLocale::en},
      {{}, std::nullopt, "system", TrayLocale::en},
  };
  for (const auto& c : cases) {
    write_preferences(c.languages, true);
    // Lives for one pass of the loop, so the LANG of one case does not leak into the next. With no
    // value the variable is unset.
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(tray::resolve_locale(c.setting), c.expected) << c.setting << " " << c.lang.value_or("(unset)");
  }
}

// No preferences file is written here, so the list of languages is empty and the environment alone
// decides.
TEST_F(PreferredLanguages, environment_order_is_lc_all_lc_messages_lang) {
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv messages("LC_MESSAGES", "ja_JP.UTF-8");
  EXPECT_EQ(tray::resolve_locale("system"), TrayLocale::ja);
  // "c" in lower case counts as the C locale as well. It names no language and is skipped, so
  // LC_MESSAGES still decides although LC_ALL ranks above it.
  ScopedEnv all("LC_ALL", "c");
  EXPECT_EQ(tray::resolve_locale("system"), TrayLocale::ja);
  // Set on top of the override above. The two end in reverse order, so each one puts back the
  // value it found.
  ScopedEnv all_set("LC_ALL", "ko_KR.UTF-8");
  EXPECT_EQ(tray::resolve_locale("system"), TrayLocale::ko);
}

TEST_F(PreferredLanguages, an_unreadable_file_adds_nothing) {
  std::filesystem::create_directories(home_ / "Library/Preferences");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  // Three ways to fail: plain text, a binary header with nothing usable after it, and a
  // well-formed XML list whose root is an array and not a dictionary, so it has no AppleLanguages
  // key. The "fr" inside it must not be picked up.
  for (const std::string& bytes : {std::string("not a property list"), std::string("bplist00\x01\x02", 10),
                                   std::string("<?xml version=\"1.0\"?><plist><array><string>fr</string></array></plist>")}) {
    testsupport::write_file(home_ / "Library/Preferences/.GlobalPreferences.plist", bytes);
    EXPECT_TRUE(tray::preferred_languages(home_.path()).empty());
    // A broken file is treated like an empty list and not as an error, so the choice moves on to
    // LANG.
    EXPECT_EQ(tray::resolve_locale("system"), TrayLocale::de);
  }
}

// A healthy, bound, connected service in English with one current Agent.
tray::TrayStatus healthy() {
  // The tests start from this status and change single fields, so many expected texts below depend
  // on the numbers set here.
  tray::TrayStatus status;
  status.service = "running";
  status.binding = "logged_in";
  status.cloud = "connected";
  status.locale = "en";
  status.providers = {{"opencode", "OpenCode", "ready", true, ""}};
  supervisor::GenerationSnapshot current;
  current.slot = "a";
  current.state = "current";
  // 86,400 + 3,600 + 60 + 1 seconds, shown as 1d1h1m with the last second dropped.
  current.uptime_seconds = 90'061;
  // The tooltip adds the own and the external sessions and shows 3, while the question before
  // quitting counts just the 2 own ones.
  current.own_sessions = 2;
  current.external_sessions = 1;
  status.generations = {current};
  // The first two numbers are the totals sent and received, shown as 1.5 KB and 1.0 MB. The last
  // two are the current rates, shown as 1.0 KB/s and 0 B/s.
  status.network_traffic = supervisor::NetworkTrafficSnapshot{1536, 1'048'576, 1024, 0};
  return status;
}

// Splits a tooltip so that tests can check one line by index: 0 is the state, 1 the uptime, 2 the
// rate, 3 the total transfer and 4 the sessions.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(TrayView, healthy_service_tooltip_has_five_lines) {
  const auto view = tray::tray_view(healthy(), {});
  // With nothing to report the first line is the bare name, without a separator or a state.
  EXPECT_EQ(view.tooltip,
            "Kestrune\nUptime: 1d1h1m\nLive rate: ↑ 1.0 KB/s  ↓ 0 B/s\nTotal transfer: ↑ 1.5 KB  ↓ 1.0 MB\n"
            "Active sessions: 3");
  EXPECT_EQ(view.icon, tray::TrayIcon::normal);
}

TEST(TrayView, unreachable_daemon_shows_service_error_and_no_values) {
  tray::TrayStatus status;
  status.service = "failed";
  status.binding = "unknown";
  status.cloud = "unknown";
  status.locale = "zh-CN";
  status.error = "background host unreachable";
  // A service that is not running and has an error shows the service error, whatever the binding
  // and the cloud say. The four labels remain, each with "--", so the tooltip keeps its five
  // lines.
  EXPECT_EQ(tray::tray_view(status, {}).tooltip,
            "Kestrune · 服务异常\n运行时长：--\n实时速率：--\n累计传输：--\n活跃会话：--");
}

// What the generations and the traffic record say counts only while the
// service runs.
TEST(TrayView, a_service_not_running_shows_no_values_even_with_a_traffic_record) {
  auto status = healthy();
  // The generations and the traffic from the healthy status stay in place. Only the service state
  // changes, so the dashes below must come from that state and not from missing data.
  status.service = "stopped";
  // Keeps the test meaningful: if the healthy status lost its traffic record, the dashes would
  // prove nothing.
  ASSERT_TRUE(status.network_traffic.has_value());
  EXPECT_EQ(tray::tray_view(status, {}).tooltip,
            "Kestrune · Starting\nUptime: --\nLive rate: --\nTotal transfer: --\nActive sessions: --");
}

TEST(TrayView, first_line_names_the_state_first_match_wins) {
  struct Case {
    std::string name;
    std::function<void(tray::TrayStatus&)> change;
    std::string first_line;
  };
  // The state of the service is looked at first, then the binding, the providers and the cloud. An
  // available update does not compete with them but is added at the end, or stands alone when
  // nothing else is wrong.
  const std::vector<Case> cases = {
      {"unbound", [](auto& s) { s.binding = "not_logged_in"; }, "Kestrune · Unbound"},
      {"authorizing", [](auto& s) { s.binding = "authorizing"; }, "Kestrune · Binding…"},
      {"logging out", [](auto& s) { s.binding = "logging_out"; }, "Kestrune · Binding…"},
      {"rebind", [](auto& s) { s.binding = "reauthorization_required"; }, "Kestrune · Re-binding required"},
      {"provider down",
       [](auto& s) {
         // Two things are wrong at once here, a provider that is not ready and an offline cloud,
         // and the provider is the one that is named.
         s.providers.push_back({"claude", "Claude", "missing", false, ""});
         s.cloud = "offline";
       },
       "Kestrune · Capability unavailable"},
      {"cloud", [](auto& s) { s.cloud = "connecting"; }, "Kestrune · Cloud offline"},
      {"running with an error keeps the binding state",
       [](auto& s) {
         // An error counts as a service error only while the service is not running. Here it runs,
         // so the missing binding is named instead; compare the stopped case further down.
         s.error = "boom";
         s.binding = "not_logged_in";
       },
       "Kestrune · Unbound"},
      {"running with an error and nothing amiss", [](auto& s) { s.error = "boom"; }, "Kestrune"},
      {"stopped with an error", [](auto& s) {
         s.service = "stopped";
         s.error = "boom";
       }, "Kestrune · Service error"},
      {"starting", [](auto& s) { s.service = "starting"; }, "Kestrune · Starting"},
      {"update", [](auto& s) { s.service_update.available = true; }, "Kestrune · Update available"},
      {"forced upgrade waiting",
       [](auto& s) {
         // A forced upgrade that waits for the user shows as an available update, even with
         // service_update.available unset, and follows the binding state on the same line.
         s.agent_upgrade.manual_force_required = true;
         s.binding = "not_logged_in";
       },
       "Kestrune · Unbound · Update available"},
  };
  for (const auto& c : cases) {
    // A fresh status for each case, so that changes do not add up.
    auto status = healthy();
    c.change(status);
    EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip).front(), c.first_line) << c.name;
  }
}

TEST(TrayView, uptime_prefers_the_current_generation) {
  auto status = healthy();
  supervisor::GenerationSnapshot standby;
  standby.state = "standby";
  standby.uptime_seconds = 59;
  // Placed in front on purpose: code that took the first generation would show its 59 seconds as
  // 0m and not the uptime of the current one.
  status.generations.insert(status.generations.begin(), standby);
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[1], "Uptime: 1d1h1m");
  // The insertion moved the current generation to index 1. With its uptime unknown, the value of
  // the standby one is used, and 59 seconds give 0m.
  status.generations[1].uptime_seconds.reset();
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[1], "Uptime: 0m");
  // With no uptime known anywhere the line shows "--", which keeps "unknown" apart from the real
  // 0m above.
  status.generations[0].uptime_seconds.reset();
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[1], "Uptime: --");
  // The two traffic lines depend on the record alone, so they turn to "--" together while the
  // service still runs.
  status.network_traffic.reset();
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[2], "Live rate: --");
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[3], "Total transfer: --");
}

TEST(TrayView, active_sessions_line) {
  auto status = healthy();
  supervisor::GenerationSnapshot second;
  second.state = "draining";
  // Added to the 3 sessions of the first generation this passes the largest 64-bit number. The sum
  // has to stay at that maximum; plain unsigned arithmetic would wrap round to 2.
  second.own_sessions = UINT64_MAX;
  status.generations.push_back(second);
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[4], "Active sessions: 18446744073709551615");  // saturates
  // One generation that could not be read makes the total unknown, so the line reports the failure
  // and not a sum of the remaining ones.
  status.generations[1].activity_error = "timed out";
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[4], "Active sessions: Read failed");
  status.generations[1].activity_error.reset();
  // Counts that were not reported differ from zero sessions, so the line shows "--" and not 0.
  for (auto& generation : status.generations) generation.own_sessions = generation.external_sessions = std::nullopt;
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[4], "Active sessions: --");
  status.generations.clear();
  EXPECT_EQ(lines(tray::tray_view(status, {}).tooltip)[4], "Active sessions: --");
}

TEST(TrayView, items_follow_binding_update_and_quit_state) {
  using Phase = service_update::UpdatePhase;
  // Holds just what varies between the cases: the bind and update items and whether quitting is
  // possible. The open items are the same throughout and are spelled out in the loop.
  struct Case {
    std::string name;
    std::function<void(tray::TrayStatus&)> change;
    tray::TrayFlags flags;
    tray::ItemState bind, update;
    bool quit_enabled;
  };
  // While the binding changes, its item keeps the label of the action in progress but is disabled.
  // A running check or upgrade disables the update item in the same way, whether a flag or a phase
  // reports it. With the daemon down both items stay enabled, with the bind item offering to bind.
  // A running quit leaves them alone and disables just the quit items.
  const std::vector<Case> cases = {
      {"idle", [](auto&) {}, {}, {"tray_bind", "Unbind Device", true}, {"tray_update", "Check for Updates", true}, true},
      {"logging out", [](auto& s) { s.binding = "logging_out"; }, {}, {"tray_bind", "Unbind Device", false},
       {"tray_update", "Check for Updates", true}, true},
      {"authorizing", [](auto& s) { s.binding = "authorizing"; }, {}, {"tray_bind", "Bind Device", false},
       {"tray_update", "Check for Updates", true}, true},
      {"daemon down",
       [](auto& s) {
         s.service = "failed";
         s.binding = "unknown";
       },
       {}, {"tray_bind", "Bind Device", true}, {"tray_update", "Check for Updates", true}, true},
      {"checking by flag", [](auto&) {}, {.update_check_running = true}, {"tray_bind", "Unbind Device", true},
       {"tray_update", "Checking…", false}, true},
      {"checking by phase", [](auto& s) { s.service_update.phase = Phase::checking; }, {},
       {"tray_bind", "Unbind Device", true}, {"tray_update", "Checking…", false}, true},
      {"available", [](auto& s) { s.service_update.available = true; }, {}, {"tray_bind", "Unbind Device", true},
       {"tray_update", "Upgrade & Restart", true}, true},
      {"applying wins over checking",
       [](auto& s) {
         // A phase of applying wins although an update is marked available and the check flag is
         // set too, so the item reads "Updating…" and not "Checking…" or "Upgrade & Restart".
         s.service_update.phase = Phase::applying;
         s.service_update.available = true;
       },
       {.update_check_running = true}, {"tray_bind", "Unbind Device", true}, {"tray_update", "Updating…", false},
       true},
      {"forcing", [](auto& s) { s.agent_upgrade.phase = upgrade_status::Phase::force_applying; }, {},
       {"tray_bind", "Unbind Device", true}, {"tray_update", "Updating…", false}, true},
      {"quitting", [](auto&) {}, {.quit_running = true}, {"tray_bind", "Unbind Device", true},
       {"tray_update", "Check for Updates", true}, false},
  };
  for (const auto& c : cases) {
    auto status = healthy();
    c.change(status);
    const auto view = tray::tray_view(status, c.flags);
    // The open items carry no enabled value at all, which is different from being enabled: the
    // view says nothing about their state.
    EXPECT_EQ(view.items[0], (tray::ItemState{"open", "Open Kestrune", std::nullopt})) << c.name;
    // Quit exists twice, here with the id "quit" and at index 5 as "tray_quit", and both must
    // follow the running quit together.
    EXPECT_EQ(view.items[1], (tray::ItemState{"quit", "Quit Kestrune", c.quit_enabled})) << c.name;
    EXPECT_EQ(view.items[2], (tray::ItemState{"tray_open", "Open Kestrune", std::nullopt})) << c.name;
    EXPECT_EQ(view.items[3], c.bind) << c.name;
    EXPECT_EQ(view.items[4], c.update) << c.name;
    EXPECT_EQ(view.items[5], (tray::ItemState{"tray_quit", "Quit Kestrune", c.quit_enabled})) << c.name;
  }
}

TEST(TrayView, texts_follow_the_locale_setting) {
  auto status = healthy();
  // The spaces around the code are ignored, as for any explicit setting, so the language list and
  // the environment play no part.
  status.locale = " de ";
  const auto view = tray::tray_view(status, {});
  EXPECT_EQ(view.locale, TrayLocale::de);
  EXPECT_EQ(view.items[3].text, "Bindung aufheben");
  EXPECT_EQ(lines(view.tooltip)[1], "Laufzeit: 1d1h1m");
}

// The badge remembers the last variant and returns an icon just when it differs, so a caller can
// skip setting the icon when there is no value.
TEST(TrayBadge, icon_is_set_only_when_the_variant_changes) {
  tray::TrayBadge badge;
  auto status = healthy();
  // It starts out as normal, so a healthy first status asks for no change.
  EXPECT_EQ(badge.change_to(tray::tray_view(status, {}).icon), std::nullopt);
  status.service_update.available = true;
  EXPECT_EQ(badge.change_to(tray::tray_view(status, {}).icon), tray::TrayIcon::badge);
  EXPECT_EQ(badge.change_to(tray::tray_view(status, {}).icon), std::nullopt);
  status.service_update.available = false;
  // The reason for the badge changes from an available update to a forced upgrade, with no status
  // shown in between. Both lead to the same variant, so no new icon is due.
  status.agent_upgrade.manual_force_required = true;
  EXPECT_EQ(badge.change_to(tray::tray_view(status, {}).icon), std::nullopt);
  status.agent_upgrade.manual_force_required = false;
  EXPECT_EQ(badge.change_to(tray::tray_view(status, {}).icon), tray::TrayIcon::normal);
}

TEST(TrayMenus, layout_ids_texts_and_accelerators) {
  using Kind = tray::MenuEntry::Kind;
  const auto layout = tray::build_menu_layout(TrayLocale::ja);
  // Only the quit item of this menu has a keyboard shortcut; its counterpart in the tray menu
  // below has none. Separators and the close entry have empty ids.
  const std::vector<tray::Submenu> menu_bar = {
      {"Kestrune Service",
       {{Kind::item, "open", "Kestrune を開く", std::nullopt},
        {Kind::separator, "", "", std::nullopt},
        {Kind::item, "quit", "Kestrune を終了", "Command+Q"}}},
      {"窗口", {{Kind::close_window, "", "关闭窗口", std::nullopt}}},
  };
  EXPECT_EQ(layout.menu_bar, menu_bar);
  // The layout knows the language but not the status, so the bind and update items start with
  // their plain texts, binding and checking for updates. Their ids are the ones the view uses for
  // its item states.
  const std::vector<tray::MenuEntry> tray_menu = {
      {Kind::item, "tray_open", "Kestrune を開く", std::nullopt},
      {Kind::item, "tray_bind", "デバイスを連携", std::nullopt},
      {Kind::item, "tray_update", "アップデートを確認", std::nullopt},
      {Kind::separator, "", "", std::nullopt},
      {Kind::item, "tray_quit", "Kestrune を終了", std::nullopt},
  };
  EXPECT_EQ(layout.tray_menu, tray_menu);
}

TEST(TrayFormats, bytes_and_uptime) {
  // Units are steps of 1024 with one decimal, and whole bytes below that. The unit is chosen
  // before rounding, so 1,048,575 stays in KB and reads 1024.0 KB. TB is the largest unit, so the
  // maximum is 2^64 / 2^40 = 16,777,216 TB.
  const std::vector<std::pair<std::uint64_t, std::string>> bytes = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {1'099'511'627'776, "1.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(tray::format_bytes(n), text) << n;
  // Seconds are dropped, not rounded, so 59 gives 0m. Once a larger unit appears the smaller ones
  // stay, even at zero: 86,400 seconds read 1d0h0m.
  const std::vector<std::pair<std::uint64_t, std::string>> uptimes = {
      {0, "0m"}, {59, "0m"}, {60, "1m"}, {3'599, "59m"}, {3'600, "1h0m"}, {86'399, "23h59m"}, {86'400, "1d0h0m"},
      {90'061, "1d1h1m"}};
  for (const auto& [seconds, text] : uptimes) EXPECT_EQ(tray::format_uptime(seconds), text) << seconds;
}

TEST(TrayActions, update_item_action_and_quit_count) {
  using Kind = tray::TrayUpdateAction::Kind;
  auto status = healthy();
  EXPECT_EQ(tray::tray_update_action(status, false).kind, Kind::check);
  // The second argument says that a check is already running, and a click then starts no other
  // one.
  EXPECT_EQ(tray::tray_update_action(status, true).kind, Kind::nothing);
  status.service_update.available = true;
  EXPECT_EQ(tray::tray_update_action(status, false).kind, Kind::apply_update);
  status.agent_upgrade.manual_force_required = true;
  EXPECT_EQ(tray::tray_update_action(status, false).kind, Kind::apply_update);  // no target to force
  // The action below carries "abc123", the second field, and not the version "1.2.0". From here on
  // the forced upgrade also takes precedence over the ordinary update, which is still marked
  // available.
  status.agent_upgrade.pending_target = upgrade_status::PendingAgentRelease{"1.2.0", "abc123", "2030-01-01"};
  EXPECT_EQ(tray::tray_update_action(status, false), (tray::TrayUpdateAction{Kind::force_upgrade, "abc123"}));
  for (const auto phase : {service_update::UpdatePhase::checking, service_update::UpdatePhase::applying}) {
    // A copy, so that the status keeps its idle update phase. Otherwise the check of the forced
    // upgrade after the loop would pass because of the phase set here.
    auto busy = status;
    busy.service_update.phase = phase;
    EXPECT_EQ(tray::tray_update_action(busy, false).kind, Kind::nothing);
  }
  // The agent's own upgrade phase blocks the action too, although the pending target is still set,
  // so a second click cannot start the same upgrade again.
  status.agent_upgrade.phase = upgrade_status::Phase::force_applying;
  EXPECT_EQ(tray::tray_update_action(status, false).kind, Kind::nothing);

  auto sessions = healthy();
  // Counts the 2 own sessions and leaves out the external one, which quitting does not interrupt
  // according to the text of the question.
  EXPECT_EQ(tray::quit_active_sessions(sessions), 2u);
  // An unknown count is taken as zero here, which leads to the question without a number, whereas
  // the tooltip keeps unknown and zero apart.
  sessions.generations[0].own_sessions.reset();
  EXPECT_EQ(tray::quit_active_sessions(sessions), 0u);  // external sessions alone do not count
}

}  // namespace
