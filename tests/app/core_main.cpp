// The main of the tests that need no display: a Qt Core application only.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app_support.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // --no-pidfd: the same tests where the system refuses pidfds. Set here,
  // before any process is watched, rather than in the test's environment.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--no-pidfd") == 0) setenv("TROVIA_NO_PIDFD", "1", 1);
  trovia::test::captureLogLines();
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
