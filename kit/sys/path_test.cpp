// Tests of the path text helpers: the edges that the components meet
// (trailing and doubled slashes, the root, a bare name).
#include "kit/sys/path.h"

#include <gtest/gtest.h>

namespace kestrel::sys {
namespace {

TEST(Path, ParentAndBaseName) {
  struct Case {
    const char* path;
    const char* parent;
    const char* base;
  };
  const Case cases[] = {
      {"/var/lib/q", "/var/lib", "q"},
      {"var/lib/q/", "var/lib", "q"},
      {"a//b", "a", "b"},
      {"q", ".", "q"},
      {"/q", "/", "q"},
      {"//q", "/", "q"},
      {"/", "/", ""},
      {"//", "/", ""},
      {"", ".", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParentPath(c.path), c.parent) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

TEST(Path, JoinPath) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

}  // namespace
}  // namespace kestrel::sys
