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
#include <io.h>

#include <chrono>

#include "platform/internal.h"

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

namespace internal {
namespace {

constexpr DWORD kSliceMs = 50;

// A console in line mode answers a read only once Enter is pressed, and any key (or a mouse move)
// wakes a wait on it; so the key events are read here, and Enter ends the line. Ctrl+C never
// shows among them: it goes to the interrupt watch.
inputState awaitConsole(HANDLE h, const base::Context& ctx) {
  for (;;) {
    if (ctx.Cancelled()) return inputState::kCancelled;
    const DWORD w = ::WaitForSingleObject(h, kSliceMs);
    if (w == WAIT_TIMEOUT) continue;
    if (w != WAIT_OBJECT_0) return inputState::kReady;
    INPUT_RECORD records[16];
    DWORD n = 0;
    if (!::ReadConsoleInputW(h, records, 16, &n)) return inputState::kReady;
    for (DWORD i = 0; i < n; ++i) {
      const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
      if (records[i].EventType == KEY_EVENT && k.bKeyDown && k.wVirtualKeyCode == VK_RETURN) {
        return inputState::kLineEnded;
      }
    }
  }
}

// A pipe cannot be waited on for data; what it holds can be asked.
inputState awaitPipe(HANDLE h, const base::Context& ctx) {
  for (;;) {
    DWORD avail = 0;
    // A closed pipe fails here: the read then ends the input.
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) {
      return inputState::kReady;
    }
    if (!ctx.Wait(std::chrono::milliseconds(kSliceMs))) return inputState::kCancelled;
  }
}

}  // namespace

inputState awaitInput(std::FILE* in, const base::Context& ctx) {
  if (ctx.Cancelled()) return inputState::kCancelled;
  const int fd = ::_fileno(in);
  HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return inputState::kReady;
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      if (::GetConsoleMode(h, &mode)) return awaitConsole(h, ctx);
      return inputState::kReady;
    }
    case FILE_TYPE_PIPE:
      return awaitPipe(h, ctx);
    default:
      return inputState::kReady;
  }
}

}  // namespace internal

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
