// The detection core's loader finds this library beside its own and builds the
// temporal detector through the factory registered here when it is loaded.
#include "clip_sequence_detector/clip_sequence_detector.h"

namespace zorvela::clip_sequence_detector {
namespace {

std::unique_ptr<detection_core::Detector> make_detector(detection_core::TemporalDetectorRequest request) {
  return std::make_unique<ZezivoDuridazeRoziDetector>(std::move(request.session), request.cpu_intra_op_threads,
                                                      request.top_k, fusion_config_as_given(request.fusion_config),
                                                      request.input_shape, std::move(request.source_code));
}

const bool registered = [] {
  detection_core::register_temporal_detector({fusion_config_fields(), make_detector});
  return true;
}();

}  // namespace
}  // namespace zorvela::clip_sequence_detector
