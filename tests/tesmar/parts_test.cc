// The small parts of the client: query escaping, notification ids, change
// types, the local address, the backup file and the hand-over queue.

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tesmar/backup.h"
#include "tesmar/cache.h"
#include "tesmar/change.h"
#include "tesmar/common.h"
#include "tesmar/notification.h"
#include "tesmar/request.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// A blank turns into "+", so a real plus sign has to be escaped as %2B or the two could not be
// told apart.
TEST(QueryEscapeTest, BlankPlusAndUpperCaseHex) {
  EXPECT_EQ(tesmar::QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(tesmar::QueryEscape("a b"), "a+b");
  EXPECT_EQ(tesmar::QueryEscape("[{\"n\":-1}],/?&=+"), "%5B%7B%22n%22%3A-1%7D%5D%2C%2F%3F%26%3D%2B");
  // Escaping works byte by byte: one three-byte character gives three escapes, and a small value
  // keeps its leading zero, as in %01.
  EXPECT_EQ(tesmar::QueryEscape("\xe4\xb8\xad\x01"), "%E4%B8%AD%01");
}

// Setting a known name again updates its entry instead of adding one. A zero id drops only the id
// field and an empty name only the name field; the entry itself stays. The empty name is rendered
// first although it was added last, so the output does not follow the order of insertion.
TEST(NotificationTest, RenderedWithoutBlanksNameFirst) {
  tesmar::notificatonRepo repo;
  repo.setNotificationID("application", -1);
  EXPECT_EQ(repo.toString(), R"([{"namespaceName":"application","notificationId":-1}])");
  repo.setNotificationID("application", 0);  // zero and empty names are left out
  repo.setNotificationID("", 5);
  EXPECT_EQ(repo.toString(), R"([{"notificationId":5},{"namespaceName":"application"}])");
}

TEST(ChangeTypeTest, TextForms) {
  EXPECT_EQ(tesmar::ChangeTypeText(tesmar::ADD), "ADD");
  EXPECT_EQ(tesmar::ChangeTypeText(tesmar::MODIFY), "MODIFY");
  EXPECT_EQ(tesmar::ChangeTypeText(tesmar::DELETE), "DELETE");
  // A value outside the three known ones still gives text. The spelling is compared exactly.
  EXPECT_EQ(tesmar::ChangeTypeText(7), "UNKNOW");
}

TEST(LocalIPTest, FirstNonLoopbackIPv4InListOrder) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  sockaddr_in lo = v4("127.0.0.1"), lo2 = v4("127.1.2.3"), first = v4("10.0.0.7"), second = v4("192.168.1.2");
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  ifaddrs n4{nullptr, const_cast<char*>("eth1"), 0, reinterpret_cast<sockaddr*>(&second), nullptr, {nullptr}, nullptr};
  ifaddrs n3{&n4, const_cast<char*>("eth0"), 0, reinterpret_cast<sockaddr*>(&first), nullptr, {nullptr}, nullptr};
  ifaddrs n2{&n3, const_cast<char*>("eth0"), 0, reinterpret_cast<sockaddr*>(&six), nullptr, {nullptr}, nullptr};
  ifaddrs n1{&n2, const_cast<char*>("lo"), 0, reinterpret_cast<sockaddr*>(&lo), nullptr, {nullptr}, nullptr};
  ifaddrs n0{&n1, const_cast<char*>("none"), 0, nullptr, nullptr, {nullptr}, nullptr};
  EXPECT_EQ(tesmar::firstIP4(&n0), "10.0.0.7");
  // Only loopback addresses: empty.
  ifaddrs l2{nullptr, const_cast<char*>("lo"), 0, reinterpret_cast<sockaddr*>(&lo2), nullptr, {nullptr}, nullptr};
  ifaddrs l1{&l2, const_cast<char*>("lo"), 0, reinterpret_cast<sockaddr*>(&lo), nullptr, {nullptr}, nullptr};
  EXPECT_EQ(tesmar::firstIP4(&l1), "");
  EXPECT_EQ(tesmar::firstIP4(nullptr), "");
}

class BackupTest : public ::testing::Test {
 protected:
  // A private working directory for each test, removed afterwards, so counting files in "." sees
  // only what the test made.
  tesmar_test::ScopedWorkDir dir_;
};

TEST_F(BackupTest, RoundTripMode0600AndNoTemporaryLeft) {
  // Covers the values most easily lost on the way: text with a zero byte and a byte that is not
  // UTF-8, and a namespace without keys. The length 2 is needed to keep the zero byte.
  tesmar::NamespaceSnapshot content{{"application", {{"a", "1"}, {"bin", std::string("\0\xff", 2)}}},
                                    {"empty", {}}};
  ASSERT_TRUE(tesmar::WriteBackup(".app_default", content).ok());
  ASSERT_TRUE(tesmar::WriteBackup(".app_default", content).ok());  // replaces
  struct stat st{};
  ASSERT_EQ(::stat(".app_default", &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  auto back = tesmar::ReadBackup(".app_default");
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, content);
}

TEST_F(BackupTest, TruncatedOrCorruptFilesGiveClearErrors) {
  tesmar::NamespaceSnapshot content{{"application", {{"key", "value"}, {"other", "text"}}}};
  ASSERT_TRUE(tesmar::WriteBackup(".app_default", content).ok());
  std::uintmax_t size = std::filesystem::file_size(".app_default");
  // Tries every proper prefix, from the empty file to one byte short. The copy has to be fresh
  // each time: the cut grows, so resizing the previous, shorter copy would pad it with a zero byte
  // instead of restoring the real one.
  for (std::uintmax_t cut = 0; cut < size; ++cut) {
    std::filesystem::copy_file(".app_default", ".cut", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(".cut", cut);
    auto back = tesmar::ReadBackup(".cut");
    ASSERT_FALSE(back.ok()) << cut;
    EXPECT_NE(back.status().message().find("backup file .cut is corrupt"), std::string::npos)
        << back.status().message();
  }
  // Well-formed MessagePack of the wrong shape.
  for (const std::string& bytes : {std::string("\x93\x01\x02\x03"), std::string("\x81\xa1x\x05"),
                                   std::string("\x81\xa1x\x81\xa1k\x07")}) {
    // The three shapes go wrong one level deeper each time: a list at the top, a number in place
    // of a namespace, and a number in place of a value.
    std::ofstream(".shape", std::ios::binary) << bytes;
    auto back = tesmar::ReadBackup(".shape");
    ASSERT_FALSE(back.ok());
    EXPECT_NE(back.status().message().find("corrupt"), std::string::npos);
  }
}

TEST_F(BackupTest, LoadClearsTheCacheEvenWhenItFails) {
  tesmar::namespaceCache caches;
  // Filled beforehand so that the empty dump below proves the old content was dropped, even though
  // the file to load doesn't exist.
  caches.mustGetCache("stale")->set("k", "v");
  EXPECT_FALSE(caches.load(".missing").ok());
  EXPECT_TRUE(caches.dump().empty());
}

TEST(ChangeQueueTest, HandOverIsUnbufferedAndCancellable) {
  tesmar::ChangeQueue queue;
  std::stop_source never;
  // Send blocks until a receiver takes the event, so it needs a thread of its own. This token is
  // never stopped, which leaves the hand-over as the way out.
  auto sent = std::async(std::launch::async, [&] { return queue.Send({"ns", {}}, never.get_token()); });
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);  // nobody took it yet
  auto got = queue.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Namespace, "ns");
  EXPECT_TRUE(sent.get());

  std::stop_source cancel;
  auto pending = std::async(std::launch::async, [&] { return queue.Send({"late", {}}, cancel.get_token()); });
  // Gives the other thread time to be waiting inside Send, so that the stop normally reaches a
  // blocked sender.
  std::this_thread::sleep_for(50ms);
  cancel.request_stop();
  EXPECT_FALSE(pending.get());
  // The withdrawn event is not handed to a later receiver.
  auto next = std::async(std::launch::async, [&] { return queue.Receive(); });
  // Still waiting after 50 ms means that the cancelled event did not stay behind in the queue.
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  // Close has to wake the blocked receiver, which then returns empty. Without it next.get() would
  // wait forever.
  queue.Close();
  EXPECT_FALSE(next.get());
}

// Withdraw takes the offer back itself: whether or not the sender's task has
// run since, a receiver that comes after it finds nothing, and later offers
// are refused.
TEST(ChangeQueueTest, WithdrawnOfferIsNotTakenWhateverTheSenderDoes) {
  tesmar::ChangeQueue queue;
  std::stop_source never;  // the sender is woken by the withdrawal alone
  auto pending = std::async(std::launch::async, [&] { return queue.Send({"pending", {}}, never.get_token()); });
  std::this_thread::sleep_for(20ms);  // on offer by now, mostly; either way the outcome is the same
  queue.Withdraw();
  auto next = std::async(std::launch::async, [&] { return queue.Receive(); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(queue.Send({"later", {}}, never.get_token()));
  queue.Close();
  EXPECT_FALSE(next.get());
}

}  // namespace
