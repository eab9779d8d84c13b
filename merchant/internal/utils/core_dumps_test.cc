#include "merchant/internal/utils/core_dumps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs ApplyCoreDumpSetting in a child with kCoreDumpsVariable set to `value` (nullptr: unset),
// and gives the child's dumpable flag afterwards, or -1 when the child failed.
int dumpableAfter(const char* value) {
  const pid_t child = fork();
  if (child == 0) {
    if (value == nullptr) {
      unsetenv(utils::kCoreDumpsVariable);
    } else {
      setenv(utils::kCoreDumpsVariable, value, 1);
    }
    const bool kept = utils::ApplyCoreDumpSetting();
    const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    _exit(dumpable == (kept ? 1 : 0) ? dumpable : 100);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

TEST(ApplyCoreDumpSetting, NonDumpableUnlessAsked) {
  struct Case {
    const char* value;
    int dumpable;
  };
  constexpr Case kCases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"no", 0}, {"true", 0}, {"1", 1}, {"yes", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(dumpableAfter(c.value), c.dumpable);
  }
}

}  // namespace
