// The console-event handler of the interrupt watch, named so that tests can deliver an event:
// a console without a window (a test run) cannot generate one.
#pragma once

#include "platform/windows/win.h"

namespace platform::win {

// Ctrl+C and Ctrl+Break cancel the armed watch's context and are handled (TRUE: the process goes
// on); every other event, and any event while no watch is armed, is left to the next handler,
// which for closing the window or logging off ends the process.
BOOL WINAPI OnConsoleEvent(DWORD event);

}  // namespace platform::win
