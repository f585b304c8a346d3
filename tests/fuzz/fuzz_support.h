// What the fuzz targets share: a fresh prefix of their own, so that nothing
// a target writes reaches the host, and writing an input to a file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Points PELORIS_PREFIX at a new temporary folder (once per process) and
// returns its path; the folder is removed when the process exits normally.
// Call from LLVMFuzzerInitialize.
const std::string& UseFreshPrefix();

// Replaces the host file `path` with `size` bytes of `data`; false when it
// cannot be written.
bool WriteHostFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace fuzz
