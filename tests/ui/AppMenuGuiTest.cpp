// The application menu in the real main window, opened and chosen from with real input on the
// test's display, with the test's own MIDI devices and a temporary home.

#include "ui/MainComponent.h"

#include "AppMenuInput.h"
#include "ChooserInput.h"
#include "MainWindowFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace kestrava
{

namespace
{
    // A row leaves ticked out where the entry must show no tick, so an unexpected tick fails the
    // comparison too.
    struct Expected
    {
        const char* text;
        bool enabled;
        bool ticked = false;
    };

    /** The menu's entries must read exactly these, in this order. */
    void expectItems (juce::Component& menu, std::initializer_list<Expected> expected)
    {
        const auto shown = test::shownItems (menu);
        // This has to stop the helper before the loop, which indexes shown by the expected count.
        // It ends only this helper, not the test that called it.
        ASSERT_EQ (shown.size(), expected.size());
        size_t i = 0;
        for (const auto& e : expected)
        {
            SCOPED_TRACE (e.text);
            EXPECT_EQ (shown[i].text, e.text);
            EXPECT_EQ (shown[i].enabled, e.enabled);
            EXPECT_EQ (shown[i].ticked, e.ticked);
            ++i;
        }
    }

    /** Whether the entry shows enabled and ticked, read from the submenu (none: the top level)
        of a freshly opened application menu, which is closed again. */
    std::pair<bool, bool> entryState (test::MainOnScreen& s, const juce::String& submenu, const juce::String& text)
    {
        auto* menu = test::openAppMenu (s.input, *s.main);
        if (menu != nullptr && submenu.isNotEmpty())
            menu = test::openSubmenu (s.input, *menu, submenu);
        // Both openers record a failure before they return null, so this false, false pair cannot
        // pass unnoticed, even where a caller expects exactly that.
        if (menu == nullptr)
            return {};
        const auto item = test::shownItem (*menu, text);
        EXPECT_TRUE (test::closeMenus (s.input));
        // Only the copied flags are used here. The item's component belongs to the menu window
        // that was just closed and must not be touched any more.
        return { item.enabled, item.ticked };
    }
}

TEST (AppMenuGui, itsItemsFollowTheSessionAndTheCatalogueAndItOpensWhereTheButtonIs)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;

    auto* menu = test::openAppMenu (s.input, main);
    ASSERT_NE (menu, nullptr);
    // Under the button, its right edge near the button's.
    EXPECT_GE (menu->getScreenY(), main.topBar.menuButton.getScreenBounds().getCentreY());
    EXPECT_TRUE (menu->getScreenBounds().intersects (main.getScreenBounds()));
    expectItems (*menu, { { "Sesiune", true },
                          { "Setari audio...", true },
                          { "Adauga canal de intrare", true },
                          { "Adauga bus", true },
                          { "Adauga grup", true },
                          { "Cauta plugin-uri noi", true },
                          { "Rescaneaza toate plugin-urile", true },
                          { "Goleste lista neagra", false }, // the blacklist is empty
                          { "MIDI", true },
                          { "Inregistrare", true },
                          { "Ableton Link", true },
                          { "Iesire", true } });
    test::saveScreenshot (*menu, "app-menu");
    auto* sessionMenu = test::openSubmenu (s.input, *menu, "Sesiune");
    ASSERT_NE (sessionMenu, nullptr);
    expectItems (*sessionMenu, { { "Sesiune noua", true },
                                 { "Deschide...", true },
                                 { "Salveaza...", true },
                                 { "Salveaza ca...", true },
                                 { "Adauga canal dintr-un preset...", true } });
    test::flushPainting (*sessionMenu);
    test::saveScreenshot (main, "app-menu-open");
    ASSERT_TRUE (test::closeMenus (s.input));

    // A session with a file names it, extension included.
    s.core.session.currentFile = s.core.home.getFolder().getChildFile ("Sets/Demo.kestrava");
    // The entry is looked up by its exact text, so this checks the label as well as the flags.
    // Only the path was set, no file was written, and the folder "Sets" does not appear in the
    // label.
    EXPECT_EQ (entryState (s, "Sesiune", "Salveaza (Demo.kestrava)"), std::make_pair (true, false));

    // A load in progress closes only the session's submenu.
    s.core.session.loadInProgress = true;
    menu = test::openAppMenu (s.input, main);
    ASSERT_NE (menu, nullptr);
    // A submenu's entry counts as enabled when it offers the press or the showMenu action, so
    // false here means that the submenu cannot be opened either.
    EXPECT_FALSE (test::shownItem (*menu, "Sesiune").enabled);
    for (const auto* other : { "Setari audio...", "Adauga bus", "Cauta plugin-uri noi", "MIDI", "Iesire" })
        EXPECT_TRUE (test::shownItem (*menu, other).enabled) << other;
    ASSERT_TRUE (test::closeMenus (s.input));
    s.core.session.loadInProgress = false;
}

TEST (AppMenuGui, newChannelsAndANewSessionComeFromTheirItems)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& mixer = s.core.mixer;

    struct Case
    {
        const char* item;
        ChannelKind kind;
    };
    for (const auto& c : { Case { "Adauga canal de intrare", ChannelKind::input }, Case { "Adauga bus", ChannelKind::bus },
                           Case { "Adauga grup", ChannelKind::group } })
    {
        SCOPED_TRACE (c.item);
        // The ids are copied before the choice because the item changes the list they come from.
        std::vector<ChannelId> before;
        for (const auto& channel : mixer.channels)
            before.push_back (channel.id);
        // This returns only after the entry's action has run, so the mixer can be read on the next
        // line without pumping messages.
        ASSERT_TRUE (test::chooseFromAppMenu (s.input, *s.main, {}, c.item));
        ASSERT_EQ (mixer.channels.size(), before.size() + 1);
        // The new channel is the one whose id was not there before, which keeps the test
        // independent of the place where the mixer inserts it.
        const auto added = std::find_if (mixer.channels.begin(), mixer.channels.end(), [&] (const Channel& channel)
                                         { return std::find (before.begin(), before.end(), channel.id) == before.end(); });
        ASSERT_NE (added, mixer.channels.end());
        EXPECT_EQ (added->kind, c.kind);
        // The id is copied out because the wait below runs messages, and an iterator into the
        // channel list would not survive a change of that list.
        const auto id = added->id;
        ASSERT_TRUE (test::pumpUntil ([&] { return s.stripFor (id) != nullptr; }));
    }

    // The session gets a file first, so that the empty file expected below can only come from the
    // new session.
    s.core.session.currentFile = s.core.home.getFolder().getChildFile ("Old.kestrava");
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, *s.main, "Sesiune", "Sesiune noua"));
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->getStatusMessage() == "Sesiune noua"; }));
    EXPECT_FALSE (s.main->isStatusError());
    EXPECT_EQ (s.core.session.currentFile, juce::File());
    // One of the mixer's channels has no entry in strips, hence the one less. The strips are
    // waited for, as they may catch up with the mixer only once messages run.
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->strips.size() == mixer.channels.size() - 1; }));
}

TEST (AppMenuGui, theSwitchesInvertTheirStateAndShowItTicked)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& engine = s.core.engine;
    auto& transport = engine.transport;

    struct Case
    {
        const char* submenu;
        const char* item;
        // Reads the live state at each call, so the same function serves before and after the
        // choice.
        std::function<bool()> state;
    };
    const Case cases[] = {
        { "MIDI", "Sincronizeaza transportul cu MIDI clock extern", [&] { return engine.clockFollower.enabled.load(); } },
        { "MIDI", "Trimite MIDI clock catre iesirile activate", [&] { return engine.clockSendEnabled.load(); } },
        { "Inregistrare", "Inregistreaza doar intre punch-in si punch-out", [&] { return transport.punchEnabled.load(); } },
        // The Link session itself follows, not only the flag.
        { "Ableton Link", "Activat", [&] {
              // The check sits inside the state function, so it runs at both readings: the stored
              // setting and the Link session must agree before the switch is chosen and after it.
              EXPECT_EQ (s.core.link.enabled, engine.link.isEnabled());
              return engine.link.isEnabled(); } },
        { "Ableton Link", "Sincronizeaza si Start / Stop", [&] {
              EXPECT_EQ (s.core.link.startStopSync, engine.link.isStartStopSync());
              return engine.link.isStartStopSync(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.item);
        // The starting state is read, not assumed, because the switches do not all start alike.
        // MIDI clock sending is on by default: before is true, the entry shows ticked, and
        // choosing it must give false and no tick.
        const auto before = c.state();
        EXPECT_EQ (entryState (s, c.submenu, c.item), std::make_pair (true, before));
        ASSERT_TRUE (test::chooseFromAppMenu (s.input, *s.main, c.submenu, c.item));
        EXPECT_EQ (c.state(), ! before);
        EXPECT_EQ (entryState (s, c.submenu, c.item), std::make_pair (true, ! before));
    }

    // And back: Link off again leaves its session off.
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, *s.main, "Ableton Link", "Activat"));
    // The loop has flipped this switch once and left it so. With Link off at the start, it went on
    // there and this second choice takes it off again.
    EXPECT_FALSE (engine.link.isEnabled());
    EXPECT_FALSE (s.core.link.enabled);
}

TEST (AppMenuGui, midiOutputsComeFromTheEnginesDevicesAsListedWhenTheMenuOpened)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    auto& devices = *s.core.midiDevices;
    auto& hub = s.core.engine.midiOutput;

    auto* menu = test::openAppMenu (s.input, main);
    ASSERT_NE (menu, nullptr);
    auto* midi = test::openSubmenu (s.input, *menu, "MIDI");
    ASSERT_NE (midi, nullptr);
    // With no devices the list still holds its header and a placeholder line. Both count as
    // entries here, because section headers have a title but no action and so read as disabled.
    expectItems (*midi, { { "Sincronizeaza transportul cu MIDI clock extern", true },
                          { "Trimite MIDI clock catre iesirile activate", true, true }, // on by default
                          { "Iesiri MIDI", false },
                          { "Niciun dispozitiv MIDI de iesire", false },
                          { "Sterge toate asocierile MIDI Learn", false } }); // no bindings
    ASSERT_TRUE (test::closeMenus (s.input));

    // The fake devices are named after their identifiers: "Synth A name" is "Synth A".
    devices.setOutputs ({ "Synth A", "Broken B" });
    // This device is listed like the other, but opening it fails, which gives the error path below
    // something to choose.
    devices.setUnopenable ({ "Broken B" });
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, "MIDI", "Synth A name"));
    // The menu shows names while the hub works with identifiers, so the choice of "Synth A name"
    // has to arrive here as "Synth A".
    EXPECT_TRUE (hub.isOutputEnabled ("Synth A"));
    EXPECT_EQ (entryState (s, "MIDI", "Synth A name"), std::make_pair (true, true));
    EXPECT_EQ (entryState (s, "MIDI", "Broken B name"), std::make_pair (true, false));

    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, "MIDI", "Broken B name"));
    EXPECT_EQ (main.getStatusMessage(), "Dispozitivul MIDI nu a putut fi deschis: Broken B name");
    EXPECT_TRUE (main.isStatusError());
    // The failed device is not kept as enabled, and its failure leaves the output that was already
    // open alone.
    EXPECT_EQ (hub.getEnabledOutputIdentifiers(), juce::StringArray ({ "Synth A" }));

    // A device list that changes while the menu is open: the entry chosen is the device it
    // showed, not whatever stands at its place now.
    menu = test::openAppMenu (s.input, main);
    ASSERT_NE (menu, nullptr);
    midi = test::openSubmenu (s.input, *menu, "MIDI");
    ASSERT_NE (midi, nullptr);
    // The newcomer goes in front, so the first place, which was Synth A's when the menu opened, is
    // now Newcomer's. A choice resolved by position would switch on the wrong device.
    devices.setOutputs ({ "Newcomer", "Synth A", "Broken B" });
    ASSERT_TRUE (test::clickMenuItem (s.input, *midi, "Synth A name"));
    // Synth A was enabled by the first choice above, so choosing it again switches it off.
    EXPECT_FALSE (hub.isOutputEnabled ("Synth A"));
    EXPECT_FALSE (hub.isOutputEnabled ("Newcomer"));

    // The bindings go all at once, and learn mode with them.
    MidiLearnMapping mapping;
    mapping.source = { true, 1, 7 };
    mapping.target = { MidiLearnTarget::Kind::playStop, {} };
    // The entry needs at least one binding to be enabled; the table above shows it disabled
    // without any.
    s.core.midiLearn.setMappings ({ mapping });
    // Learning waits for another target than the one already bound, so the two checks below cover
    // separate state: the stored mappings and the learn mode.
    s.core.midiLearn.beginLearning ({ MidiLearnTarget::Kind::metronome, {} });
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, "MIDI", "Sterge toate asocierile MIDI Learn"));
    EXPECT_TRUE (s.core.midiLearn.getMappings().empty());
    EXPECT_FALSE (s.core.midiLearn.isLearning());
}

TEST (AppMenuGui, recordingFormatCountInAndPunchPositions)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    auto& transport = s.core.engine.transport;
    auto& recorder = s.core.recorder;

    // FLAC goes first so that the later choice of WAV is a real change from 1 to 0. In between,
    // WAV must show no tick, as only one format can be the current one.
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, "Inregistrare", "FLAC, 24 bit"));
    EXPECT_EQ (recorder.format, 1);
    EXPECT_EQ (entryState (s, "Inregistrare", "WAV, 24 bit"), std::make_pair (true, false));
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, "Inregistrare", "WAV, 24 bit"));
    EXPECT_EQ (recorder.format, 0);

    struct CountIn
    {
        const char* item;
        int bars;
    };
    // "Fara" comes last, after a count-in of one bar, so the 0 it expects must be written by the
    // choice and cannot be a leftover default.
    for (const auto& c : { CountIn { "2 masuri", 2 }, CountIn { "4 masuri", 4 }, CountIn { "1 masura", 1 }, CountIn { "Fara", 0 } })
    {
        SCOPED_TRACE (c.item);
        ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, "Inregistrare", c.item));
        EXPECT_EQ (transport.countInBars.load(), c.bars);
        EXPECT_EQ (entryState (s, "Inregistrare", c.item), std::make_pair (true, true));
    }

    // No device runs: the position is the test's own.
    struct Punch
    {
        const char* item;
        // All values are in beats: the play position, then the range in force before the choice.
        double position, punchIn, punchOut;
        double expectedIn, expectedOut;
    };
    // The bar in the label is the punch point as it stands before the choice, not the play
    // position. At four beats to the bar, a punch-in at 12 reads 12 / 4 + 1 = 4.00, although the
    // position is 4. The range may not turn around: in the first row the in moves to 20, past the
    // out at 16, so both end at 20. In the third the out moves to 8, before the in at 12, so both
    // end at 8.
    const Punch punches[] = {
        { "Punch-in la pozitia curenta   (acum: bara 1.00)", 20.0, 0.0, 16.0, 20.0, 20.0 }, // the out moves along
        { "Punch-in la pozitia curenta   (acum: bara 4.00)", 4.0, 12.0, 16.0, 4.0, 16.0 },
        { "Punch-out la pozitia curenta   (acum: bara 4.00)", 8.0, 12.0, 12.0, 8.0, 8.0 },  // the in moves along
        { "Punch-out la pozitia curenta   (acum: bara 3.00)", 24.0, 2.0, 8.0, 2.0, 24.0 },
    };
    for (const auto& p : punches)
    {
        SCOPED_TRACE (p.item);
        // Each row sets its own range, so no row depends on what the one before it left. It must
        // be in force before the menu opens, since the entry is found by a label that contains it.
        ASSERT_TRUE (transport.setPunchRange (p.punchIn, p.punchOut));
        transport.publishedBeats.store (p.position);
        ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, "Inregistrare", p.item));
        EXPECT_DOUBLE_EQ (transport.punchIn.load(), p.expectedIn);
        EXPECT_DOUBLE_EQ (transport.punchOut.load(), p.expectedOut);
    }

    // Bars follow the signature: 6 beats in 3/4 start the third bar.
    transport.numerator.store (3);
    // The in at beat 6 gives 6 / 3 + 1 = 3.00. Under the earlier four beats to the bar the label
    // would read 2.50, so the lookup below fails if the numerator is ignored.
    ASSERT_TRUE (transport.setPunchRange (6.0, 16.0));
    EXPECT_EQ (entryState (s, "Inregistrare", "Punch-in la pozitia curenta   (acum: bara 3.00)"), std::make_pair (true, false));

    // The recordings folder is made and handed to the file manager.
    juce::Array<juce::File> opened;
    // Replacing the hook records the folder instead of starting a real file manager.
    main.openFolder = [&] (const juce::File& folder) { opened.add (folder); };
    const auto root = recorder.getRecordingsRoot();
    // The folder must be absent beforehand, or its existence at the end would not show that the
    // menu item made it.
    ASSERT_FALSE (root.exists());
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, "Inregistrare", "Deschide folderul de inregistrari"));
    // Comparing the whole array also checks that the hook was called exactly once.
    EXPECT_EQ (opened, juce::Array<juce::File> ({ root }));
    EXPECT_TRUE (root.isDirectory());
}

TEST (AppMenuGui, theAudioSettingsDialogOpensAtItsSizeEscapeClosesItAndItGoesWithTheWindow)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;

    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, {}, "Setari audio..."));
    // The safe pointer turns null when the dialog is deleted, which is how the test tells a dialog
    // that is gone from one that is merely hidden.
    juce::Component::SafePointer<juce::DialogWindow> dialog;
    ASSERT_TRUE (test::pumpUntil ([&] { dialog = main.getAudioSettingsDialog(); return dialog != nullptr && dialog->isShowing(); }));
    ASSERT_TRUE (test::waitUntilOnScreen (*dialog));
    EXPECT_EQ (dialog->getName(), "Setari audio");
    auto* content = dialog->getContentComponent();
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (content->getWidth(), 520);
    EXPECT_EQ (content->getHeight(), 460);
    auto* selector = test::findShowing<juce::AudioDeviceSelectorComponent> (*content);
    ASSERT_NE (selector, nullptr);
    // The addresses are compared: the selector must work on the engine's own device manager, not
    // on a second one with the same settings.
    EXPECT_EQ (&selector->deviceManager, &s.core.engine.deviceManager);
    EXPECT_GT (selector->getWidth(), 480) << "the selector fills the dialog's width";
    const auto centre = dialog->getScreenBounds().getCentre();
    const auto mainCentre = main.getScreenBounds().getCentre();
    EXPECT_LE (std::abs (centre.x - mainCentre.x), 40);
    EXPECT_LE (std::abs (centre.y - mainCentre.y), 40);
    test::saveScreenshot (*dialog, "audio-settings");

    // The key is real input and goes to whichever window has the focus, so Escape has to wait
    // until the dialog is the active one.
    ASSERT_TRUE (test::pumpUntil ([&] { return dialog->isActiveWindow(); }));
    s.input.key ("Escape");
    ASSERT_TRUE (test::pumpUntil ([&] { return dialog == nullptr; })) << "Escape closes the dialog";
    EXPECT_EQ (main.getAudioSettingsDialog(), nullptr);

    // One still open when the window goes is closed with it, before the engine it listens to.
    ASSERT_TRUE (test::waitUntilNoModal (main));
    // The first dialog's modal state had to end before this, as a modal window keeps clicks from
    // reaching the menu button.
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, {}, "Setari audio..."));
    ASSERT_TRUE (test::pumpUntil ([&] { dialog = main.getAudioSettingsDialog(); return dialog != nullptr; }));
    // From here on main refers to a component that went with its window, so only the safe pointer
    // and the static modal count are read.
    s.window.reset();
    // No messages are pumped in between, so the dialog must be deleted during the window's
    // destruction and not by a message posted for later.
    EXPECT_EQ (dialog, nullptr);
    EXPECT_EQ (juce::Component::getNumCurrentlyModalComponents(), 0);
}

} // namespace kestrava
