/*
 * Checks the policy functions with two tables of cases. The first runs one text through parsing,
 * normalizing, validity and presence together, so the places where these disagree on the same
 * input stand side by side. The second checks ordered pairs of policies for widening.
 */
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
    bool given;  // names a policy at all
  };
  // The rows with valid false and given true matter most: such a text is accepted by ParsePolicy
  // through its fallback or by skipping parts, yet ValidPolicy refuses it. "off|read-workspace" is
  // one, because "off" counts only as the whole text.
  const Case cases[] = {
      {"", false, false, "off", false, false},
      {" \t\n", false, false, "off", false, false},  // blank: no policy given
      {"  off ", false, false, "off", true, true},
      {"OFF", true, false, "write-workspace", false, true},  // unknown words mean write-workspace
      {"bogus", true, false, "write-workspace", false, true},
      {"read-workspace", false, true, "read-workspace", true, true},
      {" write-workspace ", true, false, "write-workspace", true, true},
      {"read-workspace|write-workspace", true, true, "write-workspace|read-workspace", true, true},
      {" read-workspace | nonsense ", false, true, "read-workspace", false, true},
      {"off|read-workspace", false, true, "read-workspace", false, true},
      {"|", true, false, "write-workspace", false, true},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // tells which row failed.
  for (const Case& c : cases) {
    PolicyFlags f = ParsePolicy(c.text);
    EXPECT_EQ(f.write, c.write) << c.text;
    EXPECT_EQ(f.read, c.read) << c.text;
    EXPECT_EQ(NormalizePolicy(c.text), c.normal) << c.text;
    EXPECT_EQ(ValidPolicy(c.text), c.valid) << c.text;
    EXPECT_EQ(PolicyGiven(c.text), c.given) << c.text;
  }
}

TEST(PolicyTest, Widens) {
  struct Case {
    const char* from;
    const char* to;
    bool widens;
  };
  // Direction matters: adding read to write is false, removing it again is true.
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
