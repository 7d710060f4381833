#pragma once

#include "mixer/Channel.h"
#include "mixer/PlanChannel.h"

#include <vector>

namespace kestrava
{

/** The largest latency an insert may add; larger reports are taken as this (about 22 s at
    48 kHz), so that a plug-in reporting nonsense cannot make the plan allocate gigabytes. */
constexpr int maxInsertLatency = 1 << 20;

/** The largest latency of any path, and so the largest compensation delay. */
constexpr int maxPathLatency = 1 << 21;

/** What one rebuild makes of the channel list: the plan entries in processing order and the
    plan latency. */
struct PlanEntries
{
    std::vector<PlanChannel> channels;
    /** The largest output latency of a channel that outputs to hardware. */
    int planLatency = 0;
};

/** Orders the channels (every feeder before what it feeds, ties by list order), drops those
    on or behind a cycle, and works out the latency compensation of every connection.

    Message thread. Reads each insert's latency once; never changes the channels. Cost grows
    with the number of channels and connections; it allocates only the result.
*/
PlanEntries buildPlanEntries (const std::vector<Channel>& channels);

} // namespace kestrava
