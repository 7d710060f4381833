/*
 * Loads real test plug-ins through a PluginHost into mixer channels and checks what the host and
 * the mixer then hold: chain order, routes, MIDI settings, error texts and plan rebuilds. An
 * insertion finishes through a posted message, so the tests start it, pump messages until the
 * completion has run, and then read the chain back. The mixer's change callback feeds a counter,
 * which a test sets to zero right before the step it measures. Some tests erase the channel or
 * destroy the host between the request and the pumping, to catch the insertion halfway.
 */
#include "plugins/PluginHost.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginManager.h"
#include "fixtures/TestFolders.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    class PluginHostTest : public ::testing::Test
    {
    protected:
        // The plan callback takes ownership of each RenderPlan it is handed and lets it go at
        // once; the tests read the mixer's own fields instead.
        PluginHostTest()
            : mixer ([] (std::unique_ptr<RenderPlan>) {}),
              manager (home.getSettingsFolder())
        {
            mixer.onChanged = [this] { ++rebuilds; };
            // Held by pointer so that a test can destroy the host early, while the engine, mixer
            // and manager it was given live on.
            host = std::make_unique<PluginHost> (engine, mixer, manager);
        }

        // A failed lookup is recorded under the variant's name, but the test carries on with the
        // description as it is.
        juce::PluginDescription describe (const juce::String& variant)
        {
            juce::PluginDescription d;
            EXPECT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle (variant), d)) << variant;
            return d;
        }

        /** Inserts and waits for the completion; the slot id (0 on failure) and the error. */
        SlotId insertAndWait (ChannelId channel, const juce::PluginDescription& d, int index, juce::String* error = nullptr)
        {
            bool finished = false;
            SlotId result;
            host->insertPlugin (channel, d, index, [&] (SlotId id, const juce::String& e)
            {
                finished = true;
                result = id;
                if (error != nullptr)
                    *error = e;
            });
            EXPECT_TRUE (test::pumpUntil ([&] { return finished; }, 10000));
            return result;
        }

        // Ids in the order the host lists them, so one vector comparison checks both order and
        // membership.
        std::vector<SlotId> chainOf (ChannelId channel) const
        {
            std::vector<SlotId> ids;
            for (const auto& info : host->listInserts (channel))
                ids.push_back (info.slot);
            return ids;
        }

        // Takes the channel straight out of the mixer's list and rebuilds the plan without it. The
        // host is not told, so it has to find out by itself that the channel is gone.
        void eraseChannel (ChannelId id)
        {
            mixer.channels.erase (std::remove_if (mixer.channels.begin(), mixer.channels.end(),
                                                  [id] (const Channel& c) { return c.id == id; }),
                                  mixer.channels.end());
            mixer.rebuildPlan();
        }

        // The order matters: manager is constructed from home, and members are destroyed in
        // reverse, so the host goes before the manager, mixer and engine it was built with.
        test::TemporaryHome home;
        AudioEngine engine;
        Mixer mixer;
        PluginManager manager;
        std::unique_ptr<PluginHost> host;
        int rebuilds = 0;
    };
}

TEST_F (PluginHostTest, insertsAtTheStartTheMiddleAndPastTheEnd)
{
    const auto channel = mixer.addChannel (ChannelKind::input);
    const auto d = describe ("KestravaTest");

    // Index -1 appends and an index past the end is taken as the end. The chain grows as a; b, a;
    // b, a, c; and index 1 then puts e between b and a.
    const auto a = insertAndWait (channel, d, -1);
    const auto b = insertAndWait (channel, d, 0);
    const auto c = insertAndWait (channel, d, 99);
    const auto e = insertAndWait (channel, d, 1);
    ASSERT_TRUE (a.isValid() && b.isValid() && c.isValid() && e.isValid());

    EXPECT_EQ (chainOf (channel), (std::vector<SlotId> { b, e, a, c }));
    const auto infos = host->listInserts (channel);
    EXPECT_EQ (infos[0].name, "Kestrava Test");
    EXPECT_EQ (infos[0].formatName, "VST3");
    EXPECT_FALSE (infos[0].editorOpen);

    EXPECT_TRUE (host->removePlugin (e));
    // The id is already gone, so the second removal reports false and leaves the chain alone.
    EXPECT_FALSE (host->removePlugin (e));
    EXPECT_EQ (chainOf (channel), (std::vector<SlotId> { b, a, c }));

    rebuilds = 0;
    host->removeChannelPlugins (channel);
    EXPECT_EQ (rebuilds, 1) << "three removals, one rebuild";
    EXPECT_TRUE (chainOf (channel).empty());
}

TEST_F (PluginHostTest, aChannelDeletedWhileLoadingGetsNoSlot)
{
    const auto channel = mixer.addChannel (ChannelKind::input);
    bool finished = false;
    // Starts as 1, so the invalid id expected below must have been written by the completion.
    SlotId result { 1 };
    juce::String error;
    host->insertPlugin (channel, describe ("KestravaTest"), -1, [&] (SlotId id, const juce::String& e)
    {
        finished = true;
        result = id;
        error = e;
    });
    // The request has returned, but its creation message waits until messages are pumped, so the
    // channel disappears in between.
    eraseChannel (channel);

    ASSERT_TRUE (test::pumpUntil ([&] { return finished; }, 10000));
    EXPECT_FALSE (result.isValid());
    EXPECT_EQ (error, "Canalul nu mai exista.");
    EXPECT_EQ (host->findInsert (SlotId { 1 }), nullptr);

    juce::String missing;
    // A channel that was never there fails the same way: through the completion, with the same
    // message.
    EXPECT_FALSE (insertAndWait (ChannelId { 999 }, describe ("KestravaTest"), -1, &missing).isValid());
    EXPECT_EQ (missing, "Canalul nu mai exista.");
}

TEST_F (PluginHostTest, destroyingTheHostWhileLoadingCallsNoCompletion)
{
    const auto channel = mixer.addChannel (ChannelKind::input);
    bool called = false;
    host->insertPlugin (channel, describe ("KestravaTest"), -1, [&] (SlotId, const juce::String&) { called = true; });
    // The creation message is still queued here and outlives the host.
    host.reset();
    // The creation is one message, posted by the insertion, which would also call the
    // completion: once what was posted so far has run, a completion would have come.
    ASSERT_TRUE (test::drainMessages());
    EXPECT_FALSE (called);
    EXPECT_TRUE (mixer.findChannel (channel)->inserts.empty());
}

TEST_F (PluginHostTest, anInstrumentSwitchesTheChannelsMidiOnAndKeepsItsSettings)
{
    const auto channel = mixer.addChannel (ChannelKind::input);
    // A copy with just the channel number changed, so enabled keeps its default. The 5 must
    // survive the instrument turning enabled on.
    auto midi = mixer.findChannel (channel)->midi;
    midi.channel = 5;
    mixer.setMidi (channel, midi);

    ASSERT_TRUE (insertAndWait (channel, describe ("KestravaTest"), -1).isValid());
    EXPECT_FALSE (mixer.findChannel (channel)->midi.enabled) << "an effect leaves MIDI alone";

    ASSERT_TRUE (insertAndWait (channel, describe ("KestravaTestInstrument"), -1).isValid());
    EXPECT_TRUE (mixer.findChannel (channel)->midi.enabled);
    EXPECT_EQ (mixer.findChannel (channel)->midi.channel, 5);
}

TEST_F (PluginHostTest, oneInsertionRebuildsThePlanOnce)
{
    struct Case
    {
        const char* name;
        const char* variant;
    };

    // In both cases the insertion brings a second reason to rebuild, which must be folded into the
    // one for the new slot.
    const Case cases[] {
        { "a latency the plug-in reports while it is prepared", "KestravaTestLatency" },
        { "an instrument switching the channel's MIDI on", "KestravaTestInstrument" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto channel = mixer.addChannel (ChannelKind::input);
        const auto d = describe (c.variant);
        // Set to zero after the channel is added, so that just the insertion is counted.
        rebuilds = 0;
        ASSERT_TRUE (insertAndWait (channel, d, -1).isValid());

        // Whatever the insertion posted (the latency report among it) runs before this.
        ASSERT_TRUE (test::drainMessages());
        EXPECT_EQ (rebuilds, 1);
    }
    // Both channels remain after the loop: the first holds the plug-in with 512 samples of
    // latency, the second the instrument.
    EXPECT_EQ (mixer.planLatency, 512);
    EXPECT_TRUE (mixer.channels[1].midi.enabled);
}

TEST_F (PluginHostTest, sidechainAndAuxRoutesSwitchTheBusesOnlyWhileInUse)
{
    const auto channel = mixer.addChannel (ChannelKind::input);
    const auto bus = mixer.addChannel (ChannelKind::bus);
    const auto side = insertAndWait (channel, describe ("KestravaTestSidechain"), -1);
    const auto multi = insertAndWait (channel, describe ("KestravaTestMultiOut"), -1);
    const auto plain = insertAndWait (channel, describe ("KestravaTest"), -1);

    EXPECT_FALSE (host->setSidechain (plain, bus)) << "one input bus";
    // Clearing a route succeeds even on a plug-in that has no sidechain input to route to.
    EXPECT_TRUE (host->setSidechain (plain, {}));

    EXPECT_TRUE (host->setSidechain (side, bus));
    EXPECT_TRUE (host->findInsert (side)->isSidechainBusEnabled());
    EXPECT_FALSE (host->setSidechain (side, channel)) << "itself: a cycle; the earlier route stays";
    EXPECT_TRUE (host->findInsert (side)->isSidechainBusEnabled());
    EXPECT_TRUE (host->setSidechain (side, {}));
    EXPECT_FALSE (host->findInsert (side)->isSidechainBusEnabled());

    // Auxiliary outputs count from 0, so 15 is the last of the 16 and 16 is refused. The plain
    // plug-in has none, so even 0 fails there.
    EXPECT_TRUE (host->setAuxRoute (multi, 15, bus));
    EXPECT_FALSE (host->setAuxRoute (multi, 16, bus));
    EXPECT_FALSE (host->setAuxRoute (plain, 0, bus));
    EXPECT_TRUE (host->findInsert (multi)->areAuxOutputsEnabled());
    EXPECT_EQ (host->listInserts (channel)[1].auxOutputs, 16);
    EXPECT_TRUE (host->setAuxRoute (multi, 15, {}));
    EXPECT_FALSE (host->findInsert (multi)->areAuxOutputsEnabled()) << "the last route went";
}

TEST_F (PluginHostTest, aSidechainOrAuxRouteThePluginRefusesFailsWithAMessageAndLeavesNoRoute)
{
    const auto channel = mixer.addChannel (ChannelKind::input);
    const auto bus = mixer.addChannel (ChannelKind::bus);
    const auto fixed = insertAndWait (channel, describe ("KestravaTestFixedBuses"), -1);
    ASSERT_TRUE (fixed.isValid());
    // The plug-in does announce a sidechain and two auxiliary outputs, so the refusals below come
    // from switching the buses, not from missing ones.
    const auto info = host->listInserts (channel)[0];
    ASSERT_TRUE (info.hasSidechainInput);
    ASSERT_EQ (info.auxOutputs, 2);

    // This reference and the insert pointer stay usable because nothing is added to or removed
    // from the chain after this.
    const auto& slot = mixer.findChannel (channel)->inserts[0];
    auto* insert = host->findInsert (fixed);

    juce::String error;
    EXPECT_FALSE (host->setSidechain (fixed, bus, &error));
    EXPECT_EQ (error, "Plugin-ul nu accepta intrarea de sidechain.");
    // The failure has to be undone on both sides: the route in the mixer's slot and the bus on the
    // insert.
    EXPECT_FALSE (slot.sidechainSource.isValid());
    EXPECT_FALSE (insert->isSidechainBusEnabled());

    error.clear();
    EXPECT_FALSE (host->setAuxRoute (fixed, 1, bus, &error));
    EXPECT_EQ (error, "Plugin-ul nu accepta iesirea auxiliara.");
    EXPECT_TRUE (slot.auxRoutes.empty());
    EXPECT_FALSE (insert->areAuxOutputsEnabled());

    // Switched back and prepared again: it still runs.
    float left[64], right[64];
    std::fill (std::begin (left), std::end (left), 0.25f);
    std::fill (std::begin (right), std::end (right), 0.25f);
    float* channels[] = { left, right };
    TransportBlock transport;
    InsertContext context;
    context.transport = &transport;
    insert->process (channels, 2, 64, context);
    EXPECT_EQ (left[10], 0.25f);
}

} // namespace kestrava
