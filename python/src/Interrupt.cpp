#include "Interrupt.h"

#include <atomic>
#include <csignal>
#include <mutex>

#include <signal.h>

namespace modelhost::python {

namespace {

constexpr int kSlots = 256;
std::atomic<StopTarget*> targets[kSlots];
std::atomic<bool> interruptedSlots[kSlots]; // the slot's target was asked to stop by a SIGINT
std::atomic<int> handling{0};               // handlers under way, which may hold a target

// What a slot holds while its owner clears its mark, so that no other run takes it meanwhile.
class Releasing final : public StopTarget {
public:
    void requestStop() noexcept override {}
} releasing;

// The action that was there when ours went in; ours calls it after the stop requests.
struct sigaction previous {};
std::mutex installing;

void onInterrupt(int signal, siginfo_t* info, void* context)
{
    handling.fetch_add(1, std::memory_order_acq_rel);
    for (int i = 0; i < kSlots; ++i) {
        StopTarget* target = targets[i].load(std::memory_order_acquire);
        if (target != nullptr && target != &releasing) {
            interruptedSlots[i].store(true, std::memory_order_release);
            target->requestStop();
        }
    }
    handling.fetch_sub(1, std::memory_order_acq_rel);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    } else if (previous.sa_handler == SIG_DFL) {
        // What SIGINT would have done without us: end the process.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGINT, &fallback, nullptr);
        raise(SIGINT);
    }
}

bool ours(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &onInterrupt;
}

// Puts our handler in front of whatever is there now (Python's, unless the script changed it
// since our last look).
void install()
{
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || ours(current)) {
        return;
    }
    std::lock_guard<std::mutex> lock(installing);
    if (sigaction(SIGINT, nullptr, &current) != 0 || ours(current)) {
        return;
    }
    previous = current;
    struct sigaction action {};
    action.sa_sigaction = &onInterrupt;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

StopOnInterrupt::StopOnInterrupt(StopTarget& target)
{
    for (int i = 0; i < kSlots; ++i) {
        StopTarget* empty = nullptr;
        if (targets[i].compare_exchange_strong(empty, &target, std::memory_order_acq_rel)) {
            slot_ = i;
            break;
        }
    }
    install();
}

bool StopOnInterrupt::interrupted() const
{
    return slot_ >= 0 && interruptedSlots[slot_].load(std::memory_order_acquire);
}

StopOnInterrupt::~StopOnInterrupt()
{
    if (slot_ >= 0) {
        targets[slot_].store(&releasing, std::memory_order_release);
        // A handler in another thread may still hold the target: it is done within moments.
        while (handling.load(std::memory_order_acquire) != 0) {}
        interruptedSlots[slot_].store(false, std::memory_order_relaxed);
        targets[slot_].store(nullptr, std::memory_order_release);
    }
}

} // namespace modelhost::python
