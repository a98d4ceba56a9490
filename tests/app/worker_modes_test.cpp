// The dashboard stream and the payment worker driven the way the window drives them: the password
// and then command lines on a pipe, JSON lines read back one by one, against a t31-service child
// whose behaviour each test switches through control.json at the moment it matters.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/process.hpp"

extern char** environ;

namespace t31 {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A t31-service child in a fresh state folder of its own.
class LocalService {
 public:
  LocalService() {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("t31-workers-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    proc_.emplace(std::vector<std::string>{test::BuiltProgram("service/t31-service"), "-state", dir_ / "state",
                                           "-listen", "127.0.0.1:0"},
                  dir_ / "service.out", dir_ / "service.err");
    ready_ = test::WaitForText(dir_ / "service.out", "listening on", 30s);
  }
  ~LocalService() {
    proc_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string log() const { return test::ReadFile(dir_ / "service.err"); }
  std::string config() const { return dir_ / "state/client.json"; }
  std::string caFile() const { return dir_ / "state/ca.pem"; }
  void control(const std::string& json) const {
    auto tmp = dir_ / "state/control.json.tmp";
    std::ofstream(tmp, std::ios::trunc) << json;
    std::filesystem::rename(tmp, dir_ / "state/control.json");  // never read half-written
  }
  // How many times the log holds `text` (for example "op=logout user=alice ok").
  size_t count(const std::string& text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t at = 0; (at = l.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }

 private:
  std::filesystem::path dir_;
  std::optional<test::BackgroundProcess> proc_;
  bool ready_ = false;
};

// A t31 child whose standard input is a pipe the test writes at will, and whose standard output
// is read line by line as it comes.
class Worker {
 public:
  Worker(const LocalService& svc, std::vector<std::string> args) {
    args.insert(args.begin(), {test::BuiltProgram("app/t31"), "-config", svc.config()});
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("SSL_CERT_FILE=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("SSL_CERT_FILE=" + svc.caFile());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    signal(SIGPIPE, SIG_IGN);
  }
  ~Worker() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  void send(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
      ssize_t n = write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(size_t(n));
    }
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next line of standard output without its line feed; nullopt when none comes within
  // `timeout` or the output ends first.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 15s) {
    auto until = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(l);
        return l;
      }
      if (out_ < 0 || !pump(until)) return std::nullopt;
    }
  }

  // Waits for the exit (killing the child after `timeout`) and returns its status; the rest of
  // standard output stays readable through line().
  int wait(std::chrono::milliseconds timeout = 20s) {
    auto until = Clock::now() + timeout;
    while ((out_ >= 0 || err_ >= 0) && pump(until)) {
    }
    if (status_ < 0) {
      int st = 0;
      if (out_ >= 0 || err_ >= 0) kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

  const std::string& err() const { return errText_; }
  const std::string& pending() const { return buf_; }  // output read but not yet taken as lines

 private:
  // Reads whatever arrives on stdout or stderr before `until`; false on time-out or when stdout
  // has ended with nothing more to read.
  bool pump(Clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      int n = poll(fds, 2, int(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char b[65536];
      bool gotOut = false;
      if (fds[0].revents) {
        ssize_t r = read(out_, b, sizeof b);
        if (r > 0) {
          buf_.append(b, size_t(r));
          gotOut = true;
        } else {
          close(out_);
          out_ = -1;
        }
      }
      if (fds[1].revents) {
        ssize_t r = read(err_, b, sizeof b);
        if (r > 0) {
          errText_.append(b, size_t(r));
        } else {
          close(err_);
          err_ = -1;
        }
      }
      if (gotOut) return true;
      if (out_ < 0) return err_ >= 0 && fds[1].revents;  // keep draining stderr after stdout ends
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  std::string buf_, errText_;
  std::vector<std::string> lines_;
};

// One line of a worker: a single JSON value written compactly, returned as an object.
bj::object parseLine(const std::optional<std::string>& line) {
  if (!line) {
    ADD_FAILURE() << "no line";
    return {};
  }
  auto v = json::Parse(*line);
  if (!v) {
    ADD_FAILURE() << "not JSON: " << *line;
    return {};
  }
  EXPECT_EQ(json::Serialize(*v), *line) << "not compact";
  if (!v->is_object()) {
    ADD_FAILURE() << "not an object: " << *line;
    return {};
  }
  return v->as_object();
}

std::string text(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "<" + std::string(key) + ">";
}
const bj::array& array(const bj::object& o, std::string_view key) {
  static const bj::array none;
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? it->value().as_array() : none;
}

const char* kExits =
    R"([{"id":1,"ip":"127.0.0.1","port":443,"latency_ms":12},{"id":2,"ip":"127.0.0.2","port":443,"latency_ms":35}])";

// A t31 run to its end with `input` on standard input.
test::ProcessResult runT31(const LocalService& svc, std::vector<std::string> args, std::string input) {
  args.insert(args.begin(), {test::BuiltProgram("app/t31"), "-config", svc.config()});
  test::ProcessOptions opt;
  opt.input = std::move(input);
  opt.env = {"SSL_CERT_FILE=" + svc.caFile()};
  return test::RunProcess(args, opt);
}

class WorkerModes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ready()) << svc_.log(); }
  LocalService svc_;
};

// ---- dashboard stream ----

TEST_F(WorkerModes, DashboardStopsOnAnyInputWithOnlyTheFirstLine) {
  struct Case {
    const char* name;
    const char* input;  // after the password; nullptr: close standard input
  };
  const Case cases[] = {{"empty line", "\n"}, {"other line", "stop please\n"}, {"end of input", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t logouts = svc_.count("op=logout user=alice ok");
    Worker w(svc_, {"-user", "alice", "-dashboard-json"});
    w.send("alice-password\n");
    auto first = parseLine(w.line());
    EXPECT_EQ(json::Serialize(first["proxies"]), kExits);
    EXPECT_EQ(text(first["account"].as_object(), "service_error"), "");
    EXPECT_EQ(first.size(), 2u);
    // Stopped well inside the first 2 seconds: the first line is all there is.
    if (c.input) {
      w.send(c.input);
    } else {
      w.closeInput();
    }
    EXPECT_EQ(w.wait(), 0) << w.err();
    EXPECT_FALSE(w.line(1s).has_value());
    EXPECT_EQ(w.pending(), "");
    EXPECT_EQ(w.err(), "密码: ");
    EXPECT_EQ(svc_.count("op=logout user=alice ok"), logouts + 1);
  }
}

// "-config -": the window hands its workers the configuration from its own memory, as the first
// line of standard input; no file is read (the one named before it on the command line is
// ignored, as a later flag replaces an earlier one).
TEST_F(WorkerModes, ConfigurationComesFromTheFirstInputLine) {
  std::string cfg = test::ReadFile(svc_.config());
  std::erase(cfg, '\n');
  std::erase(cfg, '\r');
  {
    Worker w(svc_, {"-config", "-", "-user", "alice", "-dashboard-json"});
    w.send(cfg + "\r\nalice-password\n");
    auto first = parseLine(w.line());
    EXPECT_EQ(json::Serialize(first["proxies"]), kExits);
    w.closeInput();
    EXPECT_EQ(w.wait(), 0) << w.err();
    EXPECT_EQ(w.err(), "密码: ");
  }
  struct Case {
    const char* name;
    std::string input;
    const char* error;  // part of standard error
  };
  const Case cases[] = {
      {"not JSON", "{\"server_url\":\n", "T31: standard input: line 1, column 15: json: incomplete JSON"},
      {"no server", "{}\npw\n", "standard input 缺少 \"server_url\""},
      {"input ends first", "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runT31(svc_, {"-config", "-", "-user", "alice", "-dashboard-json"}, c.input);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(WorkerModes, DashboardBringsTheExitsOncePerClearedServiceError) {
  // Each switch is written right after a line, so the next fetch (2 seconds later) sees it.
  svc_.control(R"({"service_error":"套餐已到期"})");
  Worker w(svc_, {"-user", "alice", "-dashboard-json"});
  w.send("alice-password\n");
  auto first = parseLine(w.line());
  auto firstAt = Clock::now();
  EXPECT_EQ(text(first["account"].as_object(), "service_error"), "套餐已到期");
  EXPECT_EQ(json::Serialize(first["proxies"]), "[]");
  EXPECT_EQ(svc_.count("op=proxies"), 0u);  // not asked while the service reports an error

  struct Step {
    const char* control;        // written before the fetch
    const char* serviceError;   // of the line it yields
    bool proxies;               // the line carries the exits
  };
  const Step steps[] = {
      {"{}", "", true},                                          // cleared: the exits, once
      {"{}", "", false},                                         // still clear: the account alone
      {R"({"service_error":"流量已用完"})", "流量已用完", false},  // reported again
      {R"({"refuse":{"proxies":"出口列表暂不可用"}})", "", false},  // cleared, exit list fails
      {"{}", "", false},                                         // that clearing is spent
      {R"({"service_error":"流量已用完"})", "流量已用完", false},
      {"{}", "", true},                                          // cleared again: exits again
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(++n);
    svc_.control(s.control);
    auto line = parseLine(w.line());
    if (n == 1) {
      EXPECT_GE(Clock::now() - firstAt, 1500ms);  // the first fetch waits for the tick
    }
    ASSERT_TRUE(line.contains("account"));
    EXPECT_EQ(text(line["account"].as_object(), "service_error"), s.serviceError);
    EXPECT_EQ(line.contains("proxies"), s.proxies);
    if (s.proxies) {
      EXPECT_EQ(json::Serialize(line["proxies"]), kExits);
    }
    EXPECT_EQ(line.size(), s.proxies ? 2u : 1u);
  }
  // A failing status request ends the stream with its error; the logout still runs.
  size_t logouts = svc_.count("op=logout user=alice ok");
  svc_.control(R"({"refuse":{"account":"服务维护中"}})");
  EXPECT_EQ(w.wait(), 1);
  EXPECT_FALSE(w.line(1s).has_value());
  EXPECT_EQ(w.err(), "密码: T31: 服务维护中\n");
  EXPECT_EQ(svc_.count("op=logout user=alice ok"), logouts + 1);
}

TEST_F(WorkerModes, DashboardFailingExitListAtSignInWritesNothing) {
  svc_.control(R"({"refuse":{"proxies":"出口列表暂不可用"}})");
  auto r = runT31(svc_, {"-user", "alice", "-dashboard-json"}, "alice-password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "密码: T31: 出口列表暂不可用\n");
  EXPECT_EQ(svc_.count("op=logout user=alice ok"), 1u);
}

// ---- payment session ----

TEST_F(WorkerModes, PaymentCommandsEachYieldOneLine) {
  Worker w(svc_, {"-user", "alice", "-payment-json", "-payment-watch", "-order-plan", "5"});
  w.send("alice-password\n");
  auto first = parseLine(w.line());
  EXPECT_EQ(text(first, "balance_usdt"), "25.000000");
  EXPECT_EQ(json::Serialize(first["topup_amounts"]), "[5,10,20,25,50,100]");
  EXPECT_EQ(json::Serialize(first["plans"]),
            R"([{"id":1,"name":"月度套餐","price_usdt":"5.000000","price_micro":5000000},)"
            R"({"id":2,"name":"季度套餐","price_usdt":"13.500000","price_micro":13500000}])");
  EXPECT_TRUE(array(first, "orders").empty());  // the session ignores -order-plan
  EXPECT_TRUE(array(first, "purchases").empty());

  // What comes back for each command: an error line with this text, or (empty) the state.
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"order 0", "invalid topup"},
      {"order -25", "invalid topup"},
      {"order 2.5", "invalid topup"},
      {"order twenty", "invalid topup"},
      {"order  25", "invalid topup"},
      {"order 9223372036854775808", "invalid topup"},
      {"purchase 1 5000000", "invalid purchase"},
      {"purchase 1 5000000 key extra", "invalid purchase"},
      {"purchase one 5000000 key", "invalid purchase"},
      {"purchase 1 5e6 key", "invalid purchase"},
      {"order", ""},
      {"purchase", ""},
      {"ORDER 25", ""},
      {"refresh", ""},
      {"", ""},
      {"balance?", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    w.send(std::string(c.command) + "\n");
    auto line = parseLine(w.line());
    if (*c.error) {
      EXPECT_EQ(json::Serialize(line), json::Serialize(bj::object{{"error", c.error}}));
    } else {
      EXPECT_EQ(text(line, "balance_usdt"), "25.000000");
      EXPECT_TRUE(array(line, "orders").empty());
    }
  }
  // None of them reached the service as an order or a purchase.
  EXPECT_EQ(svc_.count("op=create_order"), 0u);
  EXPECT_EQ(svc_.count("op=purchase_plan"), 0u);

  // The service's own refusals pass through unchanged; a negative price is the service's to judge.
  w.send("order 7\n");
  EXPECT_EQ(json::Serialize(parseLine(w.line())), R"({"error":"充值金额无效"})");
  w.send("purchase 1 -1 neg-key\n");
  EXPECT_EQ(json::Serialize(parseLine(w.line())), R"({"error":"套餐价格已变化，请刷新后重试"})");
  w.closeInput();
  EXPECT_EQ(w.wait(), 0) << w.err();
}

TEST_F(WorkerModes, PaymentOrderLifecycleAndTick) {
  Worker w(svc_, {"-user", "alice", "-payment-json", "-payment-watch"});
  w.send("alice-password\n");
  EXPECT_TRUE(array(parseLine(w.line()), "orders").empty());

  // An order of 25 (line ending CR LF, trimmed away) is pending with its address and lock.
  w.send("order 25\r\n");
  auto ordered = parseLine(w.line());
  ASSERT_EQ(array(ordered, "orders").size(), 1u) << json::Serialize(ordered);
  auto order = array(ordered, "orders")[0].as_object();
  EXPECT_EQ(text(order, "status"), "pending");
  EXPECT_EQ(text(order, "price_usdt").substr(0, 3), "25.");
  EXPECT_EQ(text(order, "address").substr(0, 1), "T");
  auto lock = ParseRFC3339(text(order, "expires_at"));
  ASSERT_TRUE(lock);
  EXPECT_GT(lock->UTC, std::chrono::system_clock::now() + 29min);
  w.send("order 10\n");  // one pending order at a time
  EXPECT_EQ(json::Serialize(parseLine(w.line())), R"({"error":"已有等待支付的订单，请先完成或等待其过期"})");

  // The transfer arrives: the order is paid and its exact amount credited.
  svc_.control(R"({"pay_orders":true})");
  w.send("refresh\n");
  auto paid = parseLine(w.line());
  svc_.control("{}");
  ASSERT_EQ(array(paid, "orders").size(), 1u);
  order = array(paid, "orders")[0].as_object();
  EXPECT_EQ(text(order, "status"), "paid");
  EXPECT_EQ(text(order, "tx_hash").size(), 64u);
  auto credited = json::ToInt64(order["price_micro"]);
  ASSERT_TRUE(credited);
  EXPECT_EQ(json::ToInt64(paid["balance_micro"]).value_or(0), 25'000'000 + *credited);

  // A new order whose lock runs out expires and is never credited; the next may then be made.
  w.send("order 10\n");
  EXPECT_EQ(text(array(parseLine(w.line()), "orders")[0].as_object(), "status"), "pending");
  svc_.control(R"({"expire_orders":true,"pay_orders":true})");
  w.send("refresh\n");
  auto expired = parseLine(w.line());
  svc_.control("{}");
  EXPECT_EQ(text(array(expired, "orders")[0].as_object(), "status"), "expired");
  EXPECT_EQ(json::ToInt64(expired["balance_micro"]).value_or(0), 25'000'000 + *credited);
  w.send("order 10\n");
  EXPECT_EQ(array(parseLine(w.line()), "orders").size(), 3u);

  // With no command the state comes again on the 10-second tick (at most 10 s after the start).
  auto tick = parseLine(w.line(15s));
  EXPECT_TRUE(tick.contains("balance_usdt"));

  size_t logouts = svc_.count("op=logout user=alice ok");
  w.closeInput();
  EXPECT_EQ(w.wait(), 0) << w.err();
  EXPECT_FALSE(w.line(1s).has_value());
  EXPECT_EQ(w.pending(), "");
  EXPECT_EQ(svc_.count("op=logout user=alice ok"), logouts + 1);
}

TEST_F(WorkerModes, PaymentPurchaseIsChargedOncePerKey) {
  Worker w(svc_, {"-user", "alice", "-payment-json", "-payment-watch"});
  w.send("alice-password\n");
  EXPECT_EQ(text(parseLine(w.line()), "balance_usdt"), "25.000000");

  struct Step {
    const char* control;  // switches while the command runs
    const char* command;
    const char* error;    // the error line expected, or "" for the state
    const char* key;      // "_purchase_key" of the state line, or "" for none
    const char* balance;
    size_t purchases;
  };
  const Step steps[] = {
      {"{}", "purchase 1 5000000 key-1", "", "key-1", "20.000000", 1},
      {"{}", "purchase 1 5000000 key-1", "", "key-1", "20.000000", 1},  // a repeat: not charged again
      {"{}", "refresh", "", "", "20.000000", 1},
      // Bought, but the state fetch after it fails: an error line and no key...
      {R"({"refuse":{"payment":"服务暂时不可用"}})", "purchase 1 5000000 key-2", "服务暂时不可用", "", "", 0},
      // ...so the window sends the same key again, and it is charged once.
      {"{}", "purchase 1 5000000 key-2", "", "key-2", "15.000000", 2},
      {"{}", "purchase 2 13500000 key-3", "", "key-3", "1.500000", 3},
      {"{}", "purchase 1 5000000 key-4", "余额不足，请先充值", "", "", 0},
      {"{}", "purchase 2 13500000 key-1", "购买请求编号已用于其他套餐或价格", "", "", 0},
      {"{}", "purchase 9 5000000 key-5", "套餐不存在", "", "", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    svc_.control(s.control);
    w.send(std::string(s.command) + "\n");
    auto line = parseLine(w.line());
    if (*s.error) {
      EXPECT_EQ(json::Serialize(line), json::Serialize(bj::object{{"error", s.error}}));
      continue;
    }
    EXPECT_EQ(text(line, "balance_usdt"), s.balance);
    EXPECT_EQ(array(line, "purchases").size(), s.purchases);
    if (*s.key) {
      // The service's members as they came, then the key.
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(line.begin()->key(), "balance_usdt");
      EXPECT_EQ((line.end() - 1)->key(), "_purchase_key");
      EXPECT_EQ(text(line, "_purchase_key"), s.key);
    } else {
      EXPECT_FALSE(line.contains("_purchase_key"));
    }
  }
  auto last = parseLine([&] {
    w.send("refresh\n");
    return w.line();
  }());
  auto newest = array(last, "purchases")[0].as_object();
  EXPECT_EQ(text(newest, "plan_name"), "季度套餐");
  EXPECT_EQ(json::ToInt64(newest["price_micro"]).value_or(0), 13'500'000);
  EXPECT_TRUE(ParseRFC3339(text(newest, "created_at")));
  EXPECT_EQ(svc_.count("op=purchase_plan user=alice ok"), 5u);  // key-1 twice, key-2 twice, key-3
  w.closeInput();
  EXPECT_EQ(w.wait(), 0) << w.err();
}

TEST_F(WorkerModes, PaymentLastCommandWithoutLineFeedIsNotPerformed) {
  auto r = runT31(svc_, {"-user", "alice", "-payment-json", "-payment-watch"}, "alice-password\norder 25");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "密码: ");
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // the opening state alone
  auto state = parseLine(r.out.substr(0, r.out.size() - 1));
  EXPECT_TRUE(array(state, "orders").empty());
  EXPECT_EQ(svc_.count("op=create_order"), 0u);
  EXPECT_EQ(svc_.count("op=logout user=alice ok"), 1u);
}

TEST_F(WorkerModes, PaymentOneShot) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    const char* err;
    size_t orders;  // in the printed state
    bool address;   // a deposit address in the printed state
  };
  const Case cases[] = {
      {{"-user", "bob"}, 0, "密码: ", 0, false},
      {{"-user", "bob", "-allocate-address"}, 0, "密码: ", 0, true},
      {{"-user", "alice", "-order-plan", "5"}, 0, "密码: ", 1, true},
      {{"-user", "alice", "-order-plan", "5"}, 1, "密码: T31: 已有等待支付的订单，请先完成或等待其过期\n", 0, false},
      {{"-user", "bob", "-order-plan", "7"}, 1, "密码: T31: 充值金额无效\n", 0, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back("-payment-json");
    SCOPED_TRACE(::testing::PrintToString(c.flags) + " " + c.err);
    std::string user = c.flags[1];
    size_t logouts = svc_.count("op=logout user=" + user + " ok");
    auto r = runT31(svc_, args, user + "-password\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(svc_.count("op=logout user=" + user + " ok"), logouts + 1);
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    auto state = parseLine(r.out.substr(0, r.out.size() - 1));
    EXPECT_EQ(array(state, "orders").size(), c.orders);
    EXPECT_EQ(state["deposit_address"].is_string(), c.address);
    if (c.orders) {
      auto order = array(state, "orders")[0].as_object();
      EXPECT_EQ(text(order, "status"), "pending");
      EXPECT_EQ(json::ToInt64(order["amount_units"]).value_or(0), 5);
    }
  }
}

}  // namespace
}  // namespace t31
