/*
 * Describes the kafka configuration to the field table and judges the client settings a user may
 * add. Setting names are lowercased and trimmed before they are tested, so the secret check and
 * the refusal check treat " SASL.Password " and "sasl.password" alike. Refusals are reported as
 * text, with an empty string meaning accepted, while building the client configuration hands back
 * null and a reason. Apart from constant tables nothing is shared between calls, and building a
 * client configuration does not itself run the refusal check, so a caller has to ask for it
 * separately.
 */
#include "kafka/config.h"

#include <algorithm>
#include <cctype>

#include <librdkafka/rdkafka.h>

namespace kafka {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The inner cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so it must not outlive that text. Input of nothing
// but spaces gives an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Settings that carry a secret though their name does not say so.
constexpr std::string_view kSecretSettings[] = {
    "sasl.password", "ssl.key.password", "ssl.keystore.password",
    "ssl.key.pem",              // the private key itself
    "sasl.oauthbearer.config",  // may hold a client secret
};

// Settings the runner's correctness rests on, with the reason the error gives.
struct Refused {
  // Compared with an already lowercased and trimmed name, so an entry with a capital letter would
  // never match.
  std::string_view key;
  std::string_view why;
};
constexpr Refused kRefused[] = {
    {"bootstrap.servers", "set by kafka.brokers"},
    {"metadata.broker.list", "set by kafka.brokers"},
    {"group.id", "set by kafka.groupid"},
    {"enable.auto.offset.store", "the runner stores a position only once its message is done with"},
    {"enable.auto.commit", "the client commits the stored positions in the background"},
    {"auto.commit.enable", "the client commits the stored positions in the background"},
    {"offset.store.method", "positions are committed to the group's brokers"},
    {"auto.offset.reset", "a partition the group never committed starts at its oldest message, so none is passed over"},
    {"enable.partition.eof", "the member's loop waits for messages, not for the end of a partition"},
    {"enabled_events", "the runner's callbacks serve the client's events"},
};

}  // namespace

const utils::FieldTable<Config>& Config::Fields() {
  // Built on the first call and shared by later ones; the language makes that first initialization
  // thread-safe.
  static const utils::FieldTable<Config> table{
      "kafka.Config",
      {
          utils::Field("Brokers", &Config::Brokers, {{"yaml", "brokers"}, {"json", "brokers"}}),
          utils::Field("GroupID", &Config::GroupID, {{"yaml", "groupid"}, {"json", "groupid"}}),
          utils::Field("Topic", &Config::Topic, {{"yaml", "topic"}, {"json", "topic"}}),
          utils::Field("Properties", &Config::Properties,
                       {{"yaml", "properties"}, {"json", "properties"}, {"secret_keys", "kafka"}}),
          utils::Field("DeadLetterTopic", &Config::DeadLetterTopic,
                       {{"yaml", "dead_letter_topic"}, {"json", "dead_letter_topic"}}),
          utils::Field("InstanceID", &Config::InstanceID, {{"yaml", "instance_id"}, {"json", "instance_id"}}),
      }};
  return table;
}

bool IsSecretSetting(std::string_view key) {
  const std::string k = lower(trimmed(key));
  // The suffix test also covers names missing from the table, so a setting ending in "password" or
  // "secret" is masked without being listed.
  if (k.ends_with("password") || k.ends_with("secret")) return true;
  return std::find(std::begin(kSecretSettings), std::end(kSecretSettings), k) != std::end(kSecretSettings);
}

std::map<std::string, std::string> MaskSecretSettings(const std::map<std::string, std::string>& settings,
                                                      std::string_view mask) {
  std::map<std::string, std::string> out = settings;
  for (auto& [k, v] : out) {
    // Only the value changes; the key keeps its spelling, and an empty secret is replaced by the
    // mask too.
    if (IsSecretSetting(k)) v.assign(mask);
  }
  return out;
}

std::string MemberInstanceID(const std::string& instance, int member, int members) {
  if (instance.empty()) return {};
  // With "app", one member stays "app" while three become "app-0", "app-1" and "app-2". Going from
  // one member to several therefore changes the first one's id as well.
  if (members <= 1) return instance;
  return instance + "-" + std::to_string(member);
}

std::string RefusedSetting(std::string_view key, std::string_view value) {
  const std::string k = lower(trimmed(key));
  for (const Refused& r : kRefused) {
    if (k == r.key) return "kafka.properties: " + std::string(key) + " cannot be overridden: " + std::string(r.why);
  }
  if (k == "auto.commit.interval.ms") {
    // Any period keeps the positions right; 0 would stop the periodic commits.
    std::string_view v = trimmed(value);
    // Digits only, with at least one that is not zero: " 5000 " and "007" pass, while "", "000",
    // "-5" and "1.5" are refused.
    bool positive = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                    v.find_first_not_of('0') != std::string_view::npos;
    if (!positive) {
      return "kafka.properties: auto.commit.interval.ms must be a positive number of milliseconds: "
             "0 would stop the periodic commits";
    }
  }
  if (k == "partition.assignment.strategy") {
    // The eager strategies give up and take whole assignments; the
    // cooperative one hands over only the partitions that move. The client
    // runs one protocol per group member, so the two kinds cannot be listed
    // together.
    std::string_view rest = value;
    int eager = 0, cooperative = 0;
    while (true) {
      size_t comma = rest.find(',');
      // Without a comma the count is npos and substr takes the whole rest. An empty value or a
      // trailing comma, as in "range,", yields an empty name, which is refused below.
      std::string name = lower(trimmed(rest.substr(0, comma)));
      if (name == "range" || name == "roundrobin") {
        ++eager;
      } else if (name == "cooperative-sticky") {
        ++cooperative;
      } else {
        return "kafka.properties: partition.assignment.strategy " + std::string(value) +
               " cannot be used: the strategies supported are range, roundrobin and cooperative-sticky";
      }
      // Must come before the removal: npos + 1 wraps to 0, so nothing would be removed and the
      // last name would be read forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // "range,roundrobin" counts 2 and 0 and passes; "range,cooperative-sticky" counts 1 and 1 and
    // is refused.
    if (eager > 0 && cooperative > 0) {
      return "kafka.properties: partition.assignment.strategy " + std::string(value) +
             " cannot be used: cooperative-sticky cannot be listed with an eager strategy (range, roundrobin)";
    }
  }
  return {};
}

rd_kafka_conf_t* NewClientConf(const std::map<std::string, std::string>& settings, std::string* why) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : settings) {
    // The map is walked in key order, so the reason given belongs to the first rejected key in
    // that order. An unknown name fails here just as a bad value does.
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      // On failure the half-filled configuration is freed here, leaving the caller nothing to
      // destroy. On success `why` is left untouched, so the null return is the signal to test.
      rd_kafka_conf_destroy(conf);
      *why = errstr;
      return nullptr;
    }
  }
  return conf;
}

}  // namespace kafka
