// Frame allocation for C++ coroutine bodies, and the creation of the frame objects' types.
#include "frame_object.hpp"

namespace kavren::rt {
namespace detail {

PyTypeObject* make_coroutine_type();
PyTypeObject* make_async_generator_type();
PyTypeObject* make_async_step_type();

void init_coroutine_types() {
  types().coroutine = make_coroutine_type();
  types().async_step = make_async_step_type();
  types().async_generator = make_async_generator_type();
  register_abc("Coroutine", types().coroutine);
  // What aclose() and friends return is driven like a coroutine, so asyncio can run it as a task.
  register_abc("Coroutine", types().async_step);
  register_abc("AsyncGenerator", types().async_generator);
}

}  // namespace detail

namespace {
// A few freed frames per size class of 64 bytes, up to 4 KiB: an execution allocates and frees
// one frame per call, and the general allocator costs more than the call's own work. All use is
// under the GIL; each module keeps its own lists, as each allocates and frees its own frames.
constexpr std::size_t kGranule = 64, kClasses = 64, kKeep = 8;
struct FreeList {
  void* blocks[kKeep];
  std::size_t count = 0;
};
FreeList free_lists[kClasses];

std::size_t size_class(std::size_t size) { return (size + kGranule - 1) / kGranule; }
}  // namespace

void* frame_alloc(std::size_t size) {
  std::size_t c = size_class(size);
  if (c < kClasses && free_lists[c].count) return free_lists[c].blocks[--free_lists[c].count];
  return ::operator new(c < kClasses ? c * kGranule : size);  // std::bad_alloc reaches Python as MemoryError
}

void frame_free(void* p, std::size_t size) noexcept {
  std::size_t c = size_class(size);
  if (c < kClasses && free_lists[c].count < kKeep) {
    free_lists[c].blocks[free_lists[c].count++] = p;
    return;
  }
  ::operator delete(p);
}

}  // namespace kavren::rt
