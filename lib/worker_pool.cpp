#include "worker_pool.h"

#include <algorithm>

parallel_thread_start_fn parallel_thread_start = &pthread_create;
parallel_thread_join_fn parallel_thread_join = &pthread_join;

void example_slicing::print() const {
  vesk_printf("Data slices: ");
  for (std::uint32_t k = 1; k <= recorded_; ++k) vesk_printf("%d ", static_cast<int>(bounds_[k]));
  vesk_printf("\n");
}

worker_pool::worker_pool(std::uint32_t T)
    : slices_(std::max<std::uint32_t>(T, 1)),
      threads_(slices_),
      seats_(slices_),
      partials_(std::size_t{slices_} * partial_bytes + partial_bytes) {
  if (!threads_ || !seats_ || !partials_) {
    slices_ = 0;
    return;
  }
  // The workers wait from the start, so a worker may start before the next one is created.
  for (std::uint32_t s = 0; s + 1 < slices_; ++s) {
    seats_[s] = {this, s};
    if (parallel_thread_start(&threads_[s], nullptr, worker_main, &seats_[s]) != 0) break;
    ++started_;
  }
}

worker_pool::~worker_pool() {
  if (started_ == 0) return;
  stopping_ = true;
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (std::uint32_t s = 0; s < started_; ++s) parallel_thread_join(threads_[s], nullptr);
}

namespace {
// Back-to-back calls follow each other within microseconds, far sooner than a thread put to sleep
// wakes up, so a waiter first watches the value for a while before it sleeps.
constexpr int spin_rounds = 20000;

void wait_while_equal(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  for (int k = 0; k < spin_rounds; ++k) {
    if (value.load(std::memory_order_acquire) != old) return;
  }
  value.wait(old, std::memory_order_acquire);
}
}  // namespace

void* worker_pool::worker_main(void* arg) {
  const auto* seat = static_cast<const worker_seat*>(arg);
  seat->pool->serve(seat->slice);
  return nullptr;
}

// A worker waits for the next generation, runs its slice of that call and counts itself done; the
// release of the count publishes its writes to the caller.
void worker_pool::serve(std::uint32_t slice) {
  std::uint32_t seen = 0;
  for (;;) {
    wait_while_equal(generation_, seen);
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_) return;
    task_fn_(task_, slice);
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
  }
}

void worker_pool::dispatch(task_fn fn, void* task) {
  task_fn_ = fn;
  task_ = task;
  pending_.store(started_, std::memory_order_relaxed);
  if (started_ > 0) {
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }
  for (std::uint32_t s = started_; s < slices_; ++s) fn(task, s);
  for (std::uint32_t left = pending_.load(std::memory_order_acquire); left != 0;
       left = pending_.load(std::memory_order_acquire))
    wait_while_equal(pending_, left);
}

std::uint32_t slices_for_data(std::uint32_t requested, std::uint64_t stored_entries, std::uint32_t classes) {
  const std::uint64_t work = stored_entries * std::max<std::uint32_t>(classes, 1);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(work / min_entries_per_slice, 1, requested));
}
