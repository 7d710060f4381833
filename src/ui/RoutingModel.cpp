/*
 * Describes the routing as endpoints and links, built afresh from the engine, the mixer and the
 * plug-in host at each call, so there is no cached copy to keep in step. sources and destinations
 * list what can be joined, links lists what is joined, and the three share the same endpoint
 * builders so that their results compare equal. canConnect judges a proposed link without changing
 * anything. Endpoints hold ids and indices rather than pointers, so one may outlive the channel or
 * insert it names; lookups here therefore allow for a missing result.
 */
#include "ui/RoutingModel.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "ui/Palette.h"

#include <algorithm>
#include <cmath>

namespace kestrava
{

bool RoutingEndpoint::operator== (const RoutingEndpoint& other) const noexcept
{
    if (kind != other.kind)
        return false;

    // The display name takes no part, so renaming a channel or device does not break a match. Each
    // kind compares just the fields that identify it; the others may differ or be unset.
    switch (kind)
    {
        case EndpointKind::hardwareInput:
            if (loopback != other.loopback)
                return false;
            // There is a single loopback source, so its index and stereo flag do not count. For
            // hardware the stereo flag does: \"In 1\" and \"In 1-2\" both have index 0.
            return loopback || (index == other.index && stereo == other.stereo);
        case EndpointKind::hardwareOutput: return index == other.index;
        case EndpointKind::channel:        return channel == other.channel;
        // The slot alone identifies a sidechain input; the channel stored beside it is ignored
        // here.
        case EndpointKind::sidechainInput: return slot == other.slot;
        case EndpointKind::auxOutput:      return slot == other.slot && auxIndex == other.auxIndex;
        default:                           return false;
    }
}

bool RoutingLink::isSameConnection (const RoutingLink& other) const noexcept
{
    // Two channels can be joined by several sends, which only the id tells apart. Level and
    // enabled state are left out, so a link stays the same connection while they change.
    return kind == other.kind && source == other.source && destination == other.destination
           && (kind != LinkKind::send || sendId == other.sendId);
}

juce::String linkKindName (LinkKind kind)
{
    switch (kind)
    {
        case LinkKind::hardwareInput: return "Intrare";
        case LinkKind::mainOutput:    return "Iesire";
        case LinkKind::send:          return "Send";
        case LinkKind::sidechain:     return "Sidechain";
        case LinkKind::auxOutput:     return "Aux";
        case LinkKind::midi:          return "MIDI";
        default:                      return {};
    }
}

juce::Colour linkKindColour (LinkKind kind)
{
    switch (kind)
    {
        case LinkKind::hardwareInput: return juce::Colour (0xff9fb0c4);
        case LinkKind::mainOutput:    return Palette::accent;
        case LinkKind::send:          return Palette::orange;
        case LinkKind::sidechain:     return juce::Colour (0xffb07cf0);
        case LinkKind::auxOutput:     return juce::Colour (0xff5aa2f0);
        case LinkKind::midi:          return Palette::green;
        default:                      return Palette::text;
    }
}

//==============================================================================
RoutingModel::RoutingModel (AudioEngine& engineToUse, Mixer& mixerToUse, PluginHost& hostToUse)
    : engine (engineToUse), mixer (mixerToUse), pluginHost (hostToUse)
{
}

RoutingEndpoint RoutingModel::hardwareInput (int first, bool stereo, const juce::StringArray& deviceNames) const
{
    RoutingEndpoint endpoint;
    endpoint.kind = EndpointKind::hardwareInput;
    endpoint.index = first;
    endpoint.stereo = stereo;

    // A pair never shows device names: two of them would not fit a box.
    if (stereo)
    {
        // Indices count from 0 and labels from 1, so first = 2 reads \"In 3-4\".
        endpoint.name = "In " + juce::String (first + 1) + "-" + juce::String (first + 2);
    }
    else
    {
        endpoint.name = "In " + juce::String (first + 1);
        // A channel may be set to an input the current device does not have. The range check then
        // leaves the plain number as the name.
        if (first >= 0 && first < deviceNames.size())
            endpoint.name << "  (" << deviceNames[first] << ")";
    }
    return endpoint;
}

juce::String RoutingModel::channelName (ChannelId channel) const
{
    const auto* found = mixer.findChannel (channel);
    // The name is stored as UTF-8 bytes and must be decoded as such, or accented letters would be
    // garbled. An unknown id gives an empty name.
    return found != nullptr ? juce::String::fromUTF8 (found->name.c_str()) : juce::String();
}

ChannelId RoutingModel::ownerOfSlot (SlotId slot) const
{
    // Searches the chains as they are now, so the answer stays right when an endpoint's stored
    // channel does not. An unknown slot gives a default id, which canConnect tests with isValid.
    for (const auto& channel : mixer.channels)
        for (const auto& insert : channel.inserts)
            if (insert.id == slot)
                return channel.id;
    return {};
}

RoutingEndpoint RoutingModel::hardwareInputEndpoint (int first, bool stereo) const
{
    // A pair's label shows no device names, so the engine is asked for them only for a single
    // input.
    return hardwareInput (first, stereo, stereo ? juce::StringArray() : engine.getActiveInputChannelNames());
}

RoutingEndpoint RoutingModel::loopbackEndpoint() const
{
    RoutingEndpoint endpoint;
    endpoint.kind = EndpointKind::hardwareInput;
    endpoint.loopback = true;
    endpoint.name = "Loopback  (sunetul sistemului)";
    return endpoint;
}

RoutingEndpoint RoutingModel::hardwareOutputEndpoint (int first) const
{
    RoutingEndpoint endpoint;
    endpoint.kind = EndpointKind::hardwareOutput;
    endpoint.index = first;
    endpoint.name = "Out " + juce::String (first + 1) + "-" + juce::String (first + 2);
    return endpoint;
}

RoutingEndpoint RoutingModel::channelEndpoint (ChannelId channel) const
{
    RoutingEndpoint endpoint;
    endpoint.kind = EndpointKind::channel;
    endpoint.channel = channel;
    endpoint.name = channelName (channel);
    return endpoint;
}

RoutingEndpoint RoutingModel::sidechainEndpoint (ChannelId channel, SlotId slot) const
{
    RoutingEndpoint endpoint;
    endpoint.kind = EndpointKind::sidechainInput;
    endpoint.channel = channel;
    endpoint.slot = slot;
    endpoint.name = channelName (channel);
    // If the host has no insert for this slot, the endpoint is still complete enough to compare
    // and its name is just the channel's.
    if (const auto* insert = pluginHost.findInsert (slot))
        endpoint.name << " / " << insert->getDescription().name << " / sidechain";
    return endpoint;
}

RoutingEndpoint RoutingModel::auxOutputEndpoint (ChannelId channel, SlotId slot, int auxIndex) const
{
    RoutingEndpoint endpoint;
    endpoint.kind = EndpointKind::auxOutput;
    endpoint.channel = channel;
    endpoint.slot = slot;
    endpoint.auxIndex = auxIndex;
    endpoint.name = channelName (channel);

    if (const auto* insert = pluginHost.findInsert (slot))
    {
        juce::String busName;
        // Output bus 0 is the plug-in's main output, so auxiliary output 0 is bus 1. getBus
        // returns null past the last bus; then, as for a bus without a name, the label falls back
        // to \"Aux 1\" and so on.
        if (const auto* bus = insert->getInstance().getBus (false, auxIndex + 1))
            busName = bus->getName();
        endpoint.name << " / " << insert->getDescription().name << " / "
                      << (busName.isNotEmpty() ? busName : "Aux " + juce::String (auxIndex + 1));
    }
    return endpoint;
}

//==============================================================================
std::vector<RoutingEndpoint> RoutingModel::sources() const
{
    std::vector<RoutingEndpoint> result;
    const auto numInputs = engine.getDeviceInfo().numActiveInputs;
    // Fetched once and handed to each hardwareInput call, instead of asking the engine again for
    // every input.
    const auto deviceNames = engine.getActiveInputChannelNames();

    // Every input of a pair is listed alone as well; an odd last input gets no pair.
    for (int first = 0; first + 1 < numInputs; first += 2)
        result.push_back (hardwareInput (first, true, deviceNames));
    // With five inputs the list so far holds 1-2 and 3-4, and this adds 1 to 5 one by one.
    for (int first = 0; first < numInputs; ++first)
        result.push_back (hardwareInput (first, false, deviceNames));

    if (engine.getLoopbackStatus().available)
        result.push_back (loopbackEndpoint());

    for (const auto& channel : mixer.channels)
    {
        result.push_back (channelEndpoint (channel.id));
        // A channel's auxiliary outputs follow it directly, which keeps them beneath its box in
        // the canvas's column.
        for (const auto& info : pluginHost.listInserts (channel.id))
            for (int aux = 0; aux < info.auxOutputs; ++aux)
                result.push_back (auxOutputEndpoint (channel.id, info.slot, aux));
    }
    return result;
}

std::vector<RoutingEndpoint> RoutingModel::destinations() const
{
    std::vector<RoutingEndpoint> result;
    for (const auto& channel : mixer.channels)
    {
        result.push_back (channelEndpoint (channel.id));
        for (const auto& info : pluginHost.listInserts (channel.id))
            if (info.hasSidechainInput)
                result.push_back (sidechainEndpoint (channel.id, info.slot));
    }

    // An odd last output still gets a pair: its missing partner is silent.
    const auto numOutputs = engine.getDeviceInfo().numActiveOutputs;
    // Three outputs give first = 0 and 2, shown as \"Out 1-2\" and \"Out 3-4\".
    for (int first = 0; first < numOutputs; first += 2)
        result.push_back (hardwareOutputEndpoint (first));
    return result;
}

std::vector<RoutingLink> RoutingModel::links() const
{
    std::vector<RoutingLink> result;
    const auto add = [&result] (LinkKind kind, RoutingEndpoint source, RoutingEndpoint destination)
    {
        RoutingLink link;
        link.kind = kind;
        link.source = std::move (source);
        link.destination = std::move (destination);
        result.push_back (std::move (link));
    };

    const auto deviceNames = engine.getActiveInputChannelNames();

    for (const auto& channel : mixer.channels)
    {
        const auto self = channelEndpoint (channel.id);

        // The input setting counts for input channels alone; for other kinds it is ignored here
        // whatever it holds.
        if (channel.kind == ChannelKind::input)
        {
            if (channel.input.type == InputType::hardware)
                add (LinkKind::hardwareInput, hardwareInput (channel.input.first, channel.input.stereo, deviceNames), self);
            else if (channel.input.type == InputType::loopback)
            {
                add (LinkKind::hardwareInput, loopbackEndpoint(), self);
            }
        }

        // An output of neither type adds no link, so the channel then has no main output wire.
        if (channel.output.type == OutputType::hardware)
            add (LinkKind::mainOutput, self, hardwareOutputEndpoint (channel.output.first));
        else if (channel.output.type == OutputType::channel)
            add (LinkKind::mainOutput, self, channelEndpoint (channel.output.channel));

        for (const auto& send : channel.sends)
        {
            add (LinkKind::send, self, channelEndpoint (send.target));
            // Refers to the link just added. It must not be used after another add, since growing
            // the vector may move its elements.
            auto& link = result.back();
            link.sendId = send.id;
            // Level and switch are atomics read here for display. Relaxed order is enough because
            // no other data is read on the strength of them.
            link.enabled = send.rt->enabled.load (std::memory_order_relaxed);
            const auto gain = send.rt->gain.load (std::memory_order_relaxed);
            // A gain of 1 gives 0 dB and 0.5 about -6 dB. Gains up to 0.00001, which is -100 dB,
            // take the floor directly, so log10 is never given zero.
            link.levelDb = gain > 0.00001f ? std::max (-100.0f, 20.0f * std::log10 (gain)) : -100.0f;
        }

        // Listed whether or not the channel takes MIDI from the devices: the link carries on.
        if (channel.midi.source.isValid())
            add (LinkKind::midi, channelEndpoint (channel.midi.source), self);

        for (const auto& insert : channel.inserts)
        {
            // The wire runs from the channel that feeds the sidechain to the insert, while the
            // setting is stored at the receiving end, as with the MIDI source above.
            if (insert.sidechainSource.isValid())
                add (LinkKind::sidechain, channelEndpoint (insert.sidechainSource), sidechainEndpoint (channel.id, insert.id));
            for (const auto& route : insert.auxRoutes)
                add (LinkKind::auxOutput, auxOutputEndpoint (channel.id, insert.id, route.auxIndex),
                     channelEndpoint (route.target));
        }
    }
    return result;
}

//==============================================================================
bool RoutingModel::canConnect (const RoutingEndpoint& source, const RoutingEndpoint& destination, LinkKind kind) const
{
    switch (kind)
    {
        case LinkKind::hardwareInput:
        {
            if (source.kind != EndpointKind::hardwareInput || destination.kind != EndpointKind::channel)
                return false;
            // The endpoint may name a channel that has since been removed, so it is looked up
            // again. Just input channels can take a hardware input, and loopback passes without an
            // index check.
            const auto* channel = mixer.findChannel (destination.channel);
            return channel != nullptr && channel->kind == ChannelKind::input && (source.loopback || source.index >= 0);
        }

        case LinkKind::mainOutput:
        {
            if (source.kind != EndpointKind::channel || mixer.findChannel (source.channel) == nullptr)
                return false;
            // Hardware outputs are not channels, so canRoute is not asked. This is also the one
            // main output open to the master, which the next case excludes as a source.
            if (destination.kind == EndpointKind::hardwareOutput)
                return destination.index >= 0;
            if (destination.kind == EndpointKind::channel)
                return source.channel != mixer.masterId && mixer.canRoute (source.channel, destination.channel);
            return false;
        }

        case LinkKind::send:
        case LinkKind::midi:
            // Both kinds join two channels and follow the same routing rule, so they share one
            // test; where one is possible, so is the other.
            return source.kind == EndpointKind::channel && destination.kind == EndpointKind::channel
                   && mixer.canRoute (source.channel, destination.channel);

        case LinkKind::sidechain:
        {
            if (source.kind != EndpointKind::channel || destination.kind != EndpointKind::sidechainInput)
                return false;
            const auto* insert = pluginHost.findInsert (destination.slot);
            // Input bus 0 is the plug-in's main input, so a sidechain needs at least a second one.
            if (insert == nullptr || insert->getInstance().getBusCount (true) <= 1)
                return false;
            // The endpoint's channel may be stale; the chain that holds the slot decides.
            const auto owner = ownerOfSlot (destination.slot);
            return owner.isValid() && mixer.canRoute (source.channel, owner);
        }

        case LinkKind::auxOutput:
        {
            if (source.kind != EndpointKind::auxOutput || destination.kind != EndpointKind::channel)
                return false;
            const auto* insert = pluginHost.findInsert (source.slot);
            if (insert == nullptr)
                return false;
            // The main bus is taken off before the cap: three output buses leave two auxiliary
            // outputs, with valid indices 0 and 1. A plug-in without output buses gives -1, which
            // refuses every index.
            const auto numAux = std::min (insert->getInstance().getBusCount (false) - 1, PluginInsert::maxAuxOutputs);
            if (source.auxIndex < 0 || source.auxIndex >= numAux)
                return false;
            const auto owner = ownerOfSlot (source.slot);
            // Here the slot's owner is the sending side, the reverse of the sidechain case, so it
            // comes first in canRoute.
            return owner.isValid() && mixer.canRoute (owner, destination.channel);
        }

        default:
            return false;
    }
}

} // namespace kestrava
