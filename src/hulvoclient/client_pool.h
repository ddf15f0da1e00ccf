#pragma once

// A pool of reusable HULVO objects. It is split into shards picked by the
// calling thread, so threads taking and returning objects do not queue on one
// mutex. Objects come back as they were left: nothing is reset.

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "hulvoclient/hulvo.h"
#include "utils/mutex.h"

namespace hulvoclient {

class ClientPool {
 public:
  using Maker = std::function<std::unique_ptr<HULVO>()>;

  explicit ClientPool(Maker maker) : maker_(std::move(maker)) {}

  // A pooled object, or a new one from the maker when the shard is empty.
  std::unique_ptr<HULVO> Get();
  // Keeps `c` for a later Get (up to a bound per shard; beyond it `c` is freed).
  void Put(std::unique_ptr<HULVO> c);

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kMaxPerShard = 256;
  struct alignas(64) Shard {
    utils::Mutex mu;
    std::vector<std::unique_ptr<HULVO>> items GUARDED_BY(mu);
  };
  Shard& Mine();

  Maker maker_;
  std::array<Shard, kShards> shards_;
};

}  // namespace hulvoclient
