// libFuzzer target for the session document reader: every input is written as a session file
// and opened by a real Session into a real Mixer and PluginHost. Plug-in loading goes through a
// plug-in format of this program that records each request and makes a small processor with a
// sidechain and auxiliary outputs, so the whole restore chain runs: states, bypass, sidechains,
// auxiliary routes, MIDI links. The catalogue lookup knows some plug-ins, not others, and has
// blacklisted some.
//
//   kestrava_fuzz_session -runs=100000 CORPUS_DIR SEED_DIR

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "recording/Recorder.h"
#include "session/DocumentFile.h"
#include "session/JsonFormat.h"
#include "session/Session.h"
#include "fixtures/FakeLinkSession.h"
#include "fixtures/FakeMidiDevices.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <set>
#include <unistd.h>

namespace
{
    using namespace kestrava;

    /** A stereo processor with a sidechain and three auxiliary outputs that keeps the state it
        is given. */
    class RecordedPlugin final : public juce::AudioPluginInstance
    {
    public:
        // Only the main input and output start enabled. The sidechain and the auxiliary outputs
        // exist but stay off until a layout turns them on, so restoring their routes has to go
        // through a layout change.
        explicit RecordedPlugin (const juce::PluginDescription& d)
            : juce::AudioPluginInstance (BusesProperties()
                                             .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                             .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)
                                             .withOutput ("Output", juce::AudioChannelSet::stereo(), true)
                                             .withOutput ("Aux 1", juce::AudioChannelSet::stereo(), false)
                                             .withOutput ("Aux 2", juce::AudioChannelSet::stereo(), false)
                                             .withOutput ("Aux 3", juce::AudioChannelSet::stereo(), false)),
              description (d)
        {
        }

        void fillInPluginDescription (juce::PluginDescription& d) const override { d = description; }
        const juce::String getName() const override { return description.name; }
        // Accepts any mix of stereo and disabled buses, so each bus can be switched independently;
        // a mono sidechain, for example, is turned down.
        bool isBusesLayoutSupported (const BusesLayout& layout) const override
        {
            for (const auto& buses : { layout.inputBuses, layout.outputBuses })
                for (const auto& set : buses)
                    if (! set.isDisabled() && set != juce::AudioChannelSet::stereo())
                        return false;
            return true;
        }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return true; }
        bool producesMidi() const override { return true; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        // Hands back exactly the bytes last given to setStateInformation, or an empty block if
        // none came.
        void getStateInformation (juce::MemoryBlock& destination) override { destination = state; }
        // A null pointer is accepted only with size 0. Aborting makes libFuzzer report the input
        // as a crash and keep it.
        void setStateInformation (const void* data, int size) override
        {
            if (size < 0 || (size > 0 && data == nullptr))
                std::abort(); // the session must only hand over what it decoded
            // Copies the bytes, so the caller's buffer need not outlive the call.
            state.replaceAll (data, (size_t) size);
        }

        juce::MemoryBlock state;

    private:
        const juce::PluginDescription description;
    };

    /** The plug-in format the fuzzer's catalogue lookup points at. */
    class RecordingFormat final : public juce::AudioPluginFormat
    {
    public:
        // Must stay equal to the pluginFormatName that the lookup in Rig writes, since JUCE's
        // format manager compares the two names.
        juce::String getName() const override { return "Recorded"; }
        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
        bool fileMightContainThisPluginType (const juce::String&) override { return false; }
        juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
        bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
        bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
        bool canScanForPlugins() const override { return false; }
        bool isTrivialToScan() const override { return true; }
        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
        juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

        // Grows over the whole process and is never reset; LLVMFuzzerTestOneInput takes the
        // difference across one load.
        int requests = 0;

    protected:
        // Calls back before it returns, on the calling thread.
        void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
        {
            // Counted before the outcome is decided, so the number is an upper limit on the
            // instances made.
            ++requests;
            // Some fail, as a missing or broken plug-in would.
            if ((d.uniqueId & 7) == 5)
                callback (nullptr, (d.uniqueId & 8) != 0 ? juce::String ("Plugin-ul nu a putut fi incarcat.") : juce::String());
            else
                callback (std::make_unique<RecordedPlugin> (d), {});
        }
    };

    // One set of application objects that serves every input, so each document is loaded over
    // whatever the one before it left. The members are declared in dependency order: the folder
    // before the objects given paths inside it, and the engine and mixer before those that refer
    // to them.
    struct Rig
    {
        Rig()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("kestrava-fuzz-" + juce::String ((int) getpid()))),
              midiDevices (std::make_shared<test::FakeMidiDevices>()),
              engine (nullptr, midiDevices, std::make_unique<test::FakeLinkSession>()),
              mixer ([] (std::unique_ptr<RenderPlan>) {}),
              manager (folder.getChildFile ("settings")),
              host (engine, mixer, manager),
              midiLearn (engine, mixer),
              recorder (engine, mixer, folder.getChildFile ("Recordings"))
        {
            midiDevices->setOutputs ({ "Out A", "Out B" });
            format = new RecordingFormat();
            // The format manager takes ownership; the member format is only a view of it, valid as
            // long as manager lives.
            manager.formatManager.addFormat (format);

            // Built last, once the format is registered. The lookup captures this, so a Rig must
            // stay at its address.
            session = std::make_unique<Session> (engine, mixer, host, midiLearn, recorder, [this] (const juce::PluginDescription& stored)
            {
                CatalogueMatch match;
                ++lookups;
                // The low two bits of the stored id choose the answer, so the fuzzer's bytes steer
                // it: 4 is unknown, 5 is blacklisted, 6 and 7 are found.
                switch (stored.uniqueId & 3)
                {
                    case 0:  match.result = CatalogueMatch::Result::unknown; break;
                    case 1:  match.result = CatalogueMatch::Result::blacklisted; break;
                    default:
                        match.result = CatalogueMatch::Result::found;
                        // Keeps everything the document said, including the id, and replaces only
                        // the format name, which points the description at RecordingFormat.
                        match.description = stored;
                        match.description.pluginFormatName = "Recorded";
                        break;
                }
                return match;
            });
        }

        ~Rig()
        {
            // Members are destroyed only after this body has run, so without the reset the session
            // would still be alive while its folder is deleted.
            session.reset();
            folder.deleteRecursively();
        }

        // The process id in the name keeps fuzzers running side by side out of each other's input
        // file and settings.
        juce::File folder;
        std::shared_ptr<test::FakeMidiDevices> midiDevices;
        AudioEngine engine;
        Mixer mixer;
        PluginManager manager;
        PluginHost host;
        MidiLearn midiLearn;
        Recorder recorder;
        RecordingFormat* format = nullptr;
        std::unique_ptr<Session> session;
        int lookups = 0;
    };

    // Set once by LLVMFuzzerInitialize, which libFuzzer calls before the first input.
    Rig* rig = nullptr;

    // Aborts instead of returning an error, because a crash is what makes libFuzzer save the
    // input. Unlike assert, it also works in builds with NDEBUG.
    void check (bool condition, const char* what)
    {
        if (! condition)
        {
            std::fprintf (stderr, "invariant broken: %s\n", what);
            std::abort();
        }
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Settings of this run only, never the user's.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kestrava-fuzz-home-" + juce::String ((int) getpid()));
    home.createDirectory();
    // Has to precede JUCE's start and the Rig, so that whatever they look up under the home
    // directory lands in the temporary one. The last argument overwrites the existing value.
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    // Makes this the message thread, whose loop LLVMFuzzerTestOneInput later runs by hand; the
    // Rig's objects need it in place first.
    juce::initialiseJuce_GUI();
    rig = new Rig();

    // libFuzzer ends the process with exit(): the rig is never destroyed, so its folders go here.
    static std::string folders[2];
    folders[0] = home.getFullPathName().toStdString();
    folders[1] = rig->folder.getFullPathName().toStdString();
    // An atexit handler can't capture, hence the static paths. They were constructed before the
    // handler is registered, so they are destroyed only after it has run.
    std::atexit ([]
    {
        for (const auto& folder : folders)
        {
            std::error_code ignored;
            // The error_code overload reports failure without a filesystem exception, which would
            // terminate the process if it escaped an exit handler.
            std::filesystem::remove_all (folder, ignored);
        }
    });
    return 0;
}

// Writes the input to disk, loads it, runs the message loop until the load reports, then checks
// the mixer. The structural checks apply to failed loads too: a rejected document must still leave
// a consistent mixer. Only the round trip depends on success.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto file = rig->folder.getChildFile ("input.kestrava");
    // After a failed write the file could still hold an earlier input, so this one is skipped. For
    // an empty input JUCE deletes the file instead, and the load then meets a missing one.
    if (! file.replaceWithData (data, size))
        return 0;

    bool called = false, ok = false;
    juce::StringArray messages;
    const auto requestsBefore = rig->format->requests;
    // The callback refers to locals of this function. That holds because the check after the loop
    // aborts if the load hasn't reported by then, so the function never returns with a load
    // pending.
    rig->session->loadFromFile (file, [&] (bool success, const juce::StringArray& m)
    {
        check (! called, "a load reports once");
        called = true;
        ok = success;
        messages = m;
    });

    // Each plug-in is one message on the loop; a document holds only so many.
    for (int turn = 0; turn < 100000 && ! called; ++turn)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    // The loop above allows 100000 turns of about 1 ms, so a load that never reports aborts here
    // after roughly 100 seconds. A load that reports at once skips the loop.
    check (called, "every load reports");
    check (! rig->session->loadInProgress, "the load slot is free afterwards");

    auto& mixer = rig->mixer;
    // The empty test comes first because back() on an empty list is undefined.
    check (! mixer.channels.empty() && mixer.channels.back().id == mixer.masterId, "the master is last");
    // The extra one is the master, which the cap does not include.
    check (mixer.channels.size() <= (size_t) Mixer::maxChannels + 1, "the channel cap holds");

    std::set<int> ids;
    // All ids are gathered before any route is checked, since a route may name a channel further
    // down the list, as one to the master does.
    for (const auto& channel : mixer.channels)
        ids.insert (channel.id.value);
    size_t inserts = 0;
    for (const auto& channel : mixer.channels)
    {
        check (juce::CharPointer_UTF8::isValidString (channel.name.data(), (int) channel.name.size()), "names are UTF-8");
        // The target id is looked up only for outputs of type channel; other types are left alone.
        if (channel.output.type == OutputType::channel)
            check (ids.count (channel.output.channel.value) == 1, "outputs name existing channels");
        for (const auto& send : channel.sends)
            check (ids.count (send.target.value) == 1, "sends name existing channels");
        inserts += channel.inserts.size();
        for (const auto& slot : channel.inserts)
            check (rig->host.findInsert (slot.id) != nullptr, "every insert belongs to the host");
    }
    // If the counter went from 40 to 43 during this load, at most 3 inserts may exist. Plug-ins
    // left over from an earlier input add to the left side only, so they can trip this check as
    // well.
    check (inserts <= (size_t) (rig->format->requests - requestsBefore), "only requested plug-ins are in place");

    // What was restored is written as a document that reads back to the same text.
    if (ok)
    {
        // Text is compared, not the parsed values: formatting, parsing and formatting again must
        // give the same string, so any value the writer and reader treat differently shows up.
        const auto text = formatJson (rig->session->createDocument());
        const auto utf8 = text.toStdString();
        juce::var back;
        // Must pass before back is formatted, as back holds the document only after a successful
        // parse.
        check (parseJson (utf8.data(), utf8.size(), back), "a written document reads back");
        check (formatJson (back) == text, "and writes the same text again");
    }
    return 0;
}
