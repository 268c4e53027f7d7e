#include "util/json_arena.h"

#include <sys/mman.h>

#include <cstddef>
#include <new>

#include <boost/container/pmr/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>

namespace qx {

namespace {

// The first block; each later one is twice the one before, so a small
// answer takes a small block and a large one few blocks.
constexpr std::size_t kFirstBlock = 1024 * 1024;

// Blocks straight from the system, so that only the pages a block's values
// fill become resident (small pages: a huge page would be resident whole,
// values or not). Never unmapped.
class MappedBlocks : public boost::container::pmr::memory_resource {
 protected:
  void* do_allocate(std::size_t bytes, std::size_t) override {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return mapped;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr ArenaStorage() {
  // Both live until the process ends: values in the arena are never
  // released one by one, and nothing is released at exit.
  static auto* blocks = new MappedBlocks;
  static auto* arena = new boost::json::monotonic_resource(kFirstBlock, blocks);
  return boost::json::storage_ptr(arena);
}

}  // namespace qx
