/*
 * Feeds device input and on-screen keyboard notes into one ring that the audio thread drains once
 * per block. Device callbacks and keyboard notes both end in pushMessage, which stamps the arrival
 * time and writes under a lock; collectBlock reads without it and turns each time into a sample
 * offset. On the message thread, the poll timer and setClosedForOutput lead to refreshDevices,
 * which brings the open ports in line with the wanted list.
 */
#include "engine/MidiInputHub.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kestrava
{

namespace
{
    // Note-ons pass 1 as lowest, because a note-on with velocity 0 means a release: 0.003 scales
    // to 0.38, rounds to 0 and is raised to 1. A velocity that is not finite becomes lowest.
    std::uint8_t toVelocity (float velocity, int lowest) noexcept
    {
        const auto scaled = std::isfinite (velocity) ? std::lround (juce::jlimit (0.0f, 1.0f, velocity) * 127.0f) : 0L;
        return (std::uint8_t) juce::jlimit (lowest, 127, (int) scaled);
    }
}

double MidiInputHub::steadyClockSeconds() noexcept
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

MidiInputHub::MidiInputHub (std::shared_ptr<MidiDeviceBackend> backendToUse)
    : backend (backendToUse != nullptr ? std::move (backendToUse) : std::make_shared<JuceMidiDeviceBackend>())
{
    keyboardState.addListener (this);
    refreshDevices();
    startTimer (devicePollIntervalMs);
}

MidiInputHub::~MidiInputHub()
{
    // With the timer stopped first, no poll can reopen a port while the inputs are being closed.
    stopTimer();
    keyboardState.removeListener (this);
    for (auto& input : inputs)
        input.port->stop();
    inputs.clear();
}

void MidiInputHub::refreshDevices()
{
    const auto wanted = wantedInputs();

    const auto isWanted = [&wanted] (const OpenInput& input)
    {
        return std::any_of (wanted.begin(), wanted.end(),
                            [&input] (const juce::MidiDeviceInfo& info) { return info.identifier == input.identifier; });
    };

    for (auto it = inputs.begin(); it != inputs.end();)
    {
        if (isWanted (*it))
        {
            ++it;
            continue;
        }

        it->port->stop();
        it = inputs.erase (it);
    }

    for (const auto& info : wanted)
    {
        if (isOpen (info.identifier))
            continue;

        // A null port is skipped without an entry in inputs, so the next poll finds the device not
        // open and tries again.
        if (auto port = backend->openInput (info.identifier, *this))
        {
            port->start();
            inputs.push_back ({ info.identifier, info.name, std::move (port) });
        }
    }
}

void MidiInputHub::setClosedForOutput (const juce::String& identifier, bool closed)
{
    if (closed)
        closedForOutputs.addIfNotAlreadyThere (identifier);
    else
        closedForOutputs.removeString (identifier);

    refreshDevices();
}

juce::Array<juce::MidiDeviceInfo> MidiInputHub::wantedInputs()
{
    auto available = backend->getInputs();
    // Filtering here gives the poll and the refresh the same list; otherwise an input closed on
    // purpose would look missing at every poll.
    available.removeIf ([this] (const juce::MidiDeviceInfo& info) { return closedForOutputs.contains (info.identifier); });
    return available;
}

bool MidiInputHub::isOpen (const juce::String& identifier) const
{
    return std::any_of (inputs.begin(), inputs.end(), [&identifier] (const OpenInput& input) { return input.identifier == identifier; });
}

void MidiInputHub::timerCallback()
{
    // Refresh when the list changed, or when a listed input is still not open (a retry).
    const auto wanted = wantedInputs();
    // The count alone misses a swap: with one device unplugged and another plugged in between two
    // polls the sizes match, but the new identifier is not open.
    const auto changed = (int) inputs.size() != wanted.size()
                      || std::any_of (wanted.begin(), wanted.end(), [this] (const juce::MidiDeviceInfo& info) { return ! isOpen (info.identifier); });

    if (changed)
        refreshDevices();
}

juce::StringArray MidiInputHub::getOpenDeviceNames() const
{
    juce::StringArray names;
    for (const auto& input : inputs)
        names.add (input.name);
    return names;
}

void MidiInputHub::pushMessage (const std::uint8_t* data, int size)
{
    // Messages rejected here count neither as accepted nor as dropped.
    if (data == nullptr || size < 1 || size > 3 || data[0] == 0xfe)
        return;

    TimedMidiEvent timed;
    // Stamped before the lock, so waiting for another producer does not shift the time. Stamps may
    // therefore sit slightly out of order in the ring; BlockMidiBuffer::add sorts by offset.
    timed.time = steadyClockSeconds();
    timed.event.size = (std::uint8_t) size;
    std::copy (data, data + size, timed.event.bytes.begin());

    bool pushed = false;
    {
        const std::lock_guard<std::mutex> lock (producerMutex);
        pushed = ring.push (timed);
    }

    if (pushed)
        acceptedCount.fetch_add (1, std::memory_order_relaxed);
    else
        droppedCount.fetch_add (1, std::memory_order_relaxed);
}

void MidiInputHub::collectBlock (BlockMidiBuffer& block, int numSamples, double sampleRate, double now) noexcept
{
    if (numSamples >= 1)
    {
        const auto timed = timeBaseValid.load (std::memory_order_relaxed) && sampleRate > 0.0;
        TimedMidiEvent item;
        while (ring.pop (item))
        {
            auto offset = 0;
            if (timed)
            {
                // Measured from the previous block's now, so events keep their spacing, one block
                // late. At 48000 Hz with 512 samples, an arrival 5 ms after it lands at 240; one
                // 20 ms after gives 960 and is held at 511. The range is checked as a double,
                // before the cast to int.
                const auto x = (item.time - lastBlockTime) * sampleRate;
                if (x >= numSamples - 1)
                    offset = numSamples - 1;
                else if (x > 0.0)
                    offset = (int) x;
            }

            item.event.sampleOffset = offset;
            // A full block does not end the loop: the rest of the ring is still emptied, and each
            // lost event is counted here although pushMessage had already counted it as accepted.
            if (! block.add (item.event))
                droppedCount.fetch_add (1, std::memory_order_relaxed);
        }
    }

    // This also runs for a block of zero samples, so events left queued from before it land at
    // offset 0 in the next one.
    lastBlockTime = now;
    timeBaseValid.store (true, std::memory_order_relaxed);
}

//==============================================================================
void MidiInputHub::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    pushMessage (message.getRawData(), message.getRawDataSize());
}

void MidiInputHub::handleNoteOn (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity)
{
    // Channels 1 to 16 become 0 to 15 in the low four bits, so a note-on for channel 10 starts
    // with 0x99.
    const std::uint8_t data[] { (std::uint8_t) (0x90 | ((midiChannel - 1) & 0x0f)),
                                (std::uint8_t) (midiNoteNumber & 0x7f), toVelocity (velocity, 1) };
    pushMessage (data, 3);
}

void MidiInputHub::handleNoteOff (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity)
{
    const std::uint8_t data[] { (std::uint8_t) (0x80 | ((midiChannel - 1) & 0x0f)),
                                (std::uint8_t) (midiNoteNumber & 0x7f), toVelocity (velocity, 0) };
    pushMessage (data, 3);
}

} // namespace kestrava
