#include "hulvoclient/instance.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>

#include "hprose/full_duplex_tcp_client.h"
#include "hulvoclient/auth_prefix.h"
#include "hulvoclient/pipeline.h"
#include "utils/format.h"

namespace hulvoclient {

namespace {

// The heartbeat of the connection, the probe's time-out, and the bound on
// one connect of a redial: a black-holed service then gets a fresh SYN every
// few seconds, and a redial that began just before the link came back still
// connects through the system's first SYN retransmission (after 1 s).
constexpr std::chrono::milliseconds kHeartbeat{1000};
constexpr std::chrono::milliseconds kProbeTimeout{3000};
constexpr std::chrono::milliseconds kRedialConnectTimeout{2000};

// Written once by Connect during start-up; read by every Client() call.
std::atomic<std::shared_ptr<Instance>> defaultInstance;

}  // namespace

// The maker captures this but runs only in GetClient, by which time NewInstance has set api_.
Instance::Instance(std::shared_ptr<Option> option)
    : option_(std::move(option)), clientPool_([this] { return NewClient(); }) {}

// The pipeline's redials use the transport, which may end with the members
// below: they end first.
Instance::~Instance() {
  if (pipeline_) pipeline_->Stop();
}

std::unique_ptr<HULVO> Instance::NewClient() const { return std::make_unique<HULVO>(api_); }
std::unique_ptr<HULVO> Instance::GetClient() { return clientPool_.Get(); }
void Instance::PutClient(std::unique_ptr<HULVO> c) { clientPool_.Put(std::move(c)); }
int64_t Instance::GetConcurrent() const { return pipeline_->Concurrent(); }
int64_t Instance::GetMaxConcurrent() const { return pipeline_->MaxConcurrent(); }
bool Instance::Answering() const { return pipeline_->Answering(); }

utils::Result<std::shared_ptr<Instance>> NewInstance(std::shared_ptr<Option> option) {
  if (!option) return utils::Status::Error("account-service client: no options");
  option->ApplyDefaults();
  std::shared_ptr<Instance> inst(new Instance(option));

  auto transport = hprose::NewFullDuplexTCPClient({utils::Sprintf("tcp4://%s:%d/", option->IP, option->Port)});
  if (!transport.ok()) return transport.status();
  std::shared_ptr<hprose::FullDuplexTCPClient> client = *transport;
  client->MaxConcurrentRequests = static_cast<int>(
      std::min<int64_t>(option->MaxConcurrentRequests, std::numeric_limits<int>::max()));
  client->SetTimeout(std::chrono::milliseconds(option->CallTimeout));
  // A service that falls silent is found within about kHeartbeat +
  // kProbeTimeout: the probe is the method-list request, which the service
  // answers at once, with the prefix every request carries.
  client->HeartbeatInterval = kHeartbeat;
  client->ProbeTimeout = kProbeTimeout;
  client->UserTimeout = kHeartbeat + kProbeTimeout;
  client->ProbeBody = [option] {
    return BuildAuthPrefix(option->AppID, option->AuthKey, static_cast<int64_t>(std::time(nullptr)), "") + "z";
  };

  // The handlers live inside the transport; they reach it by a plain pointer
  // (they only run during one of its calls, or on the pipeline's thread,
  // which the instance ends before the transport can end) so that nothing
  // keeps itself alive.
  hprose::FullDuplexTCPClient* raw = client.get();
  CallPipeline::Transport ops;
  ops.address = utils::Sprintf("%s:%d", option->IP, option->Port);
  ops.redial = [raw] { return raw->Init(kRedialConnectTimeout); };
  ops.probe = [raw]() -> utils::Status {
    utils::Status st = raw->Ping(kProbeTimeout);
    if (st.ok()) return st;
    return utils::Status::Unavailable("connected, but no answer to a probe (" + st.message() + ")");
  };
  ops.close = [raw] { raw->Close(); };
  inst->pipeline_ = std::make_shared<CallPipeline>(option, std::move(ops));
  std::shared_ptr<CallPipeline> pipeline = inst->pipeline_;
  std::weak_ptr<CallPipeline> told = pipeline;
  client->OnBroken = [told](const utils::Status& cause) {
    if (auto p = told.lock()) p->Broken(cause);
  };

  utils::Status st = client->Init();
  if (!st.ok()) return st;

  client->AddInvokeHandler([pipeline](const std::string& name, const hprose::List& args, hprose::Context& ctx,
                                      const hprose::InvokeNext& next) {
    return pipeline->Invoke(name, args, ctx, next);
  });
  client->AddAfterFilterHandler(MakeAuthFilter(option));

  auto api = std::make_shared<HulvoAPIs>();
  api->Bind(client);
  inst->transport_ = client;
  inst->api_ = std::move(api);
  return inst;
}

utils::Status Connect(std::shared_ptr<Option> option) {
  if (!option) return utils::Status::Error("account-service client: the hulvo section is missing");
  auto inst = NewInstance(std::move(option));
  if (!inst.ok()) return inst.status();
  // Reached only on success, so a failed Connect leaves an earlier default in place.
  defaultInstance.store(*inst);
  return {};
}

std::shared_ptr<Instance> DefaultInstance() { return defaultInstance.load(); }

bool Disconnect() {
  // The exchange lets just one of several concurrent callers take the instance; the rest find null
  // and return true.
  std::shared_ptr<Instance> inst = defaultInstance.exchange(nullptr);
  if (!inst) return true;
  // Watches the transport without keeping it alive; a false result means something else still
  // holds it.
  std::weak_ptr<void> transport = inst->transport_;
  inst.reset();  // the last holder: the instance, its table and its transport end here
  return transport.expired();
}

std::unique_ptr<HULVO> Client() {
  std::shared_ptr<Instance> inst = defaultInstance.load();
  // Callers get an object even when nothing is connected; the failure appears at its first remote
  // call.
  if (!inst) return std::make_unique<HULVO>(nullptr);
  return inst->NewClient();
}

}  // namespace hulvoclient
