// A power cut for tests: the platform's change observer notes what the disk holds for sure, and a
// cut takes back the rest.
#pragma once

#include <string_view>

namespace testenv {

// While armed, the recorder notes every change below a root folder (data written into files,
// file flushes, files created, renamed and deleted, folders made, deleted and flushed), one
// change at a time, and CutPower then takes back what a power cut would. Whatever was on disk
// when it was armed counts as safe. It installs the process's change observer.
void ArmPowerCut(std::string_view root);

enum class PowerCut {
  kLoseUnflushed,      // files lose the data written since their last flush, and the folder
                       // changes not flushed since (a rename needs both of its folders flushed)
                       // are undone, latest first
  kLoseUnflushedData,  // only the files' unflushed data is lost
};

struct PowerCutReport {
  int filesReverted = 0;  // files put back to the data of their last flush
  int changesLost = 0;    // folder changes undone
};

// Takes back what the power cut loses and disarms the recorder. Called from a fault hook it cuts
// before the hook's change is made; other threads' changes below the root wait, so the caller
// should end the process right after, as a power cut would.
PowerCutReport CutPower(PowerCut how);

}  // namespace testenv
