#pragma once
// A reader of pickled data that builds values and runs nothing: None,
// booleans, integers, floats, texts, bytes (as text), lists, tuples and
// dicts, from protocols 0 to 5. Any opcode that would name a class or call
// something (GLOBAL, REDUCE, BUILD, NEWOBJ, INST, OBJ, ...) refuses the
// whole pickle, as does anything malformed.
#include <optional>
#include <string_view>

#include "common/pyrepr.h"

namespace zorvela::data_pickle {

std::optional<pyrepr::Value> loads(std::string_view bytes);

}  // namespace zorvela::data_pickle
