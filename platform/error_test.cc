#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace clipwright {
namespace {

TEST(Error, SystemErrorsCarryTheErrnoAndSayContextThenCause) {
  const Error e = systemError(kRuntimeDomain, ENOENT, "cannot open \"x\"");
  EXPECT_EQ(e.domain(), "clipwright.runtime");
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_EQ(e.localizedDescription(), "cannot open \"x\": No such file or directory");
  EXPECT_STREQ(e.what(), "cannot open \"x\": No such file or directory");
  // An errno value the C library does not know still gets a text.
  EXPECT_EQ(systemMessage(99999), "Unknown error 99999");
}

}  // namespace
}  // namespace clipwright
