// A window of the GTK shell: client-side decorations with an empty title bar (the page draws its
// own controls and drag areas; the edges still resize and the window manager still maximises and
// tiles), a GtkOverlay holding the main WebKit view on app://. Only the top-level app:// page gets
// the per-run key that bound calls and window operations need; title-bar messages ("external")
// only move the window. Everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "tavlo/platform/gtk/gtk_app.h"
#include "tavlo/platform/gtk/input_order.h"

namespace tavlo::platform::gtk {

class MainWindow : public Window {
 public:
  MainWindow(GtkApp& app, WindowOptions options);
  ~MainWindow() override;

  const std::string& Name() const override { return options_.name; }
  std::shared_ptr<platform::PanelView> CreatePanelView(const std::string& script) override;

  void Minimise();
  void ToggleMaximise();
  void Close();  // as the close button: the window goes, the application ends with its last one
  bool IsMaximised() const;
  bool Closed() const { return window_ == nullptr; }

  // Runs a script in the page's top frame, result ignored.
  void RunScript(const std::string& script);

  GtkWindow* Gtk() const { return GTK_WINDOW(window_); }
  GtkOverlay* Overlay() const { return GTK_OVERLAY(overlay_); }
  WebKitWebView* View() const { return view_; }

 private:
  static gboolean OnCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static void OnExternal(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
  static void OnLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer);
  static gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion*, gpointer self);
  static gboolean OnTooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  void WindowOp(const std::string& action, JSCContext* context, WebKitScriptMessageReply* reply);

  GtkApp& app_;
  const WindowOptions options_;
  const std::string key_;  // per run, handed to the top-level app:// page only
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<InputOrder> input_order_;  // the page takes keys and clicks in the order they came
  GdkEventButton last_press_{};  // the drag starts from the press that armed it
  // From a press until the pointer moves, no tooltip: a click often changes or removes the titled
  // element under a still pointer, and WebKit learns what is under the pointer only from motion
  // (its answer to the motion before the press even arrives after it), so it would show the old
  // title over whatever replaced the element.
  bool tips_held_ = false;
};

}  // namespace tavlo::platform::gtk
