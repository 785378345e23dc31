// Heavy library headers compiled once for the whole build. Only <system> includes: CMakeLists.txt
// reads them from here into the precompiled header (the thread-safety check includes this file).
#pragma once
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>
#include <string>
#include <string_view>
#include <vector>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <chrono>
