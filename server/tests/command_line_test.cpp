// The program's settings: defaults, TOML file, flags over the file.
#include <gtest/gtest.h>

#include <fstream>

#include "command_line.hpp"

namespace ty::server {
namespace {

// Turns literal argument lists and TOML snippets into ProgramSettings and compares the resulting
// fields. Command lines go through parse, which puts a program name in front so that a test lists
// just the arguments after it. TOML text goes straight to apply_toml, which writes into the
// settings object it is handed, so later calls on the same object build on earlier ones. Both
// signal refusal by a result that tests false, and parse also carries a message in error().
std::expected<ProgramSettings, std::string> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tessary-server");
  return parse_command_line(args);
}

TEST(CommandLine, DefaultsServeLocalhost8443) {
  auto settings = parse({});
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->mode, ProgramSettings::Mode::Serve);
  EXPECT_EQ(settings->server.listen_address, "127.0.0.1");
  EXPECT_EQ(settings->server.port, 8443);
  EXPECT_FALSE(settings->server.allow_requests_without_operator);
  EXPECT_TRUE(settings->server.pin_relay_threads);
  // The default is already true, so switching it off is what shows that the key is really read.
  auto unpinned = parse({"--set", "pin_relay_threads=false"});
  ASSERT_TRUE(unpinned) << unpinned.error();
  EXPECT_FALSE(unpinned->server.pin_relay_threads);
}

TEST(CommandLine, FlagsOverrideTheConfigFile) {
  // The process id keeps test processes running side by side from writing the same file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("ty-server-config-" + std::to_string(::getpid()) + ".toml");
  {
    // The enclosing braces close and flush the stream before the parser opens the path.
    std::ofstream file(path);
    file << "[server]\nlisten = \"[::1]:9000\"\ncert = \"a.crt\"\nkey = \"a.key\"\n"
            "database = \"a.db\"\nworkers = 3\nallow_requests_without_operator = true\n";
  }
  // --db stands before --config and --listen after it, yet both win over the file: precedence
  // doesn't depend on argument order.
  auto settings = parse({"--db", "b.db", "--config", path.c_str(), "--listen", "localhost:0"});
  // Removed before the first assertion, since a failing ASSERT leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->server.listen_address, "localhost");
  // Address and port are replaced together: nothing of the file's [::1]:9000 remains, and port 0
  // is accepted.
  EXPECT_EQ(settings->server.port, 0);
  EXPECT_EQ(settings->server.cert_path, "a.crt");
  EXPECT_EQ(settings->server.key_path, "a.key");
  EXPECT_EQ(settings->server.db_path, "b.db");
  EXPECT_EQ(settings->server.worker_threads, 3U);
  EXPECT_TRUE(settings->server.allow_requests_without_operator);
}

TEST(CommandLine, AddOperatorTakesAName) {
  auto settings = parse({"add-operator", "ayse", "--db", "x.db"});
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->mode, ProgramSettings::Mode::AddOperator);
  EXPECT_EQ(settings->operator_name, "ayse");
  EXPECT_EQ(settings->server.db_path, "x.db");
  EXPECT_FALSE(parse({"add-operator"}));
}

TEST(CommandLine, RefusedSettings) {
  // In order: no port, a port above 65535, zero workers, a flag without its value, an unknown
  // flag, and a config file that doesn't exist.
  const std::vector<std::vector<const char*>> bad = {
      {"--listen", "nohost"}, {"--listen", "127.0.0.1:70000"},     {"--workers", "0"}, {"--db"},
      {"--frobnicate", "1"},  {"--config", "/nonexistent/x.toml"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parse(args)) << args[0];

  ProgramSettings settings;
  // Values of the wrong type are refused, not converted: "4" is no number and 1 is no boolean. A
  // repeated key and a server entry that isn't a table fail too.
  for (const char* toml :
       {"[server]\nworkers = \"4\"\n", "[server]\nlisten = 5\n",
        "[server]\nallow_requests_without_operator = 1\n", "[server]\npin_relay_threads = \"no\"\n",
        "[server]\nkey = \"a\"\nkey = \"b\"\n", "server = 3\n"}) {
    EXPECT_FALSE(apply_toml(toml, "test.toml", settings)) << toml;
  }
}

TEST(CommandLine, LimitsComeFromTheFileAndFromSetFlagsOverIt) {
  ProgramSettings settings;
  ASSERT_TRUE(
      apply_toml("[server]\nhttps_max_connections_per_address = 16\nscrypt_log2_n = 12\n"
                 "reply_timeout_seconds = 7\ndevice_retention_days = 30\n",
                 "t.toml", settings));
  EXPECT_EQ(settings.server.connections.https.per_address, 16u);
  EXPECT_EQ(settings.server.scrypt_log2_n, 12u);
  EXPECT_EQ(settings.server.connections.reply_timeout, std::chrono::seconds(7));
  EXPECT_EQ(settings.server.device_retention, std::chrono::days(30));

  // Zero is a valid queue length here, while https_max_connections=0 is refused below.
  auto flagged = parse({"--set", "tcp_relay_max_connections=50", "--set", "login_hash_queue=0"});
  ASSERT_TRUE(flagged) << flagged.error();
  EXPECT_EQ(flagged->server.connections.tcp_relay.total, 50u);
  EXPECT_EQ(flagged->server.login_hash_queue, 0u);
  EXPECT_EQ(flagged->server.scrypt_log2_n, kDefaultScryptLog2N);  // untouched defaults stay

  // The per-address request budget: a number of either kind, from the file, --set or its flag.
  ASSERT_TRUE(
      apply_toml("[server]\nrequests_per_second_per_address = 2.5\n"
                 "request_burst_per_address = 40\n",
                 "t.toml", settings));
  // Exact comparison is fine because 2.5 and 40 have exact binary representations.
  EXPECT_EQ(settings.server.rate_limit.per_second, 2.5);
  EXPECT_EQ(settings.server.rate_limit.burst, 40.0);
  EXPECT_EQ(parse({})->server.rate_limit.per_second, RateLimit{}.per_second);
  // --set gives the burst 9 and --rate-limit 20 names just the rate, so the result is 20 per
  // second with burst 9.
  auto rated = parse({"--set", "request_burst_per_address=9", "--rate-limit", "20"});
  ASSERT_TRUE(rated) << rated.error();
  EXPECT_EQ(rated->server.rate_limit.per_second, 20.0);
  EXPECT_EQ(rated->server.rate_limit.burst, 9.0);  // the flag without a burst keeps it
  EXPECT_EQ(parse({"--rate-limit", "0.5:3"})->server.rate_limit.burst, 3.0);

  // A burst of 0.5 is refused although a rate of 0.5 passes above. A key holding brackets and a
  // line break must not be taken as further TOML, and a misspelt key is an error, not ignored.
  for (std::vector<const char*> bad : {std::vector<const char*>{"--set", "scrypt_log2_n=9"},
                                       {"--rate-limit", "0"},
                                       {"--rate-limit", "5:0.5"},
                                       {"--rate-limit", "fast"},
                                       {"--rate-limit", "5:"},
                                       {"--set", "requests_per_second_per_address=-1"},
                                       {"--set", "request_burst_per_address=\"9\""},
                                       {"--set", "https_max_connections=0"},
                                       {"--set", "https_max_connections"},
                                       {"--set", "x]\n[other=1"},
                                       {"--set", "https_max_conections=5"},
                                       {"--set", "login_hash_threads=\"two\""}}) {
    EXPECT_FALSE(parse(bad)) << bad[1];
  }
}

}  // namespace
}  // namespace ty::server
