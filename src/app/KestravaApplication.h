#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kestrava
{

class AudioEngine;
class MainWindow;
class MidiLearn;
class Mixer;
class PluginHost;
class PluginManager;
class PluginScanWorker;
class Recorder;
class Session;
class XEventQueueWatch;

/** The first session file named on the command line: an absolute path ending in ".kestrava"
    (any case) that exists as a file, after one pair of enclosing quotes is removed. Empty
    when there is none. */
juce::File findSessionFileArgument (const juce::StringArray& arguments);

/** The same for this process's own command line. Message thread. */
juce::File findSessionFileArgument();

/** The application object: a scan child process when started with the scan switch, else the
    mixing application, built and torn down in a fixed order. Message thread throughout.
*/
class KestravaApplication final : public juce::JUCEApplication
{
public:
    KestravaApplication();
    ~KestravaApplication() override;

    const juce::String getApplicationName() override { return "Kestrava"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override;

    /** Builds the core and the main window. Called only by initialise. */
    void startApplication();

    AudioEngine* getEngine() const noexcept { return engine.get(); }
    Mixer* getMixer() const noexcept { return mixer.get(); }
    PluginManager* getPluginManager() const noexcept { return pluginManager.get(); }
    PluginHost* getPluginHost() const noexcept { return pluginHost.get(); }
    MidiLearn* getMidiLearn() const noexcept { return midiLearn.get(); }
    Recorder* getRecorder() const noexcept { return recorder.get(); }
    Session* getSession() const noexcept { return session.get(); }

private:
    std::unique_ptr<PluginScanWorker> scanWorker;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<Mixer> mixer;
    std::unique_ptr<PluginManager> pluginManager;
    std::unique_ptr<PluginHost> pluginHost;
    std::unique_ptr<MidiLearn> midiLearn;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<Session> session;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<XEventQueueWatch> xEventWatch;

    JUCE_DECLARE_NON_COPYABLE (KestravaApplication)
};

} // namespace kestrava
