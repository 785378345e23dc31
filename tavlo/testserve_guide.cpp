// The AI test guide that test-serve serves at "/test-serve/guide".
#include "tavlo/testserve.h"

namespace tavlo {

std::string_view TestGuide() {
  static constexpr std::string_view kGuide = R"GUIDE(# Tavlo AI 测试指导

（草稿）
)GUIDE";
  return kGuide;
}

}  // namespace tavlo
