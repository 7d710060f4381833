// The main component's application menu: sessions, the audio device, new channels, the plug-in
// scan, MIDI clock, outputs and bindings, recording, Ableton Link and quitting.

#include "ui/MainComponent.h"

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "plugins/PluginManager.h"
#include "recording/Recorder.h"
#include "session/Session.h"
#include "ui/Palette.h"

#include <algorithm>
#include <iterator>

namespace kestrava
{

namespace
{
    namespace Item
    {
        // JUCE reports a menu closed without a choice as 0, so no item may use that id. Ids from
        // firstMidiOutput upwards are open-ended, one per listed device, so a new fixed command
        // needs an unused id below 1000. The negative noMidiOutput belongs to a disabled
        // placeholder that cannot be chosen.
        enum : int
        {
            audioSettings = 1,
            scanNew = 2,
            rescanAll = 3,
            clearBlacklist = 4,
            addInput = 5,
            addBus = 6,
            addGroup = 7,
            quit = 8,
            followClock = 9,
            sendClock = 10,
            removeBindings = 11,
            linkEnabled = 12,
            linkStartStop = 13,
            wav = 14,
            flac = 15,
            countInNone = 16,
            countInOne = 17,
            countInTwo = 18,
            countInFour = 19,
            punch = 20,
            punchInHere = 21,
            punchOutHere = 22,
            recordingsFolder = 23,
            newSession = 24,
            openSession = 25,
            save = 26,
            saveAs = 27,
            channelFromPreset = 28,
            noMidiOutput = -1,
            firstMidiOutput = 1000
        };
    }

    // Paired by index with countInBars below, and in buildAppMenu with countInNames. An entry
    // added to one has to be added to the others at the same position.
    constexpr int countInItems[] = { Item::countInNone, Item::countInOne, Item::countInTwo, Item::countInFour };
    // Index 3, for example, pairs Item::countInFour with 4 bars.
    constexpr int countInBars[] = { 0, 1, 2, 4 };

    /** JUCE's device selector sets its own height to what it shows, which changes with the
        device's channel count. Held in a viewport of a fixed size, the dialog opens at that
        size, and a device with many channels scrolls instead of growing past the screen. */
    class AudioSettingsPanel final : public juce::Component
    {
    public:
        // The selector offers 0 to 256 inputs and outputs. The four flags leave out the MIDI input
        // and output sections, list channels singly rather than as stereo pairs, and show the
        // advanced options without a button to reveal them.
        explicit AudioSettingsPanel (juce::AudioDeviceManager& deviceManager)
            : selector (deviceManager, 0, 256, 0, 256, false, false, false, false)
        {
            // The false keeps ownership here: selector is a member, and a viewport told to delete
            // its content would destroy it a second time.
            viewport.setViewedComponent (&selector, false);
            viewport.setScrollBarsShown (true, false);
            addAndMakeVisible (viewport);
            // Comes last because setting the size calls resized(), which lays out the viewport and
            // the selector. showAudioSettings() applies the same 520 by 460 again, so the two
            // places have to change together.
            setSize (520, 460);
        }

        void resized() override
        {
            // The viewport takes the panel's size, while the selector gets just a width from here
            // and keeps the height it chose for itself.
            viewport.setBounds (getLocalBounds());
            // Always the scroll bar's room: a width that changed with the bar would change
            // the height that decides whether the bar shows.
            selector.setSize (juce::jmax (0, viewport.getWidth() - viewport.getScrollBarThickness()), selector.getHeight());
        }

        // Declared before the viewport so that it is destroyed after it: the viewport still refers
        // to the selector while it is being torn down.
        juce::AudioDeviceSelectorComponent selector;

    private:
        juce::Viewport viewport;
    };

    /** A position in beats as the bar it falls in, counted from 1, with two decimals. */
    juce::String barText (double beats, int numerator, int denominator)
    {
        // Beats are quarter notes here: beats * denominator / 4 counts the meter's own units, and
        // dividing by numerator turns these into bars. In 6/8, beat 3 gives 3 * 8 / 24 + 1 = 2.00,
        // the start of bar 2; in 4/4, beat 6 gives 2.50. The numerator must not be 0.
        return juce::String (beats * denominator / (4.0 * numerator) + 1.0, 2);
    }
}

//==============================================================================
void MainComponent::showAppMenu (juce::Component& anchor)
{
    // The ids from 1000 stand for these devices, whatever the system lists when one is chosen.
    const auto midiOutputs = engine.midiOutput.getAvailableOutputs();

    // The menu answers after this function has returned, by which time the component may be
    // deleted. The callback therefore goes through this pointer, which turns null in that case,
    // and holds its own copy of the device list.
    juce::Component::SafePointer<MainComponent> safe (this);
    buildAppMenu (midiOutputs).showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&anchor),
                                              [safe, midiOutputs] (int id)
                                              {
                                                  if (id != 0 && safe != nullptr)
                                                      safe->runAppMenuItem (id, midiOutputs);
                                              });
}

// Built afresh for each showing, so ticks, labels and greyed items are a snapshot of the state at
// that moment and do not follow changes while the menu is open. The ids given out here are the
// ones runAppMenuItem() decodes, and both need the same midiOutputs in the same order.
juce::PopupMenu MainComponent::buildAppMenu (const juce::Array<juce::MidiDeviceInfo>& midiOutputs) const
{
    // addSubMenu takes its menu by value, so each submenu is filled completely before it is
    // attached; an item added afterwards would not appear.
    juce::PopupMenu sessionMenu;
    sessionMenu.addItem (Item::newSession, "Sesiune noua");
    sessionMenu.addItem (Item::openSession, "Deschide...");
    const auto& file = session.currentFile;
    // The plain label names the file that will be overwritten. The dots mark the case without a
    // file, where saveSession (false) asks for one first.
    sessionMenu.addItem (Item::save, file.getFullPathName().isNotEmpty() ? "Salveaza (" + file.getFileName() + ")"
                                                                          : juce::String ("Salveaza..."));
    sessionMenu.addItem (Item::saveAs, "Salveaza ca...");
    sessionMenu.addSeparator();
    sessionMenu.addItem (Item::channelFromPreset, "Adauga canal dintr-un preset...");

    juce::PopupMenu menu;
    // A load in progress holds the session's one load slot, and saving meanwhile would write a
    // half-restored model.
    menu.addSubMenu ("Sesiune", sessionMenu, ! session.loadInProgress);
    menu.addItem (Item::audioSettings, "Setari audio...");
    menu.addSeparator();
    menu.addItem (Item::addInput, "Adauga canal de intrare");
    menu.addItem (Item::addBus, "Adauga bus");
    menu.addItem (Item::addGroup, "Adauga grup");
    menu.addSeparator();

    // The blacklist's size comes from the scan's snapshot: the scan thread appends to the
    // list under no lock.
    const auto scan = pluginManager.getScanStatus();
    // Either sign of a running scan is enough to grey out all three scan items; both have to be
    // clear before a scan can be started or the list emptied.
    const auto scanIdle = ! scan.scanning && ! pluginManager.isScanRunning();
    menu.addItem (Item::scanNew, "Cauta plugin-uri noi", scanIdle);
    menu.addItem (Item::rescanAll, "Rescaneaza toate plugin-urile", scanIdle);
    menu.addItem (Item::clearBlacklist, "Goleste lista neagra", scanIdle && scan.numBlacklisted > 0);
    menu.addSeparator();

    juce::PopupMenu midiMenu;
    // The last two arguments are enabled and ticked. Relaxed loads are enough for these flags,
    // since each is shown by itself and no other data is read on the strength of it.
    midiMenu.addItem (Item::followClock, "Sincronizeaza transportul cu MIDI clock extern", true,
                      engine.clockFollower.enabled.load (std::memory_order_relaxed));
    midiMenu.addItem (Item::sendClock, "Trimite MIDI clock catre iesirile activate", true,
                      engine.clockSendEnabled.load (std::memory_order_relaxed));
    midiMenu.addSectionHeader ("Iesiri MIDI");
    if (midiOutputs.isEmpty())
        midiMenu.addItem (Item::noMidiOutput, "Niciun dispozitiv MIDI de iesire", false);
    const auto enabledOutputs = engine.midiOutput.getEnabledOutputIdentifiers();
    // The id carries the position in midiOutputs: the third device, index 2, gets 1002. The tick
    // is looked up by identifier, so two devices with the same name are still told apart.
    for (int i = 0; i < midiOutputs.size(); ++i)
        midiMenu.addItem (Item::firstMidiOutput + i, midiOutputs[i].name, true,
                          enabledOutputs.contains (midiOutputs[i].identifier));
    midiMenu.addSeparator();
    // Greyed out when there is no binding to remove.
    midiMenu.addItem (Item::removeBindings, "Sterge toate asocierile MIDI Learn", ! midiLearn.getMappings().empty());
    menu.addSubMenu ("MIDI", midiMenu);

    const auto& transport = engine.transport;
    const auto numerator = transport.currentNumerator();
    const auto denominator = transport.currentDenominator();
    juce::PopupMenu recordingMenu;
    recordingMenu.addSectionHeader ("Format");
    // Format 0 is WAV and 1 is FLAC, the same numbers runAppMenuItem() stores. Any other value
    // would leave both unticked.
    recordingMenu.addItem (Item::wav, "WAV, 24 bit", true, recorder.format == 0);
    recordingMenu.addItem (Item::flac, "FLAC, 24 bit", true, recorder.format == 1);
    recordingMenu.addSectionHeader ("Count-in");
    const auto bars = transport.countInBars.load (std::memory_order_relaxed);
    const char* countInNames[] = { "Fara", "1 masura", "2 masuri", "4 masuri" };
    // The tick compares bar counts, not indices: a stored 4 ticks the entry at index 3. A count
    // outside 0, 1, 2 and 4 ticks none.
    for (size_t i = 0; i < std::size (countInItems); ++i)
        recordingMenu.addItem (countInItems[i], countInNames[i], true, bars == countInBars[i]);
    recordingMenu.addSectionHeader ("Punch");
    recordingMenu.addItem (Item::punch, "Inregistreaza doar intre punch-in si punch-out", true,
                           transport.punchEnabled.load (std::memory_order_relaxed));
    // The bar in brackets is the punch point stored now, which choosing the item replaces. It is
    // worked out with the meter read above, so the same beat can show another bar number after a
    // meter change.
    recordingMenu.addItem (Item::punchInHere, "Punch-in la pozitia curenta   (acum: bara "
                               + barText (transport.punchIn.load (std::memory_order_relaxed), numerator, denominator) + ")");
    recordingMenu.addItem (Item::punchOutHere, "Punch-out la pozitia curenta   (acum: bara "
                               + barText (transport.punchOut.load (std::memory_order_relaxed), numerator, denominator) + ")");
    recordingMenu.addSeparator();
    recordingMenu.addItem (Item::recordingsFolder, "Deschide folderul de inregistrari");
    menu.addSubMenu ("Inregistrare", recordingMenu);

    juce::PopupMenu linkMenu;
    linkMenu.addItem (Item::linkEnabled, "Activat", true, engine.link.isEnabled());
    linkMenu.addItem (Item::linkStartStop, "Sincronizeaza si Start / Stop", true, engine.link.isStartStopSync());
    menu.addSubMenu ("Ableton Link", linkMenu);

    menu.addSeparator();
    menu.addItem (Item::quit, "Iesire");
    return menu;
}

// Decodes in three steps: the open-ended device ids, then the count-in table, then a switch over
// the remaining commands. Toggles invert the value found now rather than the one ticked when the
// menu opened, so a change made in between is what gets inverted.
void MainComponent::runAppMenuItem (int id, const juce::Array<juce::MidiDeviceInfo>& midiOutputs)
{
    auto& transport = engine.transport;

    if (id >= Item::firstMidiOutput)
    {
        const auto index = id - Item::firstMidiOutput;
        // Guards the lookup below: with two devices listed, 1000 and 1001 pass and 1002 is
        // ignored.
        if (! juce::isPositiveAndBelow (index, midiOutputs.size()))
            return;
        const auto& device = midiOutputs.getReference (index);
        // Turns the output to the opposite of its present state. A false result is reported in the
        // status line as a device that could not be opened.
        if (! engine.midiOutput.setOutputEnabled (device.identifier, ! engine.midiOutput.isOutputEnabled (device.identifier)))
            setStatus ("Dispozitivul MIDI nu a putut fi deschis: " + device.name, true);
        return;
    }

    // The position found in countInItems is also the position of the bar count: countInTwo is at
    // index 2, which stores 2 bars. Ids outside the table fall through to the switch.
    if (const auto* item = std::find (std::begin (countInItems), std::end (countInItems), id); item != std::end (countInItems))
    {
        transport.countInBars.store (countInBars[item - std::begin (countInItems)], std::memory_order_relaxed);
        return;
    }

    switch (id)
    {
        case Item::audioSettings:   showAudioSettings(); break;
        case Item::scanNew:         pluginManager.startScan (false); break;
        case Item::rescanAll:       pluginManager.startScan (true); break;
        case Item::clearBlacklist:  pluginManager.clearBlacklist(); break;
        case Item::addInput:        addChannel (ChannelKind::input); break;
        case Item::addBus:          addChannel (ChannelKind::bus); break;
        case Item::addGroup:        addChannel (ChannelKind::group); break;

        case Item::quit:
            // Asks the application to quit, as the system would, so its own quit handling decides
            // what happens. There may be no application object, hence the null check.
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
            break;

        case Item::followClock:
            engine.clockFollower.enabled.store (! engine.clockFollower.enabled.load (std::memory_order_relaxed),
                                                std::memory_order_relaxed);
            break;

        case Item::sendClock:
            engine.clockSendEnabled.store (! engine.clockSendEnabled.load (std::memory_order_relaxed), std::memory_order_relaxed);
            break;

        // Replaces the whole set of bindings with an empty one.
        case Item::removeBindings:  midiLearn.setMappings ({}); break;
        case Item::linkEnabled:     engine.link.setEnabled (! engine.link.isEnabled()); break;
        case Item::linkStartStop:   engine.link.setStartStopSync (! engine.link.isStartStopSync()); break;
        case Item::wav:             recorder.format = 0; break;
        case Item::flac:            recorder.format = 1; break;

        case Item::punch:
            transport.punchEnabled.store (! transport.punchEnabled.load (std::memory_order_relaxed), std::memory_order_relaxed);
            break;

        case Item::punchInHere:
        {
            // A punch-out before the new punch-in moves along with it.
            const auto p = transport.publishedBeats.load (std::memory_order_relaxed);
            // Keeps punch-in at or before punch-out. With p at 16, a punch-out at 32 stays, while
            // one at 8 becomes 16 and leaves an empty range.
            transport.setPunchRange (p, juce::jmax (p, transport.punchOut.load (std::memory_order_relaxed)));
            break;
        }

        case Item::punchOutHere:
        {
            // Read once, so that the comparison and the new punch-out use the same position even
            // while the transport is moving.
            const auto p = transport.publishedBeats.load (std::memory_order_relaxed);
            // The mirror case: with p at 8, a punch-in at 16 is pulled back to 8, and one at 4
            // stays.
            transport.setPunchRange (juce::jmin (p, transport.punchIn.load (std::memory_order_relaxed)), p);
            break;
        }

        case Item::recordingsFolder:
        {
            // Falls back to the recordings root when there has been no take yet or its folder has
            // since been removed.
            auto folder = recorder.lastTakeFolder.isDirectory() ? recorder.lastTakeFolder : recorder.getRecordingsRoot();
            folder.createDirectory(); // nothing is reported when it cannot be made or opened
            // createDirectory's result is ignored above, so this checks that the folder is really
            // there. openFolder is a replaceable callback and may be empty.
            if (folder.getFullPathName().isNotEmpty() && folder.exists() && openFolder != nullptr)
                openFolder (folder);
            break;
        }

        case Item::newSession:         newSession(); break;
        case Item::openSession:        openSession(); break;
        case Item::save:               saveSession (false); break;
        case Item::saveAs:             saveSession (true); break;
        case Item::channelFromPreset:  addChannelFromPreset(); break;
        default: break;
    }
}

//==============================================================================
void MainComponent::showAudioSettings()
{
    // One dialog at a time: it is the one closed with this component.
    if (auto* open = audioSettingsDialog.getComponent())
    {
        // Brings the existing dialog forward and gives it keyboard focus instead of building a
        // second one.
        open->toFront (true);
        return;
    }

    juce::DialogWindow::LaunchOptions options;
    // The dialog owns the panel and deletes it with itself. The panel refers to the engine's
    // device manager, which must outlive the dialog.
    options.content.setOwned (new AudioSettingsPanel (engine.deviceManager));
    options.dialogTitle = "Setari audio";
    options.dialogBackgroundColour = Palette::panel;
    options.componentToCentreAround = this;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    // The window deletes itself when dismissed. The pointer kept here then reads as null, which is
    // how the next call knows to build a new one.
    audioSettingsDialog = options.launchAsync();

    // JUCE sizes the window around the content with its own title bar and border, then
    // switches to the native title bar, which leaves the content larger by what they took.
    if (auto* dialog = audioSettingsDialog.getComponent())
    {
        dialog->setContentComponentSize (520, 460);
        // Follows the resize because centring needs the window's final width and height.
        dialog->centreAroundComponent (this, dialog->getWidth(), dialog->getHeight());
    }
}

void MainComponent::openInFileManager (const juce::File& folder)
{
    // Finished launches are dropped here, at the next call, not when they end, so the list does
    // not grow with every folder opened.
    fileManagerLaunches.erase (std::remove_if (fileManagerLaunches.begin(), fileManagerLaunches.end(),
                                               [] (const auto& launch) { return ! launch->isRunning(); }),
                               fileManagerLaunches.end());

    // An argument list, never a shell command line: the path reaches xdg-open as one argument,
    // whatever characters it holds.
    auto launch = std::make_unique<juce::ChildProcess>();
    // The 0 asks for neither of the child's output streams. The process object is kept only after
    // a successful start; a failed one is discarded without a message.
    if (launch->start (juce::StringArray { "xdg-open", folder.getFullPathName() }, 0))
        fileManagerLaunches.push_back (std::move (launch));
}

} // namespace kestrava
