/*
 * Works the strip's insert and slot menus with mouse clicks and checks what they list and what a
 * choice changes. A test adds channels, settles so that their strips exist, opens a menu, compares
 * its text, chooses an item, and then looks at the host, the insert buttons and the status
 * message. In the menu text (-) marks a greyed item, [x] a ticked one, > a submenu and --- a
 * separator. Plug-ins go in through insertNow where loading is not what is tested. A strip
 * outlives a refresh but its insert buttons do not, so they are looked up again by index.
 */
#include "ui/ChannelStrip.h"

#include "StripMenuTestSupport.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one. A bundle that cannot be described marks the test as failed, and
    // the description comes back as describePlugin left it.
    juce::PluginDescription describe (test::UiCore& core, const juce::File& bundle)
    {
        juce::PluginDescription d;
        EXPECT_TRUE (test::describePlugin (core.pluginManager.formatManager, bundle, d)) << bundle.getFullPathName();
        return d;
    }

    juce::PluginDescription testPlugin (test::UiCore& core, const juce::String& variant)
    {
        return describe (core, test::testPluginBundle (variant));
    }

    // Works on its own copy, so a real plug-in can stand in the catalogue under another name and
    // maker. Both name fields are set so that the menu shows the new name whichever it reads.
    juce::PluginDescription relabelled (juce::PluginDescription d, const juce::String& name, const juce::String& manufacturer)
    {
        d.name = name;
        d.descriptiveName = name;
        d.manufacturerName = manufacturer;
        return d;
    }

    // The end that the slot menus tested here share, after the moves and any sidechain submenu. It
    // begins with its own separator, so a test joins it on with a plain bar.
    const juce::String slotMenuTail = "--- | Salveaza presetul plugin-ului... | Incarca un preset de plugin... | --- | Sterge din lant";
}

TEST (ChannelStrip, insertMenuOfAnEmptyCatalogueShowsOnlyItsHint)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    ASSERT_TRUE (s.settle());
    auto& strip = *s.stripFor (voce);

    ASSERT_TRUE (s.openMenu (strip.addInsertButton));
    EXPECT_EQ (s.menus.describe(), "(-) Niciun plugin gasit. Ruleaza scanarea din meniul aplicatiei.");

    // Clicking the hint does nothing, and neither does dismissing the menu.
    ASSERT_TRUE (s.menus.clickOn ("Niciun plugin gasit. Ruleaza scanarea din meniul aplicatiei."));
    s.settle();
    EXPECT_TRUE (s.menus.waitForMenus (1));
    ASSERT_TRUE (s.menus.dismissByClickingAt (s.emptySpot()));
    s.settle();
    EXPECT_TRUE (s.core.mixer.findChannel (voce)->inserts.empty());
    EXPECT_TRUE (s.main->getStatusMessage().isEmpty());
}

TEST (ChannelStrip, insertMenuListsPluginsByManufacturerAndAChosenOneGetsItsButtonAndOpens)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    const auto zamComp = describe (s.core, test::zamBundle ("ZamComp"));
    // The eight entries come from eight different bundles, so none is a second entry for the same
    // file. They give five groups, one of them for an empty maker.
    for (const auto& d : { testPlugin (s.core, "KestravaTest"), testPlugin (s.core, "KestravaTestInstrument"), zamComp,
                           describe (s.core, test::zamBundle ("ZamGate")),
                           // Names sort ignoring case, manufacturers by code point: upper case first.
                           relabelled (testPlugin (s.core, "KestravaTestMidi"), "a midi echo", "Kestrava"),
                           relabelled (testPlugin (s.core, "KestravaTestLatency"), "comp", "acme"),
                           relabelled (testPlugin (s.core, "KestravaTestSidechain"), "Comp", "Zeta"),
                           relabelled (testPlugin (s.core, "KestravaTestMultiOut"), "Echo", "") })
        s.core.pluginManager.knownList.addType (d);

    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    ASSERT_TRUE (s.settle());
    auto& strip = *s.stripFor (voce);

    ASSERT_TRUE (s.openMenu (strip.addInsertButton));
    // The bracket has code 40, Z 90 and a 97, so the group for an empty maker comes first and acme
    // last. The Zam maker's name is read from the bundle, and the expected order relies on it
    // sorting before Kestrava.
    EXPECT_EQ (s.menus.describe(), "> (necunoscut) | > " + zamComp.manufacturerName + " | > Kestrava | > Zeta | > acme");
    ASSERT_TRUE (s.menus.openSubMenu ("Kestrava"));
    // By code point K, 75, would come before a, 97; with case ignored, "a midi echo" leads.
    EXPECT_EQ (s.menus.describe(), "a midi echo   VST3 | Kestrava Test   VST3 | Kestrava Test Instrument  (instrument)   VST3");
    test::saveScreenshot (*s.main, "strip-insert-menu");

    ASSERT_TRUE (s.menus.openSubMenu (zamComp.manufacturerName));
    EXPECT_EQ (s.menus.describe(), "ZamComp   VST3 | ZamGate   VST3");
    ASSERT_TRUE (s.menus.choose ("ZamComp   VST3"));
    ASSERT_TRUE (s.menus.waitForMenus (0));

    // The plug-in loads asynchronously; its window opens, and its button comes with the rebuild.
    ASSERT_TRUE (test::pumpUntil ([&] { return ! s.core.mixer.findChannel (voce)->inserts.empty(); }));
    // The insert list stays empty until the load finishes, so its first element may be read only
    // after the wait above.
    const auto slot = s.core.mixer.findChannel (voce)->inserts[0].id;
    ASSERT_TRUE (test::pumpUntil ([&] { return s.core.pluginHost.findWindow (slot) != nullptr; }));
    EXPECT_TRUE (s.core.pluginHost.findWindow (slot)->isVisible());
    s.settle();
    ASSERT_EQ (strip.insertButtons.size(), 1u);
    EXPECT_EQ (strip.insertButtons[0]->getButtonText(), "ZamComp");
    EXPECT_TRUE (s.main->getStatusMessage().isEmpty());
}

TEST (ChannelStrip, aPluginThatFailsToLoadReportsItsErrorAndInsertsNothing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());

    // A catalogue entry whose bundle has gone since the scan.
    const auto folder = s.core.home.getFolder().getChildFile ("plugins");
    ASSERT_TRUE (folder.createDirectory());
    // Uses a private copy because the bundle is deleted below. It must be described while it is
    // still on disk, as the catalogue entry is made from that description.
    ASSERT_TRUE (test::copyBundle (test::testPluginBundle ("KestravaTest"), folder, "KestravaTest"));
    const auto gone = describe (s.core, folder.getChildFile ("KestravaTest.vst3"));
    ASSERT_TRUE (folder.deleteRecursively());
    s.core.pluginManager.knownList.addType (gone);

    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    ASSERT_TRUE (s.settle());
    ASSERT_TRUE (s.openMenu (s.stripFor (voce)->addInsertButton));
    ASSERT_TRUE (s.menus.openSubMenu (gone.manufacturerName));
    ASSERT_TRUE (s.menus.choose (gone.name + "   VST3"));

    // A failed load is reported later, like a successful one, so the test waits for the status
    // text before it checks that nothing was inserted.
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->getStatusMessage().isNotEmpty(); }));
    const auto message = s.main->getStatusMessage();
    EXPECT_TRUE (message.startsWith (gone.name + ": ")) << message;
    EXPECT_GT (message.length(), (gone.name + ": ").length()) << "the host's reason follows";
    EXPECT_TRUE (s.main->isStatusError());
    EXPECT_TRUE (s.core.mixer.findChannel (voce)->inserts.empty());
}

TEST (ChannelStrip, slotMenuOffersMovesByPositionAndMovesTheInsert)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    const auto chain = mixer.addChannel (ChannelKind::input, "Lant");
    const auto single = mixer.addChannel (ChannelKind::input, "Unul");
    const auto plain = testPlugin (s.core, "KestravaTest");
    ASSERT_TRUE (s.settle());
    // Calls inside braces run from left to right, so slots[0], slots[1] and slots[2] are the
    // plug-ins at positions 0, 1 and 2 of the chain.
    const SlotId slots[] = { s.insertNow (chain, plain), s.insertNow (chain, testPlugin (s.core, "KestravaTestLatency")),
                             s.insertNow (chain, testPlugin (s.core, "KestravaTestMidi")) };
    s.insertNow (single, plain);
    auto& strip = *s.stripFor (chain);
    ASSERT_EQ (strip.insertButtons.size(), 3u);

    // None of these plug-ins has a second input bus, so none is offered a sidechain.
    struct Case { const char* name; ChannelId channel; int index; juce::String moves; };
    // A move is greyed where the insert has no neighbour on that side: the first of three cannot
    // go up, the last cannot go down, and a single one can do neither.
    const Case cases[] = {
        { "first of three", chain, 0, "(-) Muta mai sus | Muta mai jos" },
        { "middle", chain, 1, "Muta mai sus | Muta mai jos" },
        { "last", chain, 2, "Muta mai sus | (-) Muta mai jos" },
        { "alone", single, 0, "(-) Muta mai sus | (-) Muta mai jos" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (s.openMenu (*s.stripFor (c.channel)->insertButtons[(size_t) c.index], test::XTestInput::right));
        EXPECT_EQ (s.menus.describe(), "Deschide fereastra | Bypass | --- | " + c.moves + " | " + slotMenuTail);
        ASSERT_TRUE (s.menus.dismissByClickingAt (s.emptySpot()));
    }

    // The variants share one name; the slots tell them apart.
    const auto order = [&]
    {
        std::vector<SlotId> ids;
        for (const auto& info : s.core.pluginHost.listInserts (chain))
            ids.push_back (info.slot);
        return ids;
    };

    ASSERT_TRUE (s.openMenu (*strip.insertButtons[0], test::XTestInput::right));
    ASSERT_TRUE (s.chooseAndSettle ("Muta mai jos"));
    // Positions 0, 1, 2 held slots 0, 1, 2; moving the first down swaps it with its neighbour and
    // gives 1, 0, 2.
    EXPECT_EQ (order(), (std::vector<SlotId> { slots[1], slots[0], slots[2] }));

    ASSERT_TRUE (s.openMenu (*strip.insertButtons[2], test::XTestInput::right));
    ASSERT_TRUE (s.chooseAndSettle ("Muta mai sus"));
    // From 1, 0, 2 the last insert, slot 2, moves up past slot 0, which leaves 1, 2, 0.
    EXPECT_EQ (order(), (std::vector<SlotId> { slots[1], slots[2], slots[0] }));
    ASSERT_EQ (strip.insertButtons.size(), 3u);
    // The latency plug-in, slot 1, is now first and the plain one, slot 0, last, so a latency in
    // the last tooltip would mean the buttons kept an older order.
    EXPECT_TRUE (strip.insertButtons[0]->getTooltip().contains ("latenta 512")) << "the buttons follow the chain";
    EXPECT_FALSE (strip.insertButtons[2]->getTooltip().contains ("latenta"));
}

TEST (ChannelStrip, slotMenuBypassDimsTheButtonAtOnceAndThePresetItemsGoToTheStripsCallbacks)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    ASSERT_TRUE (s.settle());
    const auto slot = s.insertNow (voce, describe (s.core, test::zamBundle ("ZamComp")));
    auto& strip = *s.stripFor (voce);
    // Every refresh makes the insert buttons anew.
    const auto button = [&]() -> PillButton& { return *strip.insertButtons.at (0); };

    // A bypass rebuilds no plan: the strip itself shows it, without waiting for a rebuild.
    for (const bool bypassed : { true, false })
    {
        SCOPED_TRACE (bypassed ? "bypass" : "back on");
        ASSERT_TRUE (s.openMenu (button(), test::XTestInput::right));
        // The menu is read before the choice, so it shows the state that the choice will reverse:
        // no tick on the pass that switches the bypass on, a tick on the pass that switches it
        // off.
        EXPECT_EQ (s.menus.describe(), juce::String ("Deschide fereastra | ") + (bypassed ? "Bypass" : "[x] Bypass")
                                           + " | --- | (-) Muta mai sus | (-) Muta mai jos | > Sidechain de la | " + slotMenuTail);
        if (bypassed)
            test::saveScreenshot (*s.main, "strip-slot-menu");
        const auto changes = s.changes;
        ASSERT_TRUE (s.menus.choose ("Bypass"));
        ASSERT_TRUE (test::pumpUntil ([&] { return s.core.pluginHost.isBypassed (slot) == bypassed; }));
        // Checked as soon as the host reports the new state, with no settle in between, so a
        // button that waits for a rebuild fails here.
        EXPECT_EQ (button().dimText, bypassed);
        EXPECT_EQ (button().getTooltip().contains (", bypass"), bypassed);
        EXPECT_EQ (s.changes, changes);
        ASSERT_TRUE (s.menus.waitForMenus (0));
    }

    // The preset files are the main window's business; the strip only says which slot.
    std::vector<SlotId> saved, loaded;
    strip.onSavePluginPreset = [&] (SlotId id) { saved.push_back (id); };
    strip.onLoadPluginPreset = [&] (SlotId id) { loaded.push_back (id); };
    ASSERT_TRUE (s.openMenu (button(), test::XTestInput::right));
    ASSERT_TRUE (s.chooseAndSettle ("Salveaza presetul plugin-ului..."));
    ASSERT_TRUE (s.openMenu (button(), test::XTestInput::right));
    ASSERT_TRUE (s.chooseAndSettle ("Incarca un preset de plugin..."));
    // Comparing whole vectors also proves that each item called its own callback once and not the
    // other's.
    EXPECT_EQ (saved, std::vector<SlotId> { slot });
    EXPECT_EQ (loaded, std::vector<SlotId> { slot });
}

TEST (ChannelStrip, slotMenuOffersSidechainsOnlyToAPluginWithASidechainBusAndGreysWhatWouldLoop)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    auto& host = s.core.pluginHost;
    const auto kick = mixer.addChannel (ChannelKind::input, "Kick");
    const auto bass = mixer.addChannel (ChannelKind::input, "Bass");
    const auto grup = mixer.addChannel (ChannelKind::bus, "Grup");
    // Puts Grup downstream of Bass, so a sidechain from Grup back into Bass would be a loop. Kick
    // has no path from Bass and can be chosen.
    ASSERT_TRUE (mixer.setOutput (bass, { OutputType::channel, 0, grup }));
    ASSERT_TRUE (s.settle());
    const auto plain = s.insertNow (bass, testPlugin (s.core, "KestravaTest"));
    const auto keyed = s.insertNow (bass, describe (s.core, test::zamBundle ("ZamCompX2")));
    ASSERT_TRUE (plain.isValid() && keyed.isValid());
    auto& strip = *s.stripFor (bass);

    ASSERT_TRUE (s.openMenu (*strip.insertButtons[0], test::XTestInput::right));
    EXPECT_FALSE (s.menus.describe().contains ("Sidechain de la")) << "one input bus";
    ASSERT_TRUE (s.menus.dismissByClickingAt (s.emptySpot()));

    // The master and the bus this channel feeds would close a loop.
    const auto openSidechainMenu = [&]
    {
        // The steps run in order and stop at the first that fails, so a wrong slot menu text makes
        // the whole call false and the caller's ASSERT reports it.
        return s.openMenu (*strip.insertButtons[1], test::XTestInput::right)
            && s.menus.describe() == "Deschide fereastra | Bypass | --- | Muta mai sus | (-) Muta mai jos | > Sidechain de la | " + slotMenuTail
            && s.menus.openSubMenu ("Sidechain de la");
    };
    ASSERT_TRUE (openSidechainMenu());
    EXPECT_EQ (s.menus.describe(), "[x] Fara sidechain | Kick | (-) Grup | (-) MASTER");
    ASSERT_TRUE (s.menus.clickOn ("Grup"));
    s.settle();
    EXPECT_EQ (s.menus.describe(), "[x] Fara sidechain | Kick | (-) Grup | (-) MASTER") << "a greyed item does nothing";
    ASSERT_TRUE (s.chooseAndSettle ("Kick"));
    // Index 1 is the ZamCompX2, inserted second. Storing the source is not enough: the plug-in's
    // own sidechain bus must be on too, or the signal would have nowhere to go.
    EXPECT_EQ (host.listInserts (bass)[1].sidechainSource, kick);
    EXPECT_TRUE (host.findInsert (keyed)->isSidechainBusEnabled());
    EXPECT_TRUE (strip.insertButtons[1]->getTooltip().contains ("sidechain de la Kick"));

    ASSERT_TRUE (openSidechainMenu());
    EXPECT_EQ (s.menus.describe(), "Fara sidechain | [x] Kick | (-) Grup | (-) MASTER");
    ASSERT_TRUE (s.chooseAndSettle ("Fara sidechain"));
    EXPECT_FALSE (host.listInserts (bass)[1].sidechainSource.isValid());
    EXPECT_FALSE (host.findInsert (keyed)->isSidechainBusEnabled()) << "its bus is switched off again";
    EXPECT_TRUE (s.main->getStatusMessage().isEmpty());
}

TEST (ChannelStrip, aRefusedSidechainShowsItsMessage)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    const auto kick = mixer.addChannel (ChannelKind::input, "Kick");
    const auto bass = mixer.addChannel (ChannelKind::input, "Bass");
    ASSERT_TRUE (s.settle());
    const auto fixed = s.insertNow (bass, testPlugin (s.core, "KestravaTestFixedBuses"));
    const auto keyed = s.insertNow (bass, testPlugin (s.core, "KestravaTestSidechain"));
    auto& strip = *s.stripFor (bass);

    // whileOpen runs between opening the submenu and choosing Kick, so a case can change the
    // routing after the menu has decided what to offer.
    struct Case { const char* name; int button; std::function<bool()> whileOpen; juce::String message; };
    // The first case fails in the plug-in and adds its reason to the message; the second fails on
    // the route alone. The second must come last: it leaves Bass feeding Kick, and from then on
    // the menu would grey Kick.
    const Case cases[] = {
        { "the plug-in keeps its sidechain bus off", 0, [] { return true; },
          "Sidechain-ul nu a putut fi conectat. Plugin-ul nu accepta intrarea de sidechain." },
        { "a loop made while the menu was open", 1,
          [&] { return mixer.setOutput (bass, { OutputType::channel, 0, kick }); },
          "Sidechain-ul nu a putut fi conectat." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Clears the status, or the error left by the case before could be taken for this one's.
        s.main->setStatus ({}, false);
        ASSERT_TRUE (s.openMenu (*strip.insertButtons[(size_t) c.button], test::XTestInput::right));
        ASSERT_TRUE (s.menus.openSubMenu ("Sidechain de la"));
        ASSERT_TRUE (c.whileOpen());
        ASSERT_TRUE (s.chooseAndSettle ("Kick"));
        EXPECT_EQ (s.main->getStatusMessage(), c.message);
        EXPECT_TRUE (s.main->isStatusError());
    }

    // A refusal must leave nothing half done: both plug-ins' sidechain buses are off and no source
    // is stored.
    for (const auto slot : { fixed, keyed })
        EXPECT_FALSE (s.core.pluginHost.findInsert (slot)->isSidechainBusEnabled());
    for (const auto& info : s.core.pluginHost.listInserts (bass))
        EXPECT_FALSE (info.sidechainSource.isValid());
}

TEST (ChannelStrip, removingAnInsertClosesItsWindow)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    ASSERT_TRUE (s.settle());
    const auto slot = s.insertNow (voce, testPlugin (s.core, "KestravaTest"));
    auto& strip = *s.stripFor (voce);
    auto& host = s.core.pluginHost;

    // A left click opens the window; the menu's first item brings the same one forward.
    s.click (*strip.insertButtons[0]);
    ASSERT_TRUE (test::pumpUntil ([&] { return host.findWindow (slot) != nullptr; }));
    // Kept to compare addresses: after the menu item the host must still return this window and
    // not a second one.
    auto* window = host.findWindow (slot);
    ASSERT_TRUE (s.openMenu (*strip.insertButtons[0], test::XTestInput::right));
    ASSERT_TRUE (s.chooseAndSettle ("Deschide fereastra"));
    EXPECT_EQ (host.findWindow (slot), window);

    // A SafePointer turns null when its component is deleted, while the plain pointer above would
    // be left pointing at freed memory.
    juce::Component::SafePointer<juce::Component> windowAlive (window);
    ASSERT_TRUE (s.openMenu (*strip.insertButtons[0], test::XTestInput::right));
    ASSERT_TRUE (s.chooseAndSettle ("Sterge din lant"));
    EXPECT_TRUE (test::pumpUntil ([&] { return windowAlive == nullptr; }));
    EXPECT_EQ (host.findInsert (slot), nullptr);
    EXPECT_TRUE (strip.insertButtons.empty());
}

TEST (ChannelStrip, aSlotMenuAnsweredAfterItsStripWasDeletedDoesNothing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    ASSERT_TRUE (s.settle());
    const auto slot = s.insertNow (voce, testPlugin (s.core, "KestravaTest"));

    // The slot menu opens at the mouse, tied to no component, so it outlives its strip. Here
    // the strip goes while its channel stays, so a choice carried out would show.
    ASSERT_TRUE (s.openMenu (*s.stripFor (voce)->insertButtons[0], test::XTestInput::right));
    // Erases the strip from the main window's own list, which takes it away without touching the
    // channel or its insert.
    auto& strips = s.main->strips;
    strips.erase (std::remove_if (strips.begin(), strips.end(), [&] (const auto& strip) { return strip->getChannelId() == voce; }),
                  strips.end());
    ASSERT_EQ (s.stripFor (voce), nullptr);
    ASSERT_TRUE (s.menus.waitForMenus (1));

    const auto changes = s.changes;
    ASSERT_TRUE (s.chooseAndSettle ("Sterge din lant"));
    // The insert still being there and the unchanged count show that the choice was dropped, not
    // carried out without its strip.
    EXPECT_NE (s.core.pluginHost.findInsert (slot), nullptr);
    EXPECT_EQ (s.changes, changes);
}

} // namespace kestrava
