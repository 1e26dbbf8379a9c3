#pragma once
#include <string>

#include "base/json.h"

namespace zorvela::pyerr {

// The JSON document in the file at `path`, failing as `json.load(open(path))`
// does: the errno's OSError when it cannot be read (OsError), a
// UnicodeDecodeError when its bytes are no UTF-8 (DecodeError), JSONDecodeError
// when it is no JSON (a byte-order mark included).
json::Value load_json_path(const std::string& path);
// The JSON document in a text, failing as `json.loads(text)` does:
// JSONDecodeError when it is no JSON (a byte-order mark included). whole: an
// int past 64 bits keeps every digit (json::whole_number), as json.loads does.
json::Value loads_json_text(const std::string& text, bool whole = false);

}  // namespace zorvela::pyerr
