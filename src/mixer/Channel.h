#pragma once

#include "engine/RenderPlan.h"
#include "mixer/ChannelRtState.h"
#include "mixer/StrongId.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrava
{

enum class ChannelKind : int
{
    input = 0,
    bus = 1,
    group = 2,
    master = 3
};

enum class InputType : int
{
    none = 0,
    hardware = 1,
    loopback = 2 // the system's playback sound
};

enum class OutputType : int
{
    none = 0,
    hardware = 1,
    channel = 2
};

/** Where an input channel picks up its signal. */
struct ChannelInput
{
    InputType type = InputType::none;
    /** Left device input; a stereo input's right one is first + 1. */
    int first = 0;
    bool stereo = true;

    bool operator== (const ChannelInput& o) const noexcept { return type == o.type && first == o.first && stereo == o.stereo; }
    bool operator!= (const ChannelInput& o) const noexcept { return ! operator== (o); }
};

/** A channel's MIDI input settings. */
struct ChannelMidi
{
    /** Take MIDI from the MIDI input devices. */
    bool enabled = false;
    /** 0 all MIDI channels, 1..16 that one only. */
    int channel = 0;
    /** A channel whose MIDI (after its plug-ins) is taken as well; 0 none. */
    ChannelId source;
};

/** Where a channel's signal goes. */
struct ChannelOutput
{
    OutputType type = OutputType::none;
    /** Left device output of the pair for a hardware output. */
    int first = 0;
    /** Target of a channel output. */
    ChannelId channel;

    bool operator== (const ChannelOutput& o) const noexcept { return type == o.type && first == o.first && channel == o.channel; }
    bool operator!= (const ChannelOutput& o) const noexcept { return ! operator== (o); }
};

/** A plug-in auxiliary output routed into a channel. */
struct AuxRoute
{
    /** The processor's auxiliary output, 0-based. */
    int auxIndex = 0;
    ChannelId target;
};

/** One stage of a channel's insert chain. */
struct InsertSlot
{
    SlotId id;
    std::shared_ptr<InsertProcessor> processor;
    /** The channel feeding this insert's sidechain; 0 none. */
    ChannelId sidechainSource;
    /** At most one per auxiliary output. */
    std::vector<AuxRoute> auxRoutes;
};

/** An extra post-fader feed into another channel. */
struct Send
{
    int id = 0;
    ChannelId target;
    std::shared_ptr<SendRtState> rt;
};

/** The mixer's record of one channel. Message thread only; the audio thread sees rt alone. */
struct Channel
{
    ChannelId id;
    ChannelKind kind = ChannelKind::input;
    /** UTF-8. */
    std::string name;
    ChannelInput input;
    ChannelMidi midi;
    /** The channel's MIDI, after its plug-ins, also goes to the MIDI outputs. */
    bool midiToDevices = false;
    ChannelOutput output;
    std::vector<InsertSlot> inserts;
    std::vector<Send> sends;
    /** Never null. */
    std::shared_ptr<ChannelRtState> rt;
};

} // namespace kestrava
