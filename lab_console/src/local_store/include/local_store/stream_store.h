#pragma once
// The project store as the camera streams use it.
#include "capture_feeds/streams.h"
#include "local_store/store.h"

namespace zorvela::store {

// Each operation opens the store afresh, as every store command does; an
// empty handle is located from the application-data folder.
feeds::StreamStore stream_store(const LocalStore& managed = {});

}  // namespace zorvela::store
