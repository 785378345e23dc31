/*
 * Checks symbol lookup against the C library, which is already loaded in the test process, and the
 * error texts for a missing symbol and a missing library.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace base {
namespace {

TEST(DynLib, ResolvesFunctionsAndNamesTheFirstMissingOne) {
  auto lib = OpenLibrary("libc.so.6");
  ASSERT_TRUE(lib) << lib.error().Message();
  LibrarySymbols libc(*lib, "libc.so.6");
  decltype(&::strlen) len = nullptr;
  libc.Resolve("strlen", len);
  ASSERT_TRUE(libc.Done());
  EXPECT_EQ(len("four"), 4u);

  // Two misses in a row show that Done() reports the first, not the last.
  decltype(&::strlen) none = nullptr, other = nullptr;
  libc.Resolve("vyx_no_such_function", none);
  libc.Resolve("vyx_nor_this_one", other);
  EXPECT_EQ(none, nullptr);
  auto done = libc.Done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "libc.so.6 has no vyx_no_such_function");
  EXPECT_EQ(done.error().Kind(), ErrorKind::kUnavailable);
}

TEST(DynLib, AMissingLibraryIsAnError) {
  auto lib = OpenLibrary("libvyx-none.so.9");
  ASSERT_FALSE(lib);
  // Only the start is compared, because the reason after it is the loader's own wording.
  EXPECT_EQ(lib.error().Message().rfind("cannot load libvyx-none.so.9: ", 0), 0u) << lib.error().Message();
  EXPECT_EQ(lib.error().Kind(), ErrorKind::kUnavailable);
}

}  // namespace
}  // namespace base
