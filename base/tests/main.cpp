// The entry of every test executable: GoogleTest's own, after which the shared pool's worker
// threads are joined. Without the join they are only told to stop when the process exits, and
// the leak check that runs at exit would suspend and scan threads that are still winding down,
// which can crash the checker (its "Tracer caught signal 11") after every test has passed.
// The GPU driver's threads stay: they sleep in the driver for the life of the process, which
// the checker handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <cstdio>
#include <new>

int main(int argc, char** argv) {
  tbb::task_scheduler_handle pool{tbb::attach{}};
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!tbb::finalize(pool, std::nothrow)) {
    std::fputs("tests: the shared pool's workers are still busy at exit\n", stderr);
  }
  return result;
}
