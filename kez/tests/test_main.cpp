#include <gtest/gtest.h>

#include "sys/spool_vfs.hpp"

// The tests' own entry: makes the one process-wide setting kez's main makes
// at start-up, so code under test opens spools as it does in kez.
int main(int argc, char** argv) {
  kez::route_sqlite_file_calls();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
