#pragma once

#include "ui/MainComponent.h"

#include "UiTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <vector>

namespace kestrava::test
{

/** One entry of a menu on the screen, as assistive technology reads it from the menu's window:
    its text, whether it can be chosen (or, for a submenu, opened), whether it is ticked.
    Section headers read as entries that cannot be chosen. */
struct ShownItem
{
    juce::String text;
    bool enabled = false;
    bool ticked = false;
    juce::Component* component = nullptr;
};

/** The entries of a menu window in their order, separators left out. */
inline std::vector<ShownItem> shownItems (juce::Component& menuWindow)
{
    std::vector<ShownItem> items;
    for (auto* child : menuWindow.getChildren())
    {
        auto* handler = child->getAccessibilityHandler();
        if (handler == nullptr || handler->getTitle().isEmpty())
            continue;
        const auto& actions = handler->getActions();
        items.push_back ({ handler->getTitle(),
                           actions.contains (juce::AccessibilityActionType::press)
                               || actions.contains (juce::AccessibilityActionType::showMenu),
                           handler->getCurrentState().isChecked(), child });
    }
    return items;
}

/** The entry with this text; an empty one (and a failure) when there is none. */
inline ShownItem shownItem (juce::Component& menuWindow, const juce::String& text)
{
    for (const auto& item : shownItems (menuWindow))
        if (item.text == text)
            return item;
    ADD_FAILURE() << "the menu has no entry " << text;
    return {};
}

/** The innermost menu open now, once it is showing. */
inline juce::Component* waitForMenu (juce::Component* other = nullptr)
{
    juce::Component* menu = nullptr;
    pumpUntil ([&] {
        menu = juce::Component::getCurrentlyModalComponent();
        return menu != nullptr && menu != other && menu->isShowing()
               && menu->getAccessibilityHandler() != nullptr
               && menu->getAccessibilityHandler()->getRole() == juce::AccessibilityRole::popupMenu;
    });
    return menu != nullptr && menu != other && menu->isShowing() ? menu : nullptr;
}

/** JUCE's menus ignore a release within 250 ms of their window's opening. */
inline void letMenuSettle (juce::Component& menu)
{
    juce::Component::SafePointer<juce::Component> safe (&menu);
    const auto seen = juce::Time::getMillisecondCounter();
    pumpUntil ([&] { return safe == nullptr || juce::Time::getMillisecondCounter() > seen + 300; });
}

/** Opens the application menu with a real click on the top bar's menu button and returns its
    window. A menu that closes by itself at once (the window manager's focus handling can make
    JUCE think it lost the focus) is opened again, twice at most. */
inline juce::Component* openAppMenu (XTestInput& input, MainComponent& main)
{
    // Counts the menus the button asked for, to tell a menu that never came from one that
    // closed before it could be seen.
    int asked = 0;
    const auto ask = main.topBar.onMenu;
    main.topBar.onMenu = [&asked, ask] (juce::Component& anchor) { ++asked; ask (anchor); };
    struct Restore
    {
        ~Restore() { bar.onMenu = ask; }
        TopBar& bar;
        std::function<void (juce::Component&)> ask;
    } restore { main.topBar, ask };

    for (int attempt = 0; attempt < 3; ++attempt)
    {
        if (! input.clickOn (main.topBar.menuButton))
        {
            ADD_FAILURE() << "the click on the menu button never arrived";
            return nullptr;
        }
        juce::Component::SafePointer<juce::Component> menu (waitForMenu());
        if (menu == nullptr && asked > attempt)
            continue; // it came and went before it was seen
        if (menu == nullptr)
        {
            ADD_FAILURE() << "no menu came: the click reached the button, which asked for " << asked << " menus in "
                          << attempt + 1 << " clicks";
            return nullptr;
        }
        letMenuSettle (*menu);
        if (menu != nullptr)
            return menu;
    }
    ADD_FAILURE() << "the menu kept closing by itself";
    return nullptr;
}

/** Hovers a submenu's entry in an open menu until the submenu shows, and returns its window
    with the pointer in it. */
inline juce::Component* openSubmenu (XTestInput& input, juce::Component& menu, const juce::String& text)
{
    const auto item = shownItem (menu, text);
    if (item.component == nullptr)
        return nullptr;
    const auto at = XTestInput::centreOf (*item.component);
    input.moveTo (at);
    auto* submenu = waitForMenu (&menu);
    if (submenu == nullptr)
    {
        ADD_FAILURE() << "no submenu came for " << text;
        return nullptr;
    }

    // Straight across into it first, so that no other entry of the parent is passed over.
    const auto bounds = submenu->getScreenBounds();
    input.moveTo ({ bounds.getX() + 12, juce::jlimit (bounds.getY() + 4, bounds.getBottom() - 4, at.y) });
    letMenuSettle (*submenu);
    return submenu;
}

/** No menu is open: nothing is modal, or a window the chosen entry opened is. */
inline bool noMenuOpen()
{
    auto* modal = juce::Component::getCurrentlyModalComponent();
    auto* handler = modal != nullptr ? modal->getAccessibilityHandler() : nullptr;
    return modal == nullptr || handler == nullptr || handler->getRole() != juce::AccessibilityRole::popupMenu;
}

/** Clicks an entry of an open menu with real input; true once every menu has closed and the
    entry's action has run (JUCE calls the menu's handler in a message posted as it closes). */
inline bool clickMenuItem (XTestInput& input, juce::Component& menu, const juce::String& text)
{
    const auto item = shownItem (menu, text);
    if (item.component == nullptr)
        return false;
    input.moveTo (XTestInput::centreOf (*item.component));
    input.press (XTestInput::left);
    input.release (XTestInput::left);
    return pumpUntil (noMenuOpen) && drainMessages();
}

/** Opens the application menu, goes down the submenu named (none for the top level) and
    clicks the entry, all with real input. */
inline bool chooseFromAppMenu (XTestInput& input, MainComponent& main, const juce::String& submenu,
                               const juce::String& text)
{
    auto* menu = openAppMenu (input, main);
    if (menu != nullptr && submenu.isNotEmpty())
        menu = openSubmenu (input, *menu, submenu);
    return menu != nullptr && clickMenuItem (input, *menu, text);
}

/** Closes the open menus with the Escape key. */
inline bool closeMenus (XTestInput& input)
{
    input.key ("Escape");
    return pumpUntil (noMenuOpen) && drainMessages();
}

} // namespace kestrava::test
