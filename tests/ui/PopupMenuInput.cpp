/*
 * Drives JUCE pop-up menus through real pointer input and reads them through their accessibility
 * handlers. openMenus finds the menu windows on the desktop, outermost first, and notes when each
 * was first seen; itemsOf and findItem turn their children into items, which the choosing and
 * clicking methods then aim at. Clicks on a menu wait until it has been known for a short while.
 * Nothing is cached between calls except those times, so each call looks at the menus open at that
 * moment.
 */
#include "PopupMenuInput.h"

#include "fixtures/TestFolders.h"
#include "UiTestSupport.h"

namespace kestrava::test
{

PopupMenuInput::PopupMenuInput (XTestInput& inputToUse) : input (inputToUse) {}

// Leaves no menu behind for the code that follows: after the dismissal, messages are pumped until
// the windows are gone or the wait times out.
PopupMenuInput::~PopupMenuInput()
{
    if (! openMenus().empty())
    {
        juce::PopupMenu::dismissAllActiveMenus();
        waitForMenus (0);
    }
}

std::vector<juce::Component*> PopupMenuInput::openMenus()
{
    // Entries whose menu has been deleted compare equal to null and are dropped here.
    firstSeen.erase (std::remove_if (firstSeen.begin(), firstSeen.end(), [] (const auto& e) { return e.first == nullptr; }),
                     firstSeen.end());

    // A submenu's window joins the desktop after its parent's.
    std::vector<juce::Component*> menus;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* c = desktop.getComponent (i);
        if (c == nullptr || ! c->isShowing())
            continue;
        // The accessibility role tells menus from other windows on the desktop, such as the main
        // window.
        if (auto* handler = c->getAccessibilityHandler(); handler != nullptr && handler->getRole() == juce::AccessibilityRole::popupMenu)
        {
            // Listing a menu also starts its clock, so the waiting time in waitUntilClickable runs
            // from the first call that noticed it.
            menus.push_back (c);
            whenFirstSeen (*c);
        }
    }
    return menus;
}

juce::uint32 PopupMenuInput::whenFirstSeen (juce::Component& menu)
{
    for (const auto& [seen, time] : firstSeen)
        if (seen == &menu)
            return time;
    const auto now = juce::Time::getMillisecondCounter();
    firstSeen.emplace_back (&menu, now);
    return now;
}

// Expects no menu to be open beforehand, since it waits for exactly one. The opener runs up to
// three times, because a menu may close again while it is becoming clickable; if none appears at
// all, it gives up at once.
bool PopupMenuInput::open (const std::function<void()>& opener)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        opener();
        if (! waitForMenus (1))
            return false;

        juce::Component::SafePointer<juce::Component> menu (openMenus().back());
        waitUntilClickable (*menu);
        if (menu != nullptr && menu->isShowing())
            return true;
    }
    return false;
}

// Counts submenu windows too: a menu with one open submenu is two.
bool PopupMenuInput::waitForMenus (int count, int timeoutMs)
{
    return pumpUntil ([&] { return (int) openMenus().size() == count; }, timeoutMs);
}

std::vector<PopupMenuInput::Item> PopupMenuInput::itemsOf (juce::Component& menu)
{
    // The item components are the menu window's children, in the menu's order.
    std::vector<Item> items;
    for (auto* child : menu.getChildren())
    {
        auto* handler = child->getAccessibilityHandler();
        if (handler == nullptr)
            continue;

        Item item;
        item.component = child;
        item.text = handler->getTitle();
        const auto state = handler->getCurrentState();
        const auto& actions = handler->getActions();
        const auto ignored = handler->getRole() == juce::AccessibilityRole::ignored;
        // An ignored item without a title is a separator. One with a title is neither separator,
        // header nor enabled, and describe marks it "(-)" unless it has a submenu. An item that is
        // not ignored but has neither a press action nor a submenu counts as a header.
        item.separator = ignored && item.text.isEmpty();
        item.subMenu = state.isExpandable();
        item.enabled = ! ignored && (actions.contains (juce::AccessibilityActionType::press) || item.subMenu);
        item.header = ! ignored && ! item.enabled;
        item.ticked = state.isChecked();
        items.push_back (item);
    }
    return items;
}

juce::String PopupMenuInput::describe (int level)
{
    const auto menus = openMenus();
    // Negative levels count from the innermost menu: with two open, -1 gives index 1 and -2 gives
    // index 0, while -3 is out of range and yields an empty string.
    const auto index = level < 0 ? (int) menus.size() + level : level;
    if (index < 0 || index >= (int) menus.size())
        return {};

    juce::StringArray lines;
    for (const auto& item : itemsOf (*menus[(size_t) index]))
    {
        if (item.separator)
            lines.add ("---");
        else if (item.header)
            lines.add ("# " + item.text);
        else if (item.subMenu)
            lines.add ("> " + item.text);
        else if (! item.enabled)
            lines.add ("(-) " + item.text);
        else
            lines.add ((item.ticked ? "[x] " : "") + item.text);
    }
    return lines.joinIntoString (" | ");
}

// Disabled items and headers match as well, so callers check the kind themselves. found and level
// are written only on a match, and of several equal texts in one menu the first wins.
juce::Component* PopupMenuInput::findItem (const juce::String& text, Item& found, int* level)
{
    // The innermost menu first: an open submenu covers the items of its parents only partly.
    const auto menus = openMenus();
    for (int i = (int) menus.size(); --i >= 0;)
    {
        for (const auto& item : itemsOf (*menus[(size_t) i]))
        {
            if (! item.separator && item.text == text)
            {
                found = item;
                if (level != nullptr)
                    *level = i;
                return menus[(size_t) i];
            }
        }
    }
    return nullptr;
}

void PopupMenuInput::waitUntilClickable (juce::Component& menu)
{
    const auto seen = whenFirstSeen (menu);
    juce::Component::SafePointer<juce::Component> alive (&menu);
    // Measured from the first sighting, not from this call: a menu noticed 200 ms ago needs only
    // about 100 ms more. It also ends when the menu is deleted, so a caller that needs the menu
    // afterwards has to check it, as open does.
    pumpUntil ([&] { return alive == nullptr || juce::Time::getMillisecondCounter() > seen + 300; });
}

void PopupMenuInput::glideTo (juce::Point<int> target)
{
    // In steps, as a hand moves, with the message loop running between them: a menu follows
    // the pointer's path to decide which submenu is being headed for.
    const auto start = juce::Desktop::getMousePosition();
    constexpr int steps = 6;
    for (int i = 1; i <= steps; ++i)
    {
        // Multiplying before dividing keeps the integer steps even: 100 pixels become 16, 33, 50,
        // 66, 83 and 100.
        input.moveTo (start + (target - start) * i / steps);
        drainMessages();
    }
    // The detour of one pixel gives the menu a movement at the target even if the pointer was
    // already resting there.
    input.moveTo (target + juce::Point<int> (1, 0));
    input.moveTo (target);
}

bool PopupMenuInput::choose (const juce::String& text)
{
    Item item;
    auto* menu = findItem (text, item);
    if (menu == nullptr || ! item.enabled || item.subMenu)
        return false;

    glideTo (item.component->getScreenBounds().getCentre());
    // The item must have taken the highlight before the button goes down; otherwise the press
    // could come before the menu has followed the pointer.
    const auto highlighted = pumpUntil ([&]
    {
        auto* handler = item.component->getAccessibilityHandler();
        return handler != nullptr && handler->hasFocus (false);
    });
    if (! highlighted)
        return false;

    waitUntilClickable (*menu);
    input.press (XTestInput::left);
    input.release (XTestInput::left);
    return true;
}

bool PopupMenuInput::openSubMenu (const juce::String& text)
{
    Item item;
    int level = 0;
    auto* menu = findItem (text, item, &level);
    if (menu == nullptr || ! item.subMenu)
        return false;

    // Another submenu of the same menu may be open; the one asked for replaces it.
    const auto before = openMenus();
    // The submenu of the menu at level, if one is open, sits at level + 1.
    juce::Component::SafePointer<juce::Component> previous ((int) before.size() > level + 1 ? before[(size_t) level + 1] : nullptr);
    const auto hadPrevious = previous != nullptr;
    glideTo (item.component->getScreenBounds().getCentre());
    return pumpUntil ([&]
    {
        // With the parent at level 0, two windows are expected. A previously open submenu already
        // makes that count, so it must also have been deleted before the new one is taken as open.
        return (int) openMenus().size() == level + 2 && (! hadPrevious || previous == nullptr);
    });
}

// Unlike choose, it accepts any item with this text, disabled ones and headers included, and does
// not wait for a highlight. True means the click was sent, not that the item reacted.
bool PopupMenuInput::clickOn (const juce::String& text)
{
    Item item;
    auto* menu = findItem (text, item);
    if (menu == nullptr)
        return false;

    input.moveTo (item.component->getScreenBounds().getCentre());
    waitUntilClickable (*menu);
    input.press (XTestInput::left);
    input.release (XTestInput::left);
    return true;
}

// With no menu open it still clicks, and succeeds as long as the click opens none.
bool PopupMenuInput::dismissByClickingAt (juce::Point<int> screenPoint)
{
    const auto menus = openMenus();
    if (! menus.empty())
        waitUntilClickable (*menus.front());
    input.click (screenPoint);
    return waitForMenus (0);
}

juce::Rectangle<int> PopupMenuInput::innermostBounds()
{
    const auto menus = openMenus();
    return menus.empty() ? juce::Rectangle<int>() : menus.back()->getScreenBounds();
}

} // namespace kestrava::test
