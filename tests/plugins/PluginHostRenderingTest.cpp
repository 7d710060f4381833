#include "plugins/PluginHost.h"

#include "engine/AudioEngine.h"
#include "engine/RenderPlanMailbox.h"
#include "mixer/MixerTestSupport.h"
#include "plugins/PluginManager.h"
#include "fixtures/TestFolders.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kestrava
{

namespace
{
    /** Real plug-ins in plans that another thread renders, as the audio thread does, while
        this thread removes plug-ins, channels or the whole host. The plans cross through a
        mailbox as they do in the program, and nothing frees them but this thread. Under the
        sanitizers a plug-in freed too early, or a race on one, is caught. */
    class PluginHostWhileRendering : public ::testing::Test
    {
    protected:
        PluginHostWhileRendering()
            : manager (home.getSettingsFolder()),
              mixer ([this] (std::unique_ptr<RenderPlan> plan) { mailbox.publish (std::move (plan)); }),
              host (std::make_unique<PluginHost> (engine, mixer, manager))
        {
        }

        ~PluginHostWhileRendering() override
        {
            stopRendering();
            host.reset();
        }

        /** Device input 0 carries 0.25, input 1 carries 0.5. */
        ChannelId inputChannel (int deviceInput)
        {
            const auto id = mixer.addChannel (ChannelKind::input);
            EXPECT_TRUE (mixer.setInput (id, { InputType::hardware, deviceInput, false }));
            return id;
        }

        SlotId insert (ChannelId channel, const juce::String& variant)
        {
            juce::PluginDescription description;
            EXPECT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle (variant), description));
            SlotId slot;
            bool done = false;
            host->insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&)
            {
                slot = id;
                done = true;
            });
            EXPECT_TRUE (test::pumpUntil ([&] { return done; }));
            EXPECT_TRUE (slot.isValid()) << variant;
            return slot;
        }

        std::vector<std::weak_ptr<InsertProcessor>> insertsOf (ChannelId channel)
        {
            std::vector<std::weak_ptr<InsertProcessor>> result;
            for (const auto& slot : mixer.findChannel (channel)->inserts)
                result.push_back (slot.processor);
            return result;
        }

        static bool allFreed (const std::vector<std::weak_ptr<InsertProcessor>>& inserts)
        {
            return std::all_of (inserts.begin(), inserts.end(), [] (const auto& p) { return p.expired(); });
        }

        void startRendering()
        {
            audio = std::thread ([this]
            {
                test::OfflineDevice device (2, 2, 256);
                std::fill (device.inputStorage[0].begin(), device.inputStorage[0].end(), 0.25f);
                std::fill (device.inputStorage[1].begin(), device.inputStorage[1].end(), 0.5f);
                while (! stop.load (std::memory_order_acquire))
                {
                    if (auto* plan = mailbox.takePending())
                    {
                        device.renderBlock (*plan, 0, 256);
                        output.store (device.outputStorage[0][255], std::memory_order_relaxed);
                    }
                    // release: what the block did happens before a waiter sees the count move
                    blocks.fetch_add (1, std::memory_order_release);
                    std::this_thread::yield();
                }
            });
        }

        void stopRendering()
        {
            stop.store (true, std::memory_order_release);
            if (audio.joinable())
                audio.join();
        }

        /** Two more blocks: the audio thread has taken the newest plan and finished with the
            one before. */
        bool waitForBlocks()
        {
            const auto start = blocks.load (std::memory_order_acquire);
            return test::waitUntil ([&] { return blocks.load (std::memory_order_acquire) >= start + 2; }, 10000);
        }

        // The mailbox frees the last plans, and with them the plug-ins, before the catalogue goes.
        test::TemporaryHome home;
        AudioEngine engine;
        PluginManager manager;
        RenderPlanMailbox mailbox;
        Mixer mixer;
        std::unique_ptr<PluginHost> host;

        std::thread audio;
        std::atomic<bool> stop { false };
        std::atomic<int> blocks { 0 };
        std::atomic<float> output { -1.0f };
    };
}

TEST_F (PluginHostWhileRendering, removingAPluginWhileAnotherThreadRendersItFreesItOnlyAfterItsPlanIsCollected)
{
    const auto channel = inputChannel (0);
    const auto slot = insert (channel, "KestravaTestInstrument");
    const auto plugin = insertsOf (channel);

    startRendering();
    ASSERT_TRUE (waitForBlocks());
    EXPECT_EQ (output.load(), 0.0f) << "the instrument, holding no note, replaces the channel's input";

    ASSERT_TRUE (host->removePlugin (slot));
    ASSERT_TRUE (waitForBlocks());
    EXPECT_EQ (output.load(), 0.25f) << "the next plan plays the input";
    EXPECT_FALSE (allFreed (plugin)) << "the retired plan still holds it";

    mailbox.collectRetired();
    EXPECT_TRUE (test::pumpUntil ([&] { return allFreed (plugin); })) << "freed with its plan, on this thread";
}

TEST_F (PluginHostWhileRendering, deletingAChannelWhileAnotherThreadRendersItsPlugins)
{
    const auto kept = inputChannel (0);
    const auto doomed = inputChannel (1);
    insert (kept, "KestravaTest");
    insert (doomed, "KestravaTest");
    insert (doomed, "KestravaTestMidi");
    const auto plugins = insertsOf (doomed);

    startRendering();
    ASSERT_TRUE (waitForBlocks());
    EXPECT_EQ (output.load(), 0.75f);

    // As the strip's delete does it: the plug-ins first, then the channel.
    host->removeChannelPlugins (doomed);
    mixer.channels.erase (std::remove_if (mixer.channels.begin(), mixer.channels.end(),
                                          [doomed] (const Channel& c) { return c.id == doomed; }),
                          mixer.channels.end());
    mixer.updateSolo();
    mixer.rebuildPlan();

    ASSERT_TRUE (waitForBlocks());
    EXPECT_EQ (output.load(), 0.25f);
    mailbox.collectRetired();
    EXPECT_TRUE (test::pumpUntil ([&] { return allFreed (plugins); }));
    EXPECT_EQ (host->listInserts (kept).size(), 1u);
}

TEST_F (PluginHostWhileRendering, deletingASidechainSourceWhileAnotherThreadRendersSwitchesTheBusesBack)
{
    // The doomed bus carries aux output 0 of a plug-in on another channel (half of input 1's
    // 0.5) into the sidechain of the listener's plug-in (input 0, 0.25), which adds it.
    const auto listener = inputChannel (0);
    const auto source = inputChannel (1);
    const auto doomed = mixer.addChannel (ChannelKind::bus);
    const auto other = mixer.addChannel (ChannelKind::bus);
    for (const auto id : { source, doomed, other })
        ASSERT_TRUE (mixer.setOutput (id, { OutputType::none, 0, {} }));
    const auto sidechained = insert (listener, "KestravaTestSidechain");
    const auto multi = insert (source, "KestravaTestMultiOut");
    ASSERT_TRUE (host->setAuxRoute (multi, 0, doomed));
    ASSERT_TRUE (host->setAuxRoute (multi, 1, other));
    ASSERT_TRUE (host->setSidechain (sidechained, doomed));

    startRendering();
    ASSERT_TRUE (waitForBlocks());
    ASSERT_TRUE (test::waitUntil ([&] { return output.load() == 0.5f; }, 10000)) << output.load();

    int changes = 0;
    mixer.onChanged = [&] { ++changes; };
    {
        // As the strip's delete does it, in one batch.
        const Mixer::ScopedBatch batch (mixer);
        host->removeChannelPlugins (doomed);
        host->disconnectChannel (doomed);
        ASSERT_TRUE (mixer.removeChannel (doomed));
    }
    EXPECT_EQ (changes, 1);

    ASSERT_TRUE (waitForBlocks());
    EXPECT_EQ (output.load(), 0.25f);
    EXPECT_FALSE (host->findInsert (sidechained)->isSidechainBusEnabled()) << "nothing feeds it any more";
    EXPECT_FALSE (host->listInserts (listener)[0].sidechainSource.isValid());
    EXPECT_TRUE (host->findInsert (multi)->areAuxOutputsEnabled()) << "its other route still uses them";
    const auto& routes = mixer.findChannel (source)->inserts[0].auxRoutes;
    ASSERT_EQ (routes.size(), 1u);
    EXPECT_EQ (routes[0].target, other);

    // Nothing is left to clear, and nothing is rebuilt for it.
    host->disconnectChannel (doomed);
    EXPECT_EQ (changes, 1);
    stopRendering();
    mailbox.collectRetired();
}

TEST_F (PluginHostWhileRendering, destroyingTheHostWhileAnotherThreadRendersItsPlugins)
{
    const auto silenced = inputChannel (0);
    const auto passed = inputChannel (1);
    insert (silenced, "KestravaTestInstrument");
    insert (passed, "KestravaTest");
    auto plugins = insertsOf (silenced);
    for (auto& p : insertsOf (passed))
        plugins.push_back (p);

    startRendering();
    ASSERT_TRUE (waitForBlocks());
    EXPECT_EQ (output.load(), 0.5f);

    host.reset();
    ASSERT_TRUE (waitForBlocks());
    EXPECT_EQ (output.load(), 0.75f) << "every plug-in left the plan; both inputs play";
    EXPECT_TRUE (mixer.findChannel (silenced)->inserts.empty());

    mailbox.collectRetired();
    EXPECT_TRUE (allFreed (plugins));
}

} // namespace kestrava
