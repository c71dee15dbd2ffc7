#include "task_threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

bool run_tasks_on_threads(std::uint32_t count, std::uint32_t threads, const std::function<bool(std::uint32_t)>& task) {
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> ok{true};
  const auto take_tasks = [&] {
    for (std::uint32_t t = next++; t < count && ok; t = next++)
      if (!task(t)) ok = false;
  };
  std::vector<std::thread> helpers;
  for (std::uint32_t t = 1; t < std::min(threads, count); ++t) {
    // A thread that cannot start (system_error) or cannot be recorded (bad_alloc) leaves its tasks
    // to the threads already running and to this one; nothing throws out of the library.
    try {
      helpers.emplace_back(take_tasks);
    } catch (const std::exception&) {
      break;
    }
  }
  take_tasks();
  for (std::thread& h : helpers) h.join();
  return ok;
}
