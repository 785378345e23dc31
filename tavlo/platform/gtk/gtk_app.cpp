#include "tavlo/platform/gtk/gtk_app.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "tavlo/platform/gtk/gl_probes.h"
#include "tavlo/platform/gtk/main_thread.h"
#include "tavlo/platform/gtk/main_window.h"

// Last: X11's macros (Status, None, Bool) would break the headers above. Undone at once: in a
// unity batch the files after this one would otherwise declare base's functions that return
// base::Status as returning int, and call them with the wrong convention.
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool
#undef Success

namespace tavlo::platform::gtk {

// What worker tasks share with the application: whether the loop runs, the main-thread work they
// wait for (released when the loop ends), and the bound calls still running.
struct GtkApp::Loop {
  struct Job {
    std::function<void()> fn;
    base::Event done;
    bool taken = false;  // ran or was given up; guarded by Loop::mu
  };
  base::Mutex mu;
  base::CondVar cv;
  GMainLoop* loop VYX_GUARDED_BY(mu) = nullptr;
  bool quit VYX_GUARDED_BY(mu) = false;
  bool ended VYX_GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<Job>> jobs VYX_GUARDED_BY(mu);
  int calls VYX_GUARDED_BY(mu) = 0;
};

// The text carets of the web views stand still. WebKit blinks a focused field's caret for as long
// as it has the focus (it knows no blink time-out), and each blink draws the window again: a
// focused composer alone kept the desktop busy at rest. Turning blinking off ("gtk-cursor-blink")
// is worse: WebKit then runs its caret timer with no interval at all. A blink time of G_MAXINT
// milliseconds keeps the caret shown, its timer firing once in twelve days.
namespace {
void SteadyCaret() { g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", G_MAXINT, nullptr); }
// The environment's locale, with a UTF-8 character set where it names none (no LANG, as from some
// launchers or a CI runner: C): in the C character set GTK never shows the folder chooser.
void UseLocale() {
  gtk_disable_setlocale();
  setlocale(LC_ALL, "");
  const char* ctype = setlocale(LC_CTYPE, nullptr);
  if (!ctype || std::string_view(ctype) == "C" || std::string_view(ctype) == "POSIX") setlocale(LC_CTYPE, "C.UTF-8");
}
}  // namespace

base::Result<std::unique_ptr<GtkApp>> GtkApp::New(AppOptions options) {
  base::IgnoreSigpipe();
  g_set_prgname("tavlo");
  g_set_application_name(options.name.c_str());
  SkipGlProbes();
  UseLocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Errf("tavlo: 无法打开图形显示(DISPLAY 未设置或不可用)");
  }
  SteadyCaret();
  return std::unique_ptr<GtkApp>(new GtkApp(std::move(options)));
}

GtkApp::GtkApp(AppOptions options)
    : Application(std::move(options)), main_thread_(std::this_thread::get_id()), loop_(std::make_shared<Loop>()) {}

GtkApp::~GtkApp() {
  {
    base::MutexLock lock(loop_->mu);
    loop_->ended = true;  // work posted from now on (a presenter's) leaves this application alone
  }
  // Bound calls still running hold this application; give them a moment to finish.
  {
    base::MutexLock lock(loop_->mu);
    loop_->cv.WaitFor(loop_->mu, std::chrono::seconds(3), [&]() VYX_REQUIRES(loop_->mu) { return loop_->calls == 0; });
  }
  windows_.clear();
  // The windows' destruction reaches the X server now, not at some later loop of the process.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

MainWindow* GtkApp::OpenWindow(WindowOptions options) {
  windows_.push_back(std::make_unique<MainWindow>(*this, std::move(options)));
  return windows_.back().get();
}

Window* GtkApp::FindWindow(std::string_view name) {
  for (auto& w : windows_) {
    if (!w->Closed() && w->Name() == name) return w.get();
  }
  return nullptr;
}

void GtkApp::Emit(const std::string& name, const base::Json& datum) {
  std::string script = "window.__tavloRuntimeDispatch && window.__tavloRuntimeDispatch({name: " +
                       base::JsonQuote(name) + ", data: " + base::WriteJson(datum) + "})";
  base::MutexLock lock(mu_);
  events_.push_back(std::move(script));
  if (events_.size() == 1) PostWhileRunning([this] { DrainEvents(); });
}

void GtkApp::PostWhileRunning(std::function<void()> fn) {
  // Work left in the main context when this application's loop ended must not touch it.
  PostToMain([loop = loop_, fn = std::move(fn)] {
    {
      base::MutexLock lock(loop->mu);
      if (loop->ended) return;
    }
    fn();
  });
}

void GtkApp::DrainEvents() {
  std::deque<std::string> batch;
  {
    base::MutexLock lock(mu_);
    batch.swap(events_);
  }
  for (const std::string& script : batch) {
    for (auto& w : windows_) w->RunScript(script);
  }
}

void GtkApp::InvokeSync(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == main_thread_) {
    fn();
    return;
  }
  auto job = std::make_shared<Loop::Job>();
  job->fn = fn;
  {
    base::MutexLock lock(loop_->mu);
    if (loop_->ended) return;
    loop_->jobs.push_back(job);
  }
  PostToMain([job, loop = loop_] {
    {
      base::MutexLock lock(loop->mu);
      if (job->taken) return;
      job->taken = true;
      std::erase(loop->jobs, job);
    }
    job->fn();
    job->done.Set();
  });
  job->done.Wait();
}

std::function<void()> GtkApp::Presenter() {
  // Only the shared loop record is touched off the main thread; the application itself only by
  // main-thread work while its loop has not ended (it is destroyed after that).
  return [loop = loop_, this] {
    PostToMain([loop, this] {
      {
        base::MutexLock lock(loop->mu);
        if (loop->ended) return;
      }
      PresentWindows();
    });
  };
}

void GtkApp::PresentWindows() {
  for (auto& w : windows_) {
    if (w->Closed()) continue;
    GtkWindow* gw = w->Gtk();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
    // The X server's time, so that the window manager takes it as the user's own request.
    guint32 now = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_deiconify(gw);
    gtk_window_present_with_time(gw, now);
  }
}

void GtkApp::CallAsync(std::string binding, base::Json args, std::function<void(base::Result<base::OrderedJson>)> done) {
  {
    base::MutexLock lock(loop_->mu);
    ++loop_->calls;
  }
  std::thread([this, loop = loop_, binding = std::move(binding), args = std::move(args), done = std::move(done)] {
    auto result = std::make_shared<base::Result<base::OrderedJson>>(Call(binding, args));
    PostToMain([done, result] { done(std::move(*result)); });
    base::MutexLock lock(loop->mu);
    --loop->calls;
    loop->cv.NotifyAll();
  }).detach();
}

void GtkApp::Quit() {
  {
    base::MutexLock lock(loop_->mu);
    loop_->quit = true;
  }
  PostWhileRunning([this] {
    for (auto& w : windows_) {
      if (!w->Closed()) w->Close();  // the last one ends the loop
    }
    base::MutexLock lock(loop_->mu);
    if (loop_->loop) g_main_loop_quit(loop_->loop);
  });
}

void GtkApp::WindowClosed(MainWindow*) {
  for (auto& w : windows_) {
    if (!w->Closed()) return;
  }
  base::MutexLock lock(loop_->mu);
  loop_->quit = true;
  if (loop_->loop) g_main_loop_quit(loop_->loop);
}

void GtkApp::RunLoop() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool run = false;
  {
    base::MutexLock lock(loop_->mu);
    run = !loop_->quit;
    if (run) loop_->loop = loop;
  }
  if (run) g_main_loop_run(loop);
  // Main-thread work still waited for is given up, also when the loop never ran (a quit before
  // it): nothing runs it any more.
  base::MutexLock lock(loop_->mu);
  loop_->loop = nullptr;
  loop_->ended = true;
  for (auto& job : loop_->jobs) {
    job->taken = true;
    job->done.Set();
  }
  loop_->jobs.clear();
  g_main_loop_unref(loop);
}

base::Result<std::string> GtkApp::ChooseFolder() {
  std::string chosen;
  InvokeSync([&chosen] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("选择文件夹", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                                    GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // Opened on a folder, not on the recent files, where a path typed into the location field
    // (ctrl+L, the path, Return) is not taken.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
  });
  return chosen;
}

}  // namespace tavlo::platform::gtk
