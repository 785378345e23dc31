// The arguments of one tool call as its handler reads them: an absent text or JSON null is an
// empty object, an absent or null member its zero value; a member of another JSON type is an error
// ("参数解析失败: ..." in the tools' words).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavlo::console {

class Args {
 public:
  static base::Result<Args> Parse(std::string_view raw);

  base::Result<std::string> Text(std::string_view key) const;
  base::Result<bool> Flag(std::string_view key) const;
  base::Result<int64_t> Int(std::string_view key) const;  // a fraction fails
  base::Result<double> Number(std::string_view key) const;
  // nullopt when absent or null.
  base::Result<std::optional<std::vector<std::string>>> Texts(std::string_view key) const;
  base::Result<std::optional<base::Json>> Object(std::string_view key) const;

 private:
  const base::Json* Member(std::string_view key) const;
  base::Json doc_ = base::Json::object();
};

}  // namespace tavlo::console
