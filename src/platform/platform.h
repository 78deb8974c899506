// The operating system, behind one small interface.
//
// Only src/platform knows which system it runs on: linux/ and windows/ each implement this
// header, and CMake picks one. Paths are UTF-8 text with the native separator (the Windows files
// turn them into UTF-16 at the system's door). System errors come back as base::Error whose
// message names the operation, the path and the system's own text ("open /x: No such file or
// directory"), whose sys field holds the neutral base::SysCode and sysNumber the system's own
// number, and whose kind is kNotFound for a missing file or folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform {

using base::Error;
using base::Result;
using base::Status;
using base::SysCode;
using Clock = std::chrono::system_clock;

// A system handle as the platform files keep it: a file descriptor on Linux, a HANDLE on
// Windows. Opaque to every other file.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// ---- Paths ----

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr bool kWindowsPaths = true;
#else
inline constexpr char kSeparator = '/';
inline constexpr bool kWindowsPaths = false;
#endif
// Whether files carry executable bits (FileInfo::executable, Chmod's 0111); not on Windows.
inline constexpr bool kExecutableBits = !kWindowsPaths;

// Joins path parts with the separator and cleans the result lexically.
std::string Join(std::initializer_list<std::string_view> parts);
// Lexical clean: repeated separators collapse, "." segments drop, ".." removes the segment before
// it (at the root it is dropped; in a relative path with nothing before it, it stays). On
// Windows "/" counts as a separator too and becomes a backslash, and the root is kept as it is:
// a drive (C:\ or, drive-relative, C:), a UNC share (\\server\share\), a long-path prefix
// (\\?\C:\ or \\?\UNC\server\share\) or a lone backslash.
std::string Clean(std::string_view path);
// The path up to its last separator ("." when there is none; the root when that is all).
std::string Dir(std::string_view path);
// The last segment.
std::string Base(std::string_view path);
// Turns every "/" of a manifest path or rel into the native separator.
std::string FromSlash(std::string_view path);
// True for a path that does not depend on the current folder (on Windows: one with a drive and
// its root, a UNC or long-path root).
bool IsAbs(std::string_view path);

// The segments of path below top (path begins with top and a separator, or top ends in one), or
// none when path does not lie below top. Empty segments drop; "." and ".." are not resolved.
[[nodiscard]] std::optional<std::vector<std::string_view>> SegmentsBelow(std::string_view top,
                                                                         std::string_view path);

// The rules above for a named system, so that both sets are tested on every system.
namespace paths {
std::string Clean(std::string_view path, bool windows);
std::string Dir(std::string_view path, bool windows);
std::string Base(std::string_view path, bool windows);
bool IsAbs(std::string_view path, bool windows);
// The length of the path's root (/ or C:\ or \\server\share\ and so on); 0 for a relative path.
size_t RootLength(std::string_view path, bool windows);
}  // namespace paths

// Whether this system holds a file or folder name of this length: 255 UTF-16 units on Windows,
// 255 bytes on Linux ("segment longer than 255 characters" or "... bytes"). Every other rule for
// names is the same on every system and lives with the manifest's (patch::ValidName).
[[nodiscard]] Status CheckNameLength(std::string_view name);

// The longest path, in bytes of UTF-8, that the file calls accept. Longer ones fail with a clear
// error before anything is written.
inline constexpr size_t kMaxPath = kWindowsPaths ? 32000 : 4095;

// ---- Files ----

enum class OpenMode {
  kRead,             // read only; the file must exist
  kAppend,           // write at the end; created if missing
  kReadWrite,        // read and write; created if missing, never truncated
  kReadWriteTrunc,   // read and write; created if missing, truncated
  kCreateExclusive,  // write only; fails if the file exists
};

// What OpenBelow does with an entry in the file's place that Open refuses (a link, a FIFO, a
// device, a file with more than one link): fail, or delete that entry (never what it points to
// or shares its data with) and create the file anew. Replacing is for the engine's own files,
// whose old content is worth nothing when it may not be ours.
enum class Foreign { kRefuse, kReplace };

// An open file. Owns its handle and closes it on destruction; move only. One thread may use a
// File at a time, except ReadAt/WriteAt, which many threads may call at once on disjoint ranges.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] bool IsOpen() const { return handle_ != kNoHandle; }
  [[nodiscard]] const std::string& Path() const { return path_; }

  // Reads up to buf.size() bytes at the current position; 0 at the end of the file.
  [[nodiscard]] Result<size_t> Read(std::span<char> buf);
  // Reads up to buf.size() bytes at offset; fewer only at the end of the file.
  [[nodiscard]] Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const;
  // Writes all of data at the current position.
  [[nodiscard]] Status Write(std::string_view data);
  // Writes all of data at offset.
  [[nodiscard]] Status WriteAt(std::string_view data, int64_t offset) const;
  [[nodiscard]] Status Sync() const;
  // Starts writing a range to disk without waiting for it, so that the disk works while the
  // caller goes on and a later Sync has little left to do. Only a hint: failures show at Sync.
  void StartFlush(int64_t offset, int64_t length) const;
  [[nodiscard]] Status SetLength(int64_t length) const;
  // Whether the file may have ranges never written, which read as zeros and take no space. On
  // NTFS a file extended to its length and then written out of order otherwise gets zeros
  // written into each gap before a write past its data, up to twice the bytes. Clear it once
  // every range is written. Only a hint: where the file system has no such files (or always
  // has them, as on Linux) nothing changes.
  void SetSparse(bool sparse) const;
  [[nodiscard]] Result<int64_t> Size() const;
  // Closes the handle and reports the close's error. Later calls do nothing.
  [[nodiscard]] Status Close();

 private:
  // The system's files make one from a handle of theirs.
  friend File fileOf(NativeHandle h, std::string_view path, OpenMode mode);
  NativeHandle handle_ = kNoHandle;
  bool append_ = false;  // Write goes to the end (kAppend), where the system needs to be told
  std::string path_;
};

// Opens path. perm holds the Unix permission bits a created file gets (0644 for ordinary files,
// 0755 for programs); on Windows only a missing owner-write bit matters (read-only). Every mode
// but kRead refuses a final link (a symbolic link, or any reparse point on Windows) instead of
// following it, and fails: what a link points to is not ours to write. Every mode refuses what is
// not a regular file ("open PATH: not a regular file"), without waiting on it as opening a FIFO
// would; every mode but kRead refuses a file with more than one link ("open PATH: has 2 links, a
// file written in place must have one"): writing it would change a file elsewhere. kReadWriteTrunc
// truncates only after these checks.
[[nodiscard]] Result<File> Open(std::string_view path, OpenMode mode, unsigned perm = 0644);

// Opens path, which lies below the folder top, as Open does, without following a link anywhere
// below top: each folder between them is opened from the one above it as a folder that is no
// link, so a folder swapped for a link while this runs cannot lead the file outside top. Every
// mode but kRead makes the missing folders (0755) and replaces a link found in a folder's place
// by a real folder. top must exist; it is trusted (the install root or one of its folders) and
// followed. A path not
// below top fails ("open PATH: not below TOP").
[[nodiscard]] Result<File> OpenBelow(std::string_view top, std::string_view path, OpenMode mode,
                                     unsigned perm = 0644, Foreign foreign = Foreign::kRefuse);

// The folders that a series of OpenBelow calls below one top held open, each opened and checked
// once and kept open until the holder goes, so that none of them can be renamed or swapped for a
// link meanwhile: for a build that opens many files in few folders, where opening every folder
// again for every file would cost an open and a close each (and on Windows each one a scan by an
// antivirus filter). Nothing may rename or delete those folders while it is held. Safe to share
// between threads. Linux walks the folders from descriptors at every open and keeps none.
class HeldFolders {
 public:
  HeldFolders();
  ~HeldFolders();
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  struct state;  // the system's
  state* get() const { return state_.get(); }

 private:
  std::unique_ptr<state> state_;
};

// OpenBelow, with the folders on the way held by held (and taken from it when it holds them).
[[nodiscard]] Result<File> OpenBelow(std::string_view top, std::string_view path, OpenMode mode,
                                     unsigned perm, Foreign foreign, HeldFolders& held);

// Reads a whole file. With a limit, reads at most limit + 1 bytes so callers can tell "too big".
[[nodiscard]] Result<std::string> ReadFile(std::string_view path, int64_t limit = -1);

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  int64_t size = 0;
  Clock::time_point modified;
  bool executable = false;  // any execute bit set (always false on Windows)
};

// Follows a final link.
[[nodiscard]] Result<FileInfo> Stat(std::string_view path);
// Does not follow a final link.
[[nodiscard]] Result<FileInfo> Lstat(std::string_view path);

// The bytes this process may still write on the volume that holds path (an existing folder or
// file): what the system grants an unprivileged writer, quotas included.
[[nodiscard]] Result<int64_t> FreeSpace(std::string_view path);

// Creates path and its missing parents (perm 0755). An existing folder is no error.
[[nodiscard]] Status MakeDirs(std::string_view path, unsigned perm = 0755);
// Renames from to to, replacing an existing file at to.
//
// Rename, Remove, RemoveDir and RemoveAll retry a sharing violation or a denied access for a
// few seconds (kBusyRetry) before they report it: on Windows a virus scanner or indexer often
// holds a freshly written file for a moment. A file held longer (a running program) fails with
// an error naming it.
[[nodiscard]] Status Rename(std::string_view from, std::string_view to);
// Flushes a folder's entries to disk: the files created, renamed or deleted in it stay so after a
// power cut. Where the file system journals its folders itself (NTFS) it does nothing.
[[nodiscard]] Status SyncDir(std::string_view path);
// Whether SyncFileSystem can be used: where it can, the files written for one step are flushed
// together by one call instead of a Sync each, which on some file systems costs far more.
[[nodiscard]] bool CanSyncFileSystem();
// Flushes to disk the data of every file and the entries of every folder on the file system that
// holds path (an existing folder), whoever wrote them. Windows allows that to administrators
// only: there CanSyncFileSystem is false and this fails.
[[nodiscard]] Status SyncFileSystem(std::string_view path);
// Deletes a file or a link (a folder link too: the link alone, never what it points to).
[[nodiscard]] Status Remove(std::string_view path);
// Deletes an empty folder.
[[nodiscard]] Status RemoveDir(std::string_view path);
// Deletes path and everything below it; a missing path is no error.
[[nodiscard]] Status RemoveAll(std::string_view path);
// Deletes what can be deleted of path and everything below it at once, without waiting for held
// files. For leftovers that a later run deletes again: on Windows the previous launcher's file
// cannot be deleted while that launcher still runs.
void TryRemoveAll(std::string_view path);
// How long a rename or delete keeps retrying a file that another handle holds.
inline constexpr std::chrono::milliseconds kBusyRetry{3000};
// Sets a file's mode bits (no effect on Windows beyond the read-only bit).
[[nodiscard]] Status Chmod(std::string_view path, unsigned perm);
// Sets a file's access and modification times.
[[nodiscard]] Status SetTimes(std::string_view path, Clock::time_point accessed,
                              Clock::time_point modified);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // of the entry itself, a link not followed
};

// Lists a folder, without "." and "..", sorted by name.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(std::string_view path);

// ---- Process facts ----

// The running executable's absolute path, or an error.
[[nodiscard]] Result<std::string> ExecutablePath();
int ProcessId();

// The Error for the system's error number (errno, or GetLastError() on Windows) of an operation
// on a path: message "op path: system text", the neutral code and the number.
Error SysError(std::string_view op, std::string_view path, int number);
// The neutral code of a system error number.
SysCode SysCodeOf(int number);
// A system error number that means code (for injected faults).
int SysNumberOf(SysCode code);

// ---- More file operations ----

// An exclusive hold on a folder, for short sections that must not run at once in two processes
// or two threads (each hold is its own, even within one process). The system drops it when the
// hold is destroyed or its process dies, so a crash never leaves it taken. Only other holds keep
// it: another program's handle on the folder or on a file in it never does, and the hold keeps
// nobody from opening, changing or deleting them. Move only.
class FolderHold {
 public:
  FolderHold() = default;
  ~FolderHold();
  FolderHold(FolderHold&& other) noexcept;
  FolderHold& operator=(FolderHold&& other) noexcept;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;

 private:
  friend Result<FolderHold> HoldFolder(std::string_view dir, const base::Context& ctx,
                                       std::chrono::nanoseconds limit);
  NativeHandle handle_ = kNoHandle;
};

// Takes the hold on dir, waiting while another has it: until ctx is cancelled (kErrCancelled) or
// limit has passed (an error naming dir). On Linux the wait is the system's own and sees neither:
// there only holds keep a hold, and they are short.
[[nodiscard]] Result<FolderHold> HoldFolder(
    std::string_view dir, const base::Context& ctx = base::Context(),
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::max());

// ---- Memory ----

// Asks the system to back the pages of [p, p + n) with large pages where it can, so that first
// touching a large block costs one fault per large page rather than one per page. Only a hint:
// nothing changes where ordinary memory cannot have large pages (Windows, or a system that
// refuses them).
void AdviseLargePages(void* p, size_t n);

// ---- Clocks ----

// The local date and time of t as "YYYY-MM-DD HH:MM:SS" (24-hour clock).
std::string LocalTimeText(Clock::time_point t);

// ---- Processes ----

// A program to start. Relative program and dir paths are taken from our current folder; the
// program is never looked for along the search path.
struct Command {
  std::string program;            // the file to run
  std::vector<std::string> args;  // the argument list, its first element naming the program
  std::string dir;                // working folder of the new process; empty keeps ours
  bool nullStdio = false;         // standard input, output and error on the null device
                                  // (otherwise the new process shares ours)
  bool detached = false;          // its own session (setsid) / its own process group without
                                  // a console (CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS),
                                  // out of our job object where the job allows it
};

// Starts cmd and returns without waiting for it. Nothing of the new process stays with us: no
// zombie lingers when it ends. Failures up to and including the program's start (a missing or
// non-executable file, a bad working folder, a program that asks to run as administrator:
// SysCode::kElevationRequired, for nothing is ever started elevated) are reported.
[[nodiscard]] Status StartProcess(const Command& cmd);

// Starts cmd, waits until it ends and returns its exit code; on Linux 128 + the signal number
// when a signal ended it.
[[nodiscard]] Result<int> RunProcess(const Command& cmd);

// One Windows command line from an argument list, quoted so that the usual splitting
// (CommandLineToArgvW, the C runtime) gives back exactly the list: an argument that is empty or
// holds a blank or a tab is enclosed in double quotes, and each double quote is escaped together
// with the backslashes before it (and so are the backslashes before a closing quote).
std::string WindowsCommandLine(const std::vector<std::string>& args);
// The quoting of one argument of WindowsCommandLine.
std::string WindowsQuoteArg(std::string_view arg);

// ---- Console interrupts ----

// While an InterruptWatch lives, a console interrupt (Ctrl+C or Ctrl+Break; SIGINT or SIGQUIT)
// never ends the process: the first one cancels the context given to WatchInterrupts, later ones
// do nothing. Destruction disarms the watch and restores the earlier handling. Only one watch may
// be armed at a time in a process. Move only; the owner's thread creates and destroys it.
class InterruptWatch {
 public:
  struct State;
  InterruptWatch() = default;
  explicit InterruptWatch(std::unique_ptr<State> state);
  ~InterruptWatch();
  InterruptWatch(InterruptWatch&&) noexcept;
  InterruptWatch& operator=(InterruptWatch&&) noexcept;
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  [[nodiscard]] bool Armed() const { return state_ != nullptr; }

 private:
  std::unique_ptr<State> state_;
};

// Arms the interrupt watch for ctx. Fails when another watch is armed or the system refuses.
[[nodiscard]] Result<InterruptWatch> WatchInterrupts(const base::Context& ctx);

// ---- Console ----

// The program's arguments (without the program's name) as UTF-8: on Windows read from the wide
// command line, since main's argv holds them in the ANSI code page.
std::vector<std::string> Arguments(int argc, char** argv);

// Reads in up to and including the next line feed, or until input ends or fails, and discards
// what it read; what follows the line stays unread. Fails with kErrCancelled as soon as ctx is
// cancelled, however long the reader has been waiting for a key. On a Windows console the
// Enter key ends the line. in must not have been read before (it is made unbuffered).
[[nodiscard]] Status DiscardLine(std::FILE* in, const base::Context& ctx);

// Whether standard error is a terminal (a console on Windows), where a line can be redrawn in
// place; not a pipe or a file.
bool StandardErrorIsTerminal();

// While a ConsoleText lives, UTF-8 text written to standard output shows as what it says on a
// console (on Windows the console's output code page is UTF-8; the earlier one comes back at
// destruction). Output to a pipe or file is UTF-8 bytes either way. Create one, in main.
class ConsoleText {
 public:
  ConsoleText();
  ~ConsoleText();
  ConsoleText(const ConsoleText&) = delete;
  ConsoleText& operator=(const ConsoleText&) = delete;

 private:
  unsigned oldCodePage_ = 0;
};

// ---- Injected faults, for tests ----

// Decides whether one file-system call fails. Given the operation ("open" for writing, "write",
// "sync", "truncate", "rename", "remove", "mkdir") and its path (for a rename, the path moved
// from), it returns SysCode::kNone to let the call go on, or the code the call then fails with
// as if the system had said so (with the system's number and text for it), without touching the
// disk. Runs on whichever thread makes the call, many at once, so it must be thread-safe; it may
// also end the process.
using FaultHook = std::function<SysCode(std::string_view op, std::string_view path)>;

// Installs hook for every later file-system call of the process; an empty hook removes it. Only
// tests install one.
void SetFaultHook(FaultHook hook);

// ---- Watching changes, for tests ----

// What a change to the file system does, as an observer tells them apart.
enum class ChangeKind {
  kOpen,       // an open that may write (and may create the file)
  kWrite,      // data written into an open file
  kTruncate,   // an open file's length set
  kSync,       // an open file's data flushed
  kRename,     // path moved to to
  kRemove,     // a file (or link) deleted
  kRemoveDir,  // an empty folder deleted
  kMakeDir,    // one folder made
  kSyncDir,    // a folder's entries flushed
  kSyncAll,    // every file's data and every folder's entries flushed
};

// Watches the changes the platform makes to the file system (the tests' power-cut recorder).
// Before is called on the changing thread just before a change, ahead of the fault hook; `to` is
// empty but for a rename. When Before returns true, After follows on the same thread once the
// change is made (ok) or has failed or been given up (not ok), so Before may hold a lock until
// then. Called from many threads at once; changes made inside Before or After are watched too.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  [[nodiscard]] virtual bool Before(ChangeKind kind, std::string_view path,
                                    std::string_view to) = 0;
  virtual void After(ChangeKind kind, std::string_view path, std::string_view to, bool ok) = 0;
};

// Installs observer for every later change; nullptr removes it. A change under way finishes with
// the observer it began with, so an observer must outlive its removal. While neither an observer
// nor a fault hook is installed, a change pays one relaxed atomic load and copies nothing. Only
// tests install one.
void SetChangeObserver(ChangeObserver* observer);

}  // namespace platform
