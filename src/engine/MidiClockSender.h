#pragma once

#include <cstdint>

namespace kestrava
{

struct BlockMidiBuffer;
struct TransportBlock;

/** Sends MIDI clock (24 ticks per quarter note, each on the sample where its beat falls),
    start, continue and stop while the transport moves; nothing during a count-in. A continue
    is preceded by a song position pointer so that receivers resume where the transport is.
    Audio thread only.
*/
struct MidiClockSender
{
    /** Audio thread, after the metronome. openOutputs is the output hub's count of open
        outputs; without one, or with sending disabled, the sender goes idle. */
    void process (const TransportBlock& block, BlockMidiBuffer& midiOut, bool sendEnabled, int openOutputs) noexcept;

    /** Device thread (device start): back to idle, so the next roll sends start or continue. */
    void reset() noexcept { running = false; }

    /** The largest position a song position pointer carries, in sixteenths. */
    static constexpr int maxSongPosition = 16383;

    /** A start or continue has been sent and no stop since. */
    bool running = false;
    /** Index of the next clock tick; tick k falls on beat k / 24. */
    std::int64_t nextTick = 0;
};

} // namespace kestrava
