#pragma once
// Runs a Python function over JSON input with Debian's interpreter, for
// checking our numbers and texts against Python's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"

namespace zorvela::ethology::testing {

// `code` defines f(value); the result is f(json.loads(input)) as JSON.
inline json::Value python_reference(const std::string& code, const json::Value& input) {
  proc::SpawnOptions o;
  o.argv = {zorvela::testing::python_executable(), "-c",
            "import sys, json, math, re\n" + code +
                "\nsys.stdout.write(json.dumps(f(json.loads(sys.stdin.read())), ensure_ascii=False))\n"};
  o.env["PYTHONDONTWRITEBYTECODE"] = "1";
  auto r = proc::run(o, std::chrono::minutes(1), json::dumps(input, json::compact(false)));
  if (r.exit_code != 0) throw std::runtime_error("python failed: " + r.err);
  return json::loads(r.out);
}

}  // namespace zorvela::ethology::testing
