// The composition of the network script's calls.
#include <gtest/gtest.h>

#include "platform/windows/linux_testable/network_script.hpp"

namespace {

using namespace t31::platform;

// In single quotes PowerShell expands nothing, so only quote characters need care, and each is
// doubled. For example, two quotes become four, and with the enclosing pair the result has six.
// Dollar signs, backticks and double quotes pass unchanged.
TEST(NetworkScript, QuoteKeepsEveryTextLiteral) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"T31", "'T31'"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"a\u2019b\u2018c", "'a\u2019\u2019b\u2018\u2018c'"},  // PowerShell ends strings at these too
      {"$(x) `n \"", "'$(x) `n \"'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote(text), quoted) << text;
}

// Checks the script text alone, without running PowerShell. The routes script comes first because
// it defines the functions that the last line calls.
TEST(NetworkScript, SetUpAndCleanUpComposition) {
  const std::string setup = setupScript("VPN 'T31'", {"203.0.113.7/32", "198.51.100.9/32"});
  // The prefixes become a PowerShell array of quoted strings, and the adapter name has its own
  // quotes doubled.
  EXPECT_EQ(setup, std::string(windowsRoutes) +
                       "\nInitialize-T31Network 'VPN ''T31''' @('203.0.113.7/32','198.51.100.9/32')");
  // The journal argument appears only when a path is given, and the path is quoted like any other
  // text.
  EXPECT_EQ(setupScript("T31", {"203.0.113.7/32"}, "C:\\ProgramData\\T31's\\network.journal"),
            std::string(windowsRoutes) +
                "\nInitialize-T31Network 'T31' @('203.0.113.7/32') -JournalPath 'C:\\ProgramData\\T31''s\\network.journal'");

  // The record travels as Base64, whose alphabet has no quote characters. The quote inside this
  // record's GUID therefore needs no doubling and cannot end the string early.
  const std::string cleanup = cleanupScript(R"({"Index":7,"Guid":"{a'b}"})");
  EXPECT_EQ(cleanup, std::string(windowsRoutes) +
                         "\n$state=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String("
                         "'eyJJbmRleCI6NywiR3VpZCI6InthJ2J9In0=')) | ConvertFrom-Json; Restore-T31Network $state");

  // The whole script is one argument, the last. Its prefix turns errors into terminating ones,
  // silences progress output and sets UTF-8 output, so that callers can read the output as it is.
  const auto args = psArguments("Get-Date");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-Command");
  EXPECT_EQ(args[3],
            "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'; "
            "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new(); Get-Date");
}

}  // namespace

// ---- the network script under PowerShell 7, with the Windows cmdlets replaced by the doubles of
// netconfig_fakes.ps1 over a model machine ------------------------------------------------------

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

namespace bj = boost::json;

// Looks in the tools folder under HOME first, then in the folders of PATH in their order, and
// returns the first executable found. An empty result means there is none, and the fixture then
// skips.
std::string pwshPath() {
  std::vector<std::string> candidates;
  if (const char* home = std::getenv("HOME")) candidates.push_back(std::string(home) + "/.dotnet/tools/pwsh");
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) candidates.push_back(dir + "/pwsh");
  }
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return {};
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The machine: an Ethernet and a Wi-Fi uplink and the VPN adapter "T31 'VPN' ’x". Wi-Fi wins
// the gateway choice only by the sum of route and interface metric; the on-link default route
// and the one on the VPN adapter never qualify.
constexpr const char* kAdapterName = "T31 'VPN' \u2019x";
// Returns a new copy on each call, so a test can change it freely. The sums of route and interface
// metric are 5 + 50 = 55 for Ethernet and 10 + 5 = 15 for Wi-Fi, although Ethernet has the lower
// route metric. The VPN adapter's own route would win with 0 + 5 = 5 if it counted. Inside the raw
// string the escape in the adapter name is decoded by the JSON parser, which gives the same name
// as kAdapterName.
bj::object machine() {
  return bj::parse(R"({
    "Adapters": [
      {"Name": "Ethernet", "InterfaceIndex": 3, "InterfaceGuid": "{P3}", "Dhcp": "Enabled", "InterfaceMetric": 50},
      {"Name": "Wi-Fi", "InterfaceIndex": 4, "InterfaceGuid": "{P4}", "Dhcp": "Enabled", "InterfaceMetric": 5},
      {"Name": "T31 'VPN' \u2019x", "InterfaceIndex": 12, "InterfaceGuid": "{T12}", "Dhcp": "Enabled", "InterfaceMetric": 5}],
    "Routes": [
      {"DestinationPrefix": "0.0.0.0/0", "InterfaceIndex": 3, "NextHop": "192.168.1.1", "RouteMetric": 5},
      {"DestinationPrefix": "0.0.0.0/0", "InterfaceIndex": 4, "NextHop": "10.0.0.1", "RouteMetric": 10},
      {"DestinationPrefix": "0.0.0.0/0", "InterfaceIndex": 3, "NextHop": "0.0.0.0", "RouteMetric": 0},
      {"DestinationPrefix": "0.0.0.0/0", "InterfaceIndex": 12, "NextHop": "198.18.0.2", "RouteMetric": 0}],
    "Addresses": [{"InterfaceIndex": 3, "IPAddress": "192.168.1.20", "PrefixLength": 24, "AddressState": 4}],
    "Dns": [
      {"InterfaceIndex": 12, "AddressFamily": "IPv4", "ServerAddresses": ["192.168.1.53"]},
      {"InterfaceIndex": 12, "AddressFamily": "IPv6", "ServerAddresses": []}],
    "Nrpt": [], "NewAddressState": 4, "CacheFlushes": 0, "Fail": []
  })").as_object();
}

// What the network script may change; equal before and after means nothing was left behind.
std::string network(const bj::object& m) {
  // Leaves out the cache counter and the settings that steer the doubles, which may differ between
  // runs. The arrays are compared in order, so an entry that is removed and added again at another
  // position counts as a change.
  bj::object o;
  for (const char* key : {"Adapters", "Routes", "Addresses", "Dns", "Nrpt"}) o[key] = m.at(key);
  return bj::serialize(o);
}

// The outcome of one PowerShell process: its exit status, its two output streams and the model
// machine as it stood afterwards.
struct PsRun {
  int status = -1;
  std::string out, err;
  bj::object model;
};

// Runs the network script in a real PowerShell against a model machine kept in a JSON file. run()
// writes the model, starts the process and reads the changed model back. A test hands that model
// to the next run(), so a set-up and its later cleanup see the same machine although they are
// separate processes.
class NetworkScriptPs : public ::testing::Test {
 protected:
  void SetUp() override {
    pwsh_ = pwshPath();
    if (pwsh_.empty()) T31_SKIP_WITHOUT("pwsh", "pwsh not found (neither ~/.dotnet/tools/pwsh nor on PATH)");
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / ("t31ps" + std::to_string(::getpid()) + "x" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The folder name is still empty when SetUp skipped, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Runs `script` the way psOutput does (prefix, -Command), after the doubles.
  PsRun run(const bj::object& model, const std::string& script) {
    const std::string path = (dir_ / "machine.json").string();
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the process starts.
    std::ofstream(path) << bj::serialize(model);
    // The doubles come first in the same command, so they are defined by the time the script calls
    // them.
    auto args = t31::platform::psArguments(readFile(T31_NETWORK_FAKES) + "\n" + script);
    args.insert(args.begin(), pwsh_);
    t31::test::ProcessOptions opt;
    // The runtime's and PowerShell's pipes and sockets go to the test's folder: a PowerShell that
    // ends itself abruptly (the "Kill" doubles) cannot remove them.
    opt.env = {"T31_FAKE_NET=" + path, "NO_COLOR=1", "POWERSHELL_TELEMETRY_OPTOUT=1", "DOTNET_CLI_TELEMETRY_OPTOUT=1",
               "TMPDIR=" + dir_.string()};
    auto r = t31::test::RunProcess(args, opt);
    // The model is read back whatever the exit status was, because the tests of failures check
    // what a failed run left behind.
    return {r.status, r.out, r.err, bj::parse(readFile(path)).as_object()};
  }

  std::string pwsh_;
  std::filesystem::path dir_;
};

// The third entry repeats the first, and the records checked below must list that prefix once.
const std::vector<std::string> kPrefixes = {"203.0.113.7/32", "198.51.100.9/32", "203.0.113.7/32"};

TEST_F(NetworkScriptPs, SetUpRecordsEveryChangeAndCleanUpRestoresTheMachine) {
  const bj::object before = machine();
  auto setup = run(before, t31::platform::setupScript(kAdapterName, kPrefixes));
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  while (!setup.out.empty() && (setup.out.back() == '\n' || setup.out.back() == '\r')) setup.out.pop_back();
  // This works because no value in the record contains a space. The adapter name does, but it is
  // not part of the record.
  EXPECT_EQ(setup.out.find(' '), std::string::npos) << "compact JSON";
  const bj::object state = bj::parse(setup.out).as_object();

  const auto& nrpt = setup.model.at("Nrpt").as_array();
  ASSERT_EQ(nrpt.size(), 1u);
  // The name of the rule is chosen while the script runs, so the expected record below takes it
  // from the model. The check is then that the record names the rule that really exists.
  const std::string ruleName(nrpt[0].at("Name").as_string());
  // Both bypass routes must use interface 4 and its gateway, the choice with the sum of 15. The
  // four half routes sit on the adapter and leave the existing default routes alone. The empty
  // IPv6 server list is recorded too, as a value to go back to.
  EXPECT_EQ(bj::serialize(state),
            bj::serialize(bj::parse(
                R"({"Index":12,"Guid":"{T12}","Routes":[)"
                R"({"Prefix":"203.0.113.7/32","Index":4,"Guid":"{P4}","Gateway":"10.0.0.1","Metric":4276},)"
                R"({"Prefix":"198.51.100.9/32","Index":4,"Guid":"{P4}","Gateway":"10.0.0.1","Metric":4276},)"
                R"({"Prefix":"0.0.0.0/1","Index":12,"Guid":"{T12}","Gateway":"0.0.0.0","Metric":1},)"
                R"({"Prefix":"128.0.0.0/1","Index":12,"Guid":"{T12}","Gateway":"0.0.0.0","Metric":1},)"
                R"({"Prefix":"::/1","Index":12,"Guid":"{T12}","Gateway":"::","Metric":1},)"
                R"({"Prefix":"8000::/1","Index":12,"Guid":"{T12}","Gateway":"::","Metric":1}],)"
                R"("Addresses":[{"Address":"198.18.0.1","Prefix":15},{"Address":"fd31:31::1","Prefix":64}],)"
                R"("NrptNames":[")" + ruleName + R"("],)"
                R"("Dns":[{"Family":"IPv4","Servers":["192.168.1.53"]},{"Family":"IPv6","Servers":[]}],)"
                R"("DnsChanged":true,"Dhcp":"Enabled","DhcpChanged":true})")));

  // The machine as the set-up left it.
  const std::string comment(nrpt[0].at("Comment").as_string());
  // The fixed text must be followed by exactly 36 more characters. Their content is not checked.
  EXPECT_EQ(comment.rfind("T31 managed VPN DNS ", 0), 0u);
  EXPECT_EQ(comment.size(), std::string("T31 managed VPN DNS ").size() + 36);
  EXPECT_EQ(nrpt[0].at("Namespace"), bj::value("."));
  EXPECT_EQ(bj::serialize(nrpt[0].at("NameServers")), R"(["1.1.1.1","8.8.8.8"])");
  // The IPv4 servers are replaced, and the IPv6 list stays empty.
  EXPECT_EQ(bj::serialize(setup.model.at("Dns")),
            R"([{"InterfaceIndex":12,"AddressFamily":"IPv4","ServerAddresses":["1.1.1.1","8.8.8.8"]},)"
            R"({"InterfaceIndex":12,"AddressFamily":"IPv6","ServerAddresses":[]}])");
  // Index 2 is the position of the VPN adapter in the array, not its interface index, which is 12.
  // The set-up turns DHCP off on it, so the cleanup has to turn it on again for the last
  // comparison to hold.
  EXPECT_EQ(setup.model.at("Adapters").at(2).at("Dhcp"), bj::value("Disabled"));
  EXPECT_EQ(setup.model.at("CacheFlushes"), bj::value(1));

  // Starts from the machine as the set-up left it, with the printed record as its only knowledge
  // of what was changed.
  auto cleanup = run(setup.model, t31::platform::cleanupScript(setup.out));
  EXPECT_EQ(cleanup.status, 0) << cleanup.out << cleanup.err;
  EXPECT_EQ(cleanup.out, "");
  EXPECT_EQ(network(cleanup.model), network(before));
}

TEST_F(NetworkScriptPs, WhatExistedBeforeIsNeitherRecordedNorRemoved) {
  bj::object before = machine();
  // Same destination, interface and gateway as the route the set-up would add, but with metric 99.
  // The route must count as present in spite of the different metric.
  before["Routes"].as_array().push_back(
      bj::parse(R"({"DestinationPrefix":"203.0.113.7/32","InterfaceIndex":4,"NextHop":"10.0.0.1","RouteMetric":99})"));
  before["Addresses"].as_array().push_back(
      bj::parse(R"({"InterfaceIndex":12,"IPAddress":"198.18.0.1","PrefixLength":15,"AddressState":4})"));

  auto setup = run(before, t31::platform::setupScript(kAdapterName, kPrefixes));
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  const bj::object state = bj::parse(setup.out).as_object();
  // Two distinct bypass prefixes and four half routes would be six. The route that was there
  // already is left out, which gives five and makes the second prefix the first entry.
  EXPECT_EQ(state.at("Routes").as_array().size(), 5u);
  EXPECT_EQ(state.at("Routes").at(0).at("Prefix"), bj::value("198.51.100.9/32"));
  EXPECT_EQ(bj::serialize(state.at("Addresses")), R"([{"Address":"fd31:31::1","Prefix":64}])");

  auto cleanup = run(setup.model, t31::platform::cleanupScript(setup.out));
  EXPECT_EQ(cleanup.status, 0) << cleanup.out << cleanup.err;
  EXPECT_EQ(network(cleanup.model), network(before));
}

// Each case changes the model so that the set-up fails at a different point, from a missing
// gateway to the very last route. The run must fail with the expected message and leave the
// machine as it was.
TEST_F(NetworkScriptPs, FailuresRollBackWhatWasDone) {
  struct Case {
    const char* name;
    std::function<void(bj::object&)> prepare;
    std::string message;
    // Used by the cases that name no call of their own. The two about address state pass one with
    // a shorter timeout.
    std::string call = t31::platform::setupScript(kAdapterName, kPrefixes);
  };
  // Written out by hand to add a timeout of one second, so that the case with the tentative
  // address ends soon. The name is already in its quoted form, with the straight and the curly
  // quote doubled.
  const std::string direct = std::string(t31::platform::windowsRoutes) +
                             "\nInitialize-T31Network 'T31 ''VPN'' \u2019\u2019x' @('203.0.113.7/32') -ReadyTimeoutSeconds 1";
  const std::vector<Case> cases = {
      {"address with another prefix length",
       [](bj::object& m) {
         m["Addresses"].as_array().push_back(
             bj::parse(R"({"InterfaceIndex":12,"IPAddress":"198.18.0.1","PrefixLength":24,"AddressState":4})"));
       },
       "Conflicting address prefix: 198.18.0.1"},
      {"no usable gateway",
       [](bj::object& m) {
         auto& routes = m["Routes"].as_array();
         // Removes the first two routes, the ones through Ethernet and Wi-Fi. What remains is the
         // route without a gateway and the one on the VPN adapter, and neither qualifies.
         routes.erase(routes.begin(), routes.begin() + 2);
       },
       "No usable IPv4 default gateway found."},
      {"late failure", [](bj::object& m) { m["Fail"] = bj::parse(R"(["New-NetRoute 8000::/1"])"); },
       "injected failure: New-NetRoute 8000::/1"},
      {"address stays tentative", [](bj::object& m) { m["NewAddressState"] = 1; },
       "VPN addresses did not become ready within 1 seconds.", direct},
      {"duplicate address", [](bj::object& m) { m["NewAddressState"] = 2; }, "VPN address conflict detected.", direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object before = machine();
    c.prepare(before);
    auto r = run(before, c.call);
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    // The word appears in the message when undoing a step failed, so its absence means the
    // rollback reported no trouble.
    EXPECT_EQ((r.out + r.err).find("rollback"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(network(r.model), network(before));
  }

  // A rollback that fails too is reported after the failure, and the rest is still undone.
  bj::object before = machine();
  // The first entry makes the set-up fail at its last route, the second makes the rollback fail at
  // one bypass route. The expected message joins both with "; rollback: ".
  before["Fail"] = bj::parse(R"(["New-NetRoute 8000::/1", "Remove-NetRoute 203.0.113.7/32"])");
  auto r = run(before, t31::platform::setupScript(kAdapterName, kPrefixes));
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err)
                .find("injected failure: New-NetRoute 8000::/1; rollback: route 203.0.113.7/32: injected failure: "
                      "Remove-NetRoute 203.0.113.7/32"),
            std::string::npos)
      << r.out << r.err;
  auto& left = r.model["Routes"].as_array();
  // Exactly one route more than before: the one whose removal failed. It is last because the
  // set-up appended it and the routes added after it are gone.
  ASSERT_EQ(left.size(), before.at("Routes").as_array().size() + 1);
  EXPECT_EQ(left.back().at("DestinationPrefix"), bj::value("203.0.113.7/32"));
  // Takes the leftover route out of r.model itself, since left is a reference into it. The
  // comparison below then shows that everything else was undone.
  left.pop_back();
  EXPECT_EQ(network(r.model), network(before));
}

TEST_F(NetworkScriptPs, JournalFollowsTheSetUp) {
  const std::string journal = (dir_ / "network.journal").string();
  const std::string setupCall = t31::platform::setupScript(kAdapterName, kPrefixes, journal);

  // A set-up that succeeds leaves the state record it printed.
  auto setup = run(machine(), setupCall);
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  while (!setup.out.empty() && (setup.out.back() == '\n' || setup.out.back() == '\r')) setup.out.pop_back();
  // The journal must hold the same text as the output, without the line end that PowerShell prints
  // after it.
  EXPECT_EQ(readFile(journal), setup.out);
  EXPECT_FALSE(std::filesystem::exists(journal + ".new"));
  // Otherwise the check after the next run could find the journal of this one.
  std::filesystem::remove(journal);

  // One that fails and rolls back leaves none; one whose rollback fails too keeps the record of
  // what is left for the next start.
  bj::object failing = machine();
  failing["Fail"] = bj::parse(R"(["New-NetRoute 8000::/1"])");
  // This rollback succeeds, so there is nothing left to recover and no journal may remain.
  auto r = run(failing, setupCall);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(journal));
  failing["Fail"] = bj::parse(R"(["New-NetRoute 8000::/1", "Remove-NetRoute 203.0.113.7/32"])");
  r = run(failing, setupCall);
  EXPECT_NE(r.status, 0);
  ASSERT_TRUE(std::filesystem::exists(journal));
  // Lifts the injected failures, so that the removal which failed before can succeed in the
  // recovery.
  r.model["Fail"] = bj::array();
  auto recovered = run(r.model, t31::platform::cleanupScript(readFile(journal)));
  EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_EQ(network(recovered.model), network(machine()));
}

// The set-up's process ends abruptly (the program was killed, and Windows PowerShell with it): the
// journal lists everything that may have changed, and the restore of the next start undoes it
// exactly, again and again if need be.
TEST_F(NetworkScriptPs, ProcessEndedMidSetUpIsUndoneFromTheJournal) {
  // Each round ends the PowerShell process at another point of the set-up and then recovers from
  // the journal alone. An entry that begins with "after" ends it once the named call has taken
  // effect, one without it before the call does anything.
  const std::string journal = (dir_ / "network.journal").string();
  for (const char* at : {"after New-NetRoute 203.0.113.7/32",  // between the bypass routes
                         "Set-DnsClientServerAddress",           // after the bypass routes, before DNS
                         "after Set-DnsClientServerAddress",     // DNS changed, no policy rule yet
                         "Clear-DnsClientCache"}) {              // everything in place
    SCOPED_TRACE(at);
    // Each round must find the journal of its own set-up, not one left by the round before.
    std::filesystem::remove(journal);
    const bj::object before = machine();
    bj::object m = before;
    m["Kill"] = bj::array{bj::value(at)};
    auto killed = run(m, t31::platform::setupScript(kAdapterName, kPrefixes, journal));
    EXPECT_NE(killed.status, 0);
    // The record is printed at the end of the set-up, so a process that ended earlier printed
    // nothing and the journal is the only record there is.
    EXPECT_EQ(killed.out, "");
    // Shows that the process got far enough to change something. Without this, the recovery could
    // pass with nothing to undo.
    EXPECT_NE(network(killed.model), network(before));
    ASSERT_TRUE(std::filesystem::exists(journal));

    // Otherwise the doubles could end the recovery process too, if it reaches the same call.
    killed.model.erase("Kill");
    const std::string recovery = t31::platform::cleanupScript(readFile(journal));
    auto recovered = run(killed.model, recovery);
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    EXPECT_EQ(network(recovered.model), network(before));
    // Compared as a string_view, because comparing the two pointers would not compare the text. In
    // this round the same recovery runs a second time on the restored machine and must change
    // nothing.
    if (std::string_view(at) == "Set-DnsClientServerAddress") {
      auto again = run(recovered.model, recovery);
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_EQ(network(again.model), network(before));
    }
  }
}

// Killed while connected, then the machine restarts: the adapter and the routes on it are gone,
// the policy rule and the bypass routes are not. The journal still undoes those.
TEST_F(NetworkScriptPs, RecoveryAfterARestartWithoutTheAdapter) {
  const std::string journal = (dir_ / "network.journal").string();
  const bj::object before = machine();
  auto setup = run(before, t31::platform::setupScript(kAdapterName, kPrefixes, journal));
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;

  // Takes the model by value and returns a copy without the entries of interface 12. The rules in
  // Nrpt belong to no interface and stay.
  auto withoutAdapter = [](bj::object m) {
    for (const char* key : {"Adapters", "Routes", "Addresses", "Dns"}) {
      bj::array kept;
      for (const auto& v : m[key].as_array()) {
        if (v.at("InterfaceIndex") != bj::value(12)) kept.push_back(v);
      }
      m[key] = std::move(kept);
    }
    return m;
  };
  const bj::object restarted = withoutAdapter(setup.model);
  // Makes sure there is still a rule for the recovery to remove.
  ASSERT_EQ(restarted.at("Nrpt").as_array().size(), 1u);
  auto recovered = run(restarted, t31::platform::cleanupScript(readFile(journal)));
  EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  // The cleanup cannot bring the adapter back, so the result is compared with the first machine
  // after the same entries were taken out of it.
  EXPECT_EQ(network(recovered.model), network(withoutAdapter(before)));
}

TEST_F(NetworkScriptPs, RestoreAfterTheAdapterVanished) {
  const bj::object before = machine();
  auto setup = run(before, t31::platform::setupScript(kAdapterName, kPrefixes));
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;

  // The adapter goes, with its routes and addresses; another one gets its index and the same
  // kind of settings, which are not ours to remove.
  bj::object m = setup.model;
  // Reduces the array in place to the entries for which the predicate holds, in their old order.
  auto keep = [](bj::array& a, std::function<bool(const bj::value&)> pred) {
    bj::array out;
    for (auto& v : a) {
      if (pred(v)) out.push_back(v);
    }
    a = std::move(out);
  };
  keep(m["Adapters"].as_array(), [](const bj::value& v) { return v.at("InterfaceIndex") != bj::value(12); });
  keep(m["Routes"].as_array(), [](const bj::value& v) { return v.at("InterfaceIndex") != bj::value(12); });
  keep(m["Addresses"].as_array(), [](const bj::value& v) { return v.at("InterfaceIndex") != bj::value(12); });
  // The new adapter has the old index 12 but another GUID. A cleanup that went by the index alone
  // would remove the route and the address added below, which look just like the ones the set-up
  // made.
  m["Adapters"].as_array().push_back(bj::parse(
      R"({"Name":"Other","InterfaceIndex":12,"InterfaceGuid":"{O12}","Dhcp":"Enabled","InterfaceMetric":5})"));
  m["Routes"].as_array().push_back(
      bj::parse(R"({"DestinationPrefix":"0.0.0.0/1","InterfaceIndex":12,"NextHop":"0.0.0.0","RouteMetric":1})"));
  m["Addresses"].as_array().push_back(
      bj::parse(R"({"InterfaceIndex":12,"IPAddress":"198.18.0.1","PrefixLength":15,"AddressState":4})"));
  // Taken after the exchange, as the starting point for the expected result. It still contains the
  // bypass routes, the rule and the DNS servers stored under index 12.
  const std::string replaced = network(m);

  auto cleanup = run(m, t31::platform::cleanupScript(setup.out));
  EXPECT_EQ(cleanup.status, 0) << cleanup.out << cleanup.err;
  EXPECT_EQ(cleanup.model.at("Nrpt").as_array().size(), 0u);
  // The bypass routes are on Wi-Fi, which still exists, so they must be gone. Their metric of 4276
  // tells them apart from the other routes in the model.
  for (const auto& route : cleanup.model.at("Routes").as_array()) {
    EXPECT_NE(route.at("RouteMetric"), bj::value(4276)) << bj::serialize(route);
  }
  // Only the bypass routes and the rule went; the other adapter kept everything.
  bj::object expected = bj::parse(replaced).as_object();
  // The DNS entries of index 12 stay in the expected text as they are, so the cleanup must leave
  // the new adapter's servers alone as well.
  keep(expected["Routes"].as_array(), [](const bj::value& v) { return v.at("RouteMetric") != bj::value(4276); });
  expected["Nrpt"] = bj::array();
  EXPECT_EQ(network(cleanup.model), bj::serialize(expected));
}

// A module planted in the user's own module folder (listed first in the inherited PSModulePath)
// is loaded in place of the system's without the prelude, and never with it: the core modules
// come from $PSHOME by full path, and the path is the system's module folder alone.
TEST_F(NetworkScriptPs, ModulesOfTheUsersFoldersAreNeverLoaded) {
  const auto user = dir_ / "user modules";
  // One module offers a command that the probe expects not to find, the other replaces a command
  // from one of PowerShell's core modules. Together they cover a name that is unknown without the
  // planted folder and one that is known.
  for (const auto& [module, body] : std::vector<std::pair<std::string, std::string>>{
           {"NetTCPIP", "function New-NetRoute { 'planted New-NetRoute' }"},
           {"Microsoft.PowerShell.Utility", "function ConvertTo-Json { 'planted ConvertTo-Json' }"}}) {
    std::filesystem::create_directories(user / module);
    std::ofstream(user / module / (module + ".psm1")) << body << "\n";
  }
  // Prints three things: a small object as JSON, the result of New-NetRoute or a fixed text when
  // the call fails, and the module path in effect.
  const std::string probe =
      "(@{a=1} | ConvertTo-Json -Compress); try { New-NetRoute } catch { 'no New-NetRoute' }; $env:PSModulePath";
  // Unlike run(), this adds no doubles and no model, because their functions would hide which
  // module a command came from.
  auto runWith = [&](const std::string& script) {
    auto args = t31::platform::psArguments(script);
    args.insert(args.begin(), pwsh_);
    t31::test::ProcessOptions opt;
    opt.env = {"PSModulePath=" + user.string(), "NO_COLOR=1", "POWERSHELL_TELEMETRY_OPTOUT=1"};
    return t31::test::RunProcess(args, opt);
  };
  // This run, without the prelude, has to find the planted modules. If it did not, the run below
  // would pass without proving anything.
  auto bare = runWith(probe);
  EXPECT_NE(bare.out.find("planted"), std::string::npos) << "the planted modules are not found: no test\n" << bare.out << bare.err;

  // With the prelude in front, the JSON must be the real one, {"a":1}, and New-NetRoute must end
  // in the catch block. The printed path must not contain the user's folder, so a module loaded
  // later cannot come from there either.
  auto guarded = runWith(t31::platform::modulePrelude({"Microsoft.PowerShell.Management", "Microsoft.PowerShell.Utility"}) + probe);
  ASSERT_EQ(guarded.status, 0) << guarded.out << guarded.err;
  EXPECT_EQ(guarded.out.find("planted"), std::string::npos) << guarded.out;
  EXPECT_NE(guarded.out.find("{\"a\":1}"), std::string::npos) << guarded.out;
  EXPECT_NE(guarded.out.find("no New-NetRoute"), std::string::npos) << guarded.out;
  EXPECT_EQ(guarded.out.find(user.string()), std::string::npos) << "the user's folder is still on the path: " << guarded.out;
}

}  // namespace
