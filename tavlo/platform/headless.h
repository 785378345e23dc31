// The application without windows (test-serve, tests): its main loop runs on the thread that
// calls Run and carries out InvokeSync work until Quit. Events go to the sink given at making,
// or nowhere. Its folder chooser answers what TAVLO_PICK_FOLDER names.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "tavlo/platform/application.h"

namespace tavlo::platform {

class HeadlessApp : public Application {
 public:
  using EventSink = std::function<void(const std::string& name, const base::Json& datum)>;

  explicit HeadlessApp(AppOptions options, EventSink sink = nullptr);

  void Emit(const std::string& name, const base::Json& datum) override;
  void InvokeSync(const std::function<void()>& fn) override;
  Window* FindWindow(std::string_view) override { return nullptr; }
  void Quit() override;
  // A test facility: the folder that the variable TAVLO_PICK_FOLDER names, else empty text.
  base::Result<std::string> ChooseFolder() override;

 protected:
  void RunLoop() override;

 private:
  const EventSink sink_;

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ VYX_GUARDED_BY(mu_);
  bool looping_ VYX_GUARDED_BY(mu_) = false;
  bool quit_ VYX_GUARDED_BY(mu_) = false;
  std::thread::id main_ VYX_GUARDED_BY(mu_);
};

}  // namespace tavlo::platform
