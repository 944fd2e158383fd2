// Ctrl-C while a model runs with the GIL released. Python's own SIGINT handler only marks the
// signal; the KeyboardInterrupt comes when the thread is back in the interpreter, which a
// library that hangs in its step never lets happen. So while a run is under way, SIGINT first
// asks every running instance to stop (a request that is safe in a signal handler; a worker
// instance ends a worker whose step does not return within the grace period) and then calls
// the handler that was there before, so the interpreter still raises KeyboardInterrupt once
// the run has returned. Whatever that handler is (SIG_IGN too), the run was stopped: the run
// asks interrupted() and raises KeyboardInterrupt itself when the handler raised nothing.
#pragma once

#include <functional>

namespace modelhost::python {

// Something that can be asked to stop from a signal handler.
class StopTarget {
public:
    virtual ~StopTarget() = default;
    virtual void requestStop() noexcept = 0;
};

// While it lives, a SIGINT asks `target` to stop. Several may live at once, in any threads
// (a sweep's cases). Cheap enough for every step: a look at the installed handler and two
// atomic stores.
class StopOnInterrupt {
public:
    explicit StopOnInterrupt(StopTarget& target);
    ~StopOnInterrupt();
    // Whether a SIGINT asked the target to stop while this lived.
    bool interrupted() const;
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

private:
    int slot_ = -1; // -1: every slot was taken; this run then stops only at Python's next look
};

} // namespace modelhost::python
