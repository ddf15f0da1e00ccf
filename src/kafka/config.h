#pragma once

// The consumer section of the service configuration (key "kafka"): where the
// group members bootstrap from, which group they join and what they read.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/fields.h"

struct rd_kafka_conf_s;

namespace kafka {

struct Config {
  std::vector<std::string> Brokers;  // host:port addresses to bootstrap from
  std::string GroupID;               // consumer group; also the tag of the group's log lines
  std::vector<std::string> Topic;    // full topic names (prefix included)
  // Client settings (librdkafka property names) put over the service's own:
  // security, client.id and the like. Secret values are masked wherever the
  // settings are shown; the settings the runner depends on are refused.
  std::map<std::string, std::string> Properties;
  // Where a message the handler gave up on is written, with its origin and
  // the error (dead_letter.h); empty: nowhere, it is passed over or marked as
  // the handler said.
  std::string DeadLetterTopic;
  // Static membership: the group.instance.id of this process's members
  // (member i of n > 1 gets "ID-i", see MemberInstanceID; a
  // group.instance.id among the properties serves when this is empty). A member that
  // comes back under its id within the session time-out gets its partitions
  // back without a rebalance. Empty: dynamic members. Must differ between
  // processes: the broker fences the older of two members sharing one.
  std::string InstanceID;

  static const utils::FieldTable<Config>& Fields();  // tags "yaml" and "json"

  // Field values in declaration order, for the "%v" rendering. Properties
  // stay out: they may hold secrets.
  auto FieldValues() const { return std::tie(Brokers, GroupID, Topic); }
};

// The group.instance.id of member `member` (from 0) of `members` in this
// process: `instance` itself for a single member, "instance-member" for
// several; empty when `instance` is.
std::string MemberInstanceID(const std::string& instance, int member, int members);

// Whether the value of client setting `key` is a secret: masked in every
// rendering of the settings (the configuration dump, the error of a rejected
// setting).
bool IsSecretSetting(std::string_view key);

// The settings with the value of every secret one replaced by `mask`.
std::map<std::string, std::string> MaskSecretSettings(const std::map<std::string, std::string>& settings,
                                                      std::string_view mask);

// Why the service refuses `value` for client setting `key` from the
// configuration; empty when it takes it.
std::string RefusedSetting(std::string_view key, std::string_view value);

// A client configuration with every one of `settings` set, or null with the
// client's reason for the first it rejects in `why`. The caller owns it (and
// destroys it unless a client takes it).
rd_kafka_conf_s* NewClientConf(const std::map<std::string, std::string>& settings, std::string* why);

}  // namespace kafka
