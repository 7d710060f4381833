#include "engine/MidiClockSender.h"

#include "engine/MidiEvents.h"
#include "engine/TransportBlock.h"
#include "engine/TransportState.h"

#include <algorithm>
#include <cmath>

namespace kestrava
{

namespace
{
    BlockMidiEvent oneByte (int offset, std::uint8_t status) noexcept
    {
        BlockMidiEvent event;
        event.sampleOffset = offset;
        event.size = 1;
        event.bytes[0] = status;
        return event;
    }

    BlockMidiEvent songPosition (int offset, int sixteenths) noexcept
    {
        BlockMidiEvent event;
        event.sampleOffset = offset;
        event.size = 3;
        event.bytes = { 0xf2, (std::uint8_t) (sixteenths & 0x7f), (std::uint8_t) ((sixteenths >> 7) & 0x7f) };
        return event;
    }
}

void MidiClockSender::process (const TransportBlock& block, BlockMidiBuffer& midiOut, bool sendEnabled, int openOutputs) noexcept
{
    if (openOutputs <= 0 || ! sendEnabled)
    {
        running = false;
        return;
    }

    if (block.stopped && running)
    {
        midiOut.add (oneByte (0, 0xfc));
        running = false;
    }

    const auto n = block.numSamples;
    const auto beatsPerSample = block.beatsPerSample;
    if (! block.rolling || block.countInSamples >= n || beatsPerSample <= 0.0)
        return;

    const auto from = block.countInSamples;
    if (running && block.discontinuity)
    {
        midiOut.add (oneByte (from, 0xfc));
        running = false;
    }

    if (! running)
    {
        if (block.startBeat >= 1.0e-9)
        {
            // Receivers resume at the pointer's sixteenth on the first tick after continue,
            // so the ticks restart on that sixteenth. Beyond the pointer's range they resume
            // on the next tick and keep counting from where they were.
            const auto sixteenth = std::ceil (block.startBeat * 4.0 - 1.0e-9);
            if (sixteenth <= (double) maxSongPosition)
            {
                midiOut.add (songPosition (from, (int) sixteenth));
                nextTick = (std::int64_t) sixteenth * 6;
            }
            else
            {
                nextTick = (std::int64_t) std::ceil (block.startBeat * 24.0 - 1.0e-9);
            }
            midiOut.add (oneByte (from, 0xfb));
        }
        else
        {
            midiOut.add (oneByte (from, 0xfa));
            nextTick = 0;
        }
        running = true;
    }

    // A tick belongs to this block when it falls before the block's last sample boundary,
    // decided in samples from the block's end so that neighbouring blocks agree exactly.
    for (;;)
    {
        const auto tickBeat = (double) nextTick / 24.0;
        if ((tickBeat - block.endBeat) / beatsPerSample + beatSampleTolerance >= 0.0)
            break;

        const auto position = std::trunc ((tickBeat - block.startBeat) / beatsPerSample + beatSampleTolerance);
        const auto offset = (int) std::clamp ((double) from + position, (double) from, (double) n - 1);
        if (! midiOut.add (oneByte (offset, 0xf8)))
            break;
        ++nextTick;
    }
}

} // namespace kestrava
