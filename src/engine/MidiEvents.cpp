#include "engine/MidiEvents.h"

#include <cstddef>

namespace kestrava
{

bool BlockMidiBuffer::add (const BlockMidiEvent& event) noexcept
{
    if (count >= maxEvents)
        return false;

    // Most events arrive in order, so search from the back.
    auto position = count;
    while (position > 0 && events[(std::size_t) position - 1].sampleOffset > event.sampleOffset)
    {
        events[(std::size_t) position] = events[(std::size_t) position - 1];
        --position;
    }

    events[(std::size_t) position] = event;
    ++count;
    return true;
}

} // namespace kestrava
