#include "util/json_arena.h"

#include <sys/mman.h>

#include <cstddef>
#include <new>

#include <boost/container/pmr/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>

namespace qx {

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// The first block; each later one is larger than the one before.
constexpr std::size_t kFirstBlock = 4 * kHugePage;

// Blocks straight from the system, aligned to huge pages and marked for them,
// so that a block of many megabytes costs few page faults. Never unmapped.
class HugePageBlocks : public boost::container::pmr::memory_resource {
 protected:
  void* do_allocate(std::size_t bytes, std::size_t) override {
    std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto address = reinterpret_cast<std::uintptr_t>(mapped);
    auto aligned = (address + kHugePage - 1) / kHugePage * kHugePage;
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr ArenaStorage() {
  // Both live until the process ends: values in the arena are never
  // released one by one, and nothing is released at exit.
  static auto* blocks = new HugePageBlocks;
  static auto* arena = new boost::json::monotonic_resource(kFirstBlock, blocks);
  return boost::json::storage_ptr(arena);
}

}  // namespace qx
