#pragma once

#include "engine/MidiEvents.h"
#include "mixer/StrongId.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrava
{

class AudioEngine;
class Mixer;

/** The MIDI side of a binding: a controller or a note on one MIDI channel. */
struct MidiLearnSource
{
    /** True for a control change, false for a note. */
    bool isCC = true;
    /** 1 to 16. */
    int midiChannel = 1;
    /** Controller or note number, 0 to 127. */
    int number = 0;

    bool operator== (const MidiLearnSource& o) const noexcept
    {
        return isCC == o.isCC && midiChannel == o.midiChannel && number == o.number;
    }
    bool operator!= (const MidiLearnSource& o) const noexcept { return ! operator== (o); }
};

/** What a binding drives: a control of one channel, or a transport button. */
struct MidiLearnTarget
{
    /** The values are stored in session documents. A value outside this list (from a newer
        document, say) is kept but drives nothing. */
    enum class Kind : int
    {
        fader = 0,       // controllers only: the value sets the channel's gain through the fader law
        mute = 1,        // toggles the channel's mute
        solo = 2,        // toggles the channel's solo through the Mixer
        recordArm = 3,   // toggles the channel's record arm
        playStop = 4,    // toggles the transport's play request
        record = 5,      // toggles the transport's record request
        backToStart = 6, // locates the transport to beat 0
        tapTempo = 7,    // one tap of the tap tempo
        metronome = 8    // toggles the metronome
    };

    Kind kind = Kind::fader;
    /** The channel for fader, mute, solo and record arm; 0 for the transport kinds. */
    ChannelId channel;

    bool operator== (const MidiLearnTarget& o) const noexcept { return kind == o.kind && channel == o.channel; }
    bool operator!= (const MidiLearnTarget& o) const noexcept { return ! operator== (o); }
};

/** One binding. */
struct MidiLearnMapping
{
    MidiLearnSource source;
    MidiLearnTarget target;
    /** The last controller value seen, or 127 / 0 for the last note on / off. Not stored in
        documents: a restored binding starts from 0. */
    std::uint8_t lastValue = 0;
};

/** The fader law, from a position (0 bottom .. 1 top, limited to that range; not a number
    counts as 0) to decibels: gain = position^4 x 1.9952637, so the top is +6 dB; a gain of
    1e-5 or less is silence, -100 dB. Any thread. */
float faderPositionToGainDb (float position) noexcept;

/** Binds MIDI controllers and notes to channel faders, mute, solo and record arm, and to the
    transport's play, record, back-to-start, tap-tempo and metronome buttons, and applies them.

    The audio thread copies every note and controller event into the engine's learnQueue;
    this object is that queue's one reader and drains it every 16 ms on the message thread, so
    every change it makes happens there, like a user's gesture. At most one binding exists per
    source and per target when learned; restored lists are taken as they are.

    Message thread throughout. Must be destroyed before the mixer and the engine.
*/
class MidiLearn final : private juce::Timer
{
public:
    /** No bindings, not learning; starts the 16 ms timer. */
    MidiLearn (AudioEngine& engine, Mixer& mixer);
    ~MidiLearn() override;

    /** Drains the engine's learnQueue completely, handling each event in queue order. The
        timer calls it; a test may call it to drain at once. */
    void timerCallback() override;

    /** One event from the queue: completes learning, or applies every binding whose source
        it matches (a note-off matches its note's binding). Anything but a control change,
        note-on or note-off is ignored. */
    void handleMidiEvent (const BlockMidiEvent& event);

    /** Applies one binding to its target for event, and remembers the event's value. */
    void applyMapping (MidiLearnMapping& mapping, const BlockMidiEvent& event);

    /** Learn mode on for target; replaces a target that was waiting. The next controller or
        note-on becomes its binding. */
    void beginLearning (const MidiLearnTarget& target);

    /** Learn mode off; the bindings stay. */
    void cancelLearning();

    /** Removes every binding of target; the rest keep their order. */
    void removeMappingsFor (const MidiLearnTarget& target);

    /** For a channel being deleted: removes every binding of one of its controls (the rest,
        the transport's included, keep their order) and leaves learn mode when it waits for a
        control of that channel. */
    void removeMappingsForChannel (ChannelId channel);

    /** The bindings, in the order in which they were made or restored. */
    const std::vector<MidiLearnMapping>& getMappings() const noexcept { return mappings; }

    bool isLearning() const noexcept { return learning; }

    /** The control waiting for its binding; meaningful while isLearning. */
    MidiLearnTarget getLearnTarget() const noexcept { return learnTarget; }

    /** Replaces every binding with newMappings as they are (a session's list, or an empty
        one) and leaves learn mode. */
    void setMappings (std::vector<MidiLearnMapping> newMappings);

    /** Called after a binding has been learned, with its target and source. */
    std::function<void (const MidiLearnTarget&, const MidiLearnSource&)> onMappingLearned;

    static constexpr int timerIntervalMs = 16;

private:
    AudioEngine& engine;
    Mixer& mixer;
    std::vector<MidiLearnMapping> mappings;
    MidiLearnTarget learnTarget;
    bool learning = false;

    JUCE_DECLARE_NON_COPYABLE (MidiLearn)
};

} // namespace kestrava
