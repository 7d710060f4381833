/*
 * Runs a real engine, mixer and plug-in host against a JACK server that is replaced during the
 * test to change the sample rate. The device's change reaches the host, which prepares its inserts
 * again and has the mixer rebuild its plan. The test counts those rebuilds and reads each insert's
 * rate, for loaded plug-ins and for one still loading.
 */
#include "plugins/PluginHost.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginManager.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (PluginHostJack, aSampleRateChangePreparesEveryInsertAtTheNewRateAndRebuildsOnce)
{
    test::TemporaryHome home;
    // Held by pointer so that the server can be destroyed and another started at a different rate.
    auto server = std::make_unique<test::JackServer>();
    ASSERT_TRUE (server->start (48000, 256));

    AudioEngine engine;
    ASSERT_TRUE (engine.initialiseAudioDevice().isEmpty());
    Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); });
    PluginManager manager (home.getSettingsFolder());
    PluginHost host (engine, mixer, manager);
    EXPECT_EQ (host.currentSampleRate(), 48000.0);

    const auto channel = mixer.addChannel (ChannelKind::input);
    juce::PluginDescription description;
    ASSERT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle ("KestravaTest"), description));
    std::vector<SlotId> slots;
    for (int i = 0; i < 2; ++i)
        host.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slots.push_back (id); });
    ASSERT_TRUE (test::pumpUntil ([&] { return slots.size() == 2; }));

    // Counting starts after both inserts are in, so their own rebuilds are left out.
    int rebuilds = 0;
    mixer.onChanged = [&] { ++rebuilds; };

    // The same device reopened at its own rate changes nothing.
    engine.deviceManager.restartLastAudioDevice();
    // The condition is never met, so this only lets messages run; a late rebuild would show in the
    // count.
    test::pumpUntil ([] { return false; }, 300);
    EXPECT_EQ (rebuilds, 0);

    // Another server at another rate: the device comes back at 44100.
    engine.deviceManager.closeAudioDevice();
    server.reset();
    server = std::make_unique<test::JackServer>();
    ASSERT_TRUE (server->start (44100, 256));
    engine.deviceManager.restartLastAudioDevice();
    ASSERT_TRUE (test::pumpUntil ([&] { return engine.getDeviceInfo().sampleRate == 44100.0 && rebuilds > 0; }));
    // Waits on after the first rebuild, so that a second one would be caught by the exact count
    // below.
    test::pumpUntil ([] { return false; }, 300);

    EXPECT_EQ (rebuilds, 1);
    for (auto id : slots)
        EXPECT_EQ (host.findInsert (id)->getSampleRate(), 44100.0);

    // A plug-in still loading while the rate changes (and the host has already followed the
    // change) is prepared at the rate of the moment its creation completes.
    SlotId late;
    host.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { late = id; });
    // No messages are pumped between the request and this change, so the completion can only be
    // seen later, at the new rate.
    engine.deviceManager.closeAudioDevice();
    server.reset();
    server = std::make_unique<test::JackServer>();
    ASSERT_TRUE (server->start (48000, 256));
    engine.deviceManager.restartLastAudioDevice();
    ASSERT_EQ (engine.getDeviceInfo().sampleRate, 48000.0);
    // Calls the listeners at once, so the host has followed the change before pumping lets the
    // insertion complete.
    engine.deviceManager.sendSynchronousChangeMessage();
    ASSERT_TRUE (test::pumpUntil ([&] { return late.isValid(); }));
    EXPECT_EQ (host.findInsert (late)->getSampleRate(), 48000.0);
    for (auto id : slots)
        EXPECT_EQ (host.findInsert (id)->getSampleRate(), 48000.0);
}

} // namespace kestrava
