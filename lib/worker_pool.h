// The worker threads of a training: a pool started once and reused by every call, the fixed
// slicing of the work, and the combination of per-slice results in slice order.
//
// Determinism: a result never depends on which thread ran a slice or when. The slices are fixed by
// the data and the number of slices T alone, every slice writes only its own part of the outputs,
// and the partial sums of the slices are combined in slice order, slice 0 starting from the value
// the serial pass starts from (so that one slice is exactly the serial pass). Nothing is locked.
//
// The pool allocates only at construction; the calls allocate nothing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vesk_output.h"
#include "vesk_platform.h"

struct test_seams;  // test_seams.h

// Half-open range first .. last-1.
struct index_range {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t size() const { return last - first; }
  bool operator==(const index_range&) const = default;
};

// Slice s of n items cut into T ranges whose sizes differ by at most one.
constexpr index_range even_slice(std::uint32_t n, std::uint32_t T, std::uint32_t s) {
  const auto at = [n, T](std::uint32_t k) { return static_cast<std::uint32_t>(std::uint64_t{k} * n / T); };
  return {at(s), at(s + 1)};
}

// T slices of the examples 0 .. n-1; slice s is bounds[s] .. bounds[s+1]-1.
class example_slicing {
 public:
  // Cuts n examples into T >= 1 slices of about equal stored entries: slice k+1 starts at the
  // first example before which (k+1)*(entries/T) stored entries lie (entry_start(j) is the number
  // before example j, entry_start(n) the total). Slices may be empty when there are fewer examples
  // or entries than slices. valid() is false when the table cannot be allocated.
  template <typename EntryStart>
  example_slicing(std::uint32_t n, std::uint32_t T, EntryStart entry_start) : bounds_(std::size_t{T} + 1), count_(T) {
    if (!valid()) return;
    const std::uint64_t avg = entry_start(n) / T;
    std::uint32_t k = 1;
    for (std::uint32_t j = 0; j < n && k < T; ++j) {
      if (entry_start(j) >= k * avg) bounds_[k++] = j;
    }
    recorded_ = k - 1;
    for (; k < T; ++k) bounds_[k] = recorded_ > 0 ? bounds_[recorded_] : 0;
    bounds_[T] = n;
  }
  bool valid() const { return bounds_.get() != nullptr; }
  std::uint32_t count() const { return count_; }
  index_range operator[](std::uint32_t s) const { return {bounds_[s], bounds_[s + 1]}; }
  // Prints "Data slices: " and the first example of every slice after the first that the rule placed.
  void print(const output_sink& output) const;

 private:
  vesk_platform::zeroed_array<std::uint32_t> bounds_;
  std::uint32_t count_;
  std::uint32_t recorded_ = 0;
};

// T-1 worker threads started at construction (none when start_workers is false: then every slice
// runs on the calling thread, with the results of the threaded run) and joined at destruction. run(task) calls task(s)
// exactly once for every slice s = 0 .. T-1 and returns when all are done. The calling thread and
// the workers take the slices of a call in turn, whoever is ready first, so a worker that the
// system has not scheduled yet (a busy machine) or that could not be started (a start that fails
// is not retried, and no later worker is started) costs speed, never a result: results depend only
// on what each slice computes. Calls come from one thread. A test's seams (test_seams.h) may
// replace how the workers are started.
class worker_pool {
 public:
  // Bytes of the per-slice record that combine_in_slice_order hands to each slice.
  static constexpr std::size_t partial_bytes = 64;

  explicit worker_pool(std::uint32_t T, bool start_workers = true, const test_seams* seams = nullptr);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // False when the tables cannot be allocated; run needs a valid pool.
  bool valid() const { return slices_ > 0 && partials_.get() != nullptr; }
  std::uint32_t slices() const { return slices_; }
  std::uint32_t started() const { return started_; }

  template <typename Task>
  void run(Task& task) {
    dispatch(&call<Task>, &task);
  }
  template <typename Task>
  void run(Task&& task) {
    run(task);
  }
  // The per-slice record s (partial_bytes, on a cache line of its own), reused by every call.
  void* partial(std::uint32_t s) const;

 private:
  using task_fn = void (*)(void* task, std::uint32_t slice);
  template <typename Task>
  static void call(void* task, std::uint32_t slice) {
    (*static_cast<Task*>(task))(slice);
  }
  void dispatch(task_fn fn, void* task);
  static void* worker_main(void* arg);
  void serve();
  // Takes and runs the slices of call `generation` that are left; returns when none is.
  void take_slices(std::uint32_t generation);

  std::uint32_t slices_ = 1;
  std::uint32_t started_ = 0;
  vesk_platform::zeroed_array<pthread_t> threads_;
  vesk_platform::zeroed_array<unsigned char> partials_;
  task_fn task_fn_ = nullptr;
  void* task_ = nullptr;
  std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<std::uint32_t> generation_{0};  // the number of the current call
  alignas(64) std::atomic<std::uint64_t> next_slice_{0};  // generation << 32 | the next slice to take
  alignas(64) std::atomic<std::uint32_t> done_{0};        // slices of the current call finished
};

// The combination step of every threaded pass: pass(slice, range, partial) accumulates the partial
// result of one slice of `slicing` (any type with operator[] giving index_range and count(), with as
// many slices as the pool) into `partial`, which starts as `first` for slice 0 and as `zero` for the
// others; the partials are then added in slice order with Partial::operator+=. With one slice this
// is pass over everything from `first`: the serial computation. More levels (processes holding
// parts of the data) would add their totals the same way, in a fixed order, after this one.
template <typename Partial, typename Slicing, typename Pass>
Partial combine_in_slice_order(worker_pool& pool, const Slicing& slicing, Partial first, Partial zero, Pass pass) {
  static_assert(sizeof(Partial) <= worker_pool::partial_bytes && std::is_trivially_copyable_v<Partial>);
  auto one_slice = [&](std::uint32_t s) {
    auto* partial = static_cast<Partial*>(pool.partial(s));
    *partial = s == 0 ? first : zero;
    pass(s, slicing[s], *partial);
  };
  pool.run(one_slice);
  Partial total = *static_cast<const Partial*>(pool.partial(0));
  for (std::uint32_t s = 1; s < slicing.count(); ++s) total += *static_cast<const Partial*>(pool.partial(s));
  return total;
}

// Even ranges of n items over the pool's slices, as a slicing for combine_in_slice_order.
struct even_slicing {
  std::uint32_t n;
  std::uint32_t T;
  std::uint32_t count() const { return T; }
  index_range operator[](std::uint32_t s) const { return even_slice(n, T, s); }
};

// What a threaded training hands to the solver (vesk_settings::parallel) and to its callbacks
// (training_state::parallel): the pool and the slicing of the examples, with as many slices as the
// pool.
struct parallel_training {
  worker_pool& pool;
  const example_slicing& examples;
  even_slicing components(std::uint32_t n) const { return {n, pool.slices()}; }
};

// The number of slices a training on `requested` threads uses: at most one per min_entries_per_slice
// stored entries (times classes for multi-class data) and at least 1, so that small data, where a
// threaded pass costs more than it saves, trains on one thread exactly as with -p 1.
constexpr std::uint64_t min_entries_per_slice = 200'000;
std::uint32_t slices_for_data(std::uint32_t requested, std::uint64_t stored_entries, std::uint32_t classes);
