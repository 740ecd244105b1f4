// The solve lock: one solve at a time across the caller threads, and the runs left behind.
#pragma once

#include "call.hpp"

namespace valtren {

// Holds the module's solve lock for one scope. A solver's worker thread that calls back
// into a function taking it would wait forever on the caller that is joining that worker,
// so there it raises RuntimeError instead. A run owns the lock until it ends: when its
// caller stopped waiting (an interrupt), the next holder waits for it first, interruptibly.
// Check `acquired()` after construction.
class SolveLock {
public:
    explicit SolveLock(const Call& m);
    ~SolveLock();
    SolveLock(const SolveLock&) = delete;
    SolveLock& operator=(const SolveLock&) = delete;
    bool acquired() const { return acquired_; }

private:
    void release();
    PyObject* lock_;
    bool acquired_ = false;
};

// Waits for the runs whose callers stopped waiting, up to `timeout` seconds each (a float;
// nullptr: without limit), and forgets those that ended. Call it holding the solve lock.
bool finish_abandoned_runs(const Call& m, PyObject* timeout);

}  // namespace valtren
