#pragma once
// Reader and CPU runner of Keras model archives (".keras": a zip holding
// config.json, metadata.json and model.weights.h5). It follows the current
// archive format, builds the network only from the layer classes it knows,
// and never runs code from an archive. Inference only (dropout is identity,
// batch normalisation uses its moving statistics).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvela::keras {

// A dense float32 array in row-major order; images are NHWC.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// A loaded network. Not to be shared between threads: predict() reuses
// its own buffers from call to call.
class Model {
 public:
  Model();
  ~Model();
  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;

  // Name of the model in its configuration ("sequential", ...).
  const std::string& name() const;
  // Declared input shape without the batch axis; nullopt marks a free size.
  const std::vector<std::optional<std::int64_t>>& input_shape() const;
  // Class names of the layers in the order they run (the input layer first).
  const std::vector<std::string>& layer_classes() const;

  // A model over the same layers and weights with buffers of its own, for
  // another thread: no file is read again. Safe while this model runs.
  Model twin() const;

  // One forward pass. shape includes the batch axis and must match the
  // declared input shape (std::invalid_argument otherwise). The result is
  // held by the model and is valid until the next call.
  const Tensor& predict(const float* data, std::span<const std::int64_t> shape);
  const Tensor& predict(const std::uint8_t* data, std::span<const std::int64_t> shape);
  const Tensor& predict(const Tensor& input);

  struct Impl;

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Model load_model(const std::string& path);
};

// While alive, the calling thread's predictions of one image split each
// large convolution's output rows into bands over up to `threads` threads
// (the caller's and helpers kept for the process); every output is summed
// exactly as on one thread. Where another thread holds the helpers the
// convolution runs on the caller's thread alone.
class ImageThreads {
 public:
  explicit ImageThreads(int threads);
  ~ImageThreads();
  ImageThreads(const ImageThreads&) = delete;
  ImageThreads& operator=(const ImageThreads&) = delete;

 private:
  int saved_;
};

// Loads a ".keras" archive, without compiling (there is nothing to compile
// here). Format problems in the configuration (a historical key such as
// `batch_input_shape`, an unknown layer class, a bad setting) raise
// std::invalid_argument; an unreadable file, a broken archive or missing
// weights raise std::runtime_error.
Model load_model(const std::string& path);

// While alive, the weights of the archive at path are read ahead on a thread
// of their own (in the reader program, as load_model reads them), and a
// load_model of that path meanwhile takes them instead of reading again if
// the file is still the one that was read (same device, inode, size and
// modification time). For a caller with other start-up work to do while the
// reader program runs; errors reach that load_model as its own would.
class WeightsReadAhead {
 public:
  explicit WeightsReadAhead(const std::string& path);
  ~WeightsReadAhead();
  WeightsReadAhead(const WeightsReadAhead&) = delete;
  WeightsReadAhead& operator=(const WeightsReadAhead&) = delete;
  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace zorvela::keras
