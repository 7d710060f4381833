#pragma once

#include "fixtures/XTestInput.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <utility>
#include <vector>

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

    /** Opens a menu as opener does (a real click) and waits until it has stayed open past the
        time in which JUCE ignores a release. A menu that closed by itself meanwhile (the
        window manager's focus handling on the opening click can make JUCE think it lost the
        focus) is opened again, twice at most. */
    bool open (const std::function<void()>& opener);

    /** Pumps until exactly count menus are open (0: none). */
    bool waitForMenus (int count, int timeoutMs = 10000);

    /** The items of one open menu (0 the outermost, -1 the innermost), joined by " | ":
        "---" a separator, "# text" a section header, "> text" a submenu, "(-) text" a disabled
        item, "[x] text" a ticked one, plain text an enabled one. */
    juce::String describe (int level = -1);

    /** Moves onto the enabled item shown with text (in the innermost menu that shows one),
        waits until it is highlighted, and clicks it. False when no menu shows such an item. */
    bool choose (const juce::String& text);

    /** Rests on the submenu item shown with text (in the innermost menu that shows one) until
        its submenu is open. */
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
    juce::Component* findItem (const juce::String& text, Item& found, int* level = nullptr);
    void waitUntilClickable (juce::Component& menu);
    void glideTo (juce::Point<int> target);

    XTestInput& input;
    /** When each menu window was first seen: JUCE ignores a release in its first 250 ms. A
        new menu may take the place in memory of one just closed, hence the safe pointers. */
    std::vector<std::pair<juce::Component::SafePointer<juce::Component>, juce::uint32>> firstSeen;

    juce::uint32 whenFirstSeen (juce::Component& menu);

    JUCE_DECLARE_NON_COPYABLE (PopupMenuInput)
};

} // namespace kestrava::test
