// Blocks of a few sizes kept for reuse by one owner, for a library that allocates and frees
// small blocks at a steady rate (a frame, a header, a stream) and lets its caller choose the
// allocator.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace proxy::platform {

/// A block freed here waits, up to a bound per size, for the next allocation of its size: the
/// owner's steady traffic then costs no trip to the general allocator. Not for threads.
class block_cache {
public:
  block_cache() = default;
  ~block_cache();
  block_cache(const block_cache&) = delete;
  block_cache& operator=(const block_cache&) = delete;

  [[nodiscard]] void* allocate(std::size_t size);
  [[nodiscard]] void* allocate_zeroed(std::size_t count, std::size_t size);
  [[nodiscard]] void* reallocate(void* block, std::size_t size);
  void free(void* block);

private:
  static constexpr std::size_t sizes = 8; // 64 bytes to 8 KiB
  static constexpr std::size_t kept_per_size = 16;
  std::array<std::vector<void*>, sizes> kept_;
};

} // namespace proxy::platform
