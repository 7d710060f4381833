/*
 * Checks how buildPlanEntries turns a list of channels into an ordered plan with resolved
 * connections and delays. Each test fills a Channels list, wires it up by id, builds the entries
 * from that list and looks channels up again with entryOf, because their positions in the plan can
 * differ from those in the list. Connections in the result are positions in the plan, with -1 for
 * none, while the tests name channels by id. No audio is processed: the inserts matter here only
 * for the latency they report and for the sidechains and aux routes attached to them.
 */
#include "mixer/PlanEntries.h"

#include "MixerTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

using test::LatencyInsert;

namespace
{
    /** A channel list built by hand, as direct edits and restores leave it. */
    struct Channels
    {
        // Ids count up from 1 in the order of the calls. A channel starts out routed to hardware
        // output 0, so a test that wants it to feed another channel must call output afterwards.
        ChannelId add (ChannelKind kind, const std::string& name)
        {
            Channel channel;
            channel.id = ChannelId (++lastId);
            channel.kind = kind;
            channel.name = name;
            channel.output = { OutputType::hardware, 0, {} };
            channel.rt = std::make_shared<ChannelRtState>();
            list.push_back (std::move (channel));
            return list.back().id;
        }

        // Searches by id and throws for an unknown one instead of creating it. The reference
        // points into the vector, so a later add can invalidate it; the tests look the channel up
        // afresh for each edit.
        Channel& operator[] (ChannelId id)
        {
            for (auto& c : list)
                if (c.id == id)
                    return c;
            throw std::logic_error ("no such channel");
        }

        // Only the source has to exist. The target is stored unchecked, which lets a test build a
        // route to a missing channel.
        void output (ChannelId from, ChannelId to) { (*this)[from].output = { OutputType::channel, 0, to }; }

        // The slot and the caller share the processor, so a test can still read its counter after
        // the plan has been built.
        std::shared_ptr<LatencyInsert> insert (ChannelId id, int latency, ChannelId sidechain = {})
        {
            auto processor = std::make_shared<LatencyInsert> (latency);
            InsertSlot slot;
            slot.id = SlotId (++lastSlot);
            slot.processor = processor;
            slot.sidechainSource = sidechain;
            (*this)[id].inserts.push_back (slot);
            return processor;
        }

        // Appends without looking for an existing send to the same target, so calling it twice
        // gives two parallel sends.
        void send (ChannelId from, ChannelId to)
        {
            (*this)[from].sends.push_back ({ ++lastSend, to, std::make_shared<SendRtState>() });
        }

        std::vector<Channel> list;
        int lastId = 0, lastSlot = 0, lastSend = 0;
    };

    // Returns a reference into the given entries, which must outlive it. A channel that was left
    // out of the plan throws, which fails the test instead of reading a wrong entry.
    const PlanChannel& entryOf (const PlanEntries& entries, ChannelId id)
    {
        for (const auto& e : entries.channels)
            if (e.id == id)
                return e;
        throw std::logic_error ("channel not in the plan");
    }

    // Plain id values let a test compare the whole order, and also which channels are present, in
    // one expectation.
    std::vector<int> orderOf (const PlanEntries& entries)
    {
        std::vector<int> ids;
        for (const auto& e : entries.channels)
            ids.push_back (e.id.value);
        return ids;
    }
}

TEST (PlanEntries, onlyTheMasterGoesStraightToTheHardware)
{
    Channels c;
    const auto master = c.add (ChannelKind::master, "MASTER");
    const auto entries = buildPlanEntries (c.list);
    ASSERT_EQ (entries.channels.size(), 1u);
    const auto& e = entryOf (entries, master);
    EXPECT_EQ (e.outputHardware, 0);
    // A route to hardware leaves the channel target at -1; the two kinds of target exclude each
    // other.
    EXPECT_EQ (e.outputChannel, -1);
    EXPECT_EQ (e.outputDelay, 0);
    EXPECT_EQ (entries.planLatency, 0);
}

TEST (PlanEntries, feedersComeFirstAndTiesKeepListOrder)
{
    Channels c;
    const auto b = c.add (ChannelKind::bus, "B");
    const auto a = c.add (ChannelKind::input, "A");
    const auto s = c.add (ChannelKind::input, "S");
    const auto k = c.add (ChannelKind::input, "K");
    const auto master = c.add (ChannelKind::master, "MASTER");
    c.output (a, b);
    c.output (b, master);
    c.output (s, master);
    c.output (k, master);
    // a listens to s in its sidechain; b takes MIDI from k: both sources must come first.
    c.insert (a, 0, s);
    c[b].midi.source = k;

    const auto entries = buildPlanEntries (c.list);
    // Pass one places s and k (a comes before s in the list), pass two a and then b.
    EXPECT_EQ (orderOf (entries), (std::vector<int> { s.value, k.value, a.value, b.value, master.value }));
    // A position in the plan, not an id: the order is s 0, k 1, a 2, b 3, master 4, so a's target
    // b is 3.
    EXPECT_EQ (entryOf (entries, a).outputChannel, 3);
    EXPECT_EQ (entryOf (entries, b).midiSource, 1);
    EXPECT_TRUE (entryOf (entries, b).needsMidi);
    EXPECT_TRUE (entryOf (entries, k).needsMidi); // a MIDI source needs a buffer to share
    EXPECT_FALSE (entryOf (entries, a).needsMidi);
    ASSERT_EQ (entryOf (entries, s).sidechainFeeds.size(), 1u);
    EXPECT_EQ (entryOf (entries, s).sidechainFeeds[0].consumer, 2);
    EXPECT_TRUE (entryOf (entries, a).inserts[0].sidechainEnabled);
}

TEST (PlanEntries, aCycleAndEverythingBehindItDropOut)
{
    Channels c;
    const auto x = c.add (ChannelKind::bus, "X");
    const auto y = c.add (ChannelKind::bus, "Y");
    const auto behind = c.add (ChannelKind::bus, "behind");
    const auto direct = c.add (ChannelKind::input, "direct");
    const auto feeder = c.add (ChannelKind::input, "feeder");
    const auto master = c.add (ChannelKind::master, "MASTER");
    c.output (x, y);
    c.output (y, behind);
    c[y].sends.push_back ({ 1, x, std::make_shared<SendRtState>() }); // direct edit: a cycle
    c.output (behind, master);
    c.output (feeder, x);
    c[direct].output = { OutputType::hardware, 2, {} };
    // The master listens to feeder, which does stay in the plan, so the test can show that a feed
    // disappears when its consumer drops out.
    c[master].inserts.push_back ({ SlotId (9), std::make_shared<LatencyInsert> (0), feeder, {} });

    const auto entries = buildPlanEntries (c.list);
    // The chain reaches the master, so only the channel routed straight to hardware and the
    // feeder (which the cycle does not feed) remain; the feeder's output into x is dropped.
    EXPECT_EQ (orderOf (entries), (std::vector<int> { direct.value, feeder.value }));
    EXPECT_EQ (entryOf (entries, feeder).outputChannel, -1);
    // A dropped route does not fall back to the hardware: both targets are -1 and the channel
    // stays in the plan unconnected.
    EXPECT_EQ (entryOf (entries, feeder).outputHardware, -1);
    EXPECT_TRUE (entryOf (entries, feeder).sidechainFeeds.empty());
    EXPECT_EQ (entryOf (entries, direct).outputHardware, 2);
}

TEST (PlanEntries, compensatesLatencyOnEveryKindOfPath)
{
    // A (256 latency) and B (none) to the master; B sends to X whose first insert listens to
    // A; X to the master. Then in(X) = 256, B's send is delayed by 256 and A's feed by 0.
    Channels c;
    const auto a = c.add (ChannelKind::input, "A");
    const auto b = c.add (ChannelKind::input, "B");
    const auto x = c.add (ChannelKind::bus, "X");
    const auto master = c.add (ChannelKind::master, "MASTER");
    c.output (a, master);
    c.output (b, master);
    c.output (x, master);
    c.insert (a, 256);
    c.send (b, x);
    c.insert (x, 0, a);

    auto entries = buildPlanEntries (c.list);
    EXPECT_EQ (entryOf (entries, a).outputDelay, 0);
    // B reaches the master after 0 samples and A after 256, so B's output has to wait for the
    // whole difference.
    EXPECT_EQ (entryOf (entries, b).outputDelay, 256);
    ASSERT_EQ (entryOf (entries, b).sends.size(), 1u);
    EXPECT_EQ (entryOf (entries, b).sends[0].delay, 256);
    ASSERT_EQ (entryOf (entries, a).sidechainFeeds.size(), 1u);
    EXPECT_EQ (entryOf (entries, a).sidechainFeeds[0].delay, 0);
    EXPECT_EQ (entryOf (entries, x).outputDelay, 0);
    // The accumulated latency at which everything entering the channel is aligned, not an extra
    // delay applied to it.
    EXPECT_EQ (entryOf (entries, master).inputDelay, 256);
    EXPECT_EQ (entryOf (entries, master).outputDelay, 0);
    EXPECT_EQ (entries.planLatency, 256);

    // A listener behind an insert of its own: the feed is delayed by what that insert adds less.
    c[x].inserts.insert (c[x].inserts.begin(), { SlotId (50), std::make_shared<LatencyInsert> (100), {}, {} });
    entries = buildPlanEntries (c.list);
    // A's signal must meet the listener at 256, and the new insert already adds 100 in front of
    // it, so X's input lines up at 256 - 100 = 156. X then leaves at 156 + 100 = 256, level with A
    // and B at the master.
    EXPECT_EQ (entryOf (entries, x).inputDelay, 156);
    EXPECT_EQ (entryOf (entries, b).sends[0].delay, 156);
    // Inserting at the front moved the listening insert from slot 0 to slot 1, and the feed has to
    // follow it.
    EXPECT_EQ (entryOf (entries, a).sidechainFeeds[0].insertIndex, 1);
    EXPECT_EQ (entryOf (entries, a).sidechainFeeds[0].delay, 0);
    EXPECT_EQ (entryOf (entries, master).inputDelay, 256);
    EXPECT_EQ (entryOf (entries, x).outputDelay, 0);
}

TEST (PlanEntries, auxRoutesCarryTheLatencyUpToTheirInsert)
{
    Channels c;
    const auto a = c.add (ChannelKind::input, "A");
    const auto aux = c.add (ChannelKind::bus, "aux");
    const auto master = c.add (ChannelKind::master, "MASTER");
    c.output (a, master);
    c.output (aux, master);
    c.insert (a, 10);
    c.insert (a, 20);
    // The route hangs on the first insert, so it carries only that insert's 10 samples; the 20
    // before and the 40 added below lengthen A's main path alone.
    c[a].inserts[0].auxRoutes.push_back ({ 0, aux });
    c.insert (a, 40);

    const auto entries = buildPlanEntries (c.list);
    // aux leaves after 10 samples, A's output after 70: both reach the master at 70.
    EXPECT_EQ (entryOf (entries, a).inserts[0].auxRoutes[0].delay, 0);
    EXPECT_EQ (entryOf (entries, aux).inputDelay, 10);
    EXPECT_EQ (entryOf (entries, aux).outputDelay, 60);
    EXPECT_EQ (entryOf (entries, a).outputDelay, 0);
    EXPECT_EQ (entries.planLatency, 70);
}

TEST (PlanEntries, hardwareOutputsAlignToThePlanLatency)
{
    Channels c;
    const auto slow = c.add (ChannelKind::input, "slow");
    const auto fast = c.add (ChannelKind::input, "fast");
    const auto master = c.add (ChannelKind::master, "MASTER");
    c.insert (slow, 300);
    // Two channels now end at the hardware without meeting in the master: slow keeps its default
    // output 0 and fast uses output 2.
    c[fast].output = { OutputType::hardware, 2, {} };
    c[master].output = { OutputType::none, 0, {} };

    const auto entries = buildPlanEntries (c.list);
    EXPECT_EQ (entries.planLatency, 300);
    EXPECT_EQ (entryOf (entries, slow).outputDelay, 0);
    // Fast has no latency of its own, yet waits the full 300 so that both hardware outputs play in
    // step.
    EXPECT_EQ (entryOf (entries, fast).outputDelay, 300);
    EXPECT_EQ (entryOf (entries, master).outputHardware, -1);
}

TEST (PlanEntries, latencyIsReadOnceAndBounded)
{
    struct Case { const char* name; int reported; int counted; };
    const Case cases[] = {
        { "negative counts as 0", -5, 0 },
        { "ordinary", 4096, 4096 },
        { "absurd is bounded", 100000000, maxInsertLatency },
    };

    for (const auto& t : cases)
    {
        SCOPED_TRACE (t.name);
        Channels c;
        const auto a = c.add (ChannelKind::input, "A");
        const auto b = c.add (ChannelKind::input, "B");
        const auto master = c.add (ChannelKind::master, "MASTER");
        c.output (a, master);
        c.output (b, master);
        // Two inserts in a row show that latencies are limited one by one and then added: 4096
        // twice gives 8192, and -5 twice gives 0, not -10.
        auto first = c.insert (a, t.reported);
        auto second = c.insert (a, t.reported);

        const auto entries = buildPlanEntries (c.list);
        // The processor counts each query. A latency can change at any time, so a second read
        // during one build could give delays that disagree with each other.
        EXPECT_EQ (first->reads.load(), 1);
        EXPECT_EQ (second->reads.load(), 1);
        // The sum along a path has a limit of its own, on top of the limit for each insert.
        const auto expected = std::min (2 * t.counted, maxPathLatency);
        EXPECT_EQ (entries.planLatency, expected);
        EXPECT_EQ (entryOf (entries, b).outputDelay, expected);
        // Even when a limit cuts the path short, the delay must not turn negative.
        EXPECT_GE (entryOf (entries, a).outputDelay, 0);
    }
}

TEST (PlanEntries, danglingAndDuplicateConnections)
{
    Channels c;
    const auto a = c.add (ChannelKind::input, "A");
    const auto bus = c.add (ChannelKind::bus, "bus");
    const auto master = c.add (ChannelKind::master, "MASTER");
    // Only ids 1 to 3 exist in this list, so 96 to 99 name no channel.
    c.output (a, ChannelId (99)); // a deleted channel
    c.output (bus, master);
    c.send (a, bus);
    c.send (a, bus);
    c.send (a, ChannelId (98));
    c.insert (bus, 0, ChannelId (97));
    c[a].midi.source = ChannelId (96);

    const auto entries = buildPlanEntries (c.list);
    ASSERT_EQ (entries.channels.size(), 3u);
    const auto& e = entryOf (entries, a);
    EXPECT_EQ (e.outputChannel, -1);
    EXPECT_EQ (e.outputHardware, -1);
    // Of the three sends the two equal ones both stay, and only the one to the missing channel is
    // dropped.
    EXPECT_EQ (e.sends.size(), 2u);
    EXPECT_EQ (e.midiSource, -1);
    // A MIDI source that cannot be found does not make the channel ask for a buffer.
    EXPECT_FALSE (e.needsMidi);
    // The insert itself stays in the plan; only its sidechain is switched off.
    EXPECT_FALSE (entryOf (entries, bus).inserts[0].sidechainEnabled);
}

} // namespace kestrava
