#pragma once
// The one way into the behaviour analysers: the fixed list of analyser
// plug-ins, each made once per process, listed and run on two groups of tracks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::analyzers {
class BehaviorAnalyzer;
}

namespace zorvela::analysis_registry {

// The plug-in modules in list order (their import names under "analyzers.").
const std::vector<std::string>& module_names();

// The loaded analysers in list order, made on first use and kept for the
// life of the process. A plug-in that cannot be made is left out, with one
// line on standard error.
const std::vector<const analyzers::BehaviorAnalyzer*>& registry();

// The description documents of the loaded analysers.
json::Value list_analyzers();
// The analyser's result or refusal document.
json::Value run_analyzer(const std::string& analyzer_id, const std::vector<std::string>& track_files_a,
                         const std::vector<std::string>& track_files_b, const json::Value& params,
                         std::optional<double> pixels_per_cm);
// "behavior.analyzers.list" / "behavior.analyzers.run" with the request as the
// front end passes it. Conversion failures of the request raise
// std::invalid_argument (a value of the wrong kind, a pixels_per_cm that is no number).
json::Value handle_analyzer_command(const std::string& command, const json::Value& request);

}  // namespace zorvela::analysis_registry
