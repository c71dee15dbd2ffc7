/*
 * Compares get_time with the system clock's seconds since the epoch, to within one second.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "vesk_platform.h"

namespace {

TEST(Clock, GetTimeIsWallClockSeconds) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(get_time(), now, 1.0);
}

}  // namespace
