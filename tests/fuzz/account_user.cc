// An account-service reply turned into the user record and the row values
// that user synchronisation writes: the reply bytes of UserInfoNoLoginData
// and of GetEffortEx read by the real client (an in-process transport
// answers them), the user's JSON decoded into the User record, the ID-card
// rule for sex and age, the values of the new row and their text for the
// error line, and the online time looked up.
//
// Input: the UserInfoNoLoginData reply, then "\n#####\n" and the GetEffortEx
// reply (without it, the GetEffortEx reply is the same bytes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "xlog/xlog.h"

#include "app/sync_user.h"
#include "db/sb_values.h"
#include "hprose/client.h"
#include "hulvoclient/api.h"
#include "hulvoclient/hulvo.h"

namespace {

constexpr std::string_view kSplit = "\n#####\n";

struct Fixture {
  hprose::Client client;
  std::shared_ptr<hulvoclient::HulvoAPIs> api = std::make_shared<hulvoclient::HulvoAPIs>();
  std::string_view user_reply, effort_reply;
  Fixture() {
    client.SetTransport([this](const hprose::Bytes& request, const hprose::Context&) -> utils::Result<hprose::Bytes> {
      std::string_view req(reinterpret_cast<const char*>(request.data()), request.size());
      const std::string_view r = req.find("GetEffortEx") != std::string_view::npos ? effort_reply : user_reply;
      return hprose::Bytes(r);
    });
    api->Bind(std::shared_ptr<const hprose::Client>(&client, [](const hprose::Client*) {}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  // Error lines are left out: writing them would take most of the time.
  xlog::SetLevel(xlog::kFatal);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = in.find(kSplit);
  f->user_reply = in.substr(0, split);
  f->effort_reply = split == std::string_view::npos ? in : in.substr(split + kSplit.size());
  hulvoclient::HULVO h(f->api);
  try {
    hulvoclient::User u = h.UserInfoNoLoginData(hprose::Value(uint64_t{42}));
    db::SBValues vals;
    app::addProfileColumns(42, u, vals);
    (void)app::columnValuesText(vals);
  } catch (const std::exception&) {
  }
  try {
    auto efforts = h.GetEffortEx(hprose::Value(uint64_t{42}), {2}, false);
    if (efforts.has_value()) (void)efforts->find(2);
  } catch (const std::exception&) {
  }
  return 0;
}
