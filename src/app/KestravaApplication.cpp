#include "app/KestravaApplication.h"

#include "app/DisplayCheck.h"
#include "app/MainWindow.h"
#include "app/XEventQueueWatch.h"
#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "plugins/PluginScanWorker.h"
#include "recording/Recorder.h"
#include "session/Session.h"
#include "session/SessionRecovery.h"
#include "ui/MainComponent.h"

#include <cstdio>

namespace kestrava
{

juce::File findSessionFileArgument (const juce::StringArray& arguments)
{
    for (const auto& argument : arguments)
    {
        // Quotes go first: a closing quote after ".kestrava" would fail the extension test.
        const auto path = argument.unquoted();
        // Relative paths are skipped before a juce::File is built, as its constructor expects an
        // absolute one.
        if (! path.endsWithIgnoreCase (".kestrava") || ! juce::File::isAbsolutePath (path))
            continue;

        const juce::File file (path);
        // A missing file does not end the search; a later argument may still match.
        if (file.existsAsFile())
            return file;
    }

    return {};
}

juce::File findSessionFileArgument()
{
    return findSessionFileArgument (juce::JUCEApplicationBase::getCommandLineParameterArray());
}

//==============================================================================
KestravaApplication::KestravaApplication() = default;

KestravaApplication::~KestravaApplication()
{
    // After a normal shutdown the pointers are already empty and this does nothing.
    shutdown();
}

void KestravaApplication::initialise (const juce::String& commandLine)
{
    scanWorker = std::make_unique<PluginScanWorker>();
    if (scanWorker->connectFromCommandLine (commandLine))
        return;

    scanWorker.reset();

    // A scan child that cannot reach its host must not become a second application: that
    // would open the device and rewrite the settings the host is using.
    if (PluginScanWorker::isScanCommandLine (commandLine))
    {
        setApplicationReturnValue (1);
        quit();
        return;
    }

    // Without a display no window can open, and nothing else is started: a start that died on
    // the way would leave the start-up marker behind, blaming the last session's plug-ins.
    juce::String display;
    if (! openDisplay (display))
    {
        std::fprintf (stderr, "Kestrava: ecranul X %s nu poate fi deschis; fara ecran programul nu porneste.\n",
                      display.toRawUTF8());
        setApplicationReturnValue (1);
        quit();
        return;
    }

    startApplication();
}

void KestravaApplication::startApplication()
{
    engine = std::make_unique<AudioEngine>();
    const auto startupMessage = engine->initialiseAudioDevice();

    // The mixer publishes its first plan while it is being built, so the engine comes first.
    mixer = std::make_unique<Mixer> ([this] (std::unique_ptr<RenderPlan> plan)
    {
        if (plan != nullptr && engine != nullptr)
            engine->planMailbox.publish (std::move (plan));
    });

    pluginManager = std::make_unique<PluginManager> (getUserDataFolder());
    pluginHost = std::make_unique<PluginHost> (*engine, *mixer, *pluginManager);
    midiLearn = std::make_unique<MidiLearn> (*engine, *mixer);
    recorder = std::make_unique<Recorder> (*engine, *mixer);

    // A session names its plug-ins; only the catalogue's own entries are loaded. JUCE's list
    // appends to its blacklist under no lock while a scan runs, so the blacklist is read only
    // between scans and the copy of the last such read serves meanwhile.
    session = std::make_unique<Session> (*engine, *mixer, *pluginHost, *midiLearn, *recorder,
                                         [manager = pluginManager.get(), blacklist = pluginManager->knownList.getBlacklistedFiles()]
                                         (const juce::PluginDescription& stored) mutable
                                         {
                                             if (! manager->getScanStatus().scanning)
                                                 blacklist = manager->knownList.getBlacklistedFiles();
                                             return CatalogueMatch::find (manager->knownList.getTypes(), blacklist, stored);
                                         });
    // Before the start-up restore, which it may be asked to stand in for.
    session->keepRecoveryDocument (SessionRecovery::defaultIntervalMs);

    // The main component opens the session named on the command line, else the last one,
    // once it is built.
    mainWindow = std::make_unique<MainWindow> (getApplicationName(),
                                               std::make_unique<MainComponent> (*engine, *mixer, *pluginManager, *pluginHost,
                                                                                *midiLearn, *recorder, *session, startupMessage,
                                                                                findSessionFileArgument()));
    xEventWatch = std::make_unique<XEventQueueWatch>();

    // Last: the background scan of plug-in files not yet known.
    pluginManager->startScan (false);
}

void KestravaApplication::shutdown()
{
    // Quitting asks nothing, so what is unsaved goes to the recovery document first.
    if (session != nullptr)
        session->writeRecoveryNow();

    xEventWatch.reset();
    mainWindow.reset();
    session.reset();
    recorder.reset(); // finishes a running take
    midiLearn.reset();
    pluginHost.reset();
    pluginManager.reset();
    mixer.reset();
    engine.reset();
    scanWorker.reset();
}

void KestravaApplication::systemRequestedQuit()
{
    // The window's close button also ends here, and no question is put to the user.
    juce::JUCEApplicationBase::quit();
}

} // namespace kestrava
