/*
 * Readers for one positional argument of a bound call. Each checks that args is a list, that index
 * i exists and that the type fits, in that order, so bad input becomes an error value; messages
 * count from 1.
 */
#include "tavlo/internal/desktop/bind.h"

namespace tavlo::desktop {

base::Result<std::string> TextArg(const base::Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return base::Errf("argument {}: expected a text", i + 1);
  return args[i].get<std::string>();
}

base::Result<int64_t> IntArg(const base::Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_number_integer()) {
    return base::Errf("argument {}: expected a whole number", i + 1);
  }
  // An unsigned value also passes is_number_integer, and get<int64_t> would wrap it:
  // 18446744073709551615 would turn into -1.
  if (args[i].is_number_unsigned() && args[i].get<uint64_t>() > uint64_t(INT64_MAX)) {
    return base::Errf("argument {}: number out of range", i + 1);
  }
  return args[i].get<int64_t>();
}

base::Result<bool> BoolArg(const base::Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_boolean()) return base::Errf("argument {}: expected a flag", i + 1);
  return args[i].get<bool>();
}

base::Result<base::Json> ObjectArg(const base::Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_object()) return base::Errf("argument {}: expected an object", i + 1);
  return args[i];
}

}  // namespace tavlo::desktop
