// The settings file in the settings home: where it is, loading it, the active model connection with
// its environment overrides, and saving. No cache and no locks: each caller loads its own copy, and
// every write replaces the file atomically (the last complete write wins). The file is shared with
// other writers (the server's settings routes, the desktop application), so a load never writes and
// a save keeps the top-level keys it does not know.
#pragma once

#include <string>

#include "base/error.h"
#include "vyx-harness/config/settings.h"

namespace vyx::config {

// The settings home: once PinHome has run, the folder it fixed; before, $VYX_HOME when not empty
// (as it is), else the home folder joined with ".vyx", else ".vyx".
std::string Home();
// The settings home as named ($VYX_HOME or the default above), whatever PinHome fixed.
std::string NamedHome();
// Fixes Home() for the rest of the process: the folder that NamedHome() leads to now, made
// absolute and its links resolved (as far as it exists). A link on the way that is re-pointed
// later changes nothing here. Called once at start, before any thread; later calls do nothing.
void PinHome();
// Home() joined with "settings.json".
std::string Path();

// Reads Path() into Settings. A missing file gives empty settings, policy empty too (nothing is
// created). Errors:
// "read PATH: cause", "parse PATH: cause" (causes never quote the file's text). A non-empty policy
// is put in its normal form in memory when that differs from the stored text trimmed; an empty
// policy becomes "off" in memory. The file is never written.
base::Result<Settings> LoadFileForUpdate();

// The active model connection, ready for a model client. The API key is a secret: never log it.
struct Connection {
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string model;
  // No settings file and neither OPENAI_BASE_URL nor OPENAI_API_KEY: the built-in defaults alone,
  // which no provider answers without a key.
  bool defaults_only = false;
};

// The base URL used when no provider gives one.
inline constexpr const char* kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr const char* kDefaultModel = "gpt-4o";

// LoadFileForUpdate, then the active provider and model, overridden by VYX_MODEL (a model
// reference), OPENAI_BASE_URL and OPENAI_API_KEY. An OPENAI_BASE_URL without OPENAI_API_KEY keeps
// the provider's stored key only when it is the provider's own address (SecretFor); elsewhere the
// connection has no key. Load errors are returned as they are.
base::Result<Connection> Load();

// Settings::Save: creates the folder of Path() (0755; "create config dir: cause"), then replaces
// the file (mode 0600) with the settings indented by two spaces plus a line feed, followed by the
// top-level keys of the file on disk that Settings does not know, in byte order.
// Declared in settings.h.

}  // namespace vyx::config
