#include "tavlo/internal/desktop/bind.h"

namespace tavlo::desktop {

base::Result<std::string> TextArg(const base::Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return base::Errf("argument {}: expected a text", i + 1);
  return args[i].get<std::string>();
}

base::Result<base::Json> ObjectArg(const base::Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_object()) return base::Errf("argument {}: expected an object", i + 1);
  return args[i];
}

}  // namespace tavlo::desktop
