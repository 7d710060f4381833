#pragma once

#include <array>
#include <cstdint>

namespace kestrava
{

/** One MIDI message of one to three bytes inside an audio block. System-exclusive and other
    longer messages are never carried. Bytes beyond size are 0.
*/
struct BlockMidiEvent
{
    std::int32_t sampleOffset = 0;
    std::uint8_t size = 0;
    std::array<std::uint8_t, 3> bytes {};
};

static_assert (sizeof (BlockMidiEvent) == 8, "the event is meant to be 8 bytes");

/** A BlockMidiEvent with a time whose meaning belongs to the ring that carries it: arrival in
    steady-clock seconds on the input side, due time in high-resolution milliseconds on the
    output side.
*/
struct TimedMidiEvent
{
    double time = 0.0;
    BlockMidiEvent event;
};

/** Up to 1024 events of one block, kept sorted by sample offset; an event added after others
    with the same offset goes after them. Owned by one thread for the length of a block.
*/
struct BlockMidiBuffer
{
    static constexpr int maxEvents = 1024;

    /** False when the buffer is full (it stays unchanged). Cost: moves later events up by one. */
    bool add (const BlockMidiEvent& event) noexcept;

    void clear() noexcept { count = 0; }

    const BlockMidiEvent* begin() const noexcept { return events.data(); }
    const BlockMidiEvent* end() const noexcept { return events.data() + count; }

    std::array<BlockMidiEvent, maxEvents> events {};
    int count = 0;
};

} // namespace kestrava
