/*
 * Checks the main component's layout, strips, status and information lines, start-up and routing
 * view, mostly without a window on the desktop. Mixer changes reach the strips through an
 * asynchronous update, so the cases pump messages until the strip count fits. Messages, device
 * errors and the information line move on in the timer callback, which the cases call by hand
 * against a clock they set. The start-up cases build the component directly on a core instead,
 * because there the constructor's own work is what is checked.
 */
#include "ui/MainComponent.h"

#include "ui/Palette.h"
#include "session/DocumentFile.h"
#include "session/Session.h"
#include "session/SessionRecovery.h"
#include "ui/RoutingCanvas.h"
#include "mixer/MixerTestSupport.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    /** The main component alone, without a window: its timer is driven by hand. */
    struct Main
    {
        // The members are built in the order they are declared: the core first, since the
        // component takes references into it, and the clock last. The clock is still set before
        // this body runs, so the lambda below can read it from its first call.
        explicit Main (std::vector<std::string> midiInputs = {}, const juce::String& startupMessage = {})
            : core (std::move (midiInputs)),
              main (core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder, core.session, startupMessage, {})
        {
            // From here a tick happens when a case calls timerCallback, so tick counts and message
            // expiry are exact. Asynchronous updates still need the message loop.
            main.stopTimer();
            // The lambda holds this object's address, so a Main has to stay where it was built.
            main.millisecondCounter = [this] { return now; };

            // The start-up gave the default session; the cases start from the master alone.
            core.session.clear();
            // Runs the pending rebuild at once, so the strips are already gone when the
            // constructor returns and a case can check for none without pumping.
            main.handleAsyncUpdate();
        }

        test::UiCore core;
        MainComponent main;
        // The fake clock in milliseconds. It moves when a case changes it, so any number of ticks
        // can pass without a message growing older.
        std::uint32_t now = 1000;
    };

    const juce::String bar ("   |   ");

    /** The names on the routing view's source boxes, as its last refresh left them. */
    juce::StringArray sourceBoxes (RoutingView& view)
    {
        juce::StringArray names;
        for (const auto& node : view.getCanvas().sources)
            names.add (node.endpoint.name);
        return names;
    }
}

TEST (MainComponent, buildsTheMasterAloneWithTheAddButtonAndShowsTheStartupMessage)
{
    Main m ({}, "Nu s-a putut deschide dispozitivul audio");
    auto& main = m.main;
    EXPECT_EQ (main.getWidth(), 1280);
    EXPECT_EQ (main.getHeight(), 800);
    EXPECT_TRUE (main.strips.empty());
    ASSERT_NE (main.masterStrip, nullptr);
    EXPECT_EQ (main.masterStrip->getChannelId(), m.core.mixer.masterId);
    // The bars take 56 px at the top and 26 px at the bottom, and the middle area has margins of 8
    // px above and below: 800 - 56 - 26 - 16 = 702. The master keeps the right edge, at x = 1136.
    EXPECT_EQ (main.masterStrip->getBounds(), juce::Rectangle<int> (1280 - 6 - 138, 56 + 8, 138, 800 - 56 - 26 - 16));
    // In the container's coordinates, not the window's: 4 px before the row, no strips, then 14
    // px. The container is 4 + 72 = 76 px wide for the same reason.
    EXPECT_EQ (main.addChannelButton.getBounds(), juce::Rectangle<int> (18, 14, 40, 40));
    EXPECT_EQ (main.stripsContainer.getWidth(), 76);
    // The view is 1124 px wide and ends at x = 1130, which leaves 6 px before the master strip.
    EXPECT_EQ (main.stripsViewport.getBounds(), juce::Rectangle<int> (6, 64, 1280 - 12 - 138 - 6, 702));

    EXPECT_EQ (main.getStatusMessage(), "Nu s-a putut deschide dispozitivul audio");
    EXPECT_TRUE (main.isStatusError());

    // The status strip starts at y = 774. The switches sit 3 px inside it and the full-screen
    // button 1 px, hence heights of 20 and 24.
    EXPECT_EQ (main.keysButton.getBounds(), juce::Rectangle<int> (6, 777, 56, 20));
    EXPECT_EQ (main.routingButton.getBounds(), juce::Rectangle<int> (82, 777, 74, 20));
    EXPECT_EQ (main.fullScreenButton.getBounds(), juce::Rectangle<int> (1250, 775, 24, 24));
}

TEST (MainComponent, stripsFollowTheMixerAndOnlyADeletedChannelLosesItsStrip)
{
    Main m;
    auto& main = m.main;
    auto& mixer = m.core.mixer;
    std::vector<ChannelId> ids;
    {
        // The batch ends with this block, so the four additions are announced before the pump
        // below starts.
        const Mixer::ScopedBatch batch (mixer);
        for (const auto kind : { ChannelKind::input, ChannelKind::bus, ChannelKind::group, ChannelKind::input })
            ids.push_back (mixer.addChannel (kind));
    }
    ASSERT_TRUE (test::pumpUntil ([&] { return main.strips.size() == 4; }));
    std::vector<ChannelStrip*> before;
    for (auto& s : main.strips)
        before.push_back (s.get());
    auto* master = main.masterStrip.get();

    m.core.deleteChannel (ids[1]);
    ASSERT_TRUE (test::pumpUntil ([&] { return main.strips.size() == 3; }));
    EXPECT_EQ (main.strips[0].get(), before[0]);
    EXPECT_EQ (main.strips[1].get(), before[2]);
    EXPECT_EQ (main.strips[2].get(), before[3]);
    EXPECT_EQ (main.masterStrip.get(), master);
    for (size_t i = 0; i < main.strips.size(); ++i)
    {
        EXPECT_EQ (main.strips[i]->getChannelId(), mixer.channels[i].id) << "in the mixer's order";
        // A strip takes 138 px, so the three left stand at 4, 142 and 280. The gap of the deleted
        // one is closed.
        EXPECT_EQ (main.strips[i]->getX(), 4 + 138 * (int) i);
    }
    EXPECT_EQ (main.addChannelButton.getX(), 4 + 3 * 138 + 14);
    EXPECT_EQ (main.stripsContainer.getWidth(), 4 + 3 * 138 + 72);

    // A burst of changes costs one rebuild, after which the strips are there.
    {
        const Mixer::ScopedBatch batch (mixer);
        mixer.addChannel (ChannelKind::input);
    }
    mixer.addChannel (ChannelKind::bus);
    ASSERT_TRUE (test::pumpUntil ([&] { return main.strips.size() == 5; }));
}

TEST (MainComponent, addingAChannelBeyondTheMixersLimitIsRefusedWithAMessage)
{
    Main m;
    auto& mixer = m.core.mixer;
    {
        const Mixer::ScopedBatch batch (mixer);
        // The channel list includes the master, so stopping at maxChannels entries leaves one
        // place free. The group added next fills it and brings the list to maxChannels + 1, the
        // size that the refused additions must not change.
        while (mixer.channels.size() < (size_t) Mixer::maxChannels)
            ASSERT_TRUE (mixer.addChannel (ChannelKind::bus).isValid());
    }

    // The add menus' command: the last place is taken without a word.
    m.main.addChannel (ChannelKind::group);
    ASSERT_TRUE (mixer.isFull());
    EXPECT_TRUE (m.main.getStatusMessage().isEmpty()) << m.main.getStatusMessage();

    for (const auto kind : { ChannelKind::input, ChannelKind::bus, ChannelKind::group })
    {
        SCOPED_TRACE ((int) kind);
        // Clears the message of the round before, so that the text checked below must come from
        // this refusal.
        m.main.setStatus ({}, false);
        m.main.addChannel (kind);
        EXPECT_EQ (m.main.getStatusMessage(), "Sesiunea are deja 1024 de canale, cat poate tine; nu se mai pot adauga altele.");
        EXPECT_TRUE (m.main.isStatusError());
        EXPECT_EQ (mixer.channels.size(), (size_t) Mixer::maxChannels + 1);
    }
}

TEST (MainComponent, theRowScrollsAndTheBrandCardMovesOrGoes)
{
    // With the view 1124 px wide, the rows need 76, 490, 904 and 2836 px. Six strips still fit but
    // leave 220 px, too little for the card, so that case has neither card nor scroll bar.
    struct Case { int strips; bool scrolls; bool card; };
    for (const auto c : { Case { 0, false, true }, Case { 3, false, true }, Case { 6, false, false }, Case { 20, true, false } })
    {
        SCOPED_TRACE (c.strips);
        Main m;
        auto& main = m.main;
        {
            const Mixer::ScopedBatch batch (m.core.mixer);
            for (int i = 0; i < c.strips; ++i)
                m.core.mixer.addChannel (ChannelKind::input);
        }
        ASSERT_TRUE (test::pumpUntil ([&] { return (int) main.strips.size() == c.strips; }));

        const auto contentWidth = 4 + 138 * c.strips + 72;
        EXPECT_EQ (main.stripsContainer.getWidth(), contentWidth);
        EXPECT_EQ (main.stripsViewport.getHorizontalScrollBar().isVisible(), c.scrolls);
        // The horizontal scroll bar takes its 10 px from the strips' height, so 702 becomes 692
        // when the row scrolls.
        const auto stripHeight = 702 - (c.scrolls ? 10 : 0);
        for (auto& s : main.strips)
            EXPECT_EQ (s->getHeight(), stripHeight);

        // Where the card would start: after the row and a 10 px margin, 18 px down.
        const auto hasCard = [] (const juce::Image& image)
        {
            // Every fifth row and every column of the view is searched for the exact text colour.
            // The search ends before x = 1130, so the master strip cannot give a false match.
            for (int y = 64; y < 64 + 702; y += 5)
                for (int x = 6; x < 1130; ++x)
                    if (image.getPixelAt (x, y) == juce::Colour (0xfff4f6f7)) // the brand text
                        return true;
            return false;
        };
        const auto image = test::snapshotOf (main);
        EXPECT_EQ (hasCard (image), c.card);
        if (c.card)
        {
            // For three strips the card starts at 6 + 490 + 10 = 506. The first pixel is 40 px
            // inside it and the second 5 px to its left, in the margin, which must still show the
            // background.
            const auto cardLeft = 6 + contentWidth + 10;
            EXPECT_NE (image.getPixelAt (cardLeft + 40, 64 + 18 + 240), Palette::well);
            EXPECT_EQ (image.getPixelAt (cardLeft - 5, 64 + 18 + 240), Palette::well);
        }

        if (c.scrolls)
        {
            // Asks for a position past the end, which the viewport limits to the last one that
            // keeps it full: 2836 - 1124 = 1712 for twenty strips.
            main.stripsViewport.setViewPosition (contentWidth, 0);
            EXPECT_EQ (main.stripsViewport.getViewPositionX(), contentWidth - main.stripsViewport.getWidth());
            EXPECT_FALSE (hasCard (test::snapshotOf (main))) << "scrolled to the end, the row still fills the view";
        }
    }
}

TEST (MainComponent, fullScreenIsLeftAloneWhileTheComponentIsOnNoDesktop)
{
    Main m;
    juce::Component parent; // a window that was never put on the desktop
    parent.addAndMakeVisible (m.main);
    m.main.toggleFullScreen();
    // The kiosk component belongs to the whole desktop, so it is checked apart from the
    // component's own flag and button. All three must agree that nothing changed.
    EXPECT_EQ (juce::Desktop::getInstance().getKioskModeComponent(), nullptr);
    EXPECT_FALSE (m.main.isFullScreen());
    EXPECT_FALSE (m.main.fullScreenButton.getToggleState());

    parent.removeChildComponent (&m.main);
    // The same without any parent, so there is no top-level window to find at all.
    m.main.toggleFullScreen();
    EXPECT_EQ (juce::Desktop::getInstance().getKioskModeComponent(), nullptr);
}

TEST (MainComponent, tinyWindowsGiveTheBarsWhatThereIsAndTheMiddleAreaNoHeight)
{
    Main m;
    auto& main = m.main;
    using Box = juce::Rectangle<int>;
    struct Case
    {
        int w, h;
        Box topBar, statusStrip;
        /** Of the switches and of the full-screen button, 6 and 2 px less than the strip. */
        int switchHeight, fullScreenHeight;
    };
    // The top bar is served first, up to 56 px, then the status strip, up to 26. At 60 px of
    // height the strip gets 4: the switches would need 4 - 6 and stop at 0, while the full-screen
    // button keeps 4 - 2 = 2. At 20 px the top bar takes everything.
    const Case cases[] = {
        { 640, 60, { 0, 0, 640, 56 }, { 0, 56, 640, 4 }, 0, 2 },
        { 640, 82, { 0, 0, 640, 56 }, { 0, 56, 640, 26 }, 20, 24 },
        { 300, 20, { 0, 0, 300, 20 }, { 0, 20, 300, 0 }, 0, 0 },
        { 10, 0, { 0, 0, 10, 0 }, { 0, 0, 10, 0 }, 0, 0 },
        { 0, 0, {}, {}, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h));
        main.setSize (c.w, c.h);
        EXPECT_EQ (main.topBar.getBounds(), c.topBar);
        EXPECT_EQ (main.getStatusStripBounds(), c.statusStrip);
        EXPECT_EQ (main.keysButton.getHeight(), c.switchHeight);
        EXPECT_EQ (main.routingButton.getHeight(), c.switchHeight);
        EXPECT_EQ (main.fullScreenButton.getHeight(), c.fullScreenHeight);
        // The view is hidden here but laid out all the same. Its top must follow the top bar, even
        // one cut to 20 px, and its height must not go below zero.
        EXPECT_EQ (main.routingView.getBounds(), Box (0, c.topBar.getBottom(), c.w, 0)) << "the middle area between the bars";
        EXPECT_EQ (main.stripsViewport.getHeight(), 0);
        EXPECT_EQ (main.masterStrip->getHeight(), 0);
    }

    // With the keyboard shown and a middle area under 86 px, it takes all of it.
    main.keysButton.setToggleState (true, juce::sendNotificationSync);
    main.setSize (800, 56 + 26 + 50);
    EXPECT_EQ (main.keyboard.getBounds(), Box (0, 56, 800, 50));
    EXPECT_EQ (main.routingView.getHeight(), 0);
    EXPECT_EQ (main.stripsViewport.getHeight(), 0);
    EXPECT_EQ (main.masterStrip->getHeight(), 0);
}

TEST (MainComponent, informationLinePieces)
{
    Main m ({ "Test Keys", "Pad" });
    auto& main = m.main;
    auto& engine = m.core.engine;

    main.timerCallback();
    EXPECT_EQ (main.getInfoText(), "Niciun dispozitiv audio" + bar + "0 plugin-uri" + bar + "MIDI: Test Keys name, Pad name");

    // The insert adds latency but is no plug-in: the line gains the 512 samples and still counts 0
    // plug-ins. A piece with nothing to report is left out, as the latency was on the first tick.
    m.core.mixer.addInsert (m.core.mixer.addChannel (ChannelKind::input), std::make_shared<test::LatencyInsert> (512));
    main.timerCallback();
    EXPECT_EQ (main.getInfoText(), "Niciun dispozitiv audio" + bar + "latenta compensata 512 es." + bar + "0 plugin-uri"
                                       + bar + "MIDI: Test Keys name, Pad name");

    engine.link.setEnabled (true);
    // Set by hand, as no clock arrives here. The tempo shows with one decimal, so 128.04 reads
    // 128.0, and it shows even while following is off; switching that on adds the word in
    // brackets.
    engine.clockFollower.measuredBpm = 128.04;
    main.timerCallback();
    EXPECT_TRUE (main.getInfoText().endsWith (bar + "Link: niciun alt participant" + bar + "clock extern 128.0 BPM"))
        << main.getInfoText();

    engine.clockFollower.enabled = true;
    main.timerCallback();
    EXPECT_TRUE (main.getInfoText().endsWith ("clock extern 128.0 BPM (sincronizat)")) << main.getInfoText();
    EXPECT_FALSE (main.isLearnModeShown());

    MidiLearnTarget target;
    target.kind = MidiLearnTarget::Kind::playStop;
    // While a target waits for its controller, the instruction replaces the whole line instead of
    // joining it. Cancelling brings the normal line back on the next tick, not at once.
    m.core.midiLearn.beginLearning (target);
    main.timerCallback();
    EXPECT_EQ (main.getInfoText(), "MIDI Learn: actioneaza un controler sau apasa o nota (clic dreapta pe control pentru anulare)");
    EXPECT_TRUE (main.isLearnModeShown());
    m.core.midiLearn.cancelLearning();
    main.timerCallback();
    EXPECT_FALSE (main.isLearnModeShown());
}

TEST (MainComponent, messagesReplaceEachOtherAndExpireAfterEightSecondsAcrossTheCounterWrap)
{
    Main m;
    auto& main = m.main;
    main.timerCallback();

    struct Case { const char* name; std::uint32_t setAt; };
    // The second start is 3000 ms before the 32-bit counter's end, so adding 8000 gives 4999. The
    // unsigned difference is still 8000, and age has to be judged by that, not by which reading is
    // larger. At exactly 8000 ms the message stays; at 8001 it goes.
    for (const auto c : { Case { "ordinary", 5000u }, Case { "just below the wrap", 0xffffffffu - 3000u } })
    {
        SCOPED_TRACE (c.name);
        m.now = c.setAt;
        main.setStatus ("Sesiune salvata", false);
        EXPECT_FALSE (main.isStatusError());
        m.now = c.setAt + 8000u; // wraps in the second case
        main.timerCallback();
        EXPECT_EQ (main.getStatusMessage(), "Sesiune salvata");
        m.now = c.setAt + 8001u;
        main.timerCallback();
        EXPECT_TRUE (main.getStatusMessage().isEmpty());
    }

    main.setStatus ("Primul", true);
    main.setStatus ("Al doilea", false);
    EXPECT_EQ (main.getStatusMessage(), "Al doilea");
    EXPECT_FALSE (main.isStatusError());
    main.setStatus ({}, false);
    EXPECT_TRUE (main.getStatusMessage().isEmpty()) << "an empty text shows the information line at once";
}

TEST (MainComponent, startUpOpensTheNamedSessionElseTheLastOneAndSaysSo)
{
    test::UiCore core;
    const auto sets = core.home.getFolder().getChildFile ("sets");
    ASSERT_TRUE (sets.createDirectory());
    const auto named = sets.getChildFile ("Concert.kestrava");
    const auto last = sets.getChildFile ("Proba.kestrava");
    const auto bad = sets.getChildFile ("Stricat.kestrava");
    // JSON cut off after its first member, so the file exists but cannot be parsed. That sets it
    // apart from the missing file, which is passed over without a message.
    ASSERT_TRUE (bad.replaceWithText ("{ \"app\": \"Kestrava\", "));

    // Leaves the master out, because it has no place among the strips these names are compared
    // with.
    const auto channelNames = [&core]
    {
        juce::StringArray names;
        for (const auto& c : core.mixer.channels)
            if (c.id != core.mixer.masterId)
                names.add (juce::String::fromUTF8 (c.name.c_str()));
        return names.joinIntoString (",");
    };
    core.mixer.addChannel (ChannelKind::input, "Tobe");
    ASSERT_TRUE (core.saveSessionAs (named));
    // The expected names are read from the mixer when the file is saved, not written out here,
    // since a default session may bring channels of its own.
    const auto namedStrips = channelNames();
    core.session.newSessionAndForget(); // the default session has channels of its own
    core.mixer.addChannel (ChannelKind::bus, "Reverb");
    core.mixer.addChannel (ChannelKind::input, "Voce");
    ASSERT_TRUE (core.saveSessionAs (last));
    const auto lastStrips = channelNames();
    ASSERT_TRUE (lastStrips.endsWith ("Reverb,Voce"));
    Session::rememberLastSession (last);
    // Takes the saved channels out of the mixer, so that finding them later proves that a file was
    // loaded.
    core.session.resetToDefault();

    const auto stripNames = [] (MainComponent& main)
    {
        juce::StringArray names;
        for (auto& strip : main.strips)
            names.add (strip->nameLabel.getText());
        return names.joinIntoString (",");
    };

    struct Case { const char* name; juce::File toOpen; juce::String strips; juce::String status; bool error;
                  juce::String startupMessage = {}; };
    // A start can have several things to say: the device's failure, the named file's failure and
    // the session that was loaded, joined in that order. One failure marks the whole message as an
    // error, even when the last session then loads well.
    const Case cases[] = {
        { "the named file", named, namedStrips, "Sesiune incarcata: Concert.kestrava", false },
        { "no file named: the last session", {}, lastStrips, "Sesiune incarcata: Proba.kestrava", false },
        { "a folder: the last session", sets, lastStrips, "Sesiune incarcata: Proba.kestrava", false },
        { "a missing file: the last session", sets.getChildFile ("Lipsa.kestrava"), lastStrips,
          "Sesiune incarcata: Proba.kestrava", false },
        { "a broken file: its failure, then the last session", bad, lastStrips,
          "Fisierul nu este o sesiune Kestrava valida: Stricat.kestrava  |  Sesiune incarcata: Proba.kestrava", true },
        { "a device that did not open, then the named file", named, namedStrips,
          "Dispozitivul nu porneste  |  Sesiune incarcata: Concert.kestrava", true, "Dispozitivul nu porneste" },
        { "a device that did not open and a broken file", bad, lastStrips,
          "Dispozitivul nu porneste  |  Fisierul nu este o sesiune Kestrava valida: Stricat.kestrava  |  "
          "Sesiune incarcata: Proba.kestrava", true, "Dispozitivul nu porneste" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        core.session.resetToDefault();
        // Each case a start of its own: no recovery marker left by the one before (without a
        // running device it never sees the second of audio that clears it).
        Session::getStartupMarkerFile().deleteFile();
        // Set again for every case, so the fallback does not depend on which file the case before
        // opened.
        Session::rememberLastSession (last);
        MainComponent main (core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder,
                            core.session, c.startupMessage, c.toOpen);
        ASSERT_TRUE (test::pumpUntil ([&] { return ! core.session.loadInProgress && main.getStatusMessage().isNotEmpty(); }));
        // The strips are awaited after the message, because they follow the mixer through an
        // update of their own.
        ASSERT_TRUE (test::pumpUntil ([&] { return stripNames (main) == c.strips; })) << stripNames (main);
        EXPECT_EQ (main.getStatusMessage(), c.status);
        EXPECT_EQ (main.isStatusError(), c.error);
    }

    // No last session: a new one, and nothing to say but the device's error.
    core.session.newSessionAndForget();
    Session::getStartupMarkerFile().deleteFile();
    // A leftover that the start-up has to remove: with nothing to load it must reset the mixer,
    // not keep what was there.
    core.mixer.addChannel (ChannelKind::input, "Ramas");
    MainComponent fresh (core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder,
                         core.session, {}, {});
    test::drainMessages();
    EXPECT_TRUE (fresh.getStatusMessage().isEmpty());
    MainComponent noDevice (core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder,
                            core.session, "Dispozitivul nu porneste", {});
    test::drainMessages();
    EXPECT_EQ (noDevice.getStatusMessage(), "Dispozitivul nu porneste");
    EXPECT_TRUE (noDevice.isStatusError());
    EXPECT_FALSE (channelNames().contains ("Ramas")) << "the start-up gives a new session";

    // A last session whose file has gone.
    Session::getStartupMarkerFile().deleteFile();
    Session::rememberLastSession (sets.getChildFile ("Mutat.kestrava"));
    MainComponent moved (core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder,
                         core.session, {}, {});
    // Read without pumping: with no file to load, the message has to be there when the constructor
    // returns.
    EXPECT_EQ (moved.getStatusMessage(), "Ultima sesiune nu a fost gasita: " + sets.getChildFile ("Mutat.kestrava").getFullPathName());
    EXPECT_TRUE (moved.isStatusError());
}

TEST (MainComponent, aStartUpFromTheRecoveryDocumentSaysWhoseUnsavedChangesItHolds)
{
    // An empty ownFile stands for a session that was never saved. The document then carries an
    // empty path, and the message speaks of a new session instead of naming a file.
    struct Case { const char* name; const char* ownFile; juce::String status; };
    const Case cases[] = {
        { "a saved session", "Concert.kestrava", "Sesiune recuperata: contine modificarile nesalvate ale Concert.kestrava" },
        { "a new session", "", "Sesiune recuperata: contine modificarile nesalvate ale unei sesiuni noi" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        test::UiCore core;
        const auto ownFile = juce::String (c.ownFile).isEmpty() ? juce::String()
                                                                 : core.home.getFolder().getChildFile (c.ownFile).getFullPathName();
        // Written before the component is built, because the start-up looks for it. The single bus
        // gives the load a mark to check: one strip named Nesalvat.
        ASSERT_TRUE (replaceFileText (Session::getRecoveryFile(),
                                      R"({"app": "Kestrava", "type": "session", "file": ")" + ownFile + R"(", "channels": [)"
                                          R"({"id": 2, "kind": "bus", "name": "Nesalvat", "output": {"type": "hardware"}}]})"));
        core.session.keepRecoveryDocument (3600 * 1000);
        MainComponent main (core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder,
                            core.session, {}, {});
        ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage().isNotEmpty(); }));
        EXPECT_EQ (main.getStatusMessage(), c.status);
        EXPECT_FALSE (main.isStatusError());
        EXPECT_TRUE (test::pumpUntil ([&] { return main.strips.size() == 1 && main.strips[0]->nameLabel.getText() == "Nesalvat"; }));

        // Saved, the changes are no longer unsaved.
        const auto target = ownFile.isNotEmpty() ? juce::File (ownFile) : core.home.getFolder().getChildFile ("Nou.kestrava");
        main.saveSessionToFile (target);
        EXPECT_EQ (main.getStatusMessage(), "Sesiune salvata: " + target.getFileName());
        // The recovery document is looked after apart from this thread's saving, so its file is
        // checked once that work has finished.
        core.session.getRecovery()->waitUntilWritten();
        EXPECT_FALSE (Session::getRecoveryFile().exists());
        EXPECT_FALSE (core.session.holdsRecoveredChanges());
    }
}

TEST (MainComponent, loadResultsBecomeOneMessage)
{
    Main m;
    struct Case { const char* name; bool ok; juce::StringArray messages; const char* text; bool error; };
    // A load that succeeds with warnings is still shown as an error, and the noun follows their
    // number: 1 avertisment, 2 avertismente. A refused load drops the success text and gives the
    // first message alone, so "ignored" must not appear; with no message a fixed text stands in.
    const Case cases[] = {
        { "clean", true, {}, "Sesiune incarcata: Demo.kestrava", false },
        { "one warning", true, { "Plugin-ul Comp lipseste" },
          "Sesiune incarcata: Demo.kestrava, cu 1 avertisment: Plugin-ul Comp lipseste", true },
        { "two warnings", true, { "A", "B" }, "Sesiune incarcata: Demo.kestrava, cu 2 avertismente: A  |  B", true },
        { "refused", false, { "Fisierul nu este o sesiune Kestrava valida: Demo.kestrava", "ignored" },
          "Fisierul nu este o sesiune Kestrava valida: Demo.kestrava", true },
        { "refused without a word", false, {}, "Incarcarea a esuat.", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        m.main.reportLoadResult ("Sesiune incarcata: Demo.kestrava", c.ok, c.messages);
        EXPECT_EQ (m.main.getStatusMessage(), c.text);
        EXPECT_EQ (m.main.isStatusError(), c.error);
    }
}

TEST (MainComponent, aLastingDeviceErrorIsPostedOnceAndNeverHidesANewerMessage)
{
    Main m;
    auto& main = m.main;
    auto& engine = m.core.engine;

    // The engine just keeps the error here. The component picks it up on its next tick, so the
    // message appears after timerCallback and not before.
    engine.audioDeviceError ("Dispozitivul audio a disparut");
    main.timerCallback();
    EXPECT_EQ (main.getStatusMessage(), "Dispozitivul audio a disparut");
    EXPECT_TRUE (main.isStatusError());
    EXPECT_EQ (main.getDeviceErrorShown(), "Dispozitivul audio a disparut");

    // A newer message stays through the ticks while the error lasts, and expires as usual.
    main.setStatus ("Plugin-ul nu a putut fi incarcat", true);
    for (int tick = 0; tick < 5; ++tick)
        main.timerCallback();
    EXPECT_EQ (main.getStatusMessage(), "Plugin-ul nu a putut fi incarcat");
    // The clock passes the 8000 ms limit. The first tick removes the message, and the second would
    // post the device error again if the component did not remember having shown it.
    m.now += 9000;
    main.timerCallback();
    main.timerCallback();
    EXPECT_TRUE (main.getStatusMessage().isEmpty()) << "the same error is not posted again";
    EXPECT_EQ (main.getDeviceErrorShown(), "Dispozitivul audio a disparut") << "it stays beside the information line";

    // The line shows it in red before the information, which keeps its own colour.
    const auto strip = test::snapshotOf (main).getClippedImage (main.getStatusStripBounds());
    int red = 0;
    // The scan starts at x = 160, past the routing switch that ends at 156, so red on a button is
    // not counted. The tolerance and the threshold of 20 pixels allow for smoothed text edges.
    for (int x = 160; x < 400; ++x)
        for (int y = 0; y < strip.getHeight(); ++y)
            red += test::nearColour (strip.getPixelAt (x, y), Palette::red, 30) ? 1 : 0;
    EXPECT_GT (red, 20);

    engine.audioDeviceError ("Alta eroare");
    main.timerCallback();
    EXPECT_EQ (main.getStatusMessage(), "Alta eroare") << "a changed error is posted";
}

TEST (MainComponent, aPlanThatCannotBeBuiltIsSaidOnceAndAgainWhenItHappensAgain)
{
    Main m;
    auto& main = m.main;
    auto& mixer = m.core.mixer;
    // The test keeps its own pointer to the insert, so it can change the latency while the mixer
    // is using it.
    auto absurd = std::make_shared<test::LatencyInsert> (100);
    mixer.addInsert (mixer.addChannel (ChannelKind::input), absurd);
    // These channels give the plan its size: at 100 samples the twenty delays are small, at
    // 100000000 they would come to two billion samples.
    for (int i = 0; i < 20; ++i)
        mixer.addChannel (ChannelKind::input);
    main.timerCallback();
    ASSERT_TRUE (main.getStatusMessage().isEmpty());

    // Every other channel would wait for this one in a line of its own, past the plan's bound.
    const juce::String refused ("Planul audio nu a putut fi construit: compensarea latentei ar cere prea multa memorie. "
                                "Ramane planul anterior.");
    // Changing the number tells the mixer nothing. The new latency counts from the rebuild that
    // follows.
    absurd->latency = 100000000;
    mixer.rebuildPlan();
    main.timerCallback();
    EXPECT_EQ (main.getStatusMessage(), refused);
    EXPECT_TRUE (main.isStatusError());
    m.now += 9000;
    main.timerCallback();
    EXPECT_TRUE (main.getStatusMessage().isEmpty()) << "said once, then it expires";

    // A latency the plan can carry: twenty lines of 48000 samples are under a million. The
    // successful rebuild empties planError, which is why the same text counts as new the next
    // time.
    absurd->latency = 48000;
    mixer.rebuildPlanIfLatencyChanged();
    ASSERT_TRUE (mixer.planError.empty());
    main.timerCallback();
    EXPECT_TRUE (main.getStatusMessage().isEmpty());

    absurd->latency = 100000000;
    // The text equals the one shown before. It is posted again because a tick without the error
    // came between, whereas an error that simply lasts is said once.
    mixer.rebuildPlanIfLatencyChanged();
    main.timerCallback();
    EXPECT_EQ (main.getStatusMessage(), refused) << "a new failure is said again";
}

TEST (MainComponent, theRoutingSwitchPutsTheViewInPlaceOfTheStripsAndShowsItCurrent)
{
    Main m;
    auto& main = m.main;
    auto& view = main.routingView;
    EXPECT_FALSE (view.isVisible());
    EXPECT_FALSE (main.routingButton.getToggleState());

    // Hidden, the view is not read again: a new channel waits for it to be shown.
    m.core.mixer.addChannel (ChannelKind::input, "Voce");
    // The strip's arrival proves that the update has run, so the missing name below means the
    // hidden view was skipped and not that its refresh is still to come.
    ASSERT_TRUE (test::pumpUntil ([&] { return main.strips.size() == 1; }));
    EXPECT_FALSE (sourceBoxes (view).contains ("Voce"));

    struct Case { const char* name; bool keyboard; juce::Rectangle<int> bounds; };
    // The middle area is 800 - 56 - 26 = 718 px high, and the keyboard takes 86 px from its
    // bottom. Unlike the strips' viewport, the routing view has no margins.
    for (const auto c : { Case { "alone", false, { 0, 56, 1280, 718 } }, Case { "over the keyboard", true, { 0, 56, 1280, 718 - 86 } } })
    {
        SCOPED_TRACE (c.name);
        main.keysButton.setToggleState (c.keyboard, juce::sendNotificationSync);
        main.routingButton.setToggleState (true, juce::sendNotificationSync);
        EXPECT_TRUE (view.isVisible());
        EXPECT_EQ (view.getBounds(), c.bounds);
        EXPECT_FALSE (main.stripsViewport.isVisible());
        EXPECT_FALSE (main.masterStrip->isVisible());
        EXPECT_TRUE (sourceBoxes (view).contains ("Voce")) << "shown, it is read at once";
        EXPECT_EQ (main.keyboard.isVisible(), c.keyboard);

        main.routingButton.setToggleState (false, juce::sendNotificationSync);
        EXPECT_FALSE (view.isVisible());
        EXPECT_TRUE (main.stripsViewport.isVisible());
        EXPECT_TRUE (main.masterStrip->isVisible());
    }

    // Shown, every mixer change comes with the strips' rebuild.
    main.setRoutingViewShown (true);
    EXPECT_TRUE (main.routingButton.getToggleState());
    m.core.mixer.addChannel (ChannelKind::bus, "Rev");
    ASSERT_TRUE (test::pumpUntil ([&] { return sourceBoxes (view).contains ("Rev"); }));
    EXPECT_EQ (main.strips.size(), 2u);

    // A tiny window leaves the view what there is.
    main.setSize (300, 60);
    EXPECT_EQ (view.getBounds(), juce::Rectangle<int> (0, 56, 300, 0));
    // The picture is not used. Painting a view of no height is the check.
    test::snapshotOf (main);
}

TEST (MainComponent, theShownRoutingViewIsReadAgainEveryThirtyTicksButNotWhileAMouseButtonIsHeld)
{
    Main m;
    auto& main = m.main;
    auto& view = main.routingView;
    const auto id = m.core.mixer.addChannel (ChannelKind::input, "A");
    ASSERT_TRUE (test::pumpUntil ([&] { return main.strips.size() == 1; }));
    // A change the mixer does not announce: only the periodic refresh shows it.
    const auto rename = [&] (const char* name) { m.core.mixer.findChannel (id)->name = name; };
    const auto ticks = [&] (int n) { for (int i = 0; i < n; ++i) main.timerCallback(); };

    rename ("Hidden");
    // More ticks than one interval while hidden. They must not use up the refresh that is due on
    // the first tick after showing.
    ticks (40);
    main.setRoutingViewShown (true);
    EXPECT_TRUE (sourceBoxes (view).contains ("Hidden"));

    rename ("First tick");
    ticks (1);
    EXPECT_TRUE (sourceBoxes (view).contains ("First tick")) << "the first tick with the view shown refreshes";

    rename ("Thirtieth");
    // The refresh on the tick before started the count, so 29 ticks leave the old name and the
    // thirtieth brings the new one.
    ticks (29);
    EXPECT_FALSE (sourceBoxes (view).contains ("Thirtieth"));
    ticks (1);
    EXPECT_TRUE (sourceBoxes (view).contains ("Thirtieth"));

    // Held past its time, the refresh comes on the first tick after the release.
    const auto before = juce::ModifierKeys::currentModifiers;
    rename ("Released");
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
    // Three intervals pass with the button held. The refresh stays due rather than being dropped,
    // so a single tick after the release is enough.
    ticks (90);
    const auto whileHeld = sourceBoxes (view);
    juce::ModifierKeys::currentModifiers = before;
    EXPECT_FALSE (whileHeld.contains ("Released"));
    ticks (1);
    EXPECT_TRUE (sourceBoxes (view).contains ("Released"));

    rename ("Hidden again");
    main.setRoutingViewShown (false);
    ticks (90);
    EXPECT_FALSE (sourceBoxes (view).contains ("Hidden again"));
}

} // namespace kestrava
