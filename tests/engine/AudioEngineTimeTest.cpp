#include "engine/AudioEngine.h"

#include "fixtures/AllocationGuard.h"
#include "fixtures/FakeDriver.h"
#include "fixtures/FakeLinkSession.h"
#include "fixtures/FakeMidiDevices.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

namespace kestrava
{
namespace
{

using test::FakeLinkSession;
using test::FakeMidiDevices;

/** An engine on fake MIDI devices and a fake Link session whose callback the test drives
    with its own buffers, as the device would. */
struct EngineRig
{
    std::shared_ptr<FakeMidiDevices> devices;
    FakeLinkSession* session = nullptr;
    std::unique_ptr<AudioEngine> engine;
    std::vector<float> left, right;
    juce::AudioIODeviceCallbackContext context;

    EngineRig()
        : devices (std::make_shared<FakeMidiDevices>())
    {
        devices->setInputs ({ "keys" });
        devices->setOutputs ({ "synth" });
        auto fake = std::make_unique<FakeLinkSession>();
        session = fake.get();
        session->peers = 1;
        engine = std::make_unique<AudioEngine> (nullptr, devices, std::move (fake));
        engine->audioDeviceAboutToStart (nullptr);
    }

    ~EngineRig() { engine->audioDeviceStopped(); }

    void runBlock (int numSamples)
    {
        left.assign ((size_t) numSamples, 1.0f);
        right.assign ((size_t) numSamples, 1.0f);
        float* outputs[] { left.data(), nullptr, right.data() };
        engine->audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 3, numSamples, context);
    }
};

TEST (AudioEngine, keepsMusicalTimeWithoutAPlanAndAllocatesFreesAndLocksNothing)
{
    EngineRig rig;
    auto& engine = *rig.engine;
    rig.session->peers = 0; // alone: the session follows us, the phase is ours
    ASSERT_TRUE (engine.midiOutput.setOutputEnabled ("synth", true));
    engine.link.setEnabled (true);
    engine.link.setStartStopSync (true);
    engine.metronome.enabled = true;
    rig.runBlock (512); // the first block joins Link and may touch lazily made platform state
    engine.transport.playRequested = true;
    rig.runBlock (512);

    std::vector<float> rendered;
    test::AllocationCounts counts;
    for (int block = 0; block < 200; ++block)
    {
        ASSERT_TRUE (rig.devices->playInto ("keys", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90)));
        if (block == 100)
            engine.transport.locate (2.0);

        // The buffers are made before the guard; only the callback runs inside it.
        std::vector<float> left (512, 1.0f), right (512, 1.0f);
        float* outputs[] { left.data(), nullptr, right.data() };
        {
            const test::AllocationGuard guard;
            engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 3, 512, rig.context);
            counts += guard.counts();
        }
        rendered.insert (rendered.end(), left.begin(), left.end());
        ASSERT_EQ (left, right);
    }
    EXPECT_EQ (counts, test::AllocationCounts {});
    {
        // Negative control: the guard does see an allocation on this thread.
        test::AllocationGuard guard;
        auto made = std::make_unique<std::vector<int>> (rendered.size());
        EXPECT_EQ (made->size(), rendered.size());
        EXPECT_GE (guard.allocations(), 1u);
    }

    // No plan: the outputs were cleared, and only the metronome sounds in them.
    EXPECT_GT (*std::max_element (rendered.begin(), rendered.end()), 0.25f);
    EXPECT_EQ (rendered[rendered.size() - 1], 0.0f);
    EXPECT_TRUE (rig.session->session.playing) << "play went out to the Link session";
    EXPECT_GT (engine.transport.publishedBeats.load(), 2.0);

    // MIDI clock reached the enabled output: start, ticks, then stop, pointer and continue
    // for the locate.
    std::vector<std::uint8_t> statuses;
    ASSERT_TRUE (test::pumpUntil ([&]
    {
        statuses.clear();
        for (const auto& sent : rig.devices->sentTo ("synth"))
            statuses.push_back (sent.bytes[0]);
        // About 55 ticks follow the locate's continue (100 blocks at 44.1 kHz and 120 BPM).
        const auto resumed = std::find (statuses.begin(), statuses.end(), 0xfb);
        return resumed != statuses.end() && std::count (resumed, statuses.end(), 0xf8) >= 50;
    }, 5000));
    EXPECT_EQ (statuses.front(), 0xfa);
    EXPECT_GT (std::count (statuses.begin(), statuses.end(), 0xf8), 90);
    const auto resume = (size_t) (std::find (statuses.begin(), statuses.end(), 0xfc) - statuses.begin());
    ASSERT_LT (resume + 2, statuses.size());
    EXPECT_EQ (statuses[resume + 1], 0xf2);
    EXPECT_EQ (statuses[resume + 2], 0xfb);

    // Keyboard notes from the input went on to MIDI learn.
    BlockMidiEvent learned;
    int notes = 0;
    while (engine.learnQueue.pop (learned))
        notes += learned.bytes[0] == 0x90 ? 1 : 0;
    EXPECT_EQ (notes, 200);
}

/** Puts fixed events into every block's MIDI output, as a plan with MIDI to the devices would. */
struct MidiOutPlan final : RenderPlan
{
    void render (const ProcessContext& context) override
    {
        for (const auto& event : events)
            context.midiOut->add (event);
    }

    std::vector<BlockMidiEvent> events;
};

TEST (AudioEngine, midiOutputIsDueAfterTheOutputLatencyAndTheEventsOffset)
{
    struct Case
    {
        const char* name;
        double rate;
        int outputLatency;
        std::vector<int> offsets;
    };

    const Case cases[] {
        { "100 ms of output latency at 24 kHz, events 0 and 50 ms in", 24000.0, 2400, { 0, 1200 } },
        { "no latency: the offset alone, 100 ms", 48000.0, 0, { 0, 4800 } },
        { "a negative latency counts as none", 48000.0, -48000, { 2400 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineRig rig;
        auto& engine = *rig.engine;
        ASSERT_TRUE (engine.midiOutput.setOutputEnabled ("synth", true));
        test::FakeAudioDevice device (c.rate, c.outputLatency);
        engine.audioDeviceAboutToStart (&device);

        auto plan = std::make_unique<MidiOutPlan>();
        for (size_t i = 0; i < c.offsets.size(); ++i)
        {
            BlockMidiEvent event;
            event.sampleOffset = c.offsets[i];
            event.size = 3;
            event.bytes = { 0x90, (std::uint8_t) i, 100 };
            plan->events.push_back (event);
        }
        engine.planMailbox.publish (std::move (plan));

        const auto before = juce::Time::getMillisecondCounterHiRes();
        rig.runBlock (8192);
        ASSERT_TRUE (test::pumpUntil ([&] { return rig.devices->sentTo ("synth").size() == c.offsets.size(); }, 10000));

        // The output thread sends an event once its due time has come, never before: every
        // send lies at or after the earliest the due time can be.
        const auto sent = rig.devices->sentTo ("synth");
        for (size_t i = 0; i < c.offsets.size(); ++i)
        {
            SCOPED_TRACE (i);
            EXPECT_EQ (sent[i].bytes[1], i);
            const auto dueAfter = (std::max (0, c.outputLatency) + c.offsets[i]) * 1000.0 / c.rate;
            EXPECT_GE (sent[i].timeMs - before, dueAfter);
        }
    }
}

/** One MIDI output, "gated", whose sends wait while its gate is shut: the output thread then
    stops at its first send and takes nothing more out of its ring. Records what it sent. */
class GatedMidiOutput final : public MidiDeviceBackend
{
public:
    juce::Array<juce::MidiDeviceInfo> getInputs() override { return {}; }
    juce::Array<juce::MidiDeviceInfo> getOutputs() override { return { juce::MidiDeviceInfo ("gated", "gated") }; }
    std::unique_ptr<MidiInputPort> openInput (const juce::String&, juce::MidiInputCallback&) override { return nullptr; }
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override
    {
        return identifier == "gated" ? std::make_unique<Port> (*this) : nullptr;
    }

    /** True once a send waits at the shut gate. */
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> hold (lock);
        return changed.wait_for (hold, std::chrono::seconds (10), [this] { return held; });
    }

    void open()
    {
        const std::lock_guard<std::mutex> hold (lock);
        shut = false;
        changed.notify_all();
    }

    std::vector<int> sentIds() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return sent;
    }

    /** Events numbered up to 2^18 in three bytes. */
    static BlockMidiEvent numbered (int id)
    {
        BlockMidiEvent event;
        event.size = 3;
        event.bytes = { (std::uint8_t) (0x80 | (id >> 14)), (std::uint8_t) ((id >> 7) & 0x7f), (std::uint8_t) (id & 0x7f) };
        return event;
    }

private:
    struct Port final : MidiOutputPort
    {
        explicit Port (GatedMidiOutput& o) : owner (o) {}

        void send (const std::uint8_t* data, int size) override
        {
            std::unique_lock<std::mutex> hold (owner.lock);
            owner.held = owner.shut;
            owner.changed.notify_all();
            owner.changed.wait (hold, [this] { return ! owner.shut; });
            if (size == 3)
                owner.sent.push_back (((data[0] & 0x0f) << 14) | (data[1] << 7) | data[2]);
        }

        GatedMidiOutput& owner;
    };

    mutable std::mutex lock;
    std::condition_variable changed;
    bool shut = true, held = false;
    std::vector<int> sent;
};

TEST (AudioEngine, aFullMidiOutputRingDropsTheRestOfTheBlockAndTheNextBlockGoesOutWhole)
{
    auto output = std::make_shared<GatedMidiOutput>();
    AudioEngine engine (nullptr, output, std::make_unique<FakeLinkSession>());
    // Declared after the engine, so gone before it: a failed check never leaves the output
    // thread stuck at the gate while the engine stops it.
    struct OpenAtEnd
    {
        GatedMidiOutput& gated;
        ~OpenAtEnd() { gated.open(); }
    } const openAtEnd { *output };
    ASSERT_TRUE (engine.midiOutput.setOutputEnabled ("gated", true));

    auto plan = std::make_unique<MidiOutPlan>();
    auto& events = plan->events;
    engine.planMailbox.publish (std::move (plan));

    int nextId = 0;
    std::vector<float> left (64), right (64);
    const auto runBlockOf = [&] (int count)
    {
        events.clear();
        for (int i = 0; i < count; ++i)
            events.push_back (GatedMidiOutput::numbered (nextId++));
        float* outputs[] { left.data(), right.data() };
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 64, {});
    };

    // The first event holds the output thread at its send, with the ring emptied. The ring's
    // 16384 slots then take 16383 events: sixteen blocks of 1000 and 383 of the seventeenth.
    runBlockOf (1);
    ASSERT_TRUE (output->waitUntilHeld());
    for (int block = 1; block <= 17; ++block)
        runBlockOf (1000);

    output->open();
    constexpr int queued = 1 + 16383;
    ASSERT_TRUE (test::waitUntil ([&] { return output->sentIds().size() >= (size_t) queued; }, 5000))
        << output->sentIds().size() << " events went out; the held one and a full ring are " << queued;
    runBlockOf (1000);
    // Events go out in the order queued, so once the last one is out, any copy of an earlier
    // one would be out too.
    ASSERT_TRUE (test::waitUntil ([&]
    {
        const auto ids = output->sentIds();
        return ! ids.empty() && ids.back() == nextId - 1;
    }));

    std::vector<int> expected (queued);
    std::iota (expected.begin(), expected.end(), 0);
    for (int id = 17001; id <= 18000; ++id)
        expected.push_back (id);
    const auto sent = output->sentIds();
    EXPECT_EQ (std::count_if (sent.begin(), sent.end(), [] (int id) { return id > 16000 && id <= 17000; }), 383)
        << "the seventeenth block up to the full ring";
    EXPECT_EQ (sent, expected)
        << "each event once, in order; the rest of the seventeenth block dropped, the next block whole";
}

TEST (AudioEngine, deviceStartSilencesTheClickAndResetsClockAndInputTiming)
{
    EngineRig rig;
    auto& engine = *rig.engine;
    ASSERT_TRUE (engine.midiOutput.setOutputEnabled ("synth", true));
    engine.metronome.enabled = true;
    engine.transport.playRequested = true;
    rig.runBlock (256);
    EXPECT_TRUE (engine.metronome.sounding);
    EXPECT_TRUE (engine.clockSender.running);

    engine.audioDeviceStopped();
    EXPECT_FALSE (engine.metronome.sounding);
    engine.audioDeviceAboutToStart (nullptr);
    EXPECT_FALSE (engine.clockSender.running);

    // Queued input lands at offset 0 of the first block after the start.
    ASSERT_TRUE (rig.devices->playInto ("keys", juce::MidiMessage::controllerEvent (1, 7, 1)));
    rig.runBlock (256);
    BlockMidiEvent learned;
    ASSERT_TRUE (engine.learnQueue.pop (learned));
    EXPECT_EQ (learned.sampleOffset, 0);
    EXPECT_TRUE (engine.clockSender.running) << "the next block sends continue again";
}

TEST (AudioEngine, aDeviceRestartMeasuresMidiClockAfresh)
{
    struct Case
    {
        const char* name;
        double rateAfter;
        /** Samples from the restart to the first tick. */
        int firstOffset;
        /** Samples between ticks after the restart: 120 BPM at that rate. */
        int interval;
    };

    const Case cases[] {
        { "same rate, the clock's phase moved while stopped", 48000.0, 500, 1000 },
        { "44.1 kHz after 48 kHz", 44100.0, 0, 919 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineRig rig;
        auto& engine = *rig.engine;
        auto& follower = engine.clockFollower;
        follower.enabled = true;
        engine.transport.setTempo (90.0);

        // The follower runs in the callback; blocks here are fed to it as the callback would.
        BlockMidiBuffer tick;
        const auto runBlock = [&] (int numSamples, bool ticking, double rate)
        {
            tick.clear();
            BlockMidiEvent event;
            event.size = 1;
            event.bytes[0] = 0xf8;
            if (ticking)
                tick.add (event);
            follower.process (tick, numSamples, rate, engine.transport);
        };

        test::FakeAudioDevice before (48000.0), after (c.rateAfter);
        engine.audioDeviceStopped();
        engine.audioDeviceAboutToStart (&before);
        for (int i = 0; i < 30; ++i)
            runBlock (1000, true, 48000.0);
        ASSERT_DOUBLE_EQ (engine.transport.getTempo(), 120.0);

        engine.audioDeviceStopped();
        engine.audioDeviceAboutToStart (&after);
        EXPECT_EQ (follower.getMeasuredBpm(), 0.0) << "nothing measured yet in this run of the device";

        if (c.firstOffset > 0)
            runBlock (c.firstOffset, false, c.rateAfter);
        for (int i = 0; i < 30; ++i)
        {
            runBlock (c.interval, true, c.rateAfter);
            ASSERT_NEAR (engine.transport.getTempo(), 120.0, 0.05) << "tick " << i;
            if (i > 0)
            {
                ASSERT_NEAR (follower.getMeasuredBpm(), 120.0, 0.05) << "tick " << i;
            }
        }
    }
}

} // namespace
} // namespace kestrava
