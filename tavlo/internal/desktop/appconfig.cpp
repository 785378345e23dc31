/*
 * Offers the settings store to the page as a service named AppConfig. Each handler decodes its
 * arguments by position, calls the matching AppConfig method and turns the result into JSON; a bad
 * argument or a store failure returns early as the error. No store is kept between calls.
 */
#include "tavlo/internal/desktop/appconfig.h"

#include "tavlo/internal/desktop/bind.h"

namespace tavlo::desktop {

// Resolves the folder on each call, so even a load may create it or rename the older one. When
// DefaultDir fails, the current working directory is used.
appcfg::Store AppConfigStore() {
  auto dir = appcfg::DefaultDir();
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
  s.methods = {
      {"Load",
       [](const base::Json&) -> base::Result<base::OrderedJson> {
         VYX_ASSIGN_OR_RETURN(appcfg::Config c, AppConfig().Load());
         return appcfg::ToJson(c);
       }},
      {"Save",
       [](const base::Json& args) -> base::Result<base::OrderedJson> {
         // Keys the page leaves out are empty, as a decoded record of the page's object.
         VYX_ASSIGN_OR_RETURN(base::Json obj, ObjectArg(args, 0));
         // The base is six empty texts and not the defaults: {"scope":"x"} stores "" for the other
         // five keys, and a later Load returns them empty, since a present empty text replaces a
         // default.
         VYX_RETURN_IF_ERROR(AppConfig().Save(appcfg::FromJson(obj, appcfg::Config{"", "", "", "", "", ""})));
         return base::OrderedJson();
       }},
      {"LoadIndex",
       [](const base::Json& args) -> base::Result<base::OrderedJson> {
         VYX_ASSIGN_OR_RETURN(std::string key, TextArg(args, 0));
         VYX_ASSIGN_OR_RETURN(std::string text, AppConfig().LoadIndex(key));
         // A key that was never saved reaches the page as an empty text.
         return base::OrderedJson(text);
       }},
      {"SaveIndex",
       [](const base::Json& args) -> base::Result<base::OrderedJson> {
         VYX_ASSIGN_OR_RETURN(std::string key, TextArg(args, 0));
         VYX_ASSIGN_OR_RETURN(std::string text, TextArg(args, 1));
         VYX_RETURN_IF_ERROR(AppConfig().SaveIndex(key, text));
         return base::OrderedJson();
       }},
  };
  return s;
}

}  // namespace tavlo::desktop
