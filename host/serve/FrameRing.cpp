/*
 * Holds the newest frames in three parallel arrays. Each frame has a sequence number that only
 * grows, and its remainder by the capacity is the slot, so a push overwrites the oldest frame once
 * the ring is full. Readers keep their own position and get copies, under the same mutex as the
 * writer, so no frame is seen half written.
 */
#include "FrameRing.h"

#include <algorithm>
#include <cstring>

namespace modelhost::serve {

FrameRing::FrameRing(std::size_t columns, std::size_t capacity)
    : columns_(columns), capacity_(capacity), ticks_(capacity), stamps_(capacity), values_(capacity * columns)
{
}

void FrameRing::push(std::int64_t tick, double stampMs, const float* values)
{
    std::lock_guard lock(mutex_);
    const std::size_t slot = head_ % capacity_;
    ticks_[slot] = tick;
    stamps_[slot] = stampMs;
    std::memcpy(&values_[slot * columns_], values, columns_ * sizeof(float));
    ++head_;
}

std::uint64_t FrameRing::head() const
{
    std::lock_guard lock(mutex_);
    return head_;
}

void FrameRing::clear()
{
    std::lock_guard lock(mutex_);
    // The sequence numbers go on from here rather than from 0, so positions that readers hold stay
    // valid.
    floor_ = head_; // every reader skips what was there
}

FrameRing::Batch FrameRing::read(std::uint64_t from, std::size_t maxFrames) const
{
    Batch batch;
    std::lock_guard lock(mutex_);
    batch.head = head_;
    // With a capacity of 4 and a head of 10 the oldest frame held is 6, or the floor where that is
    // higher.
    batch.first = std::max<std::uint64_t>(head_ > capacity_ ? head_ - capacity_ : 0, floor_);
    const std::uint64_t start = std::max(from, batch.first);
    if (start >= head_) {
        return batch;
    }
    // maxFrames must not be 0, as it is the divisor below.
    const std::uint64_t available = head_ - start;
    // A reader that is behind gets every n-th frame, at most maxFrames, ending at the newest.
    const std::uint64_t every = (available + maxFrames - 1) / maxFrames;
    // Counts back from the newest frame in whole strides. With 10 available and maxFrames 4, every
    // is 3 and the frames are head-10, head-7, head-4 and head-1.
    for (std::uint64_t seq = head_ - 1 - (available - 1) / every * every; seq < head_; seq += every) {
        const std::size_t slot = seq % capacity_;
        batch.ticks.push_back(static_cast<double>(ticks_[slot]));
        batch.stamps.push_back(stamps_[slot]);
        batch.values.insert(batch.values.end(), values_.begin() + static_cast<std::ptrdiff_t>(slot * columns_),
                            values_.begin() + static_cast<std::ptrdiff_t>((slot + 1) * columns_));
    }
    return batch;
}

} // namespace modelhost::serve
