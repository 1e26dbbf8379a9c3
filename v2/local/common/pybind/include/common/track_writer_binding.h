#pragma once
// The plate trackers' `_TrackWriter` class, the same in every module that writes track files.
#include <pybind11/pybind11.h>

namespace zorvela::binding {

void add_track_writer(pybind11::module_& m);

}  // namespace zorvela::binding
