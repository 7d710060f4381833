/*
 * Drives a Mixer through its own setters and checks what each call leaves behind: the model's
 * fields, the number of plans handed to the sink and the number of change callbacks. Most tests
 * read these counts from a CapturingMixer before and after a call, so a refused edit, or one that
 * alters nothing, shows as an unchanged count. For refusals, describe turns the model into text
 * that is compared before and after, and connect lets one table of cases run over five kinds of
 * routing edge. Some tests render the resulting plan through an OfflineDevice; one of them does so
 * on a second thread, with a RenderPlanMailbox passing plans across.
 */
#include "mixer/Mixer.h"

#include "engine/RenderPlanMailbox.h"
#include "mixer/PlanEntries.h"

#include "MixerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <thread>

namespace kestrava
{

using test::CapturingMixer;
using test::GainInsert;
using test::LatencyInsert;
using test::OfflineDevice;

namespace
{
    /** Everything of the model a refused change must leave alone, as text. */
    std::string describe (const Mixer& mixer)
    {
        // Gains and solo flags live under rt and are not written, so equal texts say nothing about
        // them; tests that care read them separately.
        std::ostringstream out;
        for (const auto& c : mixer.channels)
        {
            // One line per channel, in the order of mixer.channels, so a channel that moved
            // changes the text as much as one that was edited.
            out << c.id.value << ' ' << (int) c.kind << ' ' << c.name << " in " << (int) c.input.type << ','
                << c.input.first << " midi " << c.midi.enabled << ',' << c.midi.channel << ',' << c.midi.source.value
                << " out " << (int) c.output.type << ',' << c.output.first << ',' << c.output.channel.value << " ins";
            for (const auto& slot : c.inserts)
            {
                // Slots follow in chain order as id/sidechain, each with its aux routes. Slot 3
                // keyed by channel 2, with aux output 0 going to channel 5, reads " 3/2>0:5".
                out << ' ' << slot.id.value << '/' << slot.sidechainSource.value;
                for (const auto& route : slot.auxRoutes)
                    out << '>' << route.auxIndex << ':' << route.target.value;
            }
            out << " sends";
            for (const auto& send : c.sends)
                out << ' ' << send.id << ':' << send.target.value;
            out << '\n';
        }
        return out.str();
    }

    // The ways one channel can feed another. A new enumerator needs a case in edgeName and in
    // connect, and a place in the list that oneCycleRuleForEveryKindOfEdge loops over, or it goes
    // untested.
    enum class Edge { output, send, auxRoute, sidechain, midi };

    const char* edgeName (Edge edge)
    {
        switch (edge)
        {
            case Edge::output:    return "output";
            case Edge::send:      return "send";
            case Edge::auxRoute:  return "aux route";
            case Edge::sidechain: return "sidechain";
            case Edge::midi:      return "midi";
        }
        return "";
    }

    /** Adds one edge src -> dst of the given kind through the Mixer's own setter. Every
        channel is given one insert first, so that aux routes and sidechains have a slot. */
    bool connect (Mixer& mixer, Edge edge, ChannelId src, ChannelId dst)
    {
        // For an absent channel, or one without inserts, this yields a slot id that no channel
        // here holds. The setter then gets to refuse the call itself, where reading the front of
        // an empty chain would be undefined.
        auto slotOf = [&mixer] (ChannelId id)
        {
            const auto* channel = mixer.findChannel (id);
            return channel != nullptr && ! channel->inserts.empty() ? channel->inserts.front().id : SlotId (999);
        };

        switch (edge)
        {
            case Edge::output:    return mixer.setOutput (src, { OutputType::channel, 0, dst });
            // addSend answers with the new send's id and keeps 0 for a refusal, so the comparison
            // turns it into the same true or false the other setters give.
            case Edge::send:      return mixer.addSend (src, dst) != 0;
            case Edge::auxRoute:  return mixer.setInsertAuxRoute (src, slotOf (src), 0, dst);
            // Sidechain and MIDI links are stored at the receiving end. The call therefore names
            // dst as the channel to change and passes src as the value, the reverse of the three
            // cases above.
            case Edge::sidechain: return mixer.setInsertSidechain (dst, slotOf (dst), src);
            case Edge::midi:
            {
                ChannelMidi midi;
                midi.source = src;
                return mixer.setMidi (dst, midi);
            }
        }
        return false;
    }
}

// One plan has already been published by the time the fixture is ready, while the change count
// still stands at 0. That is why other tests take the plan count first and compare against it.
TEST (Mixer, freshMixerHoldsOnlyTheMasterAndHasPublishedOnePlan)
{
    CapturingMixer m;
    ASSERT_EQ (m.mixer.channels.size(), 1u);
    const auto& master = m.mixer.channels.front();
    EXPECT_EQ (master.id, ChannelId (1));
    EXPECT_EQ (m.mixer.masterId, ChannelId (1));
    EXPECT_EQ (master.kind, ChannelKind::master);
    EXPECT_EQ (master.name, "MASTER");
    EXPECT_EQ (master.output.type, OutputType::hardware);
    EXPECT_EQ (master.output.first, 0);
    EXPECT_NE (master.rt, nullptr);
    EXPECT_EQ (m.plans, 1);
    ASSERT_NE (m.latest, nullptr);
    EXPECT_EQ (m.plan().getNumChannels(), 1);
}

TEST (Mixer, defaultNamesCountPerKindAndSkipNamesInUse)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto b = mixer.addChannel (ChannelKind::input);
    // The first two inputs took CHAN 1 and CHAN 2, so the next number is 3. This rename occupies
    // it, and the third input goes on to CHAN 4. CHAN 2 is free again by then but is not handed
    // out a second time.
    mixer.findChannel (b)->name = "CHAN 3"; // renamed by hand
    const auto c = mixer.addChannel (ChannelKind::input);
    const auto bus = mixer.addChannel (ChannelKind::bus);
    // A channel that brings its own name uses up no number, so the unnamed group after it is still
    // GROUP 1.
    const auto group = mixer.addChannel (ChannelKind::group, "Drums");
    const auto group2 = mixer.addChannel (ChannelKind::group);

    EXPECT_EQ (mixer.findChannel (a)->name, "CHAN 1");
    EXPECT_EQ (mixer.findChannel (c)->name, "CHAN 4");
    EXPECT_EQ (mixer.findChannel (bus)->name, "BUS 1");
    EXPECT_EQ (mixer.findChannel (group)->name, "Drums");
    EXPECT_EQ (mixer.findChannel (group2)->name, "GROUP 1");
    EXPECT_EQ (mixer.defaultChannelName (ChannelKind::master), "MASTER");

    // New channels go before the master, routed to it, with fresh ids.
    ASSERT_EQ (mixer.channels.size(), 7u);
    EXPECT_EQ (mixer.channels.back().id, mixer.masterId);
    EXPECT_EQ (mixer.channels.front().id, a);
    // The bound stops one short of the end because the master sits there. The master holds id 1,
    // so the channel at index 0 has id 2 and the one at index 5 has id 7.
    for (size_t i = 0; i + 1 < mixer.channels.size(); ++i)
    {
        EXPECT_EQ (mixer.channels[i].output.type, OutputType::channel);
        EXPECT_EQ (mixer.channels[i].output.channel, mixer.masterId);
        EXPECT_EQ (mixer.channels[i].id.value, (int) i + 2);
    }
}

// The refusal is a default-constructed ChannelId, and neither the channel list nor the plan count
// moves.
TEST (Mixer, addChannelRefusesASecondMaster)
{
    CapturingMixer m;
    EXPECT_EQ (m.mixer.addChannel (ChannelKind::master), ChannelId());
    EXPECT_EQ (m.mixer.channels.size(), 1u);
    EXPECT_EQ (m.plans, 1);
}

TEST (Mixer, addChannelRefusesEveryKindBeyondTheLimitUntilAChannelGoes)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    {
        // The batch folds the additions into one rebuild; without it each of them would build a
        // plan for an ever larger mixer. It closes before the checks below so that they see a
        // finished state.
        const Mixer::ScopedBatch batch (mixer);
        // Starting at 1 leaves the mixer one channel short of the limit, which counts the channels
        // besides the master. The next addition reaches the limit exactly and must still succeed.
        for (int i = 1; i < Mixer::maxChannels; ++i)
            ASSERT_TRUE (mixer.addChannel (ChannelKind::bus).isValid()) << i;
    }
    EXPECT_FALSE (mixer.isFull());
    const auto last = mixer.addChannel (ChannelKind::input);
    ASSERT_TRUE (last.isValid()) << "the limit itself is allowed";
    ASSERT_EQ (mixer.channels.size(), (size_t) Mixer::maxChannels + 1) << "the master comes on top";
    EXPECT_TRUE (mixer.isFull());

    const auto model = describe (mixer);
    const auto plans = m.plans;
    const auto changes = m.changes;
    // The id and name counters are not part of describe, so they are read on their own. A refusal
    // that came after taking an id or a number would leave the model equal and still show up here.
    const auto nextId = mixer.nextChannelId.load();
    const auto busNames = mixer.busNameCounter;
    // Each kind is tried without and with a name, since the call without one is the one that could
    // advance a name counter before refusing.
    for (const auto kind : { ChannelKind::input, ChannelKind::bus, ChannelKind::group })
    {
        EXPECT_EQ (mixer.addChannel (kind), ChannelId()) << (int) kind;
        EXPECT_EQ (mixer.addChannel (kind, "Inca unul"), ChannelId()) << (int) kind;
    }
    EXPECT_EQ (describe (mixer), model);
    EXPECT_EQ (m.plans, plans);
    EXPECT_EQ (m.changes, changes);
    EXPECT_EQ (mixer.nextChannelId.load(), nextId) << "a refused channel takes no id";
    EXPECT_EQ (mixer.busNameCounter, busNames) << "nor a default name";

    // One channel gone makes room for one.
    ASSERT_TRUE (mixer.removeChannel (last));
    EXPECT_TRUE (mixer.addChannel (ChannelKind::group).isValid());
    EXPECT_FALSE (mixer.addChannel (ChannelKind::group).isValid());
}

// An edge from src to dst must be refused when dst already leads to src, whatever kinds of edge
// lie between. Five kinds of edge times seven shapes gives 35 cases, and in each the setter and
// canRoute have to agree.
TEST (Mixer, oneCycleRuleForEveryKindOfEdge)
{
    // How src and dst stand to each other before the attempt that must fail. For indirect, a to b
    // and b to x already exist and x to a is tried, which would close a loop of three.
    enum class Shape { self, direct, indirect, masterAsSource, absentSource, absentTarget, acrossKinds };
    struct Case { const char* name; Shape shape; };
    const Case cases[] = {
        { "self", Shape::self },
        { "direct", Shape::direct },
        { "indirect", Shape::indirect },
        { "master as source", Shape::masterAsSource },
        { "absent source", Shape::absentSource },
        { "absent target", Shape::absentTarget },
        { "back along an output", Shape::acrossKinds },
    };

    for (const auto edge : { Edge::output, Edge::send, Edge::auxRoute, Edge::sidechain, Edge::midi })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (edgeName (edge)) + ", " + c.name);
            // Each case gets a new mixer, because the edges put in as preparation would otherwise
            // change what the next case may connect.
            CapturingMixer m;
            auto& mixer = m.mixer;
            const auto a = mixer.addChannel (ChannelKind::input);
            const auto b = mixer.addChannel (ChannelKind::bus);
            const auto x = mixer.addChannel (ChannelKind::bus);
            for (const auto id : { a, b, x, mixer.masterId })
                ASSERT_TRUE (mixer.addInsert (id, std::make_shared<LatencyInsert> (0)).isValid());

            ChannelId src, dst;
            switch (c.shape)
            {
                case Shape::self:           src = a; dst = a; break;
                case Shape::direct:         ASSERT_TRUE (connect (mixer, edge, a, b)); src = b; dst = a; break;
                case Shape::indirect:       ASSERT_TRUE (connect (mixer, edge, a, b));
                                            ASSERT_TRUE (connect (mixer, edge, b, x)); src = x; dst = a; break;
                // A new channel's output goes to the master, so b already feeds it and an edge
                // from the master to b would close a loop.
                case Shape::masterAsSource: src = mixer.masterId; dst = b; break;
                case Shape::absentSource:   src = ChannelId (77); dst = b; break;
                case Shape::absentTarget:   src = a; dst = ChannelId (77); break;
                // The edge already present is an output whichever kind is being tried, so a check
                // that followed just one kind would miss the loop. When the kind tried is output
                // itself, this is the same as the direct shape.
                case Shape::acrossKinds:    ASSERT_TRUE (mixer.setOutput (a, { OutputType::channel, 0, b })); src = b; dst = a; break;
            }

            const auto before = describe (mixer);
            const auto plansBefore = m.plans;
            // Asks whether dst already leads to src. The answer itself is not asserted, as it
            // depends on the shape; what counts is that a refused edge leaves it the same.
            const auto reachBefore = mixer.isReachable (dst, src);
            EXPECT_FALSE (connect (mixer, edge, src, dst));
            EXPECT_EQ (describe (mixer), before);
            EXPECT_EQ (m.plans, plansBefore);
            EXPECT_EQ (mixer.isReachable (dst, src), reachBefore);
            // canRoute gives the verdict without changing the model, and it must match what the
            // setter just did, including for ids that name no channel.
            EXPECT_FALSE (mixer.canRoute (src, dst));

            // The same kind of edge between unconnected channels is taken.
            if (c.shape != Shape::direct && c.shape != Shape::indirect && c.shape != Shape::acrossKinds)
            {
                // In the four shapes left, nothing was connected beforehand beyond the default
                // outputs to the master, so b to x closes no loop. It also shows that the refusal
                // above was about that edge and not a setter that refuses whatever it is given.
                EXPECT_TRUE (connect (mixer, edge, b, x));
            }
        }
    }
}

TEST (Mixer, downstreamListsEveryEdgeInOrderWithDuplicates)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto b = mixer.addChannel (ChannelKind::bus);
    const auto c = mixer.addChannel (ChannelKind::bus);
    const auto slotA = mixer.addInsert (a, std::make_shared<LatencyInsert> (0));
    const auto slotC1 = mixer.addInsert (c, std::make_shared<LatencyInsert> (0));
    const auto slotC2 = mixer.addInsert (c, std::make_shared<LatencyInsert> (0));

    ASSERT_TRUE (mixer.setOutput (a, { OutputType::channel, 0, b }));
    ASSERT_NE (mixer.addSend (a, c), 0);
    ASSERT_NE (mixer.addSend (a, c), 0);
    ASSERT_TRUE (mixer.setInsertAuxRoute (a, slotA, 1, mixer.masterId));
    // These sidechains and the MIDI link below are held by c and b, not by a, so downstreamOf
    // cannot find them by looking at a alone.
    ASSERT_TRUE (mixer.setInsertSidechain (c, slotC1, a));
    ASSERT_TRUE (mixer.setInsertSidechain (c, slotC2, a));
    ChannelMidi midi;
    midi.source = a;
    ASSERT_TRUE (mixer.setMidi (b, midi));

    // The first four come from a itself: its output to b, two sends to c and the aux route to the
    // master. The last three are the links held by receivers: b's MIDI source, then c's two
    // sidechains, although the MIDI link was set last. Repeats stay in, so the length is a count
    // of edges and not of channels.
    const std::vector<int> expected { b.value, c.value, c.value, mixer.masterId.value, b.value, c.value, c.value };
    EXPECT_EQ (mixer.downstreamOf (a), expected);
    EXPECT_TRUE (mixer.downstreamOf (ChannelId (99)).empty());
}

TEST (Mixer, gainLawClampsAndIgnoresValuesThatAreNotFinite)
{
    struct Case { const char* name; float dB; float gain; float readBack; };
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    // The law is 10^(dB / 20), capped at +6 dB: 12 becomes 6 and gives 10^0.3, about 1.995. At
    // -100 the plain formula would give 0.00001, which the 1e-6 tolerance rejects, so silence has
    // to be a real 0. It reads back as -100 because the logarithm of 0 has no finite value.
    const Case cases[] = {
        { "unity", 0.0f, 1.0f, 0.0f },
        { "+12 is +6", 12.0f, std::pow (10.0f, 0.3f), 6.0f },
        { "-6", -6.0f, std::pow (10.0f, -0.3f), -6.0f },
        { "-100 is silence", -100.0f, 0.0f, -100.0f },
        { "below -100", -250.0f, 0.0f, -100.0f },
        { "NaN keeps the gain", nan, 0.5f, 20.0f * std::log10 (0.5f) },
        { "+inf keeps the gain", inf, 0.5f, 20.0f * std::log10 (0.5f) },
        { "-inf keeps the gain", -inf, 0.5f, 20.0f * std::log10 (0.5f) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CapturingMixer m;
        auto& mixer = m.mixer;
        const auto a = mixer.addChannel (ChannelKind::input);
        const auto b = mixer.addChannel (ChannelKind::bus);
        const auto send = mixer.addSend (a, b);
        auto& rt = *mixer.findChannel (a)->rt;
        auto& sendRt = *mixer.findChannel (a)->sends.front().rt;
        // A start value that no finite case expects, so both outcomes can be told apart. An
        // ignored NaN leaves 0.5, about -6.02 dB, while a true -6 dB gives 0.5012, well outside
        // the tolerance.
        rt.gain = 0.5f;
        sendRt.gain = 0.5f;
        const auto plans = m.plans;

        mixer.setGainDb (a, c.dB);
        // The result is true for NaN and the infinities too: it says that the send was found, not
        // that its gain moved.
        EXPECT_TRUE (mixer.setSendGainDb (a, send, c.dB));
        EXPECT_NEAR (rt.gain.load(), c.gain, 1e-6f);
        EXPECT_NEAR (sendRt.gain.load(), c.gain, 1e-6f);
        EXPECT_NEAR (mixer.getGainDb (a), c.readBack, 1e-4f);
        EXPECT_EQ (m.plans, plans); // gain needs no rebuild
    }

    CapturingMixer m;
    // An absent channel reads as silence, and the master, which has no sends, refuses the send
    // gain.
    EXPECT_EQ (m.mixer.getGainDb (ChannelId (42)), -100.0f);
    EXPECT_FALSE (m.mixer.setSendGainDb (m.mixer.masterId, 1, 0.0f));
}

TEST (Mixer, soloKeepsEverythingConnectedAudibleAlongEveryKindOfEdge)
{
    // a -> bus -> master; s feeds a's sidechain; k is a's MIDI source; a sends to fx;
    // a's aux route goes to aux; lone is connected to nothing but the master.
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto bus = mixer.addChannel (ChannelKind::bus);
    const auto s = mixer.addChannel (ChannelKind::input);
    const auto k = mixer.addChannel (ChannelKind::input);
    const auto fx = mixer.addChannel (ChannelKind::bus);
    const auto aux = mixer.addChannel (ChannelKind::bus);
    const auto lone = mixer.addChannel (ChannelKind::input);
    const auto slot = mixer.addInsert (a, std::make_shared<LatencyInsert> (0));

    ASSERT_TRUE (mixer.setOutput (a, { OutputType::channel, 0, bus }));
    ASSERT_TRUE (mixer.setInsertSidechain (a, slot, s));
    ChannelMidi midi;
    midi.source = k;
    ASSERT_TRUE (mixer.setMidi (a, midi));
    ASSERT_NE (mixer.addSend (a, fx), 0);
    ASSERT_TRUE (mixer.setInsertAuxRoute (a, slot, 0, aux));
    // Cutting the default outputs leaves each of these four tied to the rest by a single edge to
    // or from a. Whether they are heard then depends on that edge alone and not on a second way
    // through the master.
    for (const auto id : { s, k, fx, aux })
        ASSERT_TRUE (mixer.setOutput (id, { OutputType::none, 0, {} }));

    auto muted = [&mixer] (ChannelId id) { return mixer.findChannel (id)->rt->soloMuted.load(); };

    struct Case { const char* name; ChannelId soloed; std::vector<ChannelId> audible, silenced; };
    // Audible means the soloed channel, what feeds it and what it feeds, followed through several
    // steps. Soloing bus keeps a, and through a also s and k, but not fx and aux: a feeds them
    // too, yet they lie on no path through bus. The master is expected to stay audible even for
    // fx, which has no output here.
    const Case cases[] = {
        { "source channel", a, { a, bus, s, k, fx, aux, mixer.masterId }, { lone } },
        { "bus", bus, { a, bus, s, k, mixer.masterId }, { fx, aux, lone } },
        { "sidechain source", s, { s, a, bus, fx, aux, mixer.masterId }, { k, lone } },
        { "midi source", k, { k, a, bus, fx, aux, mixer.masterId }, { s, lone } },
        { "send target", fx, { fx, a, s, k, mixer.masterId }, { bus, aux, lone } },
        { "lone channel", lone, { lone, mixer.masterId }, { a, bus, s, k, fx, aux } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto plans = m.plans;
        mixer.setSolo (c.soloed, true);
        for (const auto id : c.audible)
            EXPECT_FALSE (muted (id)) << mixer.findChannel (id)->name;
        for (const auto id : c.silenced)
            EXPECT_TRUE (muted (id)) << mixer.findChannel (id)->name;
        // Cleared before the next case because solos add up. With none left, no channel may stay
        // muted, including those that were never soloed.
        mixer.setSolo (c.soloed, false);
        for (const auto& channel : mixer.channels)
            EXPECT_FALSE (channel.rt->soloMuted.load()) << channel.name;
        EXPECT_EQ (m.plans, plans); // solo needs no rebuild
    }

    // Soloing the master does nothing.
    mixer.setSolo (mixer.masterId, true);
    // The flag itself must stay false. Were it stored, it would count as an active solo and lone
    // could be silenced by it.
    EXPECT_FALSE (mixer.findChannel (mixer.masterId)->rt->solo.load());
    EXPECT_FALSE (muted (lone));
}

TEST (Mixer, removingAnInsertUpdatesTheSoloMutesItsEdgesHeld)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto s = mixer.addChannel (ChannelKind::input);
    const auto aux = mixer.addChannel (ChannelKind::bus);
    const auto slot = mixer.addInsert (a, std::make_shared<LatencyInsert> (0));
    ASSERT_TRUE (mixer.setInsertSidechain (a, slot, s));
    ASSERT_TRUE (mixer.setInsertAuxRoute (a, slot, 0, aux));
    // Without an output of their own, s and aux hang on a through this one slot, so removing the
    // slot is enough to silence both.
    ASSERT_TRUE (mixer.setOutput (s, { OutputType::none, 0, {} }));
    ASSERT_TRUE (mixer.setOutput (aux, { OutputType::none, 0, {} }));

    mixer.setSolo (a, true);
    ASSERT_FALSE (mixer.findChannel (s)->rt->soloMuted.load());
    ASSERT_FALSE (mixer.findChannel (aux)->rt->soloMuted.load());

    const auto plans = m.plans;
    ASSERT_TRUE (mixer.removeInsert (a, slot));
    EXPECT_EQ (m.plans, plans + 1);
    // No solo call came in between, so removeInsert itself has to work the mutes out again once
    // the slot's sidechain and aux route are gone.
    EXPECT_TRUE (mixer.findChannel (s)->rt->soloMuted.load());
    EXPECT_TRUE (mixer.findChannel (aux)->rt->soloMuted.load());
    // The slot id names nothing after the first removal, so the second call is refused and must
    // not cost a plan.
    EXPECT_FALSE (mixer.removeInsert (a, slot));
    EXPECT_EQ (m.plans, plans + 1);
}

TEST (Mixer, removingAChannelRepairsEveryLinkToItWithOnePlan)
{
    // A group fed by two channels' outputs, a send and an aux route, and feeding a bus by a
    // send, a sidechain and a MIDI link. Channel a's input reaches the master only through it.
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto b = mixer.addChannel (ChannelKind::input);
    const auto c = mixer.addChannel (ChannelKind::input);
    const auto x = mixer.addChannel (ChannelKind::bus);
    const auto group = mixer.addChannel (ChannelKind::group);
    const auto apart = mixer.addChannel (ChannelKind::input);
    ASSERT_TRUE (mixer.setInput (a, { InputType::hardware, 0, false }));
    ASSERT_TRUE (mixer.setOutput (a, { OutputType::channel, 0, group }));
    ASSERT_TRUE (mixer.setOutput (b, { OutputType::channel, 0, group }));
    ASSERT_NE (mixer.addSend (c, group), 0);
    // Channel c gets a send and an aux route to x besides those to the group. The repair has to
    // pick out links by target, and one that cleared the whole list would be caught by these.
    const auto keptSend = mixer.addSend (c, x);
    const auto slot = mixer.addInsert (c, std::make_shared<LatencyInsert> (0));
    ASSERT_TRUE (mixer.setInsertAuxRoute (c, slot, 0, group));
    ASSERT_TRUE (mixer.setInsertAuxRoute (c, slot, 1, x));
    const auto xSlot = mixer.addInsert (x, std::make_shared<LatencyInsert> (0));
    ASSERT_TRUE (mixer.setInsertSidechain (x, xSlot, group));
    ChannelMidi midi;
    midi.enabled = true;
    midi.channel = 4;
    midi.source = group;
    ASSERT_TRUE (mixer.setMidi (x, midi));
    ASSERT_NE (mixer.addSend (group, x), 0);
    // With the group soloed, its removal must also lift the mutes that depended on it. apart has
    // no link to the group, so it is silenced now and shows the difference afterwards.
    mixer.setSolo (group, true);
    ASSERT_TRUE (mixer.findChannel (apart)->rt->soloMuted.load());

    const auto plans = m.plans, changes = m.changes;
    ASSERT_TRUE (mixer.removeChannel (group));
    // Outputs, sends, routes, the sidechain, the MIDI source and the solo mutes are all put right,
    // yet the sink and the change callback hear of it once.
    EXPECT_EQ (m.plans, plans + 1);
    EXPECT_EQ (m.changes, changes + 1);
    EXPECT_EQ (mixer.findChannel (group), nullptr);
    EXPECT_EQ (mixer.channels.back().id, mixer.masterId);

    // Channels that fed the group fall back to the master and not to no output, so they do not
    // drop out of the mix.
    for (const auto id : { a, b })
    {
        const auto& output = mixer.findChannel (id)->output;
        EXPECT_EQ (output.type, OutputType::channel);
        EXPECT_EQ (output.channel, mixer.masterId);
        EXPECT_EQ (output.first, 0);
    }
    const auto& cc = *mixer.findChannel (c);
    ASSERT_EQ (cc.sends.size(), 1u);
    EXPECT_EQ (cc.sends[0].id, keptSend);
    EXPECT_FALSE (mixer.findChannel (x)->inserts[0].sidechainSource.isValid());
    ASSERT_EQ (cc.inserts[0].auxRoutes.size(), 1u);
    EXPECT_EQ (cc.inserts[0].auxRoutes[0].target, x);
    const auto& xm = mixer.findChannel (x)->midi;
    EXPECT_FALSE (xm.source.isValid());
    EXPECT_TRUE (xm.enabled) << "only the source goes";
    EXPECT_EQ (xm.channel, 4);

    // The soloed group is gone: nothing is silenced any more.
    for (const auto& channel : mixer.channels)
        EXPECT_FALSE (channel.rt->soloMuted.load()) << channel.name;

    // The new plan plays a straight into the master.
    OfflineDevice device (1, 2, 256);
    // Of the channels left, a is the one given an input, so the master's sum is a's own constant.
    // At unity gain 0.25 goes in and 0.25 comes out, read at the last sample of the block.
    std::fill (device.inputStorage[0].begin(), device.inputStorage[0].end(), 0.25f);
    device.renderAll (m.plan(), 256, 256);
    EXPECT_FLOAT_EQ (device.outputStorage[0][255], 0.25f);

    // The master and ids that name nothing are refused without a plan.
    const auto before = describe (mixer);
    EXPECT_FALSE (mixer.removeChannel (mixer.masterId));
    EXPECT_FALSE (mixer.removeChannel (group));
    EXPECT_FALSE (mixer.removeChannel ({}));
    EXPECT_EQ (describe (mixer), before);
    EXPECT_EQ (m.plans, plans + 1);
}

TEST (Mixer, aBatchOfChangesGivesExactlyOnePlanAndOneChange)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto plans = m.plans;
    {
        // Batches nest. The end of inner leaves outer open, so the checks inside these braces
        // still expect the old counts, and the one plan comes when outer goes out of scope.
        Mixer::ScopedBatch outer (mixer);
        ChannelId last;
        {
            Mixer::ScopedBatch inner (mixer);
            for (int i = 0; i < 5; ++i)
                last = mixer.addChannel (ChannelKind::input);
        }
        EXPECT_EQ (m.plans, plans);
        // The value runs true, false, true, false, true, so each call after the first is a real
        // change that would rebuild outside a batch.
        for (int i = 0; i < 5; ++i)
            mixer.setMidiToDevices (last, i % 2 == 0);
        // Even an explicit rebuild is put off while a batch is open and leaves just rebuildPending
        // set, which the end of the outer batch turns into the plan.
        mixer.rebuildPlan();
        EXPECT_EQ (m.plans, plans);
        EXPECT_EQ (m.changes, 0);
        EXPECT_TRUE (mixer.rebuildPending);
    }
    EXPECT_EQ (m.plans, plans + 1);
    EXPECT_EQ (m.changes, 1);
    EXPECT_FALSE (mixer.rebuildPending);
    EXPECT_EQ (m.plan().getNumChannels(), 6);

    // A batch that asks for nothing gives nothing.
    {
        // A gain change asks for no rebuild, so nothing is pending when this batch closes and the
        // count stands still.
        Mixer::ScopedBatch quiet (mixer);
        mixer.setGainDb (mixer.masterId, -3.0f);
    }
    EXPECT_EQ (m.plans, plans + 1);
}

TEST (Mixer, settersRefuseBadValuesAndSkipRebuildsWithoutChange)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto bus = mixer.addChannel (ChannelKind::bus);
    // Holds the plan count expected so far. Writing ++plans marks a call that must rebuild, and
    // reading m.plans again steps over calls whose count is not being tested.
    auto plans = m.plans;

    // Inputs: input channels only, hardware needs first >= 0, no change no rebuild.
    EXPECT_FALSE (mixer.setInput (bus, { InputType::hardware, 0, true }));
    EXPECT_FALSE (mixer.setInput (a, { InputType::hardware, -1, true }));
    // This matches what a new input channel already has. The result is true because the request
    // holds afterwards; whether anything changed shows in the plan count alone.
    EXPECT_TRUE (mixer.setInput (a, { InputType::none, 0, true }));
    EXPECT_EQ (m.plans, plans);
    EXPECT_TRUE (mixer.setInput (a, { InputType::hardware, 3, false }));
    EXPECT_EQ (m.plans, ++plans);

    // MIDI channel is clamped and written back.
    ChannelMidi midi;
    midi.enabled = true;
    midi.channel = 20;
    EXPECT_TRUE (mixer.setMidi (a, midi));
    EXPECT_EQ (midi.channel, 16);
    EXPECT_EQ (mixer.findChannel (a)->midi.channel, 16);
    midi.channel = -3;
    EXPECT_TRUE (mixer.setMidi (a, midi));
    EXPECT_EQ (midi.channel, 0);
    EXPECT_EQ (mixer.findChannel (a)->midi.channel, 0);
    // midi was written back as 0, the same as the model now holds, so repeating the call changes
    // nothing. Had it kept -3, this would test the clamp again and not the comparison.
    plans = m.plans;
    EXPECT_TRUE (mixer.setMidi (a, midi));
    EXPECT_EQ (m.plans, plans);
    EXPECT_FALSE (mixer.setMidi (ChannelId (50), midi));

    // Outputs.
    EXPECT_FALSE (mixer.setOutput (a, { OutputType::hardware, -2, {} }));
    EXPECT_FALSE (mixer.setOutput (mixer.masterId, { OutputType::channel, 0, bus }));
    // The master is already the output of a new channel, so this is accepted without a rebuild.
    EXPECT_TRUE (mixer.setOutput (a, { OutputType::channel, 0, mixer.masterId }));
    EXPECT_EQ (m.plans, plans);
    EXPECT_TRUE (mixer.setOutput (a, { OutputType::hardware, 4, {} }));
    EXPECT_EQ (m.plans, ++plans);

    // Aux routes: removing none is a no-op, a refused replacement keeps the old route.
    const auto slot = mixer.addInsert (bus, std::make_shared<LatencyInsert> (0));
    plans = m.plans;
    // An empty target means removal, and taking away a route that was never there succeeds. A
    // negative aux index is refused.
    EXPECT_TRUE (mixer.setInsertAuxRoute (bus, slot, 2, {}));
    EXPECT_FALSE (mixer.setInsertAuxRoute (bus, slot, -1, a));
    EXPECT_EQ (m.plans, plans);
    ASSERT_TRUE (mixer.setOutput (a, { OutputType::channel, 0, bus }));
    const auto other = mixer.addChannel (ChannelKind::bus);
    ASSERT_TRUE (mixer.setInsertAuxRoute (bus, slot, 2, other));
    plans = m.plans;
    EXPECT_TRUE (mixer.setInsertAuxRoute (bus, slot, 2, other));
    EXPECT_FALSE (mixer.setInsertAuxRoute (bus, slot, 2, a)); // a feeds bus
    EXPECT_EQ (m.plans, plans);
    ASSERT_EQ (mixer.findChannel (bus)->inserts.front().auxRoutes.size(), 1u);
    EXPECT_EQ (mixer.findChannel (bus)->inserts.front().auxRoutes.front().target, other);
    EXPECT_TRUE (mixer.setInsertAuxRoute (bus, slot, 2, {}));
    EXPECT_TRUE (mixer.findChannel (bus)->inserts.front().auxRoutes.empty());
}

TEST (Mixer, insertsMoveWithinTheChainAndSendsComeAndGo)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto b = mixer.addChannel (ChannelKind::bus);
    const auto s1 = mixer.addInsert (a, std::make_shared<LatencyInsert> (1));
    const auto s2 = mixer.addInsert (a, std::make_shared<LatencyInsert> (2));
    // The last argument is the position in the chain. At 0 the insert goes in front of the two
    // that were appended before it.
    const auto s0 = mixer.addInsert (a, std::make_shared<LatencyInsert> (3), 0);

    auto order = [&] { std::vector<int> ids; for (const auto& s : mixer.findChannel (a)->inserts) ids.push_back (s.id.value); return ids; };
    EXPECT_EQ (order(), (std::vector<int> { s0.value, s1.value, s2.value }));

    auto plans = m.plans;
    // Positions past either end are clamped: 99 puts the slot last and -4 puts it first.
    EXPECT_TRUE (mixer.moveInsert (a, s0, 99));
    EXPECT_EQ (order(), (std::vector<int> { s1.value, s2.value, s0.value }));
    EXPECT_TRUE (mixer.moveInsert (a, s0, -4));
    EXPECT_EQ (order(), (std::vector<int> { s0.value, s1.value, s2.value }));
    EXPECT_TRUE (mixer.moveInsert (a, s0, 0)); // rebuilds even without a change
    EXPECT_EQ (m.plans, plans + 3);
    // A slot is looked up in the named channel alone, so s0 is as unknown to b as an id that
    // exists nowhere.
    EXPECT_FALSE (mixer.moveInsert (a, SlotId (77), 0));
    EXPECT_FALSE (mixer.moveInsert (b, s0, 0));

    const auto send1 = mixer.addSend (a, b);
    const auto send2 = mixer.addSend (a, b);
    // Two sends to the same target are allowed and differ by id. removeSend therefore takes the
    // id, and the second send must survive the removal of the first.
    EXPECT_NE (send1, send2);
    EXPECT_EQ (mixer.findChannel (a)->sends.size(), 2u);
    EXPECT_EQ (mixer.addSend (a, a), 0);
    EXPECT_EQ (mixer.addSend (b, a), 0); // a already feeds b
    plans = m.plans;
    EXPECT_TRUE (mixer.removeSend (a, send1));
    EXPECT_FALSE (mixer.removeSend (a, send1));
    EXPECT_EQ (m.plans, plans + 1);
    ASSERT_EQ (mixer.findChannel (a)->sends.size(), 1u);
    EXPECT_EQ (mixer.findChannel (a)->sends.front().id, send2);
}

TEST (Mixer, rebuildPublishesThePlanLatencyAndClampsAbsurdInsertLatency)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    auto insert = std::make_shared<LatencyInsert> (300);
    mixer.addInsert (a, insert);
    EXPECT_EQ (mixer.planLatency, 300);

    // A plug-in reporting nonsense must not make the plan allocate gigabytes.
    insert->latency = 100000000;
    mixer.rebuildPlan();
    // The cap builds here because the mixer has no other input that would have to wait for this
    // one. With twenty more channels, as in a later test, the same report is refused for the
    // memory it needs.
    EXPECT_EQ (mixer.planLatency, maxInsertLatency);
    EXPECT_TRUE (mixer.planError.empty());
    ASSERT_NE (m.latest, nullptr);

    insert->latency = -5;
    mixer.rebuildPlan();
    // A negative report counts as no latency.
    EXPECT_EQ (mixer.planLatency, 0);

    // Without a sink there is no plan, but the latency and the change callback still come.
    insert->latency = 64;
    const auto plans = m.plans;
    const auto changes = m.changes;
    // The sink can be taken away while the mixer is in use, and rebuildPlan has to cope with that
    // and still measure the latency.
    mixer.planSink = nullptr;
    mixer.rebuildPlan();
    EXPECT_EQ (m.plans, plans);
    EXPECT_EQ (m.changes, changes + 1);
    EXPECT_EQ (mixer.planLatency, 64);
}

namespace
{
    /** Stands in for a rebuild that runs out of memory part-way. */
    class ExhaustingInsert final : public InsertProcessor
    {
    public:
        void process (float* const*, int, int, const InsertContext&) override {}
        // Rebuilding asks each insert for its latency, so throwing here breaks a rebuild off after
        // it has begun. Until the flag is set, the insert reports an ordinary 10 samples.
        int latencySamples() const override
        {
            if (exhausted)
                throw std::bad_alloc();
            return 10;
        }
        float* const* auxOutput (int) override { return nullptr; }

        // Switched by the test between rebuilds, so that a good plan exists before the failure and
        // can be built again after it.
        bool exhausted = false;
    };
}

TEST (Mixer, aRebuildThatRunsOutOfMemoryKeepsTheRunningPlanAndSaysSo)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    auto insert = std::make_shared<ExhaustingInsert>();
    mixer.addInsert (a, insert);
    ASSERT_EQ (mixer.planLatency, 10);
    const auto plans = m.plans;
    const auto changes = m.changes;
    // Kept to compare identity: the same address later shows that the plan was not replaced.
    const auto* running = m.latest.get();

    insert->exhausted = true;
    // The channel enters the model although its plan cannot be built, and the exception must not
    // leave this call. The last check shows it: the plan built later has 3 channels, the master, a
    // and this one.
    mixer.addChannel (ChannelKind::bus);
    EXPECT_EQ (m.plans, plans);
    EXPECT_EQ (m.latest.get(), running);
    EXPECT_EQ (mixer.planLatency, 10);
    EXPECT_FALSE (mixer.planError.empty());
    EXPECT_EQ (m.changes, changes + 1);
    // The failed request does not stay pending, so the mixer keeps no retry of its own and the
    // next plan comes from the explicit rebuild below.
    EXPECT_FALSE (mixer.rebuildPending);

    insert->exhausted = false;
    mixer.rebuildPlan();
    EXPECT_EQ (m.plans, plans + 1);
    EXPECT_TRUE (mixer.planError.empty());
    EXPECT_EQ (m.plan().getNumChannels(), 3);
}

TEST (Mixer, aCompensatedPathPlaysOnWithoutAGapThroughEditsElsewhere)
{
    // A steady sine from input a reaches the master directly and through a send and bus x,
    // both delayed by 512 samples to meet channel b's plug-in latency. Ten edits that change
    // neither path rebuild the plan while another thread renders it, as the audio thread would.
    RenderPlanMailbox mailbox;
    // The sink keeps a reference to the mailbox. The mailbox is declared first and so is destroyed
    // last, after the mixer that publishes into it.
    Mixer mixer ([&mailbox] (std::unique_ptr<RenderPlan> plan) { mailbox.publish (std::move (plan)); });
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto b = mixer.addChannel (ChannelKind::input);
    const auto x = mixer.addChannel (ChannelKind::bus);
    ASSERT_TRUE (mixer.setInput (a, { InputType::hardware, 0, false }));
    ASSERT_NE (mixer.addSend (a, x), 0);
    mixer.addInsert (b, std::make_shared<LatencyInsert> (512));
    ASSERT_EQ (mixer.planLatency, 512);

    ChannelId y, group;
    int send = 0;
    // The order matters: later edits use the y and send that earlier ones fill in through the
    // captured references. Each returns whether it was accepted, as a refused edit might rebuild
    // nothing and leave its phase untested.
    const std::function<bool()> edits[] {
        [&] { y = mixer.addChannel (ChannelKind::bus); return y.isValid(); },
        [&] { send = mixer.addSend (b, y); return send != 0; },
        [&] { return mixer.setOutput (y, { OutputType::hardware, 2, {} }); },
        [&] { ChannelMidi midi; midi.enabled = true; return mixer.setMidi (b, midi); },
        [&] { return mixer.setMidiToDevices (b, true); },
        [&] { return mixer.addInsert (y, std::make_shared<GainInsert> (0.5f)).isValid(); },
        [&] { return mixer.setInsertSidechain (y, mixer.findChannel (y)->inserts.front().id, b); },
        [&] { return mixer.removeSend (b, send); },
        [&] { group = mixer.addChannel (ChannelKind::group); return group.isValid(); },
        [&] { mixer.rebuildPlan(); return true; }, // as a plug-in's latency report does
    };

    // Ten edits and one closing phase of 20 blocks each make 220 blocks, or 56320 samples. The
    // closing phase lets the last edit's plan play for a while as well.
    constexpr int blockSize = 256, blocksPerEdit = 20;
    constexpr int numBlocks = blocksPerEdit * ((int) std::size (edits) + 1);
    constexpr int total = numBlocks * blockSize, latency = 512;
    // Four outputs give y's hardware output 2 a place of its own, away from output 0, which is
    // compared at the end.
    OfflineDevice device (1, 4, total);
    // One period is about 109 samples, so a line that restarted or shifted would differ from the
    // expected wave, which a constant signal might hide.
    for (int i = 0; i < total; ++i)
        device.inputStorage[0][(size_t) i] = 0.25f * std::sin ((float) i * 0.0575f);

    // The two counters keep the threads in step: this thread raises granted, the audio thread
    // raises rendered. Neither block counter is touched by both sides, so release on the store and
    // acquire on the load are enough.
    std::atomic<int> granted { 0 }, rendered { 0 };
    std::thread audio ([&]
    {
        // No increment in the header, because a turn that just waits for more granted blocks must
        // not skip one.
        for (int block = 0; block < numBlocks;)
        {
            if (block >= granted.load (std::memory_order_acquire))
            {
                std::this_thread::yield();
                continue;
            }
            // Asked for before each block, so a new plan takes over at a block boundary. The block
            // is counted even if there is no plan, so the other thread's wait below still ends.
            if (auto* plan = mailbox.takePending())
                device.renderBlock (*plan, block * blockSize, blockSize);
            rendered.store (++block, std::memory_order_release);
            // Paced like a device, so that the next plan is built while this one renders.
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    for (int phase = 0; phase <= (int) std::size (edits); ++phase)
    {
        // The edit's plan is built while the blocks granted before it render.
        granted.store ((phase + 1) * blocksPerEdit, std::memory_order_release);
        // The last phase has no edit left and just lets its blocks play.
        if (phase < (int) std::size (edits))
        {
            EXPECT_TRUE (edits[phase]()) << "edit " << phase;
        }
        // Waiting for the whole phase keeps the edits 20 blocks apart, so each plan gets rendered
        // before the next edit replaces it.
        while (rendered.load (std::memory_order_acquire) < (phase + 1) * blocksPerEdit)
            std::this_thread::yield();
    }
    // The thread must have ended before retired plans are collected and the output is read, since
    // it uses both while it runs.
    audio.join();
    mailbox.collectRetired();
    EXPECT_TRUE (mixer.planError.empty());
    EXPECT_EQ (mixer.planLatency, latency);

    // Both paths, all the way through: no stretch of silence where a line started afresh.
    const auto& out = device.outputStorage[0];
    for (int i = 0; i < total; ++i)
    {
        // The first 512 samples are silent while the delay lines fill. After that the direct path
        // and the one through x arrive together at unity, which doubles the input: sample 1000
        // must be twice input sample 488. Channel b has no input and adds nothing.
        const auto expected = i < latency ? 0.0f : 2.0f * device.inputStorage[0][(size_t) (i - latency)];
        ASSERT_NEAR (out[(size_t) i], expected, 1e-6f) << "sample " << i << ", block " << i / blockSize;
    }
}

TEST (Mixer, aPlanWhoseDelayLinesWouldPassTheMemoryBoundKeepsTheRunningOne)
{
    // One plug-in reporting an absurd latency: each of the other twenty channels would need a
    // line of 16 MiB to wait for it.
    CapturingMixer m;
    auto& mixer = m.mixer;
    // Starts at a modest 100 samples so that a good plan is running, which the failed rebuild then
    // has to leave in place.
    auto absurd = std::make_shared<LatencyInsert> (100);
    mixer.addInsert (mixer.addChannel (ChannelKind::input), absurd);
    for (int i = 0; i < 20; ++i)
        mixer.addChannel (ChannelKind::input);
    ASSERT_TRUE (mixer.planError.empty());
    const auto plans = m.plans;
    const auto changes = m.changes;
    const auto* running = m.latest.get();

    absurd->latency = 100000000;
    mixer.rebuildPlan();
    EXPECT_EQ (m.plans, plans);
    EXPECT_EQ (m.latest.get(), running);
    EXPECT_EQ (mixer.planLatency, 100) << "still the running plan's";
    // Compared word for word, so a change to the message in the mixer has to be made here too.
    EXPECT_EQ (mixer.planError,
               "Planul audio nu a putut fi construit: compensarea latentei ar cere prea multa memorie. Ramane planul anterior.");
    EXPECT_EQ (m.changes, changes + 1) << "the strips hear of it";

    // A latency the bound allows builds again.
    absurd->latency = 48000;
    // The comparison is with the running plan's 100, not with the report that failed, so 48000
    // counts as a change and the rebuild also clears the error.
    mixer.rebuildPlanIfLatencyChanged();
    EXPECT_EQ (m.plans, plans + 1);
    EXPECT_TRUE (mixer.planError.empty());
    EXPECT_EQ (mixer.planLatency, 48000);
}

TEST (Mixer, aLatencyReportRebuildsOnlyWhenTheCompensationWouldChange)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    auto insert = std::make_shared<LatencyInsert> (256);
    mixer.addInsert (a, insert);
    const auto plans = m.plans;

    // Nothing moved since the insert was added, so the call must end without a plan.
    mixer.rebuildPlanIfLatencyChanged();
    EXPECT_EQ (m.plans, plans) << "the plan already compensates 256";

    insert->latency = 300;
    mixer.rebuildPlanIfLatencyChanged();
    EXPECT_EQ (m.plans, plans + 1);
    EXPECT_EQ (mixer.planLatency, 300);

    // Beyond the cap and below 0 count as the cap and 0, as the compensation takes them.
    for (const auto reported : { maxInsertLatency + 5, maxInsertLatency + 9, -5, 0 })
    {
        SCOPED_TRACE (reported);
        const auto before = m.plans;
        const auto compensatedBefore = mixer.planLatency;
        insert->latency = reported;
        mixer.rebuildPlanIfLatencyChanged();
        // From 300, the first report lands on the cap and rebuilds; the second is clamped to the
        // same cap and does not. Then -5 becomes 0 and rebuilds, and a plain 0 changes nothing.
        const auto compensated = std::clamp (reported, 0, maxInsertLatency);
        EXPECT_EQ (m.plans, before + (compensated != compensatedBefore ? 1 : 0));
    }

    // Inside a batch the check defers like any rebuild.
    insert->latency = 128;
    {
        Mixer::ScopedBatch batch (mixer);
        mixer.rebuildPlanIfLatencyChanged();
        EXPECT_TRUE (mixer.rebuildPending);
    }
    // The plan now compensates 0, so 128 is a change. It is taken up when the batch closes, just
    // before this line.
    EXPECT_EQ (mixer.planLatency, 128);
}

} // namespace kestrava
