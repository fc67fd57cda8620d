// How many photos a batch develops at once, and the memory gate each worker passes before it
// decodes a photo. A developed camera-raw photo can take gigabytes, so a batch sizes its worker
// count and its memory budget from the processors, the free memory and the safe level, and the
// gate admits a photo only while the photos in flight (plus what the GPU engine may ask for)
// stay within that budget. An empty gate always admits, so one photo larger than the whole
// budget still goes through, alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/large_blocks.h"
#include "engine/pipeline/pipeline.h"

namespace engine::pipeline {

struct WorkerPlan {
  std::uint32_t workers = 1;
  std::uint64_t budget = 0;  // bytes
};

// Workers and memory budget for `processors` logical processors, the measured memory (none when
// unknown) and the safe level (above 2 counts as 2). DRAVIK_WORKERS replaces the count at level 0.
WorkerPlan plan_workers(std::uint32_t processors, const std::optional<MemoryInfo>& memory,
                        std::uint32_t safe_level);

// Bytes a camera-raw photo needs while it is developed for an export long edge (0: full size).
std::uint64_t raw_memory_estimate(std::span<const std::uint8_t> file, std::uint32_t long_edge);

class Porteiro;

// One photo's admission; dropping it gives its bytes back and wakes the waiters.
class PorteiroPass {
 public:
  PorteiroPass(PorteiroPass&& other) noexcept;
  PorteiroPass& operator=(PorteiroPass&& other) noexcept;
  PorteiroPass(const PorteiroPass&) = delete;
  PorteiroPass& operator=(const PorteiroPass&) = delete;
  ~PorteiroPass();

  std::uint64_t bytes() const { return bytes_; }
  // Releases the bytes now rather than at the end of the pass's life.
  void drop();

 private:
  friend class Porteiro;
  PorteiroPass(Porteiro* gate, std::uint64_t bytes) : gate_(gate), bytes_(bytes) {}
  Porteiro* gate_ = nullptr;
  std::uint64_t bytes_ = 0;
};

class Porteiro {
 public:
  Porteiro(std::uint64_t budget, std::uint64_t reserve) : budget_(budget), reserve_(reserve) {}
  Porteiro(const Porteiro&) = delete;
  Porteiro& operator=(const Porteiro&) = delete;

  // Waits until a photo of `bytes` may start; none when the cancel flag was seen set while
  // waiting (it is looked at least every 100 ms).
  std::optional<PorteiroPass> enter(std::uint64_t bytes, const std::atomic<bool>& cancel);

  std::uint64_t in_flight() const;
  std::uint64_t budget() const { return budget_; }
  std::uint64_t reserve() const { return reserve_; }

 private:
  friend class PorteiroPass;
  void release(std::uint64_t bytes);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t in_flight_ = 0;
  const std::uint64_t budget_;
  const std::uint64_t reserve_;
};

// The turns of the camera-raw decodes of a batch. A raw decode spreads its work over the whole
// of the process's pool, so a second decode beside it only shares out the same cores once more,
// while each decode in flight holds its image-sized buffers, which the system maps and clears
// afresh, at the same time. With one turn the photos leave their decodes one after another: the
// develop, encode and write of one run beside the decode of the next instead of all queueing at
// the end, the next decode takes the buffers the last one gave back, and the batch holds one
// decode's buffers at a time. A decode that waits for its turn holds a hand-over of the
// image-sized blocks from the moment it waits until its own decode has started: the decode
// before it, ending, keeps its blocks for it instead of unmapping them, while a lone decode, or
// the last of a batch, with nobody waiting, gives them back as it ends (but for those its own
// photo's GPU develop takes, which the worker keeps for it).
class RawTurns;

// One raw decode's turn; dropping it wakes a waiting decode (and ends the hand-over the decode
// waited with, if its decode did not take it).
class RawTurn {
 public:
  RawTurn(RawTurn&& other) noexcept
      : turns_(std::exchange(other.turns_, nullptr)), hand_over_(std::move(other.hand_over_)) {}
  RawTurn& operator=(RawTurn&& other) noexcept;
  RawTurn(const RawTurn&) = delete;
  RawTurn& operator=(const RawTurn&) = delete;
  ~RawTurn() { drop(); }
  void drop();

 private:
  friend class RawTurns;
  RawTurn(RawTurns* turns, std::unique_ptr<base::LargeBlockHandOver> hand_over)
      : turns_(turns), hand_over_(std::move(hand_over)) {}
  RawTurns* turns_ = nullptr;
  std::unique_ptr<base::LargeBlockHandOver> hand_over_;
};

class RawTurns {
 public:
  static constexpr std::uint32_t kAtOnce = 1;

  RawTurns() = default;
  RawTurns(const RawTurns&) = delete;
  RawTurns& operator=(const RawTurns&) = delete;

  // Waits for a turn, the decodes that came first going first; none when the cancel flag was
  // seen set while waiting (looked at least every 100 ms).
  std::optional<RawTurn> enter(const std::atomic<bool>& cancel);
  // A turn if one is free now and no decode waits for it.
  std::optional<RawTurn> try_enter();
  std::uint32_t taken() const;
  // Decodes waiting for a turn now.
  std::uint32_t waiting() const;

 private:
  friend class RawTurn;
  void release();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t taken_ = 0;
  std::deque<std::uint64_t> queue_;  // the tickets of the waiting decodes, first come first
  std::uint64_t next_ticket_ = 0;
};

}  // namespace engine::pipeline
