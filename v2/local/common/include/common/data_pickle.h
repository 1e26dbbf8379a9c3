#pragma once
// A reader of pickled data that builds values and runs nothing: None,
// booleans, integers, floats, texts, bytes (as text), lists, tuples and
// dicts, from protocols 0 to 5, and NumPy arrays and scalars of numbers,
// booleans, texts and such plain objects. Arrays read as nested lists of
// their items (NumPy scalars for numbers), as iterating them gives.
// NumPy's few reconstruction functions are recognised by name and
// interpreted here; naming or calling anything else (another GLOBAL,
// NEWOBJ, INST, OBJ, ...) refuses the whole pickle, as does anything
// malformed.
#include <optional>
#include <string_view>

#include "common/pyrepr.h"

namespace zorvela::data_pickle {

std::optional<pyrepr::Value> loads(std::string_view bytes);

}  // namespace zorvela::data_pickle
