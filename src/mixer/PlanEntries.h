#pragma once

#include "mixer/Channel.h"
#include "mixer/PlanChannel.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace kestrava
{

/** The largest latency an insert may add; larger reports are taken as this (about 22 s at
    48 kHz), so that a plug-in reporting nonsense cannot make the plan allocate gigabytes. */
constexpr int maxInsertLatency = 1 << 20;

/** The largest latency of any path, and so the largest compensation delay. */
constexpr int maxPathLatency = 1 << 21;

/** The most memory the delay lines of one plan may take. The latency cap alone does not bound
    it: one plug-in reporting an absurd latency gives every other path to the device a line of
    16 MiB, zero-filled at each rebuild and held twice while the old plan runs. */
constexpr std::size_t maxPlanDelayBytes = std::size_t (256) << 20;

/** What one rebuild makes of the channel list: the plan entries in processing order and the
    plan latency. */
struct PlanEntries
{
    std::vector<PlanChannel> channels;
    /** The largest output latency of a channel that outputs to hardware. */
    int planLatency = 0;
    /** Every insert of every channel, in list and chain order, with the latency it was
        compensated for. */
    std::vector<std::pair<const InsertProcessor*, int>> insertLatencies;
};

/** Orders the channels (every feeder before what it feeds, ties by list order), drops those
    on or behind a cycle, and works out the latency compensation of every connection.

    Message thread. Reads each insert's latency once; never changes the channels. Cost grows
    with the number of channels and connections; it allocates only the result.
*/
PlanEntries buildPlanEntries (const std::vector<Channel>& channels);

/** The latency of an insert as the compensation takes it: a report below 0 counts as 0, one
    above maxInsertLatency as that. Reads the latency once. */
int compensatedLatency (const InsertProcessor* processor);

/** The bytes the delay lines of a plan made from these entries hold, shared lines included. */
std::size_t delayMemoryOf (const std::vector<PlanChannel>& entries);

} // namespace kestrava
