// The VST3 test plug-in. One binary serves every variant: it finds the bundle it was loaded
// from and behaves as that bundle's name says. Its audio path allocates nothing.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

// Steinberg's headers do not build cleanly under this file's warnings.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wnon-virtual-dtor", "-Wshadow")
#include <pluginterfaces/vst/ivsteditcontroller.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrava::testplugin
{

enum class Variant
{
    passThrough,   // stereo in to stereo out, unchanged; MIDI passes through
    sidechain,     // adds its stereo sidechain bus (off by default) to the output
    multiOut,      // 19 auxiliary stereo outputs (off by default): aux bus k carries input / (k + 1)
    namedAux,      // two auxiliary stereo outputs (off by default) that it never writes: "Room", then one without a name
    midi,          // passes its MIDI on, adds a system-exclusive message at 0 and a note echo
    latency,       // delays the signal by its latency, which its state sets ("latency=00512")
    crashOnState,  // aborts when given a state that begins with "crash"
    crashOnProcess, // given a state that begins with "crash", aborts in its 20th block after that
    playHead,      // writes what its play head reports into the first samples of its output
    chatty,        // prints 256 KiB to stdout and stderr when instantiated, then passes through
    instrument,    // the instrument build: no input; outputs 0.1 per held note, consumes its MIDI
    crashOnScan,   // aborts as soon as it is instantiated
    hangOnScan,    // never returns from its instantiation
    fixedBuses,    // a sidechain input and two auxiliary outputs it never lets be switched on
    slowOnScan,    // takes ten seconds over its instantiation, then passes through
    crashLater,    // leaves its process armed to die: the next test plug-in library loaded
                   // there aborts it (in a scan child: while the next file is examined)
    ioChange,      // adds its sidechain (off by default) to its input, halves and delays the
                   // sum; a state "io=NNNNN" sets that latency and asks the host to restart
                   // it as a plug-in whose buses changed
    processedState, // its state is the level its processing last took ("level=0.500"), as
                    // with a plug-in whose processor keeps its own copy of its parameters;
                    // passes through
    throwOnSave    // throws from getStateInformation once prepared to play (JUCE's host reads
                   // the state while it creates the instance); passes through
};

/** Set in the process by crashLater; read when a library of this plug-in is loaded. */
static constexpr const char* crashArmedVariable = "KESTRAVA_TEST_PLUGIN_CRASH_ARMED";

namespace
{
    // Loading a library runs this on the loading thread, the one that armed the process.
    const bool abortsWhenArmed = []
    {
        if (std::getenv (crashArmedVariable) != nullptr)
            std::abort();
        return true;
    }();
}

// The library sits three levels below its bundle, so three parent steps lead from
// Name.vst3/Contents/x86_64-linux/Name.so to Name.vst3, which gives "Name". A library outside such
// a bundle is known by its own file name.
static juce::String loadedBundleName()
{
    // A static object has its address inside this shared library, so dladdr reports this library's
    // path and not the host executable's.
    static const int anchor = 0;
    Dl_info info {};
    // dladdr returns 0 when it fails. The empty name that results matches no table entry, so an
    // effect build then passes through.
    if (dladdr (&anchor, &info) == 0 || info.dli_fname == nullptr)
        return {};

    const juce::File library (juce::CharPointer_UTF8 (info.dli_fname));
    const auto bundle = library.getParentDirectory().getParentDirectory().getParentDirectory();
    return bundle.hasFileExtension ("vst3") ? bundle.getFileNameWithoutExtension()
                                            : library.getFileNameWithoutExtension();
}

static Variant variantOf (const juce::String& name)
{
   #if JucePlugin_IsSynth
    juce::ignoreUnused (name);
    return Variant::instrument;
   #endif

    struct Entry { const char* name; Variant variant; };
    static const Entry entries[] = {
        { "KestravaTestSidechain", Variant::sidechain },
        { "KestravaTestMultiOut", Variant::multiOut },
        { "KestravaTestNamedAux", Variant::namedAux },
        { "KestravaTestMidi", Variant::midi },
        { "KestravaTestLatency", Variant::latency },
        { "KestravaTestCrashOnState", Variant::crashOnState },
        { "KestravaTestCrashOnProcess", Variant::crashOnProcess },
        { "KestravaTestPlayHead", Variant::playHead },
        { "KestravaTestChatty", Variant::chatty },
        { "KestravaTestCrashOnScan", Variant::crashOnScan },
        { "KestravaTestHangOnScan", Variant::hangOnScan },
        { "KestravaTestFixedBuses", Variant::fixedBuses },
        { "KestravaTestSlowOnScan", Variant::slowOnScan },
        { "KestravaTestCrashLater", Variant::crashLater },
        { "KestravaTestIoChange", Variant::ioChange },
        { "KestravaTestProcessedState", Variant::processedState },
        { "KestravaTestThrowOnSave", Variant::throwOnSave },
    };

    for (const auto& e : entries)
        if (name == e.name)
            return e.variant;

    return Variant::passThrough;
}

static constexpr int numAuxBuses = 19;
// Must stay a power of two: prepareToPlay makes the delay lines twice this long, and processBlock
// wraps its positions with a bit mask.
static constexpr int maxLatency = 32768;
// Must agree with the number in the constructor's initial "latency=00512" state, since the two are
// set separately.
static constexpr int defaultLatency = 512;

class TestProcessor;

/** Every live instance of this library, for the editor's hook below. Message thread. */
static std::vector<TestProcessor*>& liveInstances()
{
    static std::vector<TestProcessor*> instances;
    return instances;
}

class TestProcessor final : public juce::AudioProcessor,
                            public juce::VST3ClientExtensions
{
public:
    explicit TestProcessor (Variant v)
        : juce::AudioProcessor (busesFor (v)), variant (v)
    {
        if (variant == Variant::crashOnScan)
            std::abort();

        if (variant == Variant::hangOnScan)
            for (;;)
                ::pause();

        if (variant == Variant::slowOnScan)
            std::this_thread::sleep_for (std::chrono::seconds (10));

        if (variant == Variant::crashLater)
            ::setenv (crashArmedVariable, "1", 1);

        if (variant == Variant::chatty)
        {
            const std::string line (1023, 'x');
            for (int i = 0; i < 256; ++i)
            {
                std::fprintf (stdout, "%s\n", line.c_str());
                std::fprintf (stderr, "%s\n", line.c_str());
            }
            std::fflush (stdout);
            std::fflush (stderr);
        }

        addParameter (level = new juce::AudioParameterFloat (juce::ParameterID { "level", 1 }, "Level", 0.0f, 1.0f, 0.5f));
        // Fixed-width numbers, so that a test can edit a saved state without changing its size.
        const juce::String initial = variant == Variant::latency ? "latency=00512"
                                   : variant == Variant::ioChange ? "io=00512"
                                                                  : "KestravaTest state";
        state.append (initial.toRawUTF8(), initial.getNumBytesAsUTF8());

        if (variant == Variant::latency || variant == Variant::ioChange)
            setLatencySamples (latency.load());

        liveInstances().push_back (this);
    }

    ~TestProcessor() override
    {
        auto& live = liveInstances();
        live.erase (std::remove (live.begin(), live.end(), this), live.end());

        if (componentHandler != nullptr)
            componentHandler->release();
    }

    /** What an editor does when its user turns a control: tells the host of the edit through
        the component handler, which hands it to the controller and queues it for the
        processor. False without a handler. */
    bool editAsAnEditorDoes (Steinberg::Vst::ParamID id, double normalisedValue)
    {
        if (componentHandler == nullptr)
            return false;
        componentHandler->beginEdit (id);
        componentHandler->performEdit (id, normalisedValue);
        componentHandler->endEdit (id);
        return true;
    }

    void setIComponentHandler (Steinberg::FUnknown* handler) override
    {
        if (componentHandler != nullptr)
            componentHandler->release();
        componentHandler = nullptr;
        if (handler != nullptr)
            handler->queryInterface (Steinberg::Vst::IComponentHandler::iid, reinterpret_cast<void**> (&componentHandler));
    }

    const juce::String getName() const override { return JucePlugin_Name; }

    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        const auto mainIn = layout.getMainInputChannelSet();
        const auto mainOut = layout.getMainOutputChannelSet();
        if (variant == Variant::instrument)
            return mainIn.isDisabled() && (mainOut == juce::AudioChannelSet::stereo() || mainOut == juce::AudioChannelSet::mono());

        if (mainIn != mainOut || (mainIn != juce::AudioChannelSet::stereo() && mainIn != juce::AudioChannelSet::mono()))
            return false;

        if (variant == Variant::fixedBuses)
        {
            for (int i = 1; i < layout.inputBuses.size(); ++i)
                if (! layout.inputBuses[i].isDisabled())
                    return false;
            for (int i = 1; i < layout.outputBuses.size(); ++i)
                if (! layout.outputBuses[i].isDisabled())
                    return false;
        }

        for (int i = 1; i < layout.inputBuses.size(); ++i)
            if (! layout.inputBuses[i].isDisabled() && layout.inputBuses[i] != juce::AudioChannelSet::stereo())
                return false;

        for (int i = 1; i < layout.outputBuses.size(); ++i)
            if (! layout.outputBuses[i].isDisabled() && layout.outputBuses[i] != juce::AudioChannelSet::stereo())
                return false;

        return true;
    }

    void prepareToPlay (double, int maximumBlock) override
    {
        preparedToPlay = true;
        delayed.assign (2, std::vector<float> ((size_t) maxLatency * 2, 0.0f));
        delayWrite = 0;
        midiOut.ensureSize (16384);
        juce::ignoreUnused (maximumBlock);
    }

    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        // Some blocks later, not at once: well after the host has finished restoring it.
        if (crashArmed.load() && ++blocksSinceArmed == 20)
            std::abort();

        processedLevel = level->get();

        const auto numSamples = buffer.getNumSamples();
        auto mainIn = getBusBuffer (buffer, variant != Variant::instrument, 0);
        auto mainOut = getBusBuffer (buffer, false, 0);

        if (variant == Variant::multiOut)
        {
            for (int k = 1; k < getBusCount (false) && k <= numAuxBuses; ++k)
            {
                if (! getBus (false, k)->isEnabled())
                    continue;

                auto aux = getBusBuffer (buffer, false, k);
                for (int c = 0; c < aux.getNumChannels(); ++c)
                    for (int i = 0; i < numSamples; ++i)
                        aux.setSample (c, i, mainIn.getSample (juce::jmin (c, mainIn.getNumChannels() - 1), i) / (float) (k + 1));
            }
        }

        if ((variant == Variant::sidechain || variant == Variant::ioChange) && getBusCount (true) > 1
            && getBus (true, 1)->isEnabled())
        {
            auto side = getBusBuffer (buffer, true, 1);
            for (int c = 0; c < juce::jmin (side.getNumChannels(), mainOut.getNumChannels()); ++c)
                mainOut.addFrom (c, 0, side, c, 0, numSamples);
        }

        if (variant == Variant::ioChange)
            mainOut.applyGain (0.5f);

        if ((variant == Variant::latency || variant == Variant::ioChange) && ! delayed.empty())
        {
            const auto d = juce::jlimit (0, maxLatency, latency.load());
            const auto mask = (int) delayed[0].size() - 1;
            for (int i = 0; i < numSamples; ++i)
            {
                for (int c = 0; c < juce::jmin (2, mainOut.getNumChannels()); ++c)
                {
                    auto& line = delayed[(size_t) c];
                    line[(size_t) delayWrite] = mainOut.getSample (c, i);
                    mainOut.setSample (c, i, line[(size_t) ((delayWrite - d) & mask)]);
                }
                delayWrite = (delayWrite + 1) & mask;
            }
        }

        if (variant == Variant::playHead)
            writePlayHead (mainOut);

        if (variant == Variant::instrument)
        {
            for (const auto metadata : midi)
            {
                const auto message = metadata.getMessage();
                if (message.isNoteOn())
                    ++heldNotes;
                else if (message.isNoteOff() && heldNotes > 0)
                    --heldNotes;
            }
            midi.clear();
            for (int c = 0; c < mainOut.getNumChannels(); ++c)
                juce::FloatVectorOperations::fill (mainOut.getWritePointer (c), 0.1f * (float) heldNotes, numSamples);
        }

        if (variant == Variant::midi)
        {
            static const juce::uint8 sysex[] = { 0xf0, 0x7d, 0x01, 0x02, 0x03, 0xf7 };
            midiOut.clear();
            midiOut.addEvent (sysex, (int) sizeof (sysex), 0);
            for (const auto metadata : midi)
            {
                midiOut.addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);
                const auto message = metadata.getMessage();
                if (message.isNoteOnOrOff())
                {
                    auto echo = message;
                    echo.setNoteNumber ((message.getNoteNumber() + 12) & 0x7f);
                    midiOut.addEvent (echo, metadata.samplePosition);
                }
            }
            midi.swapWith (midiOut);
        }
    }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return variant != Variant::instrument; }

    bool hasEditor() const override { return variant == Variant::passThrough; }
    juce::AudioProcessorEditor* createEditor() override { return new juce::GenericAudioProcessorEditor (*this); }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destination) override
    {
        if (variant == Variant::throwOnSave && preparedToPlay)
            throw std::runtime_error ("KestravaTestThrowOnSave keeps its state to itself");

        if (variant == Variant::processedState)
        {
            const auto text = "level=" + juce::String (processedLevel.load(), 3);
            destination.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
            return;
        }

        const juce::ScopedLock sl (stateLock);
        destination = state;
    }

    void setStateInformation (const void* data, int size) override
    {
        const juce::MemoryBlock incoming (data, (size_t) juce::jmax (0, size));
        const auto saysCrash = incoming.getSize() >= 5 && std::memcmp (incoming.getData(), "crash", 5) == 0;
        if (variant == Variant::crashOnState && saysCrash)
            std::abort();
        if (variant == Variant::crashOnProcess)
            crashArmed = saysCrash;

        {
            const juce::ScopedLock sl (stateLock);
            state = incoming;
        }

        if (variant == Variant::ioChange)
        {
            const auto text = incoming.toString();
            if (text.startsWith ("io="))
            {
                latency = juce::jlimit (0, maxLatency, text.fromFirstOccurrenceOf ("=", false, false).getIntValue());
                setLatencySamples (latency.load());
                if (componentHandler != nullptr)
                    componentHandler->restartComponent (Steinberg::Vst::kIoChanged);
            }
        }

        if (variant == Variant::processedState)
        {
            const auto text = incoming.toString();
            if (text.startsWith ("level="))
            {
                processedLevel = juce::jlimit (0.0f, 1.0f, text.fromFirstOccurrenceOf ("=", false, false).getFloatValue());
                *level = processedLevel.load();
            }
        }

        if (variant == Variant::latency)
        {
            const auto text = incoming.toString();
            if (text.startsWith ("latency="))
            {
                latency = juce::jlimit (0, maxLatency, text.fromFirstOccurrenceOf ("=", false, false).getIntValue());
                setLatencySamples (latency.load());
            }
        }
    }

private:
    /** Sample i of both channels: bpm, ppq, time in samples, time in seconds, numerator,
        denominator, playing, recording, ppq of the last bar start; all -1 without a position. */
    void writePlayHead (juce::AudioBuffer<float>& out)
    {
        out.clear();
        // Both the play head and its position can be absent; either way the nine values stay at
        // -1.
        const auto position = getPlayHead() != nullptr ? getPlayHead()->getPosition() : juce::nullopt;
        float values[9];
        std::fill (std::begin (values), std::end (values), -1.0f);
        if (position.hasValue())
        {
            // With a position but no time signature, numerator and denominator read 0 and not -1,
            // which tells the two cases apart.
            const auto signature = position->getTimeSignature().orFallback (juce::AudioPlayHead::TimeSignature { 0, 0 });
            values[0] = (float) position->getBpm().orFallback (-1.0);
            values[1] = (float) position->getPpqPosition().orFallback (-1.0);
            // A float holds whole numbers exactly only up to 16777216, so later sample positions
            // are rounded.
            values[2] = (float) position->getTimeInSamples().orFallback (-1);
            values[3] = (float) position->getTimeInSeconds().orFallback (-1.0);
            values[4] = (float) signature.numerator;
            values[5] = (float) signature.denominator;
            values[6] = position->getIsPlaying() ? 1.0f : 0.0f;
            values[7] = position->getIsRecording() ? 1.0f : 0.0f;
            values[8] = (float) position->getPpqPositionOfLastBarStart().orFallback (-1.0);
        }

        // A block shorter than nine samples carries only the first values: four samples give bpm,
        // ppq and the two times.
        for (int c = 0; c < out.getNumChannels(); ++c)
            for (int i = 0; i < juce::jmin (9, out.getNumSamples()); ++i)
                out.setSample (c, i, values[i]);
    }

    static BusesProperties busesFor (Variant variant)
    {
        if (variant == Variant::instrument)
            return BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true);

        auto buses = BusesProperties()
                         .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput ("Output", juce::AudioChannelSet::stereo(), true);

        if (variant == Variant::sidechain || variant == Variant::fixedBuses || variant == Variant::ioChange)
            buses = buses.withInput ("Sidechain", juce::AudioChannelSet::stereo(), false);

        if (variant == Variant::fixedBuses)
            for (int k = 1; k <= 2; ++k)
                buses = buses.withOutput ("Aux " + juce::String (k), juce::AudioChannelSet::stereo(), false);

        if (variant == Variant::multiOut)
            for (int k = 1; k <= numAuxBuses; ++k)
                buses = buses.withOutput ("Aux " + juce::String (k), juce::AudioChannelSet::stereo(), false);

        if (variant == Variant::namedAux)
            buses = buses.withOutput ("Room", juce::AudioChannelSet::stereo(), false)
                         .withOutput ({}, juce::AudioChannelSet::stereo(), false);

        return buses;
    }

    const Variant variant;
    juce::AudioParameterFloat* level = nullptr;
    juce::CriticalSection stateLock;
    juce::MemoryBlock state;
    std::atomic<int> latency { defaultLatency };
    std::atomic<float> processedLevel { 0.5f };
    std::atomic<bool> preparedToPlay { false };
    std::atomic<bool> crashArmed { false };
    int blocksSinceArmed = 0;
    std::vector<std::vector<float>> delayed;
    int delayWrite = 0;
    juce::MidiBuffer midiOut;
    int heldNotes = 0;
    Steinberg::Vst::IComponentHandler* componentHandler = nullptr;

    JUCE_DECLARE_NON_COPYABLE (TestProcessor)
};

} // namespace kestrava::testplugin

/** The tests' way in to the editor's side: every live instance of this library tells the host
    of an edit of parameter id as its editor would. The number of instances that did. */
extern "C" __attribute__ ((visibility ("default"))) int kestravaTestPluginEdit (unsigned int id, double normalisedValue)
{
    int edited = 0;
    for (auto* instance : kestrava::testplugin::liveInstances())
        edited += instance->editAsAnEditorDoes (id, normalisedValue) ? 1 : 0;
    return edited;
}

// JUCE calls this for each new instance, and the caller owns the result. The variants that abort
// or hang do so inside this call.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    using namespace kestrava::testplugin;
    return new TestProcessor (variantOf (loadedBundleName()));
}
