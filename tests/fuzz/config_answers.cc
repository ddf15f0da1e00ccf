// The configuration centre's answers through the real client: a
// notifications answer (/notifications/v2) and a configuration answer
// (/configs/...) given by an in-process requester in place of the server,
// read by the client's start (the poll, the fetch of every namespace named,
// the checks of each document, the backup file), then the namespaces decoded
// into the service's record. The watch that the start begins gets no more
// answers and is stopped.
//
// Input: the notifications answer, then "\n#####\n" and the configuration
// answer (given to every fetch). Without the split the whole input is the
// configuration answer and the notifications answer names the namespace
// "promotion-consumer.yaml" once.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "xlog/xlog.h"

#include "cfg/config.h"
#include "tesmar/client.h"

namespace {

constexpr std::string_view kSplit = "\n#####\n";

struct Answers {
  std::string notifications, configs;
  bool polled = false;
};

class Requester final : public tesmar::requester {
 public:
  explicit Requester(std::shared_ptr<Answers> a) : a_(std::move(a)) {}
  utils::Result<tesmar::answer> request(const std::string& url) override {
    tesmar::answer out;
    out.status = 200;
    if (url.find("/notifications/") != std::string::npos) {
      // One poll answered; the watch's later polls find the server gone.
      if (a_->polled) return utils::Status::Unavailable("fuzz: no more answers");
      a_->polled = true;
      out.body = a_->notifications;
    } else {
      out.body = a_->configs;
    }
    return out;
  }
  void cancel() override {}

 private:
  std::shared_ptr<Answers> a_;
};

// The backup file is written in the working directory: for each input, a
// directory of the target's own, emptied first; the fuzzer's own directory
// again after it (it writes its corpus by relative names).
const std::filesystem::path& Dir() {
  static const std::filesystem::path d = [] {
    char tmpl[] = "/tmp/fuzz-config-answers-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return d;
}

struct InDir {
  int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  InDir() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Dir(), ec)) std::filesystem::remove(e.path(), ec);
    if (back < 0 || chdir(Dir().c_str()) != 0) std::abort();
  }
  ~InDir() {
    if (fchdir(back) != 0) std::abort();
    close(back);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InDir here;
  // Error lines are left out: writing them would take most of the time.
  xlog::SetLevel(xlog::kFatal);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto answers = std::make_shared<Answers>();
  const size_t split = in.find(kSplit);
  if (split == std::string_view::npos) {
    answers->notifications = R"([{"namespaceName":"promotion-consumer.yaml","notificationId":5}])";
    answers->configs = std::string(in);
  } else {
    answers->notifications = std::string(in.substr(0, split));
    answers->configs = std::string(in.substr(split + kSplit.size()));
  }
  tesmar::Conf conf;
  conf.AppID = "promotion-consumer";
  conf.Cluster = "default";
  conf.NameSpaceNames = {"promotion-consumer.yaml"};
  conf.IP = "127.0.0.1:1";
  conf.OneNamespaceMode = true;
  conf.TagName = "yaml";
  tesmar::ClientOptions options;
  options.timing.poll_interval = std::chrono::hours(1);
  options.local_ip = [] { return std::string("127.0.0.1"); };
  options.make_requester = [answers](std::chrono::milliseconds) { return std::make_unique<Requester>(answers); };
  tesmar::Client client(conf, options);
  if (client.Start().ok()) {
    cfg::Config record;
    (void)client.Unmarshal(record).message();
  }
  (void)client.Stop();
  return 0;
}
