/*
 * Turns queued MIDI events into mixer and transport changes, or into new bindings while learning.
 * The timer drains the engine's queue into handleMidiEvent, which either completes the waiting
 * learn or passes the event to applyMapping for each binding with the same source. An event that
 * completes a learn only binds; it does not move the control. The mappings and the learn state
 * have no lock, so calls must stay on the message thread.
 */
#include "engine/MidiLearn.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kestrava
{

namespace
{
    constexpr std::uint8_t controlChange = 0xb0;
    constexpr std::uint8_t noteOn = 0x90;
    constexpr std::uint8_t noteOff = 0x80;

    std::uint8_t statusOf (const BlockMidiEvent& event) noexcept
    {
        return (std::uint8_t) (event.bytes[0] & 0xf0);
    }

    bool isNoteOnWithVelocity (const BlockMidiEvent& event) noexcept
    {
        return statusOf (event) == noteOn && event.bytes[2] > 0;
    }

    // Note-on and note-off give the same source, so a release reaches the binding its press made.
    // The bytes 0xb2, 7 give controller 7 on channel 3.
    MidiLearnSource sourceOf (const BlockMidiEvent& event) noexcept
    {
        return { statusOf (event) == controlChange, (event.bytes[0] & 0x0f) + 1, event.bytes[1] };
    }

    /** The same plain switch the user interface flips; the audio thread reads it next block. */
    void toggle (std::atomic<bool>& value) noexcept
    {
        value.store (! value.load (std::memory_order_relaxed), std::memory_order_relaxed);
    }

    template <typename Predicate>
    void eraseIf (std::vector<MidiLearnMapping>& mappings, Predicate predicate)
    {
        mappings.erase (std::remove_if (mappings.begin(), mappings.end(), predicate), mappings.end());
    }
}

float faderPositionToGainDb (float position) noexcept
{
    // Tested before the clamp, which would let a NaN through.
    if (std::isnan (position))
        position = 0.0f;
    position = std::clamp (position, 0.0f, 1.0f);

    const auto squared = position * position;
    const auto gain = squared * squared * 1.9952637f;
    // Keeps log10 away from 0, where it would give minus infinity. For comparison, position 0.5
    // gives a gain of about 0.125, or -18.1 dB.
    if (gain <= 1.0e-5f)
        return -100.0f;
    return std::max (-100.0f, 20.0f * std::log10 (gain));
}

//==============================================================================
MidiLearn::MidiLearn (AudioEngine& engineToUse, Mixer& mixerToUse)
    : engine (engineToUse), mixer (mixerToUse)
{
    startTimer (timerIntervalMs);
}

MidiLearn::~MidiLearn()
{
    stopTimer();
}

void MidiLearn::timerCallback()
{
    BlockMidiEvent event;
    while (engine.learnQueue.pop (event))
        handleMidiEvent (event);
}

void MidiLearn::handleMidiEvent (const BlockMidiEvent& event)
{
    const auto status = statusOf (event);
    if (event.size == 0 || (status != controlChange && status != noteOn && status != noteOff))
        return;

    const auto source = sourceOf (event);

    if (! learning)
    {
        // The loop does not stop at the first match, since a restored list may bind one source to
        // several targets.
        for (auto& mapping : mappings)
            if (mapping.source == source)
                applyMapping (mapping, event);
        return;
    }

    // Releasing a key is no choice of control: only a controller or a key press binds.
    if (status != controlChange && ! isNoteOnWithVelocity (event))
        return;

    // Learning ends and the target is copied before the callback runs, so a callback that calls
    // beginLearning neither has its new learn cancelled nor changes the target it was handed.
    learning = false;
    const auto target = learnTarget;
    // Clears conflicts on both sides: if controller 7 drove fader A and is now learned for fader
    // B, both its old binding and B's previous one go.
    eraseIf (mappings, [&] (const MidiLearnMapping& m) { return m.target == target || m.source == source; });
    // Starting from the learned value keeps a button bound by its 127 from triggering until it has
    // dropped to 63 or less.
    mappings.push_back ({ source, target, source.isCC ? event.bytes[2] : (std::uint8_t) 127 });

    if (onMappingLearned)
        onMappingLearned (target, source);
}

void MidiLearn::applyMapping (MidiLearnMapping& mapping, const BlockMidiEvent& event)
{
    const auto isCC = statusOf (event) == controlChange;
    std::uint8_t value = 0;
    bool triggers = false;

    if (isCC)
    {
        value = event.bytes[2];
        // A button sending 127 on press and 0 on release triggers once per press; a knob
        // triggers each time it crosses the middle upwards.
        triggers = value >= 64 && mapping.lastValue <= 63;
    }
    else
    {
        // Notes need no crossing test: every press triggers, whatever lastValue holds.
        triggers = isNoteOnWithVelocity (event);
        value = triggers ? 127 : 0;
    }
    // Stored whatever the target kind, so the next controller event compares with this one. The
    // values 10, 70, 90, 50, 64 trigger at 70 and at 64.
    mapping.lastValue = value;

    using Kind = MidiLearnTarget::Kind;
    const auto kind = mapping.target.kind;
    // Looked up anew for each event rather than kept as a pointer; when no channel is found, the
    // cases below do nothing.
    auto* channel = (kind == Kind::fader || kind == Kind::mute || kind == Kind::solo || kind == Kind::recordArm)
                        ? mixer.findChannel (mapping.target.channel)
                        : nullptr;

    switch (kind)
    {
        case Kind::fader:
            // A note bound to a fader has no effect. Controller value 64 gives position 0.504,
            // about -17.8 dB.
            if (isCC && channel != nullptr)
                mixer.setGainDb (channel->id, faderPositionToGainDb ((float) value / 127.0f));
            break;

        case Kind::mute:
            if (triggers && channel != nullptr)
                toggle (channel->rt->mute);
            break;

        case Kind::solo:
            if (triggers && channel != nullptr)
                mixer.setSolo (channel->id, ! channel->rt->solo.load (std::memory_order_relaxed));
            break;

        case Kind::recordArm:
            if (triggers && channel != nullptr)
                toggle (channel->rt->recordArm);
            break;

        case Kind::playStop:
            if (triggers)
                toggle (engine.transport.playRequested);
            break;

        case Kind::record:
            if (triggers)
                toggle (engine.transport.recordArmed);
            break;

        case Kind::backToStart:
            if (triggers)
                engine.transport.locate (0.0);
            break;

        case Kind::tapTempo:
            // Converts milliseconds to seconds. The tap is timed when the queue is drained, not
            // when the note arrived.
            if (triggers)
                engine.transport.tapTempo (juce::Time::getMillisecondCounterHiRes() * 0.001);
            break;

        case Kind::metronome:
            if (triggers)
                toggle (engine.metronome.enabled);
            break;

        default:
            break;
    }
}

// Existing bindings of the target stay in force until a new one is learned, so cancelling loses
// nothing.
void MidiLearn::beginLearning (const MidiLearnTarget& target)
{
    learnTarget = target;
    learning = true;
}

void MidiLearn::cancelLearning()
{
    learning = false;
}

void MidiLearn::removeMappingsFor (const MidiLearnTarget& target)
{
    eraseIf (mappings, [&] (const MidiLearnMapping& m) { return m.target == target; });
}

void MidiLearn::removeMappingsForChannel (ChannelId channel)
{
    // Transport bindings carry channel 0, so matching on an unset id would remove them as well.
    if (! channel.isValid())
        return;

    eraseIf (mappings, [&] (const MidiLearnMapping& m) { return m.target.channel == channel; });
    // Otherwise the next controller or key press would bind to the deleted channel.
    if (learning && learnTarget.channel == channel)
        learning = false;
}

void MidiLearn::setMappings (std::vector<MidiLearnMapping> newMappings)
{
    mappings = std::move (newMappings);
    // A target chosen before the list was replaced must not catch the next event and add itself to
    // the new list.
    learning = false;
}

} // namespace kestrava
