// The portable part of the network configuration over a layer double: the checks of the bypass
// addresses, what reaches the layer, the state record's validity, the cleanup's report and the
// recovery from a journal.
#include <functional>
#include <sstream>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "platform/common/netconfig_backend.hpp"

namespace {

using boost::asio::ip::make_address;
using t31::platform::configureRoutesWith;
using t31::platform::NetworkBackend;
using t31::platform::recoverNetworkWith;

// The lambdas from backend() capture this object's address, so a Layer must stay in place for as
// long as its backend or a cleanup made from it is used. In return, a test can change a field
// between two calls and the next call sees it, as when restoreResult turns to a failure after the
// routes are configured.
struct Layer {
  int initialized = 0;
  std::string name;
  std::vector<std::string> prefixes;
  std::vector<std::string> restored;
  // The default is a short record that configuration accepts, so a test sets this field only when
  // the output itself matters.
  t31::Result<std::string> output = std::string(R"({"Index":7,"Guid":"{g}","Routes":[]})");
  t31::Status restoreResult;
  // The journal: its text (nullopt: none), or an error reading it.
  t31::Result<std::optional<std::string>> journal = std::optional<std::string>();
  // The text of each journal moved aside, in order, so that a test can show the bytes were kept.
  std::vector<std::string> setAside;

  NetworkBackend backend() {
    NetworkBackend b;
    b.initialize = [this](std::string_view n, const std::vector<std::string>& p) -> t31::Result<std::string> {
      ++initialized;
      name = n;
      prefixes = p;
      return output;
    };
    // The record is noted before the result is returned, so a failing restore still shows up in
    // `restored`.
    b.restore = [this](const std::string& state) {
      restored.push_back(state);
      return restoreResult;
    };
    // Only text for the messages here: the double keeps its journal in memory and opens no file at
    // this path.
    b.journal = "/var/lib/t31/network.journal";
    b.readJournal = [this] { return journal; };
    // The real check, not a double, so the recovery tests below exercise the production rules for
    // a valid record.
    b.checkRecord = t31::platform::checkStateRecord;
    b.removeJournal = [this]() -> t31::Status {
      journal = std::optional<std::string>();
      return {};
    };
    b.setJournalAside = [this]() -> t31::Result<std::string> {
      // The first star opens the Result, the second the optional, so this may run only while a
      // journal is present. The text is saved before the next line clears it.
      setAside.push_back(**journal);
      journal = std::optional<std::string>();
      return std::string("/var/lib/t31/network.journal.unreadable-1");
    };
    return b;
  }
};

// A state record as the Windows network script writes it.
constexpr const char* kRecord =
    R"({"Index":12,"Guid":"{T12}","Routes":[{"Prefix":"203.0.113.7/32","Index":4,"Guid":"{P4}","Gateway":"10.0.0.1",)"
    R"("Metric":4276}],"Addresses":[{"Address":"198.18.0.1","Prefix":15}],"NrptNames":["{R1}"],)"
    R"("Dns":[{"Family":"IPv4","Servers":["192.168.1.53"]},{"Family":"IPv6","Servers":[]}],"DnsChanged":true,)"
    R"("Dhcp":"Enabled","DhcpChanged":true})";

// Each case either passes and shows the exact prefixes given to the layer, or fails and shows that
// the layer was not called.
TEST(ConfigureRoutes, BypassAddressesAreCheckedBeforeAnythingChanges) {
  struct Case {
    std::vector<std::string> ips;
    std::string error;  // empty: passes, with `prefixes` handed to the layer
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {{"203.0.113.7", "::ffff:198.51.100.9", "203.0.113.7"}, "", {"203.0.113.7/32", "198.51.100.9/32", "203.0.113.7/32"}},
      {{"203.0.113.7", "2001:db8::1"}, "服务器旁路地址必须为 IPv4", {}},
      {{"::1"}, "服务器旁路地址必须为 IPv4", {}},
      {{}, "缺少服务器旁路地址", {}},
  };
  for (const auto& c : cases) {
    // The trace names the last address; the test for an empty list is needed because back() on an
    // empty vector is undefined.
    SCOPED_TRACE(c.ips.empty() ? "none" : c.ips.back());
    Layer layer;
    std::vector<boost::asio::ip::address> ips;
    for (const auto& s : c.ips) ips.push_back(make_address(s));
    std::ostringstream report;
    auto cleanup = configureRoutesWith(layer.backend(), "T'31", ips, report);
    if (c.error.empty()) {
      ASSERT_TRUE(cleanup.has_value()) << cleanup.error().text();
      EXPECT_EQ(layer.name, "T'31");
      EXPECT_EQ(layer.prefixes, c.prefixes);
    } else {
      ASSERT_FALSE(cleanup.has_value());
      EXPECT_EQ(cleanup.error().text(), c.error);
      EXPECT_EQ(layer.initialized, 0);
    }
  }
}

TEST(ConfigureRoutes, LayerFailureAndInvalidRecordOfferNoCleanup) {
  const auto ips = std::vector{make_address("203.0.113.7")};
  std::ostringstream report;

  Layer failing;
  const t31::Error cause("Windows 网络配置失败: Conflicting address prefix: 198.18.0.1");
  failing.output = std::unexpected(cause);
  auto r = configureRoutesWith(failing.backend(), "T31", ips, report);
  ASSERT_FALSE(r.has_value());
  // Compares the whole error rather than its text, so wrapping it or adding a prefix on the way
  // would fail here.
  EXPECT_TRUE(r.error() == cause);  // passed on unchanged

  // Empty output, a warning ahead of the JSON, an array in place of an object, and JSON cut off
  // after a key: without an object there is no record to undo from later.
  for (const char* output : {"", "WARNING: something\n{\"Index\":7}", "[1,2]", "{\"Index\":"}) {
    SCOPED_TRACE(output);
    Layer layer;
    layer.output = std::string(output);
    auto invalid = configureRoutesWith(layer.backend(), "T31", ips, report);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().text(), "网络配置返回了无效的资源清单");
    // An invalid record must not reach restore either, since it does not say what was changed.
    EXPECT_TRUE(layer.restored.empty());
  }
  // The stream was shared by all the runs above: a failed configuration speaks through its result
  // and leaves the report empty.
  EXPECT_EQ(report.str(), "");
}

TEST(ConfigureRoutes, CleanupRestoresTheRecordAndReportsAFailureAsOneLine) {
  const auto ips = std::vector{make_address("203.0.113.7")};
  Layer layer;
  // The line end after the JSON must not make the record invalid, and must still be there when the
  // record is handed back: restore gets the layer's own bytes, not a reserialized copy.
  layer.output = std::string("{\"Index\":7,\"Routes\":[]}\r\n");
  std::ostringstream report;
  auto cleanup = configureRoutesWith(layer.backend(), "T31", ips, report);
  ASSERT_TRUE(cleanup.has_value());
  (*cleanup)();
  ASSERT_EQ(layer.restored.size(), 1u);
  EXPECT_EQ(layer.restored[0], "{\"Index\":7,\"Routes\":[]}\r\n");
  EXPECT_EQ(report.str(), "");

  // Each CR and LF inside the message becomes a space, so "gone\r\n; at" turns into "gone  ; at"
  // with two spaces. The line end at the tail is dropped and a single newline closes the report.
  layer.restoreResult = t31::fail("Windows 网络配置失败: remove route 1.2.3.4/32: gone\r\n; at line 3\r\n");
  (*cleanup)();
  EXPECT_EQ(report.str(), "Windows 网络配置失败: remove route 1.2.3.4/32: gone  ; at line 3\n");
}

TEST(ConfigureRoutes, OnlyACleanRestoreRemovesTheJournal) {
  const auto ips = std::vector{make_address("203.0.113.7")};
  Layer layer;
  layer.output = std::string(kRecord);
  std::ostringstream report;
  auto cleanup = configureRoutesWith(layer.backend(), "T31", ips, report);
  ASSERT_TRUE(cleanup.has_value());
  // Put in by hand after the configuration, because the double's initialize writes no journal.
  layer.journal = std::optional<std::string>(kRecord);  // what the layer wrote as it went

  layer.restoreResult = t31::fail("route 203.0.113.7/32: busy");
  (*cleanup)();
  EXPECT_TRUE(layer.journal.value().has_value()) << "kept for the next start";
  // The same cleanup can run again after a failure; this second run succeeds, and only then does
  // the journal go.
  layer.restoreResult = {};
  (*cleanup)();
  EXPECT_FALSE(layer.journal.value().has_value());
}

TEST(RecoverNetwork, UndoesAJournalAndSaysSoInOneLine) {
  Layer layer;
  std::ostringstream report;
  // Nothing left behind: nothing to do, nothing said.
  ASSERT_TRUE(recoverNetworkWith(layer.backend(), report).has_value());
  EXPECT_TRUE(layer.restored.empty());
  EXPECT_EQ(report.str(), "");

  layer.journal = std::optional<std::string>(kRecord);
  ASSERT_TRUE(recoverNetworkWith(layer.backend(), report).has_value());
  // The journal's text is itself the state record, and restore receives it unchanged.
  EXPECT_EQ(layer.restored, std::vector<std::string>{kRecord});
  EXPECT_FALSE(layer.journal.value().has_value());
  EXPECT_EQ(report.str(), std::string(t31::platform::kRecoveredText) + "\n");
}

TEST(RecoverNetwork, AJournalThatCannotBeParsedIsMovedAsideUnapplied) {
  const std::string record(kRecord);
  // Parses the record afresh for every edit, so each case differs from the valid record in its own
  // one way and edits do not add up.
  auto edited = [&](std::function<void(boost::json::object&)> edit) {
    boost::json::object o = boost::json::parse(record).as_object();
    edit(o);
    return boost::json::serialize(o);
  };
  // The first five texts are not a JSON object at all: empty, cut short, an array, stray bytes,
  // half a record. The edited ones parse but lack a field or hold a wrong type, down to a number
  // among the DNS servers, so the check has to look inside nested lists.
  for (const std::string& text : {std::string(), std::string("{\"Index\":12,\"Gu"), std::string("[1,2]"),
                                  std::string("\xff\xfe{"), record.substr(0, record.size() / 2),
                                  edited([](auto& o) { o.erase("DnsChanged"); }),
                                  edited([](auto& o) { o["Index"] = "12"; }),
                                  edited([](auto& o) { o["Routes"].as_array()[0].as_object().erase("Gateway"); }),
                                  edited([](auto& o) { o["Dns"].as_array()[0].at("Servers").as_array().push_back(7); }),
                                  edited([](auto& o) { o["NrptNames"] = "{R1}"; })}) {
    SCOPED_TRACE(text);
    Layer layer;
    layer.journal = std::optional<std::string>(text);
    std::ostringstream report;
    // An unreadable journal is no error for the caller: it is reported and moved away, and the
    // start goes on.
    ASSERT_TRUE(recoverNetworkWith(layer.backend(), report).has_value());
    EXPECT_TRUE(layer.restored.empty());
    EXPECT_EQ(layer.setAside, std::vector<std::string>{text});
    EXPECT_EQ(report.str(), std::string(t31::platform::kUnreadableJournalPrefix) +
                                "/var/lib/t31/network.journal.unreadable-1\n");
  }
}

TEST(RecoverNetwork, AFailedRecoveryKeepsTheJournalAndEndsTheRun) {
  Layer layer;
  layer.journal = std::optional<std::string>(kRecord);
  layer.restoreResult = t31::fail("Linux 网络配置失败: /etc/resolv.conf: Read-only file system");
  std::ostringstream report;
  auto r = recoverNetworkWith(layer.backend(), report);
  ASSERT_FALSE(r.has_value());
  // The message names the journal's path and then carries the layer's own error in full.
  EXPECT_EQ(r.error().text(),
            "无法撤销上次会话留下的网络配置（日志保留在 /var/lib/t31/network.journal）: Linux 网络配置失败: "
            "/etc/resolv.conf: Read-only file system");
  EXPECT_TRUE(layer.journal.value().has_value());
  EXPECT_EQ(report.str(), "");

  Layer unreadable;
  // A journal that cannot be read differs from one that cannot be parsed: its content is unknown,
  // so recovery fails instead of moving it aside.
  unreadable.journal = t31::fail("/var/lib/t31/network.journal: Permission denied");
  r = recoverNetworkWith(unreadable.backend(), report);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "无法读取网络配置日志: /var/lib/t31/network.journal: Permission denied");
}

}  // namespace
