/*
 * Turns a list of mixer channels into the entries a MixerPlan is constructed from, with every
 * delay already worked out. buildPlanEntries sorts the channels over a RoutingGraph, then walks
 * that order to add up latencies and again to write the entries, since a connection's delay is
 * known only when the latencies at both its ends are final. Until the last walk channels are named
 * by list position, and position translates these to the plan indices the entries carry.
 * delayMemoryOf needs finished entries alone, so the memory is known before a delay line is
 * allocated.
 */
#include "mixer/PlanEntries.h"

#include "mixer/DelayLine.h"
#include "mixer/RoutingGraph.h"

#include <algorithm>

namespace kestrava
{

int compensatedLatency (const InsertProcessor* processor)
{
    // A slot without a processor adds no latency.
    const auto reported = processor != nullptr ? processor->latencySamples() : 0;
    return std::clamp (reported, 0, maxInsertLatency);
}

std::size_t delayMemoryOf (const std::vector<PlanChannel>& entries)
{
    std::size_t bytes = 0;
    const auto add = [&bytes] (int delay)
    {
        // A delay of 0 gets no line and so costs nothing. The factor 2 is for the two sides of a
        // stereo line.
        if (delay > 0)
            bytes += 2 * sizeof (float) * (std::size_t) DelayLine::capacityFor (std::min (delay, maxPathLatency));
    };

    // The lines a plan makes: its constructor drops connections that hand-made entries may
    // get wrong, which this count does not, so it errs on the large side only.
    for (const auto& entry : entries)
    {
        // buildPlanEntries sets inputDelay on every entry, so without this test channels that pick
        // up no input would be charged for a line.
        if (entry.kind == ChannelKind::input && entry.input.type != InputType::none)
            add (entry.inputDelay);
        for (const auto& insert : entry.inserts)
            for (const auto& route : insert.auxRoutes)
                add (route.delay);
        for (const auto& send : entry.sends)
            add (send.delay);
        for (const auto& feed : entry.sidechainFeeds)
            add (feed.delay);
        if (entry.outputChannel >= 0 || entry.outputHardware >= 0)
            add (entry.outputDelay);
    }
    return bytes;
}

namespace
{
    int clampedLatency (const InsertSlot& slot)
    {
        // Read once per rebuild: another thread may change it while we work.
        return compensatedLatency (slot.processor.get());
    }

    int addLatency (int a, int b) noexcept
    {
        // The sum cannot overflow: both terms are at most 2^21, so it stays within 2^22 before the
        // cap. A path already at the cap stays there however many inserts follow.
        return std::min (maxPathLatency, a + b);
    }

    int delayOf (int value) noexcept
    {
        // For a placed target raise has already made the difference 0 or more; the clamp keeps the
        // range certain for the delay lines.
        return std::clamp (value, 0, maxPathLatency);
    }

    struct Listener
    {
        // A list position, not a plan index; it goes through position when the feed is written.
        int channel;
        int insert;
    };
}

PlanEntries buildPlanEntries (const std::vector<Channel>& channels)
{
    const RoutingGraph graph (channels);
    const auto n = graph.size();

    //==============================================================================
    // Order: repeated passes in list order; a channel whose last feeder was just placed is
    // placed in the same pass. Whatever never frees up sits on or behind a cycle.
    std::vector<int> indegree ((size_t) n, 0);
    // Parallel edges count separately, for example two sends to one target. The placing loop walks
    // the same edge lists, so it takes off exactly what is added here.
    for (int i = 0; i < n; ++i)
        for (const auto target : graph.edgesFrom (i))
            ++indegree[(size_t) target];

    std::vector<int> order;
    order.reserve ((size_t) n);
    // The inverse of order: the plan index of each list position, staying -1 for a channel that is
    // never placed.
    std::vector<int> position ((size_t) n, -1);

    // With list 0, 1, 2 and one edge from 1 to 0, the first pass skips 0 and places 1 and 2, the
    // second places 0, and the third places nothing and ends the loop: the order is 1, 2, 0.
    for (bool placedAny = true; placedAny;)
    {
        placedAny = false;
        for (int i = 0; i < n; ++i)
        {
            if (position[(size_t) i] >= 0 || indegree[(size_t) i] != 0)
                continue;

            position[(size_t) i] = (int) order.size();
            order.push_back (i);
            placedAny = true;
            for (const auto target : graph.edgesFrom (i))
                --indegree[(size_t) target];
        }
    }

    // One test covers both an id that names no channel (-1) and a channel left out because of a
    // cycle.
    auto placed = [&] (int listPosition) { return listPosition >= 0 && position[(size_t) listPosition] >= 0; };

    //==============================================================================
    PlanEntries result;

    // Latencies, read once; the sidechain listeners of every source; who takes MIDI from whom.
    std::vector<std::vector<int>> latency ((size_t) n);
    std::vector<std::vector<Listener>> listeners ((size_t) n);
    std::vector<bool> isMidiSource ((size_t) n, false);

    // This must be complete before the compensation starts: a sidechain source needs the insert
    // latencies of its listener, whose own turn comes later.
    for (int j = 0; j < n; ++j)
    {
        const auto& channel = channels[(size_t) j];
        auto& latencies = latency[(size_t) j];
        latencies.reserve (channel.inserts.size());
        for (size_t k = 0; k < channel.inserts.size(); ++k)
        {
            latencies.push_back (clampedLatency (channel.inserts[k]));
            result.insertLatencies.emplace_back (channel.inserts[k].processor.get(), latencies.back());
            const auto source = graph.positionOf (channel.inserts[k].sidechainSource);
            if (source >= 0)
                listeners[(size_t) source].push_back ({ j, (int) k });
        }

        const auto midiSource = graph.positionOf (channel.midi.source);
        if (midiSource >= 0)
            isMidiSource[(size_t) midiSource] = true;
    }

    //==============================================================================
    // Latency compensation, in processing order: every target comes later, so its input
    // latency is final before its turn.
    std::vector<int> inLatency ((size_t) n, 0), outLatency ((size_t) n, 0);
    // after[g][k]: the latency at the output of insert k of channel g.
    std::vector<std::vector<int>> after ((size_t) n);

    // The slowest arrival decides a channel's input latency. Values for channels that were not
    // placed are stored too, but never read.
    auto raise = [&] (int target, int value)
    {
        if (target >= 0)
            inLatency[(size_t) target] = std::max (inLatency[(size_t) target], value);
    };

    for (const auto g : order)
    {
        const auto& channel = channels[(size_t) g];
        auto m = inLatency[(size_t) g];
        auto& afterInsert = after[(size_t) g];
        afterInsert.reserve (channel.inserts.size());

        for (size_t k = 0; k < channel.inserts.size(); ++k)
        {
            m = addLatency (m, latency[(size_t) g][k]);
            afterInsert.push_back (m);
            // An auxiliary output leaves the chain after its own insert.
            for (const auto& route : channel.inserts[k].auxRoutes)
                raise (graph.positionOf (route.target), m);
        }

        outLatency[(size_t) g] = m;

        if (channel.output.type == OutputType::channel)
            raise (graph.positionOf (channel.output.channel), m);

        for (const auto& send : channel.sends)
            raise (graph.positionOf (send.target), m);

        // The main signal must not reach a listening insert before its sidechain signal.
        for (const auto& listener : listeners[(size_t) g])
        {
            // Example: this channel comes out at 1000 and the inserts before the listening one add
            // 300. The listener's input is raised to 700, so its main signal reaches that insert
            // at 1000 as well. If its input were already at 900, the main signal would arrive at
            // 1200 and the feed would get a delay of 200.
            int before = 0;
            for (int k = 0; k < listener.insert; ++k)
                before = addLatency (before, latency[(size_t) listener.channel][(size_t) k]);
            raise (listener.channel, m - before);
        }
    }

    // A loop of its own, because each hardware output delay below is measured against the final
    // maximum. With outputs at 0 and 512 samples, the first is delayed by 512 and the second by 0.
    for (const auto g : order)
        if (channels[(size_t) g].output.type == OutputType::hardware)
            result.planLatency = std::max (result.planLatency, outLatency[(size_t) g]);

    //==============================================================================
    auto latencyBeforeInsert = [&] (int channel, int insert)
    {
        // Valid for placed channels only: after stays empty for the others, so callers test placed
        // first.
        return insert == 0 ? inLatency[(size_t) channel] : after[(size_t) channel][(size_t) insert - 1];
    };

    result.channels.reserve (order.size());
    for (const auto g : order)
    {
        const auto& channel = channels[(size_t) g];
        const auto out = outLatency[(size_t) g];

        PlanChannel entry;
        entry.id = channel.id;
        entry.kind = channel.kind;
        entry.rt = channel.rt;
        entry.input = channel.input;
        // Holds the channel's own input back until the slowest signal from other channels has
        // arrived.
        entry.inputDelay = delayOf (inLatency[(size_t) g]);
        entry.midiEnabled = channel.midi.enabled;
        entry.midiChannel = std::clamp (channel.midi.channel, 0, 16);
        entry.midiToDevices = channel.midiToDevices;

        const auto midiSource = graph.positionOf (channel.midi.source);
        // A MIDI link is an edge of the graph too, so a placed source has a lower plan index than
        // this channel.
        entry.midiSource = placed (midiSource) ? position[(size_t) midiSource] : -1;
        // A channel whose own MIDI is off still needs the buffer when another channel takes MIDI
        // from it.
        entry.needsMidi = entry.midiEnabled || entry.midiSource >= 0 || entry.midiToDevices
                          || isMidiSource[(size_t) g];

        entry.inserts.reserve (channel.inserts.size());
        for (size_t k = 0; k < channel.inserts.size(); ++k)
        {
            const auto& slot = channel.inserts[k];
            PlanInsert insert;
            insert.slot = slot.id;
            insert.processor = slot.processor;
            insert.sidechainEnabled = placed (graph.positionOf (slot.sidechainSource));

            for (const auto& route : slot.auxRoutes)
            {
                // The delay starts from the latency after insert k, not from the channel's output,
                // because the route skips the inserts that follow.
                const auto target = graph.positionOf (route.target);
                if (placed (target))
                    insert.auxRoutes.push_back ({ route.auxIndex, position[(size_t) target],
                                                  delayOf (inLatency[(size_t) target] - after[(size_t) g][k]) });
            }

            entry.inserts.push_back (std::move (insert));
        }

        for (const auto& send : channel.sends)
        {
            const auto target = graph.positionOf (send.target);
            if (placed (target) && send.rt != nullptr)
                entry.sends.push_back ({ position[(size_t) target], send.rt,
                                         delayOf (inLatency[(size_t) target] - out), send.id });
        }

        // Uses the latency just before the listening insert, since the feed joins the chain there
        // and not at the consumer's input.
        for (const auto& listener : listeners[(size_t) g])
            if (placed (listener.channel))
                entry.sidechainFeeds.push_back ({ position[(size_t) listener.channel], listener.insert,
                                                  delayOf (latencyBeforeInsert (listener.channel, listener.insert) - out) });

        if (channel.output.type == OutputType::channel)
        {
            const auto target = graph.positionOf (channel.output.channel);
            // With an unplaced target both output indices stay -1, and the entry has no output.
            if (placed (target))
            {
                entry.outputChannel = position[(size_t) target];
                entry.outputDelay = delayOf (inLatency[(size_t) target] - out);
            }
        }
        else if (channel.output.type == OutputType::hardware && channel.output.first >= 0)
        {
            entry.outputHardware = channel.output.first;
            entry.outputDelay = delayOf (result.planLatency - out);
        }

        result.channels.push_back (std::move (entry));
    }

    return result;
}

} // namespace kestrava
