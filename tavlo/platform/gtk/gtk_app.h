// The desktop application shell on Linux: GTK 3 and WebKitGTK. One per process, made and run on
// the main thread. No session bus (one window per profile is the window program's own lock, see
// platform/single_instance.h); the application ends with its last window. Bound calls run on tasks of
// their own, never on the main thread (a method that needs the main thread, as the browser view's
// do, would otherwise deadlock); desktop events reach the page in the order emitted.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "tavlo/platform/application.h"

namespace tavlo::platform::gtk {

class MainWindow;

struct WindowOptions {
  std::string name = "main";
  std::string title = "Tavlo";
  int width = 1240, height = 820;
  int min_width = 880, min_height = 560;
  std::string path = "/";  // opened on app://
  base::http::Router router;  // answers every app:// request
  // Browser storage of the view (made when missing).
  std::string data_dir;
  // Website data of the browser panel's views, apart from the interface's (made when missing).
  std::string panel_data_dir;
  // Folders where a download of the browser panel never lands (the desktop's and the harness's
  // own); it lands in the user's download folder.
  std::vector<std::string> private_folders;
  // Tests: WebKit's stand-in camera and microphone, console lines on standard output.
  bool test_devices = false;
};

class GtkApp : public Application {
 public:
  // Opens the display; fails with one line naming the cause when there is none.
  static base::Result<std::unique_ptr<GtkApp>> New(AppOptions options);
  ~GtkApp() override;

  // Makes a window and starts loading its page (main thread, before or while running).
  MainWindow* OpenWindow(WindowOptions options);

  void Emit(const std::string& name, const base::Json& datum) override;
  // On the main thread at once; from another thread it waits for the main loop to run fn, and
  // does nothing once the loop has ended (so a call at quit never hangs).
  void InvokeSync(const std::function<void()>& fn) override;
  Window* FindWindow(std::string_view name) override;
  void Quit() override;

  // The folder the user picks in GTK's chooser (folders only, new folders allowed, links kept as
  // chosen), or "" when cancelled. Any thread.
  base::Result<std::string> ChooseFolder() override;

  // A function that brings every open window to the front (restored when minimised). It may be
  // called from any thread, also after this application is gone: once the loop has ended (or the
  // application went) it does nothing; before the loop runs, the windows come up when it starts.
  std::function<void()> Presenter();

  // Main thread: a window went away; the last one ends the application.
  void WindowClosed(MainWindow* window);
  // A bound call from the page, run on a task of its own; done gets the result on the main thread.
  void CallAsync(std::string binding, base::Json args,
                 std::function<void(base::Result<base::OrderedJson>)> done);

 protected:
  void RunLoop() override;

 private:
  explicit GtkApp(AppOptions options);
  void DrainEvents();
  void PresentWindows();
  // Main-thread work that needs this application: dropped once its loop has ended.
  void PostWhileRunning(std::function<void()> fn);

  std::thread::id main_thread_;
  struct Loop;
  std::shared_ptr<Loop> loop_;
  std::vector<std::unique_ptr<MainWindow>> windows_;

  base::Mutex mu_;
  std::deque<std::string> events_ VYX_GUARDED_BY(mu_);  // scripts not yet handed to the view
};

}  // namespace tavlo::platform::gtk
