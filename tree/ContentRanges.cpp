// The sparse side of a content fetch: blocks fetched by range around the reads that need them.
#include <algorithm>
#include <limits>
#include <unistd.h>
#include <utility>

#include "tree/ContentFetch.h"

namespace zelvo {
namespace {

int64_t AlignDown(int64_t aOffset, int64_t aBlock) {
  return aOffset / aBlock * aBlock;
}

int64_t AlignUp(int64_t aOffset, int64_t aBlock) {
  return AlignDown(aOffset + aBlock - 1, aBlock);
}

// A whole GET this close behind a read brings it sooner than a range of its own would.
constexpr int64_t kWholeIsNear = 4 * TContentFetch::kRangeBlock;

} // namespace

bool TContentFetch::BeginWhole() {
  std::lock_guard FGuard(FLock);
  if (FWholeBegun || FDone) return false;
  FWholeBegun = true;
  GiveRoomLocked(); // the whole GET's room, blocks here included, was found for it
  return true;
}

bool TContentFetch::EndByRanges() {
  std::lock_guard FGuard(FLock);
  if (FWholeBegun || FDone) return false;
  FWholeBegun = true;
  // The blocks are the file's content now: their room stays taken until the cache's next count
  // has the file.
  if (FBudget) FBudget->Settle(std::exchange(FCharged, 0));
  return true;
}

bool TContentFetch::WholeBegun() const {
  std::lock_guard FGuard(FLock);
  return FWholeBegun;
}

bool TContentFetch::WholeWanted() const {
  std::lock_guard FGuard(FLock);
  if (FBlocksFetched < kRangesBeforeWhole || FRangesWaited <= FRangesReceiving || FWholeBegun ||
      FDone)
    return false;
  // Waited >= size / rate, where the rate is the ranges' bytes over their receiving time.
  return static_cast<double>(FRangesWaited.count()) * static_cast<double>(FRangeBytes) >=
         static_cast<double>(FListedSize) * static_cast<double>(FRangesReceiving.count());
}

bool TContentFetch::NoteRead(int64_t aOffset, int64_t aEnd) {
  std::lock_guard FGuard(FLock);
  const bool FContinues = aOffset == 0 || aOffset == FSequentialEnd;
  const bool FDue = FContinues && aOffset > 0 && !FWholeBegun;
  FSequentialEnd = FContinues ? aEnd : -1;
  return FDue;
}

int64_t TContentFetch::HereUntilLocked(int64_t aOffset) const {
  int64_t FUntil = aOffset;
  for (bool FGrew = true; FGrew;) {
    FGrew = false;
    if (FUntil < FArrived) {
      FUntil = FArrived;
      FGrew = true;
    }
    auto FAt = FRanges.upper_bound(FUntil);
    if (FAt != FRanges.begin() && (--FAt)->second > FUntil) {
      FUntil = FAt->second;
      FGrew = true;
    }
  }
  return FUntil;
}

bool TContentFetch::CompleteLocked() const {
  return HereUntilLocked(0) >= FListedSize;
}

TContentFetch::THold::~THold() {
  if (FFetch == nullptr) return;
  {
    std::lock_guard FGuard(FFetch->FLock);
    --FFetch->FReading;
  }
  FFetch->FChanged.notify_all();
}

bool TContentFetch::Need(int64_t aOffset, int64_t aEnd, std::counting_semaphore<>& aPool,
                         THold& aHold) {
  aEnd = std::min(aEnd, FListedSize);
  std::optional<std::chrono::steady_clock::time_point> FDeadline; // set once short of room
  std::unique_lock FGuard(FLock);
  for (;;) {
    if (FDone) return FOk; // ended: nothing is dropped any more
    const int64_t FHere = HereUntilLocked(aOffset);
    if (aOffset >= aEnd || FHere >= aEnd) {
      if (aHold.FFetch == nullptr) {
        ++FReading;
        aHold.FFetch = this;
      }
      return true;
    }
    const bool FUnderWay = std::any_of(FInFlight.begin(), FInFlight.end(), [&](const auto& a) {
      return a.first < aEnd && a.second > FHere;
    });
    if (FUnderWay || (FWholeBegun && FHere - FArrived <= kWholeIsNear && FHere >= FArrived)) {
      FChanged.wait(FGuard);
      continue;
    }
    // The blocks from the first byte missing: while they follow one another they grow from
    // kRangeBlock on; a read that jumps about gets a small block around it, so a scattered reader
    // waits for no bytes it skips over. The first is kRangeBlock: it shows the link's rate
    // (WholeWanted), which small blocks, each in one piece, cannot.
    const int64_t FStart = AlignDown(FHere, kSmallBlock);
    if (FStart == FLastBlockEnd)
      FReadAhead = std::clamp(FReadAhead * 2, kRangeBlock, kMostReadAhead);
    else
      FReadAhead = FRangeBytes == 0 ? kRangeBlock : kSmallBlock;
    const int64_t FNeeded = AlignUp(aEnd, kSmallBlock);
    int64_t FStop = std::max(FNeeded, FStart + FReadAhead);
    FStop = std::min({FStop, FListedSize, FStart + kMaxRangeLength});
    // Read-ahead never asks for more than the room holds (a bound minus the cache's own files is
    // less than the largest read-ahead): only the blocks the read needs may fail for room.
    // (the free room, and this fetch's own blocks, which it may drop for it)
    if (const int64_t FRoom = FBudget ? FBudget->Free() + FCharged : FStop - FStart;
        FStop - FStart > FRoom)
      FStop = std::max(std::min(FNeeded, FListedSize), FStart + AlignDown(FRoom, kSmallBlock));
    if (const auto FNext = FInFlight.upper_bound(FStart); FNext != FInFlight.end())
      FStop = std::min(FStop, FNext->first);
    const TRoom FRoom = RoomForBlockLocked(FGuard, FStop - FStart, FDeadline);
    if (FRoom == TRoom::None) return false;
    if (FRoom == TRoom::Made) continue; // the lock was let go meanwhile: everything looked again
    FInFlight[FStart] = FStop;
    FLastBlockEnd = FStop;
    FGuard.unlock();
    aPool.acquire();
    FGuard.lock();
    // Ended while this reader waited for a slot (the whole GET brought the block, or the fetch
    // failed): nothing may be written into the file any more, as the node may take it now.
    bool FFetched = false;
    if (!FDone) {
      ++FWriting;
      FGuard.unlock();
      FFetched = FetchBlock(FStart, FStop);
      FGuard.lock();
      --FWriting;
    }
    aPool.release();
    FInFlight.erase(FStart);
    FChanged.notify_all();
    if (!FFetched && !FDone) return false;
  }
}

TContentFetch::TRoom
TContentFetch::RoomForBlockLocked(std::unique_lock<std::mutex>& aGuard, int64_t aBytes,
                                  std::optional<std::chrono::steady_clock::time_point>& aDeadline) {
  // The whole GET had its room when it began; what it brings is never dropped.
  if (!FBudget || FWholeBegun) return TRoom::Here;
  if (aBytes > FBudget->Limit()) return TRoom::None;
  if (FBudget->Take(aBytes)) {
    FCharged += aBytes;
    return TRoom::Here;
  }
  // Short of room: the wait for it is bounded from here on.
  const auto FNow = std::chrono::steady_clock::now();
  if (!aDeadline) aDeadline = FNow + kRoomWait;
  if (FNow >= *aDeadline) return TRoom::None;
  if (FCharged > 0) {
    // Dropped whole, so no reader ever copies a block that is going: the file is emptied only
    // while nobody reads from it or writes into it.
    const bool FIdle = FChanged.wait_until(aGuard, *aDeadline, [&] {
      return FDone || (FReading == 0 && FWriting == 0 && FInFlight.empty());
    });
    if (FIdle && !FDone && !FWholeBegun) {
      if (::ftruncate(FFd, 0) != 0) return TRoom::None;
      FRanges.clear();
      FLastBlockEnd = -1;
      GiveRoomLocked();
    }
    return TRoom::Made;
  }
  // Other files' blocks hold the room: the idle ones go, a busy one gives room back soon.
  const auto FBudgetNow = FBudget;
  aGuard.unlock();
  FBudgetNow->ShedOthers(this);
  FBudgetNow->WaitForRoom(std::min(*aDeadline, std::chrono::steady_clock::now() + kRoomRetry));
  aGuard.lock();
  return TRoom::Made;
}

bool TContentFetch::Sparse() const {
  std::lock_guard FGuard(FLock);
  return FRanged && !FWholeBegun && !FDone;
}

void TContentFetch::Shed() {
  std::lock_guard FGuard(FLock);
  if (FDone || FWholeBegun || FCharged == 0 || FReading > 0 || FWriting > 0 || !FInFlight.empty())
    return;
  if (::ftruncate(FFd, 0) != 0) return;
  FRanges.clear();
  FLastBlockEnd = -1;
  GiveRoomLocked();
}

bool TContentFetch::FetchBlock(int64_t aStart, int64_t aEnd) {
  // Straight into the cache file: a range is never held in memory.
  const auto FAsked = std::chrono::steady_clock::now();
  auto FFirstByte = FAsked;
  int64_t FWriteAt = aStart;
  const TRangeTarget FToCache = [&](std::string_view aBytes) {
    if (Ended()) return false; // the whole GET is in: the file is no longer the fetch's to write
    if (FWriteAt == aStart) FFirstByte = std::chrono::steady_clock::now();
    const auto FCount = static_cast<int64_t>(aBytes.size());
    if (WriteAt(FFd, aBytes.data(), FCount, FWriteAt) != FCount) return false;
    FWriteAt += FCount;
    return true;
  };
  TRangeReply FReply;
  switch (FRemote->GetRange({FullName(), aStart, aEnd - aStart, FListed}, FToCache, FReply)) {
  case TRangeResult::Done:
    break;
  case TRangeResult::OtherVersion:
    Disagree(*FReply.FVersion);
    return false;
  case TRangeResult::Failed:
    return false;
  }
  const auto FEnded = std::chrono::steady_clock::now();
  if (FReply.FLength == 0) FFirstByte = FEnded; // past the end: all of it was the wait
  const bool FComplete =
      MarkArrived(aStart, aStart + FReply.FLength, FFirstByte - FAsked, FEnded - FFirstByte);
  FChanged.notify_all();
  // Every byte came by ranges: the content is whole without a GET.
  if (FComplete && EndByRanges()) Finish(true);
  // Fewer bytes than asked of the version listed, before its end: a broken reply, which asking
  // again would only repeat. The read that needed them fails; the next one asks once more.
  return FReply.FLength == aEnd - aStart || aStart + FReply.FLength >= FListedSize;
}

// Merged with the blocks it touches, so the map stays a list of gaps' edges.
bool TContentFetch::MarkArrived(int64_t aFrom, int64_t aTo, std::chrono::nanoseconds aWaited,
                                std::chrono::nanoseconds aReceiving) {
  std::lock_guard FGuard(FLock);
  FRangesWaited += aWaited;
  FRangesReceiving += aReceiving;
  FRangeBytes += aTo - aFrom;
  auto FAt = FRanges.upper_bound(aFrom);
  if (FAt != FRanges.begin() && std::prev(FAt)->second >= aFrom) --FAt;
  while (FAt != FRanges.end() && FAt->first <= aTo) {
    aFrom = std::min(aFrom, FAt->first);
    aTo = std::max(aTo, FAt->second);
    FAt = FRanges.erase(FAt);
  }
  if (aTo > aFrom) FRanges[aFrom] = aTo;
  ++FBlocksFetched;
  return !FWholeBegun && CompleteLocked();
}

// Changed on the server since it was listed: nothing fetched so far is that version.
void TContentFetch::Disagree(const TServerVersion& aOnServer) {
  {
    std::lock_guard FGuard(FLock);
    if (!FDone) {
      FDone = true;
      FOk = false;
      FDisagreed = true;
      FServerVersion = aOnServer;
      GiveRoomLocked();
    }
  }
  FCancel.request_stop();
  FChanged.notify_all();
}

std::optional<TServerVersion> TContentFetch::ServerVersion() const {
  std::lock_guard FGuard(FLock);
  return FServerVersion;
}

int64_t TRangeStream::Read(void* aBuffer, int64_t aCount) {
  const int64_t FWant = std::min(aCount, FSize - FPosition);
  if (FWant <= 0) return 0;
  TContentFetch::THold FHold;
  if (!FFetch->Need(FPosition, FPosition + FWant, FPool, FHold))
    throw ERangeUnavailable("part of the file could not be fetched");
  auto* FBytes = static_cast<char*>(aBuffer);
  int64_t FGot = 0;
  while (FGot < FWant) {
    const auto FPiece = static_cast<uint32_t>(std::min<int64_t>(FWant - FGot, 1 << 30));
    const uint32_t FRead = FFetch->ReadArrived(FBytes + FGot, FPiece, FPosition + FGot);
    if (FRead == 0) break;
    FGot += FRead;
  }
  FPosition += FGot;
  return FGot;
}

} // namespace zelvo
