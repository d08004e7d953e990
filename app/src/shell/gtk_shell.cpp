/*
 * Runs the desktop window, its page, the tray and the alerts on GTK and WebKitGTK. run() builds
 * the window, puts the caller's setup first in the main loop and tears everything down when the
 * loop ends. Other threads reach GTK through post(), whose queue an idle callback drains on the
 * main thread; the methods that touch widgets directly belong on that thread. The page fetches
 * embedded files through its own scheme and calls commands through a script message, which is
 * answered later by id. Alerts wait in a queue and are shown one after another.
 */
#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "shell/bridge_script.hpp"
#include "shell/tray_icon_files.hpp"
#include "shell/tray_indicator.hpp"
#include "ui_assets.hpp"
#include "notice_log.hpp"

namespace shell {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;

// The page is served as kestrune://app/<file>.
constexpr const char* page_scheme = "kestrune";
constexpr std::string_view page_host = "app";
constexpr std::string_view default_page = "index.html";

constexpr std::string_view loop_gone_text = "the event loop has ended";
constexpr std::string_view no_display_text = "cannot open the display";
constexpr std::string_view unknown_item_text = "no such menu item";
constexpr std::string_view no_tray_text = "the tray has not been built";
constexpr std::string_view policy_violation_prefix = "Kestrune Service page policy violation: ";
constexpr std::string_view unknown_command_prefix = "unknown command: ";
constexpr std::string_view bad_call_text = "invalid command call";

std::string page_uri(std::string_view file) {
  return std::string(page_scheme) + "://" + std::string(page_host) + "/" + std::string(file);
}


// The JSON text of a value for a script; nlohmann escapes every control
// character, and U+2028/9 are valid in JavaScript string literals.
std::string script_literal(const Value& value) { return kestrune::json::dump(value); }

// A dialog waiting for its turn.
struct DialogRequest {
  bool confirm = false;
  desktop::ConfirmSpec spec;  // an error alert uses title, message and confirm (its button)
  // Called with true only for the accepting button; empty for an error alert, and dropped without
  // a call at shutdown.
  std::function<void(bool)> answer;
};

// A page call waiting for its command's reply; main thread only.
struct PendingReply {
  // Both pointers are references owned by this entry and given back by release(), as the handler
  // that received them may return before the answer is ready.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

// The static callbacks get the object as a raw pointer and cast it back, so it must stay at one
// address; deleting the copy operations rules out moving too.
class GtkShell final : public desktop::Shell {
 public:
  GtkShell() = default;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;
  ~GtkShell() override { close_everything(); }

  // May be called from any thread. One idle source serves a whole burst: of three posts made
  // before the loop turns, the first adds the source and the other two only join the queue. Tasks
  // run in the order they were posted.
  Status post(std::function<void()> task) override {
    std::lock_guard lock(queue_lock_);
    // Cleared by close_everything; a task accepted after that would wait in a queue nobody drains.
    if (!accepting_) return fail(std::string(loop_gone_text));
    queue_.push_back(std::move(task));
    if (!wake_pending_) {
      wake_pending_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_queue, this, nullptr);
    }
    return {};
  }

  Result<int> run(const desktop::WindowConfig& window, desktop::ShellHandlers handlers,
                  std::function<Status()> setup) override {
    // This variant reports a missing display as a result, where gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) return fail(std::string(no_display_text));
    handlers_ = std::move(handlers);
    build_window(window);
    // GLib turns the signals into main-loop callbacks, so the exit handler runs as ordinary code
    // and not inside a signal handler, where few calls are allowed.
    g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this);
    g_unix_signal_add(SIGINT, &GtkShell::on_signal, this);
    // The lambda below refers to this variable and to the setup parameter; they stay valid because
    // run() remains inside gtk_main while the loop can call it.
    std::optional<std::string> setup_error;
    // Posted first, so it runs before any task or handler of the loop.
    setup_ = [&setup, &setup_error, this] {
      if (auto done = setup(); !done) {
        setup_error = done.error();
        gtk_main_quit();
      }
    };
    g_idle_add_full(G_PRIORITY_HIGH, &GtkShell::run_setup, this, nullptr);
    gtk_main();
    close_everything();
    // A setup failure takes precedence over any code that exit() recorded.
    if (setup_error) return fail(*setup_error);
    return exit_code_;
  }

  void exit(int code) override {
    // Outside a running loop only the code is recorded, as gtk_main_quit needs a loop to end.
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  Status build_tray(const tray::MenuLayout& layout, std::span<const unsigned char> normal,
                    std::span<const unsigned char> badge) override {
    // The icon files come first: if they cannot be written, no menu or indicator has been built
    // yet.
    auto files = TrayIconFiles::write(normal, badge);
    if (!files) return fail(files.error());
    icons_.emplace(std::move(*files));
    build_menu_bar(layout);
    tray_menu_ = GTK_MENU(gtk_menu_new());
    // A new widget carries a floating reference; sinking it makes the menu ours until
    // close_everything gives it up.
    g_object_ref_sink(tray_menu_);
    for (const auto& entry : layout.tray_menu) append_entry(GTK_MENU_SHELL(tray_menu_), entry);
    gtk_widget_show_all(GTK_WIDGET(tray_menu_));
    indicator_ = std::make_unique<TrayIndicator>(tray_menu_, icons_->path(tray::TrayIcon::normal).string());
    indicator_->start();
    return {};
  }

  Status set_menu_item(std::string_view id, const std::string& text, std::optional<bool> enabled) override {
    const auto found = items_.find(std::string(id));
    if (found == items_.end()) return fail(std::string(unknown_item_text) + ": " + std::string(id));
    // The tray is refreshed every two seconds with mostly the same texts: an
    // unchanged label is left alone, so the menu's exporter and the panel
    // have nothing to do.
    const char* shown = gtk_menu_item_get_label(found->second);
    if (shown == nullptr || text != shown) gtk_menu_item_set_label(found->second, text.c_str());
    if (enabled) gtk_widget_set_sensitive(GTK_WIDGET(found->second), *enabled);
    return {};
  }

  Status set_tray_icon(tray::TrayIcon icon) override {
    if (indicator_ == nullptr || !icons_) return fail(std::string(no_tray_text));
    indicator_->set_icon(icons_->path(icon).string());
    return {};
  }

  Status set_tooltip(const std::string& text) override {
    if (indicator_ == nullptr) return fail(std::string(no_tray_text));
    // An unchanged title is not sent to the indicator again; tooltip_ is set after the call, so it
    // holds what was last passed on.
    if (text == tooltip_) return {};
    indicator_->set_title(text);
    tooltip_ = text;
    return {};
  }

  bool window_exists() override { return window_ != nullptr; }
  bool window_visible() override { return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); }

  void show_window() override {
    if (window_ == nullptr) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  void hide_window() override {
    if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
  }

  // Linux has no Dock: an accessory keeps the window out of the task bar.
  void set_activation_policy(desktop::ActivationPolicy policy) override {
    // Remembered as well as applied, so a policy set before run() is picked up by build_window.
    policy_ = policy;
    if (window_ != nullptr)
      gtk_window_set_skip_taskbar_hint(window_, policy == desktop::ActivationPolicy::accessory);
  }

  Status emit_event(std::string_view event, const Value& payload) override {
    if (view_ == nullptr) return fail(std::string(loop_gone_text));
    // The bridge script picks the listeners by detail.event and hands them detail.payload. An
    // event "x" with payload 1 becomes {"event":"x","payload":1}.
    const Value detail{{"event", std::string(event)}, {"payload", payload}};
    const std::string script = "window.dispatchEvent(new CustomEvent(" + script_literal(std::string(window_event_name)) +
                               ", {detail: " + script_literal(detail) + "}));";
    // No callback is given, so success means that the script was handed to WebKit, not that a
    // listener ran.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

  void show_confirm(desktop::ConfirmSpec spec, std::function<void(bool)> answer) override {
    dialogs_.push_back({.confirm = true, .spec = std::move(spec), .answer = std::move(answer)});
    show_next_dialog();
  }

  void show_error(std::string title, std::string message, std::string button) override {
    dialogs_.push_back(
        {.confirm = false,
         .spec = {.title = std::move(title), .message = std::move(message), .confirm = std::move(button), .cancel = {}, .destructive = false},
         .answer = {}});
    show_next_dialog();
  }

 private:
  // ---- the main-thread queue ----

  static gboolean drain_queue(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The tasks are taken out under the lock and run without it, since a task may itself call
    // post(), which locks the same non-recursive mutex. What it posts waits for the next round.
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(shell->queue_lock_);
      tasks.swap(shell->queue_);
      // Cleared under the same lock as the swap. Were it cleared later, a post in between would
      // see a wake-up pending and add no source, and its task would lie there until some other
      // post.
      shell->wake_pending_ = false;
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
  }

  static gboolean run_setup(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (auto setup = std::exchange(shell->setup_, {})) setup();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_signal(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->handlers_.exit_requested) shell->handlers_.exit_requested();
    return G_SOURCE_CONTINUE;
  }

  // Refuses further tasks and drops the waiting ones, dialogs and replies:
  // a thread waiting on one of them learns that it was dropped.
  void close_everything() {
    // Runs at the end of run() and again from the destructor; each step leaves an empty or null
    // state, so the second pass finds nothing to do. The tasks are swapped out and destroyed after
    // the lock is released, because destroying one can run code that posts again.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(queue_lock_);
      accepting_ = false;
      dropped.swap(queue_);
    }
    dropped.clear();
    dialogs_.clear();
    // Goes before the window: a dialog that has the window as parent is destroyed along with it,
    // which would leave open_dialog_ pointing at a widget that is gone.
    if (open_dialog_ != nullptr) {
      gtk_widget_destroy(open_dialog_);
      open_dialog_ = nullptr;
    }
    open_answer_ = {};
    // Waiting page calls get no answer here; only the references held for them are given back.
    for (auto& [id, pending] : replies_) release(pending);
    replies_.clear();
    // The indicator was built with the tray menu and an icon path, so it goes before the menu and
    // the icon files.
    indicator_.reset();
    if (tray_menu_ != nullptr) g_clear_object(&tray_menu_);
    if (menu_bar_ != nullptr) g_clear_object(&menu_bar_);
    if (window_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(window_));
      // The view is a child of the window and goes with it; the null pointers make window_exists()
      // false and emit_event() fail from here on.
      window_ = nullptr;
      view_ = nullptr;
    }
    icons_.reset();
  }

  // ---- the window and its page ----

  void build_window(const desktop::WindowConfig& config) {
    // An ephemeral context keeps the page's data in memory, so no site data is left on disk
    // between runs.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, page_scheme, &GtkShell::serve_page_file, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          page_scheme);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script(bridge_script);
    // Only the top frame gets the bridge; a frame inside the page has no KestruneShell of its own.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Commands use the variant with a reply, which gives the page a promise; policy reports expect
    // no answer and use the plain one.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, command_channel, nullptr);
    webkit_user_content_manager_register_script_message_handler(content, policy_channel);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + command_channel).c_str(),
                     G_CALLBACK(&GtkShell::on_command), this);
    g_signal_connect(content, (std::string("script-message-received::") + policy_channel).c_str(),
                     G_CALLBACK(&GtkShell::on_policy_violation), this);

    // A page of forms and lists: drawn without the GPU, which also keeps a
    // window on a display without one from showing nothing.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, nullptr));
    // The view holds its own references by now, so the ones from creation are given back.
    g_object_unref(settings);
    g_object_unref(context);
    g_object_unref(content);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_skip_taskbar_hint(window_, policy_ == desktop::ActivationPolicy::accessory);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // show_window() shows only the window itself, so the view inside is made visible once here.
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkShell::on_key), this);
    webkit_web_view_load_uri(view_, page_uri(config.page).c_str());
    if (config.visible) gtk_window_present(window_);
  }

  static void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view name = path != nullptr ? std::string_view(path) : std::string_view();
    while (name.starts_with('/')) name.remove_prefix(1);
    if (name.empty()) name = default_page;
    const std::string expected_prefix = std::string(page_scheme) + "://" + std::string(page_host) + "/";
    const auto asset = std::string_view(uri != nullptr ? uri : "").starts_with(expected_prefix)
                           ? ui_assets::find(name)
                           : std::nullopt;
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri != nullptr ? uri : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The embedded bytes live as long as the program: no copy, no free.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    const std::string type(ui_assets::content_type(name));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // A response object is needed because the shorter finish call takes no headers, and the
    // content security policy travels in one.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", ui_assets::content_security_policy().c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // This call takes over the headers, which is why they are not released below with the response
    // and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->handlers_.close_requested) shell->handlers_.close_requested();
    return TRUE;  // the window is never destroyed, only hidden
  }

  // The menu bar's accelerators: Control+Q quits, Control+W closes the window.
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    // Lower-casing the key lets the shortcuts work with Caps Lock or Shift as well.
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (key == GDK_KEY_q && shell->handlers_.menu_event) {
      // Takes the same route as a menu item with this id. TRUE stops the key here; FALSE lets it
      // go on to the page.
      shell->handlers_.menu_event(tray::ids::quit);
      return TRUE;
    }
    if (key == GDK_KEY_w && shell->handlers_.close_requested) {
      shell->handlers_.close_requested();
      return TRUE;
    }
    return FALSE;
  }

  static void on_policy_violation(WebKitUserContentManager*, JSCValue* value, gpointer) {
    char* text = jsc_value_to_string(value);
    notice_log::print_line(policy_violation_prefix, text != nullptr ? text : "");
    g_free(text);
  }

  // ---- the command bridge ----

  static gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The call is recorded before it is parsed, so even a malformed one is refused through
    // answer(). The extra references keep the reply and the context alive after this handler
    // returns.
    const std::uint64_t id = ++shell->next_reply_;
    shell->replies_[id] = {.reply = webkit_script_message_reply_ref(reply),
                           .context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    char* text = jsc_value_to_string(value);
    auto call = kestrune::json::parse(text != nullptr ? text : "");
    g_free(text);
    // The order matters: indexing an array or a number by name throws. On an object without
    // "command" the lookup adds a null, which is not a string and so is refused.
    if (!call || !call->is_object() || !(*call)["command"].is_string()) {
      shell->answer(id, false, kestrune::json::dump(Value(std::string(bad_call_text))));
      return TRUE;
    }
    const std::string name = (*call)["command"].get<std::string>();
    Value args = call->contains("args") ? (*call)["args"] : Value::object();
    // The function holds only the shell and the id, and leaves the work on WebKit objects to a
    // posted task, so a command may reply from another thread and long after this handler. Once
    // the loop has ended the post fails and the reply is dropped; close_everything has released
    // its entry.
    desktop::CommandReply send = [shell, id](bool ok, std::string json) {
      (void)shell->post([shell, id, ok, json = std::move(json)] { shell->answer(id, ok, json); });
    };
    const bool handled = shell->handlers_.command && shell->handlers_.command(name, args, send);
    // A false return means that no handler took the command, so the page is told at once instead
    // of being left waiting.
    if (!handled) shell->answer(id, false, kestrune::json::dump(Value(std::string(unknown_command_prefix) + name)));
    return TRUE;
  }

  // Resolves or rejects the page's promise once with the value's JSON text
  // as it came; main thread.
  void answer(std::uint64_t id, bool ok, const std::string& json) {
    const auto found = replies_.find(id);
    // An id that was already answered is no longer in the map, so a second reply to the same call
    // does nothing.
    if (found == replies_.end()) return;
    // The value is pasted in as it stands, so it must be complete JSON: 42 gives
    // {"ok":true,"value":42}. The page gets a string in both cases; the bridge script parses it
    // and returns the value or throws the error.
    const std::string text = std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + json + "}";
    JSCValue* reply_value = jsc_value_new_string(found->second.context, text.c_str());
    webkit_script_message_reply_return_value(found->second.reply, reply_value);
    g_object_unref(reply_value);
    release(found->second);
    replies_.erase(found);
  }

  static void release(PendingReply& pending) {
    if (pending.reply != nullptr) webkit_script_message_reply_unref(pending.reply);
    if (pending.context != nullptr) g_object_unref(pending.context);
    // Nulled so that releasing the same entry again gives nothing back twice.
    pending = {};
  }

  // ---- menus ----

  // The application menu holds the items the keyboard reaches; Linux shows
  // no global menu bar for it, so it is kept without being shown.
  void build_menu_bar(const tray::MenuLayout& layout) {
    menu_bar_ = gtk_menu_bar_new();
    g_object_ref_sink(menu_bar_);
    for (const auto& submenu : layout.menu_bar) {
      GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
      GtkWidget* menu = gtk_menu_new();
      for (const auto& entry : submenu.entries) append_entry(GTK_MENU_SHELL(menu), entry);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), title);
    }
  }

  // Serves the menu bar's submenus and the tray menu alike. Separators and close-window entries
  // are not recorded, so set_menu_item cannot reach them; for an id that occurs twice it changes
  // the entry added last, while a click works on both.
  void append_entry(GtkMenuShell* menu, const tray::MenuEntry& entry) {
    if (entry.kind == tray::MenuEntry::Kind::separator) {
      gtk_menu_shell_append(menu, gtk_separator_menu_item_new());
      return;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_menu_shell_append(menu, item);
    if (entry.kind == tray::MenuEntry::Kind::close_window) {
      g_signal_connect(item, "activate", G_CALLBACK(&GtkShell::on_close_item), this);
      return;
    }
    items_[entry.id] = GTK_MENU_ITEM(item);
    ids_[GTK_MENU_ITEM(item)] = entry.id;
    g_signal_connect(item, "activate", G_CALLBACK(&GtkShell::on_item), this);
  }

  static void on_item(GtkMenuItem* item, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const auto found = shell->ids_.find(item);
    if (found != shell->ids_.end() && shell->handlers_.menu_event) shell->handlers_.menu_event(found->second);
  }

  static void on_close_item(GtkMenuItem*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->handlers_.close_requested) shell->handlers_.close_requested();
  }

  // ---- dialogs, one at a time ----

  void show_next_dialog() {
    // Does nothing while a dialog is open; on_dialog_response calls again once that one is gone.
    if (open_dialog_ != nullptr || dialogs_.empty()) return;
    DialogRequest request = std::move(dialogs_.front());
    dialogs_.pop_front();
    GtkWindow* parent = window_visible() ? window_ : nullptr;
    // The texts go in as arguments of "%s", so a percent sign in them is shown and not taken as a
    // format directive.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                               request.confirm ? GTK_MESSAGE_WARNING : GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                               request.spec.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.spec.title.c_str());
    if (request.confirm) {
      // The confirming button comes first, Cancel second, as on the alerts
      // of the system the application is made for.
      GtkWidget* confirm = gtk_dialog_add_button(GTK_DIALOG(dialog), request.spec.confirm.c_str(), GTK_RESPONSE_ACCEPT);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.spec.cancel.c_str(), GTK_RESPONSE_CANCEL);
      if (request.spec.destructive)
        gtk_style_context_add_class(gtk_widget_get_style_context(confirm), "destructive-action");
      // Return answers with the first button; Escape closes, which cancels.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.spec.confirm.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    // Screen readers name the alert by its title, not by its kind.
    atk_object_set_name(gtk_widget_get_accessible(dialog), request.spec.title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkShell::on_dialog_response), this);
    open_dialog_ = dialog;
    open_answer_ = std::move(request.answer);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Returns without waiting; the answer comes later through the response signal, so the main
    // loop keeps serving posts and page calls meanwhile.
    gtk_window_present(GTK_WINDOW(dialog));
  }

  static void on_dialog_response(GtkDialog* dialog, gint response, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The state is cleared before the answer runs, because the answer may ask for another dialog,
    // which show_next_dialog would hold back while open_dialog_ is set. If one is opened that way,
    // the call at the end finds it and returns.
    auto answer = std::exchange(shell->open_answer_, {});
    shell->open_dialog_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Cancel, Escape and closing the dialog arrive as other codes and count as no.
    if (answer) answer(response == GTK_RESPONSE_ACCEPT);
    shell->show_next_dialog();
  }

  // The queue of tasks for the main thread; the lock guards only these
  // three and is never held while a task runs.
  std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  // Goes to false once and stays there; post() refuses from then on.
  bool accepting_ = true;

  // Everything below belongs to the main thread.
  desktop::ShellHandlers handlers_;
  std::function<void()> setup_;
  int exit_code_ = 0;
  desktop::ActivationPolicy policy_ = desktop::ActivationPolicy::regular;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkMenu* tray_menu_ = nullptr;
  std::unique_ptr<TrayIndicator> indicator_;
  std::string tooltip_;  // the title the indicator shows
  std::optional<TrayIconFiles> icons_;
  // Filled by append_entry in both directions: by id to change an item, by widget to tell which
  // one was clicked.
  std::map<std::string, GtkMenuItem*> items_;
  std::map<GtkMenuItem*, std::string> ids_;
  std::deque<DialogRequest> dialogs_;
  GtkWidget* open_dialog_ = nullptr;
  std::function<void(bool)> open_answer_;
  std::map<std::uint64_t, PendingReply> replies_;
  // Raised before use, so the first call gets 1 and a late reply cannot hit a newer call's entry.
  std::uint64_t next_reply_ = 0;
};

}  // namespace

std::unique_ptr<desktop::Shell> make_gtk_shell() { return std::make_unique<GtkShell>(); }

}  // namespace shell
