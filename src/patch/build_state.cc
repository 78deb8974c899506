// The build state of one staged file: its single open, its close, and its running digest.
#include <optional>
#include <utility>

#include "patch/build.h"
#include "platform/platform.h"

namespace patch {

Result<const platform::File*> stagedFile::open(
    std::string_view path, const std::function<Result<platform::File>()>& opener) {
  base::MutexLock lock(mu_);
  if (didOpen_) {
    if (openErr_) return std::unexpected(*openErr_);
    // Only a job of the file can ask, and the file is finished after its last job.
    if (!fh_) return base::Fail("{} was already closed", path);
    return &*fh_;
  }
  didOpen_ = true;
  Result<platform::File> fh = opener();
  if (!fh) {
    openErr_ = fh.error();
    return std::unexpected(std::move(fh.error()));
  }
  fh_ = std::move(*fh);
  return &*fh_;
}

Status stagedFile::close(bool whole) {
  base::MutexLock lock(mu_);
  if (!fh_) return {};
  if (whole) fh_->SetSparse(false);
  Status synced = platform::CanSyncFileSystem() ? Status{} : fh_->Sync();
  Status closed = fh_->Close();
  fh_.reset();
  if (!synced) return synced;
  return closed;
}

void fileDigest::start(size_t n) {
  base::MutexLock lock(mu_);
  written_.assign(n, 0);
}

std::optional<fileDigest::turn> fileDigest::written(size_t i) {
  base::MutexLock lock(mu_);
  written_[i] = 1;
  if (taken_) return std::nullopt;
  taken_ = true;
  return turn(this);
}

std::optional<size_t> fileDigest::turn::next() {
  base::MutexLock lock(d_->mu_);
  if (std::exchange(adding_, false)) ++d_->summed_;
  if (d_->summed_ < d_->written_.size() && d_->written_[d_->summed_]) {
    adding_ = true;
    return d_->summed_;
  }
  // Given back under the same lock that saw the gap: a job that fills it takes the turn.
  d_->taken_ = false;
  held_ = false;
  complete_ = d_->summed_ == d_->written_.size();
  return std::nullopt;
}

fileDigest::turn::~turn() {
  if (d_ == nullptr || !held_) return;
  // Ended before next gave it back: what it was adding is not counted, and the turn is free.
  base::MutexLock lock(d_->mu_);
  d_->taken_ = false;
}

}  // namespace patch
