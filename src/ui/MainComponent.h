#pragma once

#include "mixer/Channel.h"
#include "ui/ChannelStrip.h"
#include "ui/IconButton.h"
#include "ui/OnScreenKeyboard.h"
#include "ui/PillButton.h"
#include "ui/RoutingView.h"
#include "ui/TopBar.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrava
{

class AudioEngine;
class MidiLearn;
class Mixer;
class PluginHost;
class PluginManager;
class Recorder;
class Session;

/** The whole content of the main window: the top bar, the mixer's strips in a scrolling row
    with the master fixed at the right, the optional on-screen keyboard and the status strip
    with its KEYS and ROUTING switches, the status line and the full-screen button. Keeps the
    strips in step with the mixer, drives them and the status line from a 33 ms timer, and
    opens the start-up session once it is built. Message thread only.
*/
class MainComponent final : public juce::Component,
                            public juce::AsyncUpdater,
                            public juce::Timer,
                            private juce::ScrollBar::Listener,
                            private juce::KeyListener
{
public:
    /** sessionToOpen may be empty; a non-empty startupMessage shows as an error. */
    MainComponent (AudioEngine& engine, Mixer& mixer, PluginManager& pluginManager, PluginHost& pluginHost,
                   MidiLearn& midiLearn, Recorder& recorder, Session& session,
                   const juce::String& startupMessage, const juce::File& sessionToOpen);
    ~MainComponent() override;

    /** A new strip for one channel with its callbacks set; added to no parent. */
    std::unique_ptr<ChannelStrip> makeStrip (ChannelId id);
    /** Brings the strips in line with the mixer's channels, reusing them by id. */
    void rebuildStrips();
    void layoutStrips();

    /** In or out of full screen; only while the window is on the desktop. */
    void toggleFullScreen();
    bool isFullScreen() const;

    void showAddChannelMenu();
    void addChannel (ChannelKind kind);

    /** The application menu, built from the state at this moment and shown under anchor;
        returns at once. Its items act only while this component exists. */
    void showAppMenu (juce::Component& anchor);
    /** The audio settings dialog while it is open, else null. It closes with this component. */
    juce::DialogWindow* getAudioSettingsDialog() const noexcept { return audioSettingsDialog.getComponent(); }

    /** Replaces the current message at once; an empty text shows the information line. */
    void setStatus (const juce::String& text, bool isError);

    /** One status message for a load's result. */
    void reportLoadResult (const juce::String& title, bool ok, const juce::StringArray& messages);
    /** Restores the last session at start-up and reports it; nothing without one. */
    void openLastSessionAtStartup();

    /** A new default session, with no file, and the last session forgotten. */
    void newSession();

    //==============================================================================
    /** Asks for a document file with JUCE's own chooser, starting in the current session's
        folder, else Documents/Kestrava. Saving gives the file the extension, and asks again
        before replacing an existing file that the extension led to. onChosen is called once
        with the file, or never (cancelled, or the component went meanwhile). A new call
        replaces a chooser or question still open. */
    void chooseFile (const juce::String& title, const juce::String& extension, bool save,
                     std::function<void (const juce::File&)> onChosen);

    /** Saves to the current file, or asks for one when there is none or saveAs is set. */
    void saveSession (bool saveAs);
    /** Writes the session document to file and reports it; refused while a load runs. The
        current file changes only when the write succeeds. */
    void saveSessionToFile (const juce::File& file);
    /** Asks for a session file, then loadSessionFile. */
    void openSession();
    /** Loads a session and reports the result. */
    void loadSessionFile (const juce::File& file);

    /** Writes a channel's preset and reports it; the master has none. */
    void writeChannelPreset (ChannelId channel, const juce::File& file);
    /** Writes a plug-in's preset and reports it. */
    void writePluginPreset (SlotId slot, const juce::File& file);
    /** Asks for a channel preset and adds its channel to the session, reporting the result:
        the application menu's command. */
    void addChannelFromPreset();

    /** Shows the routing view in place of the strips, refreshed at once, or the strips again;
        the ROUTING switch follows. */
    void setRoutingViewShown (bool shown);

    void handleAsyncUpdate() override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;
    void paint (juce::Graphics& g) override;
    void parentHierarchyChanged() override;

    /** The 33 ms tick: strips, the routing view about once a second, the information line,
        messages and the MIDI dot. */
    void timerCallback() override;

    /** The status strip's area: the bottom 26 px, or what the top bar leaves. */
    juce::Rectangle<int> getStatusStripBounds() const;

    const juce::String& getStatusMessage() const noexcept { return statusMessage; }
    bool isStatusError() const noexcept { return statusIsError; }
    const juce::String& getInfoText() const noexcept { return infoText; }
    /** The device error shown in red beside the information line; empty without one. */
    const juce::String& getDeviceErrorShown() const noexcept { return deviceErrorShown; }
    bool isLearnModeShown() const noexcept { return learnModeShown; }
    bool isRecordingShown() const noexcept { return recordingShown; }
    bool isMidiActivityShown() const noexcept { return midiActivity; }

    /** Messages stay this long. */
    static constexpr std::uint32_t messageMilliseconds = 8000;

    /** The millisecond counter messages are timed by; it wraps after 49.7 days. */
    std::function<std::uint32_t()> millisecondCounter { [] { return juce::Time::getMillisecondCounter(); } };

    /** Opens a folder in the desktop's file manager (xdg-open); tests put their own here. */
    std::function<void (const juce::File& folder)> openFolder { [this] (const juce::File& folder) { openInFileManager (folder); } };

private:
    void scrollBarMoved (juce::ScrollBar* bar, double newRangeStart) override;
    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;
    void keysSwitched();
    juce::String composeInfoLine();
    juce::String recordingLine() const;
    void loadStartupSession (const juce::File& file);
    /** Sets the strip's channel and plug-in preset commands. */
    void wirePresetCommands (ChannelStrip& strip);
    void askBeforeReplacing (const juce::File& file, std::function<void (const juce::File&)> onChosen);
    juce::PopupMenu buildAppMenu (const juce::Array<juce::MidiDeviceInfo>& midiOutputs) const;
    /** One item of the application menu; midiOutputs as the menu listed them. */
    void runAppMenuItem (int id, const juce::Array<juce::MidiDeviceInfo>& midiOutputs);
    void showAudioSettings();
    void openInFileManager (const juce::File& folder);
    void reportStartup (const juce::String& text, bool isError);
    static std::pair<juce::String, bool> describeLoadResult (const juce::String& title, bool ok,
                                                             const juce::StringArray& messages);

    AudioEngine& engine;
    Mixer& mixer;
    PluginManager& pluginManager;
    PluginHost& pluginHost;
    MidiLearn& midiLearn;
    Recorder& recorder;
    Session& session;

public:
    TopBar topBar;
    juce::Viewport stripsViewport;
    juce::Component stripsContainer;
    std::vector<std::unique_ptr<ChannelStrip>> strips;
    std::unique_ptr<ChannelStrip> masterStrip;
    IconButton addChannelButton { "Adauga canal", IconKind::add };
    PillButton routingButton { "ROUTING" };
    RoutingView routingView;
    /** Ticks until the shown routing view is read again from the mixer. */
    int routingRefreshCountdown = 0;
    IconButton fullScreenButton { "Ecran complet", IconKind::fullScreen };
    PillButton keysButton { "KEYS" };
    OnScreenKeyboard keyboard;

private:
    int lastMidiEventCount = 0;
    bool midiActivity = false;
    juce::TooltipWindow tooltipWindow { this };
    juce::String infoText, statusMessage, lastLoopbackMessage;
    std::string lastPlanError; // the mixer's, as last posted
    bool learnModeShown = false, statusIsError = false, recordingShown = false;
    std::uint32_t statusTime = 0;
    /** What the start-up said before its session reported: the device's error, a named file
        that failed. */
    juce::String startupNotes;
    /** The device error last seen: posted once when it appears or changes. */
    juce::String deviceErrorShown;
    /** The window whose own keys come here too. */
    juce::Component::SafePointer<juce::Component> keyWindow;
    /** The chooser of the command in progress, and the question about replacing a file that
        saving with the extension would overwrite; each goes with the next command or with
        this component. */
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::unique_ptr<juce::AlertWindow> replaceQuestion;
    /** Launched asynchronously, it belongs to JUCE's modal stack: left there, it would be
        deleted at JUCE's shutdown, after the engine whose device manager it listens to. */
    juce::Component::SafePointer<juce::DialogWindow> audioSettingsDialog;
    /** xdg-open launches not yet seen to end: each is reaped at the next launch. */
    std::vector<std::unique_ptr<juce::ChildProcess>> fileManagerLaunches;

    JUCE_DECLARE_NON_COPYABLE (MainComponent)
};

} // namespace kestrava
