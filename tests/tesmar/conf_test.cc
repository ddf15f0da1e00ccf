// Settings from the environment or the settings file, and their precedence.

#include <fstream>

#include <gtest/gtest.h>

#include "tesmar/conf.h"
#include "tesmar/tesmar.h"
#include "test_util.h"

namespace {

using tesmar_test::ScopedEnv;
using tesmar_test::ScopedWorkDir;

// Binary mode keeps the text byte for byte. The stream closes when the function returns, so the
// file is complete before a test reads it; relative names land in the test's directory.
void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

// Starts every test with the tesmar_ variables unset, so that settings of the calling shell cannot
// change a result. Variables a test sets are locals and are undone before these members are.
class ConfTest : public ::testing::Test {
 protected:
  ScopedWorkDir dir_;
  ScopedEnv appid_{"tesmar_appid", nullptr};
  ScopedEnv ip_{"tesmar_ip", nullptr};
  ScopedEnv cluster_{"tesmar_cluster", nullptr};
  ScopedEnv namespaces_{"tesmar_namespaces", nullptr};
  ScopedEnv tagname_{"tesmar_tagname", nullptr};
  ScopedEnv mode_{"tesmar_onenamespacemode", nullptr};
};

TEST_F(ConfTest, EnvironmentDefaultsAndSplitting) {
  ScopedEnv a("tesmar_appid", "svc");
  ScopedEnv i("tesmar_ip", "127.0.0.1:8080");
  ScopedEnv n("tesmar_namespaces", "a.yaml,b,");
  auto conf = tesmar::NewConfWithENV();
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  EXPECT_EQ(conf->AppID, "svc");
  EXPECT_EQ(conf->IP, "127.0.0.1:8080");
  EXPECT_EQ(conf->Cluster, "default");
  // The list is split at each comma and empty parts are kept, so the trailing comma in "a.yaml,b,"
  // yields a third, empty name.
  EXPECT_EQ(conf->NameSpaceNames, (std::vector<std::string>{"a.yaml", "b", ""}));
  EXPECT_EQ(conf->TagName, "");
  EXPECT_FALSE(conf->OneNamespaceMode);
  // The backup name is built from the app id and the cluster, which keeps clients with different
  // settings apart in one directory.
  EXPECT_EQ(tesmar::Client(*conf).backupFileName(), ".svc_default");
}

// With tesmar_namespaces unset, splitting the empty text gives one empty name and not an empty
// list.
TEST_F(ConfTest, EmptyNamespaceListIsOneEmptyName) {
  ScopedEnv a("tesmar_appid", "svc");
  ScopedEnv i("tesmar_ip", "h");
  ScopedEnv c("tesmar_cluster", "blue");
  auto conf = tesmar::NewConfWithENV();
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(conf->NameSpaceNames, (std::vector<std::string>{""}));
  EXPECT_EQ(conf->Cluster, "blue");
}

TEST_F(ConfTest, OneNamespaceModeOnlyForOneAndYes) {
  ScopedEnv a("tesmar_appid", "svc");
  ScopedEnv i("tesmar_ip", "h");
  for (const char* v : {"1", "yes", "Yes", "true", "0", "YES", ""}) {
    // Scoped to the loop body, so each value is undone before the next one is set.
    ScopedEnv m("tesmar_onenamespacemode", v);
    auto conf = tesmar::NewConfWithENV();
    ASSERT_TRUE(conf.ok());
    EXPECT_EQ(conf->OneNamespaceMode, std::string(v) == "1" || std::string(v) == "yes") << v;
  }
}

// The app id alone is not enough; the address is missing. With both set, the other variables may
// be absent, as the tests above show.
TEST_F(ConfTest, IncompleteEnvironmentFails) {
  ScopedEnv a("tesmar_appid", "svc");
  auto conf = tesmar::NewConfWithENV();
  ASSERT_FALSE(conf.ok());
  EXPECT_EQ(conf.status().message(), "environment variable not set");
}

// "APPID" fills AppID and the unknown key "other" is passed over. Reading ends with the first
// complete JSON value, so what follows the closing brace does no harm.
TEST_F(ConfTest, FileKeysMatchIgnoringCaseAndTrailingTextIsIgnored) {
  WriteFile("tesmar.json", R"({"APPID": "f", "cluster": "c", "namespaceNames": ["x.yaml"], "ip": "h:1",
                               "oneNamespaceMode": true, "tagname": "yaml", "other": 1} trailing garbage)");
  auto conf = tesmar::NewConf("tesmar.json");
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  EXPECT_EQ(conf->AppID, "f");
  EXPECT_EQ(conf->Cluster, "c");
  EXPECT_EQ(conf->NameSpaceNames, (std::vector<std::string>{"x.yaml"}));
  EXPECT_EQ(conf->IP, "h:1");
  EXPECT_TRUE(conf->OneNamespaceMode);
  EXPECT_EQ(conf->TagName, "yaml");
}

// Tells apart text that ends in the middle of a value and valid JSON with a wrong type. The second
// error names the key concerned.
TEST_F(ConfTest, FileErrors) {
  WriteFile("bad.json", "{\"appId\": ");
  EXPECT_FALSE(tesmar::NewConf("bad.json").ok());
  WriteFile("typed.json", R"({"appId": 5})");
  auto typed = tesmar::NewConf("typed.json");
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.status().message().find("appId"), std::string::npos);
}

TEST_F(ConfTest, CompleteEnvironmentWinsOverTheFile) {
  // The file names an address that cannot work; with the environment complete
  // it must not be read at all. The environment points at a closed port, and
  // the failure is that of a missing backup for the environment's app id.
  WriteFile("tesmar.json", R"({"appId": "fromfile", "ip": "127.0.0.1:1", "namespaceNames": ["n"]})");
  ScopedEnv a("tesmar_appid", "fromenv");
  ScopedEnv i("tesmar_ip", "127.0.0.1:1");
  tesmar::ClientOptions o;
  o.timing.query_timeout = std::chrono::milliseconds(300);
  o.timing.poll_timeout = std::chrono::milliseconds(300);
  utils::Status st = tesmar::Start(o);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(".fromenv_default"), std::string::npos) << st.message();
  EXPECT_EQ(tesmar::DefaultClient()->conf().AppID, "fromenv");
  // Start fills in "config" when the settings give no tag name; NewConfWithENV by itself leaves it
  // empty.
  EXPECT_EQ(tesmar::DefaultClient()->conf().TagName, "config");
}

// The two sources are not mixed. An incomplete environment is dropped as a whole, so the app id
// too comes from the file and the backup is named ".fromfile_k".
TEST_F(ConfTest, OnlyAppIdSetUsesTheFile) {
  WriteFile("tesmar.json", R"({"appId": "fromfile", "cluster": "k", "ip": "127.0.0.1:1", "namespaceNames": ["n"]})");
  ScopedEnv a("tesmar_appid", "fromenv");
  tesmar::ClientOptions o;
  o.timing.poll_timeout = std::chrono::milliseconds(300);
  utils::Status st = tesmar::Start(o);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(".fromfile_k"), std::string::npos) << st.message();
}

TEST_F(ConfTest, NeitherFileNorEnvironmentWritesOneErrLine) {
  testing::internal::CaptureStdout();
  utils::Status st = tesmar::Start();
  // The capture ends before the first check, so that the text of a failing check is not swallowed
  // with it.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "open tesmar.json: No such file or directory");
  EXPECT_EQ(out, "err: open tesmar.json: No such file or directory\n");
}

}  // namespace
