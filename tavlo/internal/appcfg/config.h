// The desktop settings (config.json) and the desktop configuration folder. Values only: a Config
// belongs to its caller. Any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tavlo::appcfg {

// Every field is text; the JSON keys are in the comments, in the order the file lists them.
struct Config {
  std::string scope = "app";                           // "scope"
  std::string server_mode = "managed";                 // "serverMode": "managed" or "remote"
  std::string remote_url = "http://127.0.0.1:7400";    // "remoteUrl"
  std::string remote_token;                            // "remoteToken"
  std::string vyxh_binary = "vyxh";                    // "vyxhBinary"
  std::string server_addr = "127.0.0.1:7400";          // "serverAddr"; empty also means the default

  bool operator==(const Config&) const = default;
};

Config Default();

// The keys in file order.
base::OrderedJson ToJson(const Config& config);
// Decodes over `base`: a present text replaces the field (an empty one too), a value of another
// type leaves that field alone, unknown keys are ignored, a document that is not an object leaves
// everything.
Config FromJson(const base::Json& value, Config base = Default());

// The platform's user configuration folder: $XDG_CONFIG_HOME (which must be absolute), else
// $HOME/.config. Neither known is an error.
base::Result<std::string> UserConfigDir();

// The desktop configuration folder "tavlo" in the user configuration folder, created (0755) when
// missing; an older "vyx-harness-ui" folder there is taken over by renaming when "tavlo" does not
// exist. Failures to find, take over or create it are returned.
base::Result<std::string> DefaultDir();
// Where DefaultDir is, for a reader that must change nothing (neither created nor taken over).
base::Result<std::string> DefaultDirPath();

}  // namespace tavlo::appcfg
