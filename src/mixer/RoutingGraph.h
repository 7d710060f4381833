#pragma once

#include "mixer/Channel.h"

#include <unordered_map>
#include <vector>

namespace kestrava
{

/** The signal graph of a channel list, by list position: one edge per output to a channel,
    send, auxiliary route, sidechain and MIDI link whose ends both name a channel. Edges from
    a channel are in the order Mixer::downstreamOf lists them. Built on the message thread
    from a snapshot of the list; it does not follow later edits.
*/
class RoutingGraph final
{
public:
    explicit RoutingGraph (const std::vector<Channel>& channels);

    int size() const noexcept { return (int) edges.size(); }

    /** The list position of a channel, -1 when no channel has that id. */
    int positionOf (ChannelId id) const;

    /** Positions fed by the channel at position, duplicates kept. */
    const std::vector<int>& edgesFrom (int position) const { return edges[(size_t) position]; }

    /** Every position reachable from position (itself included). */
    std::vector<bool> reachableFrom (int position) const;

    /** Every position that reaches position (itself included). */
    std::vector<bool> reaching (int position) const;

private:
    std::vector<bool> walk (int position, const std::vector<std::vector<int>>& adjacency) const;

    std::unordered_map<std::int32_t, int> positions;
    std::vector<std::vector<int>> edges;
    std::vector<std::vector<int>> reverseEdges;
};

} // namespace kestrava
