#include "engine/MidiOutputHub.h"

#include "fixtures/FakeMidiDevices.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace kestrava
{
namespace
{

using test::FakeMidiDevices;

// Puts the index in the two data bytes, seven bits each, so that the order of arrival can be read
// back: 300 becomes 44 and 2, and 44 | (2 << 7) is 300. Indexes up to 16383 stay distinct.
TimedMidiEvent numbered (int index, double dueMs)
{
    TimedMidiEvent timed;
    timed.time = dueMs;
    timed.event.size = 3;
    timed.event.bytes = { 0x90, (std::uint8_t) (index & 0x7f), (std::uint8_t) ((index >> 7) & 0x7f) };
    return timed;
}

TEST (MidiOutputHub, switchesOutputsByIdentifier)
{
    auto devices = std::make_shared<FakeMidiDevices>();
    devices->setOutputs ({ "x", "y", "broken" });
    devices->setUnopenable ({ "broken" });
    MidiOutputHub hub (devices);

    EXPECT_EQ (hub.getAvailableOutputs().size(), 3);
    EXPECT_TRUE (hub.setOutputEnabled ("y", true));
    EXPECT_TRUE (hub.setOutputEnabled ("x", true));
    EXPECT_TRUE (hub.setOutputEnabled ("y", true)) << "already on: true, nothing opened";
    EXPECT_FALSE (hub.setOutputEnabled ("broken", true));
    EXPECT_FALSE (hub.setOutputEnabled ("absent", true));
    // The list follows the order of enabling, not that of the devices. Asking for "y" twice
    // neither moves it nor opens it again.
    EXPECT_EQ (hub.getEnabledOutputIdentifiers(), juce::StringArray ({ "y", "x" }));
    EXPECT_EQ (hub.getOpenCount(), 2);
    EXPECT_TRUE (hub.isOutputEnabled ("x"));
    EXPECT_FALSE (hub.isOutputEnabled ("broken"));

    EXPECT_TRUE (hub.setOutputEnabled ("absent", false)) << "off when it was not on: true";
    EXPECT_TRUE (hub.setOutputEnabled ("y", false));
    EXPECT_EQ (hub.getEnabledOutputIdentifiers(), juce::StringArray ({ "x" }));
    EXPECT_EQ (hub.getOpenCount(), 1);
}

TEST (MidiOutputHub, everyEnabledOutputGetsEveryEventInOrderNeverEarly)
{
    auto devices = std::make_shared<FakeMidiDevices>();
    devices->setOutputs ({ "x", "y" });
    MidiOutputHub hub (devices);
    ASSERT_TRUE (hub.setOutputEnabled ("x", true));
    ASSERT_TRUE (hub.setOutputEnabled ("y", true));

    // Due times spread over 60 ms, some already past, a few equal; queued in this order.
    constexpr int count = 300;
    std::vector<double> due (count);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Three events in a row share a due time. Up to index 23 it is already past (7 * 0.65 - 5 =
    // -0.45 ms); the last, index 299, is due 59.35 ms after start.
    for (int i = 0; i < count; ++i)
    {
        // The first has a due time that is not a number: it goes at once, holding nothing up.
        due[(size_t) i] = i == 0 ? std::nan ("") : start - 5.0 + (i / 3) * 0.65;
        ASSERT_TRUE (hub.enqueue (numbered (i, due[(size_t) i])));
    }

    ASSERT_TRUE (test::pumpUntil ([&] { return devices->sentTo ("x").size() == count && devices->sentTo ("y").size() == count; }, 5000));
    for (const auto* id : { "x", "y" })
    {
        SCOPED_TRACE (id);
        const auto sent = devices->sentTo (id);
        for (int i = 0; i < count; ++i)
        {
            const auto& message = sent[(size_t) i];
            ASSERT_EQ (message.bytes.size(), 3u);
            EXPECT_EQ (message.bytes[1] | (message.bytes[2] << 7), i) << "in the order queued";
            // A comparison with the first event's NaN is false whatever the time, so index 0 is
            // left out.
            if (i > 0)
            {
                EXPECT_GE (message.timeMs, due[(size_t) i]) << "never before its due time";
            }
        }
    }
}

TEST (MidiOutputHub, destructorReturnsWithinTwoSecondsAndDiscardsPending)
{
    auto devices = std::make_shared<FakeMidiDevices>();
    devices->setOutputs ({ "x" });
    auto hub = std::make_unique<MidiOutputHub> (devices);
    ASSERT_TRUE (hub->setOutputEnabled ("x", true));
    const auto now = juce::Time::getMillisecondCounterHiRes();
    // Due a minute ahead: a destructor that waited for them would miss the limit by far, and one
    // that flushed them would leave traces in the fake device, which outlives the hub.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE (hub->enqueue (numbered (i, now + 60000.0)));

    const auto before = std::chrono::steady_clock::now();
    hub.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (2));
    EXPECT_TRUE (devices->sentTo ("x").empty());
}

TEST (MidiOutputHub, anInputIsNotReadWhileItsDeviceIsAnOpenOutputThatAnotherThreadSendsTo)
{
    // "through" hands back what it is sent; "both" is an input and an output whose output
    // cannot be opened; "synth" is an output only.
    auto devices = std::make_shared<FakeMidiDevices>();
    devices->setInputs ({ "keys", "through", "both" });
    devices->setOutputs ({ "through", "both", "synth" });
    devices->setThroughPorts ({ "through" });
    MidiInputHub inputs (devices);
    MidiOutputHub hub (devices, &inputs);
    devices->setUnopenable ({ "both" }); // its input is open already; its output will not open
    ASSERT_EQ (inputs.getOpenDeviceNames().joinIntoString (", "), "keys name, through name, both name");

    ASSERT_TRUE (hub.setOutputEnabled ("through", true));
    ASSERT_TRUE (hub.setOutputEnabled ("synth", true));
    EXPECT_FALSE (hub.setOutputEnabled ("both", true));
    EXPECT_EQ (inputs.getOpenDeviceNames().joinIntoString (", "), "keys name, both name")
        << "only the input of the output that opened is closed";
    EXPECT_FALSE (devices->playInto ("through", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));

    // What the output thread sends does not come back in.
    ASSERT_TRUE (hub.enqueue (numbered (1, 0.0)));
    ASSERT_TRUE (test::pumpUntil ([&] { return devices->sentTo ("through").size() == 1; }));
    EXPECT_EQ (inputs.getAcceptedCount(), 0);

    // A refresh of the device list (a device plugged in) leaves it closed.
    devices->setInputs ({ "keys", "through", "both", "late" });
    inputs.refreshDevices();
    EXPECT_EQ (inputs.getOpenDeviceNames().joinIntoString (", "), "keys name, both name, late name");

    ASSERT_TRUE (hub.setOutputEnabled ("through", false));
    EXPECT_EQ (inputs.getOpenDeviceNames().joinIntoString (", "), "keys name, both name, late name, through name");
    EXPECT_TRUE (devices->playInto ("through", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));
    EXPECT_EQ (inputs.getAcceptedCount(), 1);
}

TEST (MidiOutputHub, realJuceDevicesFailCleanly)
{
    // Whatever outputs the machine lists: one that does not exist cannot be enabled, and the
    // hub enables nothing by itself.
    MidiOutputHub hub;
    EXPECT_FALSE (hub.setOutputEnabled ("kestrava-no-such-output", true));
    EXPECT_EQ (hub.getOpenCount(), 0);
    EXPECT_TRUE (hub.getEnabledOutputIdentifiers().isEmpty());
}

} // namespace
} // namespace kestrava
