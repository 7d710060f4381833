#include "plugins/PluginInsert.h"

#include "engine/MidiEvents.h"

#include <algorithm>
#include <cmath>

namespace kestrava
{

namespace
{
    /** The insert whose plug-in is processing on this thread, and its block's transport. A
        play-head query from any other thread (an editor, say) finds nothing. */
    thread_local const PluginInsert* processingInsert = nullptr;
    thread_local const TransportBlock* processingTransport = nullptr;
    /** Whether the plug-in's side asked for the position of the block being processed. */
    thread_local bool positionAsked = false;
}

//==============================================================================
PluginInsert::PluginInsert (std::unique_ptr<juce::AudioPluginInstance> pluginInstance,
                            const juce::PluginDescription& pluginDescription,
                            double rate, int maximumBlock)
    : instance (std::move (pluginInstance)),
      description (pluginDescription),
      maxBlock (std::max (16, maximumBlock)),
      alive (std::make_shared<bool> (true))
{
    // Precondition: everything below uses the instance unchecked. PluginHost turns a null one away
    // before it builds an insert.
    jassert (instance != nullptr);

    // Output i owns channels 2i and 2i + 1, so index 1 uses channels 2 and 3. The pointers stored
    // below hold only while this buffer is not resized.
    auxBuffer.setSize (2 * maxAuxOutputs, maxBlock);
    auxBuffer.clear();
    for (int i = 0; i < maxAuxOutputs; ++i)
        auxPointers[(size_t) i] = { auxBuffer.getWritePointer (2 * i), auxBuffer.getWritePointer (2 * i + 1) };

    // The play head and listener are in place before prepare, so a position query or latency
    // report made during preparation already reaches this object.
    instance->setPlayHead (this);
    instance->addListener (this);
    prepare (rate);
}

// Clearing the flag disarms latency messages already posted, and removing the listener prevents
// new ones. Taking the callback lock waits for a block in progress. The play head is withdrawn
// because it points to this object.
PluginInsert::~PluginInsert()
{
    *alive = false;
    instance->removeListener (this);
    {
        const juce::ScopedLock sl (instance->getCallbackLock());
        instance->suspendProcessing (true);
    }
    instance->setPlayHead (nullptr);
    if (prepared)
        instance->releaseResources();
    instance.reset();
}

//==============================================================================
void PluginInsert::applyBusLayout()
{
    // Leaves bus 0 alone. Input bus 1 is the sidechain and output buses from 1 to maxAuxOutputs
    // are the auxiliary ones; they get their default layout when switched on, and other extra
    // buses are disabled. With the sidechain on and three input buses, bus 1 opens and bus 2
    // closes.
    const auto applySwitches = [this] (juce::AudioProcessor::BusesLayout& layout)
    {
        for (int i = 1; i < layout.inputBuses.size(); ++i)
        {
            const auto* bus = instance->getBus (true, i);
            layout.inputBuses.getReference (i) = (i == 1 && sidechainBusEnabled && bus != nullptr)
                                                     ? bus->getDefaultLayout()
                                                     : juce::AudioChannelSet::disabled();
        }

        for (int i = 1; i < layout.outputBuses.size(); ++i)
        {
            const auto* bus = instance->getBus (false, i);
            layout.outputBuses.getReference (i) = (i <= maxAuxOutputs && auxOutputsEnabled && bus != nullptr)
                                                      ? bus->getDefaultLayout()
                                                      : juce::AudioChannelSet::disabled();
        }
    };

    // The first attempt asks for stereo main buses, matching the two channels that process works
    // on. A plug-in without an input bus simply skips that half.
    auto layout = instance->getBusesLayout();
    if (! layout.inputBuses.isEmpty())
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    if (! layout.outputBuses.isEmpty())
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    applySwitches (layout);

    if (instance->setBusesLayout (layout))
        return;

    // Refused (a mono plug-in, say): keep the plug-in's own main buses.
    layout = instance->getBusesLayout();
    applySwitches (layout);
    // The result is not tested, because readBusMap later reads whichever layout is really in
    // force.
    instance->setBusesLayout (layout);
}

void PluginInsert::readBusMap()
{
    // The buses lie one after another in the process buffer, so first is the sum of the channels
    // before the bus: after a stereo main input, the sidechain starts at 2. A missing or disabled
    // bus keeps the default span.
    const auto span = [this] (bool isInput, int index)
    {
        BusSpan result;
        if (index >= instance->getBusCount (isInput))
            return result;

        for (int i = 0; i < index; ++i)
            result.first += instance->getChannelCountOfBus (isInput, i);

        if (const auto* bus = instance->getBus (isInput, index); bus != nullptr && bus->isEnabled())
            result.count = bus->getNumberOfChannels();
        return result;
    };

    mainIn = span (true, 0);
    mainOut = span (false, 0);
    sidechainIn = sidechainBusEnabled ? span (true, 1) : BusSpan {};

    // The main output is taken off the count, and the clamp turns the -1 of a plug-in without
    // outputs into 0. Entries past the count are reset, so none survives from an earlier layout.
    numAuxInUse = auxOutputsEnabled ? std::clamp (instance->getBusCount (false) - 1, 0, maxAuxOutputs) : 0;
    for (int i = 0; i < maxAuxOutputs; ++i)
        auxBuses[(size_t) i] = i < numAuxInUse ? span (false, i + 1) : BusSpan {};
}

// Can be called again for a new rate or after a bus switch has changed. The layout is set after
// releaseResources and before prepareToPlay, because JUCE expects bus changes while a processor is
// unprepared. The bus map is read last, from the final layout.
void PluginInsert::prepare (double rate)
{
    JUCE_ASSERT_MESSAGE_THREAD

    {
        // The callback lock: once this returns, no process call is inside the plug-in, and
        // every later one sees it suspended until the end of this function.
        const juce::ScopedLock sl (instance->getCallbackLock());
        instance->suspendProcessing (true);
    }

    if (prepared)
        instance->releaseResources();

    sampleRate = rate > 0.0 ? rate : 48000.0;

    applyBusLayout();
    instance->setRateAndBufferSizeDetails (sampleRate, maxBlock);
    instance->prepareToPlay (sampleRate, maxBlock);
    readBusMap();

    // processBlock works in place, so one buffer must hold the larger side: 4 inputs and 6 outputs
    // need 6 channels.
    const auto channels = std::max ({ 2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels() });
    if (channels != processChannels || processBuffer.getNumSamples() != maxBlock)
    {
        processBuffer.setSize (channels, maxBlock);
        processChannels = channels;
    }
    else
    {
        // A block shorter than maxBlock lays the buffer out anew; give it back its full size.
        processBuffer.setSize (channels, maxBlock, false, false, true);
    }

    // Reserved here so that filling the buffer in process allocates nothing until the events
    // outgrow this space.
    midiBuffer.ensureSize (12296);

    acceptsMidi = instance->acceptsMidi();
    producesMidi = instance->producesMidi();
    prepared = true;
    latency.store (std::max (0, instance->getLatencySamples()), std::memory_order_relaxed);

    // Must stay last: process may read the members set above as soon as the plug-in is no longer
    // suspended.
    instance->suspendProcessing (false);
}

void PluginInsert::setBypassed (bool shouldBeBypassed) noexcept
{
    const auto switches = bypassSwitches.load (std::memory_order_relaxed);
    if (((switches & 1u) != 0) != shouldBeBypassed)
        bypassSwitches.store (switches + 1, std::memory_order_relaxed);
}

bool PluginInsert::readState (juce::MemoryBlock& state, bool audioThreadRuns)
{
    JUCE_ASSERT_MESSAGE_THREAD

    try
    {
        // Bypassed, or with no device running, no block would ever give the processor the
        // edits its controller holds, and the state would miss them. A running insert gets
        // them with its next block; a block from here would put a sample into its sound.
        if (isBypassed() || ! audioThreadRuns)
            handEditsToProcessor();

        state.reset();
        instance->getStateInformation (state);
        return true;
    }
    catch (...)
    {
        // Plug-in code: whatever it throws stops at this boundary.
        state.reset();
        return false;
    }
}

void PluginInsert::handEditsToProcessor()
{
    // The callback lock keeps the audio thread out of the plug-in meanwhile (bypassed, it
    // does not call it at all), so the process buffers are free to use.
    const juce::ScopedLock sl (instance->getCallbackLock());
    if (instance->isSuspended() || ! prepared)
        return;

    // A single sample, not an empty block: some plug-ins (zam-plugins among them) drop the
    // parameter changes of an empty one, and JUCE's host does not give them again. The
    // silence goes in and whatever comes out goes nowhere.
    processBuffer.setSize (processChannels, 1, false, false, true);
    processBuffer.clear();
    midiBuffer.clear();
    instance->processBlock (processBuffer, midiBuffer);
}

//==============================================================================
void PluginInsert::copyIn (const float* const* source, float* const* buffer, int numBufferChannels,
                           BusSpan bus, int numSamples) noexcept
{
    // At most two channels of a bus are filled. A closed bus, or one reaching past the buffer, is
    // skipped and stays silent, as do the further channels of a wider bus.
    if (bus.count <= 0 || bus.first + std::min (bus.count, 2) > numBufferChannels)
        return;

    if (bus.count == 1)
    {
        auto* mono = buffer[bus.first];
        // Averaging keeps the level of a centred signal: 0.8 on both sides gives 0.8, not 1.6.
        for (int i = 0; i < numSamples; ++i)
            mono[i] = (source[0][i] + source[1][i]) * 0.5f;
        return;
    }

    std::copy (source[0], source[0] + numSamples, buffer[bus.first]);
    std::copy (source[1], source[1] + numSamples, buffer[bus.first + 1]);
}

// Writes both sides in every case, so no samples of an earlier block remain: a mono bus is copied
// to left and right, and an absent bus gives silence and false.
bool PluginInsert::copyOut (const float* const* buffer, int numBufferChannels, BusSpan bus,
                            float* left, float* right, int numSamples) noexcept
{
    if (bus.count <= 0 || bus.first + std::min (bus.count, 2) > numBufferChannels)
    {
        std::fill (left, left + numSamples, 0.0f);
        std::fill (right, right + numSamples, 0.0f);
        return false;
    }

    const auto* l = buffer[bus.first];
    const auto* r = bus.count == 1 ? l : buffer[bus.first + 1];
    std::copy (l, l + numSamples, left);
    std::copy (r, r + numSamples, right);
    return true;
}

void PluginInsert::process (float* const* channels, int numChannels, int numSamples,
                            const InsertContext& context)
{
    auxCountOfBlock = 0;
    if (numSamples <= 0 || numChannels < 2)
        return;

    if (const auto switches = bypassSwitches.load (std::memory_order_relaxed); (switches & 1u) != 0)
    {
        if (switches != bypassPeriod)
        {
            bypassPeriod = switches;
            bypassFed = 0;
        }

        const auto delay = std::min (latency.load (std::memory_order_relaxed), maxBypassDelay);
        bypassDelay.setDelay (delay);
        bypassDelay.process (channels[0], channels[1], numSamples);

        // Until this period has fed the delay, what comes out is the end of an earlier one.
        // Silencing those samples costs nothing extra and needs no clearing of the storage.
        if (const auto stale = std::min (numSamples, delay - bypassFed); stale > 0)
        {
            std::fill (channels[0], channels[0] + stale, 0.0f);
            std::fill (channels[1], channels[1] + stale, 0.0f);
        }
        bypassFed = std::min (maxBypassDelay, bypassFed + numSamples);
        return;
    }

    const juce::ScopedLock sl (instance->getCallbackLock());

    // Suspended first: while prepare runs, nothing else of this object may be read here.
    if (instance->isSuspended() || ! prepared || numSamples > maxBlock)
    {
        std::fill (channels[0], channels[0] + numSamples, 0.0f);
        std::fill (channels[1], channels[1] + numSamples, 0.0f);
        return;
    }

    // Shorter blocks only re-lay the existing allocation (avoidReallocating).
    processBuffer.setSize (processChannels, numSamples, false, false, true);
    auto* const* buffer = processBuffer.getArrayOfWritePointers();

    // Every channel starts silent; the ones the main input fills need no clearing first.
    const auto mainFilled = mainIn.count > 0 && mainIn.first + std::min (mainIn.count, 2) <= processChannels;
    for (int c = 0; c < processChannels; ++c)
        if (! (mainFilled && c >= mainIn.first && c < mainIn.first + std::min (mainIn.count, 2)))
            juce::FloatVectorOperations::clear (buffer[c], numSamples);

    copyIn (channels, buffer, processChannels, mainIn, numSamples);
    if (context.sidechain != nullptr)
        copyIn (context.sidechain, buffer, processChannels, sidechainIn, numSamples);

    midiBuffer.clear();
    if (context.midi != nullptr && acceptsMidi)
        for (const auto& event : *context.midi)
            midiBuffer.addEvent (event.bytes.data(), event.size, std::clamp ((int) event.sampleOffset, 0, numSamples - 1));

    processingInsert = this;
    processingTransport = context.transport;
    positionAsked = false;
    instance->processBlock (processBuffer, midiBuffer);
    processingInsert = nullptr;
    processingTransport = nullptr;

    // JUCE's VST3 host asks the play head for the block's position whenever it runs the
    // plug-in; when it did not, the plug-in was inactive and the buffer still holds the input.
    // That happens while JUCE re-prepares a plug-in that reported new buses (kIoChanged) on
    // its own, outside our suspension: such a block is silent, as one during prepare is.
    if (! positionAsked)
    {
        std::fill (channels[0], channels[0] + numSamples, 0.0f);
        std::fill (channels[1], channels[1] + numSamples, 0.0f);
        return;
    }

    if (context.midi != nullptr)
    {
        if (acceptsMidi)
            context.midi->clear();

        if (producesMidi)
        {
            for (const auto metadata : midiBuffer)
            {
                if (metadata.numBytes < 1 || metadata.numBytes > 3)
                    continue;

                BlockMidiEvent event;
                event.sampleOffset = std::clamp (metadata.samplePosition, 0, numSamples - 1);
                event.size = (std::uint8_t) metadata.numBytes;
                std::copy (metadata.data, metadata.data + metadata.numBytes, event.bytes.begin());
                if (! context.midi->add (event))
                    break;
            }
        }
    }

    copyOut (buffer, processChannels, mainOut, channels[0], channels[1], numSamples);

    for (int i = 0; i < numAuxInUse; ++i)
        copyOut (buffer, processChannels, auxBuses[(size_t) i],
                 auxPointers[(size_t) i][0], auxPointers[(size_t) i][1], numSamples);

    auxCountOfBlock = numAuxInUse;
}

// The pointers lead into auxBuffer, which a later process call overwrites. With two outputs
// filled, index 2 gives null.
float* const* PluginInsert::auxOutput (int index)
{
    if (index < 0 || index >= auxCountOfBlock)
        return nullptr;
    return auxPointers[(size_t) index].data();
}

//==============================================================================
void PluginInsert::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (! details.latencyChanged)
        return;

    const auto now = std::max (0, instance->getLatencySamples());
    // The exchange stores and compares in one step, so a repeated report of the same latency posts
    // nothing.
    if (latency.exchange (now, std::memory_order_relaxed) == now)
        return;

    // The report arrives on whichever thread the plug-in uses, so the callback is moved to the
    // message thread. The insert may be gone by then, hence the token.
    juce::MessageManager::callAsync ([this, token = alive]
    {
        if (*token && onLatencyChanged)
            onLatencyChanged();
    });
}

juce::Optional<juce::AudioPlayHead::PositionInfo> PluginInsert::getPosition() const
{
    if (processingInsert != this)
        return {};

    positionAsked = true;
    if (processingTransport == nullptr)
        return {};

    const auto& t = *processingTransport;
    PositionInfo info;
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { t.numerator, t.denominator });
    info.setBpm (t.tempo);
    info.setTimeInSamples (t.startSample);
    const auto rate = t.sampleRate > 0.0 ? t.sampleRate : sampleRate;
    info.setTimeInSeconds ((double) t.startSample / rate);
    info.setPpqPosition (t.startBeat);

    const auto beatsPerBar = t.denominator > 0 ? 4.0 / t.denominator * t.numerator : 0.0;
    info.setPpqPositionOfLastBarStart (beatsPerBar > 0.0 ? std::floor (t.startBeat / beatsPerBar) * beatsPerBar : 0.0);

    const auto playing = t.rolling && t.countInSamples < t.numSamples;
    info.setIsPlaying (playing);
    info.setIsRecording (playing && t.recordArmed);
    info.setIsLooping (false);
    return info;
}

} // namespace kestrava
