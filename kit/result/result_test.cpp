// A Result asked for a value it does not hold fails with the error's text.
#include "kit/result/result.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestrel {
namespace {

TEST(Result, EveryWayToTheValueOfAnErrorCarriesItsText) {
  using R = Result<std::string>;
  const struct Case {
    const char* name;
    std::function<void(R&)> access;
  } cases[] = {
      {"value()", [](R& r) { (void)r.value(); }},
      {"const value()", [](R& r) { (void)static_cast<const R&>(r).value(); }},
      {"value() &&", [](R& r) { (void)std::move(r).value(); }},
      {"operator*", [](R& r) { (void)*r; }},
      {"operator->", [](R& r) { (void)r->size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R r(Error::Wrap("can't push data to queue", Error("no space left on device")));
    try {
      c.access(r);
      ADD_FAILURE() << "no exception";
    } catch (const BadResultAccess& e) {
      EXPECT_STREQ(e.what(),
                   "the value of a Result that holds an error: can't push data to queue: no space left on device");
    }
  }
  R ok(std::string("fine"));
  EXPECT_EQ(ok.value(), "fine");
  EXPECT_EQ(ok->size(), 4u);
}

// Uncaught (here in a function that lets no exception out, as a thread's
// body does), it ends the process with the text on standard error.
TEST(ResultDeathTest, AnUncaughtAccessShowsTheErrorsText) {
  EXPECT_DEATH([]() noexcept { (void)Result<int>(Error("disk full")).value(); }(), "disk full");
}

}  // namespace
}  // namespace kestrel
