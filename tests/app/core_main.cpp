// The main of the tests that need no display: a Qt Core application only.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app_support.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trovia::test::captureLogLines();
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
