/*
 * Checks which hardware endpoints the routing model offers for a real audio device, using a JACK
 * server started for the test. One engine and one model stay alive while the device is set up
 * again with different numbers of active channels, so the model has to follow the device as it is
 * at each call. The hardware names it lists are compared with a table, along with the place of the
 * system sound.
 */
#include "ui/RoutingModel.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    // Sets the lowest count bits: 3 gives channels 0, 1 and 2. Zero leaves the mask empty, which
    // switches that direction off.
    juce::BigInteger firstChannels (int count)
    {
        juce::BigInteger mask;
        if (count > 0)
            mask.setRange (0, count, true);
        return mask;
    }
}

TEST (RoutingModelJack, deviceInputsGivePairsThenSinglesAndOutputsGivePairs)
{
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 4, 4));
    test::TemporaryHome home;
    AudioEngine engine;
    ASSERT_TRUE (engine.initialiseAudioDevice().isEmpty());
    Mixer mixer ([] (std::unique_ptr<RenderPlan>) {});
    PluginManager manager (home.getSettingsFolder());
    PluginHost host (engine, mixer, manager);
    RoutingModel model (engine, mixer, host);

    struct Case
    {
        int inputs, outputs;
        juce::StringArray hardwareSources;
        juce::StringArray hardwareDestinations;
    };
    // Inputs are paired only when both halves are active, so three give In 1-2 and three singles.
    // Outputs are rounded up to whole pairs: one gives Out 1-2, and three give Out 1-2 and Out
    // 3-4.
    const Case cases[] = {
        { 0, 2, {}, { "Out 1-2" } },
        { 1, 1, { "In 1  (capture_1)" }, { "Out 1-2" } },
        { 3, 3, { "In 1-2", "In 1  (capture_1)", "In 2  (capture_2)", "In 3  (capture_3)" }, { "Out 1-2", "Out 3-4" } },
        { 4, 4, { "In 1-2", "In 3-4", "In 1  (capture_1)", "In 2  (capture_2)", "In 3  (capture_3)", "In 4  (capture_4)" },
          { "Out 1-2", "Out 3-4" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.inputs) + " inputs, " + std::to_string (c.outputs) + " outputs");
        auto setup = engine.deviceManager.getAudioDeviceSetup();
        setup.inputChannels = firstChannels (c.inputs);
        setup.outputChannels = firstChannels (c.outputs);
        // With these flags left on, JUCE would ignore the masks and open its default channels.
        setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
        ASSERT_TRUE (engine.deviceManager.setAudioDeviceSetup (setup, true).isEmpty());
        ASSERT_EQ (engine.getDeviceInfo().numActiveInputs, c.inputs);
        ASSERT_EQ (engine.getDeviceInfo().numActiveOutputs, c.outputs);

        juce::StringArray sources;
        for (const auto& e : model.sources())
            if (e.kind == EndpointKind::hardwareInput && ! e.loopback)
                sources.add (e.name);
        EXPECT_EQ (sources, c.hardwareSources);

        juce::StringArray destinations;
        for (const auto& e : model.destinations())
            if (e.kind == EndpointKind::hardwareOutput)
                destinations.add (e.name);
        EXPECT_EQ (destinations, c.hardwareDestinations);

        // The system sound follows the device inputs, then the channels.
        const auto all = model.sources();
        // Stops the test before the next line could index past the end of the list.
        ASSERT_GT (all.size(), (size_t) c.hardwareSources.size());
        EXPECT_TRUE (all[(size_t) c.hardwareSources.size()].loopback);
    }

    // A single input named by itself, and a pair never names its inputs.
    EXPECT_EQ (model.hardwareInputEndpoint (2, false).name, "In 3  (capture_3)");
    EXPECT_EQ (model.hardwareInputEndpoint (2, true).name, "In 3-4");
    // Index 9 lies past the device's four inputs, so there is no port name to add and just the
    // number remains: 9 + 1 = 10.
    EXPECT_EQ (model.hardwareInputEndpoint (9, false).name, "In 10");
}

} // namespace kestrava
