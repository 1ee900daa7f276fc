// The entry of every benchmark program: the node's allocator settings, then the
// library's own command line and run.
#include <benchmark/benchmark.h>

#include "platform/allocator.h"

int main(int argc, char** argv) {
  veloran::platform::keep_freed_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
