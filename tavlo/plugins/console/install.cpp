/*
 * Registers the console-shim command with its endpoint under one plugin name, first as a wrapper
 * in the plugins folder, then in the settings file; a failed wrapper write returns before the
 * settings are touched.
 */
#include "tavlo/internal/vyxsettings/vyxsettings.h"
#include "tavlo/internal/vyxsettings/wrapper.h"
#include "tavlo/plugins/console/server.h"

namespace tavlo::console {

base::Status Install(const std::string& program, const std::string& plugins_folder, const std::string& settings_path,
                     const std::string& endpoint) {
  std::vector<std::string> command = {program, "console-shim", endpoint};
  VYX_RETURN_IF_ERROR(vyxsettings::WritePluginWrapper(
      plugins_folder, {.name = "tavlo-console", .command = command, .env = {}}));
  return vyxsettings::Update(settings_path, vyxsettings::UpsertPlugin("tavlo-console", command));
}

}  // namespace tavlo::console
