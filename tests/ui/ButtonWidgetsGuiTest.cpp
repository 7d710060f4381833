/*
 * Runs the shared right-click contract check on PillButton and IconButton, handing it a lambda
 * that builds the button, so both are held to the same rules.
 */
#include "ui/IconButton.h"
#include "ui/PillButton.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (PillButton, aRightClickGoesToItsCallbackAndNeverPressesTheButton)
{
    test::checkRightClickContract<PillButton> ([] { return std::make_unique<PillButton> ("M"); });
}

TEST (IconButton, aRightClickGoesToItsCallbackAndNeverPressesTheButton)
{
    test::checkRightClickContract<IconButton> ([] { return std::make_unique<IconButton> ("Play", IconKind::play); });
}

} // namespace kestrava
