#pragma once

#include <functional>

// Runs work(w) for w = 0..count-1, worker 0 on the calling thread and the
// others on threads of their own; fewer when the system will not start more,
// so the work must be shared out through the callee (a shared counter).
// A worker that runs out of memory ends; once all have ended, the caller
// gets std::bad_alloc, so that no thread ends the process and no partial
// result passes for a whole one. A worker that throws anything else (a
// stopped run's RunStopped) ends too, and the caller gets the first such
// exception once all have ended.
void run_on_workers(int count, const std::function<void(int worker)>& work);
