#pragma once

#include "mixer/StrongId.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace kestrava
{

class AudioEngine;
class Mixer;
class PluginHost;

/** The kinds of place a routing endpoint names. */
enum class EndpointKind : int
{
    hardwareInput = 0,  // one device input, a pair of them, or the system sound
    hardwareOutput = 1, // a pair of device outputs
    channel = 2,
    sidechainInput = 3, // the sidechain input of one plug-in insert
    auxOutput = 4       // one auxiliary output of one plug-in insert
};

/** One place a signal can come from or go to. */
struct RoutingEndpoint
{
    EndpointKind kind = EndpointKind::channel;
    /** Hardware input: the first device input (among the active ones); hardware output: the
        first output of the pair; otherwise 0. */
    int index = 0;
    /** Hardware input: a pair (index and index + 1) rather than one input; otherwise true. */
    bool stereo = true;
    /** The system-sound source. */
    bool loopback = false;
    /** Channel: the channel; sidechain and aux: the channel whose chain holds the slot. */
    ChannelId channel;
    SlotId slot;
    /** Aux output: 0-based, the plug-in's output bus auxIndex + 1. */
    int auxIndex = 0;
    /** The label shown; not part of the identity. */
    juce::String name;

    /** Compares what identifies the place, never the name. */
    bool operator== (const RoutingEndpoint& other) const noexcept;
    bool operator!= (const RoutingEndpoint& other) const noexcept { return ! operator== (other); }
};

/** The kinds of connection. */
enum class LinkKind : int
{
    hardwareInput = 0, // device input (or system sound) into an input channel
    mainOutput = 1,    // a channel's main output, to a device pair or a channel
    send = 2,
    sidechain = 3,     // a channel feeding a plug-in's sidechain input
    auxOutput = 4,     // a plug-in's auxiliary output routed into a channel
    midi = 5           // a channel's MIDI, after its plug-ins, into another channel
};

/** One existing connection. */
struct RoutingLink
{
    LinkKind kind = LinkKind::hardwareInput;
    RoutingEndpoint source;
    RoutingEndpoint destination;
    /** Send: its id within the source channel; otherwise 0. */
    int sendId = 0;
    /** Send: its level, -100 for silence; otherwise 0. */
    float levelDb = 0.0f;
    /** Send: its on/off switch; otherwise true. */
    bool enabled = true;

    /** Same kind and ends, and for a send the same send: how a link is found again after a
        refresh. Two sends between the same channels are different connections. */
    bool isSameConnection (const RoutingLink& other) const noexcept;
};

/** The short name of a link kind in the legend and the information line; empty for an
    unknown kind. */
juce::String linkKindName (LinkKind kind);

/** The colour wires and the legend use for a link kind. */
juce::Colour linkKindColour (LinkKind kind);

/** The routing view's model: every source, destination and link of the mixer, its plug-ins
    and the audio device, built afresh on each call, and the check whether a connection would
    be accepted. Keeps nothing between calls. Message thread only.
*/
class RoutingModel final
{
public:
    RoutingModel (AudioEngine& engine, Mixer& mixer, PluginHost& pluginHost);

    RoutingEndpoint hardwareInputEndpoint (int first, bool stereo) const;
    RoutingEndpoint loopbackEndpoint() const;
    RoutingEndpoint hardwareOutputEndpoint (int first) const;
    RoutingEndpoint channelEndpoint (ChannelId channel) const;
    RoutingEndpoint sidechainEndpoint (ChannelId channel, SlotId slot) const;
    RoutingEndpoint auxOutputEndpoint (ChannelId channel, SlotId slot, int auxIndex) const;

    /** Device input pairs, single inputs, the system sound, then each channel followed by
        its plug-ins' auxiliary outputs. */
    std::vector<RoutingEndpoint> sources() const;

    /** Each channel followed by its plug-ins' sidechain inputs, then the device output pairs. */
    std::vector<RoutingEndpoint> destinations() const;

    /** Per channel: its input, main output, sends, MIDI source, then per insert its sidechain
        feed and auxiliary routes. A link whose channel is gone is still listed. */
    std::vector<RoutingLink> links() const;

    /** Whether the mixer and plug-in host would accept this connection; only checks. */
    bool canConnect (const RoutingEndpoint& source, const RoutingEndpoint& destination, LinkKind kind) const;

private:
    RoutingEndpoint hardwareInput (int first, bool stereo, const juce::StringArray& deviceNames) const;
    juce::String channelName (ChannelId channel) const;
    /** The channel whose insert chain holds slot, searched in every chain; 0 when none does. */
    ChannelId ownerOfSlot (SlotId slot) const;

    AudioEngine& engine;
    Mixer& mixer;
    PluginHost& pluginHost;

    JUCE_DECLARE_NON_COPYABLE (RoutingModel)
};

} // namespace kestrava
