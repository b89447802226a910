// The one entry point of the base benchmarks; each other file here only registers benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
