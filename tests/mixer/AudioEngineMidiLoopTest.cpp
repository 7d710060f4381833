#include "engine/AudioEngine.h"

#include "fixtures/FakeDriver.h"
#include "fixtures/FakeLinkSession.h"
#include "fixtures/FakeMidiDevices.h"
#include "fixtures/TestFolders.h"
#include "mixer/Mixer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrava
{
namespace
{

using test::FakeMidiDevices;

/** The engine and the mixer on fake MIDI devices: a keyboard, and "through", a through port
    listed both ways under one identifier, as ALSA's "Midi Through" is on nearly every desktop.
    The engine's blocks run on a driver thread of their own, as a device's would. */
struct ThroughPortRig
{
    std::shared_ptr<FakeMidiDevices> devices = makeDevices();
    AudioEngine engine { nullptr, devices, std::make_unique<test::FakeLinkSession>() };
    Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); } };
    test::FakeDriver driver { engine, 48000.0 };

    ~ThroughPortRig() { driver.stop(); }

    static std::shared_ptr<FakeMidiDevices> makeDevices()
    {
        auto devices = std::make_shared<FakeMidiDevices>();
        devices->setInputs ({ "keys", "through" });
        devices->setOutputs ({ "through" });
        devices->setThroughPorts ({ "through" });
        return devices;
    }

    /** Lets the driver run this many more blocks, long enough for anything sent to have come
        back and been sent again many times over. */
    bool runBlocks (int count)
    {
        const auto until = driver.blocks.load() + count;
        return test::pumpUntil ([&] { return driver.blocks.load() >= until; });
    }

    std::vector<std::vector<std::uint8_t>> sentToThrough (std::uint8_t status) const
    {
        std::vector<std::vector<std::uint8_t>> result;
        for (const auto& sent : devices->sentTo ("through"))
            if (sent.bytes[0] == status)
                result.push_back (sent.bytes);
        return result;
    }
};

TEST (AudioEngineMidiLoop, aChannelSendingItsMidiToAThroughPortSendsEachNoteOnceWhileAnotherThreadRenders)
{
    ThroughPortRig rig;
    const auto synth = rig.mixer.addChannel (ChannelKind::input, "Synth");
    ChannelMidi midi;
    midi.enabled = true;
    ASSERT_TRUE (rig.mixer.setMidi (synth, midi));
    ASSERT_TRUE (rig.mixer.setMidiToDevices (synth, true));
    ASSERT_TRUE (rig.engine.midiOutput.setOutputEnabled ("through", true));
    EXPECT_EQ (rig.engine.midiInput.getOpenDeviceNames().joinIntoString (", "), "keys name")
        << "the through port's input is closed while its output is open";
    rig.driver.start();

    ASSERT_TRUE (rig.devices->playInto ("keys", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! rig.sentToThrough (0x90).empty(); }));
    ASSERT_TRUE (rig.runBlocks (100));
    EXPECT_EQ (rig.sentToThrough (0x90), (std::vector<std::vector<std::uint8_t>> { { 0x90, 60, 100 } }))
        << "the note went out once and never came back in to be sent again";
    EXPECT_EQ (rig.engine.midiInput.getAcceptedCount(), 1);

    // Closed again, the through port is an input like any other.
    ASSERT_TRUE (rig.engine.midiOutput.setOutputEnabled ("through", false));
    EXPECT_EQ (rig.engine.midiInput.getOpenDeviceNames().joinIntoString (", "), "keys name, through name");
    EXPECT_TRUE (rig.devices->playInto ("through", juce::MidiMessage::noteOff (1, 60)));
    EXPECT_EQ (rig.engine.midiInput.getAcceptedCount(), 2);
}

TEST (AudioEngineMidiLoop, theClockFollowerDoesNotFollowClockSentToAThroughPortWhileAnotherThreadRenders)
{
    ThroughPortRig rig;
    auto& engine = rig.engine;
    engine.clockFollower.enabled = true;
    engine.transport.setTempo (100.0);
    ASSERT_TRUE (engine.midiOutput.setOutputEnabled ("through", true));
    engine.transport.playRequested = true;
    rig.driver.start();

    // Two beats of clock went out; none of it came back to be measured or obeyed.
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.sentToThrough (0xf8).size() >= 48; }));
    ASSERT_TRUE (rig.runBlocks (20));
    EXPECT_EQ (rig.sentToThrough (0xfa).size(), 1u);
    EXPECT_EQ (engine.clockFollower.getMeasuredBpm(), 0.0);
    EXPECT_EQ (engine.midiInput.getAcceptedCount(), 0);
    EXPECT_EQ (engine.transport.getTempo(), 100.0);
}

} // namespace
} // namespace kestrava
