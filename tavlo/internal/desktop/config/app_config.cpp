/*
 * Gives the page access to the desktop settings and its session indexes by passing each call to a
 * store made on the spot. Since AppConfig holds no data, the copies that the bound methods keep
 * are all equal, and a call sees what the store finds at that moment.
 */
#include "tavlo/internal/desktop/config/app_config.h"

#include "tavlo/internal/desktop/bind.h"

namespace tavlo::desktop {

appcfg::Store AppConfigStore() {
  auto dir = appcfg::DefaultDir();
  // Without a default folder the store works in ".", so callers get a store in either case.
  return appcfg::Store{dir ? *dir : "."};
}

base::Result<appcfg::Config> AppConfig::Load() const { return AppConfigStore().Load(); }

base::Status AppConfig::Save(const appcfg::Config& config) const { return AppConfigStore().Save(config); }

base::Result<std::string> AppConfig::LoadIndex(const std::string& key) const { return AppConfigStore().LoadIndex(key); }

base::Status AppConfig::SaveIndex(const std::string& key, const std::string& text) const {
  return AppConfigStore().SaveIndex(key, text);
}

platform::Service AppConfig::AsService() {
  platform::Service s;
  s.name = "AppConfig";
  AppConfig c;
  s.methods = {
      Bind("Load", c, &AppConfig::Load),
      // Keys the page leaves out are empty, as a decoded record of the page's object.
      Bind("Save", [c](const base::Json& obj) { return c.Save(appcfg::FromJson(obj, appcfg::Config{"", "", "", "", "", ""})); }),
      Bind("LoadIndex", c, &AppConfig::LoadIndex),
      Bind("SaveIndex", c, &AppConfig::SaveIndex),
  };
  return s;
}

}  // namespace tavlo::desktop
