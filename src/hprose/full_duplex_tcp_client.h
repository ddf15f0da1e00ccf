#pragma once

// An RPC client whose calls share one TCP connection.
//
// Every request goes out as a frame carrying a 32-bit id; one send loop writes
// the frames in queue order, one receive loop reads replies in whatever order
// the server sends them and hands each to the caller waiting for its id. An
// admission limiter bounds the requests outstanding at once, each call waits
// at most its time-out, and a read or write error closes the connection and
// answers every waiting caller with that error. Later calls fail at once with
// "The Client is already closed" until Init dials again.
//
// Failure kinds: a dial that fails (refused, unreachable, lookup, connect
// time-out), a call on a closed connection, and a call whose request was
// still queued when the connection broke are Unavailable: nothing reached
// the server. A call whose request had been written when the connection
// broke, and a call time-out ("timeout"), are UnknownOutcome: the server may
// have served it. A bad address is InvalidArgument.
//
// A peer that stops answering without closing (a host gone, a link that
// drops packets, a stopped process) is found by the heartbeat: once nothing
// has come from it for HeartbeatInterval, a probe request goes out (one the
// server answers at once, ProbeBody), and when neither its answer nor
// anything else has come within ProbeTimeout, the connection is closed with
// an Unavailable failure saying for how long the peer was silent, like a read
// error. UserTimeout sets TCP_USER_TIMEOUT, so that the system too gives up
// on data the peer does not acknowledge. OnBroken hears of every connection
// that ends that way (read, write, silence), once.
//
// Init on an open client shuts the previous connection and its two threads
// down first (its waiting callers get "The Client is already closed"); a
// thread of an earlier connection never touches a later one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hprose/client.h"
#include "hprose/socket_common.h"
#include "utils/mutex.h"
#include "utils/status.h"

namespace hprose {

class FullDuplexTCPClient : public Client {
 public:
  // Socket options, applied at every dial. Buffer sizes and the keep-alive
  // period only when above 0; Linger -1 keeps the system's close behaviour.
  int ReadBuffer = 0;
  int WriteBuffer = 0;
  int Linger = -1;
  bool NoDelay = true;
  bool KeepAlive = true;
  std::chrono::seconds KeepAlivePeriod{0};
  // Admission limit, queue capacity and pending-table size from the next Init.
  int MaxConcurrentRequests = 51200;
  // Bound on one connect attempt of Init (none when zero or negative), so a
  // host that does not answer fails the dial instead of holding it for the
  // system's SYN retries.
  std::chrono::milliseconds ConnectTimeout{10000};
  // The heartbeat (off when HeartbeatInterval is zero or negative), from the
  // next Init. ProbeBody gives the probe's body; none: "z", which asks an
  // Hprose server for its method list.
  std::chrono::milliseconds HeartbeatInterval{0};
  std::chrono::milliseconds ProbeTimeout{3000};
  std::function<Bytes()> ProbeBody;
  // TCP_USER_TIMEOUT when above 0.
  std::chrono::milliseconds UserTimeout{0};
  // Called with the cause when the current connection breaks (not at Init,
  // Close or destruction), on the connection's own thread, without a lock of
  // the client held. It must not call Init or the destructor.
  std::function<void(const utils::Status& cause)> OnBroken;

  // Unconnected; call SetURIList and Init (NewFullDuplexTCPClient does the first).
  FullDuplexTCPClient();
  // Closes the connection and joins its threads. No call may be in progress.
  ~FullDuplexTCPClient() override;

  // Addresses "tcp://host:port", "tcp4://..." or "tcp6://...", one scheme for
  // all. Errors: "uriList must contain at least one uri", "This client desn't
  // support <scheme> scheme.", "Not support multiple protocol".
  utils::Status SetURIList(const std::vector<std::string>& uris) override;

  // Dials the current address and starts the connection's send and receive
  // threads. On a dial or socket-option error returns it and changes nothing.
  utils::Status Init();
  // The same, with `connect_timeout` bounding the connect instead of
  // ConnectTimeout.
  utils::Status Init(std::chrono::milliseconds connect_timeout);

  // One probe request (ProbeBody) on the current connection, waiting at most
  // `timeout` for its answer: ok when any answer came.
  utils::Status Ping(std::chrono::milliseconds timeout);

  // Closes the connection; waiting callers get "The Client is already closed".
  void Close();

  // The transport function: one request, one reply, waiting at most
  // ctx.timeout() (no limit when zero or negative).
  utils::Result<Bytes> SendAndReceive(const Bytes& request, const Context& ctx);

  // Diagnostics: requests admitted and not yet answered or timed out, and
  // whether the connection is closed.
  int AdmittedCount() const;
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct Slot;
  struct WakeTree;
  struct Outgoing;
  struct Conn;

  utils::Result<int> CreateTCPConn(std::chrono::milliseconds connect_timeout);
  Bytes Probe() const;
  // Shuts `conn` down; acts on the shared state only while `conn` is current.
  // CloseConn tells OnBroken when it closed the current connection.
  void CloseConn(const std::shared_ptr<Conn>& conn, const utils::Status& cause) EXCLUDES(mu_);
  bool CloseLocked(const std::shared_ptr<Conn>& conn, const utils::Status& cause) REQUIRES(mu_);
  void SendLoop(std::shared_ptr<Conn> conn);
  void RecvLoop(std::shared_ptr<Conn> conn);
  static void JoinConn(const std::shared_ptr<Conn>& conn);

  std::atomic<uint32_t> nextid_{0};
  std::atomic<bool> closed_{true};  // no connection before the first Init

  mutable utils::Mutex mu_;  // the limiter's mutex
  utils::CondVar cv_;
  int max_ GUARDED_BY(mu_) = 10;
  int count_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint32_t, std::shared_ptr<Slot>> responses_ GUARDED_BY(mu_);
  std::shared_ptr<Conn> conn_ GUARDED_BY(mu_);

  utils::Mutex init_mu_ ACQUIRED_BEFORE(mu_);  // serialises Init, Close and destruction
};

// Makes a client for `uris` (see SetURIList) with SendAndReceive as its
// transport. Does not connect.
utils::Result<std::shared_ptr<FullDuplexTCPClient>> NewFullDuplexTCPClient(const std::vector<std::string>& uris);

}  // namespace hprose
