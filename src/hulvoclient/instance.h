#pragma once

// The account-service client instance: owns the one TCP connection to the
// service (through the RPC client's full-duplex transport, with its heartbeat:
// a probe after 1 s of silence, the connection taken as dead when it is not
// answered within 3 s), installs the call pipeline (concurrency counters,
// slow-call report, the service's state with its redials and lines, the
// authentication prefix), sets the call time-out (hulvo.call_timeout) and
// hands out HULVO objects bound to its operation table.
//
// The process has one instance, made during start-up:
//   auto option = cfg::Data()->HulvoOption;            // std::shared_ptr<Option>
//   if (auto st = hulvoclient::Connect(option); !st.ok()) { ...exit... }
//   hulvoclient::User u = hulvoclient::Client()->UserInfoNoLoginData(uint64_t{id});

#include <cstdint>
#include <memory>

#include "hulvoclient/api.h"
#include "hulvoclient/client_pool.h"
#include "hulvoclient/hulvo.h"
#include "hulvoclient/option.h"
#include "utils/status.h"

namespace hulvoclient {

class CallPipeline;

bool Disconnect();

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // A new object with every field empty.
  std::unique_ptr<HULVO> NewClient() const;
  // An object from the pool (or a new one); it keeps whatever its previous
  // user left in it until Reset.
  std::unique_ptr<HULVO> GetClient();
  // Returns `c` to the pool unchanged.
  void PutClient(std::unique_ptr<HULVO> c);

  // The options record given to NewInstance, with the defaults written in.
  const std::shared_ptr<Option>& GetOption() const { return option_; }
  // Calls in progress now, and the highest number seen.
  int64_t GetConcurrent() const;
  int64_t GetMaxConcurrent() const;
  // Whether the service is taken as answering: false from its Warn line
  // (it stopped answering) until its Info line (it answers again).
  bool Answering() const;

  const std::shared_ptr<const HulvoAPIs>& api() const { return api_; }

 private:
  friend utils::Result<std::shared_ptr<Instance>> NewInstance(std::shared_ptr<Option> option);
  friend bool Disconnect();
  explicit Instance(std::shared_ptr<Option> option);

  std::shared_ptr<Option> option_;
  std::shared_ptr<const HulvoAPIs> api_;
  std::shared_ptr<CallPipeline> pipeline_;
  // The transport, which the operation table owns: it has ended (its
  // connection closed, its threads joined) once this has expired.
  std::weak_ptr<void> transport_;
  ClientPool clientPool_;
};

// Writes the defaults into *option (and keeps the record, not a copy), dials
// the service at "tcp4://IP:Port/", installs the pipeline and binds the
// operation table. Fails with the dial error's text when the first connection
// cannot be made.
utils::Result<std::shared_ptr<Instance>> NewInstance(std::shared_ptr<Option> option);

// Makes the process-wide instance from the "hulvo" section; an absent section
// is an error. Called once at start-up, before any call.
utils::Status Connect(std::shared_ptr<Option> option);

// The process-wide instance (null before Connect and after Disconnect).
std::shared_ptr<Instance> DefaultInstance();

// Takes the process-wide instance away (later calls fail as before Connect)
// and gives whether its transport ended with it: true when nothing else held
// the instance or an object of it, so that its connection is closed and its
// threads are joined when this returns. True when there was none. The
// process calls it once consumption has stopped.
bool Disconnect();

// A new HULVO of the process-wide instance. Before Connect its calls fail with
// "account-service client is not connected".
std::unique_ptr<HULVO> Client();

}  // namespace hulvoclient
