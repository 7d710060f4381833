#include "app/KestravaApplication.h"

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
#include "ui/Palette.h"

namespace kestrava
{

namespace
{
    /** Stands in for the main component: the name and the start-up message. */
    class StartupPlaceholder final : public juce::Component
    {
    public:
        explicit StartupPlaceholder (juce::String messageToShow)
            : message (std::move (messageToShow)), isError (message.isNotEmpty())
        {
            setSize (1280, 800);
        }

        void setStatus (const juce::String& text, bool shownAsError)
        {
            message = text;
            isError = shownAsError;
            repaint();
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (Palette::well);
            auto area = getLocalBounds();
            auto status = area.removeFromBottom (28);

            g.setColour (Palette::text);
            g.setFont (juce::Font (32.0f, juce::Font::bold));
            g.drawText ("Kestrava", area, juce::Justification::centred);

            g.setColour (Palette::panelDark);
            g.fillRect (status);
            g.setColour (message.isNotEmpty() && isError ? Palette::red : Palette::accent);
            g.setFont (juce::Font (14.0f));
            g.drawText (message.isEmpty() ? juce::String ("Gata.") : message,
                        status.reduced (10, 0), juce::Justification::centredLeft);
        }

    private:
        juce::String message;
        bool isError = false;
    };
}

juce::File findSessionFileArgument (const juce::StringArray& arguments)
{
    for (const auto& argument : arguments)
    {
        const auto path = argument.unquoted();
        if (! path.endsWithIgnoreCase (".kestrava") || ! juce::File::isAbsolutePath (path))
            continue;

        const juce::File file (path);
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

    const auto sessionToOpen = findSessionFileArgument();

    mainWindow = std::make_unique<MainWindow> (getApplicationName(),
                                               std::make_unique<StartupPlaceholder> (startupMessage));
    xEventWatch = std::make_unique<XEventQueueWatch>();
    openStartupSession (sessionToOpen);

    // Last: the background scan of plug-in files not yet known.
    pluginManager->startScan (false);
}

void KestravaApplication::openStartupSession (const juce::File& sessionToOpen)
{
    const auto reportLoadResult = [this] (const juce::String& title, bool ok, const juce::StringArray& messages)
    {
        if (ok && messages.isEmpty())
            showStatus (title, false);
        else if (ok)
            showStatus (title + ", cu " + juce::String (messages.size())
                            + (messages.size() == 1 ? " avertisment: " : " avertismente: ")
                            + messages.joinIntoString ("  |  "),
                        true);
        else
            showStatus (messages.isEmpty() ? juce::String ("Incarcarea a esuat.") : messages[0], true);
    };

    const auto openLastSession = [this, reportLoadResult]
    {
        session->openLastSession ([this, reportLoadResult] (bool ok, const juce::StringArray& messages)
        {
            if (ok && session->currentFile != juce::File())
                reportLoadResult ("Sesiune incarcata: " + session->currentFile.getFileName(), true, messages);
            else
                showStatus (messages.joinIntoString ("  |  "), true);
        });
    };

    if (! sessionToOpen.existsAsFile())
    {
        openLastSession();
        return;
    }

    session->loadFromFile (sessionToOpen, [sessionToOpen, reportLoadResult, openLastSession] (bool ok, const juce::StringArray& messages)
    {
        if (! ok)
            openLastSession();
        reportLoadResult ("Sesiune incarcata: " + sessionToOpen.getFileName(), ok, messages);
    });
}

void KestravaApplication::showStatus (const juce::String& text, bool isError)
{
    if (mainWindow != nullptr)
        if (auto* placeholder = dynamic_cast<StartupPlaceholder*> (mainWindow->getContentComponent()))
            placeholder->setStatus (text, isError);
}

void KestravaApplication::shutdown()
{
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
    juce::JUCEApplicationBase::quit();
}

} // namespace kestrava
