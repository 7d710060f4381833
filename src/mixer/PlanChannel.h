#pragma once

#include "mixer/Channel.h"

#include <memory>
#include <vector>

namespace kestrava
{

/** An auxiliary output of an insert into a later channel of the plan. */
struct PlanAuxRoute
{
    int auxIndex = 0;
    /** Plan index. */
    int target = -1;
    int delay = 0;
};

/** One insert of a plan channel. */
struct PlanInsert
{
    std::shared_ptr<InsertProcessor> processor;
    /** The slot's sidechain source takes part in the plan: the insert gets a sidechain buffer. */
    bool sidechainEnabled = false;
    std::vector<PlanAuxRoute> auxRoutes;
    /** The mixer's slot id, which names the insert's connections from plan to plan. */
    SlotId slot {};
};

/** A post-fader send into a later channel of the plan. */
struct PlanSend
{
    /** Plan index. */
    int target = -1;
    std::shared_ptr<SendRtState> rt;
    int delay = 0;
    /** The mixer's send id, which names the send from plan to plan. */
    int id = 0;
};

/** This channel's signal into the sidechain of an insert of a later channel. */
struct PlanSidechainFeed
{
    /** Plan index of the channel whose insert listens. */
    int consumer = -1;
    /** Position of that insert in the consumer's chain. */
    int insertIndex = 0;
    int delay = 0;
};

/** One participating channel of a render plan, in processing order. Every reference to
    another channel is its plan index (-1 none); delays are in samples.
*/
struct PlanChannel
{
    ChannelId id;
    ChannelKind kind = ChannelKind::input;
    std::shared_ptr<ChannelRtState> rt;
    ChannelInput input;
    int inputDelay = 0;
    /** The channel gets a MIDI buffer in the plan. */
    bool needsMidi = false;
    bool midiEnabled = false;
    /** 0 all, 1..16. */
    int midiChannel = 0;
    /** Plan index of the MIDI source, which must come earlier; -1 none. */
    int midiSource = -1;
    bool midiToDevices = false;
    std::vector<PlanInsert> inserts;
    std::vector<PlanSend> sends;
    std::vector<PlanSidechainFeed> sidechainFeeds;
    /** Plan index of the output target, -1 none. */
    int outputChannel = -1;
    /** First device output of a hardware output, -1 none. */
    int outputHardware = -1;
    int outputDelay = 0;
};

} // namespace kestrava
