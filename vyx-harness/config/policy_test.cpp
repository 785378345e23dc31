#include "vyx-harness/config/policy.h"

#include <gtest/gtest.h>

namespace vyx::config {
namespace {

TEST(PolicyTest, ParseAndNormalize) {
  struct Case {
    const char* text;
    bool write;
    bool read;
    const char* normal;
    bool valid;  // taken word for word
  };
  const Case cases[] = {
      {"", false, false, "off", false},
      {"  off ", false, false, "off", true},
      {"OFF", true, false, "write-workspace", false},  // unknown words mean write-workspace
      {"bogus", true, false, "write-workspace", false},
      {"read-workspace", false, true, "read-workspace", true},
      {" write-workspace ", true, false, "write-workspace", true},
      {"read-workspace|write-workspace", true, true, "write-workspace|read-workspace", true},
      {" read-workspace | nonsense ", false, true, "read-workspace", false},
      {"off|read-workspace", false, true, "read-workspace", false},
      {"|", true, false, "write-workspace", false},
  };
  for (const Case& c : cases) {
    PolicyFlags f = ParsePolicy(c.text);
    EXPECT_EQ(f.write, c.write) << c.text;
    EXPECT_EQ(f.read, c.read) << c.text;
    EXPECT_EQ(NormalizePolicy(c.text), c.normal) << c.text;
    EXPECT_EQ(ValidPolicy(c.text), c.valid) << c.text;
  }
}

TEST(PolicyTest, Widens) {
  struct Case {
    const char* from;
    const char* to;
    bool widens;
  };
  const Case cases[] = {
      {"off", "write-workspace", false},
      {"write-workspace", "write-workspace", false},
      {"write-workspace", "write-workspace|read-workspace", false},
      {"", "off", false},
      {"write-workspace", "off", true},
      {"write-workspace|read-workspace", "write-workspace", true},
      {"read-workspace", "write-workspace", true},
      {"read-workspace", "", true},
      {"bogus", "off", true},  // an unknown word means write-workspace
  };
  for (const Case& c : cases) EXPECT_EQ(PolicyWidens(c.from, c.to), c.widens) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace vyx::config
