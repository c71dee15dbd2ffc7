#include "worker_pool.h"

#include <signal.h>

#include <algorithm>

#include "test_seams.h"
#include "vesk_output.h"


void example_slicing::print(const output_sink& output) const {
  vesk_info(output, "Data slices: ");
  for (std::uint32_t k = 1; k <= recorded_; ++k) vesk_info(output, "%d ", static_cast<int>(bounds_[k]));
  vesk_info(output, "\n");
}

worker_pool::worker_pool(std::uint32_t T, bool start_workers, const test_seams* seams)
    : slices_(std::max<std::uint32_t>(T, 1)), threads_(slices_), partials_((std::size_t{slices_} + 1) * partial_bytes) {
  if (!threads_ || !partials_) {
    slices_ = 0;
    return;
  }
  if (!start_workers) return;
  // Workers start with SIGINT and SIGTERM blocked, so that those signals reach the thread that
  // handles them (a program removing its partial model file) and never a worker.
  sigset_t interrupts;
  sigset_t previous;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  const auto start = seams != nullptr && seams->start_thread != nullptr ? seams->start_thread : &pthread_create;
  for (std::uint32_t s = 0; s + 1 < slices_; ++s) {
    if (start(&threads_[s], nullptr, worker_main, this) != 0) break;
    ++started_;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

worker_pool::~worker_pool() {
  if (started_ == 0) return;
  stopping_.store(true, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (std::uint32_t s = 0; s < started_; ++s) pthread_join(threads_[s], nullptr);
}

void* worker_pool::partial(std::uint32_t s) const {
  const auto base = reinterpret_cast<std::uintptr_t>(partials_.get());
  const std::uintptr_t aligned = (base + partial_bytes - 1) & ~std::uintptr_t{partial_bytes - 1};
  return reinterpret_cast<void*>(aligned + std::size_t{s} * partial_bytes);
}

namespace {
// Back-to-back calls follow each other within microseconds, sooner than a sleeping thread wakes up,
// so a waiter watches the value for a while before it sleeps; not for long, as on a busy machine
// the spinning takes time from the threads that do the work.
constexpr int spin_rounds = 2000;

void wait_while_equal(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  for (int k = 0; k < spin_rounds; ++k)
    if (value.load(std::memory_order_acquire) != old) return;
  value.wait(old, std::memory_order_acquire);
}
}  // namespace

void* worker_pool::worker_main(void* arg) {
  static_cast<worker_pool*>(arg)->serve();
  return nullptr;
}

void worker_pool::serve() {
  std::uint32_t seen = 0;
  for (;;) {
    wait_while_equal(generation_, seen);
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_relaxed)) return;
    take_slices(seen);
  }
}

// A slice is taken by advancing next_slice_ while it still belongs to this call: a worker that wakes
// late, after the call has ended, finds another generation there and takes nothing. The task stays
// valid while a slice of its call is taken and not done, because the caller waits for them all.
void worker_pool::take_slices(std::uint32_t generation) {
  const std::uint64_t tag = std::uint64_t{generation} << 32;
  std::uint64_t next = next_slice_.load(std::memory_order_acquire);
  while ((next & ~std::uint64_t{0xFFFF'FFFFu}) == tag && (next & 0xFFFF'FFFFu) < slices_) {
    if (!next_slice_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) continue;
    task_fn_(task_, static_cast<std::uint32_t>(next & 0xFFFF'FFFFu));
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == slices_) done_.notify_one();
    next = next_slice_.load(std::memory_order_acquire);
  }
}

void worker_pool::dispatch(task_fn fn, void* task) {
  task_fn_ = fn;
  task_ = task;
  done_.store(0, std::memory_order_relaxed);
  const std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
  next_slice_.store(std::uint64_t{generation} << 32, std::memory_order_release);
  generation_.store(generation, std::memory_order_release);
  if (started_ > 0) generation_.notify_all();
  take_slices(generation);
  for (std::uint32_t finished = done_.load(std::memory_order_acquire); finished != slices_;
       finished = done_.load(std::memory_order_acquire))
    wait_while_equal(done_, finished);
}

std::uint32_t slices_for_data(std::uint32_t requested, std::uint64_t stored_entries, std::uint32_t classes) {
  const std::uint64_t work = stored_entries * std::max<std::uint32_t>(classes, 1);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(work / min_entries_per_slice, 1, requested));
}
