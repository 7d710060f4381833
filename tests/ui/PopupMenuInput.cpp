#include "PopupMenuInput.h"

#include "fixtures/TestFolders.h"

namespace kestrava::test
{

PopupMenuInput::PopupMenuInput (XTestInput& inputToUse) : input (inputToUse) {}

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
    // A submenu's window joins the desktop after its parent's.
    std::vector<juce::Component*> menus;
    auto& desktop = juce::Desktop::getInstance();
    const auto now = juce::Time::getMillisecondCounter();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* c = desktop.getComponent (i);
        if (c == nullptr || ! c->isShowing())
            continue;
        if (auto* handler = c->getAccessibilityHandler(); handler != nullptr && handler->getRole() == juce::AccessibilityRole::popupMenu)
        {
            menus.push_back (c);
            firstSeen.emplace (c, now);
        }
    }

    for (auto it = firstSeen.begin(); it != firstSeen.end();)
        it = std::find (menus.begin(), menus.end(), it->first) == menus.end() ? firstSeen.erase (it) : std::next (it);
    return menus;
}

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

juce::Component* PopupMenuInput::findItem (const juce::String& text, Item& found)
{
    const auto menus = openMenus();
    if (menus.empty())
        return nullptr;

    for (const auto& item : itemsOf (*menus.back()))
    {
        if (! item.separator && item.text == text)
        {
            found = item;
            return menus.back();
        }
    }
    return nullptr;
}

void PopupMenuInput::waitUntilClickable (juce::Component& menu)
{
    const auto seen = firstSeen.count (&menu) != 0 ? firstSeen[&menu] : juce::Time::getMillisecondCounter();
    pumpUntil ([seen] { return juce::Time::getMillisecondCounter() > seen + 300; });
}

bool PopupMenuInput::choose (const juce::String& text)
{
    Item item;
    auto* menu = findItem (text, item);
    if (menu == nullptr || ! item.enabled || item.subMenu)
        return false;

    // A small move first: the menu highlights only under a mouse that has moved.
    const auto centre = item.component->getScreenBounds().getCentre();
    input.moveTo (centre + juce::Point<int> (4, 0));
    input.moveTo (centre);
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
    auto* menu = findItem (text, item);
    if (menu == nullptr || ! item.subMenu)
        return false;

    const auto level = (int) openMenus().size();
    const auto centre = item.component->getScreenBounds().getCentre();
    input.moveTo (centre + juce::Point<int> (4, 0));
    input.moveTo (centre);
    return waitForMenus (level + 1);
}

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
