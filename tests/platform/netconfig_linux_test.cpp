// The Linux network configuration in a network namespace made for each test: a TUN interface as
// the VPN adapter, veth uplinks with default gateways, and a resolver file of the namespace's own
// (/etc/netns/<ns>/resolv.conf, which `ip netns exec` mounts over /etc/resolv.conf). Everything
// runs through `ip -n`/`ip netns exec`; nothing touches the machine's own namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

namespace bj = boost::json;
using t31::test::RunProcess;

constexpr const char* kAdapter = "t31tun";
// Holds a comment, an option and one server of each family, and ends without a newline. Since the
// restored file is compared byte for byte, a restore that rebuilt it from the recorded servers
// alone would be noticed.
constexpr const char* kResolvBefore = "# test resolver\nnameserver 192.0.2.53\nnameserver 2001:db8::53\noptions ndots:2";

// RunProcess takes a path, not a name to look up.
const std::string& ipProgram() {
  // The lambda runs once, on the first call, and later calls return the same string. If none of
  // the four paths is executable, the bare name is returned.
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(p, X_OK) == 0) return std::string(p);
    }
    return std::string("ip");
  }();
  return path;
}

// A file that is missing or cannot be opened reads as an empty string, so a caller sees it as a
// content mismatch and not as an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a fresh namespace with the adapter, one uplink and a resolver file, and runs the helper
// program inside it. A typical test prepares the namespace with in(), takes a snapshot(), calls
// init(), passes the record it printed to restore(), and expects a second snapshot to equal the
// first. Tests that need other journal or resolver paths set env_ before they call init().
class NetconfigNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) T31_SKIP_WITHOUT("root", "needs root for network namespaces");
    static std::atomic<int> counter{0};
    // The process id keeps test programs that run side by side apart, and the counter does so for
    // the tests within one program: process 4242 makes t31nc4242x0, then t31nc4242x1.
    ns_ = "t31nc" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    if (RunProcess({ipProgram(), "netns", "add", ns_}).status != 0) T31_SKIP_WITHOUT("netns", "ip netns add failed");
    // Set after the add succeeded, so TearDown deletes a namespace only if this fixture made it.
    created_ = true;
    dir_ = "/etc/netns/" + ns_;
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/resolv.conf", std::ios::binary) << kResolvBefore;

    in({"link", "set", "lo", "up"});
    in({"tuntap", "add", "dev", kAdapter, "mode", "tun"});
    in({"link", "set", kAdapter, "up"});
    uplink("veth0", "10.31.0.2/24");
    in({"route", "add", "default", "via", "10.31.0.1", "dev", "veth0", "metric", "100"});
  }

  // Also called from within a test to start over, so it forgets the scratch folder and the
  // helper's extra environment. It copes with a SetUp that stopped early: an empty path or an
  // unset created_ skips that step, and the error codes keep the removals from throwing.
  void TearDown() override {
    if (!scratch_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
      scratch_.clear();
    }
    env_.clear();
    if (created_) RunProcess({ipProgram(), "netns", "del", ns_});
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      std::filesystem::remove("/etc/netns", ec);  // only when empty
    }
  }

  // `ip -n <ns> args...`; the test fails when it fails.
  void in(std::vector<std::string> args) {
    args.insert(args.begin(), {ipProgram(), "-n", ns_});
    auto r = RunProcess(args);
    // The assertion leaves just this function. The test that called it goes on with the failure
    // recorded.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Returns what `ip -j` printed, as JSON text. The exit status is not looked at, so a failed
  // command shows up through its output, for example as text that does not parse.
  std::string ipOut(std::vector<std::string> args) {
    args.insert(args.begin(), {ipProgram(), "-n", ns_, "-j"});
    return RunProcess(args).out;
  }
  // Makes a veth pair, for example veth0 and veth0p, and gives the address to the first end. Both
  // ends are brought up because a veth has carrier only while its peer is up too.
  void uplink(const std::string& name, const std::string& address) {
    in({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
    // No link-local addresses: their duplicate-address detection would change the snapshots.
    in({"link", "set", name, "addrgenmode", "none"});
    in({"link", "set", name + "p", "addrgenmode", "none"});
    in({"link", "set", name, "up"});
    in({"link", "set", name + "p", "up"});
    in({"addr", "add", address, "dev", name});
  }

  // Everything the configuration may change.
  std::string snapshot() {
    // The parts are joined as plain text, so two snapshots are equal only if the order of routes
    // and addresses and each byte of the resolver file are the same.
    return ipOut({"route"}) + "\n" + ipOut({"-6", "route"}) + "\n" + ipOut({"addr"}) + "\n" +
           readAll(dir_ + "/resolv.conf");
  }

  // Runs the helper program inside the namespace. T31_NETCONFIG_NETNS has to name that same
  // namespace: the helper compares it with the one it is in and exits with 2 if they differ. The
  // entries of env_ follow it. Otherwise the helper exits with 0 on success and 1 when the network
  // call failed.
  t31::test::ProcessResult helper(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {ipProgram(), "netns", "exec", ns_, t31::test::BuiltProgram("tests/platform/netconfig_helper")});
    t31::test::ProcessOptions opt;
    opt.input = std::move(input);
    opt.env = {"T31_NETCONFIG_NETNS=" + ns_};
    opt.env.insert(opt.env.end(), env_.begin(), env_.end());
    return RunProcess(args, opt);
  }
  // On status 0 the output is the state record, on status 1 it is the error message. The timeout
  // is in milliseconds, so the default allows 20 seconds for the addresses to become ready.
  t31::test::ProcessResult init(std::vector<std::string> prefixes, std::string timeoutMs = "20000") {
    prefixes.insert(prefixes.begin(), {"init", kAdapter, timeoutMs});
    return helper(prefixes);
  }
  void restore(const std::string& state) {
    auto r = helper({"restore"}, state);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  // Asks for IPv4 routes, because `ip route show` without -6 lists that family. Tests that look
  // for IPv6 routes call ipOut themselves.
  bj::array routes(const std::vector<std::string>& filter) {
    std::vector<std::string> args = {"route", "show"};
    args.insert(args.end(), filter.begin(), filter.end());
    auto v = bj::parse(ipOut(args));
    return v.as_array();
  }

  // A folder of the test's own outside the namespace's files, removed with the test.
  std::string scratch() {
    // Made on first use. TearDown clears the path, so a later call after a new SetUp makes a
    // folder under the new namespace's name.
    if (scratch_.empty()) {
      scratch_ = std::filesystem::temp_directory_path() / (ns_ + "-files");
      std::filesystem::create_directories(scratch_);
    }
    return scratch_;
  }

  std::string ns_, dir_;
  std::filesystem::path scratch_;
  std::vector<std::string> env_;  // for the helper
  bool created_ = false;
};

TEST_F(NetconfigNetns, SetUpRecordsEveryChangeAndRestoreLeavesNothing) {
  // A second uplink with a lower metric and an on-link default route with the lowest: the bypass
  // goes through the lowest-metric default route that has a gateway.
  uplink("veth1", "10.32.0.2/24");
  in({"route", "add", "default", "via", "10.32.0.1", "dev", "veth1", "metric", "50"});
  in({"route", "add", "default", "dev", "veth0", "metric", "10"});
  // The VPN address with another prefix length on another interface is no conflict: like the
  // Windows script, the check looks at the adapter only. The restore leaves that one alone.
  in({"addr", "add", "198.18.0.1/24", "dev", "veth1"});
  const std::string before = snapshot();

  // The first prefix is passed twice. The record checked below lists it once.
  auto r = init({"203.0.113.7/32", "198.51.100.9/32", "203.0.113.7/32"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const bj::object state = bj::parse(r.out).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : state) keys.emplace_back(kv.key());
  // A Boost.JSON object keeps its keys in insertion order, so this checks the order in the record
  // as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"Index", "Guid", "Routes", "Addresses", "NrptNames", "Dns", "DnsChanged",
                                            "Dhcp", "DhcpChanged", "ResolvConf"}));
  // On Linux the interface name fills the field that holds the adapter's GUID on Windows.
  EXPECT_EQ(state.at("Guid"), bj::value(kAdapter));
  // Interface numbers are given out by the kernel, so the expected text borrows them from the
  // record: the bypass routes must share the index of the first route, and the other four must
  // carry the adapter's own. The default routes have metrics 100 and 50 with a gateway and 10
  // without one, so veth1 with 50 is the expected choice. Comparing serialized text also fixes the
  // order of the routes.
  EXPECT_EQ(bj::serialize(state.at("Routes")),
            bj::serialize(bj::parse(
                R"([{"Prefix":"203.0.113.7/32","Index":)" + std::to_string(state.at("Routes").at(0).at("Index").as_int64()) +
                R"(,"Guid":"veth1","Gateway":"10.32.0.1","Metric":4276},)"
                R"({"Prefix":"198.51.100.9/32","Index":)" + std::to_string(state.at("Routes").at(0).at("Index").as_int64()) +
                R"(,"Guid":"veth1","Gateway":"10.32.0.1","Metric":4276},)"
                R"({"Prefix":"0.0.0.0/1","Index":)" + std::to_string(state.at("Index").as_int64()) +
                R"(,"Guid":"t31tun","Gateway":"0.0.0.0","Metric":1},)"
                R"({"Prefix":"128.0.0.0/1","Index":)" + std::to_string(state.at("Index").as_int64()) +
                R"(,"Guid":"t31tun","Gateway":"0.0.0.0","Metric":1},)"
                R"({"Prefix":"::/1","Index":)" + std::to_string(state.at("Index").as_int64()) +
                R"(,"Guid":"t31tun","Gateway":"::","Metric":1},)"
                R"({"Prefix":"8000::/1","Index":)" + std::to_string(state.at("Index").as_int64()) +
                R"(,"Guid":"t31tun","Gateway":"::","Metric":1}])")));
  EXPECT_EQ(bj::serialize(state.at("Addresses")),
            R"([{"Address":"198.18.0.1","Prefix":15},{"Address":"fd31:31::1","Prefix":64}])");
  // The two servers of the earlier resolver file, split by family. Its comment and option line are
  // not part of this list, yet the restore must bring them back.
  EXPECT_EQ(bj::serialize(state.at("Dns")),
            R"([{"Family":"IPv4","Servers":["192.0.2.53"]},{"Family":"IPv6","Servers":["2001:db8::53"]}])");
  EXPECT_EQ(state.at("DnsChanged"), bj::value(true));
  EXPECT_EQ(state.at("NrptNames").as_array().size(), 0u);

  // The system really looks like that.
  auto bypass = routes({"exact", "203.0.113.7/32"});
  ASSERT_EQ(bypass.size(), 1u);
  EXPECT_EQ(bypass[0].at("gateway"), bj::value("10.32.0.1"));
  EXPECT_EQ(bypass[0].at("dev"), bj::value("veth1"));
  EXPECT_EQ(bypass[0].at("metric"), bj::value(4276));
  // The two halves together cover all IPv4 addresses. With a prefix length of 1 they are more
  // specific than a default route of length 0, so they win whatever its metric is, and the old
  // default routes can stay in place.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    auto rs = routes({"exact", half, "dev", kAdapter});
    ASSERT_EQ(rs.size(), 1u) << half;
    EXPECT_EQ(rs[0].at("metric"), bj::value(1));
  }
  for (const char* half : {"::/1", "8000::/1"}) {
    auto rs = bj::parse(ipOut({"-6", "route", "show", "exact", half, "dev", kAdapter})).as_array();
    ASSERT_EQ(rs.size(), 1u) << half;
    EXPECT_EQ(rs[0].at("metric"), bj::value(1));
  }
  const std::string addrs = ipOut({"addr", "show", "dev", kAdapter});
  EXPECT_NE(addrs.find(R"("local":"198.18.0.1","prefixlen":15)"), std::string::npos);
  EXPECT_NE(addrs.find(R"("local":"fd31:31::1","prefixlen":64)"), std::string::npos);
  const std::string resolv = readAll(dir_ + "/resolv.conf");
  EXPECT_NE(resolv.find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"), std::string::npos);
  EXPECT_EQ(resolv.find("192.0.2.53"), std::string::npos);

  restore(r.out);
  EXPECT_EQ(snapshot(), before);
}

// The three things added here match what the set-up would make, though the bypass route uses
// another gateway and the half route has metric 7 instead of 1. They must survive the restore, and
// so must not appear in the record.
TEST_F(NetconfigNetns, WhatExistedBeforeIsNeitherRecordedNorRemoved) {
  in({"route", "add", "203.0.113.7/32", "via", "10.31.0.1", "dev", "veth0"});
  in({"addr", "add", "198.18.0.1/15", "dev", kAdapter});
  in({"route", "add", "0.0.0.0/1", "dev", kAdapter, "metric", "7"});
  const std::string before = snapshot();

  auto r = init({"203.0.113.7/32"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const bj::object state = bj::parse(r.out).as_object();
  for (const auto& route : state.at("Routes").as_array()) {
    EXPECT_NE(route.at("Prefix"), bj::value("203.0.113.7/32"));
    EXPECT_NE(route.at("Prefix"), bj::value("0.0.0.0/1"));
  }
  // One bypass route and four half routes would be five. The two that were there already are left
  // out, which gives three.
  EXPECT_EQ(state.at("Routes").as_array().size(), 3u);
  EXPECT_EQ(bj::serialize(state.at("Addresses")), R"([{"Address":"fd31:31::1","Prefix":64}])");

  restore(r.out);
  EXPECT_EQ(snapshot(), before);
}

// Each case breaks a different precondition, and the helper must then exit with 1, print exactly
// the expected message and leave the network as it was. In the last case one default route has no
// gateway and the other one has a gateway but leads through the adapter itself, so neither can
// carry the bypass.
TEST_F(NetconfigNetns, FailuresPartWayRollBackEverything) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"address with another prefix length", {{"addr", "add", "198.18.0.1/24", "dev", kAdapter}},
       "Linux 网络配置失败: Conflicting address prefix: 198.18.0.1"},
      {"no default route", {{"route", "del", "default"}}, "Linux 网络配置失败: No usable IPv4 default gateway found."},
      {"only on-link and adapter default routes",
       {{"route", "del", "default"},
        {"route", "add", "default", "dev", "veth0"},
        {"route", "add", "default", "via", "198.18.0.9", "dev", kAdapter, "onlink", "metric", "5"}},
       "Linux 网络配置失败: No usable IPv4 default gateway found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes the network, so it gets a new namespace. The first round discards the one
    // that the framework's own SetUp made.
    TearDown();
    SetUp();
    for (const auto& p : c.prepare) in(p);
    // Taken after the case's own changes, since the rollback has to return to this state and not
    // to that of a new namespace.
    const std::string before = snapshot();
    auto r = init({"203.0.113.7/32", "198.51.100.9/32"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(NetconfigNetns, AddressThatStaysTentativeTimesOutAndRollsBack) {
  // A link without carrier keeps a new IPv6 address tentative for as long as it lacks one.
  in({"link", "del", kAdapter});
  // Replaces the TUN interface by a veth whose peer is never brought up, so the adapter has no
  // carrier.
  in({"link", "add", kAdapter, "type", "veth", "peer", "name", "t31peer"});
  in({"link", "set", kAdapter, "addrgenmode", "none"});
  in({"link", "set", kAdapter, "up"});
  // The address is there before the set-up and is part of the snapshot. It must therefore be
  // waited for although it is not new, and must still be there after the rollback.
  in({"-6", "addr", "add", "fd31:31::1/64", "dev", kAdapter});
  const std::string before = snapshot();

  // The timeout of 1000 milliseconds appears in the message as 1 second.
  auto r = init({"203.0.113.7/32"}, "1000");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Linux 网络配置失败: VPN addresses did not become ready within 1 seconds.");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(NetconfigNetns, RestoreAfterTheAdapterVanishedStillUndoesTheRest) {
  auto r = init({"203.0.113.7/32"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Deleting the interface takes its addresses and routes with it, so the record now lists things
  // that no longer exist. The restore must still exit with 0. The whole snapshot cannot match any
  // more, so the bypass route and the resolver file are checked one by one.
  in({"link", "del", kAdapter});

  restore(r.out);
  EXPECT_EQ(routes({"exact", "203.0.113.7/32"}).size(), 0u);
  EXPECT_EQ(readAll(dir_ + "/resolv.conf"), kResolvBefore);
}

TEST_F(NetconfigNetns, ConfigureRoutesAndItsCleanup) {
  const std::string before = snapshot();
  // The helper sets the routes and runs the cleanup in the same process, so by the time it returns
  // nothing may be left. The second address is an IPv4 address in IPv6-mapped form, which has to
  // be accepted too.
  auto r = helper({"configure", kAdapter, "203.0.113.7", "::ffff:198.51.100.9"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "configured\n");
  EXPECT_EQ(snapshot(), before);

  // An unknown adapter must fail with the text of the `ip` command that found it missing.
  auto missing = helper({"configure", "t31absent", "203.0.113.7"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Linux 网络配置失败: ip -j link show dev t31absent: Device \"t31absent\" does not exist.");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace

namespace {

// The word struct is needed in the return type because the function stat hides the type of the
// same name. A path that cannot be read gives a zeroed result, so a check of its mode or inode
// fails.
struct stat statOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

TEST_F(NetconfigNetns, JournalHoldsTheRecordUntilARollbackSucceeds) {
  const std::string journal = scratch() + "/t31/network.journal";
  env_ = {"T31_NETCONFIG_JOURNAL=" + journal};
  const std::string before = snapshot();

  auto r = init({"203.0.113.7/32"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readAll(journal), r.out);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky, so an unexpected special bit fails the check as well.
  EXPECT_EQ(statOf(journal).st_mode & 07777, 0600u);
  // The test did not make this folder itself; the set-up has to create it, with these permissions.
  EXPECT_EQ(statOf(scratch() + "/t31").st_mode & 07777, 0755u);
  restore(r.out);
  EXPECT_EQ(snapshot(), before);

  // A set-up that fails after the bypass route was made rolls back and takes its journal along.
  std::filesystem::remove(journal);
  // The set-up wants this address with prefix length 15, so the existing 24 makes it stop with a
  // conflict.
  in({"addr", "add", "198.18.0.1/24", "dev", kAdapter});
  r = init({"203.0.113.7/32"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(journal));

  // A journal folder that others may write to is refused before anything changes.
  in({"addr", "del", "198.18.0.1/24", "dev", kAdapter});
  const std::string changed = snapshot();
  // Turns mode 0755 into 0757.
  std::filesystem::permissions(scratch() + "/t31", std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  r = init({"203.0.113.7/32"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("not a folder that only root can write to"), std::string::npos) << r.out;
  EXPECT_EQ(snapshot(), changed);
}

TEST_F(NetconfigNetns, ResolverFileIsReplacedWholeAndPutBackOnlyWhileItIsOurs) {
  // The resolver file as a symbolic link to a file with its own mode.
  const std::string real = scratch() + "/resolv.real", link = scratch() + "/resolv.conf";
  // The mode 0640 set below differs from what a newly created file usually gets, so a replacement
  // that did not copy the mode would be noticed.
  std::ofstream(real, std::ios::binary) << kResolvBefore;
  std::filesystem::permissions(real, std::filesystem::perms(0640));
  std::filesystem::create_symlink(real, link);
  env_ = {"T31_NETCONFIG_RESOLV=" + link};
  // A rename puts a new file in place, so the inode number must change, while a rewrite in place
  // would keep it.
  const ino_t inode = statOf(real).st_ino;

  auto r = init({"203.0.113.7/32"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(statOf(real).st_ino, inode) << "replaced by a rename, not rewritten in place";
  EXPECT_EQ(statOf(real).st_mode & 07777, 0640u);
  const std::string ours = readAll(real);
  // A search with rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(ours.rfind("# Written by T31 ", 0), 0u);
  restore(r.out);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readAll(real), kResolvBefore);
  EXPECT_EQ(statOf(real).st_mode & 07777, 0640u);

  // What the restore finds in the file: ours, cut short, or someone else's since.
  struct Case {
    const char* name;
    std::string found;
    std::string after;
  };
  // The first text keeps the 17 characters of the marker "# Written by T31 " and three more. The
  // third ends after "nameserver 192", inside the first server line. Each of the first three is
  // the beginning of a text that the session wrote or put back, so the original is restored. The
  // last one is the beginning of neither and must be kept.
  const std::vector<Case> cases = {
      {"cut short while written", ours.substr(0, 20), kResolvBefore},
      {"empty", "", kResolvBefore},
      {"the original, cut short while put back", std::string(kResolvBefore).substr(0, 30), kResolvBefore},
      {"written by someone else since", "nameserver 192.0.2.99\n", "nameserver 192.0.2.99\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = init({"203.0.113.7/32"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    std::ofstream(real, std::ios::binary | std::ios::trunc) << c.found;
    restore(again.out);
    EXPECT_EQ(readAll(real), c.after);
    // The next set-up must find the original again, since it records what it finds. Without this,
    // the text of the last case would stay in the file.
    std::ofstream(real, std::ios::binary | std::ios::trunc) << kResolvBefore;
  }

  // A resolver file that still holds what a session wrote is never taken for the original.
  std::ofstream(real, std::ios::binary | std::ios::trunc) << ours;
  const std::string before = snapshot();
  r = init({"203.0.113.7/32"});
  EXPECT_EQ(r.status, 1);
  // The message names the link that was configured, not the file it points to.
  EXPECT_EQ(r.out, "Linux 网络配置失败: " + link +
                       " still holds the resolvers that an earlier T31 session wrote; put the system's own resolver "
                       "settings back first");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(readAll(real), ours);
}

}  // namespace
