#include "patch/part_file.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "http/http_client.h"

namespace patch {

using base::Result;
using base::Status;

Result<int64_t> readPieces(std::string_view path, int64_t limit, const chunkSink& use) {
  auto file = platform::Open(path, platform::OpenMode::kRead);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto bufSize = static_cast<size_t>(std::clamp<int64_t>(limit, 1, kChunkPiece));
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  int64_t got = 0;
  while (got < limit) {
    const auto want = static_cast<size_t>(std::min<int64_t>(limit - got, kChunkPiece));
    auto read = file->Read(std::span(buf.get(), want));
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == 0) break;
    if (Status s = use(std::string_view(buf.get(), *read), got); !s) {
      return std::unexpected(std::move(s.error()));
    }
    got += static_cast<int64_t>(*read);
  }
  return got;
}

std::string bufferPool::take() {
  base::MutexLock lock(mu_);
  if (spare_.empty()) return {};
  std::string buf = std::move(spare_.back());
  spare_.pop_back();
  return buf;
}

void bufferPool::give(std::string buf) {
  buf.clear();
  base::MutexLock lock(mu_);
  spare_.push_back(std::move(buf));
}

objectBytes::objectBytes(std::string_view part, int64_t size, bool hashing, bool mayExist,
                         std::string& mem)
    : part_(part),
      size_(size),
      inMemory_(size <= kChunkInMemory),
      hashing_(hashing),
      partExists_(mayExist),
      mem_(mem) {
  mem_.clear();
}

Status objectBytes::load() {
  if (loaded_) return {};
  restart();
  // A link or a FIFO in the part's place holds nothing of ours (and a FIFO would never end).
  if (partExists_) {
    if (auto info = platform::Lstat(part_); info && info->type != platform::FileType::kRegular) {
      dropPart();
    }
  }
  if (inMemory_) {
    std::optional<std::string> left;
    if (partExists_) {
      Result<std::string> read = platform::ReadFile(part_, size_);
      if (!read && !base::HasKind(read.error(), base::ErrorKind::kNotFound)) {
        return std::unexpected(std::move(read.error()));
      }
      if (read) left = std::move(*read);
    }
    mem_.clear();
    saved_ = 0;
    stale_ = false;
    partExists_ = left.has_value();
    if (left) {
      if (static_cast<int64_t>(left->size()) > size_) {
        dropPart();
      } else {
        mem_.assign(*left);
        saved_ = static_cast<int64_t>(mem_.size());
      }
    }
    mem_.reserve(static_cast<size_t>(size_) + 1);
    if (hashing_) sum_.Update(mem_);
    loaded_ = true;
    return {};
  }
  int64_t have = 0;
  if (partExists_) {
    auto info = platform::Stat(part_);
    partExists_ = info.has_value();
    if (info) have = info->size;
  }
  if (have > size_) {
    dropPart();
    have = 0;
  }
  if (have > 0 && (hashing_ || live_ != nullptr)) {
    Result<int64_t> read = readPieces(part_, have, [&](std::string_view piece, int64_t at) {
      if (hashing_) sum_.Update(piece);
      return live_ != nullptr ? (*live_)(piece, at) : Status{};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    have = *read;
  }
  have_ = have;
  loaded_ = true;
  return {};
}

Result<platform::File> objectBytes::openPart(platform::OpenMode mode) const {
  // From the state folder down, so that neither a link in place of the parts folder nor a link,
  // FIFO or hard link in place of the part file is written through: a part is only a cache.
  const std::string parts = platform::Dir(part_);
  return platform::OpenBelow(platform::Dir(parts), part_, mode, 0644, platform::Foreign::kReplace);
}

Status objectBytes::begin(bool whole) {
  if (whole) restart();
  if (inMemory_) {
    if (whole) {
      mem_.clear();
      stale_ = partExists_;
    }
    return {};
  }
  // Nothing held: a file there that this call does not know of is no prefix of the object.
  const bool fresh = whole || have_ == 0;
  Result<platform::File> opened =
      openPart(fresh ? platform::OpenMode::kReadWriteTrunc : platform::OpenMode::kAppend);
  if (!opened) return std::unexpected(std::move(opened.error()));
  file_ = std::move(*opened);
  partExists_ = true;
  if (whole) have_ = 0;
  return {};
}

Status objectBytes::add(std::string_view piece) {
  const auto take = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(piece.size()), size_ + 1 - have()));
  piece = piece.substr(0, take);
  if (inMemory_) {
    mem_.append(piece);
  } else {
    if (Status s = file_.Write(piece); !s) {
      // The part file may hold some of the piece: load finds out how much.
      loaded_ = false;
      return s;
    }
    const int64_t at = have_;
    have_ += static_cast<int64_t>(take);
    // A byte past the object's end is damage for the check to find, not the object's.
    const auto fits =
        static_cast<size_t>(std::clamp<int64_t>(size_ - at, 0, static_cast<int64_t>(piece.size())));
    if (live_ != nullptr && fits > 0) {
      if (Status s = (*live_)(piece.substr(0, fits), at); !s) return s;
    }
  }
  if (hashing_) sum_.Update(piece);
  if (have() > size_) return std::unexpected(http::kErrStopBody);
  return {};
}

Status objectBytes::end() {
  if (inMemory_) return {};
  Status closed = file_.Close();
  if (!closed) loaded_ = false;
  return closed;
}

Result<int64_t> objectBytes::read(int64_t limit, const chunkSink& use) const {
  if (!inMemory_) return readPieces(part_, limit, use);
  const std::string_view bytes =
      std::string_view(mem_).substr(0, static_cast<size_t>(std::max<int64_t>(limit, 0)));
  if (Status s = use(bytes, 0); !s) return std::unexpected(std::move(s.error()));
  return static_cast<int64_t>(bytes.size());
}

void objectBytes::forget() {
  dropPart();
  mem_.clear();
  have_ = 0;
  saved_ = 0;
  stale_ = false;
  restart();
}

void objectBytes::keep() {
  if (!inMemory_) return;
  const auto size = static_cast<int64_t>(mem_.size());
  if (size == 0 || (size == saved_ && !stale_)) return;
  const bool append = saved_ > 0 && !stale_;
  auto f = openPart(append ? platform::OpenMode::kAppend : platform::OpenMode::kReadWriteTrunc);
  if (!f) return;
  partExists_ = true;
  Status wrote = f->Write(std::string_view(mem_).substr(append ? static_cast<size_t>(saved_) : 0));
  if (f->Close() && wrote) {
    saved_ = size;
    stale_ = false;
  } else {
    // What the part file holds is unknown now: the next load reads it again.
    loaded_ = false;
  }
}

}  // namespace patch
