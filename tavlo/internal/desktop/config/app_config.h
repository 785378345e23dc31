// The bound service AppConfig: the page reads and writes the desktop settings and its session
// indexes. Each call works on a Store of the desktop configuration folder made for that call, or
// of the working folder "." when that folder cannot be had. Any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/appcfg/store.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {

class AppConfig {
 public:
  base::Result<appcfg::Config> Load() const;
  base::Status Save(const appcfg::Config& config) const;
  base::Result<std::string> LoadIndex(const std::string& key) const;
  base::Status SaveIndex(const std::string& key, const std::string& text) const;

  // Load, Save, LoadIndex and SaveIndex as bound methods.
  static platform::Service AsService();
};

// The store AppConfig works on (also the root handler's).
appcfg::Store AppConfigStore();

}  // namespace tavlo::desktop
