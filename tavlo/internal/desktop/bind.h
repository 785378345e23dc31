// Reading the page's positional JSON arguments of a bound method.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tavlo::desktop {

// Argument i (from 0) as a text; a missing argument or another type is the error.
base::Result<std::string> TextArg(const base::Json& args, size_t i);
// Argument i as a whole number (signed 64-bit).
base::Result<int64_t> IntArg(const base::Json& args, size_t i);
// Argument i as a flag.
base::Result<bool> BoolArg(const base::Json& args, size_t i);
// Argument i as a JSON object.
base::Result<base::Json> ObjectArg(const base::Json& args, size_t i);

}  // namespace tavlo::desktop
