// Tests against ser2net skip with a message where it is not installed, and
// fail where the environment variable CI is set: there it must be.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "ser2net_process.h"

#define QM4170_NEED_SER2NET()                                                                      \
  do {                                                                                             \
    if (::qm4170::testing::ser2net_program().empty()) {                                            \
      if (std::getenv("CI") != nullptr) FAIL() << "ser2net is not installed (.ci/install-deps)";   \
      GTEST_SKIP() << "ser2net is not installed: the tests through a terminal server are skipped"; \
    }                                                                                              \
  } while (false)
