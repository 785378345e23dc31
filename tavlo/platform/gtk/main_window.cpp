#include "tavlo/platform/gtk/main_window.h"

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "tavlo/platform/gtk/app_scheme.h"
#include "tavlo/platform/gtk/gl_probes.h"
#include "tavlo/platform/gtk/panel_view.h"

namespace tavlo::platform::gtk {
namespace {

// Sets the per-run key in the top frame while it is the interface's own page.
std::string KeyScript(const std::string& key) {
  return "if (location.protocol === 'app:') Object.defineProperty(window, '__tavloRuntimeKey', {value: " +
         base::JsonQuote(key) + "});";
}

void OpenInUserBrowser(const std::string& uri) {
  base::ProcessOptions o;
  o.argv = {"xdg-open", uri};
  o.stdout_mode = o.stderr_mode = base::ProcessOptions::Output::kNull;
  o.new_session = true;
  auto p = base::Process::Start(std::move(o));
  if (!p) {
    base::Log("打开外部链接失败: {}", p.error().Message());
    return;
  }
  std::shared_ptr<base::Process> proc = std::move(*p);
  std::thread([proc] { (void)proc->Wait(); }).detach();
}

bool IsWebLink(const char* uri) {
  return uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
}

void ReplyError(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
  webkit_script_message_reply_unref(reply);
}

void ReplyJson(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
  JSCValue* v = jsc_value_new_from_json(context, json.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(reply);
}

// Without a compositing window manager GTK draws the window's resize edge itself (the
// "solid-csd" decoration, 4 px), light in its default theme around the dark interface. The edge
// keeps its size (it is where the window is resized) and takes the interface's background; the
// window's own background is that colour too, for the moment before the page paints.
constexpr char kFrameCss[] = R"CSS(
window.tavlo-main { background-color: #17181d; }
window.tavlo-main.solid-csd decoration,
window.tavlo-main.solid-csd decoration:backdrop { background-color: #17181d; border-color: #2a2d36; box-shadow: none; }
)CSS";

void StyleFrame(GtkWidget* window) {
  static GtkCssProvider* css = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, kFrameCss, -1, nullptr);
    return p;
  }();
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_add_class(style, "tavlo-main");
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

MainWindow::MainWindow(GtkApp& app, WindowOptions options)
    : app_(app), options_(std::move(options)), key_(base::HexEncode(base::RandomBytes(16))) {
  std::error_code ec;
  std::filesystem::create_directories(options_.data_dir, ec);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.data_dir.c_str(), "base-cache-directory",
      (options_.data_dir + "/cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  RegisterAppScheme(context_, options_.router);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(KeyScript(key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::tavlo", G_CALLBACK(OnCall), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavlo", nullptr);
  g_signal_connect(content, "script-message-received::external", G_CALLBACK(OnExternal), this);
  webkit_user_content_manager_register_script_message_handler(content, "external");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The interface is text and boxes: drawn without composited layers it needs no GL stack in its
  // web process (about 130 MB resident, and without a GPU a software rasteriser's threads waking
  // to composite); measured with bench/tavlo/desktop_bench.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (options_.test_devices) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // Until the page paints, the view shows the shell's colour rather than white.
  const GdkRGBA shell{0x17 / 255.0, 0x18 / 255.0, 0x1d / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &shell);
  // First: its handlers decide whether an input event goes on now.
  input_order_ = InputOrder::Attach(view_);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnPolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoad), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(view_, "query-tooltip", G_CALLBACK(OnTooltip), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  StyleFrame(window_);
  gtk_window_set_title(Gtk(), options_.title.c_str());
  gtk_window_set_default_size(Gtk(), options_.width, options_.height);
  GdkGeometry min{};
  min.min_width = options_.min_width;
  min.min_height = options_.min_height;
  gtk_window_set_geometry_hints(Gtk(), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(Gtk(), TRUE);
  // An empty title bar: client-side decorations without a visible bar.
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(bar, -1, 0);
  gtk_window_set_titlebar(Gtk(), bar);
  overlay_ = gtk_overlay_new();
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(PlacePanel), nullptr);
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  gtk_widget_show_all(window_);
  gtk_widget_hide(bar);
  std::string uri = std::string(kAppOrigin) + options_.path;
  webkit_web_view_load_uri(view_, uri.c_str());
  // WebKit has read them now: what is started from here on gets the environment as it was.
  ForgetGlProbeSettings();
}

MainWindow::~MainWindow() {
  if (window_) gtk_widget_destroy(window_);
  if (context_) g_object_unref(context_);
}

std::shared_ptr<platform::PanelView> MainWindow::CreatePanelView(const std::string& script) {
  if (!window_) return nullptr;
  return std::make_shared<PanelView>(Overlay(), options_.panel_data_dir, options_.private_folders, script);
}

void MainWindow::Minimise() {
  if (window_) gtk_window_iconify(Gtk());
}

void MainWindow::ToggleMaximise() {
  if (!window_) return;
  if (IsMaximised()) {
    gtk_window_unmaximize(Gtk());
  } else {
    gtk_window_maximize(Gtk());
  }
}

bool MainWindow::IsMaximised() const { return window_ && gtk_window_is_maximized(Gtk()); }

void MainWindow::Close() {
  if (!window_) return;
  GtkWidget* w = window_;
  window_ = nullptr;
  overlay_ = nullptr;
  view_ = nullptr;
  gtk_widget_destroy(w);
  // Off the screen now: with the last window the loop ends, and the services' shutdown after it
  // (a managed server may take seconds to stop) would otherwise leave the request unsent and the
  // dead window shown until the process ends.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  app_.WindowClosed(this);
}

void MainWindow::RunScript(const std::string& script) {
  if (view_) webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean MainWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->Close();
  return TRUE;
}

gboolean MainWindow::OnPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->last_press_ = *event;
  window->tips_held_ = true;
  return FALSE;
}

gboolean MainWindow::OnMotion(GtkWidget*, GdkEventMotion*, gpointer self) {
  static_cast<MainWindow*>(self)->tips_held_ = false;
  return FALSE;
}

gboolean MainWindow::OnTooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer self) {
  if (!static_cast<MainWindow*>(self)->tips_held_) return FALSE;
  // The view's own handler would show the title it last knew, which is stale here.
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

gboolean MainWindow::OnCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  auto* self = static_cast<MainWindow*>(p);
  webkit_script_message_reply_ref(reply);
  char* text = jsc_value_to_json(value, 0);
  auto msg = base::ParseJson(text ? text : "");
  g_free(text);
  const base::Json* key = msg && msg->is_object() && msg->contains("key") ? &(*msg)["key"] : nullptr;
  if (!key || !key->is_string() || !base::ConstantTimeEqual(key->get<std::string>(), self->key_)) {
    ReplyError(reply, "forbidden");
    return TRUE;
  }
  JSCContext* context = jsc_value_get_context(value);
  if (msg->contains("window") && (*msg)["window"].is_string()) {
    self->WindowOp((*msg)["window"].get<std::string>(), context, reply);
    return TRUE;
  }
  if (!msg->contains("call") || !(*msg)["call"].is_string()) {
    ReplyError(reply, "bad message");
    return TRUE;
  }
  base::Json args = msg->contains("args") ? (*msg)["args"] : base::Json::array();
  g_object_ref(context);
  self->app_.CallAsync((*msg)["call"].get<std::string>(), std::move(args),
                       [reply, context](base::Result<base::OrderedJson> result) {
                         if (result) {
                           ReplyJson(reply, context, base::WriteJson(*result));
                         } else {
                           ReplyError(reply, result.error().Message());
                         }
                         g_object_unref(context);
                       });
  return TRUE;
}

void MainWindow::WindowOp(const std::string& action, JSCContext* context, WebKitScriptMessageReply* reply) {
  if (action == "isMaximised") {
    ReplyJson(reply, context, IsMaximised() ? "true" : "false");
    return;
  }
  if (action == "minimise") {
    Minimise();
  } else if (action == "toggleMaximise") {
    ToggleMaximise();
  } else if (action == "close") {
    ReplyJson(reply, context, "null");
    Close();
    return;
  } else {
    ReplyError(reply, "unknown window operation");
    return;
  }
  ReplyJson(reply, context, "null");
}

void MainWindow::OnExternal(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  auto* self = static_cast<MainWindow*>(p);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value) || !self->window_) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  if (message == "tavlo:drag") {
    const GdkEventButton& e = self->last_press_;
    if (e.type != GDK_BUTTON_PRESS) return;
    gtk_window_begin_move_drag(self->Gtk(), gint(e.button), gint(e.x_root), gint(e.y_root), e.time);
  } else if (message == "tavlo:titlebar-dblclick") {
    self->ToggleMaximise();
  }
}

gboolean MainWindow::OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer p) {
  auto* self = static_cast<MainWindow*>(p);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's own default
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  // Anything with the camera is denied unasked; the microphone alone is the user's choice.
  if (webkit_user_media_permission_is_for_video_device(media) || !webkit_user_media_permission_is_for_audio_device(media) ||
      !self->window_) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  GtkWidget* dialog = gtk_message_dialog_new(self->Gtk(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "允许 Tavlo 使用麦克风?");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "拒绝", GTK_RESPONSE_REJECT, "允许", GTK_RESPONSE_ACCEPT, nullptr);
  g_object_ref(request);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer req) {
                     auto* r = WEBKIT_PERMISSION_REQUEST(req);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       webkit_permission_request_allow(r);
                     } else {
                       webkit_permission_request_deny(r);
                     }
                     g_object_unref(r);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   request);
  gtk_widget_show(dialog);
  return TRUE;
}

// Frames load what they like; new windows never open in the shell: web links go to the user's
// browser, anything else is dropped.
gboolean MainWindow::OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  webkit_policy_decision_ignore(decision);
  if (IsWebLink(uri)) OpenInUserBrowser(uri);
  return TRUE;
}

// The top-level page stays the interface: a navigation away from app:// (only the top frame's
// loads are seen here) is stopped before it commits; a web link opens in the user's browser.
void MainWindow::OnLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || g_str_has_prefix(uri, kAppOrigin)) return;
  std::string target = uri;
  webkit_web_view_stop_loading(view);
  if (IsWebLink(target.c_str())) OpenInUserBrowser(target);
}

}  // namespace tavlo::platform::gtk
