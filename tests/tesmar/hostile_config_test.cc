// Hostile namespace documents and backup files: each gives a clear error (or
// a well-defined value) instead of a crash, a stack overflow or a runaway.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tesmar/backup.h"
#include "tesmar/cache.h"
#include "tesmar/decode.h"
#include "tesmar/yaml_value.h"
#include "test_util.h"
#include "utils/format.h"

namespace {

using nlohmann::json;

// Decode target for the document cases. LogLevel has only eight bits, so a huge but well-formed
// number parses and then fails the range check. Name is text, so a nested list that passes the
// depth check still ends in a type error.
struct Config {
  int8_t LogLevel = 0;
  std::string Name;
  static const utils::FieldTable<Config>& Fields() {
    // Built on the first call and shared from then on, so the returned reference stays valid for
    // the rest of the run.
    static const utils::FieldTable<Config> t{
        "test.Config",
        {utils::Field("LogLevel", &Config::LogLevel, {{"yaml", "loglevel"}}),
         utils::Field("Name", &Config::Name, {{"yaml", "name"}})}};
    return t;
  }
};

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// Lists nested `levels` deep around one scalar: the scalar is at depth
// `levels`, the top-level list at depth 0.
std::string NestedLists(size_t levels) { return Repeat("[", levels) + "1" + Repeat("]", levels); }

// The same as block YAML: a map key per level.
std::string NestedBlockMaps(size_t levels) {
  // Each key is indented one blank more than its parent, so levels = 2 gives "a:", " a:", "  a:
  // 1". The last line adds a map of its own, which makes levels + 1 maps: 256 here is 257 deep.
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += std::string(i, ' ') + "a:\n";
  return out + std::string(levels, ' ') + "a: 1\n";
}

// Seven levels of nine aliases: 9^7 (about 4.8 million) scalars in 400-odd
// bytes.
std::string AliasBomb() {
  // The anchor a holds nine scalars, and each later anchor up to g holds nine aliases of the one
  // before it. Expanding b therefore gives 81 scalars, c gives 729, and so on.
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'g'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    // Starting from a std::string makes the following additions append characters instead of doing
    // arithmetic on char. Eight aliases get a trailing comma and the ninth closes the list without
    // one.
    doc += std::string(1, c) + ": &" + c + " [" + Repeat("*" + prev + ", ", 8) + "*" + prev + "]\n";
  }
  return doc;
}

// Runs one document through a fresh cache, so no case sees another's content. The text goes under
// the key "content", and the cases use the suffix of ns, .yaml or .json, to have it read as YAML
// or JSON. The result is written through the slot into *out, which must outlive the call.
utils::Status DecodeOne(const std::string& ns, const std::string& content, Config* out) {
  tesmar::namespaceCache caches;
  caches.mustGetCache(ns)->set("content", content);
  return tesmar::decode(caches, utils::RecordSlot(*out), true, "yaml");
}

TEST(HostileDocumentTest, DecodeGivesAClearErrorOrAValue) {
  const std::string kDeep = "namespace %s: %s document is nested deeper than 256 levels";
  struct Case {
    const char* what;
    std::string ns;
    std::string content;
    std::string error;  // empty: decodes
  };
  const std::string digits = "1" + std::string(40000, '0');
  const std::string bomb = AliasBomb();
  // Few nodes but much text: 101 aliases of a 100,000 byte scalar come to over 10 million bytes,
  // from a document of about 100 KB. A budget that counted nodes alone would let this through.
  const std::string long_alias = "a: &a " + std::string(100000, 'x') + "\nb: [" + Repeat("*a, ", 100) + "*a]\n";
  // The budget grows with the document, so the expected message has to be worked out from the size
  // of each document.
  auto over_budget = [](const std::string& doc) {
    return utils::Sprintf(
        "namespace config.yaml: YAML document expands through its aliases beyond %d nodes and bytes of text",
        tesmar::kAliasExpansionAllowance + 2 * doc.size());
  };
  // Depth counts the outer map too: "name: " with 255 lists is 256 deep and fails only on its
  // type, while 256 lists reach the depth error. The truncated JSON expects the depth error as
  // well, not a syntax error. In the size cases "name: " adds 6 bytes to the text and the JSON
  // wrapping adds 11, hence the sums in the messages. The long float is 0.1e-3, which an integer
  // field accepts.
  const Case cases[] = {
      // Long plain scalars: typed in one pass (a number too large for 64
      // bits is a float, here out of range for the field).
      {"40,000 digits", "config.yaml", "loglevel: " + digits + "\n",
       "'loglevel' number out of range for type 'int8'"},
      {"40,000 digit float", "config.yaml", "loglevel: 0." + digits + "e-3\n", ""},
      {"40,000 hex digits", "config.yaml", "name: 0x" + std::string(40000, 'f') + "\n", ""},
      {"40,000 separators", "config.yaml", "name: 1" + std::string(40000, '_') + "x\n", ""},
      {"512 KB octal-looking text", "config.yaml", "name: 0" + std::string(1 << 19, '7') + "8\n", ""},
      // Nesting: 256 levels is the limit for YAML and JSON alike.
      {"YAML 256 deep", "config.yaml", "name: " + NestedLists(255) + "\n", "'name' expected type 'string', got unconvertible type '[]interface {}'"},
      {"YAML 257 deep (flow)", "config.yaml", "name: " + NestedLists(256) + "\n",
       utils::Sprintf(kDeep, "config.yaml", "YAML")},
      {"YAML 257 deep (block)", "config.yaml", NestedBlockMaps(256), utils::Sprintf(kDeep, "config.yaml", "YAML")},
      {"YAML 50,000 deep", "config.yaml", NestedLists(50000), utils::Sprintf(kDeep, "config.yaml", "YAML")},
      {"JSON 256 deep", "config.json", R"({"name": )" + NestedLists(255) + "}",
       "'name' expected type 'string', got unconvertible type '[]interface {}'"},
      {"JSON 257 deep", "config.json", R"({"name": )" + NestedLists(256) + "}",
       utils::Sprintf(kDeep, "config.json", "JSON")},
      {"JSON 50,000 deep lists", "config.json", NestedLists(50000), utils::Sprintf(kDeep, "config.json", "JSON")},
      {"JSON 500,000 deep lists", "config.json", NestedLists(500000), utils::Sprintf(kDeep, "config.json", "JSON")},
      {"YAML 500,000 deep lists", "config.yaml", NestedLists(500000), utils::Sprintf(kDeep, "config.yaml", "YAML")},
      {"JSON 50,000 deep maps", "config.json", Repeat(R"({"a":)", 50000) + "1" + Repeat("}", 50000),
       utils::Sprintf(kDeep, "config.json", "JSON")},
      {"JSON 50,000 deep, truncated", "config.json", Repeat("[", 50000),
       utils::Sprintf(kDeep, "config.json", "JSON")},
      // Aliases.
      {"alias bomb", "config.yaml", bomb, over_budget(bomb)},
      {"alias of a long text", "config.yaml", long_alias, over_budget(long_alias)},
      {"aliases within the budget", "config.yaml", "d: &d {name: n}\nx: [" + Repeat("*d, ", 99) + "*d]\n", ""},
      // Size.
      {"YAML over 1 MiB", "config.yaml", "name: " + std::string(tesmar::kMaxDocumentBytes, 'x'),
       utils::Sprintf("namespace config.yaml: YAML document of %d bytes is larger than the limit of 1048576 bytes",
                      tesmar::kMaxDocumentBytes + 6)},
      {"JSON over 1 MiB", "config.json", R"({"name":")" + std::string(tesmar::kMaxDocumentBytes, 'x') + R"("})",
       utils::Sprintf("namespace config.json: JSON document of %d bytes is larger than the limit of 1048576 bytes",
                      tesmar::kMaxDocumentBytes + 11)},
      {"YAML at 1 MiB", "config.yaml", "name: " + std::string(tesmar::kMaxDocumentBytes - 6, 'x'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new target for each case, so a value decoded earlier can't carry over.
    Config out;
    utils::Status st = DecodeOne(c.ns, c.content, &out);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      continue;
    }
    EXPECT_EQ(st.message(), c.error);
    // rfind from position 0 is a prefix test. Messages about the document as a whole start with
    // "namespace " and must carry kInvalidArgument; errors about a field start with its quoted
    // name, and their code is not checked.
    if (c.error.rfind("namespace ", 0) == 0) {
      EXPECT_EQ(st.code(), utils::Code::kInvalidArgument);
    }
  }
}

TEST(HostileDocumentTest, LongScalarsAreTypedInOnePass) {
  // About a million characters. A scanner that started again at each character would need on the
  // order of 10^12 steps, so a return to quadratic work shows as a test that hardly ends. Calling
  // the resolver directly keeps the document size limit out of the way.
  const size_t n = 1 << 20;
  struct Case {
    std::string text;
    json::value_t type;
  };
  // Decimal digits beyond 64 bits become a float, but hex and binary ones stay text. Underscores
  // are passed over between digits, so "0", a million underscores and "7" is still an integer,
  // whereas a dot followed by underscores has no digit and is text.
  const Case cases[] = {
      {std::string(n, '9'), json::value_t::number_float},
      {"-" + std::string(n, '9'), json::value_t::number_float},
      {"1." + std::string(n, '5'), json::value_t::number_float},
      {"1" + std::string(n, '_') + "e5", json::value_t::number_float},
      {"." + std::string(n, '_'), json::value_t::string},
      {"0x" + std::string(n, 'f'), json::value_t::string},   // too large for 64 bits
      {"0b" + std::string(n, '1'), json::value_t::string},
      {"0" + std::string(n, '_') + "7", json::value_t::number_integer},
      {std::string(n, '1') + "x", json::value_t::string},
      {"+" + std::string(n, '.'), json::value_t::string},
  };
  for (const Case& c : cases) {
    // Only the first eight characters, so that a failure doesn't print a megabyte.
    SCOPED_TRACE(c.text.substr(0, 8));
    EXPECT_EQ(tesmar::ResolvePlainScalar(c.text).type(), c.type);
  }
}

class HostileBackupTest : public ::testing::Test {
 protected:
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before a test reads it. Opening it also truncates what an earlier case left.
  static void Write(const std::string& bytes) { std::ofstream(".app_default", std::ios::binary) << bytes; }
  // The error of reading the backup, and of loading it into a cache.
  static std::string ReadError() {
    // Both ways in are checked: the direct read and the load into a cache, which must fail too and
    // leave the cache empty. Only the message of the direct read is returned.
    auto back = tesmar::ReadBackup(".app_default");
    EXPECT_FALSE(back.ok());
    tesmar::namespaceCache caches;
    EXPECT_FALSE(caches.load(".app_default").ok());
    EXPECT_TRUE(caches.dump().empty());
    return back.status().message();
  }
  // Gives each test its own working directory, which is why the relative name .app_default can't
  // clash between tests.
  tesmar_test::ScopedWorkDir dir_;
};

TEST_F(HostileBackupTest, GarbageGivesAClearError) {
  const std::string kPrefix = "backup file .app_default is corrupt: ";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const std::string app = "\x81\xa1x";  // {"x": ...
  // Positions in the messages are where reading stood after the header. The prefix app takes 3
  // bytes and a 32-bit map or text header 5, so the map of keys is reported at byte 8. A long key
  // comes after one more map byte, 3 + 1 + 5 = 9, and a long value after the two-byte key as well,
  // 11. Claimed sizes must be compared with the bytes left before anything is reserved for them.
  // Strings holding zero bytes are given an explicit length, or they would end at the first one.
  const Case cases[] = {
      {"a million nested lists", Repeat("\x91", 1000000), "not a map of namespaces"},
      {"a million nested lists as a namespace", app + Repeat("\x91", 1000000), "namespace x is not a map"},
      {"a million nested maps as a value", app + "\x81\xa1k" + Repeat("\x81\xa1k", 1000000),
       "value of k in namespace x is not text"},
      {"4 billion namespaces", "\xdf\xff\xff\xff\xff\xa1x\x80",
       "map of 4294967295 entries at byte 5 is longer than the file"},
      {"4 billion keys", app + "\xdf\xff\xff\xff\xff", "map of 4294967295 entries at byte 8 is longer than the file"},
      {"4 GB key", app + "\x81\xdb\xff\xff\xff\xff" + "k", "truncated at byte 9"},
      {"4 GB value", app + "\x81\xa1k\xdb\xff\xff\xff\xff" + "v", "truncated at byte 11"},
      {"key that is a number", app + "\x81\x01\xa1v", "a key in namespace x is not text"},
      {"namespace name that is binary", std::string("\x81\xc4\x01x\x80", 5), "a namespace name is not text"},
      {"bytes after the content", app + std::string("\x80\x00\x00", 3), "2 bytes after the end of the content"},
      {"empty", "", "truncated at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.bytes);
    EXPECT_EQ(ReadError(), kPrefix + c.error);
  }
}

TEST_F(HostileBackupTest, OversizedOrSpecialFilesAreNotRead) {
  // Sparse: nothing of it is read.
  int fd = ::open(".app_default", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // One byte over the limit, so the size alone has to cause the refusal.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tesmar::kMaxBackupBytes) + 1), 0);
  ::close(fd);
  EXPECT_EQ(ReadError(), "backup file .app_default is corrupt: larger than the limit of 16777216 bytes");

  // Endless or blocking files in its place.
  std::filesystem::remove(".app_default");
  // The link leads to a device that never reports an end, so the check has to look at the target
  // and not wait for the end of the data. The earlier file is removed first because a link can't
  // be created over an existing name.
  std::filesystem::create_symlink("/dev/zero", ".app_default");
  EXPECT_EQ(ReadError(), "backup file .app_default is corrupt: not a regular file");
  std::filesystem::remove(".app_default");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo(".app_default", 0600), 0);
  EXPECT_EQ(ReadError(), "backup file .app_default is corrupt: not a regular file");
}

TEST_F(HostileBackupTest, ContentTooLargeForABackupIsNotWritten) {
  // A small valid backup goes first, to show below that a refused write leaves the earlier content
  // in place.
  ASSERT_TRUE(tesmar::WriteBackup(".app_default", {{"application", {{"a", "1"}}}}).ok());
  // The value alone fills the whole limit, so the names and headers around it push the encoded
  // content over.
  tesmar::NamespaceSnapshot big{{"application", {{"a", std::string(tesmar::kMaxBackupBytes, 'x')}}}};
  utils::Status st = tesmar::WriteBackup(".app_default", big);
  EXPECT_EQ(st.code(), utils::Code::kInvalidArgument);
  auto back = tesmar::ReadBackup(".app_default");
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ((*back)["application"]["a"], "1");
  int files = 0;
  // Adds one for each regular file. A temporary file left by the refused write would make it two.
  for (const auto& e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// The second x replaces the first as a whole rather than merging with it, so k is gone, and within
// it the later j wins. The literal is split after some escapes because a following digit would be
// read as part of the hex escape.
TEST_F(HostileBackupTest, RepeatedNamesAndKeysKeepTheLastAsBefore) {
  // {"x": {"k": "1"}, "x": {"j": "2", "j": "3"}}
  Write("\x82\xa1x\x81\xa1k\xa1" "1\xa1x\x82\xa1j\xa1" "2\xa1j\xa1" "3");
  auto back = tesmar::ReadBackup(".app_default");
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, (tesmar::NamespaceSnapshot{{"x", {{"j", "3"}}}}));
}

}  // namespace
