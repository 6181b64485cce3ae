// The peer tests' main: exit status 77 when every selected test skipped (a
// peer is not installed), so that ctest reports a suite run as one entry as
// skipped, not passed, while a failure among skips still fails it.

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const auto* u = ::testing::UnitTest::GetInstance();
  if (rc == 0 && u->test_to_run_count() > 0 && u->skipped_test_count() == u->test_to_run_count()) return 77;
  return rc;
}
