#pragma once
// Heap allocations made by the process so far, for benchmarks that check a path allocates
// nothing in steady state. Link the benchmark with mivo_bench_alloc_counter, which replaces the
// global allocation functions with counting ones.
namespace mivo::bench {

long AllocationCount();

}  // namespace mivo::bench
