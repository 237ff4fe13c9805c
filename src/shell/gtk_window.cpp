// The web-view window: GTK 3 + WebKitGTK. Pages come from the embedded
// files through the "pelorvane" URI scheme; the bridge runs over a script
// message handler with replies; events go in as evaluated scripts. Built as
// the window module (platform/desktop_module.h); what it uses of the shell
// (the bridge, the call pool, the life-cycle, the page files) the executable
// exports to it (window_module.dynlist).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/desktop_module.h"
#include "platform/gtk_display.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/lifecycle.h"

namespace pelorvane::shell::internal {
namespace {

constexpr const char* kScheme = "pelorvane";
constexpr const char* kStartUrl = "pelorvane://app/index.html";

// Runs fn on the GTK main loop.
void runOnMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class GtkShell;

// What the application holds; every call is marshalled to the main loop.
class GtkWindowHandle : public Window, public EventSink {
 public:
  explicit GtkWindowHandle(GtkShell* shell) : shell_(shell) {}
  void Close() {
    std::lock_guard lk(mu_);
    shell_ = nullptr;
  }

  EventSink& Events() override { return *this; }
  void Emit(std::string_view name, std::string_view dataJson) override;
  Result<std::string> OpenFileDialog(const Context& ctx, const OpenDialogOptions& opts) override;
  Result<std::string> OpenDirectoryDialog(const Context& ctx, const OpenDialogOptions& opts) override;
  Result<std::string> MessageDialog(const Context& ctx, const MessageDialogOptions& opts) override;
  void Quit() override;
  void Show() override;
  void Unminimise() override;
  void Minimise() override;
  void PrintLog(std::string_view line) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

 private:
  // Runs fn(shell) on the main loop while the window lives.
  bool onMain(std::function<void(GtkShell&)> fn);
  Result<std::string> fileDialog(const Context& ctx, const OpenDialogOptions& opts, bool folder);
  std::mutex mu_;
  GtkShell* shell_;
};

class GtkShell : public RuntimeHost {
 public:
  GtkShell(const ShellOptions& opts, Bindings& bindings, Lifecycle& life)
      : opts_(opts), bridge_(bindings, *this), pool_(32, 256), life_(life) {}

  Status Run();

  // RuntimeHost (main loop).
  void PageReady() override { life_.DomReady(handle_); }
  Status ClipboardSetText(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return Ok();
  }
  Status OpenURL(const std::string& url) override {
    if (opts_.openUrl) {
      opts_.openUrl(url);
      return Ok();
    }
    const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &err)) {
      std::string msg = err ? err->message : "spawn failed";
      g_clear_error(&err);
      return Failf("open {}: {}", url, msg);
    }
    return Ok();
  }
  void Minimise() override { gtk_window_iconify(window_); }
  void Unminimise() override { gtk_window_deiconify(window_); }
  void ShowWindow() override {
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  void QuitShell() override { requestClose(); }
  void StartDrag(int x, int y, int button) override {
    gtk_window_begin_move_drag(window_, button, x, y, gtk_get_current_event_time());
  }

  void requestClose() {
    if (!quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
  }
  void evaluate(const std::string& script) {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  bool closing() const { return closing_; }
  GtkWindow* window() const { return window_; }
  void trackDialog(GtkWidget* d) { dialogs_.insert(d); }
  void untrackDialog(GtkWidget* d) { dialogs_.erase(d); }

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* req, gpointer);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self);
  static gboolean onDragDrop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void onDragData(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                         gpointer self);

  ShellOptions opts_;
  Bridge bridge_;
  CallPool pool_;
  Lifecycle& life_;
  std::shared_ptr<GtkWindowHandle> handle_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::set<GtkWidget*> dialogs_;
  bool quitting_ = false;
  bool closing_ = false;
  bool dropPending_ = false;
};

void GtkShell::onSchemeRequest(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  const Asset* a = FindAsset(path ? path : "/");
  if (!a) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(a->data.data(), static_cast<gssize>(a->data.size()), nullptr);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, static_cast<gint64>(a->data.size()));
  std::string type(a->contentType);
  webkit_uri_scheme_response_set_content_type(res, type.c_str());
  webkit_uri_scheme_response_set_status(res, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(in);
}

gboolean GtkShell::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  JSCContext* jsc = jsc_value_get_context(value);
  auto answer = [](WebKitScriptMessageReply* r, JSCContext* c, const Reply& rep) {
    JSCValue* v = jsc_value_new_string(c, rep.body.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  };
  if (!jsc_value_is_string(value)) {
    answer(reply, jsc, ErrorReply(400, "request must be a JSON text"));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto parsed = self->bridge_.Message(text ? text : "");
  g_free(text);
  if (auto* r = std::get_if<Reply>(&parsed)) {
    answer(reply, jsc, *r);
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(jsc);
  auto req = std::get<CallRequest>(std::move(parsed));
  bool queued = self->pool_.Submit([self, reply, jsc, req = std::move(req), answer] {
    Reply r = self->bridge_.Invoke(req);
    runOnMain([reply, jsc, r = std::move(r), answer] {
      answer(reply, jsc, r);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  });
  if (!queued) {
    answer(reply, jsc, ErrorReply(503, "too many calls in flight"));
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  }
  return TRUE;
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer p) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* self = static_cast<GtkShell*>(p);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.starts_with(std::string(kScheme) + "://")) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // The page never leaves the embedded files; a link the user clicks opens in the browser.
  webkit_policy_decision_ignore(d);
  if (webkit_navigation_action_is_user_gesture(action) && CheckOpenableUrl(u)) self->OpenURL(u);
  return TRUE;
}

gboolean GtkShell::onDragDrop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer p) {
  static_cast<GtkShell*>(p)->dropPending_ = true;
  return FALSE;  // the web view goes on to ask for the data
}

void GtkShell::onDragData(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                          gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (!self->dropPending_) return;
  self->dropPending_ = false;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  nlohmann::json paths = nlohmann::json::array();
  for (gchar** u = uris; *u; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  self->evaluate("globalThis.__pelorvaneFileDrop&&globalThis.__pelorvaneFileDrop(" + std::to_string(x) + "," +
                 std::to_string(y) + "," + paths.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");");
}

Status GtkShell::Run() {
  if (!platform::OpenGtkDisplay()) return Fail("cannot open the display for the window");
  handle_ = std::make_shared<GtkWindowHandle>(this);

  WebKitWebContext* wctx = webkit_web_context_get_default();
  static std::once_flag schemeOnce;
  std::call_once(schemeOnce, [&] {
    webkit_web_context_register_uri_scheme(wctx, kScheme, onSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  });

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::pelorvane", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "pelorvane", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  GdkRGBA bg{opts_.background.r / 255.0, opts_.background.g / 255.0, opts_.background.b / 255.0,
             opts_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  if (opts_.fileDrop) {
    g_signal_connect(view_, "drag-drop", G_CALLBACK(onDragDrop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(onDragData), this);
  }

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, opts_.title.c_str());
  gtk_window_set_default_size(window_, opts_.width, opts_.height);
  GdkGeometry geo{};
  int hints = 0;
  if (opts_.minWidth > 0 || opts_.minHeight > 0) {
    geo.min_width = opts_.minWidth;
    geo.min_height = opts_.minHeight;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (opts_.maxWidth > 0 || opts_.maxHeight > 0) {
    geo.max_width = opts_.maxWidth > 0 ? opts_.maxWidth : G_MAXSHORT;
    geo.max_height = opts_.maxHeight > 0 ? opts_.maxHeight : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window_, nullptr, &geo, static_cast<GdkWindowHints>(hints));
  gtk_window_set_decorated(window_, !opts_.frameless);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<GtkShell*>(p)->requestClose();
                     return TRUE;
                   }),
                   this);

  webkit_web_view_load_uri(view_, kStartUrl);
  gtk_widget_show_all(GTK_WIDGET(window_));

  SignalWatcher signals(opts_.handleSignals, [this] { runOnMain([this] { requestClose(); }); });
  life_.Startup(handle_);
  gtk_main();

  // Closing: open dialogs answer "cancelled", the callbacks finish while the
  // loop keeps serving what they marshal, then the window goes.
  closing_ = true;
  for (GtkWidget* d : std::set<GtkWidget*>(dialogs_)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
  std::atomic<bool> done{false};
  std::thread shutdown([&] {
    life_.Shutdown();
    pool_.Stop();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  shutdown.join();
  handle_->Close();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return Ok();
}

bool GtkWindowHandle::onMain(std::function<void(GtkShell&)> fn) {
  std::lock_guard lk(mu_);
  if (!shell_) return false;
  GtkShell* s = shell_;
  // The shell outlives every queued call: it drains the loop before it goes.
  runOnMain([s, fn = std::move(fn)] {
    if (s->window()) fn(*s);
  });
  return true;
}

void GtkWindowHandle::Emit(std::string_view name, std::string_view dataJson) {
  auto script = EventScript(name, dataJson);
  if (!script) {
    std::fprintf(stderr, "[shell] event dropped: %s\n", script.error().Message().c_str());
    return;
  }
  onMain([script = std::move(*script)](GtkShell& s) { s.evaluate(script); });
}

void GtkWindowHandle::Quit() {
  onMain([](GtkShell& s) { s.requestClose(); });
}
void GtkWindowHandle::Show() {
  onMain([](GtkShell& s) { s.ShowWindow(); });
}
void GtkWindowHandle::Unminimise() {
  onMain([](GtkShell& s) { s.Unminimise(); });
}
void GtkWindowHandle::Minimise() {
  onMain([](GtkShell& s) { s.Minimise(); });
}

// Shows a dialog built on the main loop and waits for its answer; a dialog
// that never opens (the window went first) answers cancelled.
template <typename Build, typename Answer>
Result<std::string> waitDialog(const std::function<bool(std::function<void(GtkShell&)>)>& post, Build build,
                               Answer answer, std::string cancelled) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  bool posted = post([promise, build, answer, cancelled](GtkShell& s) {
    if (s.closing()) return promise->set_value(cancelled);
    GtkWidget* d = build(s.window());
    s.trackDialog(d);
    struct Ctx {
      std::shared_ptr<std::promise<Result<std::string>>> promise;
      Answer answer;
      GtkShell* shell;
    };
    auto* c = new Ctx{promise, answer, &s};
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
          auto* c = static_cast<Ctx*>(p);
          c->promise->set_value(c->answer(GTK_WIDGET(dlg), response));
          c->shell->untrackDialog(GTK_WIDGET(dlg));
          gtk_widget_destroy(GTK_WIDGET(dlg));
        }),
        c, +[](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, G_CONNECT_DEFAULT);
    gtk_widget_show_all(d);
  });
  if (!posted) return cancelled;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return cancelled;
  }
}

Result<std::string> GtkWindowHandle::fileDialog(const Context& ctx, const OpenDialogOptions& opts, bool folder) {
  {
    std::lock_guard lk(mu_);
    if (!shell_ || ctx.Done()) return std::string();
  }
  auto build = [opts, folder](GtkWindow* parent) {
    GtkWidget* d = gtk_file_chooser_dialog_new(
        opts.title.c_str(), parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "取消", GTK_RESPONSE_CANCEL, folder ? "选择" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
    auto* fc = GTK_FILE_CHOOSER(d);
    if (!opts.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(fc, opts.defaultDirectory.c_str());
    gtk_file_chooser_set_show_hidden(fc, opts.showHiddenFiles);
    gtk_file_chooser_set_create_folders(fc, opts.canCreateDirectories);
    for (const auto& f : opts.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.displayName.c_str());
      for (const auto& p : SplitPatterns(f.pattern)) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    return d;
  };
  auto answer = [](GtkWidget* d, gint response) -> Result<std::string> {
    if (response != GTK_RESPONSE_ACCEPT) return std::string();
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    std::string out = name ? name : "";
    g_free(name);
    return out;
  };
  return waitDialog([this](auto fn) { return onMain(std::move(fn)); }, build, answer, std::string());
}

Result<std::string> GtkWindowHandle::OpenFileDialog(const Context& ctx, const OpenDialogOptions& opts) {
  return fileDialog(ctx, opts, false);
}
Result<std::string> GtkWindowHandle::OpenDirectoryDialog(const Context& ctx, const OpenDialogOptions& opts) {
  return fileDialog(ctx, opts, true);
}

Result<std::string> GtkWindowHandle::MessageDialog(const Context& ctx, const MessageDialogOptions& opts) {
  {
    std::lock_guard lk(mu_);
    if (!shell_ || ctx.Done()) return opts.cancelButton;
  }
  std::vector<std::string> buttons = opts.buttons.empty() ? std::vector<std::string>{"确定"} : opts.buttons;
  auto build = [opts, buttons](GtkWindow* parent) {
    GtkMessageType type = opts.type == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : opts.type == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : opts.type == MessageKind::Question ? GTK_MESSAGE_QUESTION
                                                               : GTK_MESSAGE_INFO;
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", opts.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", opts.message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), opts.title.c_str());
    for (size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<gint>(i));
      if (buttons[i] == opts.defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(d), static_cast<gint>(i));
    }
    return d;
  };
  auto answer = [buttons, cancel = opts.cancelButton](GtkWidget*, gint response) -> Result<std::string> {
    if (response >= 0 && static_cast<size_t>(response) < buttons.size()) return buttons[response];
    return cancel;
  };
  return waitDialog([this](auto fn) { return onMain(std::move(fn)); }, build, answer, opts.cancelButton);
}

}  // namespace

}  // namespace pelorvane::shell::internal

// The module's entry points (see lifecycle.h).
extern "C" {

__attribute__((visibility("default"))) extern const int pelorvane_desktop_module_abi;
const int pelorvane_desktop_module_abi = pelorvane::platform::kDesktopModuleAbi;

__attribute__((visibility("default"))) bool pelorvane_window_display_present() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(w && *w)) return false;
  // Opens the display once; a display that is named but unreachable counts as none.
  static const bool opened = pelorvane::platform::OpenGtkDisplay();
  return opened;
}

__attribute__((visibility("default"))) void pelorvane_window_run(const pelorvane::shell::ShellOptions* opts,
                                                                     pelorvane::shell::Bindings* bindings,
                                                                     pelorvane::shell::internal::Lifecycle* life,
                                                                     pelorvane::Status* out) {
  pelorvane::shell::internal::GtkShell shell(*opts, *bindings, *life);
  *out = shell.Run();
}

}  // extern "C"
