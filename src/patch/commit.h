// Journaled commit and rollback.
//
// The commit swaps verified staged files into the install root under a journal
// (state/journal.json), so the root can always be brought back to one whole release: a failed
// commit rolls back at once, and one cut off by a crash is rolled back or finished by recover at
// the next start (recover.h). All of it runs on the update run's own thread.
//
// The journal's members, when each is written and how recovery reads it: doc/formats.md,
// "Commit journal".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/layout.h"
#include "patch/manifest.h"

namespace patch {

// One step of a commit.
struct journalOp {
  std::string Rel;      // "rel"
  bool HadOld = false;  // "hadOld": a file or folder at the destination, moved to the backup
  bool New = false;     // "new": a staged file is moved into the destination
};

// The commit's plan and progress, as stored in journal.json.
struct journal {
  std::string Version;         // "version": names the staging folder a rollback moves new files to
  std::vector<journalOp> Ops;  // "ops", in the order they are carried out
  bool Done = false;           // "done": every step has been carried out
};

// What the commit needs of the update run.
struct commitHooks {
  std::function<Status(int)> beforeOp;        // called before step j; an error aborts the commit
  std::function<void(std::string_view)> log;  // the run's log
};

// Encodes a journal as compact JSON with members in record order.
std::string encodeJournal(const journal& j);
// Decodes journal.json with the usual JSON conventions.
[[nodiscard]] Result<journal> decodeJournal(std::string_view bytes);

// Whether a journal read back can be acted on: its version passes CheckStoreName and every rel
// CheckRel, so that no step leads out of the install root or into the state folder. The error
// names the member and the rule: `ops[2].rel "../x" is not usable (bad segment)`.
[[nodiscard]] Status CheckJournal(const journal& j);

// Writes the journal with atomicWrite.
[[nodiscard]] Status writeJournal(const Layout& l, const journal& j);

// Installs the changed files and removes the removed ones, then makes rawManifest the installed
// manifest. A failed step is rolled back before returning.
[[nodiscard]] Status commit(const Layout& l, const commitHooks& hooks, const Manifest& m,
                            std::string_view rawManifest, const std::vector<File>& changed,
                            const std::vector<File>& removed);

// Undoes a journal's steps, last first. Safe to repeat. A backup or destination reached through a
// link is taken for absent: nothing is moved out of or into the install root.
[[nodiscard]] Status rollback(const Layout& l, const journal& j);

}  // namespace patch
