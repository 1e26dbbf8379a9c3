// Every bench names the instruction set it ran on in the header it prints,
// beside the load average the library prints there: a speed measured here
// holds on that kind of machine.
#include <benchmark/benchmark.h>

#include "testing/support.h"

namespace {

const bool kNamed = [] {
  benchmark::AddCustomContext("instruction_set", zorvela::testing::instruction_set());
  return true;
}();

}  // namespace
