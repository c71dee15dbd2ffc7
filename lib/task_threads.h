// Numbered tasks shared out among a few threads, as veskcv and the Python package train their folds:
// each thread takes the next task not yet taken, so that a slow task does not hold up the others.
// What a task computes must not depend on the thread it runs on; the caller keeps each result in a
// place of its own. Starts threads, allocates nothing else.
#pragma once

#include <cstdint>
#include <functional>

// Runs task(t) for t = 0 .. count-1 on up to `threads` threads (the calling thread one of them); a
// thread that cannot be started leaves its share to the others. Once a task has returned false no
// further task is taken, and the result is false; true when every task returned true.
bool run_tasks_on_threads(std::uint32_t count, std::uint32_t threads, const std::function<bool(std::uint32_t)>& task);
