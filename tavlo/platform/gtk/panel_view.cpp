#include "tavlo/platform/gtk/panel_view.h"

#include <cairo.h>

#include <map>
#include <vector>

#include "tavlo/platform/gtk/main_thread.h"
#include "tavlo/platform/gtk/panel_downloads.h"

namespace tavlo::platform::gtk {
namespace {

// One web context for every panel view of the process: its data folder and where its downloads may
// land are fixed at the first.
WebKitWebContext* PanelContext(const std::string& data_dir, const std::vector<std::string>& private_folders) {
  static WebKitWebContext* context = [&] {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", (data_dir + "/cache").c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (data_dir + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(c, TRUE);
    KeepDownloadsApart(c, data_dir + "/downloads-staging", private_folders);
    return c;
  }();
  return context;
}

// WebKit's background colour is the page's base canvas, so the theme colour may only be it while
// the view holds no page (before its first load commits, after its web process ended): a page
// without a background of its own must look as in any browser. Both facts live on the widget, so
// its signal handlers need no PanelView (the widget may outlive it).
constexpr char kThemeKey[] = "tavlo-panel-theme";
constexpr char kUnreachableCompletion[] = "Completion handler for function call is no longer reachable";
constexpr char kPageKey[] = "tavlo-panel-page";

void PaintCanvas(WebKitWebView* view) {
  static const GdkRGBA kWhite{1, 1, 1, 1};
  auto* theme = static_cast<GdkRGBA*>(g_object_get_data(G_OBJECT(view), kThemeKey));
  bool page = g_object_get_data(G_OBJECT(view), kPageKey) != nullptr;
  webkit_web_view_set_background_color(view, page || !theme ? &kWhite : theme);
}

void HoldsPage(WebKitWebView* view, bool page) {
  g_object_set_data(G_OBJECT(view), kPageKey, page ? GINT_TO_POINTER(1) : nullptr);
  PaintCanvas(view);
}

// The address the desktop itself last loaded into the view (the user's own, typed or chosen), as
// WebKit writes it.
constexpr char kLoadedKey[] = "tavlo-panel-loaded";

// Schemes a page may go to by itself (a link, a script, a redirect): none of them reaches a local
// file.
bool PageMayOpen(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);
  if (scheme == nullptr) return false;
  std::string_view s(scheme);
  return s == "http" || s == "https" || s == "about" || s == "data" || s == "blob";
}

// A page that opens a local file (or another scheme's address) by itself is stopped before the
// load: the agent drives pages through script, so what a page may open, the agent may read. The
// desktop's own loads, going back and forth, and reloads keep to addresses already allowed.
gboolean DecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto* loaded = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLoadedKey));
  bool own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !webkit_navigation_action_is_redirect(action) &&
             loaded != nullptr && uri != nullptr && g_strcmp0(uri, loaded) == 0;
  if (own || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || kind == WEBKIT_NAVIGATION_TYPE_RELOAD ||
      (uri != nullptr && PageMayOpen(uri))) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The evaluations of a view still waiting for their results, each answered once. WebKit may never
// complete an evaluation that ran in a page while a new one loaded into the view (its completion
// goes with the old page). So each commit sends a probe after the evaluations of the moment: it
// settles in the new page after a task of its own, by when every evaluation sent before it that
// the new page ran has answered, and the old page's have answered or never will. The probe's
// answer cuts off those still waiting with kEvalCutOff. (A promise of the new page that takes
// longer is cut off too.)
struct Evaluations {
  uint64_t last = 0;
  std::map<uint64_t, platform::PanelView::EvalDone> waiting;
};
constexpr char kEvaluationsKey[] = "tavlo-panel-evaluations";
// In a world of its own, so no page script changes what it calls.
constexpr char kProbeWorld[] = "tavlo-probe";
constexpr char kProbe[] = "return new Promise((settle) => setTimeout(settle, 0))";

Evaluations& EvaluationsOf(WebKitWebView* view) {
  return *static_cast<Evaluations*>(g_object_get_data(G_OBJECT(view), kEvaluationsKey));
}

// The evaluation's answer, taken out of the waiting ones; empty when it was answered already.
platform::PanelView::EvalDone TakeEvaluation(WebKitWebView* view, uint64_t id) {
  auto& waiting = EvaluationsOf(view).waiting;
  auto it = waiting.find(id);
  if (it == waiting.end()) return nullptr;
  platform::PanelView::EvalDone done = std::move(it->second);
  waiting.erase(it);
  return done;
}

// On a commit: the evaluations sent so far are cut off once the probe answers (however it does:
// one that a later commit drops is followed by that commit's own).
void ProbeAfterCommit(WebKitWebView* view) {
  uint64_t sent = EvaluationsOf(view).last;
  webkit_web_view_call_async_javascript_function(
      view, kProbe, -1, nullptr, kProbeWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
          g_object_unref(value);
        }
        auto& waiting = EvaluationsOf(WEBKIT_WEB_VIEW(source)).waiting;
        std::vector<platform::PanelView::EvalDone> cut;
        for (auto it = waiting.begin(); it != waiting.end() && it->first <= GPOINTER_TO_SIZE(data);) {
          cut.push_back(std::move(it->second));
          it = waiting.erase(it);
        }
        for (auto& done : cut) done(false, "", platform::kEvalCutOff);
      },
      GSIZE_TO_POINTER(sent));
}

cairo_status_t AppendPng(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

PanelView::PanelView(GtkOverlay* overlay, const std::string& data_dir, const std::vector<std::string>& private_folders,
                     const std::string& script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!script.empty()) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  WebKitSettings* settings = webkit_settings_new();
  std::string agent = std::string(webkit_settings_get_user_agent(settings)) + " " + kPanelUserAgentSuffix;
  webkit_settings_set_user_agent(settings, agent.c_str());
  // Composited output of a view laid over another one stays unpainted on plain X servers; the
  // panel draws without it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", PanelContext(data_dir, private_folders), "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_ref_sink(view_);
  g_object_set_data_full(G_OBJECT(view_), kEvaluationsKey, new Evaluations,
                         +[](gpointer p) { delete static_cast<Evaluations*>(p); });
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_COMMITTED) return;
                     HoldsPage(v, true);
                     ProbeAfterCommit(v);
                   }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(DecidePolicy), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     HoldsPage(v, false);
                   }),
                   nullptr);
  Layout(0, 0, 1, 1);
  gtk_overlay_add_overlay(overlay, GTK_WIDGET(view_));
  gtk_widget_set_visible(GTK_WIDGET(view_), FALSE);
}

PanelView::~PanelView() {
  if (WebKitWebView* v = view_) PostToMain([v] { g_object_unref(v); });
}

void PanelView::Detach() {
  if (!view_) return;
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
  g_object_unref(view_);
  view_ = nullptr;
}

// The page's rectangle has its origin at the top left of the window content, as the overlay does;
// the overlay reads it when it places its children.
void PanelView::Layout(int x, int y, int w, int h) {
  if (!view_) return;
  auto* rect = g_new(GdkRectangle, 1);
  *rect = {x, y, std::max(w, 1), std::max(h, 1)};
  g_object_set_data_full(G_OBJECT(view_), kPanelRectKey, rect, g_free);
  gtk_widget_queue_resize(GTK_WIDGET(view_));
}

gboolean PlacePanel(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  auto* rect = static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(child), kPanelRectKey));
  if (!rect) return FALSE;
  *allocation = *rect;
  return TRUE;
}

void PanelView::SetBackground(double r, double g, double b, double a) {
  if (!view_) return;
  auto* theme = g_new(GdkRGBA, 1);
  *theme = {r, g, b, a};
  g_object_set_data_full(G_OBJECT(view_), kThemeKey, theme, g_free);
  PaintCanvas(view_);
}

void PanelView::SetHidden(bool hidden) {
  if (view_) gtk_widget_set_visible(GTK_WIDGET(view_), !hidden);
}

void PanelView::Load(const std::string& url) {
  if (!view_ || url.empty()) return;
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  g_object_set_data_full(G_OBJECT(view_), kLoadedKey, g_strdup(webkit_uri_request_get_uri(request)), g_free);
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
}

void PanelView::Reload() {
  if (view_) webkit_web_view_reload(view_);
}

void PanelView::Eval(const std::string& body, EvalDone done) {
  if (!view_) {
    done(false, "", "视图不存在");
    return;
  }
  Evaluations& evaluations = EvaluationsOf(view_);
  uint64_t id = ++evaluations.last;
  evaluations.waiting[id] = std::move(done);
  // In the page's own world (no world name), so the page's globals are visible; promises are awaited.
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        platform::PanelView::EvalDone done = TakeEvaluation(WEBKIT_WEB_VIEW(source), GPOINTER_TO_SIZE(data));
        if (!value) {
          std::string text = error ? error->message : "执行失败";
          if (error) g_error_free(error);
          // WebKit gives up on a promise that has not settled once a collection finds its
          // completion unreachable (after about 12 s), in English. For the caller it is still an
          // evaluation that never settled: its waiter answers that at its own limit.
          if (done && text != kUnreachableCompletion) done(false, "", text);
          return;
        }
        std::string text;
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          char* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
        }
        g_object_unref(value);
        if (done) done(true, text, "");
      },
      GSIZE_TO_POINTER(id));
}

void PanelView::Snapshot(ShotDone done) {
  if (!view_) {
    done("", "视图不存在");
    return;
  }
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<ShotDone> done(static_cast<ShotDone*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (error) {
          std::string text = error->message;
          g_error_free(error);
          if (surface) cairo_surface_destroy(surface);
          (*done)("", text);
          return;
        }
        if (!surface) {
          (*done)("", "空图像");
          return;
        }
        std::string png;
        bool ok = cairo_surface_write_to_png_stream(surface, AppendPng, &png) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        (*done)(ok ? png : "", ok ? "" : "PNG 编码失败");
      },
      new ShotDone(std::move(done)));
}

}  // namespace tavlo::platform::gtk
