// The borrow flag: a close (exclusive) during a running call (shared) must fail and
// leave the object usable.
#include "borrow.hpp"

#include <optional>

#include "embedded_python.hpp"

namespace burrowkit::python {
namespace {

using testing::take_error;

TEST(Borrow, ExclusiveFailsWhileAnyCallHoldsTheObject) {
  BorrowFlag flag;
  std::optional<SharedBorrow> first(*SharedBorrow::acquire(flag));
  {
    auto second = SharedBorrow::acquire(flag);
    ASSERT_TRUE(second);
    EXPECT_FALSE(ExclusiveBorrow::acquire(flag));
    EXPECT_EQ(take_error(), "RuntimeError: object is borrowed by a call in progress");
    // A moved-from guard must not release a second time.
    SharedBorrow moved(std::move(*second));
  }
  EXPECT_FALSE(ExclusiveBorrow::acquire(flag));
  EXPECT_EQ(take_error(), "RuntimeError: object is borrowed by a call in progress");

  first.reset();
  auto exclusive = ExclusiveBorrow::acquire(flag);
  ASSERT_TRUE(exclusive);
  EXPECT_EQ(take_error(), "");
}

TEST(Borrow, CallsFailWhileTheObjectIsExclusivelyHeld) {
  BorrowFlag flag;
  {
    auto exclusive = ExclusiveBorrow::acquire(flag);
    ASSERT_TRUE(exclusive);
    EXPECT_FALSE(SharedBorrow::acquire(flag));
    EXPECT_EQ(take_error(), "RuntimeError: object is exclusively borrowed by another call");
    EXPECT_FALSE(ExclusiveBorrow::acquire(flag));
    EXPECT_EQ(take_error(), "RuntimeError: object is borrowed by a call in progress");
  }
  EXPECT_TRUE(SharedBorrow::acquire(flag));
}

}  // namespace
}  // namespace burrowkit::python
