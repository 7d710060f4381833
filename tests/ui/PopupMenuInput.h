#pragma once

#include "fixtures/XTestInput.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

namespace kestrava::test
{

/** Drives JUCE's pop-up menus, each a top-level window of its own, with real X input. JUCE is
    asked only which menu windows are open, what their items show and where they are; every
    choice is a real click, so a disabled item or one clicked too early does what it does for a
    user. Menus left open when it is destroyed are dismissed, so a failed test leaves none.
*/
class PopupMenuInput final
{
public:
    explicit PopupMenuInput (XTestInput& input);
    ~PopupMenuInput();

    /** Pumps until exactly count menus are open (0: none). */
    bool waitForMenus (int count, int timeoutMs = 10000);

    /** The items of one open menu (0 the outermost, -1 the innermost), joined by " | ":
        "---" a separator, "# text" a section header, "> text" a submenu, "(-) text" a disabled
        item, "[x] text" a ticked one, plain text an enabled one. */
    juce::String describe (int level = -1);

    /** Moves onto the enabled item shown with text in the innermost menu, waits until it is
        highlighted, and clicks it. False when the menu shows no such item. */
    bool choose (const juce::String& text);

    /** Rests on the submenu item shown with text in the innermost menu until its submenu is
        open. */
    bool openSubMenu (const juce::String& text);

    /** Clicks on the item shown with text whatever its state (a disabled one does nothing). */
    bool clickOn (const juce::String& text);

    /** Clicks at a point outside every menu, which dismisses them, and waits until none is open. */
    bool dismissByClickingAt (juce::Point<int> screenPoint);

    /** The screen area of the innermost menu. */
    juce::Rectangle<int> innermostBounds();

private:
    struct Item
    {
        juce::Component* component = nullptr;
        juce::String text;
        bool separator = false, header = false, subMenu = false, enabled = false, ticked = false;
    };

    std::vector<juce::Component*> openMenus();
    std::vector<Item> itemsOf (juce::Component& menu);
    juce::Component* findItem (const juce::String& text, Item& found);
    void waitUntilClickable (juce::Component& menu);

    XTestInput& input;
    /** When each menu window was first seen: JUCE ignores a release in its first 250 ms. */
    std::map<juce::Component*, juce::uint32> firstSeen;

    JUCE_DECLARE_NON_COPYABLE (PopupMenuInput)
};

} // namespace kestrava::test
