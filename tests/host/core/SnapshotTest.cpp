// Snapshots of private instances: the real library and a two-rate fixture with state behind
// pointers (one set by its init export, one relocated at load). A snapshot taken at some tick
// and restored into the same session later, or into a fresh instance loaded at another
// address, must continue bit for bit as the uninterrupted run, also when it is taken in a
// worker process and restored in this one or the other way round; a snapshot that does not
// fit is refused with nothing changed.
#include "Errors.h"
#include "Execution.h"
#include "LocalInstance.h"
#include "Session.h"
#include "Snapshot.h"
#include "Stimulus.h"
#include "WorkerInstance.h"

#include "BuiltLibraryPath.h"
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace modelhost {
namespace {

std::string besideTests(const std::string& name)
{
    const std::string brenvik = builtLibraryPath();
    return brenvik.substr(0, brenvik.find_last_of("\\/") + 1) + name + SNAPSHOT_FIXTURE_SUFFIX;
}

struct Drive {
    std::string name;
    std::string spec;
};

struct Library {
    const char* label;
    std::string path;
    std::vector<Drive> inputs;
    std::vector<std::int64_t> reinits;
};

Library brenvik()
{
    return {"Brenvik",
            builtLibraryPath(),
            {{"Singal", "ramp(0.5,3,0.25)"},
             {"Gain", "square(2,1.5,0.3,1)"},
             {"Command1", "step(1.2,0,1)"},
             {"Feedback", "uniform(-1,1,7)"}},
            {250, 611}};
}

// Gain 3e38 on a ramp: the filter's output overflows to inf within a few ticks of 0.3 s.
Library brenvikOverflow()
{
    return {"Brenvik overflowing",
            builtLibraryPath(),
            {{"Singal", "ramp(0.3,1e5)"}, {"Gain", "3e38"}, {"Command1", "sine(2,0.7)"}, {"Feedback", "0"}},
            {}};
}

Library twoRate()
{
    return {"two-rate fixture", besideTests("snapshot_stateful"), {{"In", "sine(1,2.5,0.1,0.25)"}}, {333}};
}

void drive(Session& session, const Library& library)
{
    for (const Drive& input : library.inputs) {
        session.drive(session.inputIndex(input.name),
                      parseStimulusSpec(input.spec, input.spec, session.schedule().clock.period()));
    }
    session.scheduleReinits(library.reinits);
}

// Every port's bits after each of the next `ticks` ticks.
std::vector<std::uint32_t> rows(Session& session, std::int64_t ticks)
{
    std::vector<std::uint32_t> bits;
    for (std::int64_t i = 0; i < ticks; ++i) {
        session.advance(1);
        for (std::size_t p = 0; p < session.portCount(); ++p) {
            const float value = session.get(p);
            std::uint32_t b;
            std::memcpy(&b, &value, sizeof b);
            bits.push_back(b);
        }
    }
    return bits;
}

constexpr std::int64_t kTicks = 900;

TEST(Snapshot, ContinuesBitForBitInTheSameAndInAFreshInstance)
{
    std::mt19937 random(20261218);
    for (const Library& library : {brenvik(), brenvikOverflow(), twoRate()}) {
        Session whole = Session::open(library.path);
        drive(whole, library);
        const std::vector<std::uint32_t> expected = rows(whole, kTicks);
        const std::size_t width = whole.portCount();

        // Random ticks, and ticks that matter: just before a re-init, at an odd tick (the slow
        // row's phase), after the overflow, at 0.
        std::vector<std::int64_t> at = {0, 1, 331, 332, 610, 445, 700};
        for (int i = 0; i < 4; ++i) {
            at.push_back(std::uniform_int_distribution<std::int64_t>(1, kTicks - 1)(random));
        }
        for (std::int64_t k : at) {
            for (bool fresh : {false, true}) {
                SCOPED_TRACE(std::string(library.label) + ", snapshot at tick " + std::to_string(k) +
                             (fresh ? ", into a fresh instance" : ", into the same session"));
                Session source = Session::open(library.path);
                drive(source, library);
                rows(source, k);
                const Snapshot snapshot = source.snapshot();
                const std::int64_t reinitsDone = source.reinitCount();
                EXPECT_EQ(snapshot.tick(), k);
                EXPECT_EQ(snapshot.time(), source.time());

                Session other = Session::open(library.path);
                Session& target = fresh ? other : source;
                // The target is elsewhere first: other inputs, other ticks, re-inits of its own.
                for (std::size_t input = 0; input < target.description().inputs.size(); ++input) {
                    target.set(input, 1e6f);
                }
                target.scheduleReinits({3});
                rows(target, 37);
                if (fresh) {
                    ASSERT_NE(other.loaded().library()->imageAddress(), source.loaded().library()->imageAddress());
                }
                drive(target, library); // the same stimuli: functions of the tick
                target.restore(snapshot);
                EXPECT_EQ(target.tick(), k);
                EXPECT_EQ(target.reinitCount(), reinitsDone);
                const std::vector<std::uint32_t> continued = rows(target, kTicks - k);
                const std::vector<std::uint32_t> tail(expected.begin() + static_cast<std::ptrdiff_t>(k * width),
                                                      expected.end());
                ASSERT_EQ(continued, tail);
            }
        }
    }
}

TEST(Snapshot, ARestoredInstanceStepsItsOwnMemory)
{
    // A pointer copied raw would make the target step the source's state block.
    for (const Library& library : {brenvik(), twoRate()}) {
        SCOPED_TRACE(library.label);
        Session source = Session::open(library.path);
        drive(source, library);
        rows(source, 120);
        const Snapshot before = source.snapshot();
        Session target = Session::open(library.path);
        drive(target, library);
        target.restore(before);
        rows(target, 200);
        EXPECT_EQ(source.snapshot().bytes(), before.bytes());
        // A snapshot of the target at the same tick as a twin of the source's run is the same.
        Session twin = Session::open(library.path);
        drive(twin, library);
        rows(twin, 320);
        EXPECT_EQ(target.snapshot().bytes(), twin.snapshot().bytes());
    }
}

TEST(Snapshot, BytesAndFilesRoundTrip)
{
    Session source = Session::open(twoRate().path);
    drive(source, twoRate());
    rows(source, 77);
    const Snapshot snapshot = source.snapshot();
    EXPECT_EQ(Snapshot::fromBytes(snapshot.bytes()).bytes(), snapshot.bytes());
    const std::string path =
        (std::filesystem::temp_directory_path() / ("modelhost-snapshot-test-" + std::to_string(std::random_device{}())))
            .string();
    snapshot.writeFile(path);
    const Snapshot read = Snapshot::readFile(path);
    std::filesystem::remove(path);
    EXPECT_EQ(read.bytes(), snapshot.bytes());
    EXPECT_EQ(read.tick(), 77);
    EXPECT_EQ(read.tables(), tablesHash(source.description()));
}

// The message of the InputError that `restoring` throws ("" when it throws none).
template <class F>
std::string refusal(F&& restoring)
{
    try {
        restoring();
    } catch (const InputError& error) {
        return error.what();
    }
    return "";
}

TEST(Snapshot, RefusesWhatDoesNotFitAndChangesNothing)
{
    Session fixture = Session::open(twoRate().path);
    drive(fixture, twoRate());
    rows(fixture, 50);
    const Snapshot ofFixture = fixture.snapshot();

    Session otherBuild = Session::open(besideTests("snapshot_other_build"));
    rows(otherBuild, 10);
    Session real = Session::open(brenvik().path);
    drive(real, brenvik());
    rows(real, 10);
    const std::vector<unsigned char> realBefore = real.snapshot().bytes();
    const std::vector<unsigned char> otherBefore = otherBuild.snapshot().bytes();

    const std::string another = refusal([&] { real.restore(ofFixture); });
    EXPECT_NE(another.find("is of another library: its tables give the GUID " + ofFixture.tables().guid()),
              std::string::npos)
        << another;
    const std::string build = refusal([&] { otherBuild.restore(ofFixture); });
    EXPECT_NE(build.find("is of another build of"), std::string::npos) << build;
    EXPECT_EQ(real.snapshot().bytes(), realBefore);
    EXPECT_EQ(otherBuild.snapshot().bytes(), otherBefore);
    EXPECT_NE(refusal([&] { real.restore(Snapshot()); }), "");

    // Truncated at every length, and every single bit flipped: refused when read.
    const std::vector<unsigned char>& bytes = ofFixture.bytes();
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const std::string message = refusal([&] {
            Snapshot::fromBytes(std::vector<unsigned char>(bytes.begin(),
                                                           bytes.begin() + static_cast<std::ptrdiff_t>(length)),
                                "cut.snap");
        });
        ASSERT_NE(message, "") << "cut to " << length << " bytes";
        ASSERT_EQ(message.rfind("cut.snap: ", 0), 0u) << message;
    }
    for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
        std::vector<unsigned char> flipped = bytes;
        flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        ASSERT_NE(refusal([&] { Snapshot::fromBytes(flipped, "flipped.snap"); }), "") << "bit " << bit;
    }
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_NE(refusal([&] { Snapshot::fromBytes(longer); }).find("1 bytes after the end"), std::string::npos);
    EXPECT_NE(refusal([&] {
                  Snapshot::fromBytes({'n', 'o', 't', ' ', 'a', ' ', 's', 'n', 'a', 'p'});
              }).find("not a modelhost snapshot"),
              std::string::npos);
    const std::string truncated =
        refusal([&] { Snapshot::fromBytes(std::vector<unsigned char>(bytes.begin(), bytes.end() - 9), "cut.snap"); });
    EXPECT_NE(truncated.find("truncated: " + std::to_string(bytes.size() - 9) + " bytes of the " +
                             std::to_string(bytes.size())),
              std::string::npos)
        << truncated;
}

// Every row's bits, as the execution hands them on.
class Bits final : public RowObserver {
public:
    void observe(std::int64_t tick, std::span<const float> values) override
    {
        bits.push_back(static_cast<std::uint32_t>(tick));
        for (float value : values) {
            std::uint32_t b;
            std::memcpy(&b, &value, sizeof b);
            bits.push_back(b);
        }
    }
    std::vector<std::uint32_t> bits;
};

std::unique_ptr<ModelInstance> openKind(bool worker, const std::string& library)
{
    if (!worker) {
        return LocalInstance::open(library);
    }
    WorkerOptions options;
    options.program = besideTestProgram(MODELHOST_FILE_NAME);
    return WorkerInstance::open(library, options);
}

void driveKind(ModelInstance& instance, const Library& library)
{
    for (const Drive& input : library.inputs) {
        instance.drive(instance.layout().inputIndex(input.name), input.spec, input.spec);
    }
    instance.scheduleReinits(library.reinits);
}

TEST(Snapshot, TravelsBetweenLocalAndWorkerInstances)
{
    // Taken in a worker process, restored into this one, and the other way round.
    for (const Library& library : {brenvik(), twoRate()}) {
        auto whole = openKind(false, library.path);
        driveKind(*whole, library);
        Execution wholeRun(*whole);
        Bits expected;
        whole->advance(300, nullptr, {});
        wholeRun.addObserver(expected, 1);
        wholeRun.run(400);
        for (bool fromWorker : {false, true}) {
            for (bool toWorker : {false, true}) {
                SCOPED_TRACE(std::string(library.label) + (fromWorker ? ", from a worker" : ", from a local instance") +
                             (toWorker ? " into a worker" : " into a local instance"));
                auto source = openKind(fromWorker, library.path);
                driveKind(*source, library);
                source->advance(300, nullptr, {});
                const Snapshot snapshot = source->snapshot();
                auto target = openKind(toWorker, library.path);
                target->advance(17, nullptr, {});
                driveKind(*target, library);
                target->restore(snapshot);
                EXPECT_EQ(target->tick(), 300);
                Execution run(*target);
                Bits got;
                run.addObserver(got, 1);
                run.run(400);
                ASSERT_EQ(got.bits, expected.bits);
            }
        }
    }
}

TEST(Snapshot, ALibraryLinkedInIsRefused)
{
    static float value;
    static const struct {
        std::int32_t count;
        ModelEntry rows[1];
    } models = {1, {{1, 0.01f, [] {}, "M"}}};
    static const struct {
        std::int32_t inputCount;
        PortEntry inputs[1];
        std::int32_t outputCount;
        alignas(PortEntry) std::int32_t signalCount; // where the empty group's rows would start
    } ports = {1, {{0, 1, 1, "x", &value}}, 0, 0};
    static const std::uint8_t version[8] = {};
    static const TopTable top = {version, reinterpret_cast<const ModelTable*>(&models),
                                 reinterpret_cast<const PortTable*>(&ports), nullptr, nullptr};
    Session session(LoadedModel::inProcess([]() SL_CALL { return &top; }, "linked"));
    EXPECT_THROW(session.snapshot(), RunError);
}

} // namespace
} // namespace modelhost
