// Starting processes with CreateProcessW.
//
// Only the handles a process is meant to have are inherited: the standard handles are duplicated
// as inheritable and named in the start's handle list, so that no other handle of ours (a pipe
// that our own parent reads, a file) stays open in a game that runs for hours.
#include <utility>
#include <vector>

#include "platform/windows/win.h"

namespace platform {
namespace {

// An owned handle, closed on every path.
struct ownedHandle {
  HANDLE h = nullptr;
  ownedHandle() = default;
  explicit ownedHandle(HANDLE handle) : h(handle) {}
  ~ownedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  ownedHandle(ownedHandle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  ownedHandle& operator=(ownedHandle&&) = delete;
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
};

// The attribute list that limits inheritance to handles.
struct handleList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~handleList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

struct started {
  ownedHandle process;
  ownedHandle thread;
};

// Whether we run in a job object. A shortcut, a game client or a scheduler may start the
// launcher in a job that kills its members when it is closed, which would take the game down
// with the launcher: the game asks to leave the job. Whether the job allows that is not asked
// first (wine reports no limits at all); a job that does not refuses the start, which is then
// made again inside the job.
bool inJob() {
  BOOL in = FALSE;
  return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in) && in;
}

Result<started> start(const Command& cmd) {
  if (cmd.program.empty()) return base::Fail("exec: no program given");
  // Absolute, and never looked for along the search path: lpApplicationName is used as it is.
  const std::wstring program = win::ApiPath(cmd.program);
  std::vector<std::string> args = cmd.args;
  if (args.empty()) args.push_back(cmd.program);
  std::wstring line = win::Wide(WindowsCommandLine(args));
  const std::wstring dir = cmd.dir.empty() ? std::wstring() : win::ApiPath(cmd.dir);

  // The standard handles the new process gets, inheritable copies of ours or of the null device.
  ownedHandle stdio[3];
  if (cmd.nullStdio) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    for (ownedHandle& h : stdio) {
      h.h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &sa, OPEN_EXISTING, 0, nullptr);
      if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(win::LastError("open", "NUL"));
    }
  } else {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      HANDLE ours = ::GetStdHandle(which[i]);
      if (ours == nullptr || ours == INVALID_HANDLE_VALUE) continue;
      HANDLE copy = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
        stdio[i].h = copy;
      }
    }
  }
  std::vector<HANDLE> inherit;
  for (const ownedHandle& h : stdio) {
    if (h.h != nullptr) inherit.push_back(h.h);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio[0].h;
  si.StartupInfo.hStdOutput = stdio[1].h;
  si.StartupInfo.hStdError = stdio[2].h;
  handleList attrs;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return std::unexpected(win::LastError("exec", cmd.program));
    }
    attrs.list = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(win::LastError("exec", cmd.program));
    }
    si.lpAttributeList = list;
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (cmd.detached) flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  if (attrs.list != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  const auto create = [&](DWORD how) {
    return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                            inherit.empty() ? FALSE : TRUE, how, nullptr,
                            dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  };
  const bool breakAway = cmd.detached && inJob();
  BOOL created = create(breakAway ? flags | CREATE_BREAKAWAY_FROM_JOB : flags);
  if (!created && breakAway && ::GetLastError() == ERROR_ACCESS_DENIED) created = create(flags);
  if (!created) {
    const DWORD err = ::GetLastError();
    // The system names no culprit; a working folder that is not there is the one it can mean.
    if (err == ERROR_DIRECTORY ||
        (!cmd.dir.empty() && ::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES)) {
      return std::unexpected(SysError("chdir", cmd.dir, static_cast<int>(err)));
    }
    return std::unexpected(SysError("exec", cmd.program, static_cast<int>(err)));
  }
  started s;
  s.process.h = pi.hProcess;
  s.thread.h = pi.hThread;
  return s;
}

}  // namespace

Status StartProcess(const Command& cmd) {
  // Closing both handles at once keeps nothing of the new process with us.
  auto s = start(cmd);
  if (!s) return std::unexpected(s.error());
  return {};
}

Result<int> RunProcess(const Command& cmd) {
  auto s = start(cmd);
  if (!s) return std::unexpected(s.error());
  if (::WaitForSingleObject(s->process.h, INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(win::LastError("wait", cmd.program));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(s->process.h, &code)) {
    return std::unexpected(win::LastError("wait", cmd.program));
  }
  return static_cast<int>(code);
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(win::LastError("GetModuleFileName", ""));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return base::Fail("executable path is too long");
    buf.resize(buf.size() * 2);
  }
  std::string path = win::Narrow(buf);
  // Our paths carry the long-path prefix only at the system's door.
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
  if (path.starts_with("\\\\?\\")) return path.substr(4);
  return path;
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace platform
