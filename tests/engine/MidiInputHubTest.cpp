/*
 * Pushes MIDI into the hub from raw bytes, the on-screen keyboard state and fake devices, then
 * collects it as blocks to check content, order, sample offsets and counts. Messages wait in a
 * queue until collectBlock moves them into a block. The hub remembers the time of the previous
 * collection and places an event by its distance from it, unless invalidateTimeBase has been
 * called in between. The open inputs follow the device list at refreshDevices and through the
 * hub's own polling.
 */
#include "engine/MidiInputHub.h"

#include "fixtures/FakeMidiDevices.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrava
{
namespace
{

using test::FakeMidiDevices;

std::vector<std::vector<int>> bytesOf (const BlockMidiBuffer& block)
{
    std::vector<std::vector<int>> result;
    for (const auto& e : block)
        result.emplace_back (e.bytes.begin(), e.bytes.begin() + e.size);
    return result;
}

struct InputRig
{
    // Shared with the hub, so a test can change the device list later and still ask the fake after
    // the hub is gone.
    std::shared_ptr<FakeMidiDevices> devices = std::make_shared<FakeMidiDevices>();
    std::unique_ptr<MidiInputHub> hub;
    BlockMidiBuffer block;

    explicit InputRig (std::vector<std::string> inputs = {})
    {
        // The list must be set first, because the hub opens its inputs while it is constructed.
        devices->setInputs (std::move (inputs));
        hub = std::make_unique<MidiInputHub> (devices);
    }

    /** Collects one block now, with no time base (every event at offset 0). */
    const BlockMidiBuffer& collect (int numSamples = 256)
    {
        block.clear();
        hub->invalidateTimeBase();
        hub->collectBlock (block, numSamples, 48000.0, MidiInputHub::steadyClockSeconds());
        // The result refers to the rig's one block, so the next call overwrites it.
        return block;
    }
};

TEST (MidiInputHub, queuesShortMessagesOnly)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool queued;
    };

    const Case cases[] {
        { "note on", { 0x91, 60, 100 }, true },
        { "program change", { 0xc0, 5 }, true },
        { "clock", { 0xf8 }, true },
        { "active sensing", { 0xfe }, false },
        { "four bytes", { 0x90, 1, 2, 3 }, false },
        { "system exclusive", { 0xf0, 0x7e, 0x00, 0x09, 0x01, 0xf7 }, false },
        { "nothing", {}, false },
    };

    InputRig rig;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto accepted = rig.hub->getAcceptedCount();
        rig.hub->pushMessage (c.bytes.empty() ? nullptr : c.bytes.data(), (int) c.bytes.size());
        // A refused message counts as neither accepted nor dropped, as the check after the loop
        // shows. The collection below empties the queue for the next case.
        EXPECT_EQ (rig.hub->getAcceptedCount(), accepted + (c.queued ? 1 : 0));
        const auto& block = rig.collect();
        ASSERT_EQ (block.count, c.queued ? 1 : 0);
        if (c.queued)
        {
            EXPECT_EQ (bytesOf (block)[0], std::vector<int> (c.bytes.begin(), c.bytes.end()));
        }
    }
    EXPECT_EQ (rig.hub->getDroppedCount(), 0);
}

TEST (MidiInputHub, fullRingAndFullBlockDropAndCount)
{
    InputRig rig;
    const std::uint8_t note[] { 0x90, 60, 1 };
    for (int i = 0; i < 8191; ++i)
        rig.hub->pushMessage (note, 3);
    EXPECT_EQ (rig.hub->getAcceptedCount(), 8191);
    EXPECT_EQ (rig.hub->getDroppedCount(), 0);

    rig.hub->pushMessage (note, 3);
    EXPECT_EQ (rig.hub->getAcceptedCount(), 8191);
    EXPECT_EQ (rig.hub->getDroppedCount(), 1);

    // One block takes 1024; the rest of the ring is lost and counted.
    EXPECT_EQ (rig.collect().count, BlockMidiBuffer::maxEvents);
    // Two kinds of loss share the counter: the one push that found the ring full, and the 8191 -
    // 1024 = 7167 events the block had no room for, 7168 in all.
    EXPECT_EQ (rig.hub->getDroppedCount(), 1 + 8191 - BlockMidiBuffer::maxEvents);
    EXPECT_EQ (rig.collect().count, 0);
}

TEST (MidiInputHub, onScreenKeyboardVelocitiesAndChannels)
{
    struct Case
    {
        const char* name;
        bool on;
        int channel;
        float velocity;
        std::vector<int> bytes;
    };

    // The status byte holds the channel less one, so channel 16 gives 0x9f. Velocity is scaled to
    // 127 and rounded: 0.5 gives 63.5 and so 64. A note on with velocity 0 means note off in MIDI,
    // hence the 1 in the first case.
    const Case cases[] {
        { "key down at velocity 0 still sounds", true, 1, 0.0f, { 0x90, 64, 1 } },
        { "key down at full velocity", true, 16, 1.0f, { 0x9f, 64, 127 } },
        { "key up at velocity 0", false, 1, 0.0f, { 0x80, 64, 0 } },
        { "key up rounds to nearest", false, 3, 0.5f, { 0x82, 64, 64 } },
    };

    InputRig rig;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.on)
        {
            rig.hub->keyboardState.noteOn (c.channel, 64, c.velocity);
        }
        else
        {
            rig.hub->keyboardState.noteOn (c.channel, 64, 1.0f); // only a held key can be released
            // Takes the note on out of the queue, so that only the release is compared.
            rig.collect();
            rig.hub->keyboardState.noteOff (c.channel, 64, c.velocity);
        }
        EXPECT_EQ (bytesOf (rig.collect()), (std::vector<std::vector<int>> { c.bytes }));
    }
}

TEST (MidiInputHub, placesEventsByArrivalWithinThePreviousPeriod)
{
    struct Case
    {
        const char* name;
        double arrivalSamples; // after the previous block's collection, at 48 kHz
        bool timeBase;
        double rate;
        int numSamples;
        int offset;
    };

    // The half sample leaves room for the time the push takes: under 10 us is less than 0.48
    // samples, so 96.5 stays below 97 and gives 96. The negative distance puts the previous block
    // 1 ms after the time taken before the push.
    const Case cases[] {
        { "2 ms after the last block at 48 kHz", 96.5, true, 48000.0, 256, 96 },
        { "later than a period lands on the last sample", 24000.5, true, 48000.0, 128, 127 },
        { "arrived before the last block: offset 0", -48.0, true, 48000.0, 256, 0 },
        { "an invalid time base puts it at 0", 96.5, false, 48000.0, 256, 0 },
        { "no sample rate puts it at 0", 96.5, true, 0.0, 256, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        InputRig rig;
        const std::uint8_t clock[] { 0xf8 };

        // The hub stamps the arrival itself: the previous block's time is placed before it by
        // the wanted distance, and the case is retried when the stamp could lie elsewhere.
        bool placed = false;
        for (int attempt = 0; attempt < 20 && ! placed; ++attempt)
        {
            rig.block.clear();
            const auto before = MidiInputHub::steadyClockSeconds();
            // Collected before the push, so it sets the previous block's time and leaves the event
            // for the collection being checked.
            rig.hub->collectBlock (rig.block, c.numSamples, c.rate, before - c.arrivalSamples / 48000.0);
            rig.hub->pushMessage (clock, 1);
            // The hub's stamp lies between before and this reading, so a short span bounds its
            // error.
            placed = MidiInputHub::steadyClockSeconds() - before < 10.0e-6;
            // The failed try's event must go, or the final collection would find more than one.
            if (! placed)
                rig.collect();
        }
        ASSERT_TRUE (placed) << "20 tries each took 10 us or more from the block to the push: the arrival "
                                "could lie anywhere in that time, so no offset can be checked";

        if (! c.timeBase)
            rig.hub->invalidateTimeBase();
        rig.block.clear();
        rig.hub->collectBlock (rig.block, c.numSamples, c.rate, MidiInputHub::steadyClockSeconds());
        ASSERT_EQ (rig.block.count, 1);
        EXPECT_EQ (rig.block.events[0].sampleOffset, c.offset);
    }
}

TEST (MidiInputHub, aBlockOfNoSamplesLeavesTheQueue)
{
    InputRig rig;
    const std::uint8_t clock[] { 0xf8 };
    rig.hub->pushMessage (clock, 1);
    rig.block.clear();
    // With no samples there is no offset to give, so the event must wait for the next block.
    rig.hub->collectBlock (rig.block, 0, 48000.0, MidiInputHub::steadyClockSeconds());
    EXPECT_EQ (rig.block.count, 0);
    EXPECT_EQ (rig.collect().count, 1);
}

TEST (MidiInputHub, opensEveryInputAndFollowsTheDeviceList)
{
    InputRig rig ({ "a", "b" });
    EXPECT_EQ (rig.hub->getOpenDeviceNames(), juce::StringArray ({ "a name", "b name" }));

    // Messages from every input merge into one stream.
    ASSERT_TRUE (rig.devices->playInto ("a", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));
    ASSERT_TRUE (rig.devices->playInto ("b", juce::MidiMessage::controllerEvent (2, 7, 99)));
    EXPECT_EQ (bytesOf (rig.collect()), (std::vector<std::vector<int>> { { 0x90, 60, 100 }, { 0xb1, 7, 99 } }));

    // "a" vanishes: closed at the next refresh; the others keep their order.
    rig.devices->setInputs ({ "b", "c" });
    // Listed but refusing to open, c must be left out now and tried again at a later refresh.
    rig.devices->setUnopenable ({ "c" });
    rig.hub->refreshDevices();
    EXPECT_EQ (rig.hub->getOpenDeviceNames(), juce::StringArray ({ "b name" }));
    EXPECT_FALSE (rig.devices->playInto ("a", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));

    // "a" comes back and "c" can be opened now: both open, appended in list order.
    rig.devices->setInputs ({ "a", "b", "c" });
    rig.devices->setUnopenable ({});
    rig.hub->refreshDevices();
    EXPECT_EQ (rig.hub->getOpenDeviceNames(), juce::StringArray ({ "b name", "a name", "c name" }));
    EXPECT_TRUE (rig.devices->playInto ("a", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));

    rig.hub.reset();
    EXPECT_EQ (rig.devices->openInputCount(), 0) << "destruction closes every input";
}

TEST (MidiInputHub, pollingNoticesAChangedDeviceList)
{
    InputRig rig ({ "a" });
    rig.devices->setInputs ({ "a", "late" });
    // No refresh is called: the hub must see the new input by itself while this waits.
    EXPECT_TRUE (test::pumpUntil ([&] { return rig.hub->getOpenDeviceNames().size() == 2; }, 5000));
}

TEST (MidiInputHub, realJuceDevicesConstructAndCloseCleanly)
{
    // Whatever inputs the machine has (none here, "Midi Through" and more on a desktop): the
    // hub opens only what the system lists and still queues its own messages.
    MidiInputHub hub;
    hub.refreshDevices();
    juce::StringArray listed;
    for (const auto& device : JuceMidiDeviceBackend().getInputs())
        listed.add (device.name);
    // Checked in this direction only, as a listed input may fail to open.
    for (const auto& name : hub.getOpenDeviceNames())
        EXPECT_TRUE (listed.contains (name)) << name;

    const auto accepted = hub.getAcceptedCount();
    const std::uint8_t note[] { 0x90, 60, 100 };
    hub.pushMessage (note, 3);
    // A real input may send something in the meantime, so the count can rise by more than one.
    EXPECT_GE (hub.getAcceptedCount(), accepted + 1);
}

} // namespace
} // namespace kestrava
