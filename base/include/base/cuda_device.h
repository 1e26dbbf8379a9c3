#pragma once
// Whether this computer has an NVIDIA device that CUDA work could go to.

namespace zorvela::gpu {

// True when nvidia-smi runs and lists at least one GPU; asked once per process.
bool cuda_device_listed();

}  // namespace zorvela::gpu
