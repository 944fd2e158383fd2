// The last few thousand shown ticks of a console session, for every client to read at its
// own pace. One writer (the session thread), any number of readers; a reader that falls more
// than the capacity behind loses the oldest frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace modelhost::serve {

class FrameRing {
public:
    FrameRing(std::size_t columns, std::size_t capacity);
    std::size_t columns() const { return columns_; }
    std::size_t capacity() const { return capacity_; }
    void push(std::int64_t tick, double stampMs, const float* values);
    // Frames [from, head) still in the ring, every `every`-th one from `from`.
    struct Batch {
        std::uint64_t first = 0; // the sequence number of the first frame still held
        std::uint64_t head = 0;  // one past the last frame written
        std::vector<double> ticks;
        std::vector<double> stamps;
        std::vector<float> values; // columns() per frame
    };
    std::uint64_t head() const;
    Batch read(std::uint64_t from, std::size_t maxFrames) const;
    // Frames written so far are read by no one (a fresh instance starts its ticks again).
    void clear();

private:
    std::size_t columns_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::uint64_t head_ = 0;
    std::uint64_t floor_ = 0; // frames before it were cleared
    std::vector<std::int64_t> ticks_;
    std::vector<double> stamps_;
    std::vector<float> values_;
};

} // namespace modelhost::serve
