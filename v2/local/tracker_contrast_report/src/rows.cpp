#include "base/atomic_file.h"
#include "base/text.h"
#include "ethology_engine/track.h"
#include "tracker_contrast_report/contrast.h"

namespace zorvela::tracker_contrast {

// Interim reader until the body-state module's row reader is available.
RowLoader default_row_loader() {
  return [](const std::string& path) {
    return ethology::parse_track_content(text::decode_replace(fs::read_file(path)));
  };
}

}  // namespace zorvela::tracker_contrast
