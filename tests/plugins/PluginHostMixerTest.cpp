#include "plugins/PluginHost.h"

#include "engine/AudioEngine.h"
#include "mixer/MixerPlan.h"
#include "mixer/MixerTestSupport.h"
#include "plugins/PluginManager.h"
#include "fixtures/TestFolders.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace kestrava
{

namespace
{
    /** Real plug-ins in real plans: a mixer whose plans the test renders offline. */
    class PluginHostMixerTest : public ::testing::Test
    {
    protected:
        PluginHostMixerTest() : manager (home.getSettingsFolder()), host (engine, m.mixer, manager) {}

        SlotId insert (ChannelId channel, const juce::String& variant)
        {
            juce::PluginDescription description;
            EXPECT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle (variant), description));
            SlotId slot;
            host.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; });
            EXPECT_TRUE (test::pumpUntil ([&] { return slot.isValid(); }));
            // Its first latency report, posted while it was prepared, has run.
            EXPECT_TRUE (test::drainMessages());
            return slot;
        }

        ChannelId inputChannel (int deviceInput)
        {
            const auto id = m.mixer.addChannel (ChannelKind::input);
            EXPECT_TRUE (m.mixer.setInput (id, { InputType::hardware, deviceInput, false }));
            return id;
        }

        // Members are destroyed in reverse order, so the host goes before the manager, mixer and
        // engine it was built on, and the temporary home goes last.
        test::TemporaryHome home;
        AudioEngine engine;
        test::CapturingMixer m;
        PluginManager manager;
        PluginHost host;
    };

    /** A plug-in whose latency changes from 512 to 1000 samples with its state. */
    struct LatencyChange
    {
        const char* name;
        const char* variant;
        /** The plug-in's state text before and after the change. */
        const char* before;
        const char* after;
        /** Where the delayed path meets the other: processed, then bypassed. */
        float processed, bypassed;
    };

    class PluginHostMixerLatencyChange : public PluginHostMixerTest,
                                         public ::testing::WithParamInterface<LatencyChange>
    {
    };
}

TEST_P (PluginHostMixerLatencyChange, rebuildsOnceWithTheNewCompensationAndBypassKeepsIt)
{
    const auto& c = GetParam();
    const auto delayed = inputChannel (0);
    inputChannel (0);
    const auto slot = insert (delayed, c.variant);
    ASSERT_EQ (m.mixer.planLatency, 512);

    m.changes = 0;
    ASSERT_TRUE (test::replaceInPluginState (host.findInsert (slot)->getInstance(), c.before, c.after));
    ASSERT_TRUE (test::pumpUntil ([&] { return m.mixer.planLatency == 1000; }));
    // The plug-in's reports were all posted on this thread while its state was set; once what
    // was posted so far has run, a second rebuild would have come.
    ASSERT_TRUE (test::drainMessages());
    EXPECT_EQ (m.changes, 1);

    // Both paths meet in one sample, processed and bypassed alike.
    for (const bool bypassed : { false, true })
    {
        SCOPED_TRACE (bypassed ? "bypassed" : "processed");
        host.setBypassed (slot, bypassed);
        const int total = 6000, impulseAt = 700;
        test::OfflineDevice device (1, 2, total);
        device.inputStorage[0][impulseAt] = 0.1f;
        device.renderAll (m.plan(), total, 256);
        const auto met = bypassed ? c.bypassed : c.processed;
        for (int i = 0; i < total; ++i)
            ASSERT_NEAR (device.outputStorage[0][(size_t) i], i == impulseAt + 1000 ? met : 0.0f, 1e-6f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P (PluginHostMixer, PluginHostMixerLatencyChange,
    ::testing::Values (
        LatencyChange { "aReportedLatency", "KestravaTestLatency", "latency=00512", "latency=01000", 0.2f, 0.2f },
        // This one halves its path, and asks the host to restart it for new buses.
        LatencyChange { "aRestartForNewBuses", "KestravaTestIoChange", "io=00512", "io=01000", 0.15f, 0.2f }),
    [] (const ::testing::TestParamInfo<LatencyChange>& c) { return std::string (c.param.name); });

TEST_F (PluginHostMixerTest, aPathDelayedForAPluginsLatencyPlaysOnThroughEditsElsewhere)
{
    // A steady sine from device input 0 waits 512 samples on its way to the master for the
    // plug-in on the other channel. Plug-ins come and go elsewhere, routes change: the sine
    // must come through every plan whole.
    inputChannel (0);
    const auto withPlugin = inputChannel (1);
    insert (withPlugin, "KestravaTestLatency");
    ASSERT_EQ (m.mixer.planLatency, 512);

    juce::PluginDescription plain;
    ASSERT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle ("KestravaTestSidechain"), plain));
    ChannelId bus;
    SlotId added;
    int send = 0;
    const std::function<bool()> edits[] {
        [&] { bus = m.mixer.addChannel (ChannelKind::bus); return bus.isValid(); },
        [&] { send = m.mixer.addSend (withPlugin, bus); return send != 0; },
        [&]
        {
            host.insertPlugin (bus, plain, -1, [&] (SlotId id, const juce::String&) { added = id; });
            return test::pumpUntil ([&] { return added.isValid(); });
        },
        [&] { return host.setSidechain (added, withPlugin); },
        [&] { return m.mixer.setOutput (bus, { OutputType::hardware, 0, {} }); },
        [&] { ChannelMidi midi; midi.enabled = true; return m.mixer.setMidi (withPlugin, midi); },
        [&] { return host.setSidechain (added, {}); },
        [&] { return host.removePlugin (added); },
        [&] { return m.mixer.removeSend (withPlugin, send); },
        [&] { return m.mixer.addChannel (ChannelKind::group).isValid(); },
    };

    constexpr int blockSize = 256, blocksPerEdit = 12, latency = 512;
    constexpr int total = blockSize * blocksPerEdit * ((int) std::size (edits) + 1);
    test::OfflineDevice device (2, 2, total);
    for (int i = 0; i < total; ++i)
        device.inputStorage[0][(size_t) i] = 0.25f * std::sin ((float) i * 0.0575f);

    int offset = 0;
    for (int phase = 0; phase <= (int) std::size (edits); ++phase)
    {
        for (int block = 0; block < blocksPerEdit; ++block, offset += blockSize)
            device.renderBlock (m.plan(), offset, blockSize);
        if (phase < (int) std::size (edits))
        {
            ASSERT_TRUE (edits[phase]()) << "edit " << phase;
            // What the edit posted (a plug-in's latency report) has run before the next block.
            ASSERT_TRUE (test::drainMessages());
        }
    }
    EXPECT_EQ (m.mixer.planLatency, latency);

    for (int i = 0; i < total; ++i)
    {
        const auto expected = i < latency ? 0.0f : device.inputStorage[0][(size_t) (i - latency)];
        ASSERT_NEAR (device.outputStorage[0][(size_t) i], expected, 1e-6f) << "sample " << i << ", block " << i / blockSize;
    }
}

TEST_F (PluginHostMixerTest, anAuxiliaryOutputRoutedToABusCarriesWhatThePluginWrote)
{
    const auto source = inputChannel (0);
    // Silences the channel's direct output, so only the aux route through the bus can be heard.
    ASSERT_TRUE (m.mixer.setOutput (source, { OutputType::none, 0, {} }));
    const auto bus = m.mixer.addChannel (ChannelKind::bus);
    const auto slot = insert (source, "KestravaTestMultiOut");
    // Aux index 1 is the plug-in's output bus 2, as index 0 is its first auxiliary bus; the
    // expected level is 0.6 / 3 = 0.2.
    ASSERT_TRUE (host.setAuxRoute (slot, 1, bus));

    test::OfflineDevice device (1, 2, 2048);
    std::fill (device.inputStorage[0].begin(), device.inputStorage[0].end(), 0.6f);
    device.renderAll (m.plan(), 2048, 256);
    EXPECT_NEAR (device.outputStorage[0][1500], 0.2f, 1e-6f) << "output bus 2 carries the input / 3";
    EXPECT_NEAR (device.outputStorage[1][1500], 0.2f, 1e-6f);
}

TEST_F (PluginHostMixerTest, aSidechainFeedReachesThePluginsSidechainBus)
{
    const auto listener = inputChannel (0);
    const auto key = inputChannel (1);
    // The key has no output of its own, so its 0.5 can reach the device only through the
    // sidechain: 0.25 + 0.5 = 0.75.
    ASSERT_TRUE (m.mixer.setOutput (key, { OutputType::none, 0, {} }));
    const auto slot = insert (listener, "KestravaTestSidechain");
    ASSERT_TRUE (host.setSidechain (slot, key));
    EXPECT_EQ (host.listInserts (listener)[0].sidechainSource, key);

    test::OfflineDevice device (2, 2, 2048);
    std::fill (device.inputStorage[0].begin(), device.inputStorage[0].end(), 0.25f);
    std::fill (device.inputStorage[1].begin(), device.inputStorage[1].end(), 0.5f);
    device.renderAll (m.plan(), 2048, 256);
    EXPECT_NEAR (device.outputStorage[0][1500], 0.75f, 1e-6f) << "its own signal plus the key's";
}

} // namespace kestrava
