// Blocks of a few sizes kept for reuse by one owner.
#include "proxy/platform/runtime/block_cache.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace proxy::platform {
namespace {

// Each block starts with a header that says its size class; what the caller gets follows it,
// aligned as malloc aligns.
constexpr std::size_t header = alignof(std::max_align_t);
constexpr std::size_t smallest = 64;
constexpr std::size_t uncached = static_cast<std::size_t>(-1);

// A size of 65 skips class 0 (64 bytes) and gets class 1 (128); size 0 gets class 0. With eight
// classes, anything above 8192 is uncached.
std::size_t class_of(std::size_t size, std::size_t classes) {
  std::size_t c = 0;
  for (std::size_t room = smallest; c < classes; ++c, room <<= 1)
    if (size <= room) return c;
  return uncached;
}

std::size_t room_of(std::size_t c) {
  return smallest << c;
}

std::size_t& class_field(void* raw) {
  return *static_cast<std::size_t*>(raw);
}

void* user_part(void* raw) {
  return static_cast<char*>(raw) + header;
}

void* raw_part(void* block) {
  return static_cast<char*>(block) - header;
}

} // namespace

// Only blocks waiting in kept_ are released here; those still with a caller are not tracked.
block_cache::~block_cache() {
  for (auto& blocks : kept_)
    for (void* raw : blocks)
      std::free(raw);
}

void* block_cache::allocate(std::size_t size) {
  const std::size_t c = class_of(size, sizes);
  if (c != uncached && !kept_[c].empty()) {
    void* raw = kept_[c].back();
    kept_[c].pop_back();
    return user_part(raw);
  }
  // A cached class gets its full room, not just the size asked for, so the block can later serve
  // any request of that class.
  void* raw = std::malloc(header + (c == uncached ? size : room_of(c)));
  if (raw == nullptr) return nullptr;
  class_field(raw) = c;
  return user_part(raw);
}

void* block_cache::allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
  void* block = allocate(count * size);
  // A reused block still holds its last user's bytes.
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* block_cache::reallocate(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  const std::size_t c = class_field(raw_part(block));
  if (c != uncached && size <= room_of(c)) return block;
  if (c == uncached) {
    // The header moves with the contents, so the block stays uncached even when shrunk to 10
    // bytes. On failure the old block remains valid and the caller's.
    void* raw = std::realloc(raw_part(block), header + size);
    return raw == nullptr ? nullptr : user_part(raw);
  }
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;
  // Here size exceeds room_of(c), so the old block's whole room fits in the new one.
  std::memcpy(moved, block, room_of(c));
  free(block);
  return moved;
}

void block_cache::free(void* block) {
  if (block == nullptr) return;
  void* raw = raw_part(block);
  const std::size_t c = class_field(raw);
  if (c != uncached && kept_[c].size() < kept_per_size) {
    // Reserved once, on the first block kept, so that later push_backs never allocate.
    if (kept_[c].capacity() == 0) kept_[c].reserve(kept_per_size);
    kept_[c].push_back(raw);
    return;
  }
  std::free(raw);
}

} // namespace proxy::platform
