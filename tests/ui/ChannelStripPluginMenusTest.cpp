#include "ui/ChannelStrip.h"

#include "StripRack.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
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

    juce::PluginDescription relabelled (juce::PluginDescription d, const juce::String& name, const juce::String& manufacturer)
    {
        d.name = name;
        d.descriptiveName = name;
        d.manufacturerName = manufacturer;
        return d;
    }
}

TEST (ChannelStrip, insertMenuOfAnEmptyCatalogueShowsOnlyItsHint)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    s.rack.settle();
    ASSERT_TRUE (s.ready());
    auto& strip = *s.rack.stripFor (voce);

    s.click (strip.addInsertButton);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    EXPECT_EQ (s.menus.describe(), "(-) Niciun plugin gasit. Ruleaza scanarea din meniul aplicatiei.");

    // Clicking the hint does nothing, and neither does dismissing the menu.
    ASSERT_TRUE (s.menus.clickOn ("Niciun plugin gasit. Ruleaza scanarea din meniul aplicatiei."));
    s.rack.settle();
    EXPECT_TRUE (s.menus.waitForMenus (1));
    ASSERT_TRUE (s.menus.dismissByClickingAt (s.rack.emptySpot()));
    s.rack.settle();
    EXPECT_TRUE (s.core.mixer.findChannel (voce)->inserts.empty());
    EXPECT_TRUE (s.rack.statuses.isEmpty());
}

TEST (ChannelStrip, insertMenuListsPluginsByManufacturerAndAChosenOneGetsItsButtonAndOpens)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    auto& catalogue = s.core.pluginManager.knownList;
    const auto zamComp = describe (s.core, test::zamBundle ("ZamComp"));
    for (const auto& d : { testPlugin (s.core, "KestravaTest"), testPlugin (s.core, "KestravaTestInstrument"), zamComp,
                           describe (s.core, test::zamBundle ("ZamGate")),
                           // Names sort ignoring case, manufacturers by code point: upper case first.
                           relabelled (testPlugin (s.core, "KestravaTestMidi"), "a midi echo", "Kestrava"),
                           relabelled (testPlugin (s.core, "KestravaTestLatency"), "comp", "acme"),
                           relabelled (testPlugin (s.core, "KestravaTestSidechain"), "Comp", "Zeta"),
                           relabelled (testPlugin (s.core, "KestravaTestMultiOut"), "Echo", "") })
        catalogue.addType (d);

    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    s.rack.settle();
    ASSERT_TRUE (s.ready());
    auto& strip = *s.rack.stripFor (voce);

    s.click (strip.addInsertButton);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    EXPECT_EQ (s.menus.describe(), "> (necunoscut) | > " + zamComp.manufacturerName + " | > Kestrava | > Zeta | > acme");
    ASSERT_TRUE (s.menus.openSubMenu ("Kestrava"));
    EXPECT_EQ (s.menus.describe(), "a midi echo   VST3 | Kestrava Test   VST3 | Kestrava Test Instrument  (instrument)   VST3");
    test::saveScreenshot (s.rack, "strip-insert-menu");

    ASSERT_TRUE (s.menus.openSubMenu (zamComp.manufacturerName) || s.menus.waitForMenus (2));
    ASSERT_TRUE (s.menus.choose (zamComp.name + "   VST3"));
    ASSERT_TRUE (s.menus.waitForMenus (0));

    // The plug-in loads asynchronously; its window opens, and its button comes with the rebuild.
    ASSERT_TRUE (test::pumpUntil ([&] { return ! s.core.mixer.findChannel (voce)->inserts.empty(); }));
    const auto slot = s.core.mixer.findChannel (voce)->inserts[0].id;
    ASSERT_TRUE (test::pumpUntil ([&] { return s.core.pluginHost.findWindow (slot) != nullptr; }));
    EXPECT_TRUE (s.core.pluginHost.findWindow (slot)->isVisible());
    s.rack.settle();
    ASSERT_EQ (strip.insertButtons.size(), 1u);
    EXPECT_EQ (strip.insertButtons[0]->getButtonText(), zamComp.name);
    EXPECT_TRUE (s.rack.statuses.isEmpty());
}

TEST (ChannelStrip, aPluginThatFailsToLoadReportsItsErrorAndInsertsNothing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;

    // A catalogue entry whose bundle has gone since the scan.
    const auto folder = s.core.home.getFolder().getChildFile ("plugins");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (test::copyBundle (test::testPluginBundle ("KestravaTest"), folder, "KestravaTest"));
    const auto gone = describe (s.core, folder.getChildFile ("KestravaTest.vst3"));
    ASSERT_TRUE (folder.deleteRecursively());
    s.core.pluginManager.knownList.addType (gone);

    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    s.rack.settle();
    ASSERT_TRUE (s.ready());
    s.click (s.rack.stripFor (voce)->addInsertButton);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    ASSERT_TRUE (s.menus.openSubMenu (gone.manufacturerName));
    ASSERT_TRUE (s.menus.choose (gone.name + "   VST3"));

    ASSERT_TRUE (test::pumpUntil ([&] { return ! s.rack.statuses.isEmpty(); }));
    ASSERT_EQ (s.rack.statuses.size(), 1);
    EXPECT_TRUE (s.rack.statuses[0].startsWith (gone.name + ": ")) << s.rack.statuses[0];
    EXPECT_GT (s.rack.statuses[0].length(), (gone.name + ": ").length()) << "the host's reason follows";
    EXPECT_TRUE (s.core.mixer.findChannel (voce)->inserts.empty());
}

TEST (ChannelStrip, slotMenuOffersMovesByPositionAndMovesTheInsert)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    auto& mixer = s.core.mixer;
    const auto chain = mixer.addChannel (ChannelKind::input, "Lant");
    const auto single = mixer.addChannel (ChannelKind::input, "Unul");
    const auto test = testPlugin (s.core, "KestravaTest"), latency = testPlugin (s.core, "KestravaTestLatency"),
               midi = testPlugin (s.core, "KestravaTestMidi");
    const SlotId slots[] = { s.insertNow (chain, test), s.insertNow (chain, latency), s.insertNow (chain, midi) };
    s.insertNow (single, test);
    ASSERT_TRUE (s.ready());
    auto& strip = *s.rack.stripFor (chain);
    ASSERT_EQ (strip.insertButtons.size(), 3u);

    // A plug-in with one input bus gets no sidechain submenu.
    struct Case { const char* name; ChannelId channel; int index; const char* items; };
    const Case cases[] = {
        { "first of three", chain, 0, "Deschide fereastra | Bypass | --- | (-) Muta mai sus | Muta mai jos | --- | "
                                      "Salveaza presetul plugin-ului... | Incarca un preset de plugin... | --- | Sterge din lant" },
        { "middle", chain, 1, "Deschide fereastra | Bypass | --- | Muta mai sus | Muta mai jos | --- | "
                              "Salveaza presetul plugin-ului... | Incarca un preset de plugin... | --- | Sterge din lant" },
        { "last", chain, 2, "Deschide fereastra | Bypass | --- | Muta mai sus | (-) Muta mai jos | --- | "
                            "Salveaza presetul plugin-ului... | Incarca un preset de plugin... | --- | Sterge din lant" },
        { "alone", single, 0, "Deschide fereastra | Bypass | --- | (-) Muta mai sus | (-) Muta mai jos | --- | "
                              "Salveaza presetul plugin-ului... | Incarca un preset de plugin... | --- | Sterge din lant" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        s.click (*s.rack.stripFor (c.channel)->insertButtons[(size_t) c.index], test::XTestInput::right);
        ASSERT_TRUE (s.menus.waitForMenus (1));
        EXPECT_EQ (s.menus.describe(), c.items);
        ASSERT_TRUE (s.menus.dismissByClickingAt (s.rack.emptySpot()));
    }
    // The variants share one name; the slots tell them apart.
    const auto slotOrder = [&]
    {
        juce::StringArray ids;
        for (const auto& info : s.core.pluginHost.listInserts (chain))
            ids.add (juce::String (info.slot.value));
        return ids.joinIntoString (",");
    };
    const auto ids = [&] (std::initializer_list<int> order)
    {
        juce::StringArray result;
        for (auto i : order)
            result.add (juce::String (slots[i].value));
        return result.joinIntoString (",");
    };

    s.click (*strip.insertButtons[0], test::XTestInput::right);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    ASSERT_TRUE (s.menus.choose ("Muta mai jos"));
    ASSERT_TRUE (s.menus.waitForMenus (0));
    s.rack.settle();
    EXPECT_EQ (slotOrder(), ids ({ 1, 0, 2 }));

    s.click (*strip.insertButtons[2], test::XTestInput::right);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    ASSERT_TRUE (s.menus.choose ("Muta mai sus"));
    ASSERT_TRUE (s.menus.waitForMenus (0));
    s.rack.settle();
    EXPECT_EQ (slotOrder(), ids ({ 1, 2, 0 }));
    ASSERT_EQ (strip.insertButtons.size(), 3u);
    EXPECT_TRUE (strip.insertButtons[0]->getTooltip().contains ("latenta 512")) << "the buttons follow the chain";
    EXPECT_FALSE (strip.insertButtons[2]->getTooltip().contains ("latenta"));
}

TEST (ChannelStrip, slotMenuBypassDimsTheButtonAtOnceAndThePresetItemsGoToTheStripsCallbacks)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    const auto slot = s.insertNow (voce, describe (s.core, test::zamBundle ("ZamComp")));
    ASSERT_TRUE (s.ready());
    auto& strip = *s.rack.stripFor (voce);
    const auto openMenu = [&]
    {
        s.click (*strip.insertButtons[0], test::XTestInput::right);
        return s.menus.waitForMenus (1);
    };

    // A bypass rebuilds no plan: the strip itself shows it, without waiting for a rebuild.
    for (const bool bypassed : { true, false })
    {
        SCOPED_TRACE (bypassed ? "bypass" : "back on");
        ASSERT_TRUE (openMenu());
        EXPECT_TRUE (s.menus.describe().startsWith (bypassed ? "Deschide fereastra | Bypass |" : "Deschide fereastra | [x] Bypass |"));
        if (bypassed)
            test::saveScreenshot (s.rack, "strip-slot-menu");
        const auto changes = s.rack.changes;
        ASSERT_TRUE (s.menus.choose ("Bypass"));
        ASSERT_TRUE (test::pumpUntil ([&] { return s.core.pluginHost.isBypassed (slot) == bypassed; }));
        EXPECT_EQ (strip.insertButtons[0]->dimText, bypassed);
        EXPECT_EQ (strip.insertButtons[0]->getTooltip().contains (", bypass"), bypassed);
        EXPECT_EQ (s.rack.changes, changes);
        ASSERT_TRUE (s.menus.waitForMenus (0));
    }

    ASSERT_TRUE (openMenu());
    ASSERT_TRUE (s.menus.choose ("Salveaza presetul plugin-ului..."));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! s.rack.savedPluginPresets.empty(); }));
    ASSERT_TRUE (s.menus.waitForMenus (0));
    ASSERT_TRUE (openMenu());
    ASSERT_TRUE (s.menus.choose ("Incarca un preset de plugin..."));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! s.rack.loadedPluginPresets.empty(); }));
    EXPECT_EQ (s.rack.savedPluginPresets, std::vector<SlotId> { slot });
    EXPECT_EQ (s.rack.loadedPluginPresets, std::vector<SlotId> { slot });
}

TEST (ChannelStrip, slotMenuOffersSidechainsOnlyToAPluginWithASidechainBusAndGreysWhatWouldLoop)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    auto& mixer = s.core.mixer;
    auto& host = s.core.pluginHost;
    const auto kick = mixer.addChannel (ChannelKind::input, "Kick");
    const auto bass = mixer.addChannel (ChannelKind::input, "Bass");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Grup");
    ASSERT_TRUE (mixer.setOutput (bass, { OutputType::channel, 0, bus }));
    const auto plain = s.insertNow (bass, testPlugin (s.core, "KestravaTest"));
    const auto keyed = s.insertNow (bass, describe (s.core, test::zamBundle ("ZamCompX2")));
    ASSERT_TRUE (plain.isValid() && keyed.isValid());
    ASSERT_TRUE (s.ready());
    auto& strip = *s.rack.stripFor (bass);

    s.click (*strip.insertButtons[0], test::XTestInput::right);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    EXPECT_FALSE (s.menus.describe().contains ("Sidechain de la")) << "one input bus";
    ASSERT_TRUE (s.menus.dismissByClickingAt (s.rack.emptySpot()));

    // The master and the bus this channel feeds would close a loop.
    const auto openSidechainMenu = [&]
    {
        s.click (*strip.insertButtons[1], test::XTestInput::right);
        return s.menus.waitForMenus (1) && s.menus.describe().contains ("> Sidechain de la")
            && s.menus.openSubMenu ("Sidechain de la");
    };
    ASSERT_TRUE (openSidechainMenu());
    EXPECT_EQ (s.menus.describe(), "[x] Fara sidechain | Kick | (-) Grup | (-) MASTER");
    ASSERT_TRUE (s.menus.clickOn ("Grup"));
    s.rack.settle();
    EXPECT_EQ (s.menus.describe(), "[x] Fara sidechain | Kick | (-) Grup | (-) MASTER") << "a greyed item does nothing";
    ASSERT_TRUE (s.menus.choose ("Kick"));
    ASSERT_TRUE (s.menus.waitForMenus (0));
    s.rack.settle();
    EXPECT_EQ (host.listInserts (bass)[1].sidechainSource, kick);
    EXPECT_TRUE (host.findInsert (keyed)->isSidechainBusEnabled());
    EXPECT_TRUE (strip.insertButtons[1]->getTooltip().contains ("sidechain de la Kick"));

    ASSERT_TRUE (openSidechainMenu());
    EXPECT_EQ (s.menus.describe(), "Fara sidechain | [x] Kick | (-) Grup | (-) MASTER");
    ASSERT_TRUE (s.menus.choose ("Fara sidechain"));
    ASSERT_TRUE (s.menus.waitForMenus (0));
    s.rack.settle();
    EXPECT_FALSE (host.listInserts (bass)[1].sidechainSource.isValid());
    EXPECT_FALSE (host.findInsert (keyed)->isSidechainBusEnabled()) << "its bus is switched off again";
    EXPECT_TRUE (s.rack.statuses.isEmpty());
}

TEST (ChannelStrip, aRefusedSidechainShowsItsMessage)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    auto& mixer = s.core.mixer;
    const auto kick = mixer.addChannel (ChannelKind::input, "Kick");
    const auto bass = mixer.addChannel (ChannelKind::input, "Bass");
    const auto fixed = s.insertNow (bass, testPlugin (s.core, "KestravaTestFixedBuses"));
    const auto keyed = s.insertNow (bass, testPlugin (s.core, "KestravaTestSidechain"));
    ASSERT_TRUE (s.ready());
    auto& strip = *s.rack.stripFor (bass);

    struct Case { const char* name; int button; std::function<void()> whileOpen; juce::String message; };
    const Case cases[] = {
        { "the plug-in keeps its sidechain bus off", 0, [] {},
          "Sidechain-ul nu a putut fi conectat. Plugin-ul nu accepta intrarea de sidechain." },
        { "a loop made while the menu was open", 1,
          [&] { ASSERT_TRUE (mixer.setOutput (bass, { OutputType::channel, 0, kick })); },
          "Sidechain-ul nu a putut fi conectat." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        s.rack.statuses.clear();
        s.click (*strip.insertButtons[(size_t) c.button], test::XTestInput::right);
        ASSERT_TRUE (s.menus.waitForMenus (1));
        ASSERT_TRUE (s.menus.openSubMenu ("Sidechain de la"));
        c.whileOpen();
        ASSERT_TRUE (s.menus.choose ("Kick"));
        ASSERT_TRUE (test::pumpUntil ([&] { return ! s.rack.statuses.isEmpty(); }));
        EXPECT_EQ (s.rack.statuses.joinIntoString ("|"), c.message);
        ASSERT_TRUE (s.menus.waitForMenus (0));
    }

    for (const auto slot : { fixed, keyed })
    {
        EXPECT_FALSE (s.core.pluginHost.findInsert (slot)->isSidechainBusEnabled());
        for (const auto& info : s.core.pluginHost.listInserts (bass))
            EXPECT_FALSE (info.sidechainSource.isValid());
    }
}

TEST (ChannelStrip, removingAnInsertClosesItsWindow)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    const auto slot = s.insertNow (voce, testPlugin (s.core, "KestravaTest"));
    ASSERT_TRUE (s.ready());
    auto& strip = *s.rack.stripFor (voce);
    auto& host = s.core.pluginHost;

    // A left click opens the window; the menu's first item brings the same one forward.
    s.click (*strip.insertButtons[0]);
    ASSERT_TRUE (test::pumpUntil ([&] { return host.findWindow (slot) != nullptr; }));
    auto* window = host.findWindow (slot);
    s.click (*strip.insertButtons[0], test::XTestInput::right);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    ASSERT_TRUE (s.menus.choose ("Deschide fereastra"));
    ASSERT_TRUE (s.menus.waitForMenus (0));
    EXPECT_EQ (host.findWindow (slot), window);

    juce::Component::SafePointer<juce::Component> windowAlive (window);
    s.click (*strip.insertButtons[0], test::XTestInput::right);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    ASSERT_TRUE (s.menus.choose ("Sterge din lant"));
    ASSERT_TRUE (test::pumpUntil ([&] { return windowAlive == nullptr; }));
    EXPECT_EQ (host.findInsert (slot), nullptr);
    s.rack.settle();
    EXPECT_TRUE (strip.insertButtons.empty());
}

TEST (ChannelStrip, aSlotMenuAnsweredAfterItsStripWasDeletedDoesNothing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    const auto voce = s.core.mixer.addChannel (ChannelKind::input, "Voce");
    const auto slot = s.insertNow (voce, testPlugin (s.core, "KestravaTest"));
    ASSERT_TRUE (s.ready());

    // The slot menu opens at the mouse, tied to no component, so it outlives the strip.
    s.click (*s.rack.stripFor (voce)->insertButtons[0], test::XTestInput::right);
    ASSERT_TRUE (s.menus.waitForMenus (1));
    s.rack.dropStrip (voce);
    s.rack.settle();
    ASSERT_TRUE (s.menus.waitForMenus (1));

    const auto changes = s.rack.changes;
    ASSERT_TRUE (s.menus.choose ("Sterge din lant"));
    ASSERT_TRUE (s.menus.waitForMenus (0));
    s.rack.settle();
    EXPECT_NE (s.core.pluginHost.findInsert (slot), nullptr);
    EXPECT_EQ (s.rack.changes, changes);
}

} // namespace kestrava
