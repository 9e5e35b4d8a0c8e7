// Counts every allocation the benchmark process makes through operator new,
// so a benchmark can report allocations per frame beside its rate.
#pragma once

namespace tarvex_bench {

// Allocations made so far by the whole process.
long allocations();

}  // namespace tarvex_bench
