/*
 * Keeps rows in memory column by column: observe() adds one time and one value per column, so all
 * stay equally long until a take call empties one.
 */
#include "Recorders.h"

#include <cmath>
#include <utility>

namespace modelhost {

MemoryRecorder::MemoryRecorder(std::vector<RecordedColumn> columns, float basePeriod)
    : columns_(std::move(columns)), clock_(basePeriod), values_(columns_.size()), finite_(columns_.size(), 0)
{
}

void MemoryRecorder::reserve(std::size_t rows)
{
    time_.reserve(rows);
    for (std::vector<float>& column : values_) {
        column.reserve(rows);
    }
}

void MemoryRecorder::observe(std::int64_t tick, std::span<const float> row)
{
    time_.push_back(clock_.seconds(tick));
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const float value = row[columns_[i].port];
        values_[i].push_back(value);
        // Sticks at 1 after the first finite value: NaN, NaN, 2.0, NaN gives 0, 0, 1, 1.
        finite_[i] |= static_cast<char>(std::isfinite(value));
    }
    ++rows_;
}

std::vector<double> MemoryRecorder::takeTime()
{
    // Leaves time_ empty; rows_ keeps its count.
    return std::exchange(time_, {});
}

std::vector<float> MemoryRecorder::takeValues(std::size_t column)
{
    return std::exchange(values_.at(column), {});
}

} // namespace modelhost
