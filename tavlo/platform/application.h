// The desktop application shell as the services see it: the process-wide current application,
// which sends desktop events to the page, runs work on the main thread, finds windows and quits;
// the service frame (start-up operations in order, shutdown operations in reverse); and the table
// of bound methods that the page calls by binding name. Implementations: HeadlessApp (no windows)
// here, the window of the platform later, both over this one frame.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavlo::platform {

// A bound method: the page's positional JSON arguments in, the JSON result (keys in record order) or a failure out.
using MethodFn = std::function<base::Result<base::OrderedJson>(const base::Json& args)>;

struct Method {
  std::string name;
  MethodFn call;
};

// A service registered with the application, bound under its name.
struct Service {
  std::string name;
  std::function<base::Status()> startup;   // empty: none
  std::function<base::Status()> shutdown;  // empty: none
  std::vector<Method> methods;             // every exported method but the two lifecycle ones
};

struct AppOptions {
  std::string name;
  std::string description;
  // Binding name of a method: binding_package + "." + service name + "." + method name.
  std::string binding_package;
  std::vector<Service> services;
};

// The error of a panel evaluation whose page was replaced before its result came.
inline constexpr char kEvalCutOff[] = "求值中断:页面已跳转";

// The native browser panel of a window: a web view of its own laid over the window's content.
// Main thread only, like the window; the object may be dropped on any thread.
class PanelView {
 public:
  using EvalDone = std::function<void(bool ok, std::string text, std::string error)>;
  using ShotDone = std::function<void(std::string png, std::string error)>;
  virtual ~PanelView() = default;
  // A rectangle of the window's content, origin at its top left.
  virtual void Layout(int x, int y, int w, int h) = 0;
  // The theme colour (components 0 to 1): what the view shows while it holds no page; a page that
  // paints no background of its own still gets the browser's white canvas.
  virtual void SetBackground(double r, double g, double b, double a) = 0;
  virtual void SetHidden(bool hidden) = 0;
  virtual void Load(const std::string& url) = 0;
  virtual void Reload() = 0;
  // Runs body as the body of an async function in the page's own world; done on the main thread
  // with the result as text ("" for none), or WebKit's error text, or kEvalCutOff when a new page
  // replaced the one it ran in before its result came.
  virtual void Eval(const std::string& body, EvalDone done) = 0;
  // PNG of the visible region; done on the main thread.
  virtual void Snapshot(ShotDone done) = 0;
  // Takes the view out of the window and releases it; every later call does nothing.
  virtual void Detach() = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& Name() const = 0;
  // Makes a panel view (hidden, 1 x 1 at the content origin) whose top frame runs script at
  // document start; nullptr when this window cannot carry one. Main thread.
  virtual std::shared_ptr<PanelView> CreatePanelView(const std::string& /*script*/) { return nullptr; }
};

class Application {
 public:
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // On the main thread: runs the services' start-up operations in list order, then the main loop
  // until Quit, then the shutdown operations from the last service to the first. A failing
  // start-up shuts down the services already started and returns an error naming the service;
  // a failing shutdown is logged and the others still run. The application is Current() from
  // the start of Run (or an earlier MakeCurrent) until it is destroyed.
  base::Status Run();
  // Makes this Current() before Run: a form that answers bound calls before its loop runs sends
  // their events from the first call (services reach the application through Current()).
  void MakeCurrent();

  // Calls a bound method by binding name (any thread). A failure carries the method's error text;
  // an unknown name or arguments that do not fit fail too.
  base::Result<base::OrderedJson> Call(std::string_view binding, const base::Json& args) const;
  // Every binding name, sorted.
  std::vector<std::string> BindingNames() const;

  // Sends a desktop event (a name and one datum) to the page. Any thread.
  virtual void Emit(const std::string& name, const base::Json& datum) = 0;
  // Runs fn on the main thread and waits for it; on the main thread, or when no loop runs, at once.
  virtual void InvokeSync(const std::function<void()>& fn) = 0;
  // The window of that name, or nullptr.
  virtual Window* FindWindow(std::string_view name) = 0;
  // Ends the main loop (any thread; before Run too, which then ends right after its start-ups).
  virtual void Quit() = 0;
  // The shell's folder chooser for one folder (folders only, new folders allowed, links not
  // resolved): the chosen path, or empty text when cancelled. Any thread; the window's chooser
  // runs on the main thread. Without a chooser of its own the answer is empty text.
  virtual base::Result<std::string> ChooseFolder() { return std::string(); }

 protected:
  explicit Application(AppOptions options);
  // The main loop; returns once Quit was called.
  virtual void RunLoop() = 0;

 private:
  void Shutdown(size_t started);

  const AppOptions options_;
  std::map<std::string, MethodFn, std::less<>> bindings_;
};

// The application made at start-up, or nullptr.
Application* Current();

}  // namespace tavlo::platform
