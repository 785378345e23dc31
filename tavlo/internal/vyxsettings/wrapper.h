// Plugin wrappers: small shell scripts in the harness's plugins folder through which vyxh's
// discovery starts a plugin the desktop provides, with its arguments and environment. A wrapper
// may carry a secret (the tool server's token), so it always ends with mode 0700. Any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavlo::vyxsettings {

struct PluginWrapperSpec {
  std::string name;                        // file name in the plugins folder
  std::vector<std::string> command;        // program and arguments
  std::map<std::string, std::string> env;  // exported before the exec, in name order
};

// "#!/bin/sh", one "export NAME='value'" line per variable, then "exec 'prog' 'arg'... "$@"";
// single quotes inside values written '\''.
std::string PluginWrapperContent(const PluginWrapperSpec& spec);

// Writes folder/name unless it already holds exactly that text; the file is replaced atomically
// with mode 0700 (an unchanged one with a wider mode is narrowed). Errors: "创建插件目录: ...",
// "写入插件 wrapper: ...".
base::Status WritePluginWrapper(const std::string& folder, const PluginWrapperSpec& spec);

}  // namespace tavlo::vyxsettings
