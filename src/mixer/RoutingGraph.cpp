/*
 * Resolves channel ids to list positions and stores each link twice, forward and reversed, so that
 * one walk can answer both what a channel feeds and what feeds it. The constructor fills the id
 * map before it adds edges, because addEdge looks its targets up there. A link with an end that no
 * channel has is dropped silently.
 */
#include "mixer/RoutingGraph.h"

namespace kestrava
{

RoutingGraph::RoutingGraph (const std::vector<Channel>& channels)
    : edges (channels.size()),
      reverseEdges (channels.size())
{
    positions.reserve (channels.size());
    for (size_t i = 0; i < channels.size(); ++i)
        positions.emplace (channels[i].id.value, (int) i); // a duplicated id keeps its first

    auto addEdge = [this] (int from, ChannelId to)
    {
        const auto target = positionOf (to);
        if (from >= 0 && target >= 0)
        {
            edges[(size_t) from].push_back (target);
            reverseEdges[(size_t) target].push_back (from);
        }
    };

    // A channel's own edges first, then those its consumers name (sidechains, MIDI sources),
    // consumers in list order: the order Mixer::downstreamOf gives.
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const auto& channel = channels[i];
        if (channel.output.type == OutputType::channel)
            addEdge ((int) i, channel.output.channel);
        for (const auto& send : channel.sends)
            addEdge ((int) i, send.target);
        for (const auto& slot : channel.inserts)
            for (const auto& route : slot.auxRoutes)
                addEdge ((int) i, route.target);
    }

    // Here the consumer names its source, so the edge runs from the looked-up source to the
    // consumer. Two inserts listening to one source add two edges.
    for (size_t j = 0; j < channels.size(); ++j)
    {
        const auto& consumer = channels[j];
        for (const auto& slot : consumer.inserts)
            if (slot.sidechainSource.isValid())
                addEdge (positionOf (slot.sidechainSource), consumer.id);
        if (consumer.midi.source.isValid())
            addEdge (positionOf (consumer.midi.source), consumer.id);
    }
}

int RoutingGraph::positionOf (ChannelId id) const
{
    if (! id.isValid())
        return -1;
    const auto found = positions.find (id.value);
    return found == positions.end() ? -1 : found->second;
}

// Depth-first search with its own stack. A position is marked when pushed, not when popped, so it
// is stacked at most once and cycles end: with edges 0 to 1 and 1 to 0, a walk from 0 marks both
// and stops. A position out of range gives all false.
std::vector<bool> RoutingGraph::walk (int position, const std::vector<std::vector<int>>& adjacency) const
{
    std::vector<bool> seen (adjacency.size(), false);
    if (position < 0 || position >= size())
        return seen;

    std::vector<int> stack { position };
    seen[(size_t) position] = true;
    while (! stack.empty())
    {
        const auto current = stack.back();
        stack.pop_back();
        for (const auto next : adjacency[(size_t) current])
        {
            if (! seen[(size_t) next])
            {
                seen[(size_t) next] = true;
                stack.push_back (next);
            }
        }
    }
    return seen;
}

std::vector<bool> RoutingGraph::reachableFrom (int position) const
{
    return walk (position, edges);
}

std::vector<bool> RoutingGraph::reaching (int position) const
{
    return walk (position, reverseEdges);
}

} // namespace kestrava
