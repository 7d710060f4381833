/*
 * Checks that a block's event buffer stays sorted by sample offset however events arrive, and that
 * it refuses an event when full without touching those it holds.
 */
#include "engine/MidiEvents.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    BlockMidiEvent noteOn (int offset, std::uint8_t note)
    {
        BlockMidiEvent event;
        event.sampleOffset = offset;
        event.size = 3;
        event.bytes = { 0x90, note, 100 };
        return event;
    }
}

TEST (BlockMidiBuffer, keepsEventsSortedAndEqualOffsetsInArrivalOrder)
{
    BlockMidiBuffer buffer;
    // The note number records the order of arrival: 1 and 3 share offset 5 and must come out as 1,
    // 3.
    ASSERT_TRUE (buffer.add (noteOn (5, 1)));
    ASSERT_TRUE (buffer.add (noteOn (2, 2)));
    ASSERT_TRUE (buffer.add (noteOn (5, 3)));
    ASSERT_TRUE (buffer.add (noteOn (0, 4)));

    ASSERT_EQ (buffer.count, 4);
    const int offsets[] = { 0, 2, 5, 5 };
    const std::uint8_t notes[] = { 4, 2, 1, 3 };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (buffer.events[(size_t) i].sampleOffset, offsets[i]);
        EXPECT_EQ (buffer.events[(size_t) i].bytes[1], notes[i]);
    }
}

TEST (BlockMidiBuffer, refusesThe1025thEventAndKeepsTheRest)
{
    BlockMidiBuffer buffer;
    // Offsets fall from 1024 to 1, so every add has to go in front of those already there.
    for (int i = 0; i < BlockMidiBuffer::maxEvents; ++i)
        ASSERT_TRUE (buffer.add (noteOn (BlockMidiBuffer::maxEvents - i, (std::uint8_t) (i & 0x7f))));

    const auto before = buffer.events;
    // Offset 0 would sort to the very front, so events shifted before the check for room would
    // show up below.
    EXPECT_FALSE (buffer.add (noteOn (0, 1)));
    EXPECT_EQ (buffer.count, BlockMidiBuffer::maxEvents);
    for (size_t i = 0; i < before.size(); ++i)
    {
        EXPECT_EQ (buffer.events[i].sampleOffset, before[i].sampleOffset);
        EXPECT_EQ (buffer.events[i].bytes, before[i].bytes);
    }

    buffer.clear();
    EXPECT_EQ (buffer.count, 0);
    EXPECT_TRUE (buffer.add (noteOn (0, 1)));
}

} // namespace kestrava
