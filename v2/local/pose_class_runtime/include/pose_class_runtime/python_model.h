#pragma once
// The Keras model as Python sees it (pose_class_runtime.KerasModel): callable,
// with room for the attributes load_pose_classifier sets on it. A module that
// hands one out imports pose_class_runtime first, which registers the type.
#include <memory>

#include "common/keras_model.h"

namespace zorvela::pose_class_runtime {

struct KerasModel {
  std::shared_ptr<keras::Model> model;
};

}  // namespace zorvela::pose_class_runtime
