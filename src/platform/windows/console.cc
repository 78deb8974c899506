// Console text. The launcher writes UTF-8 through the C runtime's streams; a console shows those
// bytes as what they mean once its output code page is UTF-8 (65001). That keeps one output path
// for consoles, pipes and files (where UTF-8 bytes are what a reader expects), instead of a
// second one through WriteConsoleW. Each fwrite of a whole line reaches the console in one
// WriteFile, so no character is split between writes.
// shellapi.h needs windows.h first.
// clang-format off
#include "platform/windows/win.h"
#include <shellapi.h>
// clang-format on

namespace platform {

std::vector<std::string> Arguments(int, char**) {
  // main's argv holds the arguments in the ANSI code page, which loses every character outside
  // it (a player's name in a path); the wide command line has them all.
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool StandardErrorIsTerminal() {
  // Only a console handle has a console mode; a pipe or file does not.
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

ConsoleText::ConsoleText() {
  oldCodePage_ = ::GetConsoleOutputCP();
  // Without a console (0) there is nothing to set and nothing to restore.
  if (oldCodePage_ != 0 && oldCodePage_ != CP_UTF8) {
    if (!::SetConsoleOutputCP(CP_UTF8)) oldCodePage_ = 0;
  } else {
    oldCodePage_ = 0;
  }
}

ConsoleText::~ConsoleText() {
  // The console outlives us (the player's command prompt): give it its code page back.
  if (oldCodePage_ != 0) ::SetConsoleOutputCP(oldCodePage_);
}

}  // namespace platform
