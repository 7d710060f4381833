#include "engine/MidiOutputHub.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <thread>

namespace kestrava
{

MidiOutputHub::MidiOutputHub (std::shared_ptr<MidiDeviceBackend> backendToUse, MidiInputHub* inputsToClose)
    : juce::Thread ("Kestrava MIDI out"),
      backend (backendToUse != nullptr ? std::move (backendToUse) : std::make_shared<JuceMidiDeviceBackend>()),
      inputs (inputsToClose)
{
    startThread (juce::Thread::Priority::high);
}

MidiOutputHub::~MidiOutputHub()
{
    signalThreadShouldExit();
    notify();
    stopThread (2000);

    std::vector<Output> closing;
    {
        const juce::ScopedLock lock (outputsLock);
        closing.swap (outputs);
        openCount.store (0, std::memory_order_relaxed);
    }
}

bool MidiOutputHub::setOutputEnabled (const juce::String& identifier, bool on)
{
    if (isOutputEnabled (identifier) == on)
        return true;

    if (on)
    {
        auto port = backend->openOutput (identifier);
        if (port == nullptr)
            return false;

        // Before the output joins the list: from its first event on, nobody reads it back.
        setInputClosed (identifier, true);

        const juce::ScopedLock lock (outputsLock);
        outputs.push_back ({ identifier, std::move (port) });
        openCount.store ((int) outputs.size(), std::memory_order_relaxed);
        return true;
    }

    std::unique_ptr<MidiOutputPort> removed;
    {
        const juce::ScopedLock lock (outputsLock);
        const auto it = std::find_if (outputs.begin(), outputs.end(),
                                      [&identifier] (const Output& output) { return output.identifier == identifier; });
        if (it != outputs.end())
        {
            removed = std::move (it->port);
            outputs.erase (it);
        }
        openCount.store ((int) outputs.size(), std::memory_order_relaxed);
    }

    // Closed outside the lock: the output thread no longer sees it.
    removed.reset();
    setInputClosed (identifier, false);
    return true;
}

void MidiOutputHub::setInputClosed (const juce::String& identifier, bool closed)
{
    if (inputs != nullptr)
        inputs->setClosedForOutput (identifier, closed);
}

bool MidiOutputHub::isOutputEnabled (const juce::String& identifier) const
{
    const juce::ScopedLock lock (outputsLock);
    return std::any_of (outputs.begin(), outputs.end(),
                        [&identifier] (const Output& output) { return output.identifier == identifier; });
}

juce::StringArray MidiOutputHub::getEnabledOutputIdentifiers() const
{
    juce::StringArray identifiers;
    const juce::ScopedLock lock (outputsLock);
    for (const auto& output : outputs)
        identifiers.add (output.identifier);
    return identifiers;
}

void MidiOutputHub::sendToOutputs (const BlockMidiEvent& event)
{
    const juce::ScopedLock lock (outputsLock);
    for (auto& output : outputs)
        output.port->send (event.bytes.data(), event.size);
}

void MidiOutputHub::run()
{
    std::deque<TimedMidiEvent> queue;

    while (! threadShouldExit())
    {
        TimedMidiEvent item;
        while (ring.pop (item))
        {
            // A due time that is not a number would never come and hold up everything behind it.
            if (! std::isfinite (item.time))
                item.time = 0.0;
            queue.push_back (item);
        }

        auto now = juce::Time::getMillisecondCounterHiRes();
        while (! queue.empty() && queue.front().time <= now)
        {
            sendToOutputs (queue.front().event);
            queue.pop_front();
            now = juce::Time::getMillisecondCounterHiRes();
        }

        if (queue.empty())
        {
            // Nothing due: look at the ring again within a millisecond (the audio thread
            // cannot wake us; it must not touch a lock or an event).
            wait (1);
        }
        else
        {
            // juce::Thread::wait has whole-millisecond resolution, so sleep for the exact time
            // to the front event, but never longer than a millisecond, so that the ring and
            // an exit request are seen in time.
            const auto untilDue = std::min (1.0, queue.front().time - now);
            std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (untilDue));
        }
    }
}

} // namespace kestrava
