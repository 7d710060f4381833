/*
 * Runs the audio device and turns each device block into sound and MIDI. The device callback
 * drives the block: MIDI input steers the transport, the advanced transport feeds the render plan,
 * the metronome and the clock sender, and queued MIDI leaves with time stamps. A message-thread
 * timer frees retired plans and starts or stops the system-sound capture. The two sides share
 * atomics and lock-free queues, and waitForAudioCallbacks lets the message thread be sure that the
 * callback has let go of something before changing it. Device changes are written to the settings
 * file that initialiseAudioDevice reads at the next start.
 */
#include "engine/AudioEngine.h"

#include <cmath>

#if JUCE_INTEL
 #include <xmmintrin.h>
#endif

namespace kestrava
{

namespace
{
    /** Flush-to-zero and denormals-are-zero for one block; the caller's mode comes back. */
    class ScopedFlushDenormals
    {
    public:
        ScopedFlushDenormals() noexcept
        {
           #if JUCE_INTEL
            saved = _mm_getcsr();
            // Bit 0x8000 is flush-to-zero and 0x0040 denormals-are-zero. They are OR-ed in so that
            // the caller's rounding mode and exception masks stay in force during the block.
            _mm_setcsr (saved | 0x8040u);
           #endif
        }

        ~ScopedFlushDenormals() noexcept
        {
           #if JUCE_INTEL
            _mm_setcsr (saved);
           #endif
        }

    private:
       #if JUCE_INTEL
        unsigned int saved = 0;
       #else
        juce::ScopedNoDenormals noDenormals;
       #endif
    };

    bool isLearnEvent (const BlockMidiEvent& event) noexcept
    {
        // The mask drops the channel, so 0x93 (note on, channel 4) counts as 0x90. Controllers,
        // note-ons and note-offs pass on every channel.
        const auto status = event.bytes[0] & 0xf0;
        return event.size > 0 && (status == 0xb0 || status == 0x90 || status == 0x80);
    }

    /** Non-finite samples become 0, the rest is limited to +-4. */
    void makeOutputsSafe (float* const* outputs, int numOutputs, int numSamples) noexcept
    {
        for (int channel = 0; channel < numOutputs; ++channel)
        {
            if (auto* samples = outputs[channel])
            {
                for (int i = 0; i < numSamples; ++i)
                {
                    const auto value = samples[i];
                    // The finite test must come first, because a NaN fails every comparison and
                    // would pass through jlimit unchanged. So 6.5 becomes 4, while infinity
                    // becomes 0 and not 4.
                    samples[i] = std::isfinite (value) ? juce::jlimit (-4.0f, 4.0f, value) : 0.0f;
                }
            }
        }
    }
}

juce::File getUserDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Kestrava");
}

//==============================================================================
AudioEngine::AudioEngine (std::unique_ptr<LoopbackSource> loopbackSource,
                          std::shared_ptr<MidiDeviceBackend> midiDevices,
                          std::unique_ptr<LinkSession> linkSession)
    : midiInput (midiDevices),
      midiOutput (midiDevices, &midiInput),
      link (std::move (linkSession)),
      loopback (std::move (loopbackSource))
{
}

AudioEngine::~AudioEngine()
{
    // Without initialiseAudioDevice nothing was registered or started here, so there is nothing to
    // undo.
    if (initialised)
    {
        // The timer goes first: another tick could start the capture again while it is being taken
        // down.
        stopTimer();
        loopbackStarted.store (false, std::memory_order_release);
        waitForAudioCallbacks (200);
        deviceManager.removeChangeListener (this);
        // Once removed (under JUCE's callback lock) no callback can read the capture ring,
        // whatever the wait above saw, so the capture may be stopped after it.
        deviceManager.removeAudioCallback (this);
        deviceManager.closeAudioDevice();
        loopback.stop();
        planMailbox.collectRetired();
        initialised = false;
    }
}

juce::String AudioEngine::initialiseAudioDevice()
{
    if (initialised)
        return {};

    std::unique_ptr<juce::XmlElement> state;
    const auto stateFile = getUserDataFolder().getChildFile ("AudioDevice.xml");
    if (stateFile.existsAsFile())
        state = juce::parseXML (stateFile);

    // 256 is the most inputs and outputs asked for, not a demand. A missing or unreadable settings
    // file leaves state null, which selects the default device; the final true also falls back to
    // a default when the saved device cannot be opened.
    auto error = deviceManager.initialise (256, 256, state.get(), true);

    // JUCE reports success when no device type offers any device at all.
    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
        error = "Nu s-a putut deschide niciun dispozitiv audio.";

    deviceManager.addAudioCallback (this);
    deviceManager.addChangeListener (this);
    startTimer (100);
    // Set even when error holds a text: the callback and the timer are registered by now, so a
    // device chosen later runs through them and the destructor has them to remove.
    initialised = true;
    return error;
}

DeviceInfo AudioEngine::getDeviceInfo() const
{
    DeviceInfo info;
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return info;

    info.isOpen = device->isOpen();
    info.name = device->getName();
    info.typeName = device->getTypeName();
    info.sampleRate = device->getCurrentSampleRate();
    info.bufferSize = device->getCurrentBufferSizeSamples();
    info.numActiveInputs = device->getActiveInputChannels().countNumberOfSetBits();
    info.numActiveOutputs = device->getActiveOutputChannels().countNumberOfSetBits();
    info.inputLatency = device->getInputLatencyInSamples();
    info.outputLatency = device->getOutputLatencyInSamples();
    info.xrunCount = device->getXRunCount();
    return info;
}

juce::StringArray AudioEngine::activeChannelNames (const juce::BigInteger& mask, const juce::StringArray& names)
{
    juce::StringArray result;
    // With bits 0 and 3 set and the names "L" and "R", the result is "L" and "4". An empty mask
    // has highest bit -1, so the loop does not run.
    for (int index = 0; index <= mask.getHighestBit(); ++index)
        if (mask[index])
            result.add (index < names.size() ? names[index] : juce::String (index + 1));
    return result;
}

juce::StringArray AudioEngine::getActiveInputChannelNames() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return {};

    return activeChannelNames (device->getActiveInputChannels(), device->getInputChannelNames());
}

LoopbackStatus AudioEngine::getLoopbackStatus() const
{
    LoopbackStatus status;
    status.available = loopback.isAvailable();
    // Both are needed: the flag says that callbacks may read the ring, and the source can end by
    // itself while the flag is still set.
    status.running = loopbackStarted.load (std::memory_order_acquire) && loopback.isRunning();
    status.excludesOwnProcess = loopback.excludesOwnProcess();
    status.errorText = loopbackError;
    return status;
}

juce::String AudioEngine::getLastDeviceError() const
{
    const juce::ScopedLock lock (errorLock);
    return lastDeviceError;
}

bool AudioEngine::waitForAudioCallbacks (int timeoutMs)
{
    // With no device running the count would not move, and the wait would last until the time-out.
    if (! deviceRunning.load (std::memory_order_acquire))
        return true;

    const auto startCount = callbackCount.load (std::memory_order_acquire);
    const auto startMs = juce::Time::getMillisecondCounter();
    const auto limit = (juce::uint32) std::max (1, timeoutMs);

    for (;;)
    {
        // The first finish may belong to a callback already under way when the count was read; the
        // second belongs to one that ran wholly afterwards. From a start count of 41 the wait ends
        // at 43.
        if (callbackCount.load (std::memory_order_acquire) - startCount >= 2)
            return true;
        if (! deviceRunning.load (std::memory_order_acquire))
            return true;
        // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0
        // to 0x10 is 32 ms.
        if (juce::Time::getMillisecondCounter() - startMs >= limit)
            return false;
        juce::Thread::sleep (1);
    }
}

//==============================================================================
void AudioEngine::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                    float* const* outputs, int numOutputs, int numSamples,
                                                    const juce::AudioIODeviceCallbackContext&)
{
    const ScopedFlushDenormals flushDenormals;

    loadMeter.blockStarted (steadyClockNanoseconds());
    numSamples = std::max (0, numSamples);
    // Cleared before anything can return a block without a plan, so such a block is silent apart
    // from the metronome.
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);
    midiInBlock.clear();

    const auto rate = sampleRate.load (std::memory_order_relaxed);

    // The order matters: the follower reads the events collected here and acts on the transport,
    // then Link does, and only then does advance fill transportBlock for everything that follows.
    midiInput.collectBlock (midiInBlock, numSamples, rate, MidiInputHub::steadyClockSeconds());
    clockFollower.process (midiInBlock, numSamples, rate, transport);

    for (const auto& event : midiInBlock)
        if (isLearnEvent (event))
            learnQueue.push (event); // a full queue drops the event

    link.process (transport, rate, outputLatency.load (std::memory_order_relaxed));
    transport.advance (transportBlock, numSamples, rate);

    // Cleared outside the plan branch, because the clock sender below uses the buffer even when
    // there is no plan.
    midiOutBlock.clear();
    if (auto* plan = planMailbox.takePending())
    {
        ProcessContext context;
        context.inputs = inputs;
        context.numInputs = numInputs;
        context.loopbackUseCount = &loopbackUseCount;
        context.outputs = outputs;
        context.numOutputs = numOutputs;
        context.numSamples = numSamples;
        context.sampleRate = rate;
        context.transport = &transportBlock;
        context.midiIn = &midiInBlock;
        context.midiOut = &midiOutBlock;

        // acquire: the timer resets the ring only after clearing this and seeing two callbacks
        if (loopbackStarted.load (std::memory_order_acquire) && numSamples <= maxLoopbackBlock)
        {
            // The two buffers hold maxLoopbackBlock samples, so a block of 16384, say, is rendered
            // without the capture.
            loopback.readBlock (loopbackLeft, loopbackRight, numSamples);
            context.loopbackLeft = loopbackLeft;
            context.loopbackRight = loopbackRight;
        }

        plan->render (context);
    }

    metronome.processBlock (transportBlock, outputs, numOutputs);
    clockSender.process (transportBlock, midiOutBlock, clockSendEnabled.load (std::memory_order_relaxed),
                         midiOutput.getOpenCount());
    queueMidiOutput (rate);

    // Comes after the plan and the metronome, so that the limit holds for their sum.
    makeOutputsSafe (outputs, numOutputs, numSamples);

    loadMeter.blockFinished (steadyClockNanoseconds(), numSamples, rate);

    // release: everything this callback did happens before a waiter sees the count move
    callbackCount.fetch_add (1, std::memory_order_release);
}

void AudioEngine::queueMidiOutput (double rate) noexcept
{
    // The rate test also guards the division below.
    if (midiOutBlock.count == 0 || rate <= 0.0 || midiOutput.getOpenCount() <= 0)
        return;

    // The output thread times its sends with the same counter.
    const auto nowMs = juce::Time::getMillisecondCounterHiRes();
    const auto latency = std::max (0, outputLatency.load (std::memory_order_relaxed));
    for (const auto& event : midiOutBlock)
    {
        TimedMidiEvent timed;
        // Adding the output latency makes an event leave when the sample it belongs to is due at
        // the output. With latency 256, offset 128 and 48000 Hz this is 384 * 1000 / 48000 = 8 ms
        // from now.
        timed.time = nowMs + (latency + event.sampleOffset) * 1000.0 / rate;
        timed.event = event;
        if (! midiOutput.enqueue (timed))
            return; // the rest of the block's output is dropped
    }
}

void AudioEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // Without a device the last known rate and latency stay in force.
    if (device != nullptr)
    {
        sampleRate.store (device->getCurrentSampleRate(), std::memory_order_relaxed);
        outputLatency.store (device->getOutputLatencyInSamples(), std::memory_order_relaxed);
    }

    clockSender.reset();
    clockFollower.reset();
    deviceRunning.store (true, std::memory_order_release);
    loadMeter.reset();
    metronome.silence();
    midiInput.invalidateTimeBase();

    const juce::ScopedLock lock (errorLock);
    // A device that starts again ends the previous error, so getLastDeviceError speaks of the
    // current run.
    lastDeviceError.clear();
}

void AudioEngine::audioDeviceStopped()
{
    // Cleared first, which also releases a thread sitting in waitForAudioCallbacks.
    deviceRunning.store (false, std::memory_order_release);
    loadMeter.reset();
    metronome.silence();
    clockFollower.reset();
}

void AudioEngine::audioDeviceError (const juce::String& message)
{
    const juce::ScopedLock lock (errorLock);
    lastDeviceError = message;
}

//==============================================================================
void AudioEngine::timerCallback()
{
    planMailbox.collectRetired();
    updateLoopback();
}

void AudioEngine::updateLoopback()
{
    const auto running = deviceRunning.load (std::memory_order_acquire);
    const auto useCount = loopbackUseCount.load (std::memory_order_relaxed);
    bool wanted = false;

    // A count that moved since the last tick means that a rendered plan used system sound in
    // between; only the difference matters, not the value.
    if (useCount != loopbackLastUseCount)
    {
        loopbackLastUseCount = useCount;
        loopbackIdleTicks = 0;
        wanted = running;
    }
    else if (loopbackIdleTicks < 1000)
    {
        ++loopbackIdleTicks;
        // The capture outlives its last use by about 3 seconds: idle ticks 1 to 29 keep it and the
        // 30th stops it, so a short pause does not restart it. The counter starts at its cap of
        // 1000, so nothing is wanted before the first use.
        wanted = loopbackIdleTicks < 30 && running;
    }

    if (loopbackRetryTicks > 0)
        --loopbackRetryTicks;

    if (! wanted)
    {
        // The next use may then try at once instead of sitting out an old failure.
        loopbackRetryTicks = 0;
        // isRunning is asked too because a wait that timed out leaves the flag cleared with the
        // capture still going; this brings the next tick back here.
        if (loopbackStarted.load (std::memory_order_relaxed) || loopback.isRunning())
        {
            loopbackStarted.store (false, std::memory_order_release);
            // The ring may still be read by a callback that has not ended: stop next tick.
            if (waitForAudioCallbacks (200))
                loopback.stop();
        }
        return;
    }

    // A device that moved from 44100 to 48000 Hz fails the rate test, and the capture is started
    // again at the new rate.
    if (loopbackStarted.load (std::memory_order_relaxed) && loopback.isRunning()
        && loopback.getRate() == sampleRate.load (std::memory_order_relaxed))
        return;

    if (loopbackRetryTicks > 0)
        return;

    loopbackStarted.store (false, std::memory_order_release);
    if (! waitForAudioCallbacks (200))
        return; // the start resets the ring, so only once no callback can be reading it

    if (loopback.start (sampleRate.load (std::memory_order_relaxed)))
    {
        loopbackError.clear();
        // The release pairs with the callback's acquire, so a callback that sees the flag also
        // sees the ring as start left it.
        loopbackStarted.store (true, std::memory_order_release);
    }
    else
    {
        loopbackError = loopback.getErrorText();
        // At one tick per 100 ms the next attempt comes about 5 seconds later, so a failing
        // backend is not asked on every tick.
        loopbackRetryTicks = 50;
    }
}

//==============================================================================
void AudioEngine::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &deviceManager)
        saveDeviceState();
}

void AudioEngine::saveDeviceState()
{
    const auto state = deviceManager.createStateXml();
    // JUCE gives no state while no explicit device choice has been made; the existing file is then
    // left alone.
    if (state == nullptr)
        return;

    const auto folder = getUserDataFolder();
    if (! folder.createDirectory())
        return;

    // Failures to save are ignored: the next change writes the file again.
    state->writeTo (folder.getChildFile ("AudioDevice.xml"));
}

} // namespace kestrava
