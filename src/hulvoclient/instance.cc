/*
 * Builds the account-service client and keeps one process-wide default. NewInstance connects the
 * transport, routes its calls through the pipeline and the authentication filter, then binds the
 * operation table that HULVO objects share. Connect publishes such an instance, Client makes
 * objects from it, and Disconnect withdraws it.
 */
#include "hulvoclient/instance.h"

#include <atomic>
#include <limits>

#include "hprose/full_duplex_tcp_client.h"
#include "hulvoclient/auth_prefix.h"
#include "hulvoclient/pipeline.h"
#include "utils/format.h"

namespace hulvoclient {

namespace {

// Written once by Connect during start-up; read by every Client() call.
std::atomic<std::shared_ptr<Instance>> defaultInstance;

}  // namespace

// The maker captures this but runs only in GetClient, by which time NewInstance has set api_.
Instance::Instance(std::shared_ptr<Option> option)
    : option_(std::move(option)), clientPool_([this] { return NewClient(); }) {}

Instance::~Instance() = default;

std::unique_ptr<HULVO> Instance::NewClient() const { return std::make_unique<HULVO>(api_); }
std::unique_ptr<HULVO> Instance::GetClient() { return clientPool_.Get(); }
void Instance::PutClient(std::unique_ptr<HULVO> c) { clientPool_.Put(std::move(c)); }
int64_t Instance::GetConcurrent() const { return pipeline_->Concurrent(); }
int64_t Instance::GetMaxConcurrent() const { return pipeline_->MaxConcurrent(); }

utils::Result<std::shared_ptr<Instance>> NewInstance(std::shared_ptr<Option> option) {
  if (!option) return utils::Status::Error("account-service client: no options");
  // Comes before the options are read, and changes the caller's own Option, which the instance
  // shares.
  option->ApplyDefaults();
  std::shared_ptr<Instance> inst(new Instance(option));

  auto transport = hprose::NewFullDuplexTCPClient({utils::Sprintf("tcp4://%s:%d/", option->IP, option->Port)});
  if (!transport.ok()) return transport.status();
  std::shared_ptr<hprose::FullDuplexTCPClient> client = *transport;
  // Capped before narrowing: 5000000000 becomes 2147483647 instead of wrapping.
  client->MaxConcurrentRequests = static_cast<int>(
      std::min<int64_t>(option->MaxConcurrentRequests, std::numeric_limits<int>::max()));

  utils::Status st = client->Init();
  if (!st.ok()) return st;

  // The handlers live inside the transport; they reach it by a plain pointer
  // (they only run during one of its calls) so that nothing keeps itself alive.
  hprose::FullDuplexTCPClient* raw = client.get();
  inst->pipeline_ = std::make_shared<CallPipeline>(option, [raw] { return raw->Init(); });
  std::shared_ptr<CallPipeline> pipeline = inst->pipeline_;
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
