// The browser panel's native view on GTK: a second WebKit view in the window's overlay, with a web
// context of its own (sandboxed web process, persistent website data in its own folder, no message
// handler and no app:// scheme, so panel pages never reach the desktop). A page may go by itself
// only to web addresses (http, https, about, data, blob): a local file opens only when the desktop
// loads it. Main thread only; the object may be dropped on any thread (the widget goes on the main
// thread).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "tavlo/platform/application.h"

namespace tavlo::platform::gtk {

// Appended to WebKit's own user-agent text.
inline constexpr char kPanelUserAgentSuffix[] = "Version/26.0 Safari/605.1.15";

// The overlay's "get-child-position" handler: a panel view goes exactly where Layout put it.
inline constexpr char kPanelRectKey[] = "tavlo-panel-rect";
gboolean PlacePanel(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer);

class PanelView : public platform::PanelView {
 public:
  // Hidden, 1 x 1 at the content origin, in overlay; script runs at document start in the top frame.
  // Its downloads never land in private_folders (panel_downloads.h).
  PanelView(GtkOverlay* overlay, const std::string& data_dir, const std::vector<std::string>& private_folders,
            const std::string& script);
  ~PanelView() override;

  void Layout(int x, int y, int w, int h) override;
  void SetBackground(double r, double g, double b, double a) override;
  void SetHidden(bool hidden) override;
  void Load(const std::string& url) override;
  void Reload() override;
  void Eval(const std::string& body, EvalDone done) override;
  void Snapshot(ShotDone done) override;
  void Detach() override;

 private:
  WebKitWebView* view_ = nullptr;  // our own reference; none once detached
};

}  // namespace tavlo::platform::gtk
