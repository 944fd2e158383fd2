/*
 * Turns each observed row into one MDF record: the chosen ports are picked out in column order and
 * appended with the tick's time in seconds. Callers reach the class only through the factory at
 * the end and hold it as a Recorder.
 */
#include "Recorders.h"

#include <cstring>

namespace modelhost {

namespace {

class MdfRecorder final : public Recorder {
public:
    MdfRecorder(std::string path, std::vector<RecordedColumn> columns, std::vector<MdfChannel> channels, float basePeriod,
                MdfWriteOptions options, std::string displayName)
        : columns_(std::move(columns)), time_(basePeriod),
          writer_(std::move(path), std::move(displayName), std::move(channels), std::move(options)),
          bits_(columns_.size())
    {
    }

    void observe(std::int64_t tick, std::span<const float> row) override
    {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            // Copies the bits rather than converting the number, so a NaN keeps its payload. The
            // span does no bounds check: a column's port must be below the row's length.
            std::memcpy(&bits_[i], &row[columns_[i].port], sizeof bits_[i]);
        }
        writer_.append(time_.seconds(tick), bits_);
        ++rows_;
    }

    void finish() override { writer_.finish(); }

private:
    std::vector<RecordedColumn> columns_;
    TickTimeFormatter time_;
    MdfWriter writer_;
    // Sized from columns_, so it has to stay declared after it.
    std::vector<std::uint32_t> bits_;
};

} // namespace

std::unique_ptr<Recorder> makeMdfRecorder(std::string path, std::vector<RecordedColumn> columns,
                                          std::vector<MdfChannel> channels, float basePeriod, MdfWriteOptions options,
                                          std::string displayName)
{
    return std::make_unique<MdfRecorder>(std::move(path), std::move(columns), std::move(channels), basePeriod,
                                         std::move(options), std::move(displayName));
}

} // namespace modelhost
