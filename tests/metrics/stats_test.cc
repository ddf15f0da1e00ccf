// The lag of each partition from the client's statistics: a text of the
// shape librdkafka writes, and texts that are not, none of which may crash
// the reader or bring a partition in with a value it did not give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/stats.h"

namespace {

using metrics::ConsumerLags;
using metrics::PartitionLag;

// The lists are compared in order, so the reader has to give topics by name: "enterexit" comes
// first although the text has "login" first. The entry under "brokers" names a topic and a
// partition but carries no lag, and must add nothing.
TEST(ConsumerLagsTest, ReadsEveryTopicsPartitionsWithAKnownLag) {
  // Abridged from a consumer's statistics: brokers and most fields left out.
  const std::string json = R"({
    "name": "rdkafka#consumer-1", "type": "consumer", "ts": 123,
    "brokers": {"127.0.0.1:9092/1": {"name": "x", "toppars": {"login-0": {"topic": "login", "partition": 0}}}},
    "topics": {
      "login": {"topic": "login", "partitions": {
        "0": {"partition": 0, "fetch_state": "active", "consumer_lag": 7, "committed_offset": 3},
        "1": {"partition": 1, "fetch_state": "active", "consumer_lag": 0},
        "2": {"partition": 2, "fetch_state": "none", "consumer_lag": -1},
        "-1": {"partition": -1, "consumer_lag": -1}}},
      "enterexit": {"topic": "enterexit", "partitions": {
        "3": {"partition": 3, "consumer_lag": 9223372036854775807}}}
    },
    "cgrp": {"state": "up"}
  })";
  // Partition 2 and the one numbered -1 have a lag of -1 and no offsets to work one out from, so
  // neither may show up. Partition 1's lag of 0 is a known value and must stay.
  std::vector<PartitionLag> got = ConsumerLags(json);
  // 9223372036854775807 is the largest int64 and must arrive exact; a detour through a double
  // would round it up to 2^63.
  std::vector<PartitionLag> want{{"enterexit", 3, 9223372036854775807}, {"login", 0, 7}, {"login", 1, 0}};
  EXPECT_EQ(got, want);
}

// Partition 0 gives 9 - 3 = 6, since ls_offset goes ahead of hi_offset. Partition 1 has ls_offset
// -1, so hi_offset serves: 4 - 0 = 4. Partition 4 is empty and still listed, with 0. Partition 7
// brings its own lag of 2, which wins over the 8 its offsets would give; the last field is true
// just for lags worked out from the low watermark.
TEST(ConsumerLagsTest, APartitionWithoutACommitRunsFromItsLowWatermark) {
  // consumer_lag -1: nothing committed; the end is ls_offset (what a
  // read_committed member can read), else hi_offset.
  const std::string json = R"({"topics": {"login": {"partitions": {
      "0": {"partition": 0, "consumer_lag": -1, "lo_offset": 3, "hi_offset": 10, "ls_offset": 9},
      "1": {"partition": 1, "consumer_lag": -1, "lo_offset": 0, "hi_offset": 4, "ls_offset": -1},
      "2": {"partition": 2, "consumer_lag": -1, "lo_offset": -1, "hi_offset": 4, "ls_offset": 4},
      "3": {"partition": 3, "consumer_lag": -1, "lo_offset": 5, "hi_offset": 4, "ls_offset": 4},
      "4": {"partition": 4, "consumer_lag": -1, "lo_offset": 0, "hi_offset": 0, "ls_offset": 0},
      "5": {"partition": 5, "consumer_lag": -2, "lo_offset": 0, "hi_offset": 8, "ls_offset": 8},
      "6": {"partition": 6, "consumer_lag": -1, "lo_offset": "0", "hi_offset": 8},
      "7": {"partition": 7, "consumer_lag": 2, "lo_offset": 0, "hi_offset": 8, "ls_offset": 8}}}}})";
  // 2: the low watermark is not known yet; 3: a low watermark past the end;
  // 5: not a value the client writes; 6: not a number. All left out.
  std::vector<PartitionLag> want{{"login", 0, 6, true}, {"login", 1, 4, true}, {"login", 4, 0, true},
                                 {"login", 7, 2, false}};
  // The whole list is compared, so a partition wrongly let in fails the test just as a missing one
  // does.
  EXPECT_EQ(ConsumerLags(json), want);
}

TEST(ConsumerLagsTest, HostileTextsGiveNothingOrOnlyTheSoundPartitions) {
  // Opening brackets with no end: a parser that recurses once per level would need 100000 stack
  // frames here, so the reader has to stop at a depth limit first.
  const std::string deep(100000, '[');
  // The same for objects, where each level is the value of a key, 50000 deep; a limit kept for
  // arrays alone would not catch it.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{\"a\":";
    return s;
  }();
  // The name is printed when a case fails; an empty want means the text must yield no partition.
  struct Case {
    const char* name;
    std::string json;
    std::vector<PartitionLag> want;
  };
  // The number cases sit just past a limit: 9223372036854775808 is one more than the largest
  // int64, 2147483648 one more than the largest int32. In the last case the string holds 100
  // brackets and ends in an escaped quote, so a depth count has to follow escapes to know where
  // the string closes.
  const std::vector<Case> cases{
      {"empty", "", {}},
      {"not json", "statistics", {}},
      {"truncated", R"({"topics": {"login": {"partitions": {"0": {"partition": 0, "consumer_lag": 5)", {}},
      {"not an object", "[1, 2, 3]", {}},
      {"null", "null", {}},
      {"no topics", R"({"type": "consumer"})", {}},
      {"topics not an object", R"({"topics": [{"topic": "login"}]})", {}},
      {"topic not an object", R"({"topics": {"login": 5}})", {}},
      {"empty topic name", R"({"topics": {"": {"partitions": {"0": {"partition": 0, "consumer_lag": 1}}}}})", {}},
      {"partitions not an object", R"({"topics": {"login": {"partitions": "0"}}})", {}},
      {"partition not an object", R"({"topics": {"login": {"partitions": {"0": [0, 1]}}}})", {}},
      {"missing lag", R"({"topics": {"login": {"partitions": {"0": {"partition": 0}}}}})", {}},
      {"missing partition", R"({"topics": {"login": {"partitions": {"0": {"consumer_lag": 4}}}}})", {}},
      {"lag as text", R"({"topics": {"login": {"partitions": {"0": {"partition": 0, "consumer_lag": "4"}}}}})", {}},
      {"lag fractional", R"({"topics": {"login": {"partitions": {"0": {"partition": 0, "consumer_lag": 4.5}}}}})",
       {}},
      {"lag beyond int64",
       R"({"topics": {"login": {"partitions": {"0": {"partition": 0, "consumer_lag": 9223372036854775808}}}}})", {}},
      {"lag beyond uint64",
       R"({"topics": {"login": {"partitions": {"0": {"partition": 0, "consumer_lag": 1e400}}}}})", {}},
      {"huge digits",
       R"({"topics": {"login": {"partitions": {"0": {"partition": 0, "consumer_lag": )" + std::string(5000, '9') +
           "}}}}}",
       {}},
      {"partition beyond int32",
       R"({"topics": {"login": {"partitions": {"0": {"partition": 2147483648, "consumer_lag": 1}}}}})", {}},
      {"partition negative", R"({"topics": {"login": {"partitions": {"0": {"partition": -2, "consumer_lag": 1}}}}})",
       {}},
      {"partition as bool", R"({"topics": {"login": {"partitions": {"0": {"partition": true, "consumer_lag": 1}}}}})",
       {}},
      {"nested deeper than the limit", deep, {}},
      {"objects nested deeper than the limit", deep_objects, {}},
      {"one sound partition among broken ones",
       R"({"topics": {"login": {"partitions": {"0": {"partition": 0, "consumer_lag": null},
           "1": {"partition": 1, "consumer_lag": 2}, "2": {"partition": {}, "consumer_lag": 3}}}}})",
       {{"login", 1, 2}}},
      {"brackets inside strings do not count as nesting",
       R"({"name": ")" + std::string(100, '[') + R"(\"", "topics": {"t": {"partitions": {"0": {"partition": 0, "consumer_lag": 1}}}}})",
       {{"t", 0, 1}}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows each case that differs.
  for (const Case& c : cases) {
    EXPECT_EQ(ConsumerLags(c.json), c.want) << c.name;
  }
}

}  // namespace
